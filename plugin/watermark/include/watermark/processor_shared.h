#pragma once
// Routines that every processor build shares. They are compiled once, for the lowest build,
// so they run on every machine whatever build calls them.

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "framework/trace_activity.h"

namespace watermark {

// The output ring between the embedder's output thread and the audio thread: 0x4400 samples,
// indexes counting 0 to 0x87FF (twice the size), so equal indexes mean empty and indexes
// 0x4400 apart mean full.
inline constexpr std::uint32_t kOutputRingSamples = 0x4400;
inline constexpr std::uint32_t kOutputRingIndexRange = 2 * kOutputRingSamples;

// [any-thread, lock-free] The samples in the ring (0 to 0x4400) from one read of each index.
std::uint32_t OutputRingFill(const std::atomic<std::uint32_t>& readIndex,
                             const std::atomic<std::uint32_t>& writeIndex) noexcept;
// The same for two index values already read.
std::uint32_t OutputRingFill(std::uint32_t readIndex, std::uint32_t writeIndex) noexcept;

// [audio-thread, holder of the tracker] Starts a child activity of the tracker's current one:
// the current id is saved when it is not all zero and a fresh id becomes current. The caller
// writes its start event with Current() and TopSaved() and ends the activity with Pop().
void BeginChildActivity(framework::CTraceActivity& activity);

// The full path of the plug-in's own library file (the module that holds this code); empty
// when the system cannot say.
std::filesystem::path GetOwnModulePath();

}  // namespace watermark
