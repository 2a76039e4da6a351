#pragma once
// CTraceActivity: one event-tracing activity tracker of a processing object: the host's
// provider handle, the current activity id, whether the host's last id was set, and a stack of
// saved (parent) ids for nested activities.
//
// Threads: the host's setters (SetTracing...) run on control threads while the audio thread
// traces its chunks. A small guard flag keeps them apart without making the audio thread wait:
// a chunk takes the guard with TryHold and skips its tracing when a setter holds it; a setter
// waits for the chunk to end (a chunk's length at most). Push, Pop, BeginChild and the
// accessors are for the holder of the guard only.

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/trace.h"

namespace framework {

class CTraceActivity {
  public:
    // The saved-id stack grows in blocks of this many ids; the first block is reserved at
    // construction so that balanced use never allocates.
    static constexpr std::size_t kBlock = 32;

    CTraceActivity();
    virtual ~CTraceActivity();
    CTraceActivity(const CTraceActivity&) = delete;
    CTraceActivity& operator=(const CTraceActivity&) = delete;

    // [control-thread] Sets the provider handle (0: tracing off) and clears the id, its set flag
    // and the saved ids.
    void SetProvider(std::uint64_t provider);
    // [control-thread] Stores the host's activity id; the set flag tells whether it is not all zero.
    void SetActivity(const platform::ActivityId& id);

    // [audio-thread] Takes the guard without waiting; false while a setter holds it.
    bool TryHold() noexcept;
    void Unhold() noexcept;

    // Holder only.
    std::uint64_t Provider() const noexcept { return provider_.load(std::memory_order_relaxed); }
    const platform::ActivityId& Current() const noexcept { return current_; }
    bool IsSet() const noexcept { return set_; }
    bool HasSaved() const noexcept { return !saved_.empty(); }
    const platform::ActivityId& TopSaved() const noexcept { return saved_.back(); }
    // Saves the current id when it is not all zero, then makes a fresh one current (the
    // calling thread's own activity id is not touched).
    void PushAndCreate();
    // The current id becomes the top saved id, which is removed; all zero when none is saved.
    void Pop() noexcept;

  private:
    void HoldWaiting() noexcept;

    std::atomic<bool> guard_{false};
    std::atomic<std::uint64_t> provider_{0};
    platform::ActivityId current_{};
    bool set_ = false;
    std::vector<platform::ActivityId> saved_;
};

}  // namespace framework
