#include "framework/json_text.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>

namespace framework {

namespace {

using Buffer = rapidjson::GenericStringBuffer<JsonEncoding, JsonAllocator>;
using CompactWriter = rapidjson::Writer<Buffer, JsonEncoding, JsonEncoding, JsonAllocator>;
using PrettyWriter = rapidjson::PrettyWriter<Buffer, JsonEncoding, JsonEncoding, JsonAllocator>;

const char* TypeName(const JsonValue& value) {
    switch (value.GetType()) {
        case rapidjson::kNullType: return "Null";
        case rapidjson::kFalseType: return "False";
        case rapidjson::kTrueType: return "True";
        case rapidjson::kObjectType: return "Object";
        case rapidjson::kArrayType: return "Array";
        case rapidjson::kStringType: return "String";
        case rapidjson::kNumberType: return "Number";
    }
    return "";
}

}  // namespace

JsonAllocator& JsonAlloc() {
    static JsonAllocator allocator;
    return allocator;
}

std::string WriteCompactJson(const JsonValue& value) {
    Buffer buffer;
    CompactWriter writer(buffer);
    writer.SetMaxDecimalPlaces(kJsonMaxDecimalPlaces);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

bool TryWritePrettyJson(const JsonValue& value, std::string& text) {
    Buffer buffer;
    PrettyWriter writer(buffer);
    writer.SetIndent(' ', 4);
    writer.SetMaxDecimalPlaces(kJsonMaxDecimalPlaces);
    const bool written = value.Accept(writer);
    text.assign(buffer.GetString(), buffer.GetSize());
    return written;
}

std::string WritePrettyJson(const JsonValue& value) {
    std::string text;
    TryWritePrettyJson(value, text);
    return text;
}

std::string JsonValueToText(const JsonValue& value) {
    std::string text = TypeName(value);
    text += " (";
    text += WriteCompactJson(value);
    text += ")";
    return text;
}

std::string QuoteJsonText(std::string_view text) {
    const std::size_t zero = text.find('\0');
    if (zero != std::string_view::npos) text = text.substr(0, zero);
    Buffer buffer;
    CompactWriter writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace framework
