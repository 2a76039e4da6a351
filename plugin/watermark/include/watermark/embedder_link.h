#pragma once
// EmbedderLink: the processor's object for one embedder created through the wrapper. It adds to
// the wrapper handle (WrapperEmbedder) what the host's audio thread and the embedder's output
// thread share: the ring of watermarked samples, the link's status and the counters of the audio
// path and of the time-code resynchronisation.
//
// Owned by shared references (the configuration and the audio copy of EmbedderState); the last
// owner destroys it, which finalises and destroys an embedder still held.
//
// Threads:
// - OnAudio [wrapper-thread]: the ring's only producer (data and writeIndex);
// - the audio path [audio-thread]: the ring's only consumer (data and readIndex), also when it
//   trims the ring; it alone writes bypass, the counters and the thread-set-up values;
// - configuration and status [config-thread, processor mutex]: linkStatus, resyncDisabled,
//   lastResync before the first chunk, the status's underrun watch.
// Each index is stored (release) after the values it covers; each side reads the other's index
// (acquire) before touching the values.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "watermark/status_update.h"
#include "watermark/wm_status.h"
#include "watermark/wrapper_embedder.h"

namespace watermark {

// Ring of 0x4400 32-bit values (8704 stereo frames); indexes run 0 to 0x87FF, twice the size,
// so that equal indexes mean empty and indexes 0x4400 apart mean full.
inline constexpr std::uint32_t kRingValues = 0x4400;
inline constexpr std::uint32_t kRingIndexSpan = 2 * kRingValues;

// Values held between the two indexes (0 to 0x4400).
constexpr std::uint32_t RingFill(std::uint32_t read, std::uint32_t write) noexcept {
    return write >= read ? write - read : write + kRingIndexSpan - read;
}
// The ring position of an index.
constexpr std::uint32_t RingPosition(std::uint32_t index) noexcept {
    return index < kRingValues ? index : index - kRingValues;
}
// An index advanced by n values (n at most kRingValues).
constexpr std::uint32_t RingAdvance(std::uint32_t index, std::uint32_t n) noexcept {
    const std::uint32_t sum = index + n;
    return sum > kRingIndexSpan - 1 ? sum - kRingIndexSpan : sum;
}

// Counts events in fixed windows: at most `limit` pass per window, which starts with the first
// passing event and restarts with the first one after it has ended; the others only count as
// suppressed. Not thread-safe: each limiter has one owning thread.
struct MessageLimiter {
    std::int64_t windowStart = 0;  // steady clock, nanoseconds; 0 = never
    std::int32_t count = 0;
    std::int64_t suppressed = 0;

    bool Allow(std::int64_t nowNs, std::int64_t windowNs, std::int32_t limit) noexcept {
        if (windowStart == 0 || nowNs - windowStart >= windowNs) {
            windowStart = nowNs == 0 ? 1 : nowNs;
            count = 0;
        }
        if (count < limit) {
            ++count;
            return true;
        }
        ++suppressed;
        return false;
    }
};

class EmbedderLink final : public WrapperEmbedder {
  public:
    // `name` starts every log line of the link ("WM"); calls go through `slot`.
    EmbedderLink(const WrapperSlot& slot, std::string name);
    // Finalises an initialised embedder (result ignored), then destroys a handle still held,
    // while this object can still take the callbacks that arrive meanwhile.
    ~EmbedderLink() override;

    // [wrapper-thread] Logs on the main logger name + " TRESIL_DORN: " + text + "(" + code + ")"
    // at INFO, WARN, ERROR or VERB by kind (when logEvents), and takes the identifier of
    // "Start watermarking using ID <n>" into watermarkId.
    void OnEvent(const TresilWrapEvent& event) override;
    // [wrapper-thread] Applies the captured thread settings to the calling thread, then copies
    // whole frames into the ring; what does not fit is dropped (the buffer's end) and reported at
    // most once per 5.001 s on the audio-path logger. Allocates nothing unless it logs.
    void OnAudio(const std::int32_t* samples, std::uint32_t bytes, std::uint64_t context) override;

    // [audio-thread] Values in the ring now.
    std::uint32_t Fill() const noexcept {
        return RingFill(readIndex.load(std::memory_order_relaxed),
                        writeIndex.load(std::memory_order_acquire));
    }
    // [audio-thread] Takes `count` values (count <= Fill()) into `out`, each times `scale`.
    void Read(float* out, std::uint32_t count, float scale) noexcept;
    // [audio-thread] Drops values so that exactly `keep` remain (keep <= Fill()).
    void TrimTo(std::uint32_t keep) noexcept;

    // The file-mode wait: the audio thread waits here, bounded, for OnAudio.
    std::mutex waitMutex;
    std::condition_variable waitCondition;

    alignas(64) std::int32_t ring[kRingValues] = {};
    alignas(64) std::atomic<std::uint32_t> readIndex{0};
    alignas(64) std::atomic<std::uint32_t> writeIndex{0};
    alignas(64) std::uint64_t droppedTotal = 0;  // values; written by OnAudio only
    MessageLimiter overflowLimiter;              // OnAudio only

    bool bypass = false;  // audio thread only
    std::atomic<std::int64_t> underrunTotal{0};
    std::atomic<std::int32_t> threadPriority{0};  // captured from the audio thread
    std::int32_t appliedPriority = 0;             // OnAudio only
    std::atomic<bool> useProAudio{false};
    std::atomic<std::uint64_t> threadAffinity{0};  // 0 = leave the embedder thread's mask
    UnderrunWatch underrunWatch;                   // status only
    std::atomic<bool> resyncDisabled{false};
    std::atomic<std::int32_t> linkStatus{static_cast<std::int32_t>(tresil_status::NoDLL)};
    // Audio thread (after the configuration's last write before its first chunk).
    std::int64_t countStart = 0;  // wall-clock second; 0 = not counting
    std::int64_t lastResync = 0;  // wall-clock second
    std::int64_t framesSent = 0;
    std::int32_t resyncCounter = 0;
    std::int64_t framesForOutput = 0;
    const std::string name;
    std::atomic<std::int64_t> watermarkId{0};
    std::atomic<bool> logEvents{true};

    tresil_status Status() const noexcept { return static_cast<tresil_status>(linkStatus.load()); }
    void SetStatus(tresil_status status) noexcept { linkStatus.store(static_cast<std::int32_t>(status)); }
};

}  // namespace watermark
