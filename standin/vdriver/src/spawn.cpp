/*
 * Starts a program with the caller's environment and returns a handle whose deleter blocks until
 * that process has ended, so that no zombie is left.
 */
#include "spawn_program.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vdriver::detail {

struct Spawned {
    pid_t pid = 0;
};

void SpawnedDeleter::operator()(Spawned* p) const noexcept {
    int status = 0;
    // A signal can interrupt the wait; without the retry the process might be left unreaped.
    while (::waitpid(p->pid, &status, 0) < 0 && errno == EINTR) {
    }
    delete p;
}

SpawnedProcess spawnProgram(const std::string& program, const std::vector<std::string>& args,
                            std::string& reason) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns its error number, so errno is not consulted.
    if (rc != 0) {
        reason = program + ": " + std::strerror(rc);
        return nullptr;
    }
    return SpawnedProcess(new Spawned{pid});
}

}  // namespace vdriver::detail
