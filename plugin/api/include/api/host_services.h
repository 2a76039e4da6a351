#pragma once
// The adapter over the services that the host lends an instance through its HostInfo record
// (timers, manual events, and the I/O objects of host_io.h). One CHostServices exists per running
// instance; every object it creates owns one host handle and is owned by its caller.
//
// Threads: create operations and the objects' operations may be called from any thread, but an
// object's operations and its destruction are serialised by its owner (no lock here). Callbacks
// arrive on host threads; each runs the caller's function under the instance's name and lets no
// exception back into the host. The host calls no callback for an object after its destroy entry
// has returned; the plug-in waits for nothing itself.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "api/instance_name.h"
#include "api/plugin_abi.h"

namespace api {

// A caller's function stored with the instance name it runs under. The wrapper keeps its own copy
// of the name: a callback may still arrive while the adapter that named it is being replaced.
template <class Signature>
class CNamedFunction;

template <class R, class... Args>
class CNamedFunction<R(Args...)> {
  public:
    CNamedFunction() = default;
    CNamedFunction(const std::string* name, std::function<R(Args...)> function)
        : name_(name != nullptr ? *name : std::string()), function_(std::move(function)) {}

    explicit operator bool() const { return static_cast<bool>(function_); }

    // Runs the function under the holder's name and puts the thread's previous name back, also
    // when it throws. An empty function throws std::bad_function_call.
    R operator()(Args... args) const {
        ScopedInstanceName scope(name_.c_str());
        return function_(std::forward<Args>(args)...);
    }

  private:
    std::string name_;
    std::function<R(Args...)> function_;
};

class CHostTimer;
class CHostManualEvent;
class CHostHttpClient;
class CHostFsWatch;
class CHostFileRead;
class CHostServer;
class CHostEventSocket;

// Function of a file-system watch: (host's change kind, path relative to the watched folder).
using FsWatchFunction = std::function<void(std::int32_t kind, const std::filesystem::path& path)>;

class CHostServices {
  public:
    // host: the instance's HostInfo (the host's, outlives the adapter); user: the host context of
    // StartUpdate; instanceName: the instance's log header text.
    CHostServices(const HostInfo* host, void* user, std::string instanceName);
    virtual ~CHostServices();
    CHostServices(const CHostServices&) = delete;
    CHostServices& operator=(const CHostServices&) = delete;

    // service_call1/2 (user, a, b, c), answer unchanged.
    virtual std::intptr_t ServiceCall1(std::intptr_t a, std::intptr_t b, std::intptr_t c);
    virtual std::intptr_t ServiceCall2(std::intptr_t a, std::intptr_t b, std::intptr_t c);
    // A timer that runs `function` on each firing; flag goes to timer_create (true: periodic).
    // The adapter must outlive the timer.
    virtual std::unique_ptr<CHostTimer> CreateTimer(std::function<void()> function, bool flag);
    // A manual event that runs `function` once per delivered trigger. The adapter must outlive it.
    virtual std::unique_ptr<CHostManualEvent> CreateManualEvent(std::function<void()> function);
    virtual std::unique_ptr<CHostHttpClient> CreateHttpClient();
    // Null when the host offers no watch entry or refuses the watch. The adapter must outlive it.
    virtual std::unique_ptr<CHostFsWatch> CreateFsWatch(const std::filesystem::path& path, bool recurse,
                                                        FsWatchFunction function);
    virtual std::unique_ptr<CHostFileRead> CreateFileRead();
    virtual std::unique_ptr<CHostServer> CreateServer();
    virtual std::unique_ptr<CHostEventSocket> CreateEventSocket();
    // Four operations without effect, kept in their places.
    virtual void Reserved11() {}
    virtual void Reserved12() {}
    virtual void Reserved13() {}
    virtual void Reserved14() {}

    const HostInfo* Host() const { return host_; }
    void* User() const { return user_; }
    const std::string& InstanceName() const { return instanceName_; }

  private:
    const HostInfo* host_;
    void* user_;
    std::string instanceName_;
};

// A host timer. Its handle comes from timer_create in the constructor; a null handle stays stored
// and is passed on as it is. An entry that the host left empty is not called: without
// timer_create the timer has no handle (logged at ERROR), and Aux1 answers false.
class CHostTimer {
  public:
    CHostTimer(const HostInfo* host, void* user, bool flag, CNamedFunction<void()> function);
    // timer_destroy when the handle is not null: no firing after this returns.
    virtual ~CHostTimer();
    CHostTimer(const CHostTimer&) = delete;
    CHostTimer& operator=(const CHostTimer&) = delete;

    // timer_start (handle, value): the interval in the host's unit (milliseconds).
    virtual void Start(std::int32_t value);
    virtual bool Aux1(std::intptr_t value);
    virtual void Aux2(std::intptr_t value);
    // [host-thread] Runs the function when one is set.
    virtual void Fire();

    QuiralHostHandle Handle() const { return handle_; }

  private:
    CNamedFunction<void()> function_;
    const HostInfo* host_;
    QuiralHostHandle handle_ = nullptr;
};

// A host manual event: each Trigger asks the host for one call of the function. Entries that the
// host left empty are not called, as for the timer.
class CHostManualEvent {
  public:
    CHostManualEvent(const HostInfo* host, void* user, CNamedFunction<void()> function);
    // manual_destroy when the handle is not null: no call after this returns.
    virtual ~CHostManualEvent();
    CHostManualEvent(const CHostManualEvent&) = delete;
    CHostManualEvent& operator=(const CHostManualEvent&) = delete;

    virtual void Trigger();
    virtual bool Aux1(std::intptr_t value);
    // [host-thread] Runs the function when one is set.
    virtual void Fire();

    QuiralHostHandle Handle() const { return handle_; }

  private:
    CNamedFunction<void()> function_;
    const HostInfo* host_;
    QuiralHostHandle handle_ = nullptr;
};

// The callbacks handed to the host's timer and manual-event entries (ctx: the object).
void timer_cb(void* ctx);
void manual_cb(void* ctx);

}  // namespace api
