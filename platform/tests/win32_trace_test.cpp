// The Win32 trace layer: the host's provider handle read as a TraceLogging provider record, the
// registration and its enable callback, and what a write hands to the system.
#include "platform/trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/testing/recording_trace_sink.h"
#include "platform/trace_encoding.h"

namespace {

using platform::TraceLoggingProvider;
using platform::TraceLoggingProviderRecord;

// The same sixteen bytes go to every run of the registration test, which reads nothing back from
// them: its checks rest on the name, the handle and the record's fields.
constexpr std::array<std::uint8_t, 16> kServiceId = {0x80, 0xEB, 0x53, 0xCA, 0xB9, 0x95, 0x67, 0x40,
                                                     0x81, 0xC4, 0x72, 0xBC, 0x11, 0xCC, 0xBA, 0xA9};

// A provider handle is the address of its record widened to 64 bits, so it stays usable only while
// the record lives and does not move.
std::uint64_t handleOf(const TraceLoggingProviderRecord& record) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&record));
}

// A record as another module's TraceLogging provider holds it: only its fields are read.
TEST(Win32Trace, AForeignRecordIsReadForItsLevelAndMasks) {
    // LevelPlus1 is an exclusive bound: an event passes when its level is below it, so 0 shuts out
    // every level. A keyword other than 0 must share a bit with the any mask and hold all bits of
    // the all mask.
    struct Case {
        std::uint32_t levelPlus1;
        std::uint64_t any;
        std::uint64_t all;
        std::uint8_t level;
        std::uint64_t keyword;
        bool enabled;
    };
    // Row by row: level 5 is below 6 but not below 5. In the sixth row 0x1000 shares a bit with
    // 0x3000, yet 0x1000 & 0x3000 gives 0x1000 and not the full 0x3000, so the event is refused.
    // In the fifth, 0x1 shares no bit with 0x1000.
    const Case cases[] = {
        {6, 0x1000, 0x1000, 5, 0x1000, true},
        {5, 0x1000, 0, 5, 0x1000, false},  // level 4 session
        {0, ~0ull, 0, 1, 0, false},        // disabled
        {6, 0x1001, 0, 5, 0x1, true},
        {6, 0x1000, 0x1000, 5, 0x1, false},
        {6, 0x3000, 0x3000, 5, 0x1000, false},  // all-keyword mask holds another bit
        {6, 0x1000, 0, 5, 0, true},             // keyword 0 always passes
        {256, 0x200000000000, 0, 5, 0x200000000000, true},
    };
    for (const Case& c : cases) {
        // The level is cast to int because a stream would print an 8-bit value as a character.
        SCOPED_TRACE(::testing::Message() << c.levelPlus1 << " " << c.any << " " << c.all << " "
                                          << int(c.level) << " " << c.keyword);
        TraceLoggingProviderRecord record;
        record.LevelPlus1 = c.levelPlus1;
        record.KeywordAny = c.any;
        record.KeywordAll = c.all;
        EXPECT_EQ(platform::traceEnabled(handleOf(record), c.level, c.keyword), c.enabled);
    }
    // Handle 0 stands for no record. Level 1 with keyword 0 would pass any enabled record, so only
    // the missing record can make this false.
    EXPECT_FALSE(platform::traceEnabled(0, 1, 0));

    // Enabled, unregistered, no metadata: the write is encoded and goes nowhere, without harm.
    TraceLoggingProviderRecord record;
    record.LevelPlus1 = 6;
    record.KeywordAny = 0x1;
    platform::TraceEvent e;
    e.name = "tresil Process_Interleaved";
    e.level = 5;
    e.keyword = 0x1;
    e.instName = "rx";
    // The result tells whether the record's level and masks let the event through, not whether a
    // session received it: 5 is below 6 and 0x1 & 0x1 is not 0.
    EXPECT_TRUE(platform::traceWrite(handleOf(record), e));
    // Only the keyword changes, so the refusal comes from 0x2 & 0x1 being 0.
    e.keyword = 0x2;
    EXPECT_FALSE(platform::traceWrite(handleOf(record), e));
}

// Counts what the provider passes on to its owner. lastCode starts at 99, a code the test never
// sends, so that a disable (0) cannot be mistaken for no call at all.
struct OwnerCalls {
    int calls = 0;
    unsigned long lastCode = 99;
    static void callback(const void*, unsigned long code, unsigned char, std::uint64_t, std::uint64_t, void*,
                         void* context) {
        auto* self = static_cast<OwnerCalls*>(context);
        ++self->calls;
        self->lastCode = code;
    }
};

// The registration the service uses for its provider; Wine never calls the enable callback, so
// the test plays the session.
TEST(Win32Trace, TheEnableCallbackKeepsLevelAndMasks) {
    // Declared before the provider, so it is destroyed after it and the context pointer stays
    // valid for the provider's whole life.
    OwnerCalls owner;
    TraceLoggingProvider provider("VELDOR.NX.drv", kServiceId, &OwnerCalls::callback, &owner);
    // A reference to the live record, not a copy: the checks below see each change the callback
    // makes.
    const TraceLoggingProviderRecord& record = provider.record();
    EXPECT_EQ(provider.handle(), handleOf(record));
    ASSERT_NE(record.ProviderMetadataPtr, nullptr);
    std::string_view name;
    // TraceLogging metadata begins with its own total size as a 16-bit number, so the first
    // element read through the pointer is the length to decode.
    ASSERT_TRUE(platform::tracelogging::decodeProviderName(
        reinterpret_cast<const std::uint8_t*>(record.ProviderMetadataPtr), *record.ProviderMetadataPtr,
        name));
    EXPECT_EQ(name, "VELDOR.NX.drv");

    EXPECT_EQ(provider.registerProvider(), 0u);
    EXPECT_NE(record.RegHandle, 0u);
    EXPECT_EQ(provider.registerProvider(), 0u) << "a second registration changes nothing";
    // Registration alone turns nothing on; the check stays false until an enable callback has
    // filled in the record.
    EXPECT_FALSE(platform::traceEnabled(provider.handle(), 4, 0x100000000000));

    // The callback finds its provider through the record's address and writes to the record, hence
    // the cast from the const view.
    void* context = const_cast<TraceLoggingProviderRecord*>(&record);
    // Control code 1 enables. Level 4 is stored as 5, so level 4 passes and level 5 does not.
    TraceLoggingProvider::enableCallback(nullptr, 1, 4, 0x100000000000, 0, nullptr, context);
    EXPECT_EQ(record.LevelPlus1, 5u);
    EXPECT_EQ(record.KeywordAny, 0x100000000000u);
    EXPECT_EQ(owner.calls, 1);
    EXPECT_EQ(owner.lastCode, 1u);
    EXPECT_TRUE(platform::traceEnabled(provider.handle(), 4, 0x100000000000));
    EXPECT_FALSE(platform::traceEnabled(provider.handle(), 5, 0x100000000000)) << "level 4 session";
    EXPECT_FALSE(platform::traceEnabled(provider.handle(), 4, 0x200000000000));

    // Level 0 asks for everything, stored as 256, one above the highest 8-bit level, so that the
    // same "below" comparison still serves.
    TraceLoggingProvider::enableCallback(nullptr, 1, 0, 0x200000000000, 0x200000000000, nullptr, context);
    EXPECT_EQ(record.LevelPlus1, 256u) << "level 0: every level";
    EXPECT_TRUE(platform::traceEnabled(provider.handle(), 5, 0x200000000000));

    // Had code 2 been taken as an enable, its level 5 would have left 6 here. The owner is still
    // told, which makes this the third call.
    TraceLoggingProvider::enableCallback(nullptr, 2, 5, 0, 0, nullptr, context);  // capture state: no change
    EXPECT_EQ(record.LevelPlus1, 256u);
    EXPECT_EQ(owner.calls, 3);

    // Code 0 disables: LevelPlus1 returns to 0, and even level 1 with keyword 0 is refused.
    TraceLoggingProvider::enableCallback(nullptr, 0, 0, 0, 0, nullptr, context);
    EXPECT_EQ(record.LevelPlus1, 0u);
    EXPECT_EQ(owner.lastCode, 0u);
    EXPECT_FALSE(platform::traceEnabled(provider.handle(), 1, 0));

    provider.unregisterProvider();
    EXPECT_EQ(record.RegHandle, 0u);
}

// What a write hands to the system, read back from its TraceLogging encoding by the session
// sink of our own provider.
TEST(Win32Trace, OurProvidersSessionSeesTheDecodedEvent) {
    // Declared before the provider that writes to it, so it outlives the provider.
    platform::testing::RecordingTraceSink sink;
    platform::TraceProvider provider("quiral.standin.host");
    provider.enable(sink, 5, 0x1);
    platform::TraceEvent start;
    start.name = "tresil Process_Interleaved";
    start.level = 5;
    start.keyword = 0x1;
    start.opcode = platform::trace_opcode::kStart;
    start.activity = platform::createActivityId();
    start.related = platform::createActivityId();
    start.instName = "rx";
    ASSERT_TRUE(platform::traceWrite(provider.handle(), start));

    platform::TraceEvent wide = start;
    // The copy keeps level, keyword and activity from the first event; only the fields set below
    // differ.
    wide.name = "Audio Loop";
    // The name ends in a two-byte UTF-8 character. Sent as UTF-16 it must come back as the same
    // UTF-8 bytes, so the conversion is tested in both directions.
    wide.instName = "Studio \xC3\xA9";
    wide.instNameText = platform::TraceText::kUtf16;
    wide.counter = 12345;
    wide.opcode = platform::trace_opcode::kStop;
    wide.related.reset();
    ASSERT_TRUE(platform::traceWrite(provider.handle(), wide));

    const auto entries = sink.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].provider, "quiral.standin.host");
    EXPECT_EQ(entries[0].event.name, "tresil Process_Interleaved");
    // The test sets no channel; 11 is the one TraceLogging events carry.
    EXPECT_EQ(entries[0].event.channel, 11);
    EXPECT_EQ(entries[0].event.level, 5);
    EXPECT_EQ(entries[0].event.keyword, 0x1u);
    EXPECT_EQ(entries[0].event.opcode, platform::trace_opcode::kStart);
    EXPECT_EQ(entries[0].event.activity, start.activity);
    EXPECT_EQ(entries[0].event.related, start.related);
    EXPECT_EQ(entries[0].event.instName, std::string("rx"));
    // A counter that was not set must come back absent, not as 0.
    EXPECT_FALSE(entries[0].event.counter.has_value());
    EXPECT_EQ(entries[1].event.name, "Audio Loop");
    EXPECT_EQ(entries[1].event.opcode, platform::trace_opcode::kStop);
    EXPECT_EQ(entries[1].event.instName, std::string("Studio \xC3\xA9"));
    EXPECT_EQ(entries[1].event.counter, 12345u);
    EXPECT_FALSE(entries[1].event.related.has_value());
}

// A generator stuck on one non-zero value would pass both zero checks, so the two ids are also
// compared with each other.
TEST(Win32Trace, ActivityIdsAreNeverZero) {
    // The system's create call where it makes ids; our generator where it answers zero (Wine).
    const platform::ActivityId a = platform::createActivityId();
    const platform::ActivityId b = platform::createActivityId();
    EXPECT_FALSE(a.isZero());
    EXPECT_FALSE(b.isZero());
    EXPECT_NE(a, b);
}

}  // namespace
