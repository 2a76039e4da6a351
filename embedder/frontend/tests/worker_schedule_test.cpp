// ctest-labels: concurrency
// Payload scheduling over the fake core: the packets loaded per counter, clock and time line, their
// payload events, and the resynchronisation on a watermark that the detector found.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "dsp/simd_level.h"
#include "fake_embed_core.h"
#include "frontend/worker.h"
#include "platform/testing/fake_clock.h"

namespace {

using AudioWM::AWM_SampleBuffer;
using AudioWM::Hybrid_C_Embedder;

constexpr int64_t k2006 = 1136073600;

std::vector<uint8_t> BitsOf(uint64_t value, int count) {
    std::vector<uint8_t> bits;
    for (int i = 0; i < count; ++i)
        bits.push_back(uint8_t((value >> i) & 1));
    return bits;
}

uint64_t ValueOf(const std::vector<uint8_t>& bits, std::size_t from, std::size_t count) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < count; ++i)
        v |= uint64_t(bits.at(from + i)) << i;
    return v;
}

class WorkerScheduleTest : public testing::Test {
  protected:
    enum class Layer { k10, k13Type6, k18 };

    std::unique_ptr<Hybrid_C_Embedder> MakeWorker(Layer layer, bool counterMode, int64_t start, int64_t limit,
                                                  const Int128& identifier) {
        auto worker =
            std::make_unique<Hybrid_C_Embedder>(std::make_unique<fake::FakeEmbedCore>(script_), clock_);
        worker->SetStatusSink(&reports_);
        worker->SetPayloadEventSink(&events_);
        worker->SetOutputSink(&output_);
        worker->SetAudioFormat(48000.0f, 16, 2);
        worker->SetPayloadEvents(true);
        worker->SetBypass(false);
        worker->SetResyncOff(counterMode);
        worker->SetWatermarkKey(99);
        switch (layer) {
            case Layer::k10:
                EXPECT_EQ(worker->SetupLayer10(48000.0f, 0, 1969.0f, 5015.0f), 0);
                break;
            case Layer::k13Type6:
                EXPECT_EQ(worker->SetupLayer13(6, 48000.0f, 1969.0f, 5015.0f), 0);
                break;
            case Layer::k18:
                EXPECT_EQ(worker->SetupLayer18(48000.0f, 1969.0f, 5015.0f), 0);
                break;
        }
        worker->SetTimecodeStart(start);
        worker->SetTimecodeLimit(limit);
        worker->SetIdentifier(identifier);
        EXPECT_TRUE(worker->Configure());
        return worker;
    }

    // Feeds whole blocks of silence (stereo, 512 frames each) and stops the worker.
    static void RunBlocks(std::unique_ptr<Hybrid_C_Embedder> worker, int blocks) {
        for (int i = 0; i < blocks; ++i) {
            AWM_SampleBuffer* buffer = nullptr;
            worker->CreateSampleBuffer(&buffer, 512, 0);
            std::memset(buffer->GetData(), 0, 512 * 2 * 2);
            buffer->SetStamp(i);
            worker->AddSampleBuffer(buffer);
            worker->ReleaseSampleBuffer(&buffer);
        }
        worker.reset();
    }

    std::vector<fake::Load> Loads() {
        std::lock_guard lock(script_.mutex);
        return script_.loads;
    }

    std::vector<PayloadEventRecord> PacketEvents() {
        std::vector<PayloadEventRecord> packets;
        for (const auto& e : events_.Events())
            if (e.kind != kPayloadEventText) packets.push_back(e);
        return packets;
    }

    fake::CoreScript script_;
    fake::OutputCollector output_;
    fake::ReportCollector reports_;
    fake::EventCollector events_;
    platform::testing::FakeClock clock_{1751328000LL * 1000000};
};

TEST_F(WorkerScheduleTest, CounterModeAlternatesIdentifierAndWrappingTimeCode) {
    struct Case {
        int64_t start;
        int64_t limit;
        std::vector<uint64_t> timecodes;  // carried by the short packets in turn
    };
    const Case cases[] = {
        {5, 10, {5, 6, 7, 8, 9, 5, 6}},
        {(1 << 20) - 2, -1, {(1 << 20) - 2, (1 << 20) - 1, 0, 1}},
        {0, 0, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        script_.loads.clear();
        const int packets = int(c.timecodes.size()) * 2;
        auto worker = MakeWorker(Layer::k10, true, c.start, c.limit, Int128(0xBEEF));
        worker->ResynchronizeTimecode();  // counter mode: no effect
        RunBlocks(std::move(worker), packets);
        const auto loads = Loads();
        ASSERT_EQ(loads.size(), std::size_t(packets)) << c.start;
        for (std::size_t i = 0; i < loads.size(); ++i) {
            if (i % 2 == 0) {
                EXPECT_TRUE(loads[i].longPacket) << i;
                EXPECT_EQ(loads[i].bits, BitsOf(0xBEEF, 16)) << i;
            } else {
                EXPECT_FALSE(loads[i].longPacket) << i;
                EXPECT_EQ(loads[i].bits.size(), 20u);
                EXPECT_EQ(ValueOf(loads[i].bits, 0, 20), c.timecodes[i / 2]) << c.start << " packet " << i;
            }
            EXPECT_FALSE(loads[i].resynchronise);
        }
    }
    EXPECT_TRUE(reports_.Has(
        4, 11, std::string("SIMD level used: ") + [] {
            char name[16] = {};
            uint32_t length = sizeof name;
            GetSimdLevelName(name, &length);
            return std::string(name);
        }()));
}

TEST_F(WorkerScheduleTest, PacketEventsCarryKindValueAndTime) {
    RunBlocks(MakeWorker(Layer::k10, true, 5, 10, Int128(0xBEEF)), 4);
    const auto packets = PacketEvents();
    ASSERT_EQ(packets.size(), 4u);
    struct Expected {
        int32_t kind;
        const char* text;
        Int128 value;
        int64_t time;  // counter x 8.192 s, in milliseconds
    };
    const Expected expected[] = {
        {2, "New Packet, ID embedded: ", Int128(0xBEEF), 40960},
        {0, "New Packet, TC embedded: ", Int128(5), 40960},
        {2, "New Packet, ID embedded: ", Int128(0xBEEF), 49152},
        {0, "New Packet, TC embedded: ", Int128(6), 49152},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(packets[i].kind, expected[i].kind) << i;
        EXPECT_EQ(packets[i].text, expected[i].text) << i;
        EXPECT_EQ(packets[i].value, expected[i].value) << i;
        EXPECT_EQ(packets[i].time, expected[i].time) << i;
        EXPECT_EQ(packets[i].layerType, 5);
    }
}

TEST_F(WorkerScheduleTest, WithoutPayloadEventsOnlyTheFirstPacketIsReported) {
    auto worker = std::make_unique<Hybrid_C_Embedder>(std::make_unique<fake::FakeEmbedCore>(script_), clock_);
    worker->SetPayloadEventSink(&events_);
    worker->SetOutputSink(&output_);
    worker->SetAudioFormat(48000.0f, 16, 2);
    worker->SetPayloadEvents(false);
    worker->SetResyncOff(true);
    ASSERT_EQ(worker->SetupLayer10(48000.0f, 0, 1969.0f, 5015.0f), 0);
    worker->SetIdentifier(Int128(1));
    ASSERT_TRUE(worker->Configure());
    RunBlocks(std::move(worker), 6);
    EXPECT_EQ(PacketEvents().size(), 1u);
    EXPECT_EQ(Loads().size(), 6u);
}

TEST_F(WorkerScheduleTest, ClockModeTakesTheTimeCodeFromTheClock) {
    // Layer 10: cycle 8.192 s, period 99 days. Started 250 ms after a whole second that lies 50400 s
    // into the current period: the first time code is trunc(50400.25 / 8.192) = 6152.
    const int64_t period = 99LL * 86400;
    const int64_t second = k2006 + 220 * period + 50400;
    clock_.setUnix(second * 1000000 + 250000);
    RunBlocks(MakeWorker(Layer::k10, false, 0, -1, Int128(0x1234)), 6);
    const auto loads = Loads();
    ASSERT_EQ(loads.size(), 6u);
    EXPECT_EQ(loads[0].bits, BitsOf(0x1234, 16));
    EXPECT_EQ(ValueOf(loads[1].bits, 0, 20), 6152u);
    EXPECT_EQ(ValueOf(loads[3].bits, 0, 20), 6153u);
    EXPECT_EQ(ValueOf(loads[5].bits, 0, 20), 6154u);
    const auto packets = PacketEvents();
    ASSERT_GE(packets.size(), 2u);
    EXPECT_EQ(packets[1].value, Int128(6152));
    EXPECT_EQ(packets[1].time, int64_t(6152 * 8.192 * 1000.0));
}

TEST_F(WorkerScheduleTest, SingleLayerWithoutShortPacketsOnlyReportsTheTimeCode) {
    // Layer type 6: 32 identifier bits and no time code, still split: every second request sends
    // a time-code event and loads nothing.
    RunBlocks(MakeWorker(Layer::k13Type6, true, 0, -1, Int128(int64_t(0xCAFEF00D))), 6);
    const auto loads = Loads();
    ASSERT_EQ(loads.size(), 3u);
    for (const auto& load : loads) {
        EXPECT_TRUE(load.longPacket);
        EXPECT_EQ(load.bits, BitsOf(0xCAFEF00D, 32));
    }
    const auto packets = PacketEvents();
    ASSERT_EQ(packets.size(), 6u);
    EXPECT_EQ(packets[0].kind, kPayloadEventIdentifier);
    EXPECT_EQ(packets[0].layerType, 6);
    EXPECT_EQ(packets[1].kind, kPayloadEventTimecode);
}

TEST_F(WorkerScheduleTest, TimeLineLayerResynchronisesOnTheDetectedWatermark) {
    // Layer 18 in clock mode: the start asks the detector for a resynchronisation (event kind 2 in);
    // the fake detector answers with a layer event at block offset 0, then a packet event.
    script_.events[0] = {2, 0, 0};
    script_.events[1] = {1, 0, 0};
    const int64_t yearStart = 1735689600;  // 2025-01-01 UTC
    const int64_t intoYear = 3 * 86400 + 1234;
    clock_.setUnix((yearStart + intoYear) * 1000000);
    const Int128 identifier(int64_t(0x89ABCDEF));
    RunBlocks(MakeWorker(Layer::k18, false, 0, -1, identifier), 3);

    {
        std::lock_guard lock(script_.mutex);
        ASSERT_GE(script_.detectEventKindsIn.size(), 1u);
        EXPECT_EQ(script_.detectEventKindsIn[0], 2);
    }
    const auto loads = Loads();
    ASSERT_EQ(loads.size(), 2u);
    // Time line: packet length 327680, cycle 1310720 samples, 10 bits of 1280 samples each.
    const uint64_t v = 327680 + uint64_t(intoYear) * 48000;
    const uint64_t q = v / 1310720;
    const uint64_t r = v % 1310720;
    const uint64_t t = r / 1280 + ((r % 1280) > 640 ? 1 : 0);
    ASSERT_LT(t, 1024u);

    // The long packet: the top 4 time-line bits (most significant first) under the identifier.
    EXPECT_TRUE(loads[0].longPacket);
    EXPECT_TRUE(loads[0].resynchronise);
    ASSERT_EQ(loads[0].bits.size(), 36u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(loads[0].bits[std::size_t(i)], (t >> (9 - i)) & 1) << i;
    EXPECT_EQ(ValueOf(loads[0].bits, 4, 32), 0x89ABCDEFu);

    // The short packet: the low 6 time-line bits, then the 21-bit cycle counter.
    EXPECT_FALSE(loads[1].longPacket);
    EXPECT_FALSE(loads[1].resynchronise);
    ASSERT_EQ(loads[1].bits.size(), 27u);
    EXPECT_EQ(ValueOf(loads[1].bits, 0, 6), t & 0x3F);
    EXPECT_EQ(ValueOf(loads[1].bits, 6, 21), q);

    const auto packets = PacketEvents();
    ASSERT_GE(packets.size(), 1u);
    EXPECT_EQ(packets[0].kind, kPayloadEventIdentifier);
    EXPECT_EQ(packets[0].layerType, 23);
    EXPECT_EQ(packets[0].value, identifier);
}

TEST_F(WorkerScheduleTest, DetectorEventKindsChoosePacketAndResynchronisation) {
    // Layer 18 in counter mode; the fake core has 5 symbols per long packet of 32768-sample blocks.
    struct Case {
        int32_t kind;
        int32_t blockOffset;
        bool longPacket;
        bool resynchronise;
    };
    const Case cases[] = {
        {1, 0, false, false},         // packet event: the packet kind flips to short
        {2, 0, true, true},           // layer event inside the identifier packet
        {3, 0, true, true},           // both: flipped, then placed by the layer event
        {3, 5 * 32768, false, true},  // both, past the identifier packet
    };
    for (const auto& c : cases) {
        script_.loads.clear();
        script_.events.clear();
        script_.events[0] = {c.kind, c.blockOffset, 0};
        RunBlocks(MakeWorker(Layer::k18, true, 0, -1, Int128(3)), 2);
        const auto loads = Loads();
        ASSERT_EQ(loads.size(), 1u) << c.kind;
        EXPECT_EQ(loads[0].longPacket, c.longPacket) << c.kind << " " << c.blockOffset;
        EXPECT_EQ(loads[0].resynchronise, c.resynchronise) << c.kind << " " << c.blockOffset;
        EXPECT_EQ(loads[0].bits.size(), c.longPacket ? 36u : 27u);
    }
}

TEST_F(WorkerScheduleTest, ConfigureFailuresAreReported) {
    struct Case {
        const char* name;
        int64_t start;
        Int128 identifier;
        bool nullCore;
        int32_t code;
        const char* text;
    };
    const Case cases[] = {
        {"negative start", -1, Int128(1), false, 4,
         "Hybrid_C_Embedder::SetTimecode on layer 1 error: Invalid timecode provided."},
        {"no core", 0, Int128(1), true, 5, "Error during the initialization of the layers"},
        {"identifier too large", 0, Int128(int64_t(1) << 16), false, 5, nullptr},
    };
    for (const auto& c : cases) {
        fake::CoreScript script;
        script.createNull = c.nullCore;
        fake::ReportCollector reports;
        auto worker =
            std::make_unique<Hybrid_C_Embedder>(std::make_unique<fake::FakeEmbedCore>(script), clock_);
        worker->SetStatusSink(&reports);
        worker->SetAudioFormat(48000.0f, 16, 2);
        ASSERT_EQ(worker->SetupLayer10(48000.0f, 0, 1969.0f, 5015.0f), 0);
        worker->SetTimecodeStart(c.start);
        worker->SetIdentifier(c.identifier);
        EXPECT_FALSE(worker->Configure()) << c.name;
        int32_t stopped = 0;
        EXPECT_EQ(worker->IsStopped(&stopped), 1) << c.name;
        const auto all = reports.Reports();
        ASSERT_FALSE(all.empty()) << c.name;
        EXPECT_EQ(all.back().kind, 0) << c.name;
        EXPECT_EQ(all.back().code, c.code) << c.name;
        if (c.text != nullptr) {
            EXPECT_EQ(all.back().text, c.text) << c.name;
        }
        if (c.nullCore) {
            EXPECT_TRUE(reports.Has(0, 0, "Error in method: trov_emb_create()"));
        }
    }
}

TEST_F(WorkerScheduleTest, ASetUpRefusedAfterThePayloadDescriptorFreesIt) {
    fake::CoreScript script;
    fake::ReportCollector reports;
    auto worker = std::make_unique<Hybrid_C_Embedder>(std::make_unique<fake::FakeEmbedCore>(script), clock_);
    worker->SetStatusSink(&reports);
    worker->SetAudioFormat(48000.0f, 16, 2);
    ASSERT_EQ(worker->SetupLayer18(48000.0f, 300.0f, 10000.0f), 0);
    worker->SetIdentifier(Int128(1));
    worker->SetQuality(1.0f);  // refused by the quality check, after the descriptor was made
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(worker->Configure());
        EXPECT_TRUE(reports.Has(
            0, 0, "Error in method: UpdateAndCheckSettingsConsistency(), object m_sConfigParamsLayer1SC"));
        std::lock_guard lock(script.mutex);
        EXPECT_EQ(script.liveDescriptors, 1) << "a repeated set-up frees the one before";
    }
    worker.reset();
    EXPECT_EQ(script.liveDescriptors, 0);
}

}  // namespace
