#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

// The virtual-audio service's state as the service controller's status-change notifications give
// it: the manager never talks to the service, it only watches the controller.

namespace windowstools {

// The notification values (one bit per state, and the service's creation and deletion).
namespace service_notification {
inline constexpr std::uintptr_t kStopped = 1;
inline constexpr std::uintptr_t kRunning = 8;
}  // namespace service_notification

// Takes each notification value. [any-thread] called on the watch's thread.
class IServiceStatus {
  public:
    virtual ~IServiceStatus() = default;
    virtual void StatusChange(std::uintptr_t status) = 0;
};

// The last notification value received, 0 before the first. One machine word, read without a
// lock from any thread.
class ServiceStatus : public IServiceStatus {
  public:
    void StatusChange(std::uintptr_t status) override { status_.store(status, std::memory_order_relaxed); }
    std::uintptr_t GetStatus() const { return status_.load(std::memory_order_relaxed); }
    bool IsRunning() const { return GetStatus() == service_notification::kRunning; }
    bool IsStopped() const { return GetStatus() == service_notification::kStopped; }

  private:
    std::atomic<std::uintptr_t> status_{0};
};

// Ends a watch and waits until its thread has ended; no StatusChange follows its return. Calling
// it again does nothing.
using StopFunction = std::function<void()>;

// Watches the service `serviceName` on a thread of its own: the receiver gets the current state's
// value at once, then each change. A controller that cannot be reached or a service that is not
// installed leaves the watch idle, logged at ERROR ("windows.OpenSCManager for %s: %s",
// "windows.OpenService for %s: %s"); a subscription that fails is not reported. The receiver
// must outlive the watch. [start-up thread]
StopFunction NotifyServiceStatus(const std::string& serviceName, IServiceStatus& receiver);

}  // namespace windowstools
