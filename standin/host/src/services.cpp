#include "host/services.h"

#include "platform/folder_watch.h"
#include "platform/loopback_socket.h"
#include "platform/text.h"
#include "platform/whole_file.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace host
{
namespace
{

static_assert(kFsAdded == static_cast<std::int32_t>(platform::FolderChangeKind::kAdded) &&
                  kFsRemoved == static_cast<std::int32_t>(platform::FolderChangeKind::kRemoved) &&
                  kFsModified == static_cast<std::int32_t>(platform::FolderChangeKind::kModified) &&
                  kFsRenamedOld == static_cast<std::int32_t>(platform::FolderChangeKind::kRenamedOld) &&
                  kFsRenamedNew == static_cast<std::int32_t>(platform::FolderChangeKind::kRenamedNew),
              "the watch reports the platform's change kinds unchanged");

// Admits callbacks until closed; Close waits for the callbacks running on other threads and lets
// one running on the closing thread finish by itself (a callback may destroy its own object).
class CallbackGate
{
  public:
    bool Enter()
    {
        std::lock_guard lock(mutex_);
        if (closed_)
        {
            return false;
        }
        inside_.push_back(std::this_thread::get_id());
        return true;
    }

    void Leave()
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(inside_.begin(), inside_.end(), std::this_thread::get_id());
        if (it != inside_.end())
        {
            inside_.erase(it);
        }
        changed_.notify_all();
    }

    void Close()
    {
        std::unique_lock lock(mutex_);
        closed_ = true;
        const auto me = std::this_thread::get_id();
        changed_.wait(lock,
                      [&] {
                          return std::all_of(inside_.begin(), inside_.end(),
                                             [&](std::thread::id id) { return id == me; });
                      });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    std::vector<std::thread::id> inside_;
};

// Enter on construction, Leave on destruction when entered.
class GatePass
{
  public:
    explicit GatePass(CallbackGate& gate) : gate_(gate), entered_(gate.Enter()) {}
    ~GatePass()
    {
        if (entered_)
        {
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

enum class Kind
{
    Timer,
    Manual,
    FsWatch,
    FileRead,
    Http,
    Server,
    EventSocket,
};

struct Object
{
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
    CallbackGate gate;
};

struct Timer final : Object
{
    Timer() : Object(Kind::Timer) {}
    TimerCallback callback = nullptr;
    void* ctx = nullptr;
    bool periodic = true;
    // Guarded by the core's mutex.
    bool armed = false;
    std::chrono::nanoseconds interval{0};
    std::chrono::steady_clock::time_point due;
};

struct Manual final : Object
{
    Manual() : Object(Kind::Manual) {}
    ManualCallback callback = nullptr;
    void* ctx = nullptr;
    bool set = false;  // guarded by the core's mutex
};

struct FsWatch final : Object
{
    FsWatch() : Object(Kind::FsWatch) {}
    FsCallback callback = nullptr;
    void* ctx = nullptr;
    // Opened before the watch is published, then used only by the watch thread.
    std::unique_ptr<platform::FolderWatch> watch;
};

struct ReadRequest
{
    std::uint64_t id = 0;
    std::string path;
    FileReadCallback callback = nullptr;
    void* ctx = nullptr;
};

struct FileRead final : Object
{
    FileRead() : Object(Kind::FileRead) {}
    std::deque<ReadRequest> pending;  // guarded by the core's mutex
};

struct HttpPending
{
    std::uint64_t id = 0;
    int entry = 1;
    HttpCallback callback = nullptr;
    void* ctx = nullptr;
};

struct Http final : Object
{
    Http() : Object(Kind::Http) {}
    std::deque<HttpPending> pending;  // guarded by the core's mutex
};

struct Server final : Object
{
    Server() : Object(Kind::Server) {}
    ~Server() override
    {
        for (platform::SocketHandle s : sockets)
        {
            platform::closeSocket(s);
        }
    }
    // Guarded by the core's mutex.
    AcceptCallback accept = nullptr;
    ServerErrorCallback error = nullptr;
    void* ctx = nullptr;
    std::vector<platform::SocketHandle> sockets;  // listening, guarded by the core's mutex
};

struct EventSocket final : Object
{
    EventSocket() : Object(Kind::EventSocket) {}
    // Guarded by the core's mutex.
    bool open = false;
    EventSocketCallback callback = nullptr;
    void* ctx = nullptr;
};

struct Work
{
    std::shared_ptr<Object> object;
    std::uint64_t readId = 0;  // 0: a manual event's firing
};

// A loopback address and port to listen on.
struct Endpoint
{
    platform::IpAddress address;
    std::uint16_t port = 0;
};

}  // namespace

namespace
{

// Every live handle of every context, so that an entry that gets only a handle finds its context
// and ignores a handle whose context is gone.
struct HandleRegistry
{
    std::mutex mutex;
    std::unordered_map<void*, std::weak_ptr<CServiceContext::Core>> cores;
};

HandleRegistry& Registry()
{
    static HandleRegistry* registry = new HandleRegistry;  // never destroyed: entries may come at exit
    return *registry;
}

std::shared_ptr<CServiceContext::Core> CoreOf(void* handle)
{
    if (handle == nullptr)
    {
        return nullptr;
    }
    auto& r = Registry();
    std::lock_guard lock(r.mutex);
    auto it = r.cores.find(handle);
    return it != r.cores.end() ? it->second.lock() : nullptr;
}

}  // namespace

class CServiceContext::Core : public std::enable_shared_from_this<Core>
{
  public:
    explicit Core(platform::IClock* clock)
        : clock_(clock != nullptr ? *clock : platform::systemClock()), systemClock_(clock == nullptr)
    {
    }

    ~Core()
    {
        for (std::thread* t : {&timerThread_, &dispatchThread_, &watchThread_, &netThread_})
        {
            if (t->joinable())
            {
                t->detach();
            }
        }
    }

    void Shutdown()
    {
        std::vector<void*> handles;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [handle, object] : objects_)
            {
                handles.push_back(handle);
            }
        }
        for (void* handle : handles)
        {
            Destroy(handle);
        }
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        timerWake_.notify_all();
        dispatchWake_.notify_all();
        watchWaker_.wake();
        netWaker_.wake();
        const auto me = std::this_thread::get_id();
        for (std::thread* t : {&timerThread_, &dispatchThread_, &watchThread_, &netThread_})
        {
            if (t->joinable())
            {
                if (t->get_id() == me)
                {
                    t->detach();  // the thread holds the core alive and ends after this callback
                }
                else
                {
                    t->join();
                }
            }
        }
    }

    // ---- objects ----

    template <class T>
    T* Add(std::shared_ptr<T> object)
    {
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
    std::shared_ptr<T> Find(void* handle, Kind kind) const
    {
        std::lock_guard lock(mutex_);
        return FindLocked<T>(handle, kind);
    }

    template <class T>
    std::shared_ptr<T> FindLocked(void* handle, Kind kind) const
    {
        auto it = objects_.find(handle);
        if (it == objects_.end() || it->second->kind != kind)
        {
            return nullptr;
        }
        return std::static_pointer_cast<T>(it->second);
    }

    void Destroy(void* handle)
    {
        std::shared_ptr<Object> object;
        {
            std::lock_guard lock(mutex_);
            auto it = objects_.find(handle);
            if (it == objects_.end())
            {
                return;
            }
            object = std::move(it->second);
            objects_.erase(it);
            {
                auto& r = Registry();
                std::lock_guard registryLock(r.mutex);
                r.cores.erase(handle);
            }
            if (object->kind == Kind::Timer)
            {
                static_cast<Timer&>(*object).armed = false;
            }
        }
        if (object->kind == Kind::FsWatch)
        {
            watchWaker_.wake();
        }
        if (object->kind == Kind::Server)
        {
            netWaker_.wake();
        }
        object->gate.Close();
        // Nobody else can answer now: whatever is still pending is answered here.
        if (object->kind == Kind::FileRead)
        {
            std::deque<ReadRequest> pending;
            {
                std::lock_guard lock(mutex_);
                pending.swap(static_cast<FileRead&>(*object).pending);
            }
            for (const ReadRequest& r : pending)
            {
                r.callback(r.ctx, 0, nullptr, 0, "read cancelled");
            }
        }
        if (object->kind == Kind::Http)
        {
            std::deque<HttpPending> pending;
            {
                std::lock_guard lock(mutex_);
                pending.swap(static_cast<Http&>(*object).pending);
            }
            for (const HttpPending& p : pending)
            {
                // Entry 1 knows only 0 = failed; entry 2 has 2 = cancelled.
                p.callback(p.ctx, p.entry == 1 ? 0 : 2, 0, nullptr, nullptr, 0, "request cancelled");
            }
        }
    }

    std::size_t LiveObjects() const
    {
        std::lock_guard lock(mutex_);
        return objects_.size();
    }

    // ---- timers ----

    void* TimerCreate(int periodic, TimerCallback callback, void* ctx)
    {
        auto timer = std::make_shared<Timer>();
        timer->callback = callback;
        timer->ctx = ctx;
        timer->periodic = periodic != 0;
        {
            std::lock_guard lock(mutex_);
            if (!timerThread_.joinable())
            {
                timerThread_ = std::thread([self = shared_from_this()] { self->TimerLoop(); });
            }
        }
        return Add(std::move(timer));
    }

    void TimerStart(void* handle, std::chrono::milliseconds interval)
    {
        {
            std::lock_guard lock(mutex_);
            auto timer = FindLocked<Timer>(handle, Kind::Timer);
            if (!timer)
            {
                return;
            }
            timer->armed = interval.count() > 0;
            timer->interval = interval;
            timer->due = clock_.steadyNow() + interval;
        }
        timerWake_.notify_all();
    }

    void WakeTimers()
    {
        {
            std::lock_guard lock(mutex_);  // the timer thread is either waiting or sees the new time
        }
        timerWake_.notify_all();
    }

    void TimerLoop()
    {
        std::unique_lock lock(mutex_);
        while (!stop_)
        {
            std::optional<std::chrono::steady_clock::time_point> next;
            for (const auto& [handle, object] : objects_)
            {
                if (object->kind == Kind::Timer)
                {
                    const auto& t = static_cast<const Timer&>(*object);
                    if (t.armed && (!next || t.due < *next))
                    {
                        next = t.due;
                    }
                }
            }
            const auto now = clock_.steadyNow();
            if (!next || now < *next)
            {
                if (next && systemClock_)
                {
                    timerWake_.wait_until(lock, *next);
                }
                else
                {
                    timerWake_.wait(lock);
                }
                continue;
            }
            std::vector<std::shared_ptr<Timer>> due;
            for (const auto& [handle, object] : objects_)
            {
                if (object->kind != Kind::Timer)
                {
                    continue;
                }
                auto t = std::static_pointer_cast<Timer>(object);
                if (t->armed && t->due <= now)
                {
                    if (t->periodic)
                    {
                        t->due += t->interval;
                        if (t->due <= now)
                        {
                            t->due = now + t->interval;  // fell behind: no burst of catch-up firings
                        }
                    }
                    else
                    {
                        t->armed = false;
                    }
                    due.push_back(std::move(t));
                }
            }
            lock.unlock();
            for (const auto& t : due)
            {
                if (GatePass pass{t->gate})
                {
                    t->callback(t->ctx);
                }
            }
            due.clear();
            lock.lock();
        }
    }

    // ---- manual events and file reads: the dispatch thread ----

    void StartDispatchLocked()
    {
        if (!dispatchThread_.joinable())
        {
            dispatchThread_ = std::thread([self = shared_from_this()] { self->DispatchLoop(); });
        }
    }

    void* ManualCreate(ManualCallback callback, void* ctx)
    {
        auto event = std::make_shared<Manual>();
        event->callback = callback;
        event->ctx = ctx;
        {
            std::lock_guard lock(mutex_);
            StartDispatchLocked();
        }
        return Add(std::move(event));
    }

    void ManualTrigger(void* handle)
    {
        {
            std::lock_guard lock(mutex_);
            auto event = FindLocked<Manual>(handle, Kind::Manual);
            if (!event || event->set)
            {
                return;
            }
            event->set = true;
            queue_.push_back(Work{std::move(event), 0});
        }
        dispatchWake_.notify_all();
    }

    bool ManualIsSet(void* handle) const
    {
        std::lock_guard lock(mutex_);
        auto event = FindLocked<Manual>(handle, Kind::Manual);
        return event && event->set;
    }

    void* FileReadCreate()
    {
        {
            std::lock_guard lock(mutex_);
            StartDispatchLocked();
        }
        return Add(std::make_shared<FileRead>());
    }

    void FileReadStart(void* handle, const std::string& path, FileReadCallback callback, void* ctx)
    {
        {
            std::lock_guard lock(mutex_);
            auto read = FindLocked<FileRead>(handle, Kind::FileRead);
            if (!read)
            {
                return;
            }
            const std::uint64_t id = ++nextId_;
            read->pending.push_back(ReadRequest{id, path, callback, ctx});
            queue_.push_back(Work{std::move(read), id});
        }
        dispatchWake_.notify_all();
    }

    void DispatchLoop()
    {
        std::unique_lock lock(mutex_);
        while (true)
        {
            dispatchWake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_)
            {
                return;
            }
            Work work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            if (work.object->kind == Kind::Manual)
            {
                FireManual(static_cast<Manual&>(*work.object));
            }
            else
            {
                AnswerRead(static_cast<FileRead&>(*work.object), work.readId);
            }
            work.object.reset();
            lock.lock();
        }
    }

    void FireManual(Manual& event)
    {
        GatePass pass{event.gate};
        if (!pass)
        {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            event.set = false;  // reset before the callback: a trigger during it fires again
        }
        event.callback(event.ctx);
    }

    void AnswerRead(FileRead& read, std::uint64_t id)
    {
        // Enter before taking the request: a destroy that closes the gate first then finds it
        // still pending and answers it itself.
        GatePass pass{read.gate};
        if (!pass)
        {
            return;
        }
        ReadRequest request;
        {
            std::lock_guard lock(mutex_);
            auto it = std::find_if(read.pending.begin(), read.pending.end(),
                                   [&](const ReadRequest& r) { return r.id == id; });
            if (it == read.pending.end())
            {
                return;
            }
            request = std::move(*it);
            read.pending.erase(it);
        }
        std::string data;
        std::string failure;
        if (!platform::readWholeFile(request.path, data, failure))
        {
            const std::string message = "cannot read \"" + request.path + "\": " + failure;
            request.callback(request.ctx, 0, nullptr, 0, message.c_str());
            return;
        }
        request.callback(request.ctx, 1, data.data(), data.size(), nullptr);
    }
    // ---- file-system watch ----

    void* FsWatchCreate(const std::filesystem::path& folder, bool recurse, FsCallback callback, void* ctx)
    {
        auto watch = std::make_shared<FsWatch>();
        watch->callback = callback;
        watch->ctx = ctx;
        {
            std::lock_guard lock(mutex_);
            const auto watches = std::count_if(objects_.begin(), objects_.end(), [](const auto& entry)
                                               { return entry.second->kind == Kind::FsWatch; });
            if (static_cast<std::size_t>(watches) >= platform::kMaxFolderWatchesPerWait)
            {
                return nullptr;  // one watch thread serves them all
            }
        }
        watch->watch = platform::FolderWatch::open(folder, recurse);
        if (!watch->watch)
        {
            return nullptr;
        }
        {
            std::lock_guard lock(mutex_);
            if (!watchThread_.joinable())
            {
                watchThread_ = std::thread([self = shared_from_this()] { self->WatchLoop(); });
            }
        }
        void* handle = Add(std::move(watch));
        watchWaker_.wake();
        return handle;
    }

    void WatchLoop()
    {
        std::vector<platform::FolderChange> changes;
        std::vector<char> ready;
        while (true)
        {
            std::vector<std::shared_ptr<FsWatch>> watches;
            std::vector<platform::FolderWatch*> waitOn;
            {
                std::lock_guard lock(mutex_);
                if (stop_)
                {
                    return;
                }
                for (const auto& [handle, object] : objects_)
                {
                    if (object->kind == Kind::FsWatch)
                    {
                        watches.push_back(std::static_pointer_cast<FsWatch>(object));
                        waitOn.push_back(watches.back()->watch.get());
                    }
                }
            }
            platform::waitForFolderChanges(waitOn, watchWaker_, ready);
            for (std::size_t i = 0; i < watches.size(); ++i)
            {
                if (ready[i] == 0)
                {
                    continue;
                }
                changes.clear();
                watches[i]->watch->takeChanges(changes);
                for (const platform::FolderChange& change : changes)
                {
                    Report(*watches[i], change);
                }
            }
        }
    }

    static void Report(FsWatch& watch, const platform::FolderChange& change)
    {
        const std::u16string wide = platform::utf8ToUtf16(change.name);
        if (GatePass pass{watch.gate})
        {
            watch.callback(watch.ctx, static_cast<std::int32_t>(change.kind), wide.c_str());
        }
    }

    // ---- HTTP ----

    void HttpRequest(void* handle, int entry, const char* method, const char* url, const char* const* headers,
                     HttpCallback callback, void* ctx)
    {
        HttpRequestRecord record;
        record.handle = handle;
        record.entry = entry;
        record.method = method != nullptr ? method : "";
        record.url = url != nullptr ? url : "";
        for (const char* const* h = headers; h != nullptr && h[0] != nullptr && h[1] != nullptr; h += 2)
        {
            record.headers.emplace_back(h[0], h[1]);
        }
        std::lock_guard lock(mutex_);
        auto http = FindLocked<Http>(handle, Kind::Http);
        if (!http)
        {
            return;
        }
        record.id = ++nextId_;
        http->pending.push_back(HttpPending{record.id, entry, callback, ctx});
        httpLog_.push_back(std::move(record));
    }

    bool AnswerHttp(std::uint64_t id, const HttpAnswer& answer)
    {
        std::shared_ptr<Http> http;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [handle, object] : objects_)
            {
                if (object->kind != Kind::Http)
                {
                    continue;
                }
                auto& candidate = static_cast<Http&>(*object);
                if (std::any_of(candidate.pending.begin(), candidate.pending.end(),
                                [&](const HttpPending& p) { return p.id == id; }))
                {
                    http = std::static_pointer_cast<Http>(object);
                    break;
                }
            }
        }
        if (!http)
        {
            return false;
        }
        GatePass pass{http->gate};
        if (!pass)
        {
            return false;
        }
        HttpPending pending;
        {
            std::lock_guard lock(mutex_);
            auto it = std::find_if(http->pending.begin(), http->pending.end(),
                                   [&](const HttpPending& p) { return p.id == id; });
            if (it == http->pending.end())
            {
                return false;
            }
            pending = *it;
            http->pending.erase(it);
        }
        std::vector<const char*> headers;
        for (const auto& [name, value] : answer.headers)
        {
            headers.push_back(name.c_str());
            headers.push_back(value.c_str());
        }
        headers.push_back(nullptr);
        headers.push_back(nullptr);
        pending.callback(pending.ctx, answer.status, answer.httpStatus, headers.data(), answer.body.data(),
                         answer.body.size(), answer.error ? answer.error->c_str() : nullptr);
        return true;
    }

    // ---- servers ----

    // Binds the loopback sockets, publishes them to the network thread; 1 on success.
    int PublishListen(void* handle, std::vector<Endpoint> endpoints, AcceptCallback accept,
                      ServerErrorCallback error, void* ctx, ServerListenRecord record)
    {
        auto server = Find<Server>(handle, Kind::Server);
        if (!server)
        {
            return 0;
        }
        std::vector<platform::SocketHandle> sockets;
        std::uint16_t port = 0;
        bool ok = !endpoints.empty();
        for (const Endpoint& endpoint : endpoints)
        {
            // One port for all addresses once the system chose it.
            int code = 0;
            const platform::SocketHandle s =
                platform::listenTcp(endpoint.address, port != 0 ? port : endpoint.port, &code);
            if (s == platform::kNoSocket)
            {
                ok = false;
                break;
            }
            sockets.push_back(s);
            port = platform::localPort(s);
        }
        record.ok = ok;
        record.boundPort = ok ? port : 0;
        {
            std::lock_guard lock(mutex_);
            listenLog_.push_back(std::move(record));
            if (ok && objects_.find(handle) != objects_.end())
            {
                server->accept = accept;
                server->error = error;
                server->ctx = ctx;
                server->sockets.insert(server->sockets.end(), sockets.begin(), sockets.end());
                sockets.clear();
                if (!netThread_.joinable())
                {
                    netThread_ = std::thread([self = shared_from_this()] { self->NetLoop(); });
                }
            }
            else
            {
                ok = false;
            }
        }
        for (platform::SocketHandle s : sockets)
        {
            platform::closeSocket(s);
        }
        if (!ok)
        {
            return 0;
        }
        netWaker_.wake();
        return 1;
    }

    void NetLoop()
    {
        std::vector<char> ready;
        while (true)
        {
            std::vector<std::shared_ptr<Server>> owners;
            std::vector<platform::SocketHandle> sockets;
            {
                std::lock_guard lock(mutex_);
                if (stop_)
                {
                    return;
                }
                for (const auto& [handle, object] : objects_)
                {
                    if (object->kind == Kind::Server)
                    {
                        auto server = std::static_pointer_cast<Server>(object);
                        for (platform::SocketHandle s : server->sockets)
                        {
                            sockets.push_back(s);
                            owners.push_back(server);
                        }
                    }
                }
            }
            platform::waitReadable(sockets, netWaker_, ready);
            for (std::size_t i = 0; i < owners.size(); ++i)
            {
                if (ready[i] != 0)
                {
                    Accept(*owners[i], sockets[i]);
                }
            }
        }
    }

    void Accept(Server& server, platform::SocketHandle listening)
    {
        AcceptCallback accept = nullptr;
        ServerErrorCallback error = nullptr;
        void* ctx = nullptr;
        {
            std::lock_guard lock(mutex_);  // a later listen call may replace them
            accept = server.accept;
            error = server.error;
            ctx = server.ctx;
        }
        platform::AcceptedConnection connection = platform::acceptConnection(listening);
        if (connection.socket == platform::kNoSocket)
        {
            if (connection.error == 0)
            {
                return;  // nothing waits any more: the peer gave up before it was taken
            }
            const std::string text = platform::socketErrorText(connection.error);
            if (GatePass pass{server.gate}; pass && error != nullptr)
            {
                error(ctx, connection.error, 0, text.data(), text.size());
            }
            return;
        }
        std::int32_t kept = 0;
        if (GatePass pass{server.gate}; pass && accept != nullptr)
        {
            kept = accept(ctx, static_cast<std::intptr_t>(connection.socket),
                          reinterpret_cast<std::intptr_t>(connection.peer.data()), connection.peerLength);
        }
        if (kept == 0)
        {
            platform::closeSocket(connection.socket);
        }
    }

    // ---- event sockets ----

    void EventSocketOpen(void* handle, std::uint64_t value64, std::uint32_t value32,
                         EventSocketCallback callback, void* ctx)
    {
        std::lock_guard lock(mutex_);
        auto socket = FindLocked<EventSocket>(handle, Kind::EventSocket);
        if (!socket)
        {
            return;
        }
        socket->open = true;
        socket->callback = callback;
        socket->ctx = ctx;
        eventLog_.push_back(EventSocketRecord{handle, "eventsock_open", value64, value32, {}});
    }

    void EventSocketSend(void* handle, const void* data, std::size_t size)
    {
        std::lock_guard lock(mutex_);
        if (!FindLocked<EventSocket>(handle, Kind::EventSocket))
        {
            return;
        }
        std::string bytes =
            data != nullptr ? std::string(static_cast<const char*>(data), size) : std::string();
        eventLog_.push_back(EventSocketRecord{handle, "eventsock_send", 0, 0, std::move(bytes)});
    }

    bool DeliverEventSocket(void* handle, std::int32_t kind, const std::string& data)
    {
        auto socket = Find<EventSocket>(handle, Kind::EventSocket);
        if (!socket)
        {
            return false;
        }
        GatePass pass{socket->gate};
        if (!pass)
        {
            return false;
        }
        EventSocketCallback callback = nullptr;
        void* ctx = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (!socket->open)
            {
                return false;
            }
            callback = socket->callback;
            ctx = socket->ctx;
        }
        callback(ctx, kind, data.data(), data.size());
        return true;
    }

    // ---- records ----

    int RecordAux(AuxCall call)
    {
        std::lock_guard lock(mutex_);
        auxLog_.push_back(std::move(call));
        return auxAnswer_;
    }

    void SetAuxAnswer(int answer)
    {
        std::lock_guard lock(mutex_);
        auxAnswer_ = answer;
    }

    std::vector<HttpRequestRecord> HttpRequests() const
    {
        std::lock_guard lock(mutex_);
        return httpLog_;
    }
    std::vector<ServerListenRecord> ServerListens() const
    {
        std::lock_guard lock(mutex_);
        return listenLog_;
    }
    std::vector<EventSocketRecord> EventSocketCalls() const
    {
        std::lock_guard lock(mutex_);
        return eventLog_;
    }
    std::vector<AuxCall> AuxCalls() const
    {
        std::lock_guard lock(mutex_);
        return auxLog_;
    }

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
    platform::FolderWatchWaker watchWaker_;
    platform::SocketWaker netWaker_;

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

namespace
{

// The wildcard narrowed to the loopback address of its family; nothing for any other address than
// loopback.
std::optional<platform::IpAddress> Loopback(platform::IpAddress address)
{
    if (address.isUnspecified())
    {
        return platform::IpAddress::loopback(address.family);
    }
    if (!address.isLoopback())
    {
        return std::nullopt;
    }
    return address;
}

// A Windows-layout socket address (family 2: 16 bytes, family 23: 28 bytes; port and address in
// network byte order) as a loopback endpoint; nothing when it is neither the wildcard nor loopback.
std::optional<Endpoint> LoopbackFromWindows(const void* address, std::int32_t length)
{
    if (address == nullptr || length < 4)
    {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(address);
    const std::uint16_t family = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
    Endpoint endpoint;
    endpoint.port = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
    platform::IpAddress ip;
    if (family == 2 && length >= 16)
    {
        std::memcpy(ip.bytes.data(), bytes + 4, 4);
    }
    else if (family == 23 && length >= 28)
    {
        ip.family = platform::IpAddress::Family::kIpv6;
        std::memcpy(ip.bytes.data(), bytes + 8, 16);
    }
    else
    {
        return std::nullopt;
    }
    const std::optional<platform::IpAddress> loopback = Loopback(ip);
    if (!loopback)
    {
        return std::nullopt;
    }
    endpoint.address = *loopback;
    return endpoint;
}

std::optional<Endpoint> LoopbackFromText(const char* text, std::uint16_t port)
{
    const std::optional<platform::IpAddress> parsed = platform::parseIpAddress(text);
    const std::optional<platform::IpAddress> loopback = parsed ? Loopback(*parsed) : std::nullopt;
    if (!loopback)
    {
        return std::nullopt;
    }
    return Endpoint{*loopback, port};
}

int ListenWindowsAddress(CServiceContext::Core& core, void* handle, const void* address, std::int32_t length,
                         AcceptCallback accept, ServerErrorCallback error, void* ctx)
{
    ServerListenRecord record;
    record.handle = handle;
    record.entry = 1;
    if (address != nullptr && length > 0)
    {
        const auto* bytes = static_cast<const std::uint8_t*>(address);
        record.rawAddress.assign(bytes, bytes + length);
    }
    std::vector<Endpoint> endpoints;
    if (const std::optional<Endpoint> endpoint = LoopbackFromWindows(address, length))
    {
        endpoints.push_back(*endpoint);
    }
    return core.PublishListen(handle, std::move(endpoints), accept, error, ctx, std::move(record));
}

int ListenPort(CServiceContext::Core& core, void* handle, std::uint16_t port, std::uint32_t flags,
               const char* const* addresses, AcceptCallback accept, ServerErrorCallback error, void* ctx)
{
    ServerListenRecord record;
    record.handle = handle;
    record.entry = 2;
    record.flags = flags;
    std::vector<Endpoint> binds;
    bool refused = false;
    if (addresses != nullptr && addresses[0] != nullptr)
    {
        for (const char* const* a = addresses; *a != nullptr; ++a)
        {
            record.addresses.emplace_back(*a);
            if (const std::optional<Endpoint> endpoint = LoopbackFromText(*a, port))
            {
                binds.push_back(*endpoint);
            }
            else
            {
                refused = true;
            }
        }
    }
    else
    {
        if ((flags & 1U) != 0 || (flags & 2U) == 0)
        {
            binds.push_back({platform::IpAddress::loopback(platform::IpAddress::Family::kIpv4), port});
        }
        if ((flags & 2U) != 0)
        {
            binds.push_back({platform::IpAddress::loopback(platform::IpAddress::Family::kIpv6), port});
        }
    }
    if (refused)
    {
        binds.clear();
    }
    return core.PublishListen(handle, std::move(binds), accept, error, ctx, std::move(record));
}

}  // namespace

CServiceContext::CServiceContext() : CServiceContext(Options{}) {}

CServiceContext::CServiceContext(Options options) : core_(std::make_shared<Core>(options.clock)) {}

CServiceContext::~CServiceContext()
{
    core_->Shutdown();
}

void* CServiceContext::TimerCreate(int periodic, TimerCallback callback, void* ctx)
{
    return core_->TimerCreate(periodic, callback, ctx);
}
void CServiceContext::TimerDestroy(void* handle)
{
    core_->Destroy(handle);
}
void CServiceContext::TimerStart(void* handle, std::chrono::milliseconds interval)
{
    core_->TimerStart(handle, interval);
}

void* CServiceContext::ManualCreate(ManualCallback callback, void* ctx)
{
    return core_->ManualCreate(callback, ctx);
}
void CServiceContext::ManualDestroy(void* handle)
{
    core_->Destroy(handle);
}
void CServiceContext::ManualTrigger(void* handle)
{
    core_->ManualTrigger(handle);
}
bool CServiceContext::ManualIsSet(void* handle) const
{
    return core_->ManualIsSet(handle);
}

void* CServiceContext::FsWatchCreate(const std::filesystem::path& folder, bool recurse, FsCallback callback,
                                     void* ctx)
{
    return core_->FsWatchCreate(folder, recurse, callback, ctx);
}
void CServiceContext::FsWatchDestroy(void* handle)
{
    core_->Destroy(handle);
}

void* CServiceContext::FileReadCreate()
{
    return core_->FileReadCreate();
}
void CServiceContext::FileReadDestroy(void* handle)
{
    core_->Destroy(handle);
}
void CServiceContext::FileReadStart(void* handle, const std::string& path, FileReadCallback callback,
                                    void* ctx)
{
    core_->FileReadStart(handle, path, callback, ctx);
}

void* CServiceContext::HttpCreate()
{
    return core_->Add(std::make_shared<Http>());
}
void CServiceContext::HttpDestroy(void* handle)
{
    core_->Destroy(handle);
}
void CServiceContext::HttpRequest(void* handle, int entry, const char* method, const char* url,
                                  const char* const* headers, HttpCallback callback, void* ctx)
{
    core_->HttpRequest(handle, entry, method, url, headers, callback, ctx);
}

void* CServiceContext::ServerCreate()
{
    return core_->Add(std::make_shared<Server>());
}
void CServiceContext::ServerDestroy(void* handle)
{
    core_->Destroy(handle);
}

int CServiceContext::ServerListen(void* handle, const void* address, std::int32_t length,
                                  AcceptCallback accept, ServerErrorCallback error, void* ctx)
{
    return ListenWindowsAddress(*core_, handle, address, length, accept, error, ctx);
}

int CServiceContext::ServerListen2(void* handle, std::uint16_t port, std::uint32_t flags,
                                   const char* const* addresses, AcceptCallback accept,
                                   ServerErrorCallback error, void* ctx)
{
    return ListenPort(*core_, handle, port, flags, addresses, accept, error, ctx);
}

void* CServiceContext::EventSocketCreate()
{
    return core_->Add(std::make_shared<EventSocket>());
}
void CServiceContext::EventSocketDestroy(void* handle)
{
    core_->Destroy(handle);
}
void CServiceContext::EventSocketOpen(void* handle, std::uint64_t value64, std::uint32_t value32,
                                      EventSocketCallback callback, void* ctx)
{
    core_->EventSocketOpen(handle, value64, value32, callback, ctx);
}
void CServiceContext::EventSocketSend(void* handle, const void* data, std::size_t size)
{
    core_->EventSocketSend(handle, data, size);
}

int CServiceContext::RecordAux(AuxCall call)
{
    return core_->RecordAux(std::move(call));
}

void CServiceContext::WakeTimers()
{
    core_->WakeTimers();
}
bool CServiceContext::AnswerHttp(std::uint64_t id, const HttpAnswer& answer)
{
    return core_->AnswerHttp(id, answer);
}
bool CServiceContext::DeliverEventSocket(void* handle, std::int32_t kind, const std::string& data)
{
    return core_->DeliverEventSocket(handle, kind, data);
}
void CServiceContext::SetAuxAnswer(int answer)
{
    core_->SetAuxAnswer(answer);
}

std::vector<HttpRequestRecord> CServiceContext::HttpRequests() const
{
    return core_->HttpRequests();
}
std::vector<ServerListenRecord> CServiceContext::ServerListens() const
{
    return core_->ServerListens();
}
std::vector<EventSocketRecord> CServiceContext::EventSocketCalls() const
{
    return core_->EventSocketCalls();
}
std::vector<AuxCall> CServiceContext::AuxCalls() const
{
    return core_->AuxCalls();
}
std::size_t CServiceContext::LiveObjects() const
{
    return core_->LiveObjects();
}

// ---- the service entries of the host record ----

namespace
{

CServiceContext* Context(void* user)
{
    return static_cast<CServiceContext*>(user);
}

int Aux(void* handle, const char* entry, std::intptr_t value)
{
    auto core = CoreOf(handle);
    return core ? core->RecordAux(AuxCall{handle, entry, {}, {value}}) : 0;
}

void AuxTexts(void* handle, const char* entry, const char* a, const char* b)
{
    if (auto core = CoreOf(handle))
    {
        core->RecordAux(AuxCall{handle, entry, {a != nullptr ? a : "", b != nullptr ? b : ""}, {}});
    }
}

void DestroyHandle(void* handle)
{
    if (auto core = CoreOf(handle))
    {
        core->Destroy(handle);
    }
}

// A narrow path is the code page's text on Windows; the UTF-8 form says what is meant on both systems.
std::filesystem::path PathOf(const char16_t* path)
{
    if (path == nullptr)
    {
        return {};
    }
    const std::string utf8 = platform::utf16ToUtf8(path);
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::intptr_t ServiceCall(void* user, const char* entry, std::intptr_t a, std::intptr_t b, std::intptr_t c)
{
    return user != nullptr ? Context(user)->RecordAux(AuxCall{nullptr, entry, {}, {a, b, c}}) : 0;
}

}  // namespace

void FillServiceEntries(HostInfo& info)
{
    info.service_call1 = [](void* user, std::intptr_t a, std::intptr_t b, std::intptr_t c)
    { return ServiceCall(user, "service_call1", a, b, c); };
    info.service_call2 = [](void* user, std::intptr_t a, std::intptr_t b, std::intptr_t c)
    { return ServiceCall(user, "service_call2", a, b, c); };

    info.timer_create = [](void* user, std::int32_t periodic, QuiralTimerCb cb, void* ctx) -> QuiralHostHandle
    { return user != nullptr && cb != nullptr ? Context(user)->TimerCreate(periodic, cb, ctx) : nullptr; };
    info.timer_destroy = DestroyHandle;
    info.timer_start = [](QuiralHostHandle timer, std::int32_t intervalMs)
    {
        if (auto core = CoreOf(timer))
        {
            core->TimerStart(timer, std::chrono::milliseconds(intervalMs));
        }
    };
    info.timer_aux1 = [](QuiralHostHandle h, std::intptr_t v) -> std::int32_t
    { return Aux(h, "timer_aux1", v); };
    info.timer_aux2 = [](QuiralHostHandle h, std::intptr_t v) { Aux(h, "timer_aux2", v); };

    info.manual_create = [](void* user, QuiralManualCb cb, void* ctx) -> QuiralHostHandle
    { return user != nullptr && cb != nullptr ? Context(user)->ManualCreate(cb, ctx) : nullptr; };
    info.manual_destroy = DestroyHandle;
    info.manual_trigger = [](QuiralHostHandle event)
    {
        if (auto core = CoreOf(event))
        {
            core->ManualTrigger(event);
        }
    };
    info.manual_aux1 = [](QuiralHostHandle h, std::intptr_t v) -> std::int32_t
    { return Aux(h, "manual_aux1", v); };

    info.http_create = [](void* user) -> QuiralHostHandle
    { return user != nullptr ? Context(user)->HttpCreate() : nullptr; };
    info.http_destroy = DestroyHandle;
    info.http_aux1 = [](QuiralHostHandle h, std::intptr_t v) { Aux(h, "http_aux1", v); };
    info.http_request = [](QuiralHostHandle client, const char* method, const char* url,
                           const char* const* headers, QuiralHttpCb cb, void* ctx)
    {
        if (auto core = CoreOf(client); core && cb != nullptr)
        {
            core->HttpRequest(client, 1, method, url, headers, cb, ctx);
        }
    };
    info.http_aux2 = [](QuiralHostHandle h, const char* a, const char* b) { AuxTexts(h, "http_aux2", a, b); };
    info.http_aux3 = [](QuiralHostHandle h, std::intptr_t v) { Aux(h, "http_aux3", v); };
    info.http_request2 = [](QuiralHostHandle client, const char* method, const char* url,
                            const char* const* headers, QuiralHttpCb cb, void* ctx)
    {
        if (auto core = CoreOf(client); core && cb != nullptr)
        {
            core->HttpRequest(client, 2, method, url, headers, cb, ctx);
        }
    };

    info.fswatch_create = [](void* user, const char16_t* path, QuiralFsCb cb, void* ctx) -> QuiralHostHandle
    {
        // The older entry always watches the subtree.
        return user != nullptr && cb != nullptr ? Context(user)->FsWatchCreate(PathOf(path), true, cb, ctx)
                                                : nullptr;
    };
    info.fswatch_destroy = DestroyHandle;
    info.fswatch_create2 = [](void* user, const char16_t* path, std::int32_t recurse, QuiralFsCb cb,
                              void* ctx) -> QuiralHostHandle
    {
        return user != nullptr && cb != nullptr
                   ? Context(user)->FsWatchCreate(PathOf(path), recurse != 0, cb, ctx)
                   : nullptr;
    };

    info.fileread_create = [](void* user) -> QuiralHostHandle
    { return user != nullptr ? Context(user)->FileReadCreate() : nullptr; };
    info.fileread_destroy = DestroyHandle;
    info.fileread_start = [](QuiralHostHandle reader, const char* path, QuiralFileReadCb cb, void* ctx)
    {
        if (auto core = CoreOf(reader); core && cb != nullptr)
        {
            core->FileReadStart(reader, path != nullptr ? path : "", cb, ctx);
        }
    };
    info.fileread_aux1 = [](QuiralHostHandle h, const char* a, const char* b)
    { AuxTexts(h, "fileread_aux1", a, b); };
    info.fileread_aux2 = [](QuiralHostHandle h, std::int32_t flag) { Aux(h, "fileread_aux2", flag); };

    info.server_create = [](void* user) -> QuiralHostHandle
    { return user != nullptr ? Context(user)->ServerCreate() : nullptr; };
    info.server_destroy = DestroyHandle;
    info.server_aux1 = [](QuiralHostHandle h, std::intptr_t v) -> std::int32_t
    { return Aux(h, "server_aux1", v); };
    info.server_listen = [](QuiralHostHandle server, const void* address, std::int32_t size,
                            QuiralServerAcceptCb accept, QuiralServerErrorCb error, void* ctx) -> std::int32_t
    {
        auto core = CoreOf(server);
        return core ? ListenWindowsAddress(*core, server, address, size, accept, error, ctx) : 0;
    };
    info.server_aux2 = [](QuiralHostHandle h, std::intptr_t v) { Aux(h, "server_aux2", v); };
    info.server_listen2 = [](QuiralHostHandle server, std::uint16_t port, std::uint32_t flags,
                             const char* const* addresses, QuiralServerAcceptCb accept,
                             QuiralServerErrorCb error, void* ctx) -> std::int32_t
    {
        auto core = CoreOf(server);
        return core ? ListenPort(*core, server, port, flags, addresses, accept, error, ctx) : 0;
    };

    info.eventsock_create = [](void* user) -> QuiralHostHandle
    { return user != nullptr ? Context(user)->EventSocketCreate() : nullptr; };
    info.eventsock_destroy = DestroyHandle;
    info.eventsock_aux1 = [](QuiralHostHandle h, std::intptr_t v) -> std::int32_t
    { return Aux(h, "eventsock_aux1", v); };
    info.eventsock_open =
        [](QuiralHostHandle sock, std::int64_t value1, std::int32_t value2, QuiralEventSockCb cb, void* ctx)
    {
        if (auto core = CoreOf(sock); core && cb != nullptr)
        {
            core->EventSocketOpen(sock, static_cast<std::uint64_t>(value1),
                                  static_cast<std::uint32_t>(value2), cb, ctx);
        }
    };
    info.eventsock_send = [](QuiralHostHandle sock, const char* data, std::size_t size)
    {
        if (auto core = CoreOf(sock))
        {
            core->EventSocketSend(sock, data, size);
        }
    };
    info.eventsock_aux2 = [](QuiralHostHandle h, std::intptr_t v) { Aux(h, "eventsock_aux2", v); };
}

}  // namespace host
