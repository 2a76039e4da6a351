/*
 * Carries lists of strings over a local stream socket as length-prefixed frames. A frame is a
 * four-byte length and then the fields, each behind a four-byte length of its own; numbers and
 * statuses travel as decimal text in such fields. connect() and accept() both yield a Connection
 * that owns its descriptor. send() takes a lock so that frames from several threads do not mix,
 * while receive() takes none and needs a single reader at a time.
 */
#include "platform/service_control_wire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/environment.h"

namespace platform::service_wire {

namespace {

// Low byte first, whatever the machine's own order: 300 is written as 2C 01 00 00.
void putLength(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint32_t getLength(const char* in) {
    std::uint32_t value = 0;
    // Without the step through unsigned char, a byte of 0x80 or more could be sign-extended and
    // set all the higher bits.
    for (int i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return value;
}

// A stream may deliver a frame in pieces, so this reads on until `size` bytes are there. End of
// stream counts as failure; a size of 0 succeeds at once, which lets an empty frame through.
bool readAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The address of a path; false when it does not fit.
bool toAddress(const std::filesystem::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The `>=` keeps room for the terminating null that is copied along.
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

std::filesystem::path socketPath() {
    return systemRoot().value_or(std::filesystem::path("/var/lib/quiral")) / "svcctl.sock";
}

Connection::Connection(int fd) noexcept : fd_(fd) {}

Connection::~Connection() {
    ::close(fd_);
}

std::unique_ptr<Connection> Connection::connect(const std::filesystem::path& path, int* error) {
    sockaddr_un address;
    if (!toAddress(path, address)) {
        if (error != nullptr) *error = ENAMETOOLONG;
        return nullptr;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Read before close(), which may change errno.
        if (error != nullptr) *error = errno;
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    return std::make_unique<Connection>(fd);
}

bool Connection::send(const Message& message) {
    // Four bytes are held free for the frame's length, filled in once the fields are known. Fields
    // "stop" and "ab" give 8 + 6 = 14, in a frame of 18 bytes.
    std::string frame(4, '\0');
    for (const auto& field : message) {
        putLength(frame, static_cast<std::uint32_t>(field.size()));
        frame += field;
    }
    // Checked before the first byte goes out, so a message that is too large leaves the stream in
    // step.
    if (frame.size() - 4 > kMaxFrame) return false;
    std::string length;
    putLength(length, static_cast<std::uint32_t>(frame.size() - 4));
    frame.replace(0, 4, length);
    // Held over the whole loop, since one frame may take several send() calls.
    std::lock_guard lock(sendLock_);
    const char* data = frame.data();
    std::size_t left = frame.size();
    while (left > 0) {
        // MSG_NOSIGNAL makes a vanished peer an error here instead of a SIGPIPE that would end the
        // process.
        const ssize_t n = ::send(fd_, data, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<Message> Connection::receive() {
    char header[4];
    if (!readAll(fd_, header, sizeof header)) return std::nullopt;
    const std::uint32_t size = getLength(header);
    // Bounds the length before memory is set aside for it.
    if (size > kMaxFrame) return std::nullopt;
    std::string frame(size, '\0');
    if (!readAll(fd_, frame.data(), size)) return std::nullopt;
    Message message;
    std::size_t at = 0;
    while (at < frame.size()) {
        if (frame.size() - at < 4) return std::nullopt;
        const std::uint32_t length = getLength(frame.data() + at);
        at += 4;
        // Compared with what is left rather than by adding to `at`, so a huge length cannot wrap
        // around.
        if (length > frame.size() - at) return std::nullopt;
        message.emplace_back(frame, at, length);
        at += length;
    }
    return message;
}

// Wakes a receive() blocked on another thread; the descriptor itself stays open until the
// destructor, so its number is not reused under that thread.
void Connection::shutdown() noexcept {
    ::shutdown(fd_, SHUT_RDWR);
}

// Sending still works afterwards, so replies and statuses can go out.
void Connection::shutdownReading() noexcept {
    ::shutdown(fd_, SHUT_RD);
}

std::optional<Connection::Peer> Connection::peer() const {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return Peer{static_cast<std::uint32_t>(credentials.pid), static_cast<std::uint32_t>(credentials.uid)};
}

Listener::~Listener() {
    ::close(fd_);
}

// The path is unlinked first because bind() fails on an existing name, such as a socket file left
// by an earlier run.
std::unique_ptr<Listener> Listener::listen(const std::filesystem::path& path, int* error) {
    sockaddr_un address;
    if (!toAddress(path, address)) {
        if (error != nullptr) *error = ENAMETOOLONG;
        return nullptr;
    }
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
        if (error != nullptr) *error = errno;
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    return std::make_unique<Listener>(fd);
}

std::unique_ptr<Connection> Listener::accept() {
    for (;;) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return std::make_unique<Connection>(fd);
        // An interrupted call or a client that gave up early does not end accepting; other errors,
        // including the one after shutdown(), return null.
        if (errno != EINTR && errno != ECONNABORTED) return nullptr;
    }
}

void Listener::shutdown() noexcept {
    ::shutdown(fd_, SHUT_RDWR);
}

std::string number(std::uint32_t value) {
    return std::to_string(value);
}

// The whole text must be one decimal number that fits: "", "12a", "-1" and "4294967296" all give
// nullopt.
std::optional<std::uint32_t> parseNumber(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

void appendStatus(Message& message, const ServiceStatus& status) {
    // The order is the wire format; parseStatus() reads the values back by position.
    for (std::uint32_t value :
         {status.serviceType, status.currentState, status.controlsAccepted, status.win32ExitCode,
          status.serviceSpecificExitCode, status.checkPoint, status.waitHint, status.processId})
        message.push_back(number(value));
}

std::optional<ServiceStatus> parseStatus(const Message& message, std::size_t at) {
    // Fields after the eighth are ignored.
    if (message.size() < at + 8) return std::nullopt;
    std::uint32_t values[8];
    for (std::size_t i = 0; i < 8; ++i) {
        const auto value = parseNumber(message[at + i]);
        if (!value) return std::nullopt;
        values[i] = *value;
    }
    return ServiceStatus{values[0], values[1], values[2], values[3],
                         values[4], values[5], values[6], values[7]};
}

}  // namespace platform::service_wire
