#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loopback_socket.h"

// The wire between the stand-in backend of devices.h and the virtual-driver daemon
// (standin/vdriver): where the daemon listens, and the messages both ends exchange. Only the two
// ends use it; the system's code calls devices.h.
//
// A message is a 32-bit little-endian length followed by that many bytes: one operation byte, then
// its fields in order (32- and 64-bit little-endian integers, texts and byte strings as a 32-bit
// length and their bytes; texts UTF-8). Every connection starts with one request. A control
// request gets one answer and the connection ends; a channel or a registration stays open.

namespace platform::vdriver_wire {

// The setting that names the daemon ("127.0.0.1:port"); on Windows it also chooses the stand-in.
inline constexpr std::string_view kAddressSetting = "QUIRAL_VDRIVER_ADDRESS";
// Without the setting, Linux reads the address from this file below platform::systemRoot() (the
// daemon writes it into its root folder, which is then systemRoot()/vdriver).
inline constexpr std::string_view kAddressFile = "vdriver/address";

struct Address {
    IpAddress ip = IpAddress::loopback(IpAddress::Family::kIpv4);
    std::uint16_t port = 0;
};
// "127.0.0.1:5000" -> the address; only loopback addresses are taken.
std::optional<Address> parseAddress(std::string_view text);
std::string addressText(const Address& address);
// The daemon the stand-in backend talks to, or nothing when none is named.
std::optional<Address> configuredAddress();

enum class Op : std::uint8_t {
    // Control requests of the device calls.
    kInfClass = 1,     // inf text -> error, guid text, class name
    kInstallDriver,    // inf text -> error, restart
    kUpdateDriver,     // hardware id, inf text -> error, restart
    kRegisterNode,     // class name, hardware ids (count, texts) -> error, instance id
    kInstallNode,      // instance id -> error, restart
    kRemoveNode,       // instance id -> error, restart
    kListNodes,        // interface guid, enumerator, present only -> error, count, ids
    kConfirmNode,      // instance id -> error
    kHardwareIds,      // instance id -> error, count, texts
    kChildren,         // instance id -> error, count, texts
    kInterfaceList,    // interface guid -> result, count, paths
    kEndpoints,        // state mask -> result, count, (id, flow, state)
    kSetDescription,   // endpoint id, text -> result
    kGetDescription,   // endpoint id -> result, text
    kEndpointClient,   // 1 register / 0 unregister -> result
    kRestartPrompt,    // -> 0
    kChannelClosed,    // channel token -> 0 once the daemon has closed that channel
                       // Long-lived connections.
    kWatchClass = 40,  // interface guid -> result; then events
    kWatchHandle,      // channel token -> result; then events
    kEvent,            // daemon -> client: action, symbolic link; answered by kAck (veto value)
    kAck,
    kOpen,              // control path -> error, channel token; then transfers
    kWrite,             // bytes -> kIssued, later kCompleted
    kRead,              // byte count -> kIssued, later kCompleted with the bytes
    kIssued,            // error (kIoPending when under way)
    kCompleted,         // error, transferred, bytes (reads)
    kCancel,            // no answer; the pending transfers complete
    kClose,             // no answer; the daemon ends the connection
                        // The test and tool interface (standin/vdriver's client).
    kAddDevice = 80,    // -> error, instance id (a bound node, driver store or not)
    kSetEndpointState,  // endpoint id, state -> error
    kLateCount,         // instance id -> error, count
    kSinkFrames,        // instance id -> error, path, frames, samples (bytes)
    kSetSource,         // instance id, wav path (empty: pattern), seed -> error
    kSetPaced,          // 0/1 -> 0
    kInjectFault,       // instance id, fault, transfers to pass first, bytes -> error
    kSetDriverRestart,  // 0/1: the driver store and node installation answer "restart needed"
    kSetRemovalOrder,   // order -> 0
    kSetRemovalWait,    // milliseconds -> 0
    kRecords,           // -> count, texts
    kNodeInfo,          // instance id -> error, bound, open, interface path, render id, capture id
    kShutdown,          // -> 0; the daemon ends
    kHello = 120,       // daemon -> the process that started it: its address text
};

// Builds one message.
class Writer {
  public:
    explicit Writer(Op op);
    Writer& u32(std::uint32_t v);
    Writer& u64(std::uint64_t v);
    Writer& text(std::string_view v);
    Writer& text16(std::u16string_view v);  // sent as UTF-8
    Writer& bytes(std::span<const std::byte> v);
    // The message with its length in front.
    std::span<const std::uint8_t> message();

  private:
    std::vector<std::uint8_t> bytes_;
};

// Reads one message's fields; a field past the end reads as zero or empty and marks it bad.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> body) : body_(body) {}
    Op op();
    std::uint32_t u32();
    std::uint64_t u64();
    std::string text();
    std::u16string text16();
    std::span<const std::uint8_t> bytes();
    bool ok() const noexcept { return ok_; }

  private:
    std::span<const std::uint8_t> take(std::size_t n);
    std::span<const std::uint8_t> body_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// Messages above this size are refused (a read of a whole buffer is far below).
inline constexpr std::uint32_t kMaxMessage = 64u << 20;

// Whole-message I/O on a blocking socket; false when the connection failed or ended.
bool sendMessage(SocketHandle socket, std::span<const std::uint8_t> message);
bool receiveMessage(SocketHandle socket, std::vector<std::uint8_t>& body);
// Ends the sending side so the peer sees the end, leaving receiving open.
void shutdownSending(SocketHandle socket) noexcept;
// Sends small messages at once (no Nagle delay): a transfer is a request and two short answers.
void sendPromptly(SocketHandle socket) noexcept;
// Ends both sides; a thread blocked receiving on the socket returns.
void shutdownBoth(SocketHandle socket) noexcept;

}  // namespace platform::vdriver_wire
