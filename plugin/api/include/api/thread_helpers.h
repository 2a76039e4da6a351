#pragma once
// Set-up helpers for the processor's threads, each acting on the calling thread only, through
// the platform's thread control. Failures show in the result and, where named, in an ERROR
// record of the main logger (never through the ring). None of them throws.
// [any-thread] but not the audio thread of a running chunk (they may log and take locks).

#include <cstdint>

namespace api {

// The calling thread's priority on the Windows scale; 0 after "Failed to get thread priority".
int GetCurrentThreadPriority();
// Whether the priority was set; logs nothing.
bool SetCurrentThreadPriority(std::int32_t priority);
// The calling thread's processor mask; 0 after "Failed to get thread affinity".
std::uint64_t GetThreadAffinity();
// Replaces the calling thread's processor mask within its group: false after "Failed to get
// thread affinity" or "Failed to set thread affinity".
bool SetThreadAffinity(std::uint64_t mask);
// Joins the "Pro Audio" class (never reverted): false after "Failed to join MMCSS Pro Audio".
bool JoinMmcssProAudio();

}  // namespace api
