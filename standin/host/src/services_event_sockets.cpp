// Event sockets: opens and sends are recorded; a test delivers what the socket receives.

#include "service_core.h"

namespace host {

// Marks the socket open and logs the call under one lock, so a delivery never sees the open flag
// without its callback and context. Opening again replaces both and adds another record. A handle
// that is unknown or of another kind changes nothing and leaves no record.
void CServiceContext::Core::EventSocketOpen(void* handle, std::uint64_t value64, std::uint32_t value32,
                                            EventSocketCallback callback, void* ctx) {
    std::lock_guard lock(mutex_);
    auto socket = FindLocked<EventSocket>(handle, Kind::EventSocket);
    if (!socket) {
        return;
    }
    socket->open = true;
    socket->callback = callback;
    socket->ctx = ctx;
    eventLog_.push_back(EventSocketRecord{handle, "eventsock_open", value64, value32, {}});
}

// Asks only that the socket exists, not that it is open, so a send before the open is recorded
// too.
void CServiceContext::Core::EventSocketSend(void* handle, const void* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    if (!FindLocked<EventSocket>(handle, Kind::EventSocket)) {
        return;
    }
    // The size decides the length, so zero bytes inside the data are kept. Null data becomes an
    // empty string whatever the size, because a std::string must not be built from a null pointer
    // with a length.
    std::string bytes = data != nullptr ? std::string(static_cast<const char*>(data), size) : std::string();
    eventLog_.push_back(EventSocketRecord{handle, "eventsock_send", 0, 0, std::move(bytes)});
}

// Runs the callback on the calling thread and returns true once it has come back. False means that
// no callback ran: the handle is unknown, the socket is being destroyed, or it was never opened.
bool CServiceContext::Core::DeliverEventSocket(void* handle, std::int32_t kind, const std::string& data) {
    auto socket = Find<EventSocket>(handle, Kind::EventSocket);
    if (!socket) {
        return false;
    }
    // The pass is held until the function returns, so it covers the callback as well as the lookup
    // before it.
    GatePass pass{socket->gate};
    if (!pass) {
        return false;
    }
    EventSocketCallback callback = nullptr;
    void* ctx = nullptr;
    {
        // Callback and context are copied as a pair under the lock and used after it is released.
        // The callback can then send on the socket or open it again, both of which take mutex_.
        std::lock_guard lock(mutex_);
        if (!socket->open) {
            return false;
        }
        callback = socket->callback;
        ctx = socket->ctx;
    }
    callback(ctx, kind, data.data(), data.size());
    return true;
}

std::vector<EventSocketRecord> CServiceContext::Core::EventSocketCalls() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so later opens and sends do not alter what the caller holds.
    return eventLog_;
}

void* CServiceContext::EventSocketCreate() {
    return core_->Add(std::make_shared<EventSocket>());
}

void CServiceContext::EventSocketDestroy(void* handle) {
    core_->Destroy(handle);
}

void CServiceContext::EventSocketOpen(void* handle, std::uint64_t value64, std::uint32_t value32,
                                      EventSocketCallback callback, void* ctx) {
    core_->EventSocketOpen(handle, value64, value32, callback, ctx);
}

void CServiceContext::EventSocketSend(void* handle, const void* data, std::size_t size) {
    core_->EventSocketSend(handle, data, size);
}

bool CServiceContext::DeliverEventSocket(void* handle, std::int32_t kind, const std::string& data) {
    return core_->DeliverEventSocket(handle, kind, data);
}

std::vector<EventSocketRecord> CServiceContext::EventSocketCalls() const {
    return core_->EventSocketCalls();
}

void FillEventSocketEntries(HostInfo& info) {
    info.eventsock_create = [](void* user) -> QuiralHostHandle {
        return user != nullptr ? Context(user)->EventSocketCreate() : nullptr;
    };
    info.eventsock_destroy = DestroyHandle;
    info.eventsock_aux1 = [](QuiralHostHandle h, std::intptr_t v) -> std::int32_t {
        return Aux(h, "eventsock_aux1", v);
    };
    info.eventsock_open = [](QuiralHostHandle sock, std::int64_t value1, std::int32_t value2,
                             QuiralEventSockCb cb, void* ctx) {
        // A null callback is dropped here without a record. DeliverEventSocket relies on that: it
        // calls the callback of an open socket without testing it.
        if (auto core = CoreOf(sock); core && cb != nullptr) {
            // The casts keep the bits and drop the sign: a value1 of -1 is recorded as
            // 18446744073709551615, a value2 of -1 as 4294967295.
            core->EventSocketOpen(sock, static_cast<std::uint64_t>(value1),
                                  static_cast<std::uint32_t>(value2), cb, ctx);
        }
    };
    info.eventsock_send = [](QuiralHostHandle sock, const char* data, std::size_t size) {
        if (auto core = CoreOf(sock)) {
            core->EventSocketSend(sock, data, size);
        }
    };
    info.eventsock_aux2 = [](QuiralHostHandle h, std::intptr_t v) { Aux(h, "eventsock_aux2", v); };
}

}  // namespace host
