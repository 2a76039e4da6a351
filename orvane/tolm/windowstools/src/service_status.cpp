#include "windowstools/service_status.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/error_text.h"
#include "platform/service_control.h"
#include "platform/text.h"
#include "plog/plog.h"
#include "plog/severity.h"

namespace windowstools {

namespace {

// The watch's stop signal, shared by its thread and the stop function.
struct StopSignal {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;

    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return stopped; });
    }
    void set() {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        changed.notify_all();
    }
};

std::string errorText(std::uint32_t code) {
    std::string text = platform::windowsErrorText(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : text;
}

void Watch(const std::string& serviceName, IServiceStatus& receiver, StopSignal& stop) {
    auto manager = platform::ServiceManager::open(platform::service_manager_access::kConnect);
    if (!manager) {
        plog::Level(logcore::kError, "windows.OpenSCManager for %s: %s", serviceName.c_str(),
                    errorText(manager.error).c_str());
        return;
    }
    auto service =
        manager.value.openService(platform::utf8ToUtf16(serviceName), platform::service_access::kQueryStatus);
    if (!service) {
        plog::Level(logcore::kError, "windows.OpenService for %s: %s", serviceName.c_str(),
                    errorText(service.error).c_str());
        return;
    }
    // Every state and the service's creation and deletion, as the notification values name them.
    constexpr std::uint32_t mask = platform::service_notify::kAllStates | platform::service_notify::kCreated |
                                   platform::service_notify::kDeleted |
                                   platform::service_notify::kDeletePending;
    auto watch = platform::ServiceStatusWatch::start(
        std::move(service.value), mask,
        [&receiver](std::uint32_t notification, const platform::ServiceStatus&) {
            receiver.StatusChange(notification);
        });
    stop.wait();
    // The subscription ends first (its destructor waits for the receiver's last call), then the
    // manager connection goes.
    watch.value.reset();
}

// The watch's thread with its signal; ending it stops the thread and waits for it, also when the
// stop function is dropped uncalled.
class Watcher {
  public:
    Watcher(const std::string& serviceName, IServiceStatus& receiver)
        : thread_([this, serviceName, &receiver] { Watch(serviceName, receiver, stop_); }) {}
    ~Watcher() { Stop(); }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    void Stop() {
        stop_.set();
        std::lock_guard lock(joinMutex_);
        if (thread_.joinable()) thread_.join();
    }

  private:
    StopSignal stop_;
    std::mutex joinMutex_;
    std::thread thread_;  // last: it starts once the signal exists
};

}  // namespace

StopFunction NotifyServiceStatus(const std::string& serviceName, IServiceStatus& receiver) {
    auto watcher = std::make_shared<Watcher>(serviceName, receiver);
    return [watcher] { watcher->Stop(); };
}

}  // namespace windowstools
