#pragma once

// The inside of the stand-in host's services: the objects that the service entries create, the
// gate that orders their callbacks against their destruction, and the core that one
// CServiceContext shares with its threads. services.cpp holds what the families share (objects and
// handles, the dispatch thread, the auxiliary records, the filling of the host record); each
// service family of the record has a file of its own: services_timers.cpp, services_manual_events.cpp,
// services_event_sockets.cpp, services_folder_watch.cpp, services_file_reads.cpp, services_http.cpp,
// services_servers.cpp.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/services.h"
#include "platform/folder_watch.h"
#include "platform/loopback_socket.h"

namespace host {

// Admits callbacks until closed; Close waits for the callbacks running on other threads and lets
// one running on the closing thread finish by itself (a callback may destroy its own object).
class CallbackGate {
  public:
    bool Enter() {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        inside_.push_back(std::this_thread::get_id());
        return true;
    }

    void Leave() {
        std::lock_guard lock(mutex_);
        auto it = std::find(inside_.begin(), inside_.end(), std::this_thread::get_id());
        if (it != inside_.end()) {
            inside_.erase(it);
        }
        changed_.notify_all();
    }

    void Close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        const auto me = std::this_thread::get_id();
        changed_.wait(lock, [&] {
            return std::all_of(inside_.begin(), inside_.end(), [&](std::thread::id id) { return id == me; });
        });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    std::vector<std::thread::id> inside_;
};

// Enter on construction, Leave on destruction when entered.
class GatePass {
  public:
    explicit GatePass(CallbackGate& gate) : gate_(gate), entered_(gate.Enter()) {}
    ~GatePass() {
        if (entered_) {
            gate_.Leave();
        }
    }
    GatePass(const GatePass&) = delete;
    GatePass& operator=(const GatePass&) = delete;
    explicit operator bool() const { return entered_; }

  private:
    CallbackGate& gate_;
    bool entered_;
};

enum class Kind {
    Timer,
    Manual,
    FsWatch,
    FileRead,
    Http,
    Server,
    EventSocket,
};

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
    CallbackGate gate;
};

struct Timer final : Object {
    Timer() : Object(Kind::Timer) {}
    TimerCallback callback = nullptr;
    void* ctx = nullptr;
    bool periodic = true;
    // Guarded by the core's mutex.
    bool armed = false;
    std::chrono::nanoseconds interval{0};
    std::chrono::steady_clock::time_point due;
};

struct Manual final : Object {
    Manual() : Object(Kind::Manual) {}
    ManualCallback callback = nullptr;
    void* ctx = nullptr;
    bool set = false;  // guarded by the core's mutex
};

struct FsWatch final : Object {
    FsWatch() : Object(Kind::FsWatch) {}
    FsCallback callback = nullptr;
    void* ctx = nullptr;
    // Opened before the watch is published, then used only by the watch thread.
    std::unique_ptr<platform::FolderWatch> watch;
};

struct ReadRequest {
    std::uint64_t id = 0;
    std::string path;
    FileReadCallback callback = nullptr;
    void* ctx = nullptr;
};

struct FileRead final : Object {
    FileRead() : Object(Kind::FileRead) {}
    std::deque<ReadRequest> pending;  // guarded by the core's mutex
};

struct HttpPending {
    std::uint64_t id = 0;
    int entry = 1;
    HttpCallback callback = nullptr;
    void* ctx = nullptr;
};

struct Http final : Object {
    Http() : Object(Kind::Http) {}
    std::deque<HttpPending> pending;  // guarded by the core's mutex
};

struct Server final : Object {
    Server() : Object(Kind::Server) {}
    ~Server() override {
        for (platform::SocketHandle s : sockets) {
            platform::closeSocket(s);
        }
    }
    // Guarded by the core's mutex.
    AcceptCallback accept = nullptr;
    ServerErrorCallback error = nullptr;
    void* ctx = nullptr;
    std::vector<platform::SocketHandle> sockets;  // listening, guarded by the core's mutex
};

struct EventSocket final : Object {
    EventSocket() : Object(Kind::EventSocket) {}
    // Guarded by the core's mutex.
    bool open = false;
    EventSocketCallback callback = nullptr;
    void* ctx = nullptr;
};

struct Work {
    std::shared_ptr<Object> object;
    std::uint64_t readId = 0;  // 0: a manual event's firing
};

// A loopback address and port to listen on.
struct Endpoint {
    platform::IpAddress address;
    std::uint16_t port = 0;
};

// Every live handle of every context, so that an entry that gets only a handle finds its context
// and ignores a handle whose context is gone.
struct HandleRegistry {
    std::mutex mutex;
    std::unordered_map<void*, std::weak_ptr<CServiceContext::Core>> cores;
};

// The registry of every context's handles; never destroyed: entries may come at exit.
HandleRegistry& Registry();
// The core of a live handle; null for a null handle and for one whose context is gone.
std::shared_ptr<CServiceContext::Core> CoreOf(void* handle);

class CServiceContext::Core : public std::enable_shared_from_this<Core> {
  public:
    explicit Core(platform::IClock* clock);
    ~Core();

    // ---- objects ----

    // Destroys every live object as its destroy entry would, then ends the threads.
    void Shutdown();

    template <class T>
    T* Add(std::shared_ptr<T> object) {
        T* raw = object.get();
        {
            std::lock_guard lock(mutex_);
            objects_.emplace(raw, std::move(object));
        }
        auto& r = Registry();
        std::lock_guard lock(r.mutex);
        r.cores[raw] = weak_from_this();
        return raw;
    }

    template <class T>
    std::shared_ptr<T> Find(void* handle, Kind kind) const {
        std::lock_guard lock(mutex_);
        return FindLocked<T>(handle, kind);
    }

    template <class T>
    std::shared_ptr<T> FindLocked(void* handle, Kind kind) const {
        auto it = objects_.find(handle);
        if (it == objects_.end() || it->second->kind != kind) {
            return nullptr;
        }
        return std::static_pointer_cast<T>(it->second);
    }

    void Destroy(void* handle);
    std::size_t LiveObjects() const;

    // ---- timers (services_timers.cpp) ----

    void* TimerCreate(int periodic, TimerCallback callback, void* ctx);
    void TimerStart(void* handle, std::chrono::milliseconds interval);
    void WakeTimers();
    void TimerLoop();

    // ---- the dispatch thread: manual events and file reads ----

    void StartDispatchLocked();
    void DispatchLoop();

    // ---- manual events (services_manual_events.cpp) ----

    void* ManualCreate(ManualCallback callback, void* ctx);
    void ManualTrigger(void* handle);
    bool ManualIsSet(void* handle) const;
    void FireManual(Manual& event);

    // ---- file reads (services_file_reads.cpp) ----

    void* FileReadCreate();
    void FileReadStart(void* handle, const std::string& path, FileReadCallback callback, void* ctx);
    void AnswerRead(FileRead& read, std::uint64_t id);

    // ---- file-system watch (services_folder_watch.cpp) ----

    void* FsWatchCreate(const std::filesystem::path& folder, bool recurse, FsCallback callback, void* ctx);
    void WatchLoop();
    static void Report(FsWatch& watch, const platform::FolderChange& change);

    // ---- HTTP (services_http.cpp) ----

    void HttpRequest(void* handle, int entry, const char* method, const char* url, const char* const* headers,
                     HttpCallback callback, void* ctx);
    bool AnswerHttp(std::uint64_t id, const HttpAnswer& answer);
    std::vector<HttpRequestRecord> HttpRequests() const;

    // ---- servers (services_servers.cpp) ----

    // Binds the loopback sockets, publishes them to the network thread; 1 on success.
    int PublishListen(void* handle, std::vector<Endpoint> endpoints, AcceptCallback accept,
                      ServerErrorCallback error, void* ctx, ServerListenRecord record);
    void NetLoop();
    void Accept(Server& server, platform::SocketHandle listening);
    std::vector<ServerListenRecord> ServerListens() const;

    // ---- event sockets (services_event_sockets.cpp) ----

    void EventSocketOpen(void* handle, std::uint64_t value64, std::uint32_t value32,
                         EventSocketCallback callback, void* ctx);
    void EventSocketSend(void* handle, const void* data, std::size_t size);
    bool DeliverEventSocket(void* handle, std::int32_t kind, const std::string& data);
    std::vector<EventSocketRecord> EventSocketCalls() const;

    // ---- auxiliary entries ----

    int RecordAux(AuxCall call);
    void SetAuxAnswer(int answer);
    std::vector<AuxCall> AuxCalls() const;

  private:
    platform::IClock& clock_;
    const bool systemClock_;

    mutable std::mutex mutex_;  // never held while a callback runs
    std::unordered_map<void*, std::shared_ptr<Object>> objects_;
    bool stop_ = false;
    std::uint64_t nextId_ = 0;

    std::condition_variable timerWake_;
    std::condition_variable dispatchWake_;
    std::deque<Work> queue_;
    platform::Waker watchWaker_;
    platform::Waker netWaker_;

    std::vector<HttpRequestRecord> httpLog_;
    std::vector<ServerListenRecord> listenLog_;
    std::vector<EventSocketRecord> eventLog_;
    std::vector<AuxCall> auxLog_;
    int auxAnswer_ = 0;

    std::thread timerThread_;
    std::thread dispatchThread_;
    std::thread watchThread_;
    std::thread netThread_;
};

// ---- what the service entries of every family share (services.cpp) ----

CServiceContext* Context(void* user);
// Records an auxiliary entry's call on the handle's context; its answer, 0 for a dead handle.
int Aux(void* handle, const char* entry, std::intptr_t value);
void AuxTexts(void* handle, const char* entry, const char* a, const char* b);
void DestroyHandle(void* handle);

// Each family fills its own entries of the host record.
void FillTimerEntries(HostInfo& info);
void FillManualEventEntries(HostInfo& info);
void FillHttpEntries(HostInfo& info);
void FillFolderWatchEntries(HostInfo& info);
void FillFileReadEntries(HostInfo& info);
void FillServerEntries(HostInfo& info);
void FillEventSocketEntries(HostInfo& info);

}  // namespace host
