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

// No text that the plug-in writes holds invalid UTF-8: the parser lets none in, and the writers
// refuse (or, for texts shown in messages, replace) what the plug-in may have put in itself.

// Whether every string and member name in `value` is well-formed UTF-8.
bool HoldsOnlyUtf8(const JsonValue& value);

// The value in compact JSON (no blanks), broken UTF-8 sequences in its texts shown as U+FFFD.
// A value that JSON cannot hold (NaN, infinity) ends the text where the writer stopped.
std::string WriteCompactJson(const JsonValue& value);

// The value in indented JSON, four blanks per level (the state file's form).
std::string WritePrettyJson(const JsonValue& value);
// The same, answering false when the writer refuses the value (a number that is not finite, a
// text that is no UTF-8).
bool TryWritePrettyJson(const JsonValue& value, std::string& text);

// "<Type> (<compact JSON>)", e.g. Number (5), String ("a"), Array ([]), Null (null).
std::string JsonValueToText(const JsonValue& value);

// The text up to its first zero byte as one JSON string literal, quotes included; every
// broken UTF-8 sequence in it becomes U+FFFD.
std::string QuoteJsonText(std::string_view text);

}  // namespace framework
