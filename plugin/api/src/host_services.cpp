/*
 * Adapts the host's service table into C++ objects: timers and manual events are implemented here,
 * and the remaining factories build the I/O wrappers. CHostServices passes each object the host
 * table, the user pointer and the instance name. A timer or manual event registers itself as the
 * callback context; the host later calls the static callback, which calls Fire and so the stored
 * function. Exceptions inside callbacks are reported through LogHostCallbackFailure, as none may
 * reach the host.
 */
#include "api/host_services.h"

#include <string>

#include "api/host_io.h"
#include "api/host_services_guard.h"
#include "logcore/logger.h"

namespace api {

void LogHostCallbackFailure(const char* callback, const char* what) noexcept {
    try {
        std::string text = callback;
        // With a message the line reads like "timer_cb: unexpected exception: bad allocation";
        // null stands for an exception that offers no text.
        if (what != nullptr) {
            text += ": unexpected exception: ";
            text += what;
        } else {
            text += ": unexpected unknown exception";
        }
        // Straight to the main logger: a callback runs on a host thread, not the audio thread.
        logcore::log(0, logcore::kError, __FILE__, __LINE__, callback, text);
    } catch (...) {
        // Nothing may leave a callback, not even a failure to log.
    }
}

namespace {

// A host that leaves a service entry empty gets objects that do nothing; the instance says so once
// per object, as the folder watch does.
void LogMissingEntry(const char* object, const char* text) {
    logcore::log(0, logcore::kError, __FILE__, __LINE__, object, text);
}

}  // namespace

// ---- adapter ----

CHostServices::CHostServices(const HostInfo* host, void* user, std::string instanceName)
    : host_(host), user_(user), instanceName_(std::move(instanceName)) {}

CHostServices::~CHostServices() = default;

std::intptr_t CHostServices::ServiceCall1(std::intptr_t a, std::intptr_t b, std::intptr_t c) {
    // Called without a null test, so both service call entries must be filled in by the host.
    return host_->service_call1(user_, a, b, c);
}

std::intptr_t CHostServices::ServiceCall2(std::intptr_t a, std::intptr_t b, std::intptr_t c) {
    return host_->service_call2(user_, a, b, c);
}

std::unique_ptr<CHostTimer> CHostServices::CreateTimer(std::function<void()> function, bool flag) {
    return std::make_unique<CHostTimer>(host_, user_, flag,
                                        CNamedFunction<void()>(&instanceName_, std::move(function)));
}

std::unique_ptr<CHostManualEvent> CHostServices::CreateManualEvent(std::function<void()> function) {
    return std::make_unique<CHostManualEvent>(host_, user_,
                                              CNamedFunction<void()>(&instanceName_, std::move(function)));
}

std::unique_ptr<CHostHttpClient> CHostServices::CreateHttpClient() {
    return std::make_unique<CHostHttpClient>(host_, user_, instanceName_);
}

// Returns null when the host gave no handle, so callers must test the result. Timers and manual
// events differ: their factories return an object that logs the absent entry and does nothing.
std::unique_ptr<CHostFsWatch> CHostServices::CreateFsWatch(const std::filesystem::path& path, bool recurse,
                                                           FsWatchFunction function) {
    auto watch =
        std::make_unique<CHostFsWatch>(host_, user_, path, recurse,
                                       CNamedFunction<void(std::int32_t, const std::filesystem::path&)>(
                                           &instanceName_, std::move(function)));
    // The rejected watch is destroyed on return; with a null handle its destructor makes no host
    // call.
    if (watch->Handle() == nullptr) {
        return nullptr;
    }
    return watch;
}

std::unique_ptr<CHostFileRead> CHostServices::CreateFileRead() {
    return std::make_unique<CHostFileRead>(host_, user_, instanceName_);
}

std::unique_ptr<CHostServer> CHostServices::CreateServer() {
    return std::make_unique<CHostServer>(host_, user_, instanceName_);
}

std::unique_ptr<CHostEventSocket> CHostServices::CreateEventSocket() {
    return std::make_unique<CHostEventSocket>(host_, user_, instanceName_);
}

// ---- timer ----

CHostTimer::CHostTimer(const HostInfo* host, void* user, bool flag, CNamedFunction<void()> function)
    : function_(std::move(function)), host_(host) {
    // The function is stored before the host can fire.
    if (host_->timer_create != nullptr) {
        // The host keeps this address as the callback context, so the timer must stay at one place
        // in memory while the handle lives; creating it through make_unique ensures that.
        handle_ = host_->timer_create(user, flag ? 1 : 0, &timer_cb, this);
    } else {
        LogMissingEntry("CHostTimer", "Internal error, timers not supported with this host");
    }
}

CHostTimer::~CHostTimer() {
    // Runs before function_ is destroyed, so the host timer is given up while the function it
    // would call still exists.
    if (handle_ != nullptr && host_->timer_destroy != nullptr) {
        host_->timer_destroy(handle_);
    }
}

void CHostTimer::Start(std::int32_t value) {
    if (host_->timer_start != nullptr) {
        host_->timer_start(handle_, value);
    }
}

bool CHostTimer::Aux1(std::intptr_t value) {
    // An absent entry and a host answer of 0 both give false.
    return host_->timer_aux1 != nullptr && host_->timer_aux1(handle_, value) != 0;
}

void CHostTimer::Aux2(std::intptr_t value) {
    if (host_->timer_aux2 != nullptr) {
        host_->timer_aux2(handle_, value);
    }
}

void CHostTimer::Fire() {
    // A timer may be created with an empty function; firing it then does nothing.
    if (function_) {
        function_();
    }
}

// ---- manual event ----

CHostManualEvent::CHostManualEvent(const HostInfo* host, void* user, CNamedFunction<void()> function)
    : function_(std::move(function)), host_(host) {
    if (host_->manual_create != nullptr) {
        // As with the timer, function_ is already set here, so an early manual_cb finds it ready.
        handle_ = host_->manual_create(user, &manual_cb, this);
    } else {
        LogMissingEntry("CHostManualEvent", "Internal error, manual events not supported with this host");
    }
}

CHostManualEvent::~CHostManualEvent() {
    if (handle_ != nullptr && host_->manual_destroy != nullptr) {
        host_->manual_destroy(handle_);
    }
}

// Only asks the host to signal. The stored function runs when the host calls manual_cb, not
// directly from here.
void CHostManualEvent::Trigger() {
    if (host_->manual_trigger != nullptr) {
        host_->manual_trigger(handle_);
    }
}

bool CHostManualEvent::Aux1(std::intptr_t value) {
    return host_->manual_aux1 != nullptr && host_->manual_aux1(handle_, value) != 0;
}

void CHostManualEvent::Fire() {
    if (function_) {
        function_();
    }
}

// ---- callbacks ----

void timer_cb(void* ctx) {
    // The context must be the CHostTimer pointer given to timer_create, and that object must still
    // be alive when the host calls.
    GuardHostCallback("timer_cb", [&] { static_cast<CHostTimer*>(ctx)->Fire(); });
}

void manual_cb(void* ctx) {
    // Mirrors timer_cb for the pointer given to manual_create; the two contexts are not
    // interchangeable.
    GuardHostCallback("manual_cb", [&] { static_cast<CHostManualEvent*>(ctx)->Fire(); });
}

}  // namespace api
