#pragma once
// JSON text in and out for tests of the plug-in's JSON forms.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "framework/json_parse.h"
#include "framework/json_text.h"

namespace testing_support {

// The document of `text`; a text that does not parse fails the test.
inline framework::JsonDocument Parse(std::string_view text) {
    framework::JsonDocument doc;
    EXPECT_TRUE(framework::ParseJsonText(text, doc)) << text;
    return doc;
}

inline std::string Compact(const framework::JsonValue& value) {
    return framework::WriteCompactJson(value);
}

}  // namespace testing_support
