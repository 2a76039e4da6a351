/*
 * Converts request paths between their escaped and plain forms and quotes text for log lines. The
 * functions go byte by byte and ignore the locale, so a UTF-8 character is handled as its separate
 * bytes. What EncodePath writes, DecodePath turns back into the same bytes, since "%" itself is
 * escaped.
 */
#include "url_path.h"

#include <cstdio>

namespace tolm {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> DecodePath(std::string_view escaped) {
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            out += escaped[i];
            continue;
        }
        // Both digits must be there: in "a%4" the sign is at 1, and 1 + 2 reaches the size 3, so
        // the path is refused.
        if (i + 2 >= escaped.size()) return std::nullopt;
        const int high = HexValue(escaped[i + 1]);
        const int low = HexValue(escaped[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%6c" gives 6 * 16 + 12 = 108, the letter "l".
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string EncodePath(std::string_view path) {
    constexpr std::string_view kKept = "-_.~$&+,/:;=@";
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : path) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || kKept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            // Where char is signed, a byte such as 0xC3 is negative and would index outside kHex;
            // as unsigned it gives "%C3".
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

std::string GoQuoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    // Room for the backslash, the "x", two hex digits and the terminating null:
                    // byte 0x1b becomes "\x1b".
                    char escaped[5];
                    std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

}  // namespace tolm
