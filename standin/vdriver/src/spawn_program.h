#pragma once

#include <memory>
#include <string>
#include <vector>

// Starting the daemon program and waiting for its end: the one process the client library starts.

namespace vdriver::detail {

struct Spawned;
struct SpawnedDeleter {
    void operator()(Spawned* p) const noexcept;  // waits for the process's end
};
using SpawnedProcess = std::unique_ptr<Spawned, SpawnedDeleter>;

// Nothing, with the reason, when the program cannot be started.
SpawnedProcess spawnProgram(const std::string& program, const std::vector<std::string>& args,
                            std::string& reason);

}  // namespace vdriver::detail
