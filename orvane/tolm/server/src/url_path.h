#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolm {

// The request path with its percent-escapes decoded ("+" stays "+"); nothing for a malformed escape.
std::optional<std::string> DecodePath(std::string_view escaped);

// A path escaped for a request line: letters, digits, "-_.~" and "$&+,/:;=@" stay, every other
// byte becomes %XX.
std::string EncodePath(std::string_view path);

// The text in double quotes with quotes, backslashes and control characters escaped, for log lines.
std::string GoQuoted(std::string_view text);

}  // namespace tolm
