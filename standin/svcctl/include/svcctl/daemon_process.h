#pragma once

#include <memory>
#include <string>

#include "platform/child_process.h"

// The service-control stand-in's daemon of one's own, for tests and the main job: it serves the
// root that QUIRAL_SYSTEM_ROOT names when it starts, and the services it starts inherit the
// starter's settings. Linux only, like the daemon.
namespace svcctl {

class DaemonProcess {
  public:
    // Starts `program` and waits until it is ready for clients; nothing, with the reason, when it
    // cannot be started or ends before it is ready.
    static std::unique_ptr<DaemonProcess> start(const std::string& program, std::string& reason);

    // Asks the daemon to end ("--stop", for the root QUIRAL_SYSTEM_ROOT names now, so before that
    // setting changes back), which ends its services, and waits for it.
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    DaemonProcess(std::string program, platform::ChildProcess child);

  private:
    std::string program_;
    platform::ChildProcess child_;
};

}  // namespace svcctl
