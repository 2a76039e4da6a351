// Processor affinity and scheduling priority of the worker's two threads, set on the caller's
// thread through each thread's system id: a worker thread busy in the output sink (the caller's
// listener) or waiting for a lock the caller holds never delays them.

#include <bit>

#include "frontend/worker.h"
#include "platform/threads.h"

namespace AudioWM {

namespace {

// Applies a processor mask or a priority to the embedding thread and the output thread while they
// run. Both setters first check threadsRunning_, then validate or complete the request, and only
// then go through the threads by system id, the embedding thread first. They return 0 on success
// and -1 after a report, stopping at the first thread that fails.
constexpr const char* kAffinityFailed = "Unable to change thread affinity using affinity mask provided";
constexpr const char* kAffinityNotAllowed =
    "Unable to use all processor defined by CPU mask. Check available CPUs";

// The set bits of mask whose rank (from bit 0 upwards, from 0) lies in [first, last).
uint64_t BitsOfRank(uint64_t mask, int first, int last) {
    uint64_t out = 0;
    int rank = 0;
    for (int bit = 0; bit < 64; ++bit) {
        const uint64_t b = uint64_t(1) << bit;
        // Clear bits do not advance the rank, so gaps in the mask do not matter: in 0xF0 bit 4 has
        // rank 0, and ranks 0 to 1 give 0x30.
        if ((mask & b) == 0) continue;
        if (rank >= first && rank < last) out |= b;
        ++rank;
    }
    return out;
}

// Priorities accepted whatever the priority class of the process; SetThreadPriority tests the
// remaining levels against the class.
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
        case kEndBackground:
            return true;
        default:
            return false;
    }
}

// 0, which names no thread, when the thread object is gone.
uint32_t SystemIdOf(const AL::Threading::Thread* thread) {
    return thread != nullptr ? thread->SystemId() : 0;
}

}  // namespace

// Shares the processors of mask between the two threads, or gives both the whole mask when
// wholeMask is set. If the second thread fails, the first keeps its new affinity.
int32_t Hybrid_C_Embedder::SetThreadCPUAffinity(uint64_t mask, uint8_t wholeMask) {
    if (!threadsRunning_.load()) {
        Report(0, 7, "Embedder has not been initialized - Cannot change threads CPU affinity");
        return -1;
    }
    const int setBits = std::popcount(mask);
    // Rounds up, so an odd processor goes to the embedding thread: five set bits are split 3 and
    // 2.
    const int half = (setBits + 1) / 2;
    bool whole = wholeMask != 0;
    if (mask == 0) {
        // A zero mask stands for every processor the process may use. The call fills in mask
        // itself, and since the bit counts above were taken from the zero, the mask is then used
        // whole.
        if (!platform::threadControl().getProcessAffinity(mask)) {
            Report(0, 2, kAffinityFailed);
            return -1;
        }
        whole = true;
    }
    const uint64_t embeddingMask = whole ? mask : BitsOfRank(mask, 0, half);
    const uint64_t outputMask = whole ? mask : BitsOfRank(mask, half, setBits);
    for (const auto& [thread, threadMask] :
         {std::pair{embeddingThread_.get(), embeddingMask}, std::pair{outputThread_.get(), outputMask}}) {
        const platform::ThreadStatus status =
            platform::threadControl().setAffinityOf(SystemIdOf(thread), threadMask);
        if (!status) {
            Report(0, 2,
                   status.error == platform::ThreadError::kInvalidParameter ? kAffinityNotAllowed
                                                                            : kAffinityFailed);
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
    // These levels are accepted only in a realtime process. Priority 5, for example, passes there
    // and is refused in a normal one, before either thread has been changed.
    const bool realtimeOnly = (priority >= -7 && priority <= -3) || (priority >= 3 && priority <= 7);
    if (!AlwaysValidPriority(priority) &&
        !(realtimeOnly && priorityClass == platform::PriorityClass::kRealtime)) {
        Report(0, 8, "Invalid thread priority provided");
        return -1;
    }
    for (const AL::Threading::Thread* thread : {embeddingThread_.get(), outputThread_.get()}) {
        const platform::ThreadStatus status =
            platform::threadControl().setPriorityOf(SystemIdOf(thread), priority);
        if (!status) {
            std::string text = platform::threadErrorMessage(status.error);
            // Makes sure the report has a text even when the platform has no message for the
            // error.
            if (text.empty()) text = "Unable to change thread priority - an unknown error occured";
            Report(0, 2, text.c_str());
            return -1;
        }
    }
    return 0;
}

}  // namespace AudioWM
