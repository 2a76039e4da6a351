// The timers: one timer thread serves every timer of a context, on the options' clock.

#include "service_core.h"

#include <optional>

namespace host {

// The timer thread starts with the first timer. It may run before that timer is registered, which
// does no harm: TimerLoop scans objects_ afresh on each pass and TimerStart wakes it.
void* CServiceContext::Core::TimerCreate(int periodic, TimerCallback callback, void* ctx) {
    auto timer = std::make_shared<Timer>();
    timer->callback = callback;
    timer->ctx = ctx;
    timer->periodic = periodic != 0;
    {
        std::lock_guard lock(mutex_);
        if (!timerThread_.joinable()) {
            timerThread_ = std::thread([self = shared_from_this()] { self->TimerLoop(); });
        }
    }
    return Add(std::move(timer));
}

// Starting a running timer moves its due time: 100 ms started at 1000 is due at 1100, and started
// again at 1050 it is due at 1150. An interval of zero or less disarms it.
void CServiceContext::Core::TimerStart(void* handle, std::chrono::milliseconds interval) {
    {
        std::lock_guard lock(mutex_);
        auto timer = FindLocked<Timer>(handle, Kind::Timer);
        if (!timer) {
            return;
        }
        timer->armed = interval.count() > 0;
        timer->interval = interval;
        timer->due = clock_.steadyNow() + interval;
    }
    // The thread may be waiting for a later due time, or with no deadline at all, and has to work
    // out its wait again.
    timerWake_.notify_all();
}

// Needed after moving a clock that is not the system's, because TimerLoop then waits without a
// deadline.
void CServiceContext::Core::WakeTimers() {
    {
        std::lock_guard lock(mutex_);  // the timer thread is either waiting or sees the new time
    }
    timerWake_.notify_all();
}

// Holds the lock throughout except while waiting and while running callbacks. Each pass finds the
// earliest due time, waits if it lies ahead, and otherwise collects and fires what is due.
void CServiceContext::Core::TimerLoop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        std::optional<std::chrono::steady_clock::time_point> next;
        for (const auto& [handle, object] : objects_) {
            if (object->kind == Kind::Timer) {
                const auto& t = static_cast<const Timer&>(*object);
                if (t.armed && (!next || t.due < *next)) {
                    next = t.due;
                }
            }
        }
        const auto now = clock_.steadyNow();
        if (!next || now < *next) {
            // A deadline makes sense only when the clock runs with real time; on another clock the
            // thread sleeps until notified.
            if (next && systemClock_) {
                timerWake_.wait_until(lock, *next);
            } else {
                timerWake_.wait(lock);
            }
            // Any wake-up, even a spurious one, starts over, so a stop, a new timer or a changed
            // due time is noticed.
            continue;
        }
        std::vector<std::shared_ptr<Timer>> due;
        for (const auto& [handle, object] : objects_) {
            if (object->kind != Kind::Timer) {
                continue;
            }
            auto t = std::static_pointer_cast<Timer>(object);
            if (t->armed && t->due <= now) {
                if (t->periodic) {
                    // Counting from the due time rather than from now avoids drift. With a 100 ms
                    // interval due at 1000, firing at 1030 sets 1100; firing at 1250 finds 1100
                    // already past and sets 1350.
                    t->due += t->interval;
                    if (t->due <= now) {
                        t->due = now + t->interval;  // fell behind: no burst of catch-up firings
                    }
                } else {
                    // Disarmed before the callback runs, so a callback that starts its own timer
                    // again is not undone.
                    t->armed = false;
                }
                due.push_back(std::move(t));
            }
        }
        // Callbacks run unlocked so that they can start, create or destroy timers; the shared
        // pointers in due keep these timers alive meanwhile.
        lock.unlock();
        for (const auto& t : due) {
            // The gate is asked for each timer just before its call, since earlier callbacks in
            // the batch may have taken a while.
            if (GatePass pass{t->gate}) {
                t->callback(t->ctx);
            }
        }
        // Drops the references before locking, so a timer destroyed meanwhile is not freed under
        // mutex_.
        due.clear();
        lock.lock();
    }
}

void* CServiceContext::TimerCreate(int periodic, TimerCallback callback, void* ctx) {
    return core_->TimerCreate(periodic, callback, ctx);
}

void CServiceContext::TimerDestroy(void* handle) {
    core_->Destroy(handle);
}

void CServiceContext::TimerStart(void* handle, std::chrono::milliseconds interval) {
    core_->TimerStart(handle, interval);
}

void CServiceContext::WakeTimers() {
    core_->WakeTimers();
}

void FillTimerEntries(HostInfo& info) {
    info.timer_create = [](void* user, std::int32_t periodic, QuiralTimerCb cb,
                           void* ctx) -> QuiralHostHandle {
        return user != nullptr && cb != nullptr ? Context(user)->TimerCreate(periodic, cb, ctx) : nullptr;
    };
    info.timer_destroy = DestroyHandle;
    info.timer_start = [](QuiralHostHandle timer, std::int32_t intervalMs) {
        if (auto core = CoreOf(timer)) {
            core->TimerStart(timer, std::chrono::milliseconds(intervalMs));
        }
    };
    info.timer_aux1 = [](QuiralHostHandle h, std::intptr_t v) -> std::int32_t {
        return Aux(h, "timer_aux1", v);
    };
    info.timer_aux2 = [](QuiralHostHandle h, std::intptr_t v) { Aux(h, "timer_aux2", v); };
}

}  // namespace host
