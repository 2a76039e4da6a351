#pragma once

#include <cstdint>
#include <filesystem>

// The virtual-driver daemon: the driver store, the device nodes with their interfaces, endpoints
// and channels, and the notifications, served on 127.0.0.1 to the stand-in backend of the device
// layer and to the control client. Linux only; one per test or run.

namespace vdriver {

struct DaemonOptions {
    std::filesystem::path root;   // the address file and the sinks go here
    bool removeRoot = false;      // the daemon made the root and removes it when it ends
    std::uint16_t ownerPort = 0;  // the process that started it listens here; its end ends the daemon
    bool paced = false;           // reads in real time from the start
    // Node numbers start here: daemons of parallel Windows tests share the machine's device keys.
    std::uint32_t firstNumber = 0;
};

// Serves until a shutdown request or the end of the owner's connection. Returns the exit code.
int runDaemon(const DaemonOptions& options);

}  // namespace vdriver
