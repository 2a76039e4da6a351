// The watermark processor's audio path over the fake wrapper: the start of watermarked output,
// the underrun bypass and refill, the sample conversions, watermarking errors and their rebuild,
// the file-mode wait, the time-code resynchronisation and the stage trace events.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <string>
#include <vector>

#include "platform/testing/recording_trace_sink.h"
#include "platform/threads.h"
#include "platform/trace.h"
#include "processor_fixture.h"

namespace {

using testing_support::Containing;
using testing_support::ProcessorTest;
using watermark::tresil_status;

constexpr std::int32_t kOffset = 1000;  // the fake adds this to every sample it hands back

// The offset separates the two sources of output: a chunk that equals its input was passed
// through, and one that equals Marked(input) went through the fake and the ring.
class AudioPathTest : public ProcessorTest {
  protected:
    // A started live (or file-mode) processor whose fake echoes every chunk at once, marked.
    watermark::WatermarkProcessor& Started(std::int32_t frames, bool fileMode = false) {
        auto& p = Make(frames, fileMode);
        // Set before the first chunk is sent, so even the earliest echo carries the mark.
        fake().SetSampleOffset(kOffset);
        EXPECT_TRUE(p.ApplySettings());
        EXPECT_EQ(Status(), tresil_status::Ready);
        return p;
    }
    // What the output holds for an input value that went through the echoing fake.
    static float Marked(float input) {
        // Follows the processor's own conversion, rounding included, so results can be compared
        // exactly. For 0.5 the integer is 268435456 + 1000, which a float rounds to 268436448
        // before scaling.
        return static_cast<float>(watermark::ToWrapperSample(input) + kOffset) * watermark::kFromWrapperScale;
    }
    // Pushes `frames` frames of value `value` into the ring, as the embedder's thread would.
    void Deliver(std::uint32_t frames, std::int32_t value) {
        // Two samples per frame and eight bytes per frame. The link is called directly, so neither
        // the fake nor its policy has a part in this.
        std::vector<std::int32_t> samples(2 * frames, value);
        Link().OnAudio(samples.data(), 8 * frames, 0);
    }
};

TEST(SampleConversion, ScalesClampsAndTruncates) {
    struct Case {
        float input;
        std::int32_t sent;
    };
    // The scale is 2^29, so 0.5 becomes 2^28. An input of 4.0 would give 2^31, one more than the
    // integer type holds, and is limited to 2^31 - 128. An input of -4.0 gives exactly -2^31,
    // which fits.
    const Case cases[] = {
        {0.5f, 268435456},
        {-0.5f, -268435456},
        {4.0f, 2147483520},  // clamped to the largest float below 2^31
        {-4.0f, std::numeric_limits<std::int32_t>::min()},
        {3.5f / 536870912.0f, 3},  // truncated toward zero
        {-3.5f / 536870912.0f, -3},
        {0.0f, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(watermark::ToWrapperSample(c.input), c.sent) << c.input;
    // The way back uses the same power of two, so a full-scale 1.0 survives the round trip
    // exactly.
    EXPECT_EQ(static_cast<float>(536870912) * watermark::kFromWrapperScale, 1.0f);
}

TEST_F(AudioPathTest, OutputStartsAtTheThresholdAndPassesTheInputBefore) {
    struct Case {
        std::int32_t frames;
        bool fileMode;
        bool silent;
        int passThroughChunks;
    };
    // The chunk count depends on the chunk size and on file mode: 25 chunks of 128 are 3200
    // frames, 20 are 2560, and 385 chunks of 8 are 3080.
    const Case cases[] = {
        {128, false, false, 25}, {128, true, false, 20}, {128, false, true, 25}, {8, false, false, 385}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + (c.fileMode ? " file" : " live") +
                     (c.silent ? " silent" : ""));
        parameters_.Set("TRESIL_SilentOnError", c.silent ? "1" : "0");
        Started(c.frames, c.fileMode);
        for (int k = 0; k < c.passThroughChunks; ++k) {
            // Each chunk has its own value, so an output that is early or late by a single chunk
            // fails the comparison.
            const float value = 0.001f * static_cast<float>(k + 1);
            const auto out = Chunk(Constant(value));
            // With TRESIL_SilentOnError set, the chunks before the start come out as zeros instead
            // of the input.
            ASSERT_EQ(out, Constant(c.silent ? 0.0f : value)) << "chunk " << k + 1;
        }
        EXPECT_EQ(Status(), tresil_status::Running);
        // The first watermarked chunk is the first one the embedder accepted.
        EXPECT_EQ(Chunk(Constant(0.5f)), Constant(Marked(0.001f)));
        // The next round starts from a reset fake that offers channel A again.
        fake().Reset();
        fake().SetChannelList({{"A", 1}});
    }
}

TEST_F(AudioPathTest, UnderrunBypassesUntilTheRingHoldsTheRefillTarget) {
    Started(128);
    fake().SetAudioPolicy(TRESILFAKE_STALL, 1'000'000);  // nothing comes back by itself
    // These 25 chunks reach the output threshold while the ring is still empty, so the next chunk
    // is the first that needs data from it.
    for (int k = 0; k < 25; ++k)
        Chunk(Constant(0.25f));
    logs_.audio->Take();

    // Only 100 frames arrive for a chunk of 128. The underrun leaves them in the ring, where they
    // count toward the refill, and the values 5 and 7 tell old frames from newer ones.
    Deliver(60, 5);
    Deliver(40, 7);
    EXPECT_EQ(Chunk(Constant(0.25f)), Constant(0.25f));
    EXPECT_TRUE(Link().bypass);
    EXPECT_EQ(Link().underrunTotal.load(), 1);
    EXPECT_EQ(Containing(logs_.audio->Take(), "WM: Tresil underrun, bypass until refill (total 1)").size(),
              1u);

    Deliver(200, 7);  // 300 frames: still below R = 640
    EXPECT_EQ(Chunk(Constant(0.25f)), Constant(0.25f));
    EXPECT_TRUE(Link().bypass);

    // 700 frames: the oldest 60 (the 5s) are dropped and 640 remain before the read.
    Deliver(400, 7);
    // Fill counts samples, two for each frame: 100 + 200 + 400 frames give 1400.
    EXPECT_EQ(Link().Fill(), 2u * 700);
    // An output of sevens alone proves that the 60 oldest frames were dropped. Draining them first
    // would put fives at the start of the chunk.
    EXPECT_EQ(Chunk(Constant(0.25f)), Constant(7.0f * watermark::kFromWrapperScale));
    EXPECT_FALSE(Link().bypass);
    // The chunk takes 128 of the 640 frames, so 512 remain as a cushion.
    EXPECT_EQ(Link().Fill(), 2u * (640 - 128));
    EXPECT_EQ(Containing(logs_.audio->Take(), "WM: Tresil queue refilled, resume").size(), 1u);
}

TEST_F(AudioPathTest, UnderrunMessagesAreLimitedToThreePerWindow) {
    Started(128);
    fake().SetAudioPolicy(TRESILFAKE_STALL, 1'000'000);
    for (int k = 0; k < 25; ++k)
        Chunk(Constant(0.25f));
    logs_.audio->Take();
    for (int round = 0; round < 4; ++round) {
        // A refill leaves 512 frames behind, enough for four more chunks, so the ring is emptied
        // by hand to force the next underrun. The 640 frames delivered afterwards are exactly the
        // refill target.
        Link().TrimTo(0);
        Chunk(Constant(0.25f));  // underrun
        Deliver(640, 1);
        Chunk(Constant(0.25f));  // refill
    }
    const auto lines = logs_.audio->Take();
    // All four underruns are counted although only three are logged. The two kinds of message are
    // limited separately, three lines each.
    EXPECT_EQ(Link().underrunTotal.load(), 4);
    EXPECT_EQ(Containing(lines, "Tresil underrun").size(), 3u);
    EXPECT_EQ(Containing(lines, "refilled").size(), 3u);

    // A new window after 5.001 s lets the next one through.
    clock_.advance(std::chrono::milliseconds(5001));
    Link().TrimTo(0);
    Chunk(Constant(0.25f));
    // The total includes the underrun whose message was held back, so the number jumps from 3 to 5
    // in the log.
    EXPECT_EQ(Containing(logs_.audio->Take(), "(total 5)").size(), 1u);
}

TEST_F(AudioPathTest, AddAudioBufferErrorStopsSendingAndRebuildsAtMostEveryFiveSeconds) {
    auto& p = Started(128);
    // Thirty chunks go beyond the threshold of 25, so the error strikes while watermarked output
    // is already running.
    for (int k = 0; k < 30; ++k)
        Chunk(Constant(0.25f));
    // Thirty calls have been made, so the rule hits the very next chunk and only that one.
    fake().SetResult("TresilWrap_AddAudioBuffer", 3, 31, true);
    Chunk(Constant(0.25f));
    EXPECT_EQ(Status(), tresil_status::WMError);
    // With this at zero the output falls back to the input, even though the ring may still hold
    // frames.
    EXPECT_EQ(Link().framesForOutput, 0);
    // The audio thread only asks for the rebuild through this flag; ApplySettings carries it out.
    // The exchange also clears the flag for the later checks.
    EXPECT_EQ(reapply_.exchange(0), 1);
    EXPECT_EQ(
        Containing(logs_.audio->Take(), "WM: AddAudioBuffer error 3: An empty parameter has been provided")
            .size(),
        1u);
    const std::uint32_t sent = fake().CallCount("TresilWrap_AddAudioBuffer");
    EXPECT_EQ(Chunk(Constant(0.25f)), Constant(0.25f));
    EXPECT_EQ(fake().CallCount("TresilWrap_AddAudioBuffer"), sent)
        << "nothing is sent until a new link exists";

    // t = 0: the first rebuild.
    const auto first = p.ConfigurationCopy().link;
    p.ApplySettings();
    EXPECT_NE(p.ConfigurationCopy().link, first);
    EXPECT_EQ(Status(), tresil_status::Ready);
    EXPECT_EQ(Containing(logs_.main->Take(), "WM: watermarking error latched, rebuilding Tresil").size(), 1u);
    EXPECT_EQ(fake().CallCount("TresilWrap_CreateDornLiveAudioEmbedder"), 2u);

    // t = 3 s: another error; the configuration keeps the link and asks to be applied again.
    clock_.advance(std::chrono::seconds(3));
    Chunk(Constant(0.25f));
    // Nothing was sent after the error, so the first chunk on the new link is call sent + 1 and
    // the next one fails.
    fake().SetResult("TresilWrap_AddAudioBuffer", 3, sent + 2, true);
    Chunk(Constant(0.25f));
    ASSERT_EQ(Status(), tresil_status::WMError);
    reapply_ = 0;
    const auto second = p.ConfigurationCopy().link;
    p.ApplySettings();
    // Only three seconds have passed since the last rebuild. The old link stays, and the flag is
    // raised again so that the request is not lost.
    EXPECT_EQ(p.ConfigurationCopy().link, second);
    EXPECT_EQ(reapply_.load(), 1);

    // t = 6 s: rebuilt.
    clock_.advance(std::chrono::seconds(3));
    p.ApplySettings();
    EXPECT_NE(p.ConfigurationCopy().link, second);
    EXPECT_EQ(Status(), tresil_status::Ready);
    // One creation at the start and two rebuilds; the attempt at three seconds created nothing.
    EXPECT_EQ(fake().CallCount("TresilWrap_CreateDornLiveAudioEmbedder"), 3u);
}

TEST_F(AudioPathTest, FileModeWaitsABoundedTimeForThePacket) {
    Started(128, true);
    fake().SetAudioPolicy(TRESILFAKE_STALL, 1'000'000);
    // Twenty chunks of 128 reach the start of output in file mode, so the next chunk looks for a
    // packet that never comes.
    for (int k = 0; k < 20; ++k)
        Chunk(Constant(0.25f));
    logs_.audio->Take();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Chunk(Constant(0.25f)), Constant(0.25f));
    // Measured with the real clock because the wait is real. Only the lower bound is checked, so a
    // slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    EXPECT_EQ(Containing(logs_.audio->Take(), "WM: Waiting Tresil packet FAILED").size(), 1u);
}

// Delivers a chunk from another thread once the audio thread has begun to wait for it.
class DeliverOnWait final : public platform::ITraceSink {
  public:
    explicit DeliverOnWait(watermark::EmbedderLink& link) : link_(link) {}
    ~DeliverOnWait() override {
        // The thread uses the link by reference and must end before the link does; destroying a
        // joinable std::thread would also end the program.
        if (thread_.joinable()) thread_.join();
    }
    void write(std::string_view, const platform::TraceEvent& event) override {
        // Reacts to the start of the wait only. One sink serves a single wait, because assigning
        // to thread_ while it is still joinable would terminate the program.
        if (event.name != watermark::kStageWaiting || event.opcode != platform::trace_opcode::kStart) return;
        // This runs inside the waiting thread's own trace call, so the delivery moves to another
        // thread and can arrive while the wait is under way.
        thread_ = std::thread([this] {
            // 536870912 is 2^29 and comes out as 1.0, which cannot be confused with the input of
            // 0.25.
            std::vector<std::int32_t> samples(2 * 128, 536870912);
            link_.OnAudio(samples.data(), 8 * 128, 0);
        });
    }

  private:
    watermark::EmbedderLink& link_;
    std::thread thread_;
};

TEST_F(AudioPathTest, FileModeTakesThePacketThatArrivesDuringTheWait) {
    Started(128, true);
    fake().SetAudioPolicy(TRESILFAKE_STALL, 1'000'000);
    for (int k = 0; k < 20; ++k)
        Chunk(Constant(0.25f));
    DeliverOnWait sink(Link());
    platform::TraceProvider provider("test");
    // The stage events are written at level 5, so a lower level would never trigger the delivery.
    provider.enable(sink, 5, watermark::kStageTraceKeyword, watermark::kStageTraceKeyword);
    activity_.SetProvider(provider.handle());
    logs_.audio->Take();
    EXPECT_EQ(Chunk(Constant(0.25f)), Constant(1.0f));
    EXPECT_TRUE(Containing(logs_.audio->Take(), "FAILED").empty());
    // The provider is local while activity_ belongs to the fixture, so the handle is withdrawn
    // before the provider goes away.
    activity_.SetProvider(0);
}

TEST_F(AudioPathTest, NonFiniteOutputIsFlaggedAndCleared) {
    auto& q = Make(128);
    std::vector<float> input = Constant(0.1f);
    // One bad sample is enough to flag the chunk. The flag describes the latest chunk only, so the
    // next finite one clears it.
    input[3] = std::numeric_limits<float>::infinity();
    Chunk(input);  // not configured: the base output is the input
    EXPECT_TRUE(q.AudioCopy().invalidOutput);
    Chunk(Constant(0.1f));
    EXPECT_FALSE(q.AudioCopy().invalidOutput);
}

TEST_F(AudioPathTest, ThreadSettingsAreCapturedForTheEmbeddersThread) {
    struct Case {
        const char* affinity;
        bool fileMode;
        std::uint64_t mask;
    };
    // The audio thread's own mask for the default; 0 leaves the embedder's thread alone.
    std::uint64_t own = 0;
    platform::threadControl().getAffinity(own);
    // The setting -1 takes over the audio thread's mask, 0 changes nothing and 6 is used as the
    // mask itself. File mode ignores both the mask and TRESIL_ProAudio, although the last case
    // sets them exactly as the one before.
    const Case cases[] = {{"-1", false, own}, {"0", false, 0}, {"6", false, 6}, {"6", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.affinity);
        parameters_.Set("TRESIL_Affinity", c.affinity);
        parameters_.Set("TRESIL_ProAudio", "yes");
        Started(128, c.fileMode);
        fake().SetAudioPolicy(TRESILFAKE_STALL, 1'000'000);
        // The settings are read from the link after a single chunk, so they must be captured
        // during the first one.
        Chunk(Constant(0.0f));
        EXPECT_EQ(Link().threadAffinity.load(), c.mask);
        EXPECT_EQ(Link().useProAudio.load(), !c.fileMode);
        fake().Reset();
        fake().SetChannelList({{"A", 1}});
    }
}

class ResyncTest : public AudioPathTest {
  protected:
    // Runs chunks, moving the clock with the audio, until `seconds` of audio have passed.
    void RunSeconds(std::int32_t seconds) {
        // At 128 frames, 60 seconds are 22500 chunks.
        const std::int32_t chunks = seconds * 48000 / processor_->Frames();
        for (std::int32_t k = 0; k < chunks; ++k) {
            Chunk(Constant(0.0f));
            AdvanceChunk();
        }
    }
};

TEST_F(ResyncTest, FirstRegularResynchronisationComesOneMinuteAfterTheStart) {
    Started(128);
    // The clock moves after each chunk, so the 60th check still sees about 59.997 seconds and does
    // nothing. The 61st sees 60.997, whose whole second is the 60 expected below.
    RunSeconds(60);
    EXPECT_EQ(fake().CallCount("TresilWrap_ResynchronizeTimecode"), 0u);
    RunSeconds(2);
    EXPECT_EQ(fake().CallCount("TresilWrap_ResynchronizeTimecode"), 1u);
    EXPECT_EQ(Containing(logs_.audio->Take(), "WM regular resynch (12 hours)").size(), 1u);
    EXPECT_EQ(Link().lastResync, kStart / 1'000'000 + 60) << "at the first check from 10:01:00 on";
}

TEST_F(ResyncTest, ACheckRunsEverySecondOfAudio) {
    // 128 frames: every 375th chunk.
    Started(128);
    Link().lastResync = 0;  // every check resynchronises
    // 374 chunks are 47872 frames, 128 short of one second at 48 kHz.
    for (int k = 0; k < 374; ++k)
        Chunk(Constant(0.0f));
    EXPECT_EQ(fake().CallCount("TresilWrap_ResynchronizeTimecode"), 0u);
    Chunk(Constant(0.0f));
    EXPECT_EQ(fake().CallCount("TresilWrap_ResynchronizeTimecode"), 1u);
}

TEST_F(ResyncTest, DriftOfTenWholeSecondsResynchronises) {
    struct Case {
        std::int64_t aheadSeconds;
        bool resynchronised;
        const char* line;
    };
    // Drift counts in both directions and from ten whole seconds. Every jump stays below the
    // minute after which the regular resynchronisation is due, so a call can only come from the
    // drift.
    const Case cases[] = {{15, true, "WM time drifted or changed (15 sec), resynch"},
                          {9, false, nullptr},
                          {10, true, "WM time drifted or changed (10 sec), resynch"},
                          {-12, true, "WM time drifted or changed (-12 sec), resynch"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aheadSeconds);
        // The previous case moved the wall clock, so it is set back before the processor starts.
        clock_.setUnix(kStart);
        Started(128);
        // One hour of audio accepted, then the wall clock is set ahead.
        Chunk(Constant(0.0f));
        const std::int64_t now = kStart / 1'000'000;
        Link().countStart = now - 3600;
        // One hour of frames matches the start time set one hour back, so the drift is zero until
        // the clock is moved.
        Link().framesSent = 3600 * 48000;
        // One chunk short of a full second, so the next chunk runs the check.
        Link().resyncCounter = 48000 - 128;
        clock_.setUnix(kStart + c.aheadSeconds * 1'000'000);
        logs_.audio->Take();
        Chunk(Constant(0.0f));
        EXPECT_EQ(fake().CallCount("TresilWrap_ResynchronizeTimecode"), c.resynchronised ? 1u : 0u);
        const auto lines = logs_.audio->Take();
        if (c.line != nullptr) {
            EXPECT_EQ(Containing(lines, c.line).size(), 1u);
            // Counting restarts with this chunk.
            EXPECT_EQ(Link().framesSent, 128);
            EXPECT_EQ(Link().countStart, now + c.aheadSeconds);
        } else {
            EXPECT_TRUE(Containing(lines, "drifted").empty());
        }
        fake().Reset();
        fake().SetChannelList({{"A", 1}});
    }
}

TEST_F(ResyncTest, RefusedResynchronisationWarnsOncePerMinuteAndKeepsRunning) {
    Started(128);
    // Without a call number or the once flag the rule covers every call, so each attempt is
    // refused.
    fake().SetResult("TresilWrap_ResynchronizeTimecode", 81);
    Link().lastResync = 0;
    RunSeconds(62);  // the second warning comes 61 checks after the first
    // A refusal does not count as a resynchronisation: the next check tries again, which gives one
    // attempt for each of the 62 seconds.
    EXPECT_EQ(fake().CallCount("TresilWrap_ResynchronizeTimecode"), 62u);
    EXPECT_EQ(Containing(logs_.audio->Take(), "WM: Resynch not allowed").size(), 2u);
    // Code 81 is only a warning. Other codes stop the embedding, as the next test shows with 5.
    EXPECT_EQ(Status(), tresil_status::Running);
}

TEST_F(ResyncTest, FailedResynchronisationStopsTheEmbedding) {
    Started(128);
    for (int k = 0; k < 30; ++k)
        Chunk(Constant(0.25f));
    fake().SetResult("TresilWrap_ResynchronizeTimecode", 5);
    Link().lastResync = 0;
    // Together with lastResync at 0 this makes the very next chunk check and resynchronise.
    Link().resyncCounter = 48000 - 128;
    // Counted before the failing chunk, so the comparison at the end also proves that this chunk
    // was not sent: the check comes before the sending.
    const std::uint32_t sent = fake().CallCount("TresilWrap_AddAudioBuffer");
    EXPECT_EQ(Chunk(Constant(0.25f)), Constant(0.25f));
    EXPECT_EQ(Status(), tresil_status::SyncError);
    EXPECT_EQ(Link().framesForOutput, 0);
    EXPECT_EQ(Containing(logs_.audio->Take(),
                         "WM: Resynch error 5: Memory Allocation error - System cannot allocate memory")
                  .size(),
              1u);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(Chunk(Constant(0.25f)), Constant(0.25f));
    EXPECT_EQ(fake().CallCount("TresilWrap_AddAudioBuffer"), sent);
}

TEST_F(ResyncTest, CertificationChannelAndFileModeNeverCheck) {
    struct Case {
        const char* channel;
        bool fileMode;
    };
    for (const Case c : {Case{"certif", false}, Case{"A", true}}) {
        SCOPED_TRACE(c.channel);
        auto& p = Make(128, c.fileMode);
        settings_.channelname = c.channel;
        p.ApplySettings();
        // Any check would now resynchronise at once, so a count of zero means that no check took
        // place.
        Link().lastResync = 0;
        // 800 chunks are 102400 frames, more than two seconds, so two checks would have been due.
        for (int k = 0; k < 800; ++k)
            Chunk(Constant(0.0f));
        // The counter itself stays at zero, so these modes skip even the counting of frames.
        EXPECT_EQ(Link().resyncCounter, 0);
        EXPECT_EQ(fake().CallCount("TresilWrap_ResynchronizeTimecode"), 0u);
    }
}

// Records the stages of single chunks. Tests call Trace only after their preparation, so the
// earlier chunks leave no entries.
class StageTraceTest : public AudioPathTest {
  protected:
    void Trace(std::uint8_t level) {
        provider_.enable(sink_, level, watermark::kStageTraceKeyword, watermark::kStageTraceKeyword);
        activity_.SetProvider(provider_.handle());
    }
    void TearDown() override {
        // The sink and the provider are members of this class and are destroyed before the base
        // fixture's activity_, which must not keep a handle to them.
        activity_.SetProvider(0);
        AudioPathTest::TearDown();
    }
    platform::testing::RecordingTraceSink sink_;
    platform::TraceProvider provider_{"test"};
};

TEST_F(StageTraceTest, ALiveChunkWithResynchronisationAndRingReadTracesItsStagesInOrder) {
    Started(128);
    // Brings the processor to the output threshold, so the traced chunk reads from the ring and
    // the pulling stage appears.
    for (int k = 0; k < 25; ++k)
        Chunk(Constant(0.25f));
    Link().lastResync = 0;
    Link().resyncCounter = 48000 - 128;
    Trace(5);
    Chunk(Constant(0.25f));
    const auto entries = sink_.entries();
    using E = std::pair<std::string, int>;
    std::vector<E> got;
    for (const auto& e : entries)
        got.emplace_back(e.event.name, e.event.opcode);
    // Opcode 1 starts a stage and 2 ends it. The check encloses the resynchronisation and is
    // closed before the ring is read, and the ring is read before the new input is sent.
    EXPECT_EQ(got, (std::vector<E>{{"tresil Process", 1},
                                   {"tresil check ResynchronizeTimecode", 1},
                                   {"tresil ResynchronizeTimecode", 1},
                                   {"tresil ResynchronizeTimecode", 2},
                                   {"tresil check ResynchronizeTimecode", 2},
                                   {"tresil Pulling Tresil packet", 1},
                                   {"tresil Pulling Tresil packet", 2},
                                   {"tresil Tresil AddAudioBuffer", 1},
                                   {"tresil Tresil AddAudioBuffer", 2},
                                   {"tresil Process", 2}}));
    for (const auto& e : entries) {
        EXPECT_EQ(e.event.level, 5);
        EXPECT_EQ(e.event.keyword, 0x1000u);
        EXPECT_EQ(e.event.instName, std::optional<std::string>("inst"));
        ASSERT_TRUE(e.event.activity.has_value());
    }
    // A start names the enclosing stage's activity as related; the outermost has none.
    EXPECT_FALSE(entries[0].event.related.has_value());
    EXPECT_EQ(entries[1].event.related, entries[0].event.activity);
    EXPECT_EQ(entries[2].event.related, entries[1].event.activity);
    // Entry 5 starts the ring read. The check has ended by then, so the enclosing stage is the
    // whole process again.
    EXPECT_EQ(entries[5].event.related, entries[0].event.activity);
    EXPECT_EQ(entries[9].event.activity, entries[0].event.activity);
    // Each stage restored the identifier it replaced, so nothing is left over after the chunk.
    EXPECT_TRUE(activity_.Current().isZero());
    EXPECT_FALSE(activity_.HasSaved());
}

TEST_F(StageTraceTest, BelowLevelFiveNothingIsWrittenButIdentifiersStayBalanced) {
    Started(128);
    const platform::ActivityId outer = platform::createActivityId();
    activity_.SetProvider(0);
    Trace(4);
    activity_.SetActivity(outer);
    // Creates a current identifier with another one saved beneath it, so a chunk that pushed or
    // popped once too often would change what Current returns.
    activity_.PushAndCreate();
    const platform::ActivityId current = activity_.Current();
    Chunk(Constant(0.25f));
    EXPECT_TRUE(sink_.entries().empty());
    EXPECT_EQ(activity_.Current(), current);
    activity_.Pop();
}

TEST_F(StageTraceTest, WithoutAProviderNoIdentifierIsCreated) {
    Started(128);
    // Trace was not called, so no provider is set and the stages must leave the activity state
    // untouched.
    Chunk(Constant(0.25f));
    EXPECT_TRUE(activity_.Current().isZero());
    EXPECT_FALSE(activity_.HasSaved());
}

}  // namespace
