#pragma once
// Parsing of JSON from outside the plug-in (requests, state files).
//
// The library's reader is recursive; a document of some tens of thousands of nested
// brackets would exhaust the stack. Every outside document is therefore parsed with a
// nesting limit, in the library's default strict mode (UTF-8, no comments, nothing but
// white space after the root value).

#include "framework/json_types.h"

#include <string_view>

namespace framework {

inline constexpr unsigned kJsonMaxNesting = 128;

// Parses `text` (the whole of it) into `doc`. On failure `doc` keeps its previous value
// and false is returned; a document nested deeper than kJsonMaxNesting arrays and objects
// fails, as does a zero byte inside the text.
bool ParseJsonText(std::string_view text, JsonDocument& doc);

}  // namespace framework
