#pragma once

#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>

// The headers that tell an upstream server how the client reached the proxy: X-Forwarded-Host,
// X-Forwarded-Proto, X-Forwarded-Prefix and RFC 7239's "Forwarded" (elements separated by ",",
// each a ";"-separated list of name=value pairs). Only the first element of "Forwarded" is ever
// read or changed. None of these fail: malformed headers read as empty values.
// [any-thread] each touches only the headers given to it.

namespace ginutils {

using Headers = boost::beast::http::fields;

// The text before the first ",", without surrounding white space.
std::string FirstForwardedValue(std::string_view value);

// The value of parameter `name` (letter case ignored) in the first element of a "Forwarded"
// value, without quotes; empty when it has none.
std::string ForwardedParam(std::string_view forwarded, std::string_view name);

// FirstForwardedValue of `header` when not empty, else the parameter of "Forwarded".
std::string UpstreamForwarded(const Headers& request, std::string_view header, std::string_view param);

// The scheme the client used: what an upstream proxy said, else "https" over TLS, else "http".
std::string RequestScheme(const Headers& request, bool overTls);

// These set X-Forwarded-Host / X-Forwarded-Proto (a value an upstream proxy gave wins over the
// one given) and the same parameter of "Forwarded".
void SetForwardedHost(Headers& request, std::string_view host);
void SetForwardedProto(Headers& request, std::string_view scheme);

// Appends `prefix` (one trailing "/" dropped) to the incoming X-Forwarded-Prefix; "" or "/"
// changes nothing.
void SetForwardedPrefix(Headers& request, std::string_view prefix);

// Adds name=value to the first element of "Forwarded" unless the value is empty or the element
// already has the parameter; a value holding ":", "[" or "]" is quoted.
void SetForwardedParam(Headers& request, std::string_view name, std::string_view value);

}  // namespace ginutils
