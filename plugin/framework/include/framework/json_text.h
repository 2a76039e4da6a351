#pragma once
// JSON values as text: the compact and pretty writers of the plug-in, the value display
// used in error messages, and JSON string literals.
//
// Every writer keeps at most 13 decimal places: digits beyond the 13th are dropped, not
// rounded, and magnitudes below 1e-14 are written 0.0.

#include "framework/json_types.h"

#include <string>
#include <string_view>

namespace framework {

inline constexpr int kJsonMaxDecimalPlaces = 13;

// The value in compact JSON (no blanks). A value that JSON cannot hold (NaN, infinity)
// ends the text where the writer stopped.
std::string WriteCompactJson(const JsonValue& value);

// The value in indented JSON, four blanks per level (the state file's form).
std::string WritePrettyJson(const JsonValue& value);
// The same, answering false when the writer refuses the value (a number that is not finite).
bool TryWritePrettyJson(const JsonValue& value, std::string& text);

// "<Type> (<compact JSON>)", e.g. Number (5), String ("a"), Array ([]), Null (null).
std::string JsonValueToText(const JsonValue& value);

// The text up to its first zero byte as one JSON string literal, quotes included.
std::string QuoteJsonText(std::string_view text);

}  // namespace framework
