#pragma once
// IProcessor: the per-chunk audio engine that a processing object owns (COrvaneProcessing
// reaches its processor only through these operations).
//
// Threads: ProcessInterleaved and ProcessPlanar run on the host's audio thread and never wait
// for a lock; every configuration operation (ApplySettings, ReloadState, UpdateStatus) runs on
// a host thread with the processing object's settings lock held, and takes the processor's own
// mutex inside. Lock order: settings lock, then processor mutex.
//
// Ownership: the processing object owns its processor and ends it with Release, which destroys
// and frees it (the processor was allocated by the build that made it). Every operation is
// defined out of line, so a processor compiled for a wider instruction set never lends its
// code to another one.

#include <cstdint>
#include <memory>

namespace api {
class CHostServices;
class CPreset_Provider;
}  // namespace api

namespace framework {

class CMetadataStore;

// A delay in seconds as a fraction: low 32 bits the numerator, high 32 bits the denominator.
using DelayFraction = std::uint64_t;

constexpr DelayFraction MakeDelay(std::int32_t numerator, std::int32_t denominator) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(denominator)) << 32) |
           static_cast<std::uint32_t>(numerator);
}
constexpr std::int32_t DelayNumerator(DelayFraction delay) {
    return static_cast<std::int32_t>(delay & 0xFFFFFFFFu);
}
constexpr std::int32_t DelayDenominator(DelayFraction delay) {
    return static_cast<std::int32_t>(delay >> 32);
}
inline constexpr DelayFraction kNoDelay = MakeDelay(0, 1);

class IProcessor {
  public:
    // [audio-thread] One chunk of interleaved stereo frames (left, right); the buffers are the
    // host's and may be the same buffer. No allocation, no waiting lock.
    virtual void ProcessInterleaved(const float* input, float* output) = 0;
    // [audio-thread] The same with planar buffers: input[0], input[1] and output[0], output[1]
    // hold one channel each.
    virtual void ProcessPlanar(const float* const* input, float* const* output) = 0;
    // [control-thread] The processor takes its own share of the instance's provider. Default:
    // ignored.
    virtual void BindPresetProvider(std::shared_ptr<api::CPreset_Provider> provider);
    // [control-thread] The update work starts with the host's services. Default: keeps nothing
    // and answers true.
    virtual bool StartUpdate(std::shared_ptr<api::CHostServices> services);
    // [control-thread] Default: nothing.
    virtual void StopUpdate();
    // [settings lock held] The settings were loaded from storage. Default: ApplySettings.
    virtual void ReloadState();
    // [settings lock held] The settings record changed: take it over.
    virtual void ApplySettings() = 0;
    // [settings lock held] Write the current status into the status record.
    virtual void UpdateStatus() = 0;
    // [control-thread] The processing delay. Default: 0/1.
    virtual DelayFraction GetEstimatedDelay();
    // [host-thread, no settings lock] Metadata changed. Default: nothing.
    virtual void ApplyMetadata(CMetadataStore& store);
    // Destroys the processor and frees its memory.
    virtual void Release() = 0;

  protected:
    IProcessor() = default;
    // Only Release destroys a processor.
    virtual ~IProcessor();
    IProcessor(const IProcessor&) = delete;
    IProcessor& operator=(const IProcessor&) = delete;
};

}  // namespace framework
