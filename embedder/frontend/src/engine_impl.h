#pragma once
// The engine's one concrete class and its base; see frontend/engine.h for the contract.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frontend/engine.h"
#include "frontend/payload_event.h"
#include "frontend/sample_buffer.h"
#include "frontend/wav_writer.h"
#include "frontend/worker.h"

namespace tresilmedia {

class AwmSyncEmbedderEngine : public AwmSyncEmbedder,
                              public PayloadEventManager,
                              public AudioWM::AWM_AlarmManager,
                              public AudioWM::AWM_Box {
  public:
    ~AwmSyncEmbedderEngine() override;

    void ReleaseEmbedder() override;
    int32_t SetListener(AwmSyncEmbedderListener* listener) override;
    int32_t SetAudioParameters(int32_t sampleRate, int32_t bitsPerSample, int32_t channels) override;
    int32_t SetEmbedderParameters(const AwmEmbedderParameters& parameters) override;
    int32_t StartEmbedder() override;
    int32_t EnableRecording(const char* directory, std::string& inputPath, std::string& outputPath) override;
    int32_t StopEmbedder() override;
    int32_t ProcessAudioBuffer(const void* data, int32_t bytes, int64_t stamp) override;
    int32_t SetBypass(bool bypass) override;
    int64_t GetLastTimecode() override { return lastTimecode_.load(); }
    double GetEmbeddedSeconds() override { return embeddedSeconds_.load(); }
    int32_t GetPacketDuration(int64_t n, double& seconds) override;
    int32_t SetThreadCPUAffinity(uint64_t mask) override;
    int32_t SetThreadPriority(int32_t priority) override;

    // [embedding-thread] worker callbacks.
    int32_t OnPayloadEvent(const PayloadEventRecord* event) override;
    // [any worker thread]
    int32_t OnAlarm(const AWM_StatusReport* report) override;
    // [output-thread]
    void OnOutputBuffer(AudioWM::AWM_SampleBuffer* buffer) override;

    // The counters' modulus: 2^63 - 1.
    static constexpr int64_t kCounterModulus = INT64_MAX;

    // For tests: the counters of the audio path.
    int64_t InputCounter() const { return inputCounter_; }
    void SetCountersForTest(int64_t input, int64_t output) {
        inputCounter_ = input;
        outputCounter_ = output;
    }
    int64_t OutputCounter() const { return outputCounter_.load(); }

  protected:
    AwmSyncEmbedderEngine(int32_t layerConfiguration, EmbedCoreFactory coreFactory);

    // The one error reporter: an error message with the code to the listener, under the listener
    // mutex; answers the code, or kEngineListenerNotSet without a listener.
    int32_t ReportError(int32_t code, const char* text);
    void SendInfo(const char* text);
    // Creates and wires a worker; null when the core or the worker cannot be made.
    std::unique_ptr<AudioWM::Hybrid_C_Embedder> MakeWorker();
    // Under workerMutex_: releases the sample buffer and destroys the worker.
    void DestroyWorkerLocked();

    EmbedCoreFactory coreFactory_;
    std::unique_ptr<AudioWM::Hybrid_C_Embedder> worker_;
    int32_t sampleRate_ = 0;
    int32_t bitsPerSample_ = 0;
    int32_t channels_ = 0;
    std::atomic<AwmSyncEmbedderListener*> listener_{nullptr};
    AwmEmbedderParameters parameters_;
    const int32_t layerConfiguration_;
    bool audioFormatSet_ = false;
    bool parametersAccepted_ = false;
    std::mutex listenerMutex_;
    std::atomic<int64_t> lastTimecode_{-1};
    std::atomic<int64_t> lastTimestamp_{-1};
    std::atomic<bool> timecodeWrapped_{false};
    double cycleDuration_ = 0.0;

  private:
    // Hands `frames` frames from byte `offset` of data to the worker.
    int32_t HandOver(const uint8_t* data, int64_t offset, int32_t frames, int64_t stamp);
    // Writes one buffer to a record stream; a failure ends that stream's recording.
    void WriteRecord(std::string& path, AudioWM::IWavPcmMuxer*& writer, const void* data, int32_t bytes);
    void CloseRecordWriters();

    // Audio path. The caller's thread owns inputSeconds_, inputCounter_ and the sample buffer; the
    // output thread owns outputCounter_. The head and the tail are written on the caller's thread
    // and published by their length and index (release), which the output thread reads (acquire)
    // and clears once it has consumed them.
    double inputSeconds_ = 0.0;
    std::atomic<double> embeddedSeconds_{0.0};
    int64_t inputCounter_ = 0;
    std::vector<uint8_t> head_;
    std::atomic<int64_t> headLength_{-1};
    std::atomic<int64_t> outputCounter_{0};
    std::vector<uint8_t> tail_;
    int64_t tailLength_ = -1;
    std::atomic<int64_t> tailIndex_{-1};
    int32_t bufferCapacity_ = 0;
    bool started_ = false;
    std::mutex workerMutex_;
    AudioWM::AWM_SampleBuffer* sampleBuffer_ = nullptr;
    AudioWM::IWavPcmMuxer* inputWriter_ = nullptr;   // caller's thread
    AudioWM::IWavPcmMuxer* outputWriter_ = nullptr;  // output thread while started
    std::string inputPath_;
    std::string outputPath_;

    friend class AwmSyncEmbedderHybrid;
};

class AwmSyncEmbedderHybrid final : public AwmSyncEmbedderEngine {
  public:
    AwmSyncEmbedderHybrid(int32_t layerConfiguration, EmbedCoreFactory coreFactory);
    // The worker goes first, while its threads can still reach the whole engine.
    ~AwmSyncEmbedderHybrid() override { ReleaseEmbedder(); }

    int32_t RestartEmbedder() override;
    int64_t GetLastTimestamp() override { return lastTimestamp_.load(); }
    uint8_t IsTimecodeWrapped() override { return timecodeWrapped_.load() ? 1 : 0; }
    int32_t ResynchronizeTimecode() override;
    AudioWM::AWM_IEmbedder* CreateLayerEmbedder() override;
    int32_t CheckLayerParameters() override;
    int32_t ConfigureLayer() override;
    int32_t StartLayer() override;

    // For tests: the worker as the engine set it up (null when there is none).
    const AudioWM::Hybrid_C_Embedder* Worker() const { return worker_.get(); }
};

// Default band edges in Hz of a layer configuration; false for an unknown one.
bool DefaultBand(int32_t layerConfiguration, float& low, float& high);

}  // namespace tresilmedia
