// ctest-labels: concurrency
// The link's ring between a producing embedder thread and the consuming audio thread, and the
// closing handshake of a running processor stopped from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "processor_fixture.h"
#include "watermark/embedder_link.h"

namespace {

using testing_support::ProcessorTest;
using watermark::EmbedderLink;

// The audio side's chunk cycle (32 frames) on a thread of its own until `stop`, counting chunks.
std::thread AudioThread(watermark::WatermarkProcessor& p, const std::atomic<bool>& stop,
                        std::atomic<int>& chunks) {
    return std::thread([&p, &stop, &chunks] {
        std::vector<float> in(64, 0.1f), out(64);
        while (!stop.load()) {
            p.TakeOverConfiguration();
            p.ProcessChunk(out.data(), in.data());
            p.PublishInvalidOutput();
            chunks.fetch_add(1);
        }
    });
}

// The producer writes frames (2k, 2k + 1) for k = 0, 1, 2, ... in deliveries of random length;
// the consumer reads chunks of random length whenever they are there. Dropped values are the end
// of a delivery, so what is read is increasing, in whole frames, and without a hole inside a
// delivery's copied part.
TEST(RingStress, ConsumerSeesWholeFramesInOrder) {
    watermark::WrapperSlot slot;
    testing_support::LogCaptures logs;
    auto link = std::make_unique<EmbedderLink>(slot, "WM");
    constexpr std::int32_t kFrames = 400'000;
    std::atomic<bool> done{false};

    std::thread producer([&] {
        std::mt19937 random(7);
        std::vector<std::int32_t> buffer;
        std::int32_t next = 0;
        while (next < kFrames) {
            const std::int32_t frames =
                std::min<std::int32_t>(1 + static_cast<std::int32_t>(random() % 700), kFrames - next);
            buffer.resize(2 * static_cast<std::size_t>(frames));
            for (std::int32_t i = 0; i < frames; ++i) {
                buffer[2 * i] = 2 * (next + i);
                buffer[2 * i + 1] = 2 * (next + i) + 1;
            }
            link->OnAudio(buffer.data(), static_cast<std::uint32_t>(8 * frames), 0);
            next += frames;
            if (random() % 8 == 0) std::this_thread::yield();
        }
        done = true;
    });

    std::mt19937 random(11);
    std::vector<float> out(2 * 512);
    std::int64_t last = -1;
    std::int64_t readFrames = 0;
    bool ordered = true;
    while (true) {
        const bool finished = done.load();
        const std::uint32_t want = 2 * (1 + random() % 512);
        const std::uint32_t fill = link->Fill();
        if (fill >= want) {
            link->Read(out.data(), want, 1.0f);
            for (std::uint32_t i = 0; i < want; i += 2) {
                const auto left = static_cast<std::int64_t>(out[i]);
                const auto right = static_cast<std::int64_t>(out[i + 1]);
                ordered = ordered && left % 2 == 0 && right == left + 1 && left > last;
                last = left;
            }
            readFrames += want / 2;
        } else if (finished) {
            if (fill == 0) break;
            link->Read(out.data(), fill, 1.0f);
            readFrames += fill / 2;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(readFrames + static_cast<std::int64_t>(link->droppedTotal / 2), kFrames);
}

// A processor whose audio thread runs chunks while a control thread terminates it: after the
// wrapper's Finalize no audio call reaches the wrapper with that handle.
TEST_F(ProcessorTest, TerminateWhileTheAudioThreadRunsLeavesTheWrapperAlone) {
    for (int round = 0; round < 10; ++round) {
        auto& p = Make(32);
        ASSERT_TRUE(p.ApplySettings());
        fake().ClearCallLog();
        std::atomic<bool> stop{false};
        std::atomic<int> chunks{0};
        std::thread audio = AudioThread(p, stop, chunks);
        while (chunks.load() < 5 * (round + 1))
            std::this_thread::yield();
        EXPECT_EQ(p.Terminate(), 0);
        const int after = chunks.load();
        while (chunks.load() < after + 20)
            std::this_thread::yield();
        stop = true;
        audio.join();

        const auto log = fake().CallLog();
        bool finalized = false;
        for (const std::string& line : log) {
            if (line == "TresilWrap_Finalize") finalized = true;
            if (finalized) {
                EXPECT_NE(line.rfind("TresilWrap_AddAudioBuffer", 0), 0u) << "round " << round;
            }
        }
        EXPECT_TRUE(finalized);
        processor_.reset();
        fake().Reset();
        fake().SetChannelList({{"A", 1}});
    }
}

// Configuration replacing the link while the audio thread runs: the old link stays valid for the
// audio thread until it takes the new one over.
TEST_F(ProcessorTest, RebuildsWhileTheAudioThreadRunsKeepItsLinkAlive) {
    auto& p = Make(32);
    ASSERT_TRUE(p.ApplySettings());
    std::atomic<bool> stop{false};
    std::atomic<int> chunks{0};
    std::thread audio = AudioThread(p, stop, chunks);
    for (int k = 0; k < 20; ++k) {
        settings_.channelname = k % 2 == 0 ? "B" : "A";
        p.ApplySettings();
        const int now = chunks.load();
        while (chunks.load() < now + 3)
            std::this_thread::yield();
    }
    stop = true;
    audio.join();
    EXPECT_EQ(fake().CallCount("TresilWrap_CreateDornLiveAudioEmbedder"), 21u);
    EXPECT_EQ(fake().LiveEmbedders(), 1u);
}

}  // namespace
