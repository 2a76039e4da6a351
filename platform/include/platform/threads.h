#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Thread priorities on the Windows scale. Values -7..-3 and 3..7 exist only in the real-time
// priority class; the background values act on the calling thread only.
namespace thread_priority {
inline constexpr int kIdle = -15;
inline constexpr int kLowest = -2;
inline constexpr int kBelowNormal = -1;
inline constexpr int kNormal = 0;
inline constexpr int kAboveNormal = 1;
inline constexpr int kHighest = 2;
inline constexpr int kTimeCritical = 15;
inline constexpr int kBeginBackground = 0x00010000;
inline constexpr int kEndBackground = 0x00020000;
}  // namespace thread_priority

// Process priority classes on the Windows scale (their Windows values).
enum class PriorityClass : std::uint32_t {
    kIdle = 0x40,
    kBelowNormal = 0x4000,
    kNormal = 0x20,
    kAboveNormal = 0x8000,
    kHigh = 0x80,
    kRealtime = 0x100,
};

// Why a thread operation failed, with the Windows error numbers the callers test for.
enum class ThreadError : std::uint32_t {
    kNone = 0,
    kAccessDenied = 5,         // the system refused (missing privilege or limit)
    kInvalidHandle = 6,        // the thread id names no thread of this process
    kNotSupported = 50,        // the system has nothing that matches the request
    kInvalidParameter = 87,    // the value is not valid (e.g. a processor outside the allowed set)
    kAlreadyBackground = 400,  // kBeginBackground on a thread in background mode
    kNotBackground = 401,      // kEndBackground on a thread not in background mode
};

// The system's message text for an error ("" for kNone).
std::string threadErrorMessage(ThreadError error);

// Result of a thread operation: converts to true on success.
struct ThreadStatus {
    ThreadError error = ThreadError::kNone;

    explicit operator bool() const noexcept { return error == ThreadError::kNone; }
    static ThreadStatus ok() noexcept { return {}; }
    static ThreadStatus failed(ThreadError e) noexcept { return {e}; }
};

// Scheduling controls of threads of this process. The plain operations act on the calling thread;
// the ...Of operations act on another thread of the process, named by its operating-system id
// (currentThreadId() read on that thread), and answer kInvalidHandle for an id that names no
// thread of the process.
// [any-thread] implementations are safe to call from several threads at once.
class IThreadControl {
  public:
    virtual ~IThreadControl() = default;

    // Names the calling thread for debuggers and the system's thread lists. The name is UTF-8;
    // the system may keep only a prefix (15 bytes on Linux, cut at a character boundary).
    virtual ThreadStatus setName(std::string_view name) = 0;

    // Priority on the Windows scale (thread_priority::). Linux mapping, best effort:
    //   kIdle -> SCHED_IDLE; kLowest/kBelowNormal/kAboveNormal/kHighest -> nice 10/5/-5/-10;
    //   kNormal -> SCHED_OTHER nice 0; kTimeCritical -> SCHED_FIFO;
    //   -7..-3 / 3..7 (real-time class only, otherwise kInvalidParameter) -> nice 12..20 / -12..-20
    //   clamped to 19 / -20; kBeginBackground / kEndBackground -> the idle I/O class and back.
    // Where Linux refuses the result is kAccessDenied and the thread is unchanged. Linux refuses
    // every step towards a higher priority without the privilege (CAP_SYS_NICE or RLIMIT_NICE /
    // RLIMIT_RTPRIO), including the way back to kNormal after a lower level. Any value outside the
    // scale is kInvalidParameter.
    virtual ThreadStatus setPriority(int priority) = 0;

    // As setPriority, for another thread; the background values are kInvalidParameter there.
    virtual ThreadStatus setPriorityOf(std::uint32_t threadId, int priority) = 0;

    // The calling thread's priority on the Windows scale, read back from the system (a nice value
    // between two levels reads as the nearer level towards normal). Fails only when the system
    // cannot be asked.
    virtual ThreadStatus getPriority(int& priority) = 0;
    virtual ThreadStatus getPriorityOf(std::uint32_t threadId, int& priority) = 0;

    // The process's priority class, derived from the process's scheduling policy and nice value.
    virtual ThreadStatus getProcessPriorityClass(PriorityClass& priorityClass) = 0;

    // Processor mask of the calling thread within group 0 (processors 0..63).
    virtual ThreadStatus getAffinity(std::uint64_t& mask) = 0;
    virtual ThreadStatus getAffinityOf(std::uint32_t threadId, std::uint64_t& mask) = 0;

    // Sets the calling thread's processor mask within group 0. The mask must be non-zero and a
    // subset of the process's allowed processors (getProcessAffinity); otherwise the result is
    // kInvalidParameter and the thread is unchanged (Linux would accept a partly allowed mask).
    virtual ThreadStatus setAffinity(std::uint64_t mask) = 0;
    virtual ThreadStatus setAffinityOf(std::uint32_t threadId, std::uint64_t mask) = 0;

    // The processors (0..63) the process may run on: the set it was started with.
    virtual ThreadStatus getProcessAffinity(std::uint64_t& mask) = 0;

    // Joins the calling thread to the "Pro Audio" multimedia class. On Linux: SCHED_FIFO at a
    // moderate real-time priority, which needs the privilege or RLIMIT_RTPRIO; returns whether it
    // worked. Never reverted.
    virtual bool joinProAudio() = 0;
};

// The real implementation for this machine. One process-wide object, never destroyed.
IThreadControl& systemThreadControl() noexcept;

// The thread control that the system's code uses: systemThreadControl() unless a test installed
// another one with installThreadControl.
IThreadControl& threadControl() noexcept;

// Installs `control` as threadControl() (null reinstalls the system one) and returns the previous
// one. [test set-up] The object must outlive its installation.
IThreadControl* installThreadControl(IThreadControl* control) noexcept;

// The operating-system id of the calling thread.
std::uint32_t currentThreadId() noexcept;

// Whether the system lets this process give a thread real-time priority (kTimeCritical): on Linux
// with CAP_SYS_NICE in effect or an RLIMIT_RTPRIO that reaches the real-time priority
// kTimeCritical takes; on Windows always (a thread may run time-critical in every priority
// class). [any-thread]
bool realTimePriorityAllowed() noexcept;

}  // namespace platform
