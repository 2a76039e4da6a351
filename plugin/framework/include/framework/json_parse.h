#pragma once
// Parsing of JSON from outside the plug-in (requests, state files).
//
// The library's reader is recursive; a document of some tens of thousands of nested
// brackets would exhaust the stack. Every outside document is therefore parsed with a
// nesting limit, in the library's default strict mode (UTF-8, no comments, nothing but
// white space after the root value), and its encoding is validated: no text that is not
// UTF-8 gets into a document, and so none into an answer or a state file.

#include "framework/json_types.h"

#include <rapidjson/error/error.h>

#include <cstddef>
#include <string_view>

namespace framework {

inline constexpr unsigned kJsonMaxNesting = 128;

struct JsonParseError {
    rapidjson::ParseErrorCode code = rapidjson::kParseErrorNone;
    std::size_t offset = 0;  // byte offset of the error in the text
};

// Parses `text` (the whole of it) into `doc`. On failure `doc` keeps its previous value,
// false is returned and `error` (when given) tells why. Nesting deeper than kJsonMaxNesting
// arrays and objects stops the parser (kParseErrorTermination); a zero byte inside the
// text counts as trailing data (kParseErrorDocumentRootNotSingular); bytes that are no UTF-8,
// raw or decoded from \u escapes (a lone surrogate), are kParseErrorStringInvalidEncoding.
bool ParseJsonText(std::string_view text, JsonDocument& doc, JsonParseError* error = nullptr);

// The text without the UTF-8 byte-order mark that may open it: each of the bytes 0xEF, 0xBB,
// 0xBF is skipped when it comes next, in this order.
std::string_view SkipByteOrderMark(std::string_view text);

}  // namespace framework
