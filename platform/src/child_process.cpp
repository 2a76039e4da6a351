#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "environment_lock.h"
#include "errno_mapping.h"

extern char** environ;

namespace platform
{

struct ChildProcess::Impl
{
    pid_t pid = -1;
    int output = -1;  // read end of the captured output, -1 when none or drained
    bool reaped = false;
    std::uint32_t exitCode = 0;

    ~Impl()
    {
        if (output >= 0)
            ::close(output);
        if (!reaped)
        {
            // The caller let the program go: someone must still collect its end.
            const pid_t child = pid;
            std::thread([child] {
                int status = 0;
                while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
                {
                }
            }).detach();
        }
    }
};

namespace
{

struct SpawnActions
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnActions()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnActions()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

// The child starts with every signal unblocked and at its default action, whatever the caller's
// threads block (the console layer blocks the termination signals in every thread).
void resetSignals(posix_spawnattr_t& attributes)
{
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

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::optional<ChildProcess> ChildProcess::start(const std::string& program, std::span<const std::string> arguments,
                                                const ChildOptions& options, std::uint32_t* error)
{
    std::uint32_t ignored = 0;
    std::uint32_t& failure = error != nullptr ? *error : ignored;
    failure = 0;
    if (program.empty() || program.find('\0') != std::string::npos)
    {
        failure = detail::kErrorInvalidParameter;
        return std::nullopt;
    }
    for (const auto& argument : arguments)
        if (argument.find('\0') != std::string::npos)
        {
            failure = detail::kErrorInvalidParameter;
            return std::nullopt;
        }

    // A relative path names a file below the caller's folder, as on Windows, even when the child
    // starts in another one; a bare name is searched on PATH.
    const bool searchPath = program.find('/') == std::string::npos;
    std::string path = program;
    if (!searchPath)
    {
        std::error_code ec;
        path = std::filesystem::absolute(program, ec).string();
        if (ec)
        {
            failure = detail::windowsErrorOf(ec.value());
            return std::nullopt;
        }
    }
    if (!options.workingFolder.empty())
    {
        struct stat info{};
        if (::stat(options.workingFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        {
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
    if (options.captureOutput)
    {
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        {
            failure = detail::windowsErrorOf(errno);
            return std::nullopt;
        }
        posix_spawn_file_actions_adddup2(&spawn.actions, pipeEnds[1], STDOUT_FILENO);
    }
    if (!options.workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&spawn.actions, options.workingFolder.c_str());

    pid_t pid = -1;
    int rc = 0;
    {
        // The child takes the environment as it is at this moment; no writer may change it meanwhile.
        std::lock_guard lock(detail::environmentLock());
        rc = searchPath ? ::posix_spawnp(&pid, path.c_str(), &spawn.actions, &spawn.attributes, argv.data(), environ)
                        : ::posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attributes, argv.data(), environ);
    }
    if (pipeEnds[1] >= 0)
        ::close(pipeEnds[1]);
    if (rc != 0)
    {
        if (pipeEnds[0] >= 0)
            ::close(pipeEnds[0]);
        failure = detail::windowsErrorOf(rc);
        return std::nullopt;
    }
    auto impl = std::make_unique<Impl>();
    impl->pid = pid;
    impl->output = pipeEnds[0];
    return ChildProcess(std::move(impl));
}

std::uint32_t ChildProcess::id() const noexcept
{
    return static_cast<std::uint32_t>(impl_->pid);
}

std::optional<std::string> ChildProcess::readOutput()
{
    if (impl_->output < 0)
        return std::nullopt;
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(impl_->output, buffer, sizeof buffer);
        if (n > 0)
            return std::string(buffer, static_cast<std::size_t>(n));
        if (n < 0 && errno == EINTR)
            continue;
        ::close(impl_->output);
        impl_->output = -1;
        return std::nullopt;
    }
}

std::uint32_t ChildProcess::wait()
{
    if (impl_->reaped)
        return impl_->exitCode;
    int status = 0;
    pid_t got = -1;
    while ((got = ::waitpid(impl_->pid, &status, 0)) < 0 && errno == EINTR)
    {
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

void ChildProcess::terminate(std::uint32_t)
{
    // Until it is reaped the id still names this child (a zombie at worst), never a stranger.
    if (!impl_->reaped)
        ::kill(impl_->pid, SIGKILL);
    wait();
}

}  // namespace platform
