#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "environment_lock.h"
#include "errno_mapping.h"

extern char** environ;

namespace platform {

struct ChildProcess::Impl {
    pid_t pid = -1;
    int output = -1;      // read end of the captured output, -1 when none or drained
    int channelIn = -1;   // write end of the child's descriptor 3, -1 when none or closed
    int channelOut = -1;  // read end of the child's descriptor 4, -1 when none or closed
    bool reaped = false;
    std::uint32_t exitCode = 0;

    ~Impl() {
        for (int fd : {output, channelIn, channelOut})
            if (fd >= 0) ::close(fd);
        if (!reaped) {
            // The caller let the program go: someone must still collect its end.
            const pid_t child = pid;
            std::thread([child] {
                int status = 0;
                while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        }
    }
};

namespace {

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnActions() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnActions() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

// The child starts with every signal unblocked and at its default action, whatever the caller's
// threads block (the console layer blocks the termination signals in every thread).
void resetSignals(posix_spawnattr_t& attributes) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Both channel pipes, the parent's ends kept from every child and the child's ends placed at
// descriptors 3 and 4 of this one.
struct ChannelPipes {
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    int childEnds[2] = {-1, -1};  // copies above the low descriptors, so that no dup2 overlaps

    ~ChannelPipes() {
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1], childEnds[0], childEnds[1]})
            if (fd >= 0) ::close(fd);
    }

    int open(posix_spawn_file_actions_t& actions) {
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return errno;
        // dup2 onto the descriptor itself would keep its close-on-exec flag, and a low pipe end
        // could be overwritten by the other's dup2: move both above the range first.
        childEnds[0] = ::fcntl(toChild[0], F_DUPFD_CLOEXEC, 10);
        childEnds[1] = ::fcntl(fromChild[1], F_DUPFD_CLOEXEC, 10);
        if (childEnds[0] < 0 || childEnds[1] < 0) return errno;
        posix_spawn_file_actions_adddup2(&actions, childEnds[0], 3);
        posix_spawn_file_actions_adddup2(&actions, childEnds[1], 4);
        return 0;
    }

    // The parent's ends, handed over once the child runs.
    void release(int& in, int& out) {
        in = toChild[1];
        out = fromChild[0];
        toChild[1] = -1;
        fromChild[0] = -1;
    }
};

}  // namespace

struct ChannelWaker::Impl {
    int fd = -1;
};

ChannelWaker::ChannelWaker() : impl_(std::make_unique<Impl>()) {
    impl_->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl_->fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

ChannelWaker::~ChannelWaker() {
    ::close(impl_->fd);
}

void ChannelWaker::wake() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->fd, &one, sizeof one);
}

bool runsAsSuperuser() noexcept {
    return ::geteuid() == 0;
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::optional<ChildProcess> ChildProcess::start(const std::string& program,
                                                std::span<const std::string> arguments,
                                                const ChildOptions& options, std::uint32_t* error) {
    std::uint32_t ignored = 0;
    std::uint32_t& failure = error != nullptr ? *error : ignored;
    failure = 0;
    if (program.empty() || program.find('\0') != std::string::npos) {
        failure = detail::kErrorInvalidParameter;
        return std::nullopt;
    }
    for (const auto& argument : arguments)
        if (argument.find('\0') != std::string::npos) {
            failure = detail::kErrorInvalidParameter;
            return std::nullopt;
        }

    // A relative path names a file below the caller's folder, as on Windows, even when the child
    // starts in another one; a bare name is searched on PATH.
    const bool searchPath = program.find('/') == std::string::npos;
    std::string path = program;
    if (!searchPath) {
        std::error_code ec;
        path = std::filesystem::absolute(program, ec).string();
        if (ec) {
            failure = detail::windowsErrorOf(ec.value());
            return std::nullopt;
        }
    }
    if (!options.workingFolder.empty()) {
        struct stat info {};
        if (::stat(options.workingFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            failure = detail::kErrorDirectory;
            return std::nullopt;
        }
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    SpawnActions spawn;
    resetSignals(spawn.attributes);
    int pipeEnds[2] = {-1, -1};
    if (options.captureOutput) {
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
            failure = detail::windowsErrorOf(errno);
            return std::nullopt;
        }
        posix_spawn_file_actions_adddup2(&spawn.actions, pipeEnds[1], STDOUT_FILENO);
    }
    ChannelPipes channel;
    if (options.channel) {
        if (const int rc = channel.open(spawn.actions); rc != 0) {
            if (pipeEnds[0] >= 0) ::close(pipeEnds[0]);
            if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
            failure = detail::windowsErrorOf(rc);
            return std::nullopt;
        }
    }
    if (!options.workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&spawn.actions, options.workingFolder.c_str());

    pid_t pid = -1;
    int rc = 0;
    {
        // The child takes the environment as it is at this moment; no writer may change it meanwhile.
        std::lock_guard lock(detail::environmentLock());
        rc = searchPath
                 ? ::posix_spawnp(&pid, path.c_str(), &spawn.actions, &spawn.attributes, argv.data(), environ)
                 : ::posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attributes, argv.data(), environ);
    }
    if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
    if (rc != 0) {
        if (pipeEnds[0] >= 0) ::close(pipeEnds[0]);
        failure = detail::windowsErrorOf(rc);
        return std::nullopt;
    }
    auto impl = std::make_unique<Impl>();
    impl->pid = pid;
    impl->output = pipeEnds[0];
    if (options.channel) channel.release(impl->channelIn, impl->channelOut);
    return ChildProcess(std::move(impl));
}

std::uint32_t ChildProcess::id() const noexcept {
    return static_cast<std::uint32_t>(impl_->pid);
}

std::optional<std::string> ChildProcess::readOutput() {
    if (impl_->output < 0) return std::nullopt;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(impl_->output, buffer, sizeof buffer);
        if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
        if (n < 0 && errno == EINTR) continue;
        ::close(impl_->output);
        impl_->output = -1;
        return std::nullopt;
    }
}

std::uint32_t ChildProcess::wait() {
    if (impl_->reaped) return impl_->exitCode;
    int status = 0;
    pid_t got = -1;
    while ((got = ::waitpid(impl_->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    impl_->reaped = true;
    if (got < 0)
        impl_->exitCode = 0;
    else if (WIFEXITED(status))
        impl_->exitCode = static_cast<std::uint32_t>(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        impl_->exitCode = 128 + static_cast<std::uint32_t>(WTERMSIG(status));
    return impl_->exitCode;
}

void ChildProcess::terminate(std::uint32_t) {
    // Until it is reaped the id still names this child (a zombie at worst), never a stranger.
    if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
    wait();
}

bool ChildProcess::writeChannel(std::string_view data) {
    if (impl_->channelIn < 0) return false;
    // A write to a pipe the child has closed raises SIGPIPE, which would end this process: hold
    // it blocked for this thread and take back the one the failed write left pending.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    bool closed = false;
    while (!data.empty()) {
        const ssize_t n = ::write(impl_->channelIn, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closed = true;
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (closed) {
        const timespec none{};
        while (::sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
        }
        ::close(impl_->channelIn);
        impl_->channelIn = -1;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return !closed;
}

ChannelRead ChildProcess::readChannel(ChannelWaker& waker, std::chrono::milliseconds timeout) {
    ChannelRead result;
    if (impl_->channelOut < 0) return result;
    pollfd polled[2] = {{waker.impl().fd, POLLIN, 0}, {impl_->channelOut, POLLIN, 0}};
    const int wait =
        static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 1 << 30));
    const int ready = ::poll(polled, 2, wait);
    if (ready < 0) {
        // Interrupted: the caller's loop waits again.
        result.status = ChannelRead::Status::kTimedOut;
        return result;
    }
    if (polled[1].revents != 0) {
        char buffer[65536];
        ssize_t n = -1;
        while ((n = ::read(impl_->channelOut, buffer, sizeof buffer)) < 0 && errno == EINTR) {
        }
        if (n > 0) {
            result.status = ChannelRead::Status::kData;
            result.data.assign(buffer, static_cast<std::size_t>(n));
            return result;
        }
        ::close(impl_->channelOut);
        impl_->channelOut = -1;
        result.status = ChannelRead::Status::kClosed;
        return result;
    }
    if (polled[0].revents != 0) {
        std::uint64_t value = 0;
        [[maybe_unused]] auto n = ::read(waker.impl().fd, &value, sizeof value);
        result.status = ChannelRead::Status::kWoken;
        return result;
    }
    result.status = ChannelRead::Status::kTimedOut;
    return result;
}

}  // namespace platform
