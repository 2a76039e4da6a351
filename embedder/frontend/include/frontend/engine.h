#pragma once
// The watermark engine: the layer between the embedder object and the worker. It checks the audio
// format and the parameter record, sets up the worker's layer, owns the worker and the record
// files, keeps the pass-through window, and turns what the worker sends back into listener calls.
//
// Threads: [caller-thread] every slot of AwmSyncEmbedder, one caller at a time; the listener's
// OnEngineEvent is also entered from the worker's threads (status reports, record failures of the
// output stream), never twice at once; OnAudioOutput runs on the worker's output thread for
// watermarked audio and on the caller's thread for audio outside the marking window.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "frontend/embed_core.h"
#include "frontend/engine_codes.h"
#include "frontend/error_codes.h"
#include "frontend/int128.h"

namespace AudioWM {
class AWM_IEmbedder;
}

namespace tresilmedia {

// The parameter record the embedder object fills; the engine keeps a copy. Defaults are the
// engine's own before a record is set.
struct AwmEmbedderParameters {
    int32_t mode = 1;           // 1 switches time-code resynchronisation off in the worker
    double startOffset = -1.0;  // seconds of unmarked start; -1.0 none
    double duration = -1.0;     // seconds marked after startOffset; -1.0 no end
    bool bypass = false;        // copy input to output, no marking, no dither
    bool payloadEvents = true;
    bool detectionEnabled = true;    // false: no detector
    bool passThroughLayer0 = false;  // true: detector and pass-through
    int32_t watermarkKey = -1;       // -1 not set
    Int128 identifier{-1};
    float quality = -1.0f;  // 0 to 12
    bool contentClassifier = true;
    float pilotToneStrength = 0.0f;  // 0 to 1
    int32_t modelType = 0;
    int64_t timecodeStart = 0;
    int64_t timecodeLimit = -1;    // layer configuration 10 only; negative none
    int64_t timelinePosition = 0;  // samples, layer configuration 18 only
    int32_t identifierType = -1;   // layer configuration 13: 6, 7 or 8
    int32_t bandLow = -1;          // Hz; -1 the layer configuration's default
    int32_t bandHigh = -1;         // Hz; -1 the layer configuration's default
};

// A payload event as the listener sees it; valid only during the call.
struct AwmPayloadEvent {
    int32_t layerType = -1;
    Int128 identifier{-1};   // -1 unless an identifier event
    int64_t value = 0;       // the worker event's time (ms since 2006-01-01 UTC)
    int64_t timecode = -1;   // -1 unless a time-code event
    int64_t timestamp = -1;  // -1 unless a time-stamp event
};

// An information text of the engine; valid only during the call.
struct AwmEngineInfo {
    const char* text;
};

// Implemented by the embedder object. Every pointer argument is valid only during the call.
class AwmSyncEmbedderListener {
  public:
    virtual ~AwmSyncEmbedderListener() = default;
    // [embedding-thread]
    virtual void OnPayloadEvent(const AwmPayloadEvent* event) = 0;
    // [any-thread] errors and statuses with a negative engine code; never entered twice at once.
    virtual void OnEngineEvent(const TresilMedia::EmbedderMessage* message) = 0;
    // [caller-thread or embedding-thread]
    virtual void OnEngineInfo(const AwmEngineInfo* info) = 0;
    // [output-thread; caller-thread outside the marking window] PCM in the input's layout.
    virtual void OnAudioOutput(const void* data, int32_t bytes, int64_t stamp) = 0;
};

// Every int32_t result is an AwmEngineCode: 0 success, negative on failure (each failure with an
// error message to the listener unless said otherwise). The slot order is fixed.
class AwmSyncEmbedder {
  public:
    virtual ~AwmSyncEmbedder() = default;
    virtual void ReleaseEmbedder() = 0;
    virtual const char* GetVersionSuffix() { return ".BETA-"; }
    // The listener is borrowed and must outlive the engine.
    virtual int32_t SetListener(AwmSyncEmbedderListener* listener) = 0;
    virtual int32_t SetAudioParameters(int32_t sampleRate, int32_t bitsPerSample, int32_t channels) = 0;
    virtual int32_t SetEmbedderParameters(const AwmEmbedderParameters& parameters) = 0;
    virtual int32_t StartEmbedder() = 0;
    // Creates (empties) both record files; the out texts receive their full names.
    virtual int32_t EnableRecording(const char* directory, std::string& inputPath,
                                    std::string& outputPath) = 0;
    // Destroys the worker (its queued audio is delivered first) and completes the record files.
    virtual int32_t StopEmbedder() = 0;
    // The worker copies the audio before the call returns.
    virtual int32_t ProcessAudioBuffer(const void* data, int32_t bytes, int64_t stamp) = 0;
    virtual int32_t RestartEmbedder() = 0;
    virtual int32_t SetBypass(bool bypass) = 0;
    // [any-thread] the getters read values the worker's threads write.
    virtual int64_t GetLastTimestamp() = 0;
    virtual int64_t GetLastTimecode() = 0;
    virtual uint8_t IsTimecodeWrapped() = 0;
    virtual double GetEmbeddedSeconds() = 0;
    virtual int32_t ResynchronizeTimecode() = 0;
    virtual int32_t GetPacketDuration(int64_t n, double& seconds) = 0;
    virtual int32_t SetThreadCPUAffinity(uint64_t mask) = 0;
    virtual int32_t SetThreadPriority(int32_t priority) = 0;
    // Replaces the engine's worker by a new one (the old one released first); the result stays
    // the engine's, null when none could be made.
    virtual AudioWM::AWM_IEmbedder* CreateLayerEmbedder() = 0;
    virtual int32_t CheckLayerParameters() = 0;
    virtual int32_t ConfigureLayer() = 0;
    virtual int32_t StartLayer() = 0;
};

// Makes the core of one worker; null when none can be made.
using EmbedCoreFactory = std::function<std::unique_ptr<AudioWM::IEmbedCore>()>;

// The library's signal-processing core behind the worker's core interface.
std::unique_ptr<AudioWM::IEmbedCore> CreateLibraryEmbedCore();

// A new engine for layer configuration 10, 13 or 18 (owned by the caller), null for any other.
// Its worker runs over the core the factory makes (the library's core by default); without a
// core the engine has no worker and its operations that need one answer kEngineNotCreated.
AwmSyncEmbedder* CreateAwmSyncEmbedder(int32_t layerConfiguration);
AwmSyncEmbedder* CreateAwmSyncEmbedder(int32_t layerConfiguration, const EmbedCoreFactory& coreFactory);

}  // namespace tresilmedia
