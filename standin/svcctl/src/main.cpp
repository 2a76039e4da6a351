// quiral-svcctl: the service-control stand-in. Run without arguments it is the daemon of the root
// that QUIRAL_SYSTEM_ROOT names: it prints "ready" once clients may connect, starts the automatic
// services, and serves until SIGTERM, SIGINT or a "shutdown" request, then ends its services.
// "--stop" asks the root's daemon to end and returns once it has answered.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "controller.h"
#include "platform/environment.h"
#include "platform/service_control_wire.h"

namespace {

namespace wire = platform::service_wire;

// Clients on threads of their own, each ended by shutting its connection down.
class Clients {
  public:
    void add(svcctl::Controller& controller, std::shared_ptr<wire::Connection> connection) {
        std::lock_guard lock(lock_);
        clients_.push_back(
            {connection, std::thread([&controller, connection] { controller.serve(connection); })});
    }

    void endAll() {
        std::list<Client> clients;
        {
            std::lock_guard lock(lock_);
            clients.swap(clients_);
        }
        for (auto& client : clients)
            client.connection->shutdown();
        for (auto& client : clients)
            client.thread.join();
    }

  private:
    struct Client {
        std::shared_ptr<wire::Connection> connection;
        std::thread thread;
    };
    std::mutex lock_;
    std::list<Client> clients_;
};

int stopDaemon() {
    auto connection = wire::Connection::connect(wire::socketPath());
    if (!connection || !connection->send({"shutdown"})) {
        std::cerr << "quiral-svcctl: no daemon at " << wire::socketPath().string() << "\n";
        return 1;
    }
    const auto answer = connection->receive();
    return answer && !answer->empty() && (*answer)[0] == "0" ? 0 : 1;
}

int runDaemon() {
    const auto root = platform::systemRoot();
    std::error_code ec;
    std::filesystem::create_directories(*root, ec);
    const std::string lockPath = (*root / "svcctl.lock").string();
    const int lockFile = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFile < 0 || ::flock(lockFile, LOCK_EX | LOCK_NB) != 0) {
        std::cerr << "quiral-svcctl: another daemon serves " << root->string() << "\n";
        return 1;
    }

    // Signals reach the one thread that waits for them; the services start with them reset.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    std::mutex outputLock;
    auto note = [&outputLock](const std::string& line) {
        std::lock_guard lock(outputLock);
        std::cout << line << std::endl;
    };
    std::unique_ptr<svcctl::Controller> controller;
    try {
        controller = std::make_unique<svcctl::Controller>(note);
    } catch (const std::exception& e) {
        std::cerr << "quiral-svcctl: " << e.what() << "\n";
        return 1;
    }
    int error = 0;
    const auto listener = wire::Listener::listen(wire::socketPath(), &error);
    if (!listener) {
        std::cerr << "quiral-svcctl: cannot listen at " << wire::socketPath().string() << ": error " << error
                  << "\n";
        return 1;
    }
    // Anyone may connect to read a status; the controller decides who may change anything.
    ::chmod(wire::socketPath().c_str(), 0666);

    std::thread signals([&ending, &controller] {
        int signal = 0;
        sigwait(&ending, &signal);
        controller->requestShutdown();
    });
    Clients clients;
    std::thread acceptor([&] {
        while (auto connection = listener->accept())
            clients.add(*controller, std::move(connection));
    });
    note("ready");
    controller->startAutomatic();
    controller->waitForShutdownRequest();

    listener->shutdown();
    acceptor.join();
    controller->shutdown();
    clients.endAll();
    ::unlink(wire::socketPath().c_str());
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    ::close(lockFile);  // the lock file stays: removing it would let two daemons lock two files
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--stop") return stopDaemon();
    if (argc != 1) {
        std::cerr << "usage: quiral-svcctl [--stop]\n";
        return 2;
    }
    return runDaemon();
}
