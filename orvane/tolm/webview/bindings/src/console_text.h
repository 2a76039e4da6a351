#pragma once

#include <string>
#include <vector>

#include "webview/json_codec.h"

namespace tolm {

// The page's console arguments as the log line shows them: the list between square brackets, its
// items separated by blanks; a text as it is, a number in its shortest form (an exponent from
// 1e+06 and below 1e-04), a list again between brackets, an object as "map[key:value ...]" with
// its keys in order, null as "<nil>". [any-thread] pure.
std::string ConsoleText(const std::vector<webview::Json>& values);

}  // namespace tolm
