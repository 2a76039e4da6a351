#pragma once
// A slot bound to the complete fake wrapper, the fake's control interface for the same loaded
// copy, and an embedder object that records what reaches it through the trampolines.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "platform/text.h"
#include "tresilwrap/fake_control.h"
#include "watermark/wrapper_embedder.h"

namespace testing_support {

inline std::string FakePath(const std::string& variant = "complete") {
    return std::string(TRESILWRAP_FAKE_DIR) + "/" + variant + "/" + TRESILWRAP_FILE_NAME;
}

// Records events and audio; thread-safe because the fake may call from its own thread.
class RecordingEmbedder final : public watermark::WrapperEmbedder {
  public:
    using WrapperEmbedder::WrapperEmbedder;
    ~RecordingEmbedder() override {
        // Destroy here, while OnEvent/OnAudio can still run.
        if (HasHandle()) Destroy();
    }

    struct Audio {
        std::vector<std::int32_t> samples;
        std::uint64_t context;
        friend bool operator==(const Audio&, const Audio&) = default;
    };
    struct Event {
        std::int32_t kind;
        std::int32_t code;
        std::string text;
        friend bool operator==(const Event&, const Event&) = default;
    };

    void OnEvent(const TresilWrapEvent& event) override {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back({event.kind, event.code, event.text});
    }
    void OnAudio(const std::int32_t* samples, std::uint32_t bytes, std::uint64_t context) override {
        std::lock_guard<std::mutex> guard(mutex_);
        audio_.push_back({std::vector<std::int32_t>(samples, samples + bytes / 4), context});
    }
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    std::vector<Audio> AudioReceived() {
        std::lock_guard<std::mutex> guard(mutex_);
        return audio_;
    }

  private:
    std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<Audio> audio_;
};

class FakeWrapperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(
            slot_.BindWrapperLibrary(platform::utf8ToUtf16(std::string(TRESILWRAP_FAKE_DIR) + "/complete")));
        // The same path again gives the copy the slot holds, with its state.
        const platform::LoadResult same = platform::loadLibraryAt(FakePath());
        ASSERT_TRUE(same) << same.error;
        fake_ = std::make_unique<tresilwrap::testing::FakeControl>(same.library);
        ASSERT_TRUE(fake_->valid());
        fake_->Reset();
    }
    void TearDown() override { slot_.FreeWrapperLibrary(); }

    const tresilwrap::testing::FakeControl& fake() const { return *fake_; }

    watermark::WrapperSlot slot_;
    std::unique_ptr<tresilwrap::testing::FakeControl> fake_;
};

}  // namespace testing_support
