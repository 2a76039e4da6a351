#include "host/services.h"

#include "platform/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace host
{
namespace
{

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
    ~FsWatch() override
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
    }
    FsCallback callback = nullptr;
    void* ctx = nullptr;
    bool recurse = false;
    std::filesystem::path root;
    int fd = -1;
    // Watch descriptor to the folder's path relative to root ("" for root). Written before the
    // watch is published, then only by the watch thread.
    std::unordered_map<int, std::string> folders;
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
        for (int fd : fds)
        {
            ::close(fd);
        }
    }
    // Guarded by the core's mutex.
    AcceptCallback accept = nullptr;
    ServerErrorCallback error = nullptr;
    void* ctx = nullptr;
    std::vector<int> fds;  // guarded by the core's mutex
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

// Wakes a thread that waits in poll.
class Waker
{
  public:
    Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Waker()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
    }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    int fd() const { return fd_; }
    void Wake() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }
    void Drain() const
    {
        std::uint64_t value = 0;
        [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
    }

  private:
    int fd_;
};

bool IsLoopback4(const in_addr& a)
{
    return (ntohl(a.s_addr) >> 24) == 127;
}

// Opens a non-blocking listening socket on a loopback address; -1 on failure (errno set).
int ListenOn(const sockaddr* address, socklen_t length)
{
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return -1;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (address->sa_family == AF_INET6)
    {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    }
    if (::bind(fd, address, length) != 0 || ::listen(fd, 16) != 0)
    {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

std::uint16_t BoundPort(int fd)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
    {
        return 0;
    }
    if (storage.ss_family == AF_INET)
    {
        return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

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
        watchWaker_.Wake();
        netWaker_.Wake();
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
            watchWaker_.Wake();
        }
        if (object->kind == Kind::Server)
        {
            netWaker_.Wake();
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
        const int fd = ::open(request.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
            failure = std::strerror(errno);
        }
        else
        {
            char chunk[65536];
            while (true)
            {
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n > 0)
                {
                    data.append(chunk, static_cast<std::size_t>(n));
                }
                else if (n == 0)
                {
                    break;
                }
                else if (errno != EINTR)
                {
                    failure = std::strerror(errno);
                    break;
                }
            }
            ::close(fd);
        }
        if (!failure.empty())
        {
            const std::string message = "cannot read \"" + request.path + "\": " + failure;
            request.callback(request.ctx, 0, nullptr, 0, message.c_str());
            return;
        }
        request.callback(request.ctx, 1, data.data(), data.size(), nullptr);
    }

    // ---- file-system watch ----

    // Adds inotify watches for folder (relative to root) and, when recursing, its sub-folders.
    static void WatchTree(FsWatch& watch, const std::string& relative)
    {
        constexpr std::uint32_t mask =
            IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
        const std::filesystem::path folder = relative.empty() ? watch.root : watch.root / relative;
        const int wd = ::inotify_add_watch(watch.fd, folder.c_str(), mask | IN_ONLYDIR);
        if (wd < 0)
        {
            return;
        }
        watch.folders[wd] = relative;
        if (!watch.recurse)
        {
            return;
        }
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        {
            if (it->is_directory(ec) && !it->is_symlink(ec))
            {
                const std::string name = it->path().filename().string();
                WatchTree(watch, relative.empty() ? name : relative + "/" + name);
            }
        }
    }

    void* FsWatchCreate(const std::filesystem::path& folder, bool recurse, FsCallback callback, void* ctx)
    {
        auto watch = std::make_shared<FsWatch>();
        watch->callback = callback;
        watch->ctx = ctx;
        watch->recurse = recurse;
        watch->root = folder;
        watch->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch->fd < 0)
        {
            return nullptr;
        }
        WatchTree(*watch, "");
        if (watch->folders.empty())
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
        watchWaker_.Wake();
        return handle;
    }

    void WatchLoop()
    {
        while (true)
        {
            std::vector<std::shared_ptr<FsWatch>> watches;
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
                    }
                }
            }
            std::vector<pollfd> fds{{watchWaker_.fd(), POLLIN, 0}};
            for (const auto& w : watches)
            {
                fds.push_back({w->fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0)
            {
                continue;
            }
            if (fds[0].revents != 0)
            {
                watchWaker_.Drain();
            }
            for (std::size_t i = 0; i < watches.size(); ++i)
            {
                if (fds[i + 1].revents != 0)
                {
                    ReadWatch(*watches[i]);
                }
            }
        }
    }

    void ReadWatch(FsWatch& watch)
    {
        alignas(inotify_event) char buffer[16384];
        while (true)
        {
            const ssize_t n = ::read(watch.fd, buffer, sizeof buffer);
            if (n <= 0)
            {
                return;
            }
            for (ssize_t at = 0; at < n;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                Report(watch, *event);
            }
        }
    }

    void Report(FsWatch& watch, const inotify_event& event)
    {
        if ((event.mask & IN_IGNORED) != 0)
        {
            watch.folders.erase(event.wd);
            return;
        }
        auto folder = watch.folders.find(event.wd);
        if (folder == watch.folders.end() || event.len == 0 || event.name[0] == '\0')
        {
            return;  // events on the watched folder itself or on a folder no longer watched
        }
        const std::string name = folder->second.empty() ? event.name : folder->second + "/" + event.name;
        if (watch.recurse && (event.mask & IN_ISDIR) != 0 && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0)
        {
            WatchTree(watch, name);
        }
        std::int32_t kind = 0;
        if ((event.mask & IN_CREATE) != 0)
        {
            kind = kFsAdded;
        }
        else if ((event.mask & IN_DELETE) != 0)
        {
            kind = kFsRemoved;
        }
        else if ((event.mask & IN_MODIFY) != 0)
        {
            kind = kFsModified;
        }
        else if ((event.mask & IN_MOVED_FROM) != 0)
        {
            kind = kFsRenamedOld;
        }
        else if ((event.mask & IN_MOVED_TO) != 0)
        {
            kind = kFsRenamedNew;
        }
        if (kind == 0)
        {
            return;
        }
        const std::u16string wide = platform::utf8ToUtf16(name);
        if (GatePass pass{watch.gate})
        {
            watch.callback(watch.ctx, kind, wide.c_str());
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
    int PublishListen(void* handle, std::vector<std::pair<sockaddr_storage, socklen_t>> addresses,
                      AcceptCallback accept, ServerErrorCallback error, void* ctx, ServerListenRecord record)
    {
        auto server = Find<Server>(handle, Kind::Server);
        if (!server)
        {
            return 0;
        }
        std::vector<int> fds;
        std::uint16_t port = 0;
        bool ok = !addresses.empty();
        for (auto& [storage, length] : addresses)
        {
            auto* sa = reinterpret_cast<sockaddr*>(&storage);
            if (port != 0)  // one port for all addresses once the system chose it
            {
                if (sa->sa_family == AF_INET)
                {
                    reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
                }
                else
                {
                    reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
                }
            }
            const int fd = ListenOn(sa, length);
            if (fd < 0)
            {
                ok = false;
                break;
            }
            fds.push_back(fd);
            port = BoundPort(fd);
        }
        if (!ok)
        {
            for (int fd : fds)
            {
                ::close(fd);
            }
            fds.clear();
        }
        record.ok = ok;
        record.boundPort = ok ? port : 0;
        {
            std::lock_guard lock(mutex_);
            listenLog_.push_back(std::move(record));
            if (!ok || objects_.find(handle) == objects_.end())
            {
                for (int fd : fds)
                {
                    ::close(fd);
                }
                return 0;
            }
            server->accept = accept;
            server->error = error;
            server->ctx = ctx;
            server->fds.insert(server->fds.end(), fds.begin(), fds.end());
            if (!netThread_.joinable())
            {
                netThread_ = std::thread([self = shared_from_this()] { self->NetLoop(); });
            }
        }
        netWaker_.Wake();
        return 1;
    }

    void NetLoop()
    {
        while (true)
        {
            std::vector<std::shared_ptr<Server>> owners;
            std::vector<pollfd> fds{{netWaker_.fd(), POLLIN, 0}};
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
                        for (int fd : server->fds)
                        {
                            fds.push_back({fd, POLLIN, 0});
                            owners.push_back(server);
                        }
                    }
                }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0)
            {
                continue;
            }
            if (fds[0].revents != 0)
            {
                netWaker_.Drain();
            }
            for (std::size_t i = 0; i < owners.size(); ++i)
            {
                if (fds[i + 1].revents != 0)
                {
                    Accept(*owners[i], fds[i + 1].fd);
                }
            }
        }
    }

    void Accept(Server& server, int listenFd)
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
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            {
                return;
            }
            const int code = errno;
            const std::string text = std::strerror(code);
            if (GatePass pass{server.gate}; pass && error != nullptr)
            {
                error(ctx, code, 0, text.data(), text.size());
            }
            return;
        }
        std::int32_t kept = 0;
        if (GatePass pass{server.gate}; pass && accept != nullptr)
        {
            kept = accept(ctx, static_cast<std::intptr_t>(fd), reinterpret_cast<std::intptr_t>(&peer),
                          static_cast<std::int32_t>(length));
        }
        if (kept == 0)
        {
            ::close(fd);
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
    Waker watchWaker_;
    Waker netWaker_;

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

// A Windows-layout socket address (family 2 or 23) as a loopback Linux address; false when it is
// neither the wildcard nor loopback.
bool LoopbackFromWindows(const void* address, std::int32_t length, sockaddr_storage& out,
                         socklen_t& outLength)
{
    if (address == nullptr || length < 4)
    {
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(address);
    const std::uint16_t family = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
    std::uint16_t portNet = 0;
    std::memcpy(&portNet, bytes + 2, 2);
    out = {};
    if (family == 2 && length >= 16)
    {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = portNet;
        std::memcpy(&in.sin_addr, bytes + 4, 4);
        if (in.sin_addr.s_addr == htonl(INADDR_ANY))
        {
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        if (!IsLoopback4(in.sin_addr))
        {
            return false;
        }
        std::memcpy(&out, &in, sizeof in);
        outLength = sizeof in;
        return true;
    }
    if (family == 23 && length >= 28)
    {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = portNet;
        std::memcpy(&in6.sin6_addr, bytes + 8, 16);
        if (IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr))
        {
            in6.sin6_addr = in6addr_loopback;
        }
        if (!IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr))
        {
            return false;
        }
        std::memcpy(&out, &in6, sizeof in6);
        outLength = sizeof in6;
        return true;
    }
    return false;
}

bool LoopbackFromText(const char* text, std::uint16_t port, sockaddr_storage& out, socklen_t& outLength)
{
    out = {};
    sockaddr_in in{};
    if (::inet_pton(AF_INET, text, &in.sin_addr) == 1)
    {
        if (in.sin_addr.s_addr == htonl(INADDR_ANY))
        {
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        if (!IsLoopback4(in.sin_addr))
        {
            return false;
        }
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        std::memcpy(&out, &in, sizeof in);
        outLength = sizeof in;
        return true;
    }
    sockaddr_in6 in6{};
    if (::inet_pton(AF_INET6, text, &in6.sin6_addr) == 1)
    {
        if (IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr))
        {
            in6.sin6_addr = in6addr_loopback;
        }
        if (!IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr))
        {
            return false;
        }
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        std::memcpy(&out, &in6, sizeof in6);
        outLength = sizeof in6;
        return true;
    }
    return false;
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
    std::vector<std::pair<sockaddr_storage, socklen_t>> addresses;
    sockaddr_storage storage{};
    socklen_t storageLength = 0;
    if (LoopbackFromWindows(address, length, storage, storageLength))
    {
        addresses.emplace_back(storage, storageLength);
    }
    return core.PublishListen(handle, std::move(addresses), accept, error, ctx, std::move(record));
}

int ListenPort(CServiceContext::Core& core, void* handle, std::uint16_t port, std::uint32_t flags,
               const char* const* addresses, AcceptCallback accept, ServerErrorCallback error, void* ctx)
{
    ServerListenRecord record;
    record.handle = handle;
    record.entry = 2;
    record.flags = flags;
    std::vector<std::pair<sockaddr_storage, socklen_t>> binds;
    bool refused = false;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (addresses != nullptr && addresses[0] != nullptr)
    {
        for (const char* const* a = addresses; *a != nullptr; ++a)
        {
            record.addresses.emplace_back(*a);
            if (LoopbackFromText(*a, port, storage, length))
            {
                binds.emplace_back(storage, length);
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
            LoopbackFromText("127.0.0.1", port, storage, length);
            binds.emplace_back(storage, length);
        }
        if ((flags & 2U) != 0)
        {
            LoopbackFromText("::1", port, storage, length);
            binds.emplace_back(storage, length);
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

std::filesystem::path PathOf(const char16_t* path)
{
    return path != nullptr ? std::filesystem::path(platform::utf16ToUtf8(path)) : std::filesystem::path();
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
