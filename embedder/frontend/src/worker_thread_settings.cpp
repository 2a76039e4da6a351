// Processor affinity and scheduling priority of the worker's two threads. The platform's thread
// controls act on the calling thread, so each setting runs on the worker thread it is for, through
// that thread's mailbox, while the caller waits for its result.

#include <bit>
#include <functional>

#include "frontend/worker.h"
#include "platform/threads.h"
#include "worker_queues.h"

namespace AudioWM {

namespace {

constexpr const char* kAffinityFailed = "Unable to change thread affinity using affinity mask provided";
constexpr const char* kAffinityNotAllowed = "Unable to use all processor defined by CPU mask. Check available CPUs";

// The set bits of mask whose rank (from bit 0 upwards, from 0) lies in [first, last).
uint64_t BitsOfRank(uint64_t mask, int first, int last) {
    uint64_t out = 0;
    int rank = 0;
    for (int bit = 0; bit < 64; ++bit) {
        const uint64_t b = uint64_t(1) << bit;
        if ((mask & b) == 0)
            continue;
        if (rank >= first && rank < last)
            out |= b;
        ++rank;
    }
    return out;
}

bool AlwaysValidPriority(int32_t p) {
    using namespace platform::thread_priority;
    switch (p) {
    case kIdle:
    case kLowest:
    case kBelowNormal:
    case kNormal:
    case kAboveNormal:
    case kHighest:
    case kTimeCritical:
    case kBeginBackground:
    case kEndBackground: return true;
    default: return false;
    }
}

// Runs an operation on one worker thread; a thread that no longer serves counts as a refusal
// without a system error.
platform::ThreadStatus RunOnThread(ThreadMailbox& mailbox, const std::function<void()>& wake,
                                   const std::function<platform::ThreadStatus()>& operation) {
    platform::ThreadStatus status = platform::ThreadStatus::failed(platform::ThreadError::kNotSupported);
    const std::function<void()> request = [&] { status = operation(); };
    if (!mailbox.Execute(request, wake))
        return platform::ThreadStatus::failed(platform::ThreadError::kNotSupported);
    return status;
}

}  // namespace

int32_t Hybrid_C_Embedder::SetThreadCPUAffinity(uint64_t mask, uint8_t wholeMask) {
    if (!threadsRunning_.load()) {
        Report(0, 7, "Embedder has not been initialized - Cannot change threads CPU affinity");
        return -1;
    }
    const int setBits = std::popcount(mask);
    const int half = (setBits + 1) / 2;
    bool whole = wholeMask != 0;
    if (mask == 0) {
        if (!platform::threadControl().getProcessAffinity(mask)) {
            Report(0, 2, kAffinityFailed);
            return -1;
        }
        whole = true;
    }
    const uint64_t embeddingMask = whole ? mask : BitsOfRank(mask, 0, half);
    const uint64_t outputMask = whole ? mask : BitsOfRank(mask, half, setBits);
    const std::function<void()> wake = [this] { WakeThreads(); };
    for (const auto& [mailbox, threadMask] : {std::pair{embeddingMailbox_.get(), embeddingMask},
                                              std::pair{outputMailbox_.get(), outputMask}}) {
        const uint64_t m = threadMask;
        const platform::ThreadStatus status =
            RunOnThread(*mailbox, wake, [m] { return platform::threadControl().setAffinity(m); });
        if (!status) {
            Report(0, 2, status.error == platform::ThreadError::kInvalidParameter ? kAffinityNotAllowed : kAffinityFailed);
            return -1;
        }
    }
    return 0;
}

int32_t Hybrid_C_Embedder::SetThreadPriority(int32_t priority) {
    if (!threadsRunning_.load()) {
        Report(0, 7, "Embedder has not been initialized - Cannot change threads priority");
        return -1;
    }
    platform::PriorityClass priorityClass = platform::PriorityClass::kNormal;
    if (!platform::threadControl().getProcessPriorityClass(priorityClass)) {
        Report(0, 2, "Unable to get current process priority class");
        return -1;
    }
    const bool realtimeOnly = (priority >= -7 && priority <= -3) || (priority >= 3 && priority <= 7);
    if (!AlwaysValidPriority(priority) && !(realtimeOnly && priorityClass == platform::PriorityClass::kRealtime)) {
        Report(0, 8, "Invalid thread priority provided");
        return -1;
    }
    const std::function<void()> wake = [this] { WakeThreads(); };
    for (ThreadMailbox* mailbox : {embeddingMailbox_.get(), outputMailbox_.get()}) {
        const platform::ThreadStatus status =
            RunOnThread(*mailbox, wake, [priority] { return platform::threadControl().setPriority(priority); });
        if (!status) {
            std::string text = platform::threadErrorMessage(status.error);
            if (text.empty())
                text = "Unable to change thread priority - an unknown error occured";
            Report(0, 2, text.c_str());
            return -1;
        }
    }
    return 0;
}

}  // namespace AudioWM
