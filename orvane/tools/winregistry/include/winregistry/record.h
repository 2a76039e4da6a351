#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

// How a record describes itself to the marshaller: a table of its fields, in declaration order,
// each with its own name, its `registry` tag and where it lives in the record.
//
//   struct Device
//   {
//       std::string UUID;
//       std::string Name;
//       std::uint32_t HttpPort = 0;
//       static constexpr auto registryFields()
//       {
//           return std::tuple{winregistry::field("UUID", "-", &Device::UUID),
//                             winregistry::field("Name", "", &Device::Name),
//                             winregistry::field("HttpPort", "", &Device::HttpPort)};
//       }
//   };
//
// A tag is the value name, optionally followed by a comma and options; an empty value name means
// the field's own name. The whole tag "-" leaves the field out; the options are "omitempty" (an
// empty value is not written, an older registry value stays) and "embed" (a nested record's fields
// go into the same key instead of a subkey).
namespace winregistry {

// A member of the record (or of one of its bases).
template <typename Owner, typename Member>
struct Field {
    using Type = Member;

    std::string_view name;
    std::string_view tag;
    Member Owner::*member;

    template <typename Record>
    Member& of(Record& record) const {
        return record.*member;
    }
    template <typename Record>
    const Member& of(const Record& record) const {
        return record.*member;
    }
};

// A public base record, which a record embeds by deriving from it.
template <typename Base>
struct BaseField {
    using Type = Base;

    std::string_view name;
    std::string_view tag;

    template <typename Record>
    Base& of(Record& record) const {
        return static_cast<Base&>(record);
    }
    template <typename Record>
    const Base& of(const Record& record) const {
        return static_cast<const Base&>(record);
    }
};

template <typename Owner, typename Member>
constexpr Field<Owner, Member> field(std::string_view name, std::string_view tag, Member Owner::*member) {
    return {name, tag, member};
}

template <typename Base>
constexpr BaseField<Base> base(std::string_view name, std::string_view tag) {
    return {name, tag};
}

// A record: a default-constructible type with a field table.
template <typename T>
concept Record = std::is_class_v<T> && std::default_initializable<T> && requires {
    T::registryFields();
};

// A type with a text form. MarshalText answers the text, or nothing when the value has none;
// UnmarshalText answers a failure that tests true, nothing (false) on success. A failure for which
// an overload `bool invalidTextLength(const F&)` beside the failure's type answers true (the
// wrong-length text of a 128-bit identifier) leaves a record field zero instead of failing the load.
template <typename T>
concept TextMarshaler = requires(const T& value) {
    { value.MarshalText() } -> std::convertible_to<std::optional<std::string>>;
};
template <typename T>
concept TextUnmarshaler = std::default_initializable<T> && requires(T& value, std::string_view text) {
    static_cast<bool>(value.UnmarshalText(text));
};
template <typename T>
concept TextForm = TextMarshaler<T> && TextUnmarshaler<T>;

// A named text type: a class that holds one UTF-8 text, made from it and read by `value()`
// (such as a record's stored-secret text). Stored as a text, like std::string.
template <typename T>
concept NamedText = std::is_class_v<T> && std::constructible_from<T, std::string> && requires(const T& text) {
    { text.value() } -> std::same_as<const std::string&>;
    // std::optional<std::string> has the same shape and is a pointer field, not a text.
    requires !requires {
        text.has_value();
    };
};

// The parts of a tag.
struct Tag {
    std::string_view name;  // the registry value (or subkey) name
    bool skip = false;      // "-"
    bool omitEmpty = false;
    bool embed = false;
};

constexpr Tag parseTag(std::string_view fieldName, std::string_view tag) {
    Tag parsed;
    if (tag == "-") {
        parsed.skip = true;
        return parsed;
    }
    const auto comma = tag.find(',');
    parsed.name = tag.substr(0, comma);
    if (parsed.name.empty()) parsed.name = fieldName;
    std::string_view options = comma == std::string_view::npos ? std::string_view{} : tag.substr(comma + 1);
    while (comma != std::string_view::npos) {
        const auto next = options.find(',');
        const std::string_view option = options.substr(0, next);
        parsed.omitEmpty = parsed.omitEmpty || option == "omitempty";
        parsed.embed = parsed.embed || option == "embed";
        if (next == std::string_view::npos) break;
        options.remove_prefix(next + 1);
    }
    return parsed;
}

}  // namespace winregistry
