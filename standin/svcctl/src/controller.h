#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/service_control_wire.h"

namespace svcctl {

// The service controller: its database is the service keys of the registry's machine hive; what
// runs (processes, their dispatchers' connections, states, watchers) lives here. Every request
// runs on the thread of its connection; one lock guards the state, one condition tells of changes.
class Controller {
  public:
    using Message = platform::service_wire::Message;
    using Connection = platform::service_wire::Connection;
    // A line for the daemon's output: its decisions (restarts), which tests wait for.
    using Note = std::function<void(const std::string& line)>;

    // Throws std::runtime_error when the services key cannot be opened for writing.
    explicit Controller(Note note);
    ~Controller();

    // Serves one client connection to its end (a watch or a dispatcher stays on it).
    void serve(const std::shared_ptr<Connection>& connection);

    // Starts the automatic services, each on a thread of its own.
    void startAutomatic();

    // Sends shutdown to the running services, ends those that do not stop in time, and waits for
    // every process and worker thread. Connections still served must be shut down by the caller.
    void shutdown();

    // Whether a client asked for the end; waits for it.
    void waitForShutdownRequest();
    void requestShutdown();

  private:
    struct Service;
    struct Watcher {
        std::shared_ptr<Connection> connection;
        std::uint32_t mask = 0;
        std::uint32_t last = 0;  // the last value sent: a report of the same state sends nothing
    };

    // Changes only from the daemon's own user or the superuser; reading is for everyone.
    static bool mayChange(const std::optional<Connection::Peer>& peer);
    Message answer(const Message& request, const std::shared_ptr<Connection>& connection,
                   std::optional<Connection::Peer> peer);
    std::uint32_t create(const Message& request);
    std::uint32_t start(const std::string& name, std::vector<std::string> arguments);
    Message control(const std::string& name, std::uint32_t code);
    Message query(const std::string& name);
    std::uint32_t setFailureActions(const Message& request);
    std::uint32_t setDescription(const std::string& name, const std::string& text);
    std::uint32_t remove(const std::string& name);
    void watch(const std::string& name, std::uint32_t mask, const std::shared_ptr<Connection>& connection);
    void dispatch(const std::shared_ptr<Connection>& connection, std::optional<Connection::Peer> peer);

    // Under lock_:
    platform::RegistryResult<platform::RegistryKey> openKey(const std::string& name) const;
    std::optional<std::string> storedName(const std::string& name) const;  // the key's own spelling
    std::shared_ptr<Service> runtime(const std::string& storedName);
    void setStatus(Service& service, const platform::ServiceStatus& status);
    void notifyWatchers(Service& service, std::uint32_t value);
    void deleteNow(Service& service);

    void awaitEnd(std::shared_ptr<Service> service, std::uint64_t generation);
    void onFailure(Service& service);
    void spawnWorker(std::function<void()> work);

    Note note_;
    platform::RegistryKey services_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::u16string, std::shared_ptr<Service>> running_;  // by upper-case name
    std::list<std::thread> workers_;
    bool shuttingDown_ = false;
    bool shutdownRequested_ = false;
};

}  // namespace svcctl
