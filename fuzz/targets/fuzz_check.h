#pragma once
// What every fuzz target checks of an output: a failed check aborts, which the fuzzer reports as
// a crash with the input that caused it.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <rapidjson/document.h>

#include "json/depth_limited_handler.h"

namespace fuzz {

inline void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// The text is one JSON value of valid UTF-8 (decoded escapes included).
inline bool IsValidJson(std::string_view text) {
    rapidjson::Document document;
    return json::ParseOutsideText(text, document, 1000).Ok();
}

}  // namespace fuzz
