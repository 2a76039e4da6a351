#pragma once
// COrvaneProcessing: the abstract per-instance processing object. The plug-in interface
// creates one inside each instance and drives it: audio chunks, state, metadata, the update
// work over the host's services, and event tracing. A concrete class supplies the settings
// record with its state-file form (the IStateSettings operations), builds the processor in
// CreateStages and installs it with InstallProcessor.
//
// Threads and locks:
// - [audio-thread] ProcessInterleaved and ProcessPlanar: no lock, no allocation, the processor
//   read with an atomic load; chunk bookkeeping and the process activity are theirs.
// - every other operation on host threads. The settings lock guards the settings and status
//   records and every configuration call into the processor. Lock order: state store, then
//   settings lock, then processor mutex; no store operation is called with the settings lock.
// - update tick, metadata event and state-file watch run on host threads under the instance
//   name. StartUpdate, StopUpdate and the destructor must not run at the same time for one
//   object.
// Intervals (rate window, status refresh) are read from the steady clock of the clock seam.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/parameters.h"
#include "framework/metadata_store.h"
#include "framework/processor.h"
#include "framework/state_store.h"
#include "framework/trace_activity.h"
#include "platform/clock.h"

namespace api {
class CHostServices;
class CHostTimer;
class CHostFsWatch;
class CPreset_Provider;
}  // namespace api

namespace framework {

// One metadata description of GetMetadataInfoList: two texts.
struct MetadataInfo {
    std::string first;
    std::string second;
};

// One auxiliary audio output. The sample buffer (64-byte aligned, zeroed) is owned by the record.
struct AuxOutputRecord {
    struct AlignedFree {
        void operator()(float* buffer) const noexcept;
    };
    std::string id;
    std::string name;
    std::int32_t sampleRate = 0;
    std::int32_t channelCount = 0;
    std::unique_ptr<float[], AlignedFree> buffer;
    std::size_t bufferFloats = 0;
    bool active = false;
    std::weak_ptr<void> reference;  // released with the record
};

// Names and events of the audio entries' trace events (level 5, keyword 0x1, channel 11).
inline constexpr const char* kTraceProcessInterleaved = "tresil Process_Interleaved";
inline constexpr const char* kTraceProcessPlanar = "tresil Process_Planar";
inline constexpr std::uint8_t kTraceLevel = 5;
inline constexpr std::uint64_t kTraceKeywordProcess = 0x1;

class COrvaneProcessing : public IStateSettings {
  public:
    // Copies the parameters (without their provider), builds the state store, takes the instance
    // name from LOG_HEADER or the thread's context, sets flush-to-zero and denormals-are-zero
    // on the calling thread, and applies STATE_FILENAME, STATE_ONAIR and STATE_RO.
    COrvaneProcessing(bool fileMode, const api::CParameters& parameters);
    // Frees the auxiliary buffers; a concrete class has released its processor before.
    ~COrvaneProcessing() override;
    COrvaneProcessing(const COrvaneProcessing&) = delete;
    COrvaneProcessing& operator=(const COrvaneProcessing&) = delete;

    // ---- virtual operations ----
    virtual bool IsActive();
    // The delay of the output `auxId` ("" for the main output). Base: 0/1.
    virtual DelayFraction GetEstimatedDelay(const std::string& auxId);
    virtual bool IsOperating();
    virtual void SetFramesPerChunk(std::int32_t frames);
    virtual bool HasStages();
    // [audio-thread] One chunk through the processor, with trace events and bookkeeping.
    virtual void ProcessInterleaved(const float* input, float* output);
    virtual void ProcessPlanar(const float* const* input, float* const* output);
    // The state store takes the provider; the processor gets its own share.
    virtual void SetPresetProvider(std::shared_ptr<api::CPreset_Provider> provider);
    // Update work: timer, state-file watch and metadata event over the host's services. A second
    // StartUpdate first tears down what the first one set up.
    virtual bool StartUpdate(std::shared_ptr<api::CHostServices> services);
    // Withdraws and releases the metadata event, the timer, the watch and the services. Idempotent.
    virtual void StopUpdate();
    virtual std::int32_t ForcePluginState(std::int32_t state);
    // [host-thread] A notification of the state-file watch.
    virtual void OnStateFileChanged(std::int32_t kind, const std::filesystem::path& path);
    virtual std::int32_t Terminate();
    virtual void CreateStages(std::int32_t frames) = 0;
    virtual std::vector<MetadataInfo> GetMetadataInfoList();
    // The auxiliary outputs the concrete class declares (records without buffers). Base: none.
    virtual std::vector<AuxOutputRecord> GetAuxOutputs();

    // ---- state ----
    bool LoadState();
    bool SaveState();
    // In file mode: INFO " Processing speed was <x> x realtime" for the whole run.
    void LogProcessingSpeed();
    // At most once per 16 ms unless forced: the processor's UpdateStatus under the settings lock.
    void RefreshStatus(bool force);
    // Under the settings lock: the processor's ApplySettings.
    void ApplySettingsToProcessor();
    // Under the settings lock: the processor's ReloadState (IStateSettings).
    void ReloadStateIntoProcessor() override;

    // ---- metadata ----
    // The part of the key up to and including its first "." is dropped.
    void SetMetadataValue(const std::string& key, const std::string& value);
    bool RemoveMetadataValue(const std::string& key);
    // Pairs in the host's order; a null value removes the key. Keys beginning with "." lose to
    // the same key given with a prefix; within each kind the first pair of a key wins.
    void SetMetadataValues(const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs);

    // ---- auxiliary outputs ----
    void SetupAuxOutputs(std::int32_t frames, std::int32_t mainRate);
    bool ActivateAuxOutput(const std::string& id, bool active);
    const std::vector<AuxOutputRecord>& AuxOutputs() const { return auxOutputs_; }

    // ---- tracing ----
    CTraceActivity& ProcessActivity() { return processActivity_; }
    // [audio-thread] Whether the running chunk holds ProcessActivity(), so that its processor may
    // trace its own stages under it; false outside a chunk and when the chunk skips its tracing.
    const bool& ChunkHoldsTrace() const { return chunkHoldsTrace_; }
    CTraceActivity& OtherActivity() { return otherActivity_; }
    void SetTraceName(std::string name) { traceName_ = std::move(name); }
    const std::string& TraceName() const { return traceName_; }

    // ---- what the concrete class and its processor read ----
    std::int32_t FramesPerChunk() const { return framesPerChunk_; }
    const std::string& InstanceName() const { return instanceName_; }
    bool FileMode() const { return fileMode_; }
    const api::CParameters& Parameters() const { return *parameters_; }
    std::mutex& SettingsLock() { return settingsLock_; }
    CMetadataStore& MetadataStore() { return metadataStore_; }
    IProcessor* Processor() const { return processor_.load(); }
    // Set to 1 by the processor when it wants its settings applied again; the update tick takes it.
    std::atomic<std::uint8_t>& ReapplyRequested() { return reapplyRequested_; }
    std::atomic<std::uint8_t>& ChangedFlag() { return changed_; }
    // Test seam: the clock of the rate window and the status refresh (the system clock by default).
    void SetClock(const platform::IClock& clock) { clock_ = &clock; }

    // [host-thread] The update timer's function: applies the settings again when the active state
    // changed during a chunk or the processor asked for it.
    void UpdateTick();

  protected:
    // Stores a new processor with an atomic exchange; answers the one it replaced.
    IProcessor* InstallProcessor(IProcessor* processor) { return processor_.exchange(processor); }

  private:
    class MetadataEvent;
    template <bool Planar, class In, class Out>
    void ProcessChunkEntry(In input, Out output);
    void ChunkBookkeeping() noexcept;
    void TearDownUpdate();
    void MetadataFunction();
    std::int64_t SteadyNanos() const noexcept;

    std::int32_t framesPerChunk_ = 0;
    std::string instanceName_;
    std::mutex settingsLock_;
    std::atomic<std::uint8_t> changed_{0};
    std::atomic<std::uint8_t> reapplyRequested_{0};
    std::shared_ptr<api::CHostTimer> updateTimer_;
    std::atomic<IProcessor*> processor_{nullptr};
    std::unique_ptr<api::CParameters> parameters_;
    std::shared_ptr<api::CHostServices> hostServices_;
    std::shared_ptr<MetadataEvent> metadataEvent_;
    std::vector<AuxOutputRecord> auxOutputs_;
    bool fileMode_ = false;
    CStateStore stateStore_;
    // Chunk bookkeeping: written by the audio thread only.
    std::int32_t started_ = 0;
    std::int64_t rateWindowStart_ = 0;
    std::uint32_t chunksInWindow_ = 0;
    std::atomic<std::int64_t> lastStatusRefresh_;
    CMetadataStore metadataStore_;
    std::unique_ptr<api::CHostFsWatch> stateFileWatch_;
    CTraceActivity processActivity_;
    bool chunkHoldsTrace_ = false;  // written and read on the audio thread only
    CTraceActivity otherActivity_;
    std::string traceName_;
    const platform::IClock* clock_;
};

}  // namespace framework
