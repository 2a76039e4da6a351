// ctest-labels: concurrency
// The closing handshake between the audio thread and the closing side, over the fake wrapper.
#include "watermark/wrapper_embedder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_fixture.h"

namespace {

using testing_support::FakeWrapperTest;
using testing_support::RecordingEmbedder;
using watermark::WrapperEmbedder;

// The call log is cleared after set-up, so the exact comparison at the end sees only what the
// handshake itself sends to the fake.
TEST_F(FakeWrapperTest, FinalizeWaitsForTheAudioCallAndTheNextCallLeavesTheWrapperAlone) {
    RecordingEmbedder e(slot_);
    ASSERT_EQ(e.CreateLiveEmbedder("/a", "/a"), 0);
    ASSERT_EQ(e.Initialize(), 0);
    fake().ClearCallLog();

    // Held through a pointer so the test can end the audio call at a chosen moment, while the
    // closer is still blocked.
    auto audio = std::make_unique<WrapperEmbedder::AudioCall>(e);
    ASSERT_TRUE(audio->admitted());
    std::atomic<bool> finalized{false};
    std::thread closer([&] {
        const char* report = nullptr;
        EXPECT_EQ(e.Finalize(&report), 0);
        finalized = true;
    });
    // The closer has announced itself; while the audio call holds busy it must not reach the wrapper.
    while (!e.IsClosing())
        std::this_thread::yield();
    const std::int32_t samples[2] = {1, 2};
    EXPECT_EQ(e.AddAudioBuffer(samples, 8, 1), 0) << "the admitted call still runs";
    // The flag is set only after Finalize has returned, so false here shows that the closer is
    // still waiting and the empty count that it has not called the wrapper.
    EXPECT_FALSE(finalized.load());
    EXPECT_EQ(fake().CallCount("TresilWrap_Finalize"), 0u);
    // Ending the audio call lets the closer go on. It must come before the join, which would
    // otherwise wait for a Finalize that waits for this call.
    audio.reset();
    closer.join();
    EXPECT_TRUE(finalized.load());

    WrapperEmbedder::AudioCall next(e);
    EXPECT_FALSE(next.admitted());
    EXPECT_EQ(fake().CallLog(),
              (std::vector<std::string>{"TresilWrap_AddAudioBuffer 8 1", "TresilWrap_Finalize"}));
}

TEST_F(FakeWrapperTest, NoAudioCallReachesTheWrapperOnceClosingHasBegun) {
    // The interleaving of the two threads differs from run to run, so the race is repeated with a
    // new embedder each time.
    for (int round = 0; round < 20; ++round) {
        RecordingEmbedder e(slot_);
        ASSERT_EQ(e.CreateLiveEmbedder("/a", "/a"), 0);
        ASSERT_EQ(e.Initialize(), 0);
        fake().ClearCallLog();
        std::atomic<bool> stop{false};
        std::atomic<int> admittedCalls{0};
        std::thread audio([&] {
            const std::int32_t samples[16] = {};
            std::uint64_t context = 0;
            while (!stop.load()) {
                WrapperEmbedder::AudioCall call(e);
                if (!call.admitted()) continue;
                EXPECT_EQ(e.AddAudioBuffer(samples, sizeof samples, ++context), 0);
                admittedCalls.fetch_add(1);
            }
        });
        // Three completed calls make sure that closing starts while audio is really flowing.
        while (admittedCalls.load() < 3)
            std::this_thread::yield();
        const char* report = nullptr;
        EXPECT_EQ(e.Finalize(&report), 0);
        EXPECT_EQ(e.Destroy(), 0);
        // Set only after Destroy, so the audio thread keeps asking for admission during and after
        // closing.
        stop = true;
        audio.join();
        const auto log = fake().CallLog();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2], "TresilWrap_Finalize");
        EXPECT_EQ(log.back().rfind("TresilWrap_DestroyDornLiveAudioEmbedder", 0), 0u);
        // Everything before the last two entries must be audio. Writing i + 2 on the left avoids
        // unsigned wrap-around on a short log.
        for (std::size_t i = 0; i + 2 < log.size(); ++i)
            EXPECT_EQ(log[i].rfind("TresilWrap_AddAudioBuffer", 0), 0u) << log[i];
    }
}

}  // namespace
