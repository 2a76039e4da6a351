#pragma once
// A watermark processor over the complete fake wrapper, with everything it uses of a processing
// object held here: parameters, settings and status records, the re-apply flag, a tracing
// context, a settable clock, and captures of the main and the audio-path logger.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/host_log.h"
#include "api/parameters.h"
#include "fake_fixture.h"
#include "framework/trace_activity.h"
#include "logcore/logger.h"
#include "logcore/record.h"
#include "main_log_capture.h"
#include "platform/testing/fake_clock.h"
#include "watermark/watermark_processor.h"

namespace testing_support {

// Both loggers at every severity, each into its own capture.
struct LogCaptures {
    std::shared_ptr<MainLogCapture> main = MainLogCapture::Install();
    std::shared_ptr<MainLogCapture> audio = MainLogCapture::Install(api::kAudioLogger);
};

// The lines of `lines` that contain `part`.
inline std::vector<LogLine> Containing(const std::vector<LogLine>& lines, const std::string& part) {
    std::vector<LogLine> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                 [&](const LogLine& l) { return l.text.find(part) != std::string::npos; });
    return out;
}

class ProcessorTest : public FakeWrapperTest {
  protected:
    // 10:00:00 UTC on a fixed day; steady time well away from 0.
    static constexpr platform::UnixMicros kStart = 1'798'106'400'000'000;

    void SetUp() override {
        FakeWrapperTest::SetUp();
        clock_.setUnix(kStart);
        clock_.setSteady(std::chrono::steady_clock::time_point(std::chrono::seconds(1000)));
        fake().SetChannelList({{"A", 1}, {"B", 2}, {"certif", 3}});
    }
    void TearDown() override {
        processor_.reset();
        FakeWrapperTest::TearDown();
    }

    // A processor of `frames` per chunk; the settings are `on` with channel "A".
    watermark::WatermarkProcessor& Make(std::int32_t frames, bool fileMode = false) {
        settings_.on = true;
        settings_.channelname = "A";
        watermark::ProcessorContext context;
        context.parameters = &parameters_;
        context.fileMode = fileMode;
        context.reapplyRequested = &reapply_;
        context.tracing = {&activity_, &instanceName_};
        context.settings = &settings_;
        context.vu = &vu_;
        context.slot = &slot_;
        context.clock = &clock_;
        context.embedderFolder = "/instance";
        processor_ = std::make_unique<watermark::WatermarkProcessor>(context, frames);
        return *processor_;
    }

    watermark::EmbedderLink& Link() { return *processor_->ConfigurationCopy().link; }
    watermark::tresil_status Status() { return Link().Status(); }

    // One chunk through the audio side as the per-chunk core runs it.
    std::vector<float> Chunk(const std::vector<float>& input) {
        std::vector<float> output(input.size());
        processor_->TakeOverConfiguration();
        processor_->ProcessChunk(output.data(), input.data());
        processor_->PublishInvalidOutput();
        return output;
    }
    std::vector<float> Constant(float value) const {
        return std::vector<float>(2 * static_cast<std::size_t>(processor_->Frames()), value);
    }
    // Moves both clocks by one chunk.
    void AdvanceChunk() {
        clock_.advance(std::chrono::nanoseconds(static_cast<std::int64_t>(processor_->Frames()) *
                                                1'000'000'000 / 48000));
    }

    LogCaptures logs_;
    api::CParameters parameters_;
    watermark::WmSettings settings_;
    watermark::WmVu vu_;
    std::atomic<std::uint8_t> reapply_{0};
    framework::CTraceActivity activity_;
    std::string instanceName_ = "inst";
    platform::testing::FakeClock clock_;
    std::unique_ptr<watermark::WatermarkProcessor> processor_;
};

}  // namespace testing_support
