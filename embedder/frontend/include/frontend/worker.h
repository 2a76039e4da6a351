#pragma once
// The worker: takes the caller's PCM buffers, runs the core over them block by block on its
// embedding thread and hands the watermarked PCM back on its output thread.
//
// Threads: [caller-thread] every public operation, one caller at a time (AddNoiseBuffer never
// concurrently with AddSampleBuffer); [embedding-thread] the core's block calls, payload events,
// most status reports; [output-thread] the output sink and conversion reports.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dsp/noise.h"
#include "dsp/pcm.h"
#include "frontend/al_thread.h"
#include "frontend/embed_core.h"
#include "frontend/int128.h"
#include "frontend/layer_config.h"
#include "frontend/payload_event.h"
#include "frontend/sample_buffer.h"
#include "platform/clock.h"

// A worker status report, valid only during the call. kind 0 error, 4 information.
struct AWM_StatusReport {
    int32_t kind;
    int32_t code;
    const char* text;
};

// Receives the worker's status reports (the engine). [any worker thread or the caller's]
class AWM_AlarmManager {
  public:
    virtual ~AWM_AlarmManager() = default;
    virtual int32_t OnAlarm(const AWM_StatusReport* report) = 0;
};

namespace AudioWM {

using ::AWM_AlarmManager;
using ::AWM_StatusReport;

// Receives watermarked buffers. [output-thread] the buffer is the worker's and valid only during
// the call; it carries the stamp of the input buffer it was made from.
class AWM_Box {
  public:
    virtual ~AWM_Box() = default;
    virtual void OnOutputBuffer(AWM_SampleBuffer* buffer) = 0;
};

class FloatRing;
class DescriptorQueue;

class AWM_IEmbedder {
  public:
    virtual ~AWM_IEmbedder() = default;
    // Converts and queues one buffer; blocks while the input ring is full.
    virtual void AddSampleBuffer(AWM_SampleBuffer* buffer) = 0;
    // Prepares everything and starts both threads; false after a reported failure.
    virtual bool Configure() = 0;
    virtual const char* GetWorkerVersion() = 0;
    // Type 0: 2-byte, 1: 4-byte samples of the configured channel count; other types store null.
    virtual int32_t CreateSampleBuffer(AWM_SampleBuffer** buffer, int32_t frames, int32_t type) = 0;
    virtual void ReleaseSampleBuffer(AWM_SampleBuffer** buffer) = 0;
    // Queues noise of the buffer's size in place of its content.
    virtual void AddNoiseBuffer(AWM_SampleBuffer* buffer, dsp::GaussianNoise* noise) = 0;
    // 2 input ring full, 1 at least (ring blocks - 4) x 1920 samples queued, else 0.
    virtual int32_t GetInputQueueState(int32_t* state) = 0;
    // 1 (in *stopped too) until Configure has started the threads, else 0.
    virtual int32_t IsStopped(int32_t* stopped) = 0;
    virtual int32_t SetOutputSink(AWM_Box* sink) = 0;
    // Discards queued descriptors and unread input (not the output ring).
    virtual void FlushQueues() = 0;
    virtual int32_t SetThreadCPUAffinity(uint64_t mask, uint8_t wholeMask) = 0;
    // priority on the Windows scale.
    virtual int32_t SetThreadPriority(int32_t priority) = 0;
};

// Queues, input operations and the output thread.
class AWM_Embedder : public AWM_IEmbedder {
  public:
    ~AWM_Embedder() override;

    void AddSampleBuffer(AWM_SampleBuffer* buffer) override;
    const char* GetWorkerVersion() override { return version_.c_str(); }
    int32_t CreateSampleBuffer(AWM_SampleBuffer** buffer, int32_t frames, int32_t type) override;
    void ReleaseSampleBuffer(AWM_SampleBuffer** buffer) override;
    void AddNoiseBuffer(AWM_SampleBuffer* buffer, dsp::GaussianNoise* noise) override;
    int32_t GetInputQueueState(int32_t* state) override;
    int32_t IsStopped(int32_t* stopped) override;
    int32_t SetOutputSink(AWM_Box* sink) override;
    void FlushQueues() override;

    static constexpr int32_t kRingBlockSize = 1920;  // samples

  protected:
    explicit AWM_Embedder(std::unique_ptr<IEmbedCore> core);

    // Drops the report without a status sink (-1).
    int32_t Report(int32_t kind, int32_t code, const char* text);
    // Converts into the scratch; zeroes what could not be converted.
    void ConvertInput(AWM_SampleBuffer* buffer, std::size_t samples);
    void* OutputThreadMain();
    void StartOutputThread();

    ConfigParamsLayer config_;  // holds the status and payload-event sinks
    std::unique_ptr<IEmbedCore> api_;
    std::string version_;
    int32_t ringBlockCount_ = 0;
    double fullScale_ = 32768.0;
    std::atomic<bool> nextPacketLong_{true};
    std::atomic<bool> started_{false};
    std::atomic<AWM_Box*> outputSink_{nullptr};
    int32_t containerBytes_ = 2;
    int32_t wide_ = 0;
    std::atomic<bool> threadsRunning_{false};
    std::unique_ptr<AL::Threading::Thread> outputThread_;
    std::mutex inputLock_;
    std::mutex startLock_;
    std::condition_variable startCondition_;
    int32_t startSignals_ = 0;  // guarded by startLock_
    bool releaseFlag_ = false;  // guarded by releaseLock_
    // releaseFlag_ as last set, read without the lock: once released, a buffer takes no lock that
    // the embedding thread takes.
    std::atomic<bool> released_{false};
    std::mutex releaseLock_;
    std::condition_variable releaseCondition_;
    std::mutex restartLock_;  // serialises restart and destruction
    std::vector<float> scratch_;
    std::unique_ptr<FloatRing> inputRing_;
    std::unique_ptr<FloatRing> outputRing_;
    std::unique_ptr<DescriptorQueue> queue_;
    std::atomic<bool> stop_{false};
    bool firstEventPending_ = true;  // embedding thread only
    std::atomic<bool> bypass_{false};
    std::atomic<bool> noDither_{true};
    dsp::TriangularDither dither_;  // output thread only

    void SignalStart();
    void WaitForStart(std::unique_lock<std::mutex>& lock, int32_t signals);
};

// The layer worker: configuration, core, embedding thread and payload scheduling.
class Hybrid_C_Embedder final : public AWM_Embedder {
  public:
    // core: the worker's core interface (owned); clock: wall time for the time code.
    explicit Hybrid_C_Embedder(std::unique_ptr<IEmbedCore> core,
                               const platform::IClock& clock = platform::systemClock());
    ~Hybrid_C_Embedder() override;

    bool Configure() override;
    int32_t SetThreadCPUAffinity(uint64_t mask, uint8_t wholeMask) override;
    int32_t SetThreadPriority(int32_t priority) override;

    // Stops and restarts both threads around a core reset; safe before the first buffer.
    void RestartEmbedder();
    // Puts the time code back in step with the clock (clock mode with a time code only).
    void ResynchronizeTimecode();

    // Settings, stored without checks; before Configure unless said otherwise.
    void SetStatusSink(AWM_AlarmManager* sink);
    void SetPayloadEventSink(PayloadEventManager* sink);
    void SetAudioFormat(float sampleRate, int16_t bitsPerSample, int32_t channels);
    void SetBypass(bool bypass);  // any time; also sets no dither
    void SetPayloadEvents(bool enabled);
    void SetResyncOff(bool off);
    void SetWatermarkKey(int32_t key);
    void SetIdentifier(const Int128& identifier);
    void SetQuality(float quality);
    void SetPilotToneStrength(float strength);
    void SetContentClassifier(bool enabled);
    void SetModelType(int32_t modelType);
    void SetDetectionMode(int32_t mode);
    void SetTimecodeStart(int64_t start);
    void SetTimecodeLimit(int64_t limit);
    void SetTimelinePosition(int64_t position);   // any time
    void SetTimelineResyncRequest(bool request);  // any time
    // Where the core writes its debug text when the layer's debug output is on; empty (the
    // default) for none.
    void SetDebugOutputPath(std::string path);
    int32_t SetupLayer10(float sampleRate, int32_t qualityProfile, float bandLow, float bandHigh);
    int32_t SetupLayer13(int32_t layerType, float sampleRate, float bandLow, float bandHigh);
    int32_t SetupLayer18(float sampleRate, float bandLow, float bandHigh);
    double GetCycleDuration() const { return config_.cycleDuration; }

    // The layer configuration as set up (the time-line fields change while the threads run).
    const ConfigParamsLayer& Config() const { return config_; }

  private:
    int32_t BuildPayloadStructure();
    int32_t UpdateAndCheckSettingsConsistency();
    int32_t LoadNextPacket();
    int32_t HandleDetectorEvent(int32_t kind, int32_t blockOffset, int32_t sampleOffset);
    void BuildTimelineBits(bool longPacket, int32_t sampleOffset, int32_t blockOffset);
    void SendPacketEvent(int64_t timeValue, int64_t payloadValue);
    void* EmbeddingThreadMain();
    void ClockStart();
    bool PerBlockChecks();  // true when the block needs a packet
    void ApplyTimelineRequest();
    void RecomputePeriod();
    void StartThreads();
    void StopThreads();
    void ReleaseAndJoinThreads();  // restartLock_ held; the threads end and are joined
    int32_t TimecodeBits() const;
    bool ClockMode() const { return !resyncOff_; }
    bool TimelineLayer() const { return config_.base.extraBits == 10; }
    const platform::IClock& clock_;
    std::string debugOutputPath_;

    int32_t shortBits_ = 0;
    bool idPacketNext_ = true;
    bool timelineResyncPending_ = false;  // guarded by timecodeLock_
    int64_t msIntoYear_ = 0;              // guarded by timecodeLock_
    int32_t longBits_ = 0;
    std::vector<uint8_t> packetBits_;
    std::vector<uint8_t> identifierBits_;  // bit i of the identifier, least significant first
    std::atomic<bool> marking_{false};
    Int128 identifier_;
    Int128 timelineBits_;
    int64_t tcCounter_ = 0;
    int64_t effectiveLimit_ = -1;
    int64_t wrapValue_ = 0;
    int64_t timelineRemainder_ = 0;
    uint8_t detectorOption_ = 0;
    bool resyncOff_ = false;
    int32_t pendingTimecode_ = 0;  // guarded by timecodeLock_
    int64_t clockTimecode_ = 0;    // guarded by timecodeLock_
    bool pendingResync_ = false;   // guarded by timecodeLock_
    bool hasTimecode_ = false;
    bool singleKind_ = false;
    int64_t periodSeconds_ = 0;  // guarded by timecodeLock_ once running
    int64_t periodSamples_ = 0;
    int64_t cycleLength_ = 0;
    int64_t pendingTarget_ = 0;    // guarded by timecodeLock_
    int64_t samplesInPeriod_ = 0;  // guarded by timecodeLock_
    int64_t pendingSamples_ = 0;   // guarded by timecodeLock_
    int64_t totalSamples_ = 0;
    int32_t currentLayer_ = 0;
    int64_t timelineOffset_ = 0;
    std::unique_ptr<AL::Threading::Thread> embeddingThread_;
    mutable std::mutex timecodeLock_;  // also guards the configuration's time-line fields
    // Owned from BuildPayloadStructure until trov_emb_create takes it; a set-up refused in between
    // (or a worker destroyed then) frees it.
    struct DescriptorRelease {
        IEmbedCore* core;
        void operator()(PayloadDescriptor* descriptor) const { core->FreePayloadDescriptor(descriptor); }
    };
    std::unique_ptr<PayloadDescriptor, DescriptorRelease> descriptor_{nullptr, DescriptorRelease{nullptr}};
    TrovEmbedder* core_ = nullptr;
};

}  // namespace AudioWM
