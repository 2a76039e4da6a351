/*
 * Carries out the thread control interface on Linux by translating Windows-style priority levels,
 * background mode and 64-bit affinity masks into scheduling policies, nice values, I/O priorities
 * and CPU sets. The public methods of the control pick the thread, checking a foreign id against
 * the process first, and hand over to private helpers that make the system calls and turn errno
 * into a ThreadError. The process-wide answers come from the first thread, whose id equals the
 * process id. The control itself holds no data; the one shared value is the processor mask taken
 * at start-up, which later affinity requests are checked against.
 */
#include "platform/threads.h"

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

namespace {

// The kernel's I/O priority interface has no glibc wrapper.
constexpr int kIoprioWhoProcess = 1;
// The class sits above the low 13 bits of an I/O priority value, so the idle class is stored as 3
// << 13 = 24576.
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassNone = 0;
constexpr int kIoprioClassIdle = 3;

// SCHED_FIFO priorities (1..99): a time-critical thread stays below a "Pro Audio" one, as on Windows.
constexpr int kTimeCriticalFifo = 10;
constexpr int kProAudioFifo = 20;

constexpr std::size_t kMaxNameBytes = 15;  // the kernel keeps 16 bytes with the terminator

pid_t threadId() {
    return static_cast<pid_t>(::gettid());
}

// Takes the code as an argument because pthread functions return it while system calls leave it in
// errno. ESRCH arises when a thread ends between the check of its id and the call that uses it.
ThreadError fromErrno(int e) {
    switch (e) {
        case EPERM:
        case EACCES:
            return ThreadError::kAccessDenied;
        case EINVAL:
        case ESRCH:
        case ERANGE:
            return ThreadError::kInvalidParameter;
        default:
            return ThreadError::kNotSupported;
    }
}

// Processors numbered 64 and above have no bit in the mask and are left out. `size` is in bytes
// and must be the allocated size of the set.
std::uint64_t maskOfSet(const cpu_set_t* set, std::size_t size) {
    std::uint64_t mask = 0;
    for (int cpu = 0; cpu < 64; ++cpu) {
        if (CPU_ISSET_S(cpu, size, set)) {
            mask |= std::uint64_t{1} << cpu;
        }
    }
    return mask;
}

// Reads the affinity of a task (0: the calling thread) as a group-0 mask.
// The set is sized for many processors so that machines with more than CPU_SETSIZE work.
bool readAffinity(pid_t task, std::uint64_t& mask) {
    // The kernel answers EINVAL when the set is smaller than its own processor mask, so the size
    // doubles from 1024 up to 65536 until it fits. Other errors end the search at once.
    for (int cpus = 1024; cpus <= 65536; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) {
            return false;
        }
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int rc = ::sched_getaffinity(task, size, set);
        if (rc == 0) {
            mask = maskOfSet(set, size);
            CPU_FREE(set);
            return true;
        }
        CPU_FREE(set);
        if (errno != EINVAL) {
            return false;
        }
    }
    return false;
}

// The processors of the process as it started (its first thread's set, read once, as early as
// static initialisation). Threads may later narrow their own sets; the process's allowed set stays
// the one it was given.
std::uint64_t processStartMask() {
    // A failed read is kept as 0, which getProcessAffinity reports as not supported and which
    // makes setAffinityFor refuse every mask.
    static const std::uint64_t mask = [] {
        std::uint64_t m = 0;
        return readAffinity(::getpid(), m) ? m : std::uint64_t{0};
    }();
    return mask;
}
// This call is what fixes the mask during static initialisation. Without it the first query would
// do so, perhaps after the first thread had narrowed its own set.
[[maybe_unused]] const std::uint64_t g_readAtStart = processStartMask();

// The scheduling policy of a task without the SCHED_RESET_ON_FORK flag; -1 on failure.
int policyOf(pid_t task) {
    const int policy = ::sched_getscheduler(task);
    // setScheduler adds the flag to real-time policies and the kernel reports it back, so an
    // unmasked value would not compare equal to SCHED_FIFO. A failure is passed on with errno
    // still set.
    return policy < 0 ? policy : (policy & ~SCHED_RESET_ON_FORK);
}

// The first thread's policy stands for the whole process. A policy that cannot be read counts as
// not real-time.
bool inRealtimeClass() {
    const int policy = policyOf(::getpid());
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

bool isNamedLevel(int p) {
    using namespace thread_priority;
    return p == kIdle || p == kLowest || p == kBelowNormal || p == kNormal || p == kAboveNormal ||
           p == kHighest || p == kTimeCritical;
}

// The in-between levels, which setPriorityFor accepts only while inRealtimeClass() holds.
bool isRealtimeOnlyLevel(int p) {
    return (p >= -7 && p <= -3) || (p >= 3 && p <= 7);
}

// Nice value of a level that maps onto SCHED_OTHER.
int niceOf(int p) {
    switch (p) {
        case thread_priority::kLowest:
            return 10;
        case thread_priority::kBelowNormal:
            return 5;
        case thread_priority::kNormal:
            return 0;
        case thread_priority::kAboveNormal:
            return -5;
        case thread_priority::kHighest:
            return -10;
        default:
            break;
    }
    // Each level below -2 adds 2 to the nice value of 10: -3 gives 12 and -6 gives 18. Level -7
    // would give 20 and is held at 19, the highest nice value.
    if (p < 0) {
        const int n = 10 + 2 * (-p - 2);
        return n > 19 ? 19 : n;
    }
    // The mirror image for raised levels: 3 gives -12 and 7 gives -20, the lowest nice value.
    const int n = -10 - 2 * (p - 2);
    return n < -20 ? -20 : n;
}

// Inverse of niceOf: exact where a level maps to this nice value, otherwise the nearer level
// towards normal.
int levelOfNice(int nice, bool realtimeClass) {
    // In the real-time class the in-between levels are tried first. Nice 12 gives -3, whereas 13
    // matches none of them and falls through to kLowest.
    if (realtimeClass) {
        for (int p = -7; p <= 7; ++p) {
            if (isRealtimeOnlyLevel(p) && niceOf(p) == nice) {
                return p;
            }
        }
        if (nice >= 19) {
            return -7;
        }
        if (nice <= -20) {
            return 7;
        }
    }
    // Each limit is the nice value that niceOf gives for that level, so a value between two levels
    // moves towards normal: 7 reads as kBelowNormal, and both 3 and -3 read as kNormal.
    if (nice >= 10) {
        return thread_priority::kLowest;
    }
    if (nice >= 5) {
        return thread_priority::kBelowNormal;
    }
    if (nice > -5) {
        return thread_priority::kNormal;
    }
    if (nice > -10) {
        return thread_priority::kAboveNormal;
    }
    return thread_priority::kHighest;
}

// Both I/O priority helpers act on the calling thread, which is why background mode cannot be set
// for another one. A negative result means failure, with the reason in errno.
int ioprioGet() {
    return static_cast<int>(::syscall(SYS_ioprio_get, kIoprioWhoProcess, threadId()));
}

bool ioprioSet(int value) {
    return ::syscall(SYS_ioprio_set, kIoprioWhoProcess, threadId(), value) == 0;
}

// Sets policy and priority of the calling thread; SCHED_RESET_ON_FORK keeps real-time policies
// from leaking into child processes.
bool setScheduler(pid_t tid, int policy, int priority) {
    // The thread is the one named by `tid`, which need not be the caller. `priority` must be 0 for
    // policies other than SCHED_FIFO and SCHED_RR, or the kernel refuses the call.
    sched_param param{};
    param.sched_priority = priority;
    const int flags = (policy == SCHED_FIFO || policy == SCHED_RR) ? SCHED_RESET_ON_FORK : 0;
    return ::sched_setscheduler(tid, policy | flags, &param) == 0;
}

// Only threads of this process may be named by id; anything else is an invalid handle.
bool isOwnThread(std::uint32_t tid) {
    // Zero has to be refused here because the scheduling calls take it to mean the calling thread.
    if (tid == 0) {
        return false;
    }
    // The kernel keeps one directory per live thread of the process here, so ids of other
    // processes and of ended threads are not found.
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    return ::access(task.c_str(), F_OK) == 0;
}

// Each method for the calling thread has a partner ending in "Of" that takes an id. Both lead to
// the same private helper, so a rule changed there holds for both.
class SystemThreadControl final : public IThreadControl {
  public:
    ThreadStatus setName(std::string_view name) override {
        std::string cut(name.substr(0, kMaxNameBytes));
        if (name.size() > kMaxNameBytes) {
            // Never leave half a UTF-8 character: drop continuation bytes and the lead byte they follow.
            std::size_t end = cut.size();
            // Looks at the first byte that was cut off. With 14 ASCII letters followed by C3 A9,
            // name[15] is a continuation byte, so `end` drops to 14, where the lead byte C3 stops
            // the loop and is left out as well.
            while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
                --end;
            }
            cut.resize(end);
        }
        // The error code is the return value here; errno is not set.
        const int rc = ::pthread_setname_np(::pthread_self(), cut.c_str());
        return rc == 0 ? ThreadStatus::ok() : ThreadStatus::failed(fromErrno(rc));
    }

    ThreadStatus setPriority(int priority) override { return setPriorityFor(threadId(), priority, true); }

    ThreadStatus setPriorityOf(std::uint32_t tid, int priority) override {
        if (!isOwnThread(tid)) {
            return ThreadStatus::failed(ThreadError::kInvalidHandle);
        }
        // Comparing the ids lets a thread that passes its own id use background mode too.
        return setPriorityFor(static_cast<pid_t>(tid), priority, static_cast<pid_t>(tid) == threadId());
    }

    ThreadStatus getPriority(int& priority) override { return getPriorityFor(threadId(), priority); }

    ThreadStatus getPriorityOf(std::uint32_t tid, int& priority) override {
        if (!isOwnThread(tid)) {
            return ThreadStatus::failed(ThreadError::kInvalidHandle);
        }
        return getPriorityFor(static_cast<pid_t>(tid), priority);
    }

    // Derives the class from the first thread's policy and, for the other policies, from its nice
    // value. The policy comes first because a nice value says nothing about real-time or idle
    // scheduling.
    ThreadStatus getProcessPriorityClass(PriorityClass& priorityClass) override {
        const int policy = policyOf(::getpid());
        if (policy < 0) {
            return ThreadStatus::failed(fromErrno(errno));
        }
        if (policy == SCHED_FIFO || policy == SCHED_RR) {
            priorityClass = PriorityClass::kRealtime;
            return ThreadStatus::ok();
        }
        if (policy == SCHED_IDLE) {
            priorityClass = PriorityClass::kIdle;
            return ThreadStatus::ok();
        }
        // -1 is also a valid nice value, so errno is cleared beforehand and tells the two apart.
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
        if (nice == -1 && errno != 0) {
            return ThreadStatus::failed(fromErrno(errno));
        }
        // The bands are checked from the highest nice value down: 10 gives kBelowNormal, 0 gives
        // kNormal and -15 gives kHigh.
        priorityClass = nice >= 15   ? PriorityClass::kIdle
                        : nice >= 5  ? PriorityClass::kBelowNormal
                        : nice > -5  ? PriorityClass::kNormal
                        : nice > -15 ? PriorityClass::kAboveNormal
                                     : PriorityClass::kHigh;
        return ThreadStatus::ok();
    }

    ThreadStatus getAffinity(std::uint64_t& mask) override { return getAffinityFor(0, mask); }

    ThreadStatus getAffinityOf(std::uint32_t tid, std::uint64_t& mask) override {
        if (!isOwnThread(tid)) {
            return ThreadStatus::failed(ThreadError::kInvalidHandle);
        }
        return getAffinityFor(static_cast<pid_t>(tid), mask);
    }

    ThreadStatus setAffinity(std::uint64_t mask) override { return setAffinityFor(0, mask); }

    ThreadStatus setAffinityOf(std::uint32_t tid, std::uint64_t mask) override {
        if (!isOwnThread(tid)) {
            return ThreadStatus::failed(ThreadError::kInvalidHandle);
        }
        return setAffinityFor(static_cast<pid_t>(tid), mask);
    }

    ThreadStatus getProcessAffinity(std::uint64_t& mask) override {
        if (processStartMask() == 0) {
            return ThreadStatus::failed(ThreadError::kNotSupported);
        }
        mask = processStartMask();
        return ThreadStatus::ok();
    }

    // A thread that joined this way is read back by getPriority as kTimeCritical, since the
    // real-time priority number is not looked at there.
    bool joinProAudio() override { return setScheduler(threadId(), SCHED_FIFO, kProAudioFifo); }

  private:
    static ThreadStatus setPriorityFor(pid_t tid, int priority, bool self) {
        using namespace thread_priority;
        // These two values are requests rather than levels, so they are handled before the level
        // check, whose lists do not contain them.
        if (priority == kBeginBackground || priority == kEndBackground) {
            // Background mode exists for the calling thread only.
            return self ? setBackground(priority == kBeginBackground)
                        : ThreadStatus::failed(ThreadError::kInvalidParameter);
        }
        const bool realtimeClass = inRealtimeClass();
        if (!isNamedLevel(priority) && !(realtimeClass && isRealtimeOnlyLevel(priority))) {
            return ThreadStatus::failed(ThreadError::kInvalidParameter);
        }
        // The two ends of the scale need a policy of their own; the levels between them are nice
        // values under SCHED_OTHER.
        if (priority == kIdle) {
            return setScheduler(tid, SCHED_IDLE, 0) ? ThreadStatus::ok()
                                                    : ThreadStatus::failed(fromErrno(errno));
        }
        if (priority == kTimeCritical) {
            return setScheduler(tid, SCHED_FIFO, kTimeCriticalFifo) ? ThreadStatus::ok()
                                                                    : ThreadStatus::failed(fromErrno(errno));
        }
        return setNice(tid, niceOf(priority));
    }

    static ThreadStatus getPriorityFor(pid_t tid, int& priority) {
        const int policy = policyOf(tid);
        if (policy < 0) {
            return ThreadStatus::failed(fromErrno(errno));
        }
        if (policy == SCHED_IDLE) {
            priority = thread_priority::kIdle;
            return ThreadStatus::ok();
        }
        if (policy == SCHED_FIFO || policy == SCHED_RR) {
            priority = thread_priority::kTimeCritical;
            return ThreadStatus::ok();
        }
        errno = 0;
        // Linux keeps a nice value for each thread, so PRIO_PROCESS with a thread id reads that
        // thread and not the whole process.
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        if (nice == -1 && errno != 0) {
            return ThreadStatus::failed(fromErrno(errno));
        }
        priority = levelOfNice(nice, inRealtimeClass());
        return ThreadStatus::ok();
    }

    // tid 0: the calling thread.
    static ThreadStatus getAffinityFor(pid_t tid, std::uint64_t& mask) {
        return readAffinity(tid, mask) ? ThreadStatus::ok() : ThreadStatus::failed(fromErrno(errno));
    }

    static ThreadStatus setAffinityFor(pid_t tid, std::uint64_t mask) {
        // The mask must name at least one processor and none outside the start mask: with a start
        // mask of 0xF, 0x3 passes and 0x10 is refused.
        if (mask == 0 || (mask & ~processStartMask()) != 0) {
            return ThreadStatus::failed(ThreadError::kInvalidParameter);
        }
        // The fixed-size set is enough here, as only processors 0 to 63 can be named.
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu = 0; cpu < 64; ++cpu) {
            if ((mask >> cpu) & 1u) {
                CPU_SET(cpu, &set);
            }
        }
        const int rc = ::sched_setaffinity(tid, sizeof(set), &set);
        return rc == 0 ? ThreadStatus::ok() : ThreadStatus::failed(fromErrno(errno));
    }

    // Moves the thread to SCHED_OTHER at `nice`; on refusal the policy it had is restored.
    static ThreadStatus setNice(pid_t tid, int nice) {
        const int oldPolicy = policyOf(tid);
        sched_param oldParam{};
        ::sched_getparam(tid, &oldParam);
        // The nice value has no effect under a real-time policy, so the policy changes first. If
        // the old policy could not be read, this call is still tried and supplies the error.
        if (oldPolicy != SCHED_OTHER && !setScheduler(tid, SCHED_OTHER, 0)) {
            return ThreadStatus::failed(fromErrno(errno));
        }
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) {
            // Saved before the restoring call, which may overwrite errno.
            const int e = errno;
            if (oldPolicy >= 0 && oldPolicy != SCHED_OTHER) {
                setScheduler(tid, oldPolicy, oldParam.sched_priority);
            }
            return ThreadStatus::failed(fromErrno(e));
        }
        return ThreadStatus::ok();
    }

    // Background mode lowers the thread's I/O priority to the idle class, which any thread may
    // leave again (unlike a raised nice value).
    static ThreadStatus setBackground(bool begin) {
        // Refuses to begin twice or to end what was not begun, judging by the I/O class the kernel
        // reports and not by a flag of its own.
        const int current = ioprioGet();
        if (current < 0) {
            return ThreadStatus::failed(fromErrno(errno));
        }
        const bool inBackground = (current >> kIoprioClassShift) == kIoprioClassIdle;
        if (begin && inBackground) {
            return ThreadStatus::failed(ThreadError::kAlreadyBackground);
        }
        if (!begin && !inBackground) {
            return ThreadStatus::failed(ThreadError::kNotBackground);
        }
        // Ending selects the class "none" and not the value from before the beginning, which is
        // not remembered.
        const int next =
            begin ? (kIoprioClassIdle << kIoprioClassShift) : (kIoprioClassNone << kIoprioClassShift);
        return ioprioSet(next) ? ThreadStatus::ok() : ThreadStatus::failed(fromErrno(errno));
    }
};

}  // namespace

// The object is created on first use and not deleted, so the reference stays valid even while
// static objects are being destroyed.
IThreadControl& systemThreadControl() noexcept {
    static SystemThreadControl* const control = new SystemThreadControl();
    return *control;
}

// Asks the kernel once per thread and keeps the answer in thread-local storage.
std::uint32_t currentThreadId() noexcept {
    thread_local const auto id = static_cast<std::uint32_t>(::gettid());
    return id;
}

// Either of two grants is enough: a soft real-time limit of at least 10, the time-critical
// priority, or the CAP_SYS_NICE capability in effect for the calling thread. An unlimited setting
// passes the first test as the largest value.
bool realTimePriorityAllowed() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur >= rlim_t(kTimeCriticalFifo)) return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // This version of the interface spreads the capabilities over several 32-bit words, so the
    // array must have the full count and the word is picked by index below.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

}  // namespace platform
