// The fake wrapper's test controls: result rules, channel list, events and delivery policies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_fixture.h"

namespace {

using testing_support::FakeWrapperTest;
using testing_support::RecordingEmbedder;
using watermark::WrapperEmbedder;
using Audio = RecordingEmbedder::Audio;

// Four frames whose samples are base, base + 1, ...
std::vector<std::int32_t> Chunk(std::int32_t base) {
    // Eight values are four stereo frames, so Chunk(100) holds 100 to 107.
    std::vector<std::int32_t> s(8);
    for (int i = 0; i < 8; ++i)
        s[i] = base + i;
    return s;
}

// Gives each test a live embedder that is already initialised, so audio can be sent at once.
class FakePolicies : public FakeWrapperTest {
  protected:
    void SetUp() override {
        FakeWrapperTest::SetUp();
        embedder_ = std::make_unique<RecordingEmbedder>(slot_);
        ASSERT_EQ(embedder_->CreateLiveEmbedder("/a", "/a"), 0);
        ASSERT_EQ(embedder_->Initialize(), 0);
    }
    void TearDown() override {
        // The embedder goes first because its destructor still calls Destroy through the slot
        // while it has a handle; the library must be loaded until then.
        embedder_.reset();
        FakeWrapperTest::TearDown();
    }
    // The context also selects the sample values: context 2 sends 200 to 207 in 32 bytes, so a
    // returned sample can be traced to its chunk. The AudioCall spans the send, as it does on a
    // real audio thread.
    void Add(std::uint64_t context) {
        const auto samples = Chunk(static_cast<std::int32_t>(context) * 100);
        WrapperEmbedder::AudioCall call(*embedder_);
        ASSERT_EQ(embedder_->AddAudioBuffer(samples.data(), 32, context), 0);
    }
    std::vector<std::uint64_t> Contexts() {
        std::vector<std::uint64_t> contexts;
        for (const Audio& a : embedder_->AudioReceived())
            contexts.push_back(a.context);
        return contexts;
    }
    std::unique_ptr<RecordingEmbedder> embedder_;
};

TEST_F(FakePolicies, DeliveryPoliciesShapeWhatComesBack) {
    struct Case {
        const char* what;
        std::int32_t policy;
        std::uint32_t value;
        std::vector<std::vector<std::uint64_t>> contextsAfterEachChunk;  // after chunks 1, 2, 3
    };
    // For the odd sizes, 12 frames leave as four pieces. The second starts at frame 3, still in
    // chunk 1, the third at frame 6 in chunk 2 and the fourth at frame 9 in chunk 3, hence 1, 1,
    // 2, 3. Stalled chunks are lost, not delayed: only context 3 ever appears.
    const Case cases[] = {
        {"echo", TRESILFAKE_ECHO, 0, {{1}, {1, 2}, {1, 2, 3}}},
        {"stall two chunks", TRESILFAKE_STALL, 2, {{}, {}, {3}}},
        {"bursts of three", TRESILFAKE_BURST, 3, {{}, {}, {1, 2, 3}}},
        // Three-frame pieces of four-frame chunks; a piece carries the context of its first frame.
        {"odd sizes", TRESILFAKE_ODD, 3, {{1}, {1, 1}, {1, 1, 2, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture is rebuilt by hand so each case starts with an empty recording and a reset
        // fake. The framework's own TearDown then closes the last case.
        TearDown();
        SetUp();
        fake().SetAudioPolicy(c.policy, c.value);
        for (std::uint64_t chunk = 1; chunk <= 3; ++chunk) {
            Add(chunk);
            EXPECT_EQ(Contexts(), c.contextsAfterEachChunk[chunk - 1]) << "after chunk " << chunk;
        }
    }
}

TEST_F(FakePolicies, OddSizesKeepEverySampleInOrder) {
    fake().SetAudioPolicy(TRESILFAKE_ODD, 3);
    for (std::uint64_t chunk = 1; chunk <= 3; ++chunk)
        Add(chunk);
    std::vector<std::int32_t> joined;
    for (const Audio& a : embedder_->AudioReceived()) {
        // Three frames are six samples. Twelve frames divide evenly into four pieces, so no
        // remainder is left inside the fake and the joined samples can equal the whole input.
        EXPECT_EQ(a.samples.size(), 6u);
        joined.insert(joined.end(), a.samples.begin(), a.samples.end());
    }
    std::vector<std::int32_t> expected;
    for (std::int32_t chunk = 1; chunk <= 3; ++chunk) {
        const auto c = Chunk(chunk * 100);
        expected.insert(expected.end(), c.begin(), c.end());
    }
    EXPECT_EQ(joined, expected);
}

TEST_F(FakePolicies, LatencyDeliversOnItsOwnThreadOnceEnoughFramesFollowed) {
    // A chunk is due once eight later frames have been added, which takes two more chunks of four.
    fake().SetAudioPolicy(TRESILFAKE_LATENCY, 8);
    Add(1);
    Add(2);
    EXPECT_EQ(fake().DeliveredFrames(), 0u) << "only four frames follow chunk 1";
    Add(3);
    // Delivery happens on the fake's own thread, so the test has to wait for the count before it
    // goes on.
    ASSERT_TRUE(fake().WaitDelivered(4, 10000));
    Add(4);
    ASSERT_TRUE(fake().WaitDelivered(8, 10000));
    EXPECT_EQ(Contexts(), (std::vector<std::uint64_t>{1, 2}));
    embedder_.reset();  // destroy joins the output thread; nothing arrives later
    // Chunks 3 and 4 never had eight frames behind them, and destroying does not flush them.
    EXPECT_EQ(fake().DeliveredFrames(), 8u);
}

TEST_F(FakeWrapperTest, ResultRulesApplyOnceOrFromACallOn) {
    struct Case {
        bool once;
        std::vector<REZUVEVA_Error> answers;
    };
    // The rule names the second call. With once set only that call answers 26; without it the
    // second and all later calls do.
    const Case cases[] = {{true, {0, 26, 0, 0}}, {false, {0, 26, 26, 26}}};
    for (const Case& c : cases) {
        fake().Reset();
        fake().SetResult("TresilWrap_SetChannels", 26, 2, c.once);
        RecordingEmbedder e(slot_);
        ASSERT_EQ(e.CreateLiveEmbedder("/a", "/a"), 0);
        std::vector<REZUVEVA_Error> answers;
        for (int i = 0; i < 4; ++i)
            answers.push_back(e.SetChannels(2));
        EXPECT_EQ(answers, c.answers);
    }
}

TEST_F(FakeWrapperTest, ChannelListStaysValidUntilDestroyAndEventsGoToTheirEmbedder) {
    // B appears twice with different identifiers, so merging or sorting by name would show up in
    // the checks below.
    fake().SetChannelList({{"B", 2}, {"A", 12}, {"B", 3}});
    RecordingEmbedder first(slot_);
    RecordingEmbedder newest(slot_);
    ASSERT_EQ(first.CreateLiveEmbedder("/a", "/a"), 0);
    ASSERT_EQ(newest.CreateLiveEmbedder("/a", "/a"), 0);
    const char* const* names = nullptr;
    const std::uint64_t* ids = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(first.GetChannelNameIDList(&names, &ids, &count), 0);
    // A further call between fetching the list and reading it shows that the pointers outlive
    // later calls on the embedder.
    ASSERT_EQ(first.SetBitsPerSample(32), 0);
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(names[1], "A");
    EXPECT_EQ(ids[1], 12u);
    EXPECT_STREQ(names[2], "B");
    EXPECT_EQ(ids[2], 3u);

    // Handle 0 reaches the embedder created last, so the older one records nothing. A handle that
    // belongs to no embedder is answered with 4.
    EXPECT_EQ(fake().EmitEvent(0, TRESILWRAP_EVENT_ERROR, 13, "now"), 0);
    EXPECT_TRUE(first.Events().empty());
    EXPECT_EQ(newest.Events(), (std::vector<RecordingEmbedder::Event>{{2, 13, "now"}}));
    EXPECT_EQ(fake().EmitEvent(0xdead, 0, 0, "x"), 4);
}

}  // namespace
