#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace svcctl {

// The argument vector of a service's image path, split as Windows splits a command line: the
// program is everything up to the closing quote when the path opens with one, else up to the first
// blank or tab (no escapes in it); each later argument follows the C runtime's rules (quotes group,
// "" inside quotes is one quote, backslashes are literal unless they come before a quote: 2n
// backslashes and a quote give n and a grouping quote, 2n+1 give n and a literal quote). UTF-8 in
// and out; an empty vector for a path without a program.
std::vector<std::string> splitImagePath(std::string_view imagePath);

}  // namespace svcctl
