#include "platform/window_finder.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "poll_waker.h"
#include "user_folders.h"

// The registry: one listening socket per registered title in a folder of the user's own. On
// connection the registrant sends the title (4-byte length, then the bytes); a caller that wants
// the window forward then sends 'F', and the registrant answers 'D' once its callback has run.

namespace platform {

namespace {

constexpr char kForward = 'F';
constexpr char kDone = 'D';
constexpr std::uint32_t kMaxTitle = 4096;

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value = -1) noexcept : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// The registry folder, made when missing; empty when it exists in a form that others could use
// (not a folder of this user's, or open to others).
std::string registryFolder() {
    std::string folder = detail::userRuntimeFolder();
    if (folder.back() != '/') folder += '/';
    folder += "quiral-windows-" + std::to_string(::geteuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0)
        return std::string();
    return folder;
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

void setTimeouts(int fd, int seconds) {
    timeval limit{};
    limit.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool sendAll(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receiveAll(int fd, void* data, std::size_t size) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, bytes, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A connection to an entry that has sent its title; -1 when nobody listens there (an entry left
// by a process that ended) or it does not answer.
int connectToEntry(const std::string& path, std::string& title) {
    sockaddr_un address{};
    if (!fillAddress(path, address)) return -1;
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd < 0) return -1;
    setTimeouts(socket.fd, 5);
    if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    std::uint32_t length = 0;
    if (!receiveAll(socket.fd, &length, sizeof length) || length > kMaxTitle) return -1;
    title.assign(length, '\0');
    if (!receiveAll(socket.fd, title.data(), length)) return -1;
    const int fd = socket.fd;
    socket.fd = -1;
    return fd;
}

}  // namespace

struct WindowTitleRegistration::Impl {
    std::string title;
    std::function<void()> bringForward;
    std::string path;
    Descriptor listener;
    Waker waker;
    std::atomic<bool> stopping{false};
    std::thread thread;

    void serve() {
        std::vector<char> ready;
        const int fds[] = {listener.fd};
        while (!stopping.load(std::memory_order_acquire)) {
            waker.impl().waitReadable(fds, ready);
            if (stopping.load(std::memory_order_acquire)) break;
            if (ready[0] != 0) answerOne();
        }
    }

    void answerOne() {
        Descriptor peer(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.fd < 0) return;
        // The folder admits only this user, but the socket checks its peer all the same.
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(peer.fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
            (credentials.uid != ::geteuid() && credentials.uid != 0))
            return;
        setTimeouts(peer.fd, 5);
        const auto length = static_cast<std::uint32_t>(title.size());
        if (!sendAll(peer.fd, &length, sizeof length) || !sendAll(peer.fd, title.data(), title.size()))
            return;
        char request = 0;
        if (!receiveAll(peer.fd, &request, 1) || request != kForward) return;
        try {
            bringForward();
        } catch (...) {
            // A failing callback must not end the registry's thread; the caller still hears back.
        }
        sendAll(peer.fd, &kDone, 1);
    }
};

WindowTitleRegistration::WindowTitleRegistration(std::string title, std::function<void()> bringForward) {
    if (title.empty() || title.size() > kMaxTitle || !bringForward) return;
    const std::string folder = registryFolder();
    if (folder.empty()) return;
    static std::atomic<unsigned> counter{0};
    auto impl = std::make_unique<Impl>();
    impl->title = std::move(title);
    impl->bringForward = std::move(bringForward);
    impl->path =
        folder + "/" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".sock";
    sockaddr_un address{};
    if (!fillAddress(impl->path, address)) return;
    impl->listener.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (impl->listener.fd < 0) return;
    ::unlink(impl->path.c_str());  // left by an ended process that had this id
    if (::bind(impl->listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    if (::listen(impl->listener.fd, 8) != 0) {
        ::unlink(impl->path.c_str());
        return;
    }
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->serve(); });
    impl_ = std::move(impl);
}

WindowTitleRegistration::~WindowTitleRegistration() {
    if (!impl_) return;
    impl_->stopping.store(true, std::memory_order_release);
    impl_->waker.wake();
    impl_->thread.join();
    ::unlink(impl_->path.c_str());
}

bool WindowTitleRegistration::registered() const noexcept {
    return impl_ != nullptr;
}

std::optional<FoundWindow> findWindow(std::string_view title) {
    if (title.empty()) return std::nullopt;
    const std::string folder = registryFolder();
    if (folder.empty()) return std::nullopt;
    std::vector<std::string> entries;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec))
        if (item.path().extension() == ".sock") entries.push_back(item.path().string());
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        std::string found;
        Descriptor socket(connectToEntry(entry, found));
        if (socket.fd >= 0 && found == title) return FoundWindow{0, entry};
    }
    return std::nullopt;
}

bool bringWindowForward(const FoundWindow& window) {
    std::string title;
    Descriptor socket(connectToEntry(window.entry, title));
    if (socket.fd < 0 || !sendAll(socket.fd, &kForward, 1)) return false;
    char answer = 0;
    return receiveAll(socket.fd, &answer, 1) && answer == kDone;
}

}  // namespace platform
