// ctest-labels: concurrency
// The worker's two threads over a fake core: every buffer comes back, in order, with its stamp;
// bypass is bit-exact; restart, flush and destruction never hang; stopping drains the core.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "fake_embed_core.h"
#include "frontend/worker.h"
#include "platform/testing/fake_clock.h"

namespace {

using AudioWM::AWM_SampleBuffer;
using AudioWM::Hybrid_C_Embedder;

// Samples of up to 16 bits take 2 bytes each and wider ones 4, so a frame of {24, 6} has 24 bytes
// and one of {8, 2} has 4.
struct Format {
    int16_t bits;
    int32_t channels;
};

// The workers are locals of the tests, so they are gone before the script, sinks and clock they
// use. The collectors outlive a worker, which lets a test destroy it and then look at everything
// that came out.
class WorkerThreadsTest : public testing::Test {
  protected:
    // A layer-10 worker in counter mode over the fake core, configured and running.
    std::unique_ptr<Hybrid_C_Embedder> MakeWorker(Format format, bool bypass) {
        auto worker =
            std::make_unique<Hybrid_C_Embedder>(std::make_unique<fake::FakeEmbedCore>(script_), clock_);
        worker->SetStatusSink(&reports_);
        worker->SetPayloadEventSink(&events_);
        worker->SetOutputSink(&output_);
        worker->SetAudioFormat(48000.0f, format.bits, format.channels);
        worker->SetPayloadEvents(true);
        worker->SetBypass(bypass);
        worker->SetResyncOff(true);
        worker->SetWatermarkKey(1234);
        // EXPECT rather than ASSERT, since ASSERT can only be used in functions that return void.
        EXPECT_EQ(worker->SetupLayer10(48000.0f, 0, 1969.0f, 5015.0f), 0);
        worker->SetIdentifier(Int128(0xBEEF));
        EXPECT_TRUE(worker->Configure());
        return worker;
    }

    // PCM of the format: 16-bit samples, or 24-bit samples left-justified in 4 bytes.
    static std::vector<uint8_t> MakePcm(Format format, std::size_t frames, uint32_t seed) {
        // A fixed seed gives the same samples on every run, and random ones make a lost, repeated
        // or swapped stretch visible in the byte comparison.
        std::mt19937 random(seed);
        const std::size_t samples = frames * std::size_t(format.channels);
        std::vector<uint8_t> pcm(samples * (format.bits <= 16 ? 2 : 4));
        for (std::size_t i = 0; i < samples; ++i) {
            if (format.bits <= 16) {
                const auto v = int16_t(random());
                std::memcpy(pcm.data() + 2 * i, &v, 2);
            } else {
                // Clearing the low byte leaves the 24 significant bits at the top: 0x12345678
                // becomes 0x12345600.
                const auto v = int32_t(random() & 0xFFFFFF00u);
                std::memcpy(pcm.data() + 4 * i, &v, 4);
            }
        }
        return pcm;
    }

    // Hands pcm to the worker in buffers of the given frame counts, stamped 1000 + index.
    static void Feed(Hybrid_C_Embedder& worker, Format format, const std::vector<uint8_t>& pcm,
                     const std::vector<int32_t>& sizes) {
        const std::size_t frameBytes = std::size_t(format.channels) * (format.bits <= 16 ? 2 : 4);
        std::size_t offset = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            AWM_SampleBuffer* buffer = nullptr;
            worker.CreateSampleBuffer(&buffer, sizes[i], format.bits <= 16 ? 0 : 1);
            ASSERT_NE(buffer, nullptr);
            std::memcpy(buffer->GetData(), pcm.data() + offset, std::size_t(sizes[i]) * frameBytes);
            buffer->SetStamp(int64_t(1000 + i));
            worker.AddSampleBuffer(buffer);
            worker.ReleaseSampleBuffer(&buffer);
            offset += std::size_t(sizes[i]) * frameBytes;
        }
    }

    static std::size_t TotalFrames(const std::vector<int32_t>& sizes) {
        std::size_t total = 0;
        for (int32_t s : sizes)
            total += std::size_t(s);
        return total;
    }

    void ExpectBuffersInOrder(const std::vector<int32_t>& sizes) {
        // Equal lists mean that no buffer was lost, split or merged. This fits a single Feed only,
        // since a second one starts its stamps at 1000 again.
        EXPECT_EQ(output_.Frames(), sizes);
        std::vector<int64_t> stamps;
        for (std::size_t i = 0; i < sizes.size(); ++i)
            stamps.push_back(int64_t(1000 + i));
        EXPECT_EQ(output_.Stamps(), stamps);
    }

    fake::CoreScript script_;
    fake::OutputCollector output_;
    fake::ReportCollector reports_;
    fake::EventCollector events_;
    platform::testing::FakeClock clock_{1751328000LL * 1000000};
};

// Sizes below, at and above a block of 512 frames. Their sum of 8482 is 16 blocks and 290 frames,
// so the last two buffers end inside a partial block and come out only once the input ends.
const std::vector<int32_t> kMixedSizes = {1, 7, 480, 512, 1000, 4096, 333, 2048, 5};

TEST_F(WorkerThreadsTest, BypassReturnsEveryBufferBitExactInOrder) {
    const Format formats[] = {{16, 2}, {16, 1}, {8, 2},
                              {24, 2}, {24, 6}, {16, 8}};  // 8 bits travel in 2 bytes
    for (const Format format : formats) {
        script_.payloadEvery = 1;
        output_.Clear();
        const std::vector<uint8_t> pcm = MakePcm(format, TotalFrames(kMixedSizes), 7);
        {
            auto worker = MakeWorker(format, true);
            Feed(*worker, format, pcm, kMixedSizes);
        }  // destruction ends the input and drains
        EXPECT_EQ(output_.Bytes(), pcm) << format.bits << " bits, " << format.channels << " channels";
        ExpectBuffersInOrder(kMixedSizes);
        std::lock_guard lock(script_.mutex);
        EXPECT_TRUE(script_.loads.empty()) << "bypass loads no packet";
        script_.loads.clear();
    }
}

TEST_F(WorkerThreadsTest, MarkedOutputFollowsTheCoreDelayAndStopDrainsIt) {
    // The fake core holds three blocks back; only the drain at the stop brings them out, so that
    // every input frame has its output frame.
    const Format format{16, 2};
    script_.delayBlocks = 3;
    // 6987 frames make 13 whole blocks and 331 frames over, so the stop has both a partial block
    // and the three held blocks to bring out.
    const std::vector<int32_t> sizes = {960, 960, 100, 4000, 960, 7};
    const std::size_t frames = TotalFrames(sizes);
    const std::vector<uint8_t> pcm = MakePcm(format, frames, 11);
    {
        auto worker = MakeWorker(format, false);
        Feed(*worker, format, pcm, sizes);
    }
    ExpectBuffersInOrder(sizes);
    // The output equals the input from its first frame, so the core's delay must not show up as
    // leading silence.
    EXPECT_EQ(output_.Bytes(), pcm);
}

TEST_F(WorkerThreadsTest, FailedDetectionStillMarksTheBlockAndFailedMarkingGivesSilence) {
    const Format format{16, 2};
    // Blocks 0 and 2 fail only detection and must keep their audio; block 1 also fails marking and
    // is the one that goes silent.
    script_.failDetect = {0, 1, 2};
    script_.failEmbed = {1};
    const std::vector<int32_t> sizes = {512, 512, 512, 512};
    const std::vector<uint8_t> pcm = MakePcm(format, TotalFrames(sizes), 5);
    {
        auto worker = MakeWorker(format, false);
        Feed(*worker, format, pcm, sizes);
    }
    ExpectBuffersInOrder(sizes);
    std::vector<uint8_t> expected = pcm;
    std::fill(expected.begin() + 2048, expected.begin() + 4096, 0);  // block 1
    EXPECT_EQ(output_.Bytes(), expected);
    EXPECT_TRUE(reports_.Has(0, 0, "Error in method: trov_emb_detect()"));
    EXPECT_TRUE(reports_.Has(0, 0, "Error in method: trov_emb_embed()"));
}

TEST_F(WorkerThreadsTest, RestartBeforeTheFirstBufferAndBetweenBuffers) {
    const Format format{16, 2};
    const std::vector<int32_t> sizes = {512, 700, 300};
    const std::vector<uint8_t> pcm = MakePcm(format, TotalFrames(sizes), 3);
    {
        auto worker = MakeWorker(format, true);
        worker->RestartEmbedder();  // the embedding thread still waits for its first buffer
        worker->RestartEmbedder();
        Feed(*worker, format, pcm, sizes);
        // After 512 + 700 + 300 = 1512 frames only two blocks are complete, 1024 frames. The
        // second buffer ends at frame 1212, so it cannot come out before a third block, which
        // would need 1536.
        output_.WaitForBuffers(1);  // the rest waits in the rings for a whole block
        worker->RestartEmbedder();  // ends the input: the rest is drained out
        output_.WaitForBuffers(3);
        Feed(*worker, format, pcm, sizes);
    }
    std::vector<uint8_t> twice = pcm;
    twice.insert(twice.end(), pcm.begin(), pcm.end());
    EXPECT_EQ(output_.Bytes(), twice);
    std::lock_guard lock(script_.mutex);
    // Three restarts were asked for, and the two made before any input count as well.
    EXPECT_EQ(script_.resets, 3);
}

TEST_F(WorkerThreadsTest, DestructionWithoutInputEnds) {
    for (bool bypass : {false, true}) {
        auto worker = MakeWorker({16, 2}, bypass);
        // Starting at -1 shows that IsStopped really writes the 0.
        int32_t stopped = -1;
        EXPECT_EQ(worker->IsStopped(&stopped), 0);
        EXPECT_EQ(stopped, 0);
    }
    EXPECT_TRUE(output_.Frames().empty());
    // Start and end of the embedding process, once per worker.
    const auto events = events_.Events();
    // Two workers with two events each; the check must stop the test before events[0] is read from
    // a shorter list.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].text, "Starting the embedding process");
    EXPECT_EQ(events[1].text, "End of the embedding process");
    // The clock counts microseconds and the event time milliseconds from a start at second
    // 1136073600: 1751328000 - 1136073600 = 615254400 seconds, times 1000.
    EXPECT_EQ(events[0].time, (1751328000LL - 1136073600) * 1000);
}

TEST_F(WorkerThreadsTest, FlushBeforeInputLosesNothingThatFollows) {
    const Format format{16, 2};
    const std::vector<int32_t> sizes = {512, 512, 1024};
    const std::vector<uint8_t> pcm = MakePcm(format, TotalFrames(sizes), 9);
    {
        auto worker = MakeWorker(format, true);
        // Nothing is queued yet. The flush still reports itself, and must not go on to discard the
        // buffers that Feed adds after it.
        worker->FlushQueues();
        Feed(*worker, format, pcm, sizes);
    }
    EXPECT_EQ(output_.Bytes(), pcm);
    EXPECT_TRUE(reports_.Has(0, 2, "The queue has been flushed"));
}

TEST_F(WorkerThreadsTest, BuffersBeforeConfigureOrAfterAFailedOneAreIgnored) {
    auto worker = std::make_unique<Hybrid_C_Embedder>(std::make_unique<fake::FakeEmbedCore>(script_), clock_);
    worker->SetStatusSink(&reports_);
    worker->SetOutputSink(&output_);
    // 40 bits per sample is what makes Configure fail below; SetupLayer10 still succeeds, so the
    // format is refused only at Configure.
    worker->SetAudioFormat(48000.0f, 40, 2);
    ASSERT_EQ(worker->SetupLayer10(48000.0f, 0, 1969.0f, 5015.0f), 0);
    worker->SetIdentifier(Int128(7));
    int32_t state = -1;
    worker->GetInputQueueState(&state);
    EXPECT_EQ(state, 2);  // no capacity before Configure
    EXPECT_FALSE(worker->Configure());
    EXPECT_TRUE(reports_.Has(0, 6, "Bits per symbol should be between 16 and 32."));
    int32_t stopped = 0;
    EXPECT_EQ(worker->IsStopped(&stopped), 1);
    AWM_SampleBuffer* buffer = nullptr;
    worker->CreateSampleBuffer(&buffer, 512, 0);
    ASSERT_NE(buffer, nullptr);
    worker->AddSampleBuffer(buffer);  // must neither block nor queue
    worker->AddSampleBuffer(nullptr);
    worker->ReleaseSampleBuffer(&buffer);
    EXPECT_EQ(buffer, nullptr);
    // A non-null address that is never used as a buffer: if the call left the pointer alone, the
    // null check after it would fail. The call returns 0 even though it makes no buffer.
    buffer = reinterpret_cast<AWM_SampleBuffer*>(&state);
    EXPECT_EQ(worker->CreateSampleBuffer(&buffer, 512, 2), 0);
    EXPECT_EQ(buffer, nullptr) << "only types 0 and 1 make buffers";
    worker->RestartEmbedder();  // nothing runs: nothing to restart
    worker.reset();
    EXPECT_TRUE(output_.Frames().empty());
}

}  // namespace
