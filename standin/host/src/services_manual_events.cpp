// Manual events: triggered by any thread, reset and called back on the dispatch thread.

#include "service_core.h"

namespace host {

// The dispatch thread is started before the event gets its handle, so a trigger made as soon as
// this returns does not itself have to start a thread.
void* CServiceContext::Core::ManualCreate(ManualCallback callback, void* ctx) {
    auto event = std::make_shared<Manual>();
    event->callback = callback;
    event->ctx = ctx;
    {
        std::lock_guard lock(mutex_);
        StartDispatchLocked();
    }
    return Add(std::move(event));
}

// Triggers coalesce: three calls before the callback starts queue one work item and give one
// callback.
void CServiceContext::Core::ManualTrigger(void* handle) {
    {
        std::lock_guard lock(mutex_);
        auto event = FindLocked<Manual>(handle, Kind::Manual);
        // An unknown handle and an event that is already set both end here with nothing queued.
        if (!event || event->set) {
            return;
        }
        event->set = true;
        // The queue entry shares ownership, so the event outlives its handle until the work is
        // done.
        queue_.push_back(Work{std::move(event), 0});
    }
    dispatchWake_.notify_all();
}

bool CServiceContext::Core::ManualIsSet(void* handle) const {
    std::lock_guard lock(mutex_);
    auto event = FindLocked<Manual>(handle, Kind::Manual);
    return event && event->set;
}

// When the gate refuses the pass, no callback is made and the flag stays set. A granted pass is
// held until the callback has returned.
void CServiceContext::Core::FireManual(Manual& event) {
    GatePass pass{event.gate};
    if (!pass) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        event.set = false;  // reset before the callback: a trigger during it fires again
    }
    // Called without mutex_, so the callback may itself trigger, query or create events.
    event.callback(event.ctx);
}

void* CServiceContext::ManualCreate(ManualCallback callback, void* ctx) {
    return core_->ManualCreate(callback, ctx);
}

void CServiceContext::ManualDestroy(void* handle) {
    core_->Destroy(handle);
}

void CServiceContext::ManualTrigger(void* handle) {
    core_->ManualTrigger(handle);
}

bool CServiceContext::ManualIsSet(void* handle) const {
    return core_->ManualIsSet(handle);
}

void FillManualEventEntries(HostInfo& info) {
    info.manual_create = [](void* user, QuiralManualCb cb, void* ctx) -> QuiralHostHandle {
        // A null context or callback yields a null handle, so FireManual can call the callback
        // unchecked.
        return user != nullptr && cb != nullptr ? Context(user)->ManualCreate(cb, ctx) : nullptr;
    };
    info.manual_destroy = DestroyHandle;
    info.manual_trigger = [](QuiralHostHandle event) {
        if (auto core = CoreOf(event)) {
            core->ManualTrigger(event);
        }
    };
    info.manual_aux1 = [](QuiralHostHandle h, std::intptr_t v) -> std::int32_t {
        return Aux(h, "manual_aux1", v);
    };
}

}  // namespace host
