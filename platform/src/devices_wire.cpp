/*
 * Converts device identifiers, interface lists, loopback addresses and message fields to and from
 * text or bytes. A message is a four-byte length, an op byte and its fields, with integers low
 * byte first and texts and byte runs behind a 32-bit count. Writer appends fields and fills in the
 * length last, in message(). Reader moves one cursor through take(), so fields have to be read in
 * the order they were written; reading past the end marks the reader as failed instead of
 * throwing.
 */
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/devices.h"
#include "platform/devices_standin.h"
#include "platform/environment.h"
#include "platform/text.h"
#include "platform/whole_file.h"

namespace platform {

// The braced form is 38 characters, so 40 leaves room for the terminator.
std::string guidText(const DeviceGuid& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2,
                  g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                  g.data4[7]);
    return text;
}

// Takes the form guidText writes, with or without the braces, in either letter case.
std::optional<DeviceGuid> parseGuid(std::string_view text) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    // from_chars stops at the first character that is not a hex digit, so the end check refuses a
    // group such as "12G4" that would otherwise pass as 0x12.
    auto hex = [&](std::size_t at, std::size_t n, std::uint64_t& out) {
        const char* first = text.data() + at;
        auto [end, ec] = std::from_chars(first, first + n, out, 16);
        return ec == std::errc() && end == first + n;
    };
    DeviceGuid g;
    std::uint64_t v = 0;
    if (!hex(0, 8, v)) return std::nullopt;
    g.data1 = static_cast<std::uint32_t>(v);
    if (!hex(9, 4, v)) return std::nullopt;
    g.data2 = static_cast<std::uint16_t>(v);
    if (!hex(14, 4, v)) return std::nullopt;
    g.data3 = static_cast<std::uint16_t>(v);
    // Offsets of the last eight bytes: two before the dash at 23, six after it.
    const std::size_t at4[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (std::size_t i = 0; i < 8; ++i) {
        if (!hex(at4[i], 2, v)) return std::nullopt;
        g.data4[i] = static_cast<std::uint8_t>(v);
    }
    return g;
}

// Splits a list of null-terminated strings that ends at an empty one: "A\0BC\0\0" gives "A" and
// "BC". The results are views into the buffer, which has to outlive them.
std::vector<std::u16string_view> interfacePaths(std::u16string_view buffer) {
    std::vector<std::u16string_view> paths;
    std::size_t at = 0;
    while (at < buffer.size() && buffer[at] != u'\0') {
        const std::size_t end = buffer.find(u'\0', at);
        // A last path without a terminator runs to the end of the buffer.
        const std::size_t stop = end == std::u16string_view::npos ? buffer.size() : end;
        paths.push_back(buffer.substr(at, stop - at));
        at = stop + 1;
    }
    return paths;
}

}  // namespace platform

namespace platform::vdriver_wire {

std::optional<Address> parseAddress(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string host(text.substr(0, colon));
    auto ip = parseIpAddress(host.c_str());
    if (!ip || !ip->isLoopback()) return std::nullopt;
    unsigned port = 0;
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, port);
    // An empty port or one too large for unsigned sets ec; trailing characters, as in "80x", leave
    // end short of last.
    if (ec != std::errc() || end != last || port == 0 || port > 65535) return std::nullopt;
    return Address{*ip, static_cast<std::uint16_t>(port)};
}

std::string addressText(const Address& a) {
    char text[24];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a.ip.bytes[0], a.ip.bytes[1], a.ip.bytes[2],
                  a.ip.bytes[3], a.port);
    return text;
}

std::optional<Address> configuredAddress() {
    // A set but malformed setting gives no address; the file is not tried after it.
    if (auto text = getEnvironment(kAddressSetting); text && !text->empty()) return parseAddress(*text);
    auto root = systemRoot();
    if (!root) return std::nullopt;
    std::string data;
    std::string reason;
    if (!readWholeFile((*root / std::string(kAddressFile)).string(), data, reason)) return std::nullopt;
    // parseAddress refuses trailing characters, so the file's final line break has to go first.
    while (!data.empty() && (data.back() == '\n' || data.back() == '\r'))
        data.pop_back();
    return parseAddress(data);
}

Writer::Writer(Op op) {
    // Room for the length, which message() fills in.
    bytes_.assign(4, 0);
    bytes_.push_back(static_cast<std::uint8_t>(op));
}

Writer& Writer::u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
}

Writer& Writer::u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
}

Writer& Writer::text(std::string_view v) {
    u32(static_cast<std::uint32_t>(v.size()));
    bytes_.insert(bytes_.end(), v.begin(), v.end());
    return *this;
}

Writer& Writer::text16(std::u16string_view v) {
    return text(utf16ToUtf8(v));
}

Writer& Writer::bytes(std::span<const std::byte> v) {
    u32(static_cast<std::uint32_t>(v.size()));
    const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
    bytes_.insert(bytes_.end(), p, p + v.size());
    return *this;
}

// The length leaves out its own four bytes: an op and one u32 give 5 in a 9-byte message. The span
// views the writer's storage, so a later append can invalidate it.
std::span<const std::uint8_t> Writer::message() {
    const auto n = static_cast<std::uint32_t>(bytes_.size() - 4);
    for (int i = 0; i < 4; ++i)
        bytes_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return bytes_;
}

std::span<const std::uint8_t> Reader::take(std::size_t n) {
    // at_ never passes the size, so this subtraction cannot wrap, whereas at_ + n could for a huge
    // count.
    if (body_.size() - at_ < n) {
        ok_ = false;
        // Moving to the end makes later non-empty reads fail too, instead of picking up misaligned
        // bytes.
        at_ = body_.size();
        return {};
    }
    auto part = body_.subspan(at_, n);
    at_ += n;
    return part;
}

Op Reader::op() {
    auto b = take(1);
    return b.empty() ? Op{} : static_cast<Op>(b[0]);
}

std::uint32_t Reader::u32() {
    auto b = take(4);
    std::uint32_t v = 0;
    // A failed take is empty, so the result is then 0, and only ok_ tells it from a real zero.
    for (std::size_t i = 0; i < b.size(); ++i)
        v |= static_cast<std::uint32_t>(b[i]) << (8 * i);
    return v;
}

std::uint64_t Reader::u64() {
    auto b = take(8);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < b.size(); ++i)
        v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    return v;
}

std::string Reader::text() {
    auto b = bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::u16string Reader::text16() {
    return utf8ToUtf16(text());
}

std::span<const std::uint8_t> Reader::bytes() {
    // A failed count reads as 0, so take returns an empty view and ok_ stays false.
    const std::uint32_t n = u32();
    return take(n);
}

}  // namespace platform::vdriver_wire
