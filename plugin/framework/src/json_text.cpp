#include "framework/json_text.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>

#include "json/depth_limited_handler.h"

namespace framework {

namespace {

using Buffer = rapidjson::GenericStringBuffer<JsonEncoding, JsonAllocator>;
using CompactWriter = rapidjson::Writer<Buffer, JsonEncoding, JsonEncoding, JsonAllocator>;
using PrettyWriter = rapidjson::PrettyWriter<Buffer, JsonEncoding, JsonEncoding, JsonAllocator>;

const char* TypeName(const JsonValue& value) {
    switch (value.GetType()) {
        case rapidjson::kNullType:
            return "Null";
        case rapidjson::kFalseType:
            return "False";
        case rapidjson::kTrueType:
            return "True";
        case rapidjson::kObjectType:
            return "Object";
        case rapidjson::kArrayType:
            return "Array";
        case rapidjson::kStringType:
            return "String";
        case rapidjson::kNumberType:
            return "Number";
    }
    return "";
}

// The bytes of `text` with every broken sequence (a byte that begins none, or a sequence cut
// short, with the continuation bytes that follow it) replaced by one U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string valid;
    valid.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        // The longest valid prefix is kept as it is; the first byte after it is replaced.
        std::size_t good = at;
        while (good < text.size()) {
            const auto lead = static_cast<unsigned char>(text[good]);
            const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            if (good + length > text.size() || !json::IsValidUtf8(text.data() + good, length)) break;
            good += length;
        }
        valid.append(text.substr(at, good - at));
        if (good == text.size()) break;
        valid += kReplacement;
        at = good + 1;
        // Continuation bytes of the broken sequence go with it.
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            ++at;
    }
    return valid;
}

// A deep copy of `value` whose strings and member names have their broken sequences replaced.
JsonValue WithValidTexts(const JsonValue& value) {
    if (value.IsString()) {
        const std::string valid = ReplaceInvalidUtf8({value.GetString(), value.GetStringLength()});
        return JsonValue(valid.data(), static_cast<rapidjson::SizeType>(valid.size()), JsonAlloc());
    }
    if (value.IsArray()) {
        JsonValue copy(rapidjson::kArrayType);
        for (const JsonValue& element : value.GetArray())
            copy.PushBack(WithValidTexts(element), JsonAlloc());
        return copy;
    }
    if (value.IsObject()) {
        JsonValue copy(rapidjson::kObjectType);
        for (const auto& member : value.GetObject()) {
            copy.AddMember(WithValidTexts(member.name), WithValidTexts(member.value), JsonAlloc());
        }
        return copy;
    }
    return JsonValue(value, JsonAlloc());
}

}  // namespace

bool HoldsOnlyUtf8(const JsonValue& value) {
    if (value.IsString()) return json::IsValidUtf8(value.GetString(), value.GetStringLength());
    if (value.IsArray()) {
        for (const JsonValue& element : value.GetArray()) {
            if (!HoldsOnlyUtf8(element)) return false;
        }
    } else if (value.IsObject()) {
        for (const auto& member : value.GetObject()) {
            if (!HoldsOnlyUtf8(member.name) || !HoldsOnlyUtf8(member.value)) return false;
        }
    }
    return true;
}

JsonAllocator& JsonAlloc() {
    static JsonAllocator allocator;
    return allocator;
}

std::string WriteCompactJson(const JsonValue& value) {
    if (!HoldsOnlyUtf8(value)) return WriteCompactJson(WithValidTexts(value));
    Buffer buffer;
    CompactWriter writer(buffer);
    writer.SetMaxDecimalPlaces(kJsonMaxDecimalPlaces);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

bool TryWritePrettyJson(const JsonValue& value, std::string& text) {
    text.clear();
    if (!HoldsOnlyUtf8(value)) return false;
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
    // Messages quote names and texts from outside (paths, the host's texts): what is no UTF-8
    // is replaced, so that the answer that carries them stays valid.
    const std::string valid =
        json::IsValidUtf8(text.data(), text.size()) ? std::string(text) : ReplaceInvalidUtf8(text);
    Buffer buffer;
    CompactWriter writer(buffer);
    writer.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace framework
