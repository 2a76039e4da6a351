// The audio side hands its output-invalid flag to the status side on the first chunk and then
// on every third chunk whose publication gets the processor mutex.

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "processor_fixture.h"

namespace {

using PublicationTest = testing_support::ProcessorTest;

// Holds the processor mutex from another thread (the audio side only try-locks it, and a
// try-lock by the owning thread would be undefined).
class MutexHolder {
  public:
    explicit MutexHolder(std::mutex& mutex)
        : thread_([this, &mutex] {
              std::unique_lock<std::mutex> held(mutex);
              std::unique_lock<std::mutex> lock(m_);
              holding_ = true;
              cv_.notify_all();
              cv_.wait(lock, [this] { return released_; });
          }) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return holding_; });
    }
    ~MutexHolder() {
        {
            std::lock_guard<std::mutex> lock(m_);
            released_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool holding_ = false;
    bool released_ = false;
    std::thread thread_;
};

TEST_F(PublicationTest, TheFlagIsPublishedEveryThirdChunk) {
    auto& q = Make(128);
    std::vector<float> invalid = Constant(0.1f);
    invalid[5] = std::numeric_limits<float>::infinity();  // not configured: the output is the input
    const std::vector<float> valid = Constant(0.1f);

    // Chunk by chunk: the input, and the published flag after it.
    struct Step {
        bool invalidInput;
        bool published;
    };
    const Step steps[] = {
        {true, true},                    // 1: published at once
        {false, true},                   // 2, 3: not published
        {false, true},  {false, false},  // 4: published
        {true, false},                   // 5, 6: an invalid chunk between publications goes unseen
        {false, false}, {true, true},    // 7: published
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(++n);
        Chunk(s.invalidInput ? invalid : valid);
        EXPECT_EQ(q.AudioCopy().invalidOutput, s.invalidInput);
        EXPECT_EQ(q.ConfigurationCopy().invalidOutput, s.published);
    }

    // Chunks whose publication finds the mutex busy publish nothing and do not count.
    {
        MutexHolder holder(q.Mutex());
        for (int k = 0; k < 3; ++k)
            Chunk(valid);
    }
    EXPECT_TRUE(q.ConfigurationCopy().invalidOutput) << "still the value of chunk 7";
    Chunk(valid);
    Chunk(valid);
    EXPECT_TRUE(q.ConfigurationCopy().invalidOutput);
    Chunk(valid);
    EXPECT_FALSE(q.ConfigurationCopy().invalidOutput) << "the third chunk after chunk 7 that got the mutex";
}

}  // namespace
