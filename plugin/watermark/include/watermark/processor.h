#pragma once
// IWatermarkProcessor: the watermark plug-in's processor, one per instance, compiled once for
// every pair of instruction-set build and chunk size. Beyond the framework's processor
// operations it answers the crossfade's state and takes the host's forced state, the file-mode
// length and the termination.
//
// Threads: IsActive on the audio thread (the framework asks before and after every chunk);
// IsOperating and ForcePluginState on any thread; the others on host control threads.

#include <cstdint>
#include <string>

#include "api/cpu_level.h"
#include "framework/processor.h"

namespace watermark {

class CWatermarkProcessing;
struct WmSettings;

class IWatermarkProcessor : public framework::IProcessor {
  public:
    // [audio-thread] False only once the output has faded fully to the input and `on` was false
    // at the last chunk; true before the first chunk and during both fades.
    virtual bool IsActive() = 0;
    // [any-thread] The setting `on`, as last applied.
    virtual bool IsOperating() = 0;
    // [control-thread] The length of a file-mode run in seconds (-1: no file mode).
    virtual void SetFileModeSeconds(std::int32_t seconds) = 0;
    // [control-thread] Stops the embedding; the stop's result code.
    virtual std::int32_t Terminate() = 0;
    // [any-thread] Any state but 0 bypasses the whole processing (output = checked input).
    virtual void ForcePluginState(std::int32_t state) = 0;
    // [control-thread] The folder handed to the wrapper's create calls (UTF-8): the instance's
    // storage folder, where the embedder finds its configuration. Empty: none.
    virtual void SetEmbedderFolder(const std::string& folder) = 0;

  protected:
    ~IWatermarkProcessor() override;
};

// Makes the processor of one build and chunk size for a processing object and its settings
// record, which both outlive it. Owned by the caller (end it with Release). Throws on failure.
using ProcessorFactory = IWatermarkProcessor* (*)(CWatermarkProcessing& processing, WmSettings& settings);

// The factory of a build for a chunk size; null for a chunk size that no build has (the builds
// have one for each of api::kPossibleChunkSizes).
ProcessorFactory FindProcessorFactory(api::ProcessorBuild build, std::int32_t frames) noexcept;

// The instruction sets a build is compiled for, as logged after "Vectorize using :"
// ("SSE, SSE2", ...).
const char* ProcessorBuildInstructionSets(api::ProcessorBuild build) noexcept;

}  // namespace watermark
