#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace platform::testing
{

// A thread control that changes no thread: it records every request (which thread asked for
// what), keeps per-thread state so that reads return what was set, and fails on demand.
// [any-thread] all members lock one mutex.
class FakeThreadControl final : public IThreadControl
{
public:
    enum class Op
    {
        kSetName,
        kSetPriority,
        kGetPriority,
        kGetProcessPriorityClass,
        kGetAffinity,
        kSetAffinity,
        kGetProcessAffinity,
        kJoinProAudio,
    };

    struct Call
    {
        std::thread::id thread;
        Op op;
        std::int64_t value = 0;  // priority, mask (as bits) or 0
        std::string name;        // for kSetName
        bool succeeded = false;
    };

    // Per-thread state as seen through the fake.
    struct ThreadState
    {
        std::string name;
        int priority = thread_priority::kNormal;
        std::uint64_t affinity = 0;  // 0: not set yet, reads as the process mask
        bool proAudio = false;
    };

    explicit FakeThreadControl(std::uint64_t processAffinity = 0xF,
                               PriorityClass priorityClass = PriorityClass::kNormal)
        : processAffinity_(processAffinity), priorityClass_(priorityClass)
    {
    }

    // Makes every later call of `op` fail with `error` (kNone clears it).
    void failWith(Op op, ThreadError error)
    {
        std::lock_guard lock(mutex_);
        failures_[op] = error;
    }
    void setProcessAffinity(std::uint64_t mask)
    {
        std::lock_guard lock(mutex_);
        processAffinity_ = mask;
    }
    void setPriorityClass(PriorityClass c)
    {
        std::lock_guard lock(mutex_);
        priorityClass_ = c;
    }

    std::vector<Call> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Call> callsOf(Op op) const
    {
        std::lock_guard lock(mutex_);
        std::vector<Call> out;
        for (const auto& c : calls_)
        {
            if (c.op == op)
            {
                out.push_back(c);
            }
        }
        return out;
    }
    ThreadState stateOf(std::thread::id thread) const
    {
        std::lock_guard lock(mutex_);
        auto it = threads_.find(thread);
        return it == threads_.end() ? ThreadState{} : it->second;
    }
    void clearCalls()
    {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    ThreadStatus setName(std::string_view name) override
    {
        std::lock_guard lock(mutex_);
        const ThreadError e = failureOf(Op::kSetName);
        record(Op::kSetName, 0, std::string(name), e);
        if (e == ThreadError::kNone)
        {
            self().name = std::string(name);
        }
        return {e};
    }
    ThreadStatus setPriority(int priority) override
    {
        std::lock_guard lock(mutex_);
        ThreadError e = failureOf(Op::kSetPriority);
        if (e == ThreadError::kNone && !validPriority(priority))
        {
            e = ThreadError::kInvalidParameter;
        }
        record(Op::kSetPriority, priority, {}, e);
        if (e == ThreadError::kNone && priority != thread_priority::kBeginBackground &&
            priority != thread_priority::kEndBackground)
        {
            self().priority = priority;
        }
        return {e};
    }
    ThreadStatus getPriority(int& priority) override
    {
        std::lock_guard lock(mutex_);
        const ThreadError e = failureOf(Op::kGetPriority);
        record(Op::kGetPriority, 0, {}, e);
        if (e == ThreadError::kNone)
        {
            priority = self().priority;
        }
        return {e};
    }
    ThreadStatus getProcessPriorityClass(PriorityClass& priorityClass) override
    {
        std::lock_guard lock(mutex_);
        const ThreadError e = failureOf(Op::kGetProcessPriorityClass);
        record(Op::kGetProcessPriorityClass, 0, {}, e);
        if (e == ThreadError::kNone)
        {
            priorityClass = priorityClass_;
        }
        return {e};
    }
    ThreadStatus getAffinity(std::uint64_t& mask) override
    {
        std::lock_guard lock(mutex_);
        const ThreadError e = failureOf(Op::kGetAffinity);
        record(Op::kGetAffinity, 0, {}, e);
        if (e == ThreadError::kNone)
        {
            const auto own = self().affinity;
            mask = own != 0 ? own : processAffinity_;
        }
        return {e};
    }
    ThreadStatus setAffinity(std::uint64_t mask) override
    {
        std::lock_guard lock(mutex_);
        ThreadError e = failureOf(Op::kSetAffinity);
        if (e == ThreadError::kNone && (mask == 0 || (mask & ~processAffinity_) != 0))
        {
            e = ThreadError::kInvalidParameter;
        }
        record(Op::kSetAffinity, static_cast<std::int64_t>(mask), {}, e);
        if (e == ThreadError::kNone)
        {
            self().affinity = mask;
        }
        return {e};
    }
    ThreadStatus getProcessAffinity(std::uint64_t& mask) override
    {
        std::lock_guard lock(mutex_);
        const ThreadError e = failureOf(Op::kGetProcessAffinity);
        record(Op::kGetProcessAffinity, 0, {}, e);
        if (e == ThreadError::kNone)
        {
            mask = processAffinity_;
        }
        return {e};
    }
    bool joinProAudio() override
    {
        std::lock_guard lock(mutex_);
        const ThreadError e = failureOf(Op::kJoinProAudio);
        record(Op::kJoinProAudio, 0, {}, e);
        if (e == ThreadError::kNone)
        {
            self().proAudio = true;
        }
        return e == ThreadError::kNone;
    }

private:
    // Same validity rule as the real control: the named levels and the background values always,
    // -7..-3 and 3..7 only in the real-time class.
    bool validPriority(int p) const
    {
        switch (p)
        {
        case thread_priority::kIdle:
        case thread_priority::kLowest:
        case thread_priority::kBelowNormal:
        case thread_priority::kNormal:
        case thread_priority::kAboveNormal:
        case thread_priority::kHighest:
        case thread_priority::kTimeCritical:
        case thread_priority::kBeginBackground:
        case thread_priority::kEndBackground:
            return true;
        default:
            return priorityClass_ == PriorityClass::kRealtime && ((p >= -7 && p <= -3) || (p >= 3 && p <= 7));
        }
    }
    ThreadError failureOf(Op op) const
    {
        auto it = failures_.find(op);
        return it == failures_.end() ? ThreadError::kNone : it->second;
    }
    void record(Op op, std::int64_t value, std::string name, ThreadError e)
    {
        calls_.push_back(Call{std::this_thread::get_id(), op, value, std::move(name), e == ThreadError::kNone});
    }
    ThreadState& self() { return threads_[std::this_thread::get_id()]; }

    mutable std::mutex mutex_;
    std::uint64_t processAffinity_;
    PriorityClass priorityClass_;
    std::map<Op, ThreadError> failures_;
    std::vector<Call> calls_;
    std::map<std::thread::id, ThreadState> threads_;
};

}  // namespace platform::testing

namespace platform::testing
{

// Installs a thread control as platform::threadControl() for the lifetime of the guard.
class ScopedThreadControl
{
public:
    explicit ScopedThreadControl(IThreadControl& control) : previous_(installThreadControl(&control)) {}
    ~ScopedThreadControl() { installThreadControl(previous_); }
    ScopedThreadControl(const ScopedThreadControl&) = delete;
    ScopedThreadControl& operator=(const ScopedThreadControl&) = delete;

private:
    IThreadControl* previous_;
};

}  // namespace platform::testing
