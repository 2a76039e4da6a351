/*
 * Tests thread priority, affinity, naming and pro audio scheduling on two controls: a fake that
 * records calls and can be told to fail, and the system control on Linux, whose effects are read
 * back through the kernel's own calls. Tests that change the calling thread's scheduling on the
 * system control do so on a short-lived thread, because Linux may refuse the way back up. What the
 * process may do differs between machines, so tests that depend on its class, nice value, limits
 * or capability look at these first and skip where they do not fit.
 */
#include "platform/threads.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/testing/fake_thread_control.h"

namespace {

using platform::PriorityClass;
using platform::ThreadError;
using platform::testing::FakeThreadControl;
namespace prio = platform::thread_priority;

// Runs `body` on a fresh thread, so that what it changes ends with that thread.
void onFreshThread(const std::function<void()>& body) {
    std::thread t(body);
    t.join();
}

struct PriorityCase {
    int priority;
    bool validInNormalClass;
    bool validInRealtimeClass;
};

// The plain numbers probe the range that the realtime class adds: -7 and 7 are its ends, -8 and 8
// lie just outside. The system control test further down reuses the rows that are invalid in the
// normal class.
const PriorityCase kPriorityCases[] = {
    {prio::kIdle, true, true},
    {prio::kLowest, true, true},
    {prio::kBelowNormal, true, true},
    {prio::kNormal, true, true},
    {prio::kAboveNormal, true, true},
    {prio::kHighest, true, true},
    {prio::kTimeCritical, true, true},
    {prio::kBeginBackground, true, true},
    {prio::kEndBackground, true, true},
    {-7, false, true},
    {-3, false, true},
    {3, false, true},
    {7, false, true},
    {-8, false, false},
    {8, false, false},
    {14, false, false},
    {16, false, false},
    {-16, false, false},
    {0x30000, false, false},
};

TEST(FakeThreadControl, PriorityValidityFollowsTheProcessClass) {
    for (const auto& c : kPriorityCases) {
        for (PriorityClass cls : {PriorityClass::kNormal, PriorityClass::kRealtime}) {
            // A new fake for each pair keeps one case's state, such as a begun background mode,
            // out of the next. On a fresh fake kEndBackground succeeds even with no begin before
            // it, where the system control answers kNotBackground.
            FakeThreadControl fake(0xF, cls);
            const bool valid =
                cls == PriorityClass::kRealtime ? c.validInRealtimeClass : c.validInNormalClass;
            const auto status = fake.setPriority(c.priority);
            EXPECT_EQ(static_cast<bool>(status), valid) << c.priority << " class " << static_cast<int>(cls);
            if (!valid) {
                EXPECT_EQ(status.error, ThreadError::kInvalidParameter);
            }
        }
    }
}

TEST(FakeThreadControl, RecordsWhichThreadAskedForWhat) {
    // Bit n of a mask stands for processor n: 0xF allows processors 0 to 3, and 0x4 below picks
    // processor 2.
    FakeThreadControl fake(0xF);
    std::thread::id other;
    onFreshThread([&] {
        other = std::this_thread::get_id();
        EXPECT_TRUE(fake.setName("worker"));
        EXPECT_TRUE(fake.setPriority(prio::kHighest));
        EXPECT_TRUE(fake.setAffinity(0x4));
        EXPECT_TRUE(fake.joinProAudio());
    });
    EXPECT_TRUE(fake.setPriority(prio::kLowest));

    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].op, FakeThreadControl::Op::kSetName);
    EXPECT_EQ(calls[0].name, "worker");
    // The value field carries whatever number the call was given: a priority here, an affinity
    // mask in the next entry.
    EXPECT_EQ(calls[1].value, prio::kHighest);
    EXPECT_EQ(calls[2].value, 0x4);
    EXPECT_EQ(calls[3].op, FakeThreadControl::Op::kJoinProAudio);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i].thread, other) << i;
        EXPECT_TRUE(calls[i].succeeded) << i;
    }
    EXPECT_EQ(calls[4].thread, std::this_thread::get_id());

    // State is kept by thread id and can still be read after the thread has ended.
    const auto worker = fake.stateOf(other);
    EXPECT_EQ(worker.name, "worker");
    EXPECT_EQ(worker.priority, prio::kHighest);
    EXPECT_EQ(worker.affinity, 0x4u);
    EXPECT_TRUE(worker.proAudio);
    EXPECT_EQ(fake.stateOf(std::this_thread::get_id()).priority, prio::kLowest);
}

TEST(FakeThreadControl, RefusesAffinityOutsideTheProcessSetAndForcedFailures) {
    FakeThreadControl fake(0b0110);
    std::uint64_t mask = 0;
    ASSERT_TRUE(fake.getAffinity(mask));
    EXPECT_EQ(mask, 0b0110u);

    struct Case {
        std::uint64_t mask;
        ThreadError error;
    };
    // A mask is accepted when it is not empty and lies wholly inside 0b0110. 0b0111 is refused for
    // its lowest bit alone rather than trimmed to the allowed part, and a far bit such as 63 must
    // not be lost on the way.
    const Case cases[] = {
        {0b0010, ThreadError::kNone},
        {0b0110, ThreadError::kNone},
        {0, ThreadError::kInvalidParameter},
        {0b0001, ThreadError::kInvalidParameter},
        {0b0111, ThreadError::kInvalidParameter},
        {std::uint64_t{1} << 63 | 0b0010, ThreadError::kInvalidParameter},
    };
    for (const auto& c : cases) {
        // Starts each case from a mask that is not in the table, so the read below tells an
        // accepted mask from a refused one that left the old value standing.
        EXPECT_EQ(fake.setAffinity(0b0100).error, ThreadError::kNone);
        EXPECT_EQ(fake.setAffinity(c.mask).error, c.error) << c.mask;
        ASSERT_TRUE(fake.getAffinity(mask));
        EXPECT_EQ(mask, c.error == ThreadError::kNone ? c.mask : 0b0100u) << c.mask;
    }

    // A forced failure stays in force for its operation until kNone is set for it, as done at the
    // end of this test.
    fake.failWith(FakeThreadControl::Op::kSetPriority, ThreadError::kAccessDenied);
    fake.failWith(FakeThreadControl::Op::kJoinProAudio, ThreadError::kAccessDenied);
    fake.failWith(FakeThreadControl::Op::kGetAffinity, ThreadError::kInvalidParameter);
    EXPECT_EQ(fake.setPriority(prio::kHighest).error, ThreadError::kAccessDenied);
    EXPECT_FALSE(fake.joinProAudio());
    EXPECT_EQ(fake.getAffinity(mask).error, ThreadError::kInvalidParameter);
    // 99 is no valid priority, so a call that reports success without writing the result would be
    // noticed. The refused request must have left the thread at normal.
    int priority = 99;
    ASSERT_TRUE(fake.getPriority(priority));
    EXPECT_EQ(priority, prio::kNormal);
    // Refused calls are recorded too, marked as not succeeded.
    EXPECT_FALSE(fake.callsOf(FakeThreadControl::Op::kSetPriority).back().succeeded);

    fake.failWith(FakeThreadControl::Op::kSetPriority, ThreadError::kNone);
    EXPECT_TRUE(fake.setPriority(prio::kHighest));
}

TEST(FakeThreadControl, ActsOnOtherThreadsByTheirOsIds) {
    FakeThreadControl fake(0xF);
    std::uint32_t workerId = 0;
    // The thread is gone once its id is known; the fake goes by the number and needs no running
    // thread behind it.
    onFreshThread([&] { workerId = platform::currentThreadId(); });
    ASSERT_NE(workerId, platform::currentThreadId());

    EXPECT_TRUE(fake.setPriorityOf(workerId, prio::kHighest));
    EXPECT_TRUE(fake.setAffinityOf(workerId, 0x2));
    // 0x10 is processor 4, just outside the set 0xF.
    EXPECT_EQ(fake.setAffinityOf(workerId, 0x10).error, ThreadError::kInvalidParameter);
    // Background mode can be entered for the calling thread only, so the form that names another
    // thread refuses it. Id 0 names no thread and is a bad handle rather than a bad parameter.
    EXPECT_EQ(fake.setPriorityOf(workerId, prio::kBeginBackground).error, ThreadError::kInvalidParameter);
    EXPECT_EQ(fake.setPriorityOf(0, prio::kNormal).error, ThreadError::kInvalidHandle);
    int p = 99;
    ASSERT_TRUE(fake.getPriorityOf(workerId, p));
    EXPECT_EQ(p, prio::kHighest);
    std::uint64_t mask = 0;
    ASSERT_TRUE(fake.getAffinityOf(workerId, mask));
    EXPECT_EQ(mask, 0x2u);
    ASSERT_TRUE(fake.getPriority(p));
    EXPECT_EQ(p, prio::kNormal) << "the caller's own state is apart";

    const auto calls = fake.callsOf(FakeThreadControl::Op::kSetAffinityOf);
    ASSERT_EQ(calls.size(), 2u);
    // target is the thread acted on, while osThread and thread both identify the caller. The
    // second entry is the refused 0x10.
    EXPECT_EQ(calls[0].target, workerId);
    EXPECT_EQ(calls[0].osThread, platform::currentThreadId());
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(calls[0].succeeded);
    EXPECT_FALSE(calls[1].succeeded);
    EXPECT_EQ(fake.stateOf(workerId).affinity, 0x2u);

    fake.failWith(FakeThreadControl::Op::kSetPriorityOf, ThreadError::kAccessDenied);
    EXPECT_EQ(fake.setPriorityOf(workerId, prio::kLowest).error, ThreadError::kAccessDenied);
    EXPECT_TRUE(fake.setPriority(prio::kLowest)) << "failures are per operation";
}

TEST(FakeThreadControl, ScopedInstallationReplacesTheProcessWideControl) {
    EXPECT_EQ(&platform::threadControl(), &platform::systemThreadControl());
    FakeThreadControl fake;
    {
        // The inner block ends the scope before the fake, so the fake outlives its installation
        // and its record can be read after the system control is back.
        platform::testing::ScopedThreadControl scope(fake);
        EXPECT_EQ(&platform::threadControl(), &fake);
        platform::threadControl().setName("through the seam");
    }
    EXPECT_EQ(&platform::threadControl(), &platform::systemThreadControl());
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0].name, "through the seam");
}

// Isolates the lowest set bit: ~mask + 1 is the two's complement negative, which shares just that
// bit with mask. For 0b0110 it ends in 1010, and the AND leaves 0b0010. Zero gives zero.
std::uint64_t lowestBit(std::uint64_t mask) {
    return mask & (~mask + 1);
}

TEST(SystemThreadControl, AffinityMustLieWithinTheProcessSet) {
    auto& control = platform::systemThreadControl();
    std::uint64_t allowed = 0;
    ASSERT_TRUE(control.getProcessAffinity(allowed));
    ASSERT_NE(allowed, 0u);
    onFreshThread([&] {
        std::uint64_t before = 0;
        ASSERT_TRUE(control.getAffinity(before));

        // Takes a processor from the process's own set, since processor 0 need not belong to it.
        const std::uint64_t one = lowestBit(allowed);
        ASSERT_TRUE(control.setAffinity(one));
        std::uint64_t now = 0;
        ASSERT_TRUE(control.getAffinity(now));
        EXPECT_EQ(now, one);

        EXPECT_EQ(control.setAffinity(0).error, ThreadError::kInvalidParameter);
        // With all 64 bits allowed there is no outside bit; lowestBit(0) would be 0 and the mask
        // would be a valid one.
        if (~allowed != 0) {
            // Linux would accept this mask and use its allowed part; the contract refuses it whole.
            const std::uint64_t outside = lowestBit(~allowed);
            EXPECT_EQ(control.setAffinity(one | outside).error, ThreadError::kInvalidParameter);
            ASSERT_TRUE(control.getAffinity(now));
            EXPECT_EQ(now, one);
        }
        ASSERT_TRUE(control.setAffinity(allowed));
        ASSERT_TRUE(control.getAffinity(now));
        EXPECT_EQ(now, allowed);
    });
}

TEST(SystemThreadControl, ActsOnAnotherThreadOfTheProcess) {
    auto& control = platform::systemThreadControl();
    std::uint64_t allowed = 0;
    ASSERT_TRUE(control.getProcessAffinity(allowed));
    const std::uint64_t one = lowestBit(allowed);

    // The target thread parks on a condition until the test has looked at it.
    std::mutex m;
    std::condition_variable cv;
    std::uint32_t targetId = 0;
    bool done = false;
    std::thread target([&] {
        // The target holds m from before it publishes its id until cv.wait() releases it. So once
        // the test sees a nonzero id, the target is already parked and stays alive until done is
        // set. One condition variable serves both directions, each side waiting on its own
        // predicate.
        std::unique_lock lock(m);
        targetId = platform::currentThreadId();
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return targetId != 0; });
    }

    // Read rather than assumed normal, as the process may have been started at another priority.
    int ownBefore = 99;
    ASSERT_TRUE(control.getPriority(ownBefore));
    EXPECT_TRUE(control.setAffinityOf(targetId, one));
    std::uint64_t mask = 0;
    ASSERT_TRUE(control.getAffinityOf(targetId, mask));
    EXPECT_EQ(mask, one);
    if (~allowed != 0) {
        EXPECT_EQ(control.setAffinityOf(targetId, one | lowestBit(~allowed)).error,
                  ThreadError::kInvalidParameter);
    }
    // Lowering is used because it needs no privilege.
    EXPECT_TRUE(control.setPriorityOf(targetId, prio::kBelowNormal));
    int p = 99;
    ASSERT_TRUE(control.getPriorityOf(targetId, p));
    EXPECT_EQ(p, prio::kBelowNormal);
    ASSERT_TRUE(control.getPriority(p));
    EXPECT_EQ(p, ownBefore) << "the calling thread is untouched";
    EXPECT_EQ(control.setPriorityOf(targetId, prio::kBeginBackground).error, ThreadError::kInvalidParameter);

    // Ids that name no thread of this process: none at all, and the first process of the system.
    for (std::uint32_t id : {0u, 1u}) {
        // The kernel's scheduling calls take id 0 to mean the calling thread, so passing it
        // straight through would quietly act on the test's own thread. Id 1 does exist, but in
        // another process, so a mere check that the id is in use would not be enough.
        EXPECT_EQ(control.setAffinityOf(id, one).error, ThreadError::kInvalidHandle) << id;
        EXPECT_EQ(control.setPriorityOf(id, prio::kLowest).error, ThreadError::kInvalidHandle) << id;
        EXPECT_EQ(control.getPriorityOf(id, p).error, ThreadError::kInvalidHandle) << id;
        EXPECT_EQ(control.getAffinityOf(id, mask).error, ThreadError::kInvalidHandle) << id;
    }

    {
        // done changes under the mutex, so the target cannot miss the wake-up between testing its
        // predicate and going to sleep.
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    target.join();
}

// Linux keeps the nice value per thread, and PRIO_PROCESS accepts a thread id there, so this reads
// the calling thread and not the whole process.
int niceOfCallingThread() {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

// Also false when the class cannot be read, so the tests that rely on it skip instead of failing.
bool inNormalClass() {
    PriorityClass cls{};
    return platform::systemThreadControl().getProcessPriorityClass(cls) && cls == PriorityClass::kNormal;
}

TEST(SystemThreadControl, LoweringPriorityMapsToNiceValues) {
    // The nice values expected below are reached only from the normal class and a nice value of 0,
    // which new threads inherit from this one.
    if (!inNormalClass() || niceOfCallingThread() != 0) {
        GTEST_SKIP() << "the process does not run at normal priority";
    }
    auto& control = platform::systemThreadControl();
    onFreshThread([&] {
        int p = 99;
        ASSERT_TRUE(control.getPriority(p));
        EXPECT_EQ(p, prio::kNormal);
        // The steps go strictly downward, nice 5, then 10, then idle, because each step up would
        // need a privilege the process may lack.
        ASSERT_TRUE(control.setPriority(prio::kBelowNormal));
        EXPECT_EQ(niceOfCallingThread(), 5);
        ASSERT_TRUE(control.getPriority(p));
        EXPECT_EQ(p, prio::kBelowNormal);
        ASSERT_TRUE(control.setPriority(prio::kLowest));
        EXPECT_EQ(niceOfCallingThread(), 10);
        ASSERT_TRUE(control.getPriority(p));
        EXPECT_EQ(p, prio::kLowest);
        ASSERT_TRUE(control.setPriority(prio::kIdle));
        // Idle shows in the scheduling policy, not in the nice value. The 0 stands for the calling
        // thread.
        EXPECT_EQ(::sched_getscheduler(0), SCHED_IDLE);
        ASSERT_TRUE(control.getPriority(p));
        EXPECT_EQ(p, prio::kIdle);
    });
    // A second thread is needed, since the first ended up idle. This one starts at nice 0 and must
    // still be there after the whole series of refused values.
    onFreshThread([&] {
        for (const auto& c : kPriorityCases) {
            if (!c.validInNormalClass) {
                EXPECT_EQ(control.setPriority(c.priority).error, ThreadError::kInvalidParameter)
                    << c.priority;
            }
        }
        EXPECT_EQ(niceOfCallingThread(), 0);
    });
}

// Drops CAP_SYS_NICE from the calling thread's effective set (capabilities are per thread).
bool dropNiceCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of this interface moves 64 capability bits as two 32-bit elements, so the kernel
    // writes two entries even though only the first is used here.
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    // CAP_SYS_NICE has a number below 32 and so sits in the first element. The sets were read
    // beforehand so that the other bits are written back unchanged. The raw system call changes
    // this one thread, which is why it belongs on a short-lived one.
    data[0].effective &= ~(1u << CAP_SYS_NICE);
    return ::syscall(SYS_capset, &header, data) == 0;
}

bool hasNiceCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    return ::syscall(SYS_capget, &header, data) == 0 && (data[0].effective & (1u << CAP_SYS_NICE)) != 0;
}

// A soft RLIMIT_NICE of n lets a process without the capability go as high as nice 20 - n, so 25
// permits -5; an RLIMIT_RTPRIO above 0 opens the real-time policies. The test is deliberately
// coarse: any value above 0 counts, even 1, which permits no more than nice 19.
bool limitsAllowRaising() {
    rlimit nice{}, rtprio{};
    ::getrlimit(RLIMIT_NICE, &nice);
    ::getrlimit(RLIMIT_RTPRIO, &rtprio);
    return nice.rlim_cur > 0 || rtprio.rlim_cur > 0;
}

TEST(SystemThreadControl, ReportsWhereLinuxRefusesAHigherPriority) {
    if (!inNormalClass() || niceOfCallingThread() != 0 || limitsAllowRaising()) {
        GTEST_SKIP() << "the process may raise priorities without the capability";
    }
    // GTEST_SKIP inside the lambda would leave just the lambda, so the outcome is carried out in
    // this flag and the skip is made in the test's own body.
    bool dropped = false;
    auto& control = platform::systemThreadControl();
    onFreshThread([&] {
        // A failed drop is still good enough when the thread never had the capability.
        dropped = dropNiceCapability() || !hasNiceCapability();
        if (!dropped) {
            return;
        }
        for (int p : {prio::kAboveNormal, prio::kHighest, prio::kTimeCritical}) {
            EXPECT_EQ(control.setPriority(p).error, ThreadError::kAccessDenied) << p;
            int now = 99;
            // A refusal must not leave a half-made change, so the priority is read back after each
            // one.
            ASSERT_TRUE(control.getPriority(now));
            EXPECT_EQ(now, prio::kNormal) << p;
        }
        // Joining needs a real-time policy; when that is refused, the thread must stay with the
        // ordinary scheduler.
        EXPECT_FALSE(control.joinProAudio());
        EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);

        // The way back up after lowering is a raise too.
        ASSERT_TRUE(control.setPriority(prio::kBelowNormal));
        EXPECT_EQ(control.setPriority(prio::kNormal).error, ThreadError::kAccessDenied);
        int now = 99;
        ASSERT_TRUE(control.getPriority(now));
        EXPECT_EQ(now, prio::kBelowNormal);
    });
    if (!dropped) {
        GTEST_SKIP() << "cannot drop CAP_SYS_NICE";
    }
}

TEST(SystemThreadControl, RaisesPriorityWhereThePrivilegeAllows) {
    // Asked on the test's thread; the thread started below inherits its capabilities.
    if (!inNormalClass() || niceOfCallingThread() != 0 || !hasNiceCapability()) {
        GTEST_SKIP() << "needs CAP_SYS_NICE";
    }
    auto& control = platform::systemThreadControl();
    onFreshThread([&] {
        struct Step {
            int priority;
            int policy;
            int nice;  // checked for SCHED_OTHER only
        };
        // The order crosses between policies on purpose. After SCHED_FIFO, normal must bring back
        // SCHED_OTHER at nice 0, and after SCHED_IDLE, below normal must bring it back at nice 5,
        // so no step may rely on what the previous one left.
        const Step steps[] = {
            {prio::kAboveNormal, SCHED_OTHER, -5}, {prio::kHighest, SCHED_OTHER, -10},
            {prio::kTimeCritical, SCHED_FIFO, 0},  {prio::kNormal, SCHED_OTHER, 0},
            {prio::kIdle, SCHED_IDLE, 0},          {prio::kBelowNormal, SCHED_OTHER, 5},
        };
        for (const auto& s : steps) {
            ASSERT_TRUE(control.setPriority(s.priority)) << s.priority;
            // The kernel reports the reset-on-fork flag as an extra bit in the policy, so it is
            // masked out before comparing.
            EXPECT_EQ(::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, s.policy) << s.priority;
            if (s.policy == SCHED_OTHER) {
                EXPECT_EQ(niceOfCallingThread(), s.nice) << s.priority;
            }
            int now = 99;
            ASSERT_TRUE(control.getPriority(now));
            EXPECT_EQ(now, s.priority);
        }
        EXPECT_TRUE(control.joinProAudio());
        EXPECT_EQ(::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
    });
}

TEST(SystemThreadControl, TellsWhetherRealTimePriorityWillBeGranted) {
    // The answer is what a time-critical request then meets: granted, or refused as access denied.
    const bool allowed = platform::realTimePriorityAllowed();
    auto& control = platform::systemThreadControl();
    onFreshThread([&] {
        const platform::ThreadStatus status = control.setPriority(prio::kTimeCritical);
        // Either answer passes as long as the prediction and the request agree, so this test needs
        // no skip.
        EXPECT_EQ(bool(status), allowed);
        if (!allowed) {
            EXPECT_EQ(status.error, ThreadError::kAccessDenied);
        }
    });
}

TEST(SystemThreadControl, BackgroundModeBeginsAndEndsOnce) {
    auto& control = platform::systemThreadControl();
    onFreshThread([&] {
        // Ending without a begin, and beginning twice, each have their own error, so a caller can
        // tell a mismatched pair from a refused one. The mode belongs to the thread, and a fresh
        // thread starts outside it.
        EXPECT_EQ(control.setPriority(prio::kEndBackground).error, ThreadError::kNotBackground);
        EXPECT_TRUE(control.setPriority(prio::kBeginBackground));
        EXPECT_EQ(control.setPriority(prio::kBeginBackground).error, ThreadError::kAlreadyBackground);
        EXPECT_TRUE(control.setPriority(prio::kEndBackground));
        EXPECT_EQ(control.setPriority(prio::kEndBackground).error, ThreadError::kNotBackground);
    });
}

TEST(SystemThreadControl, NamesTheThreadWithinTheSystemLimit) {
    struct Case {
        std::string name;
        std::string stored;
    };
    // Linux stores at most 15 bytes and a NUL. Longer names are cut, not refused: the third row
    // keeps 15 bytes, its last a space. The fourth has 16, and a cut at 15 would leave half a
    // character, so it keeps 14.
    const Case cases[] = {
        {"embedder", "embedder"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"a name that is far too long", "a name that is "},
        // 14 ASCII bytes and a two-byte character that would straddle the limit.
        {"abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},
    };
    for (const auto& c : cases) {
        onFreshThread([&] {
            ASSERT_TRUE(platform::systemThreadControl().setName(c.name));
            // pthread_getname_np needs room for at least 16 bytes; the larger buffer would also
            // show a name stored too long.
            char buffer[64] = {};
            ASSERT_EQ(::pthread_getname_np(::pthread_self(), buffer, sizeof buffer), 0);
            EXPECT_EQ(std::string(buffer), c.stored);
        });
    }
}

TEST(ThreadErrors, CarryTheSystemMessages) {
    // No error gives an empty text; the others must match the Windows wording exactly, on Linux as
    // well.
    EXPECT_EQ(platform::threadErrorMessage(ThreadError::kNone), "");
    EXPECT_EQ(platform::threadErrorMessage(ThreadError::kInvalidParameter), "The parameter is incorrect.");
    EXPECT_EQ(platform::threadErrorMessage(ThreadError::kAccessDenied), "Access is denied.");
}

}  // namespace
