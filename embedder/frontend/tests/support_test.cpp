// Support pieces of the embedder front end: exception type, sample buffers, time-code period and
// payload event records.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "frontend/al_exception.h"
#include "frontend/payload_event.h"
#include "frontend/sample_buffer.h"
#include "frontend/timecode_period.h"
#include "platform/testing/fake_clock.h"

namespace {

using AudioWM::AWM_SampleBufferAlloc;
using AudioWM::TimecodePeriod;

TEST(AlException, RaiseThrowsACopyWithTheMessage) {
    struct Derived : AL::Exception {
        using AL::Exception::Exception;
    };
    const Derived original("layer set-up failed");
    EXPECT_STREQ(original.what(), "layer set-up failed");
    try {
        original.Raise();
        FAIL() << "Raise returned";
    } catch (const Derived&) {
        FAIL() << "Raise must throw the base type";
    } catch (const AL::Exception& e) {
        EXPECT_STREQ(e.what(), "layer set-up failed");
    }
    EXPECT_THROW(AL::Exception::Throw("x"), AL::Exception);
    EXPECT_STREQ(AL::Exception().what(), "");
}

TEST(SampleBuffer, TypeGivesContainerWidthAndSize) {
    struct Case {
        int32_t type;
        int32_t bytesPerSample;
        std::size_t bytes;
    };
    const Case cases[] = {{0, 2, 3840}, {1, 4, 7680}, {2, 4, 7680}};
    for (const auto& c : cases) {
        AWM_SampleBufferAlloc buffer(c.type, 960, 2);
        EXPECT_EQ(buffer.GetBytesPerSample(), c.bytesPerSample) << c.type;
        EXPECT_EQ(buffer.GetCapacityBytes(), c.bytes) << c.type;
        EXPECT_EQ(buffer.GetFrameCount(), 960);
        EXPECT_EQ(buffer.GetChannelCount(), 2);
        EXPECT_EQ(buffer.GetStamp(), 0);
        // The whole allocation is usable (the sanitizer build checks the bounds).
        std::memset(buffer.GetData(), 0x5A, buffer.GetCapacityBytes());
    }
}

TEST(SampleBuffer, RefusesUnknownTypes) {
    for (int32_t type : {-1, 3, 24}) {
        try {
            AWM_SampleBufferAlloc buffer(type, 960, 2);
            FAIL() << type;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid stream type used");
        }
    }
}

TEST(SampleBuffer, SettersChangeOnlyTheCounts) {
    AWM_SampleBufferAlloc buffer(1, 960, 2);
    void* data = buffer.GetData();
    buffer.SetFrameCount(480);
    buffer.SetChannelCount(1);
    buffer.SetStamp(-77);
    EXPECT_EQ(buffer.GetData(), data);
    EXPECT_EQ(buffer.GetCapacityBytes(), 7680u);
    EXPECT_EQ(buffer.GetFrameCount(), 480);
    EXPECT_EQ(buffer.GetChannelCount(), 1);
    EXPECT_EQ(buffer.GetStamp(), -77);
}

TEST(SampleBuffer, EmptyAndImpossibleSizes) {
    AWM_SampleBufferAlloc empty(0, 0, 2);
    EXPECT_NE(empty.GetData(), nullptr);
    EXPECT_THROW(AWM_SampleBufferAlloc(1, -1, 2), std::bad_alloc);
}

// 2025 has 365 days, 2024 has 366.
constexpr platform::UnixMicros kMid2025 = 1751328000LL * 1000000;  // 2025-07-01 00:00 UTC
constexpr platform::UnixMicros kMid2024 = 1719792000LL * 1000000;  // 2024-07-01 00:00 UTC

TEST(TimecodePeriod, PeriodDividesADayOrIsWholeDays) {
    struct Case {
        int32_t bits;
        int32_t days, hours, minutes, seconds;
        int64_t ms, s, samples, steps;
    };
    // Half-second steps and a time-line layer count of 4.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0},
        {1, 0, 0, 0, 1, 1000, 1, 48000, 2},            // span 1 s
        {7, 0, 0, 1, 0, 60000, 60, 2880000, 120},      // span 64 s
        {10, 0, 0, 8, 0, 480000, 480, 23040000, 960},  // span 8 min 32 s
        {12, 0, 0, 32, 0, 1920000, 1920, 92160000, 3840},
        {14, 0, 2, 0, 0, 7200000, 7200, 345600000, 14400},  // span 2 h 16 min 32 s
        {16, 0, 8, 0, 0, 28800000, 28800, 1382400000, 57600},
        {17, 0, 12, 0, 0, 43200000, 43200, 2073600000, 86400},  // span 18 h 12 min 16 s
        {20, 6, 0, 0, 0, 518400000, 518400, 24883200000, 1036800},
        {21, 12, 0, 0, 0, 1036800000, 1036800, 49766400000, 2073600},
    };
    const platform::testing::FakeClock clock(kMid2025);
    for (const auto& c : cases) {
        const TimecodePeriod p(c.bits, 24000, 4, clock);
        EXPECT_EQ(p.Days(), c.days) << c.bits;
        EXPECT_EQ(p.Hours(), c.hours) << c.bits;
        EXPECT_EQ(p.Minutes(), c.minutes) << c.bits;
        EXPECT_EQ(p.Seconds(), c.seconds) << c.bits;
        EXPECT_EQ(p.GetPeriodInMilliseconds(), c.ms) << c.bits;
        EXPECT_EQ(p.GetPeriodInSeconds(), c.s) << c.bits;
        EXPECT_EQ(p.GetPeriodInSamples(), c.samples) << c.bits;
        EXPECT_EQ(p.GetPeriodInSteps(), c.steps) << c.bits;
        EXPECT_EQ(p.GetSamplesPerStep(), 24000);
        EXPECT_DOUBLE_EQ(p.GetStepLength(), 0.5);
    }
}

TEST(TimecodePeriod, WholeDaysAreLimitedToTheCurrentYearUnlessSingleLayer) {
    // 2^25 steps of 0.5 s span 194 days; 2^26 span 388 days.
    struct Case {
        platform::UnixMicros now;
        int32_t bits;
        int32_t layers;
        int32_t days;
    };
    const Case cases[] = {
        {kMid2025, 25, 4, 194},
        {kMid2025, 26, 4, 365},
        {kMid2024, 26, 4, 366},
        {kMid2025, 26, 1, 388},
        {kMid2024, 26, 1, 388},
        {kMid2025, 26, 2, 365},
        // Year boundaries: the last microsecond of 2024 and the first of 2025.
        {1735689600LL * 1000000 - 1, 26, 4, 366},
        {1735689600LL * 1000000, 26, 4, 365},
    };
    for (const auto& c : cases) {
        const platform::testing::FakeClock clock(c.now);
        const TimecodePeriod p(c.bits, 24000, c.layers, clock);
        EXPECT_EQ(p.Days(), c.days) << c.bits << " " << c.layers << " " << c.now;
        EXPECT_EQ(p.GetPeriodInSeconds(), int64_t(c.days) * 86400);
    }
}

TEST(PayloadEvent, DefaultAndTextEvents) {
    const PayloadEventRecord defaults;
    EXPECT_EQ(defaults.kind, kPayloadEventText);
    EXPECT_EQ(defaults.layerType, -1);
    EXPECT_EQ(defaults.text, "");
    EXPECT_EQ(defaults.value, Int128(0));
    EXPECT_EQ(defaults.time, 0);

    // 2006-01-01 00:00:10 UTC is 10 s after the event epoch.
    const auto start = MakeTextEvent(kEventTextStart, 1136073610);
    EXPECT_EQ(start.kind, 5);
    EXPECT_EQ(start.layerType, -1);
    EXPECT_EQ(start.text, "Starting the embedding process");
    EXPECT_EQ(start.value, Int128(0));
    EXPECT_EQ(start.time, 10000);
    EXPECT_EQ(MakeTextEvent(kEventTextEnd, 1136073600).time, 0);
}

TEST(PayloadEvent, SinkGetsTheRecordAndAMissingSinkDropsIt) {
    struct Sink : PayloadEventManager {
        int32_t OnPayloadEvent(const PayloadEventRecord* event) override {
            kept = *event;
            return 0;
        }
        PayloadEventRecord kept;
    } sink;
    PayloadEventRecord packet;
    packet.kind = kPayloadEventIdentifier;
    packet.layerType = 5;
    packet.text = kEventTextIdentifier;
    packet.value = Int128("123456789012345678901234");
    EXPECT_EQ(SendPayloadEvent(&sink, packet), 0);
    EXPECT_EQ(sink.kept.text, "New Packet, ID embedded: ");
    EXPECT_EQ(sink.kept.value, Int128("123456789012345678901234"));
    EXPECT_EQ(SendPayloadEvent(nullptr, packet), -1);
}

}  // namespace
