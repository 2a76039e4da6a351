/*
 * Converts between JSON text and C++ values for bound functions, and checks a page's request
 * before its arguments are read. ParseArguments measures nesting, parses, then compares the
 * argument count, and puts the first failure into an Answer built by ErrorAnswer. The Json codec
 * carries arbitrary values through as text, while the small helpers supply error wording and key
 * matching to the codecs.
 */
#include "webview/json_codec.h"

#include <rapidjson/error/en.h>

#include <algorithm>

#include "webview/binding.h"

namespace webview {

const char* JsonKind(const rapidjson::Value& value) {
    switch (value.GetType()) {
        case rapidjson::kNullType:
            return "null";
        case rapidjson::kFalseType:
        case rapidjson::kTrueType:
            return "bool";
        case rapidjson::kObjectType:
            return "object";
        case rapidjson::kArrayType:
            return "array";
        case rapidjson::kStringType:
            return "string";
        case rapidjson::kNumberType:
            return "number";
    }
    return "value";
}

Error MismatchError(const rapidjson::Value& value, const char* type) {
    return Error(std::string("json: cannot unmarshal ") + JsonKind(value) + " into value of type " + type);
}

// Folds ASCII letters only, so "PORT" equals "Port", while bytes outside A to Z must match
// exactly.
bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string JsonString(std::string_view text) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    // The explicit length keeps embedded zero bytes, which a plain C string would cut off.
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

Error JsonCodec<Json>::Read(const rapidjson::Value& v, Json& out) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    // Serialises the parsed value again, so whitespace from the request is lost: [2, 3] is stored
    // as [2,3].
    v.Accept(writer);
    out.text.assign(buffer.GetString(), buffer.GetSize());
    return {};
}

bool JsonCodec<Json>::Write(JsonWriter& w, const Json& value) {
    // Only a complete JSON text may go out as it is.
    rapidjson::Document check;
    // Empty text or trailing content such as "1 2" is a parse error here, so it cannot corrupt the
    // surrounding output.
    check.Parse(value.text.data(), value.text.size());
    if (check.HasParseError()) return false;
    return w.RawValue(value.text.data(), value.text.size(), check.GetType());
}

namespace detail {

namespace {

// The page's values never nest deeper than this; a deeper request is refused before it is read,
// so that neither the parser nor a writer recurses without bound.
constexpr unsigned kNesting = 64;

// Brackets inside strings don't count, and a backslash shields the next character so that \" does
// not end the string. For [[1],"["] the result is 2.
unsigned NestingOf(const std::string& text) {
    unsigned depth = 0;
    unsigned deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return deepest;
}

}  // namespace

Answer ErrorAnswer(const std::string& text) {
    return {-1, JsonString(text)};
}

bool ParseArguments(const std::string& request, std::size_t count, bool variadic,
                    rapidjson::Document& document, Answer& failure) {
    // Must come before Parse, which recurses once per level. A depth of exactly 64 still passes.
    if (NestingOf(request) > kNesting) {
        failure = ErrorAnswer("json: nesting too deep");
        return false;
    }
    document.Parse(request.data(), request.size());
    if (document.HasParseError()) {
        failure = ErrorAnswer(std::string("json: ") + rapidjson::GetParseError_En(document.GetParseError()));
        return false;
    }
    if (!document.IsArray()) {
        failure = ErrorAnswer("function arguments mismatch");
        return false;
    }
    const std::size_t given = document.Size();
    // For a variadic function count includes the variadic parameter, which may receive nothing.
    // With count 2, one argument fits (1 + 1 >= 2) and none does not. Adding to given avoids
    // subtracting from an unsigned count.
    const bool fits = variadic ? given + 1 >= count : given == count;
    if (!fits) {
        failure = ErrorAnswer("function arguments mismatch");
        return false;
    }
    return true;
}

}  // namespace detail

}  // namespace webview
