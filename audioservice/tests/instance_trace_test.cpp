/*
 * Runs trace activities through a short instance life, with no driver or library, and checks what
 * a recording sink receives. A CServiceTrace brings the process's provider into being, a session
 * is enabled on it with a level and keywords, and the activities and plain events then reach the
 * sink if that session wants them. The session has to be enabled before an activity starts,
 * because the start decides whether the activity gets an id. Children take their parent's id at
 * their own start, so parents are started first.
 */
#include "audioservice/instance_trace.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/recording_trace_sink.h"

namespace {

using audioservice::CServiceTrace;
using audioservice::CTraceActivity;
using audioservice::TraceInstanceEvent;
using platform::testing::RecordingTraceSink;
namespace activity = audioservice::trace_activity;
namespace keyword = audioservice::trace_keyword;

// One instance's life in short: a cycle that fails to create its library instance, one audio
// cycle with a write, and the cycle's end.
void TraceOneCycle() {
    // The activities are locals, with parents declared before their children, so a child is
    // destroyed before the parent it was started with.
    CTraceActivity thread(activity::kWdmThread);
    thread.Start(nullptr, "Studio");
    CTraceActivity loop(activity::kLoop);
    loop.Start(&thread, "Studio");
    {
        CTraceActivity creating(activity::kCreatingInstance);
        creating.Start(&loop, "Studio");
        // The event is written through the activity it belongs to and carries that activity's id,
        // here the creation's and not the loop's.
        TraceInstanceEvent(creating, "Creating instance failed", "Studio");
        creating.Stop("Studio");
    }
    CTraceActivity audio(activity::kAudioLoop);
    // The counter 7 is there to be found again: the nesting test expects it on the audio stages
    // and on no other event.
    audio.Start(&loop, "Studio", 7);
    CTraceActivity writing(activity::kWritingAudio);
    writing.Start(&audio, "Studio", 7);
    writing.Stop("Studio", 7);
    audio.Stop("Studio", 7);
    TraceInstanceEvent(loop, "Closing driver", "Studio");
    loop.Stop("Studio");
    thread.Stop("Studio");
}

std::vector<std::string> StartsStopsAndEvents(const RecordingTraceSink& sink) {
    std::vector<std::string> out;
    for (const auto& entry : sink.entries()) {
        // A start and a stop share one name, so the mark tells them apart. Plain events get no
        // mark.
        const char* mark = entry.event.opcode == 1 ? "+" : entry.event.opcode == 2 ? "-" : "";
        out.push_back(mark + entry.event.name);
    }
    return out;
}

TEST(InstanceTrace, SessionsSeeTheEventsOfTheirLevelAndKeywords) {
    struct Case {
        const char* what;
        std::optional<std::uint8_t> level;  // none: no session
        std::uint64_t any;
        std::vector<std::string> seen;
    };
    // An activity needs both its level and its keyword. Loop has level 5, so the level 4 session
    // sees only the thread. The two plain events belong to no keyword group and appear in each
    // level 5 case, even for the registry keyword, which none of the activities here has.
    const Case cases[] = {
        {"no session", std::nullopt, 0, {}},
        {"level 4, life cycle", 4, keyword::kLifeCycle, {"+WDM thread", "-WDM thread"}},
        {"level 5, audio stages",
         5,
         keyword::kAudio,
         {"Creating instance failed", "+Audio Loop", "+Writing audio", "-Writing audio", "-Audio Loop",
          "Closing driver"}},
        {"level 5, life cycle",
         5,
         keyword::kLifeCycle,
         {"+WDM thread", "+Loop", "+Creating instance", "Creating instance failed", "-Creating instance",
          "Closing driver", "-Loop", "-WDM thread"}},
        {"level 5, registry watch", 5, keyword::kRegistry, {"Creating instance failed", "Closing driver"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the trace, so the sink still exists when the trace and its provider are
        // destroyed.
        RecordingTraceSink sink;
        CServiceTrace trace;
        if (c.level) trace.Provider().enable(sink, *c.level, c.any);
        TraceOneCycle();
        EXPECT_EQ(StartsStopsAndEvents(sink), c.seen);
        for (const auto& entry : sink.entries())
            EXPECT_EQ(entry.provider, "VELDOR.NX.drv");
    }
}

TEST(InstanceTrace, ActivitiesNestByTheirIdsAndCarryTheirFields) {
    RecordingTraceSink sink;
    CServiceTrace trace;
    // With no keywords given, the session gets everything at level 5: five starts, five stops and
    // two plain events, the 12 entries expected below.
    trace.Provider().enable(sink, 5);
    TraceOneCycle();
    const auto entries = sink.entries();
    ASSERT_EQ(entries.size(), 12u);
    // Looks up by name and opcode together, since the name alone would also fit the stop. A
    // missing event is reported as a failure, and an empty one is returned so that the lambda
    // still has a result.
    auto find = [&](const std::string& name, std::uint8_t opcode) {
        for (const auto& entry : entries)
            if (entry.event.name == name && entry.event.opcode == opcode) return entry.event;
        ADD_FAILURE() << "no " << name;
        return RecordingTraceSink::Event{};
    };
    const auto thread = find("WDM thread", 1);
    const auto loop = find("Loop", 1);
    const auto creating = find("Creating instance", 1);
    const auto audio = find("Audio Loop", 1);
    const auto writing = find("Writing audio", 1);

    EXPECT_FALSE(thread.related);
    EXPECT_EQ(thread.level, 4);
    EXPECT_EQ(thread.keyword, keyword::kLifeCycle);
    // The related id of a start is the parent's own id. This is what lets a reader of the trace
    // rebuild the tree thread, loop, audio loop, writing.
    EXPECT_EQ(loop.related, thread.activity);
    EXPECT_EQ(creating.related, loop.activity);
    EXPECT_EQ(audio.related, loop.activity);
    EXPECT_EQ(writing.related, audio.activity);
    EXPECT_EQ(writing.keyword, keyword::kAudio);
    EXPECT_NE(*loop.activity, *thread.activity);
    // A stop repeats the id of its start, which pairs the two.
    EXPECT_EQ(find("Writing audio", 2).activity, writing.activity);
    EXPECT_EQ(find("Creating instance failed", 0).activity, creating.activity);
    EXPECT_EQ(find("Closing driver", 0).activity, loop.activity);
    EXPECT_EQ(find("Closing driver", 0).keyword, 0u);

    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.event.name);
        EXPECT_EQ(entry.event.channel, 11);
        EXPECT_EQ(entry.event.instName, "Studio");
        EXPECT_EQ(entry.event.instNameText, platform::TraceText::kUtf16);
        const bool audioStage = entry.event.keyword == keyword::kAudio;
        // Comparing with an empty optional also checks that the other events have no counter at
        // all, rather than a zero.
        EXPECT_EQ(entry.event.counter, audioStage ? std::optional<std::uint64_t>(7) : std::nullopt);
    }
}

TEST(InstanceTrace, WithoutASessionNoIdIsMade) {
    RecordingTraceSink sink;
    CServiceTrace trace;
    // The session wants audio stages only, so the loop, a life cycle activity, is not written and
    // gets no id.
    trace.Provider().enable(sink, 5, keyword::kAudio);
    CTraceActivity loop(activity::kLoop);
    loop.Start(nullptr, "x");
    EXPECT_TRUE(loop.Id().isZero());
    CTraceActivity audio(activity::kAudioLoop);
    audio.Start(&loop, "x", 0);
    EXPECT_FALSE(audio.Id().isZero());
    // The one entry is the start of the audio loop; the loop above it left nothing in the sink.
    ASSERT_EQ(sink.entries().size(), 1u);
    EXPECT_FALSE(sink.entries()[0].event.related);  // the parent was started with a zero id
    loop.Stop("x");
    audio.Stop("x");
}

TEST(InstanceTrace, ActivitiesLeftStartedStopAutomatically) {
    RecordingTraceSink sink;
    CServiceTrace trace;
    trace.Provider().enable(sink, 5);
    std::optional<platform::ActivityId> loopId;
    try {
        CTraceActivity thread(activity::kWdmThread);
        thread.Start(nullptr, "Studio");
        CTraceActivity loop(activity::kLoop);
        loop.Start(&thread, "Studio");
        // Copied out here because the activity is gone by the time its stop is checked.
        loopId = loop.Id();
        // Unwinding destroys the locals in reverse order, loop before thread, and each destructor
        // writes the stop that was not made by hand.
        throw std::runtime_error("lost");
    } catch (const std::runtime_error&) {
    }
    const auto entries = sink.entries();
    ASSERT_EQ(entries.size(), 4u);
    // Entries 0 and 1 are the two starts. The automatic stops follow, with the loop's first.
    for (std::size_t k : {2u, 3u}) {
        EXPECT_EQ(entries[k].event.name, "ActivityStoppedAutomatically");
        EXPECT_EQ(entries[k].event.opcode, 2);
        EXPECT_FALSE(entries[k].event.instName);
    }
    EXPECT_EQ(entries[2].event.activity, loopId);
    // An automatic stop keeps the level and keyword of its activity, so a session that saw the
    // start also sees the stop.
    EXPECT_EQ(entries[2].event.level, 5);
    EXPECT_EQ(entries[3].event.level, 4);
    EXPECT_EQ(entries[3].event.keyword, keyword::kLifeCycle);
}

TEST(InstanceTrace, TheProcessProviderLivesWithItsObject) {
    // The handle is 0 while no CServiceTrace exists, before the block and again after it.
    EXPECT_EQ(audioservice::TraceHandle(), 0u);
    {
        CServiceTrace trace;
        EXPECT_EQ(audioservice::TraceHandle(), trace.Provider().handle());
        RecordingTraceSink sink;
        trace.Provider().enable(sink, 5);
        // Disabling ends the session, so the activity below leaves the sink empty. It also comes
        // before the sink is destroyed, which here happens earlier than the trace's own end.
        trace.Provider().disable();
        CTraceActivity loop(activity::kLoop);
        loop.Start(nullptr, "x");
        loop.Stop("x");
        EXPECT_TRUE(sink.entries().empty());
    }
    EXPECT_EQ(audioservice::TraceHandle(), 0u);
}

}  // namespace
