#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_control.h"

// Linux only: how the platform layer talks to the service-control stand-in (standin/svcctl). One
// Unix stream socket, "svcctl.sock" in platform::systemRoot(); each message is a frame of texts:
//   frame := u32 length of the rest, then fields; field := u32 length, then its bytes (LE lengths)
// A request's first field names it; every answer starts with a Windows error number in decimal.
//   "hello"                                     -> error
//   "create" name display image start errctl    -> error
//   "open" name                                 -> error
//   "start" name argument...                    -> error
//   "control" name control                      -> error status...
//   "query" name                                -> error status...
//   "failure" name reset reboot command (type delay)... -> error
//   "describe" name text                        -> error
//   "delete" name                               -> error
//   "watch" name mask                           -> error, then "notify" value status... per change
//   "shutdown"                                  -> error; the daemon ends its services and itself
//   "dispatch"                                  -> error name argument..., then the connection is
//                                                  the service's: "control" code event from the
//                                                  daemon, answered "reply" error; "status" status...
//                                                  from the service at any time.
// Names and texts are UTF-8; status... is the eight numbers of platform::ServiceStatus in order.
namespace platform::service_wire {

// Set by the daemon in the environment of a service it starts (the service's name): the mark that
// lets the dispatcher connect. The dispatcher removes it, so that the service's own children do
// not take it for theirs.
inline constexpr std::string_view kMarkerSetting = "QUIRAL_SERVICE_CONTROL";

// The frame size the two ends accept at most.
inline constexpr std::uint32_t kMaxFrame = 1u << 20;

using Message = std::vector<std::string>;

// Where the daemon listens: "svcctl.sock" in the system root.
std::filesystem::path socketPath();

// A connected stream socket, closed by its destructor. send may be called from several threads
// (whole frames, under a lock); receive from one thread at a time; shutdown from any thread, which
// makes a waiting receive return nothing.
class Connection {
  public:
    explicit Connection(int fd) noexcept;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Nothing when nobody listens there (the error number of the system in *error).
    static std::unique_ptr<Connection> connect(const std::filesystem::path& path, int* error = nullptr);

    bool send(const Message& message);
    // Nothing at the end of the stream, on a read error or on a frame that breaks the format.
    std::optional<Message> receive();
    void shutdown() noexcept;
    // Ends only the reading side: a waiting receive returns nothing, sending goes on.
    void shutdownReading() noexcept;

    // The process and user at the other end.
    struct Peer {
        std::uint32_t processId = 0;
        std::uint32_t userId = 0;
    };
    std::optional<Peer> peer() const;

  private:
    int fd_;
    std::mutex sendLock_;
};

// A listening socket (owner-only changes are the daemon's check, not the socket file's mode: any
// user may read a status, as on Windows).
class Listener {
  public:
    explicit Listener(int fd) noexcept : fd_(fd) {}
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Replaces a stale socket file at `path`; the caller holds the daemon's lock. Nothing with the
    // system's error in *error (ENAMETOOLONG for a path past the socket address's 107 bytes).
    static std::unique_ptr<Listener> listen(const std::filesystem::path& path, int* error = nullptr);

    // Blocks for the next client; nothing once shut down.
    std::unique_ptr<Connection> accept();
    void shutdown() noexcept;

  private:
    int fd_;
};

std::string number(std::uint32_t value);
std::optional<std::uint32_t> parseNumber(std::string_view text);

void appendStatus(Message& message, const ServiceStatus& status);
// The status in message[at..at+8); nothing when the fields are missing or not numbers.
std::optional<ServiceStatus> parseStatus(const Message& message, std::size_t at);

}  // namespace platform::service_wire
