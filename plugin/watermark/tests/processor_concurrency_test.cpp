// ctest-labels: concurrency
// The audio thread runs chunks while control threads change the settings, force the state,
// refresh the status and change the tracing: the chunk path only tries the locks and reads
// atomics, so nothing races and every chunk is produced.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "aligned_samples.h"
#include "api/parameters.h"
#include "platform/testing/recording_trace_sink.h"
#include "platform/trace.h"
#include "watermark/watermark_processing.h"

namespace {

// Lets one thread process a fixed number of chunks while two others keep changing settings, forced
// state, status and tracing until the audio is done. They share the processing object and the
// `audioDone` flag; the trace provider and the sample buffers are made before the threads and
// outlive them. The final value check runs after the joins, so a race during the run is for a
// thread checker to report.
TEST(ProcessorConcurrency, ChunksGoOnWhileTheConfigurationChanges) {
    api::CParameters parameters;
    watermark::CWatermarkProcessing processing(false, parameters, 64, 0, api::ProcessorBuild::kSse2);
    platform::TraceProvider provider("host");
    platform::testing::RecordingTraceSink sink;
    provider.enable(sink, 5, 0x1);

    constexpr int kChunks = 20000;
    // Ends both control loops. It is atomic because they read it while the audio thread writes it.
    std::atomic<bool> audioDone{false};
    const testing_support::AlignedSamples inputSamples = testing_support::MakeAlignedSamples(128, 0.1f);
    const testing_support::AlignedSamples outputSamples = testing_support::MakeAlignedSamples(128);
    float* input = inputSamples.get();
    float* output = outputSamples.get();

    std::thread audio([&] {
        for (int i = 0; i < kChunks; ++i)
            processing.ProcessInterleaved(input, output);
        audioDone = true;
    });
    std::thread settings([&] {
        for (int i = 0; !audioDone; ++i) {
            {
                // The plain `on` field is written under the settings lock, which is released
                // before the processor is told.
                std::lock_guard<std::mutex> lock(processing.SettingsLock());
                processing.State().settings.on = (i % 2) == 0;
            }
            processing.ApplySettingsToProcessor();
            processing.RefreshStatus(true);
            processing.UpdateTick();
        }
    });
    std::thread host([&] {
        for (int i = 0; !audioDone; ++i) {
            // Forced on every third round and released on the others, so chunks meet both states.
            processing.ForcePluginState(i % 3 == 0 ? 1 : 0);
            processing.ProcessActivity().SetProvider(i % 2 == 0 ? provider.handle() : 0);
            platform::ActivityId id;
            // The cast wraps at 256, so rounds 0, 256 and so on set a zero id, and the case
            // without a parent occurs too.
            id.bytes[0] = static_cast<std::uint8_t>(i);
            processing.ProcessActivity().SetActivity(id);
            (void)processing.IsOperating();
        }
    });
    // The audio thread is joined first because its end sets the flag that lets the other two
    // finish.
    audio.join();
    settings.join();
    host.join();
    // The last round may have left the state forced, so it is released before the final chunk.
    processing.ForcePluginState(0);
    processing.ProcessInterleaved(input, output);
    EXPECT_NEAR(output[0], 0.1f, 1e-6f)
        << "pass-through (a fade mixes the same signal) survives every mix state";
}

}  // namespace
