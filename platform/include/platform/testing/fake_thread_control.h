/*
 * Stands in for the real thread control in tests: requests are logged and simulated in memory, and
 * a guard puts the fake in place of the process-wide control. An operation takes the mutex, looks
 * up a failure programmed for it, checks its arguments where it has such checks, logs the outcome,
 * and changes or returns state only on success. The plain operations on priority and affinity pass
 * the caller's own OS id to the same helpers that serve the variants for another thread. State is
 * keyed by OS id, with a second map leading from std::thread::id to it, so a test can look a
 * thread up either way. Programmed failures and process-wide settings affect only calls made after
 * they are set.
 */
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace platform::testing {

// A thread control that changes no thread: it records every request (which thread asked for
// what, and for which thread), keeps per-thread state so that reads return what was set, and
// fails on demand. Threads are told apart by their OS ids (platform::currentThreadId()); the
// ...Of operations accept any id except 0, which stands for a thread that does not exist.
// [any-thread] all members lock one mutex.
class FakeThreadControl final : public IThreadControl {
  public:
    enum class Op {
        kSetName,
        kSetPriority,
        kSetPriorityOf,
        kGetPriority,
        kGetPriorityOf,
        kGetProcessPriorityClass,
        kGetAffinity,
        kGetAffinityOf,
        kSetAffinity,
        kSetAffinityOf,
        kGetProcessAffinity,
        kJoinProAudio,
    };

    struct Call {
        std::thread::id thread;  // the calling thread
        Op op;
        // A mask is stored as signed, so one with bit 63 set reads as negative; cast it back to
        // std::uint64_t before comparing.
        std::int64_t value = 0;  // priority, mask (as bits) or 0
        std::string name;        // for kSetName
        bool succeeded = false;
        std::uint32_t osThread = 0;  // the calling thread's OS id
        // Stays 0 when an ...Of operation was given id 0; process-wide queries carry the caller's
        // id.
        std::uint32_t target = 0;  // the OS id of the thread acted on (the caller's own for plain operations)
    };

    // Per-thread state as seen through the fake.
    struct ThreadState {
        std::string name;
        int priority = thread_priority::kNormal;
        std::uint64_t affinity = 0;  // 0: not set yet, reads as the process mask
        bool proAudio = false;
    };

    // The default mask 0xF allows processors 0 to 3: a thread mask of 0x5 is accepted, while 0x10
    // lies outside it and gives kInvalidParameter.
    explicit FakeThreadControl(std::uint64_t processAffinity = 0xF,
                               PriorityClass priorityClass = PriorityClass::kNormal)
        : processAffinity_(processAffinity), priorityClass_(priorityClass) {}

    // Makes every later call of `op` fail with `error` (kNone clears it).
    void failWith(Op op, ThreadError error) {
        std::lock_guard lock(mutex_);
        // Clearing stores kNone instead of erasing the entry; failureOf gives the same answer for
        // both.
        failures_[op] = error;
    }
    void setProcessAffinity(std::uint64_t mask) {
        std::lock_guard lock(mutex_);
        // Masks already set on threads are kept and not checked again; threads without one of
        // their own read the new mask at once.
        processAffinity_ = mask;
    }
    void setPriorityClass(PriorityClass c) {
        std::lock_guard lock(mutex_);
        // Decides which priorities later calls may set; levels already stored stay as they are.
        priorityClass_ = c;
    }

    // Returns a copy made under the lock, so a test can walk it while other threads go on
    // recording.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Call> callsOf(Op op) const {
        std::lock_guard lock(mutex_);
        std::vector<Call> out;
        for (const auto& c : calls_) {
            if (c.op == op) {
                out.push_back(c);
            }
        }
        return out;
    }
    // The state of a thread that has called the fake, or of an OS thread id.
    ThreadState stateOf(std::thread::id thread) const {
        std::lock_guard lock(mutex_);
        // A thread becomes known here through its first recorded call, even a failed one; an
        // unknown thread gives a default state.
        auto id = osIds_.find(thread);
        return id == osIds_.end() ? ThreadState{} : stateLocked(id->second);
    }
    ThreadState stateOf(std::uint32_t osThreadId) const {
        std::lock_guard lock(mutex_);
        return stateLocked(osThreadId);
    }
    // Empties the log only: thread states, programmed failures and remembered ids remain.
    void clearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    ThreadStatus setName(std::string_view name) override {
        std::lock_guard lock(mutex_);
        const ThreadError e = failureOf(Op::kSetName);
        record(Op::kSetName, 0, std::string(name), e);
        if (e == ThreadError::kNone) {
            // Reached with the mutex held, as self() writes to osIds_; the name changes only on
            // success, though a failed attempt is logged with the name it asked for.
            threads_[self()].name = std::string(name);
        }
        return {e};
    }
    ThreadStatus setPriority(int priority) override {
        return setPriorityFor(Op::kSetPriority, currentThreadId(), priority);
    }
    ThreadStatus setPriorityOf(std::uint32_t threadId, int priority) override {
        return setPriorityFor(Op::kSetPriorityOf, threadId, priority);
    }
    // On failure the caller's variable is left untouched, as in the other getters.
    ThreadStatus getPriority(int& priority) override {
        return getPriorityFor(Op::kGetPriority, currentThreadId(), priority);
    }
    ThreadStatus getPriorityOf(std::uint32_t threadId, int& priority) override {
        return getPriorityFor(Op::kGetPriorityOf, threadId, priority);
    }
    ThreadStatus getProcessPriorityClass(PriorityClass& priorityClass) override {
        std::lock_guard lock(mutex_);
        const ThreadError e = failureOf(Op::kGetProcessPriorityClass);
        record(Op::kGetProcessPriorityClass, 0, {}, e);
        if (e == ThreadError::kNone) {
            priorityClass = priorityClass_;
        }
        return {e};
    }
    ThreadStatus getAffinity(std::uint64_t& mask) override {
        return getAffinityFor(Op::kGetAffinity, currentThreadId(), mask);
    }
    ThreadStatus getAffinityOf(std::uint32_t threadId, std::uint64_t& mask) override {
        return getAffinityFor(Op::kGetAffinityOf, threadId, mask);
    }
    ThreadStatus setAffinity(std::uint64_t mask) override {
        return setAffinityFor(Op::kSetAffinity, currentThreadId(), mask);
    }
    ThreadStatus setAffinityOf(std::uint32_t threadId, std::uint64_t mask) override {
        return setAffinityFor(Op::kSetAffinityOf, threadId, mask);
    }
    ThreadStatus getProcessAffinity(std::uint64_t& mask) override {
        std::lock_guard lock(mutex_);
        const ThreadError e = failureOf(Op::kGetProcessAffinity);
        record(Op::kGetProcessAffinity, 0, {}, e);
        if (e == ThreadError::kNone) {
            mask = processAffinity_;
        }
        return {e};
    }
    bool joinProAudio() override {
        std::lock_guard lock(mutex_);
        const ThreadError e = failureOf(Op::kJoinProAudio);
        record(Op::kJoinProAudio, 0, {}, e);
        if (e == ThreadError::kNone) {
            threads_[self()].proAudio = true;
        }
        return e == ThreadError::kNone;
    }

  private:
    // Same validity rule as the real control: the named levels and the background values always,
    // -7..-3 and 3..7 only in the real-time class.
    bool validPriority(int p) const {
        switch (p) {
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
                // With no named level at 5, setting 5 fails under kNormal and succeeds once the
                // class is kRealtime. Reads priorityClass_, so the caller must hold the mutex.
                return priorityClass_ == PriorityClass::kRealtime &&
                       ((p >= -7 && p <= -3) || (p >= 3 && p <= 7));
        }
    }
    ThreadError failureOf(Op op) const {
        auto it = failures_.find(op);
        return it == failures_.end() ? ThreadError::kNone : it->second;
    }
    // Expects the mutex to be held. A target of 0 means "not given" for plain operations and
    // becomes the caller's id, but for ...Of operations it is the id really asked for and is
    // logged as 0.
    void record(Op op, std::int64_t value, std::string name, ThreadError e, std::uint32_t target = 0) {
        const std::uint32_t caller = self();
        calls_.push_back(Call{std::this_thread::get_id(), op, value, std::move(name), e == ThreadError::kNone,
                              caller, target != 0 || isOf(op) ? target : caller});
    }
    static bool isOf(Op op) {
        return op == Op::kSetPriorityOf || op == Op::kGetPriorityOf || op == Op::kSetAffinityOf ||
               op == Op::kGetAffinityOf;
    }
    // The calling thread's OS id, remembered against its std::thread::id. Called under the mutex.
    std::uint32_t self() {
        const std::uint32_t id = currentThreadId();
        // Overwrites an older entry, since a std::thread::id can be reused after its thread has
        // ended.
        osIds_[std::this_thread::get_id()] = id;
        return id;
    }
    ThreadState stateLocked(std::uint32_t osThreadId) const {
        // Uses find, not operator[], so that reading an unknown thread adds no entry.
        auto it = threads_.find(osThreadId);
        return it == threads_.end() ? ThreadState{} : it->second;
    }

    // The first error wins: a programmed failure, then id 0, then a bad priority. Id 0 with an
    // invalid priority therefore gives kInvalidHandle.
    ThreadStatus setPriorityFor(Op op, std::uint32_t target, int priority) {
        std::lock_guard lock(mutex_);
        const bool own = target == self();
        ThreadError e = failureOf(op);
        if (e == ThreadError::kNone && target == 0) {
            e = ThreadError::kInvalidHandle;
        }
        const bool background =
            priority == thread_priority::kBeginBackground || priority == thread_priority::kEndBackground;
        // Background values are accepted only for the calling thread, but it may name itself by id
        // through setPriorityOf.
        if (e == ThreadError::kNone && (!validPriority(priority) || (background && !own))) {
            e = ThreadError::kInvalidParameter;
        }
        // Logged after all checks, so rejected requests appear too and `succeeded` matches the
        // returned status.
        record(op, priority, {}, e, target);
        // A background value succeeds without replacing the stored level, so a later getPriority
        // still returns the one set before.
        if (e == ThreadError::kNone && !background) {
            threads_[target].priority = priority;
        }
        return {e};
    }
    ThreadStatus getPriorityFor(Op op, std::uint32_t target, int& priority) {
        std::lock_guard lock(mutex_);
        self();
        ThreadError e = failureOf(op);
        if (e == ThreadError::kNone && target == 0) {
            e = ThreadError::kInvalidHandle;
        }
        record(op, 0, {}, e, target);
        if (e == ThreadError::kNone) {
            priority = stateLocked(target).priority;
        }
        return {e};
    }
    ThreadStatus getAffinityFor(Op op, std::uint32_t target, std::uint64_t& mask) {
        std::lock_guard lock(mutex_);
        self();
        ThreadError e = failureOf(op);
        if (e == ThreadError::kNone && target == 0) {
            e = ThreadError::kInvalidHandle;
        }
        record(op, 0, {}, e, target);
        if (e == ThreadError::kNone) {
            const auto own = stateLocked(target).affinity;
            // Zero can mean "not set" because setAffinityFor rejects an empty mask.
            mask = own != 0 ? own : processAffinity_;
        }
        return {e};
    }
    ThreadStatus setAffinityFor(Op op, std::uint32_t target, std::uint64_t mask) {
        std::lock_guard lock(mutex_);
        self();
        ThreadError e = failureOf(op);
        if (e == ThreadError::kNone && target == 0) {
            e = ThreadError::kInvalidHandle;
        }
        // The mask must be a non-empty subset of the process mask: with 0xF, 0x18 fails because
        // bit 4 is outside, even though bit 3 is allowed.
        if (e == ThreadError::kNone && (mask == 0 || (mask & ~processAffinity_) != 0)) {
            e = ThreadError::kInvalidParameter;
        }
        record(op, static_cast<std::int64_t>(mask), {}, e, target);
        if (e == ThreadError::kNone) {
            threads_[target].affinity = mask;
        }
        return {e};
    }

    // Mutable so that the const readers can lock it. It is not recursive, so the private helpers
    // called under it must not lock again.
    mutable std::mutex mutex_;
    std::uint64_t processAffinity_;
    PriorityClass priorityClass_;
    std::map<Op, ThreadError> failures_;
    std::vector<Call> calls_;
    // Gains an entry only when a request that changes a thread succeeds.
    std::map<std::uint32_t, ThreadState> threads_;
    std::map<std::thread::id, std::uint32_t> osIds_;
};

}  // namespace platform::testing

namespace platform::testing {

// Installs a thread control as platform::threadControl() for the lifetime of the guard.
class ScopedThreadControl {
  public:
    // Keeps only the address, so the control must outlive the guard.
    explicit ScopedThreadControl(IThreadControl& control) : previous_(installThreadControl(&control)) {}
    // Puts back whatever was installed at construction; nested guards must therefore end in
    // reverse order, or an outdated control is reinstalled.
    ~ScopedThreadControl() { installThreadControl(previous_); }
    ScopedThreadControl(const ScopedThreadControl&) = delete;
    ScopedThreadControl& operator=(const ScopedThreadControl&) = delete;

  private:
    IThreadControl* previous_;
};

}  // namespace platform::testing
