#pragma once

#include <string_view>

#include "logcore/record.h"

namespace plog {

// The severity scale is logcore's (0 NONE .. 10 DEBUG); severities travel as plain int.
using Severity = int;

// The printed name of a severity: "FATAL" .. "DEBUG" for 1 to 10, "NONE" for any other value.
// [any-thread]
std::string_view severityName(Severity severity) noexcept;

}  // namespace plog
