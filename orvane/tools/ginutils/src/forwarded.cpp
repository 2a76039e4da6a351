/*
 * Reads and rewrites the headers by which proxies pass on the client's host, scheme and path
 * prefix. Reading prefers the X-Forwarded header and falls back to the matching parameter of
 * "Forwarded"; the host and proto setters read that way first, then write the result to both
 * places. The helpers return views into the header text, so new values are built as separate
 * strings before a field is replaced.
 */
#include "ginutils/forwarded.h"

#include <algorithm>

namespace ginutils {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Returns a view into `text`, empty when it holds nothing but white space.
std::string_view Trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// Strips every quote at both ends, not one matching pair; a lone quote gives an empty view.
std::string_view TrimQuotes(std::string_view text) {
    while (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    return text;
}

bool EqualFold(std::string_view a, std::string_view b) {
    // With both ends given, std::equal also compares the lengths, so "host" does not match
    // "hosts".
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The first value of a header, as Go's Header.Get reads it.
std::string_view First(const Headers& request, std::string_view name) {
    auto found = request.find(name);
    return found == request.end() ? std::string_view{} : std::string_view(found->value());
}

void SetForwarded(Headers& request, std::string_view header, std::string_view param, std::string_view given) {
    // Read before set() replaces the header. Of "a, b" only "a" is written back.
    std::string value = UpstreamForwarded(request, header, param);
    if (value.empty()) value = given;
    request.set(header, value);
    SetForwardedParam(request, param, value);
}

}  // namespace

std::string FirstForwardedValue(std::string_view value) {
    return std::string(Trim(value.substr(0, value.find(','))));
}

std::string ForwardedParam(std::string_view forwarded, std::string_view name) {
    std::string_view element = forwarded.substr(0, forwarded.find(','));
    // Each turn takes one ";" part; a part without "=" is passed over. For name "proto", `for=a;
    // Proto="https", proto=http` gives https: the comma has already cut off the second element.
    while (true) {
        const std::size_t semicolon = element.find(';');
        std::string_view part = element.substr(0, semicolon);
        const std::size_t equals = part.find('=');
        if (equals != std::string_view::npos && EqualFold(Trim(part.substr(0, equals)), name))
            return std::string(TrimQuotes(Trim(part.substr(equals + 1))));
        if (semicolon == std::string_view::npos) return {};
        element.remove_prefix(semicolon + 1);
    }
}

std::string UpstreamForwarded(const Headers& request, std::string_view header, std::string_view param) {
    std::string value = FirstForwardedValue(First(request, header));
    if (!value.empty()) return value;
    return ForwardedParam(First(request, "Forwarded"), param);
}

std::string RequestScheme(const Headers& request, bool overTls) {
    std::string scheme = UpstreamForwarded(request, "X-Forwarded-Proto", "proto");
    if (!scheme.empty()) return scheme;
    return overTls ? "https" : "http";
}

void SetForwardedHost(Headers& request, std::string_view host) {
    SetForwarded(request, "X-Forwarded-Host", "host", host);
}

void SetForwardedProto(Headers& request, std::string_view scheme) {
    SetForwarded(request, "X-Forwarded-Proto", "proto", scheme);
}

void SetForwardedPrefix(Headers& request, std::string_view prefix) {
    if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    if (prefix.empty()) return;
    std::string_view incoming = First(request, "X-Forwarded-Prefix");
    if (!incoming.empty() && incoming.back() == '/') incoming.remove_suffix(1);
    // `incoming` points into the field that set() replaces, so the joined copy comes first:
    // "/proxy/" and "/app/" give "/proxy/app".
    std::string value = std::string(incoming) + std::string(prefix);
    request.set("X-Forwarded-Prefix", value);
}

void SetForwardedParam(Headers& request, std::string_view name, std::string_view value) {
    const std::string_view current = First(request, "Forwarded");
    // A parameter that is there but empty counts as absent. Past this line `value` has a first
    // character, which front() below relies on.
    if (value.empty() || !ForwardedParam(current, name).empty()) return;
    std::string quoted(value);
    if (value.find_first_of(":[]") != std::string_view::npos && value.front() != '"')
        quoted = "\"" + quoted + "\"";
    const std::string pair = std::string(name) + "=" + quoted;
    // `current` is empty both for a missing and for an empty header, so the field itself is looked
    // up.
    if (request.find("Forwarded") == request.end()) {
        request.set("Forwarded", pair);
        return;
    }
    std::string updated;
    if (const std::size_t comma = current.find(','); comma != std::string_view::npos) {
        // Adding proto=https to "for=a, for=b" gives "for=a;proto=https, for=b"; what follows the
        // comma is kept as it was.
        updated = std::string(Trim(current.substr(0, comma))) + ";" + pair + "," +
                  std::string(current.substr(comma + 1));
    } else {
        updated = std::string(Trim(current)) + ";" + pair;
    }
    request.set("Forwarded", updated);
}

}  // namespace ginutils
