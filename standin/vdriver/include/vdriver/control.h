#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/devices_standin.h"

// The stand-in virtual driver's own interface, for tests and the command-line tool: starting a
// daemon of one's own, and what the real driver's devices would have done to them from outside
// (devices added and removed, endpoints disabled, faults) or what only the stand-in can tell (the
// late periods, what a sink received, what was recorded). The device layer (platform/devices.h)
// is the system's way to the same daemon. [any-thread]

namespace vdriver {

using Address = platform::vdriver_wire::Address;

// The order of a removal's last notifications, for tests of the service's handling of each.
enum class RemovalOrder : std::uint32_t {
    kRemoveCompleteFirst = 0,    // the handle's remove-complete, then the interface's removal
    kInterfaceRemovalFirst = 1,  // the interface's removal, then the handle's remove-complete
    kNoRemoveComplete = 2,       // the interface's removal alone
};

// Faults of one transfer of a device's channel; see Control::injectFault.
enum class Fault : std::uint32_t {
    kShortCompletion = 1,   // completes with `bytes` fewer bytes than asked
    kImmediateFailure = 2,  // the issue fails (ERROR_GEN_FAILURE) and nothing completes
    kErrorCompletion = 3,   // completes with ERROR_GEN_FAILURE
    kStall = 4,             // completes only when cancelled or closed
    kRemoval = 5,           // the device is removed (the whole removal) while it stalls
};

// The daemon program: the setting QUIRAL_VDRIVER_DAEMON, else the one this build made (on
// Windows the Linux build's, which Wine starts as it starts a Windows program).
std::string daemonProgram();

// A daemon of one's own: started with a fresh root folder of its own, which it removes when it
// ends. It ends with this object (or with this process: its connection to us ends).
class DaemonProcess {
  public:
    struct Impl;

    // Starts `program`; nothing, with the reason, when it cannot be started or does not answer.
    // Its nodes are numbered from `firstNumber` up.
    static std::unique_ptr<DaemonProcess> start(const std::string& program, std::string& reason,
                                                bool paced = false, std::uint32_t firstNumber = 0);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    const Address& address() const noexcept;

    explicit DaemonProcess(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

// What a node of the daemon is.
struct NodeInfo {
    std::uint32_t error = 0;  // kNoSuchDevinst when there is no such node
    bool bound = false;
    bool channelOpen = false;
    std::string interfacePath;
    std::string renderEndpoint;
    std::string captureEndpoint;
};

struct SinkContents {
    std::uint32_t error = 0;
    std::string path;                   // the WAV file on the daemon's machine
    std::vector<std::int32_t> samples;  // interleaved, two channels
};

// Requests to one daemon; each is one connection. Errors are Win32 numbers; an unreachable
// daemon gives ERROR_GEN_FAILURE.
class Control {
  public:
    explicit Control(Address address) : address_(address) {}

    // A bound node with the driver's hardware id, whatever the driver store holds: as if the
    // device had been added and installed. Its instance id in `id`.
    std::uint32_t addDevice(std::string& id) const;
    // The system's removal of the node, with its notifications; restart says it was refused.
    std::uint32_t removeDevice(const std::string& id, bool* restart = nullptr) const;
    std::uint32_t setEndpointState(const std::string& endpointId, std::uint32_t state) const;
    NodeInfo nodeInfo(const std::string& id) const;
    std::uint32_t lateCount(const std::string& id, std::uint64_t& count) const;
    SinkContents sink(const std::string& id) const;
    // The device's reads come from a 48 kHz stereo WAV file on the daemon's machine (looped), or,
    // with an empty path, from the pattern with `seed` (patternSample). An open channel changes
    // over at its next read; each open, and each change, starts the source from its beginning.
    std::uint32_t setSource(const std::string& id, const std::string& wavPath, std::uint64_t seed) const;
    // Reads in real time (from the next open of a channel on) or as fast as asked.
    std::uint32_t setPaced(bool paced) const;
    // The transfer after `passFirst` further transfers of the device's channel gets the fault;
    // faults queue up in the order given.
    std::uint32_t injectFault(const std::string& id, Fault fault, std::uint32_t passFirst = 0,
                              std::uint32_t bytes = 0) const;
    // The driver store's and node installation's answers say a restart is needed.
    std::uint32_t setRestartNeeded(bool needed) const;
    std::uint32_t setRemovalOrder(RemovalOrder order) const;
    // How long a removal waits for an open handle to close before it is refused (5 s at start).
    std::uint32_t setRemovalWait(std::chrono::milliseconds wait) const;
    // What was recorded, in order: "prompt shown", "endpoint client registered", ...
    std::vector<std::string> records() const;
    std::uint32_t shutdown() const;

  private:
    Address address_;
};

}  // namespace vdriver
