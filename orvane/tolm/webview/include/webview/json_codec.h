#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// How values of bound functions cross to the page as JSON: a codec per type, read from a parsed
// element and written to a writer. Records add their own specialisation of JsonCodec (their
// reader matches keys without regard to letter case, see EqualFold). [any-thread] pure.

namespace webview {

// A bound function's failure; an empty text is no failure.
class Error {
  public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}

    explicit operator bool() const noexcept { return !text_.empty(); }
    const std::string& text() const noexcept { return text_; }

  private:
    std::string text_;
};

// One value kept as its JSON text, for functions that take or give any value.
struct Json {
    std::string text = "null";
};

// The last parameter of a function that takes any number of values of T (at least none).
template <class T>
struct Variadic {
    std::vector<T> values;
};

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Specialise with: static Error Read(const rapidjson::Value&, T&); static bool Write(JsonWriter&,
// const T&). A JSON null reads as no change (the value keeps what it holds), as for every type.
template <class T>
struct JsonCodec;

template <class T>
concept JsonReadable = requires(const rapidjson::Value& v, T& t) {
    { JsonCodec<T>::Read(v, t) } -> std::same_as<Error>;
};

template <class T>
concept JsonWritable = requires(JsonWriter& w, const T& t) {
    { JsonCodec<T>::Write(w, t) } -> std::same_as<bool>;
};

// The JSON kind of a value, as the decoding errors name it.
const char* JsonKind(const rapidjson::Value& value);

// "json: cannot unmarshal <kind> into value of type <type>"
Error MismatchError(const rapidjson::Value& value, const char* type);

// Whether two keys are equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// The text of a JSON string holding `text`.
std::string JsonString(std::string_view text);

template <>
struct JsonCodec<bool> {
    static Error Read(const rapidjson::Value& v, bool& out) {
        if (v.IsNull()) return {};
        if (!v.IsBool()) return MismatchError(v, "bool");
        out = v.GetBool();
        return {};
    }
    static bool Write(JsonWriter& w, bool value) { return w.Bool(value); }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct JsonCodec<T> {
    static Error Read(const rapidjson::Value& v, T& out) {
        if (v.IsNull()) return {};
        if constexpr (std::is_signed_v<T>) {
            if (v.IsInt64() && v.GetInt64() >= std::numeric_limits<T>::min() &&
                v.GetInt64() <= std::numeric_limits<T>::max()) {
                out = static_cast<T>(v.GetInt64());
                return {};
            }
        } else if (v.IsUint64() && v.GetUint64() <= std::numeric_limits<T>::max()) {
            out = static_cast<T>(v.GetUint64());
            return {};
        }
        return MismatchError(v, std::is_signed_v<T> ? "int" : "uint");
    }
    static bool Write(JsonWriter& w, T value) {
        if constexpr (std::is_signed_v<T>)
            return w.Int64(value);
        else
            return w.Uint64(value);
    }
};

template <std::floating_point T>
struct JsonCodec<T> {
    static Error Read(const rapidjson::Value& v, T& out) {
        if (v.IsNull()) return {};
        if (!v.IsNumber()) return MismatchError(v, "float64");
        out = static_cast<T>(v.GetDouble());
        return {};
    }
    // NaN and the infinities have no JSON form: the writer refuses them.
    static bool Write(JsonWriter& w, T value) { return std::isfinite(value) && w.Double(value); }
};

template <>
struct JsonCodec<std::string> {
    static Error Read(const rapidjson::Value& v, std::string& out) {
        if (v.IsNull()) return {};
        if (!v.IsString()) return MismatchError(v, "string");
        out.assign(v.GetString(), v.GetStringLength());
        return {};
    }
    static bool Write(JsonWriter& w, const std::string& value) {
        return w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
};

template <>
struct JsonCodec<Json> {
    static Error Read(const rapidjson::Value& v, Json& out);
    static bool Write(JsonWriter& w, const Json& value);
};

template <class T>
struct JsonCodec<std::vector<T>> {
    static Error Read(const rapidjson::Value& v, std::vector<T>& out) {
        if (v.IsNull()) {
            out.clear();
            return {};
        }
        if (!v.IsArray()) return MismatchError(v, "list");
        std::vector<T> values(v.Size());
        for (rapidjson::SizeType i = 0; i < v.Size(); ++i)
            if (Error e = JsonCodec<T>::Read(v[i], values[i])) return e;
        out = std::move(values);
        return {};
    }
    // An empty list writes null, as a list that was never made does.
    static bool Write(JsonWriter& w, const std::vector<T>& values) {
        if (values.empty()) return w.Null();
        if (!w.StartArray()) return false;
        for (const auto& value : values)
            if (!JsonCodec<T>::Write(w, value)) return false;
        return w.EndArray();
    }
};

template <class T>
struct JsonCodec<std::optional<T>> {
    static Error Read(const rapidjson::Value& v, std::optional<T>& out) {
        if (v.IsNull()) {
            out.reset();
            return {};
        }
        T value{};
        if (Error e = JsonCodec<T>::Read(v, value)) return e;
        out = std::move(value);
        return {};
    }
    static bool Write(JsonWriter& w, const std::optional<T>& value) {
        return value ? JsonCodec<T>::Write(w, *value) : w.Null();
    }
};

}  // namespace webview
