/*
 * Copies a record's fields to and from a registry key, choosing the storage form of each field
 * from its C++ type. loadRecord and saveRecord expand the table from registryFields() into one
 * loadField or saveField call per entry, in table order, and stop at the first error. Those two
 * resolve the tag and a pointer, then pass the value to loadValue or saveValue. Nested records,
 * record lists and maps call back into loadRecord and saveRecord, usually on a subkey. An empty
 * Status means success, so a condition on a Status is true on failure. Nothing is rolled back:
 * fields handled before an error keep their new values.
 */
#pragma once

// The visitor over a record's field table: one load and one save step per kind of field type,
// chosen at compile time. Kinds that have no registry form do not compile.

#include <array>
#include <cfloat>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "winregistry/detail/registry_io.h"
#include "winregistry/error.h"
#include "winregistry/record.h"

namespace winregistry::detail {

// These traits match the standard templates exactly and not const or reference forms, so member
// types go through remove_cvref_t before they are tested.
template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <typename T>
struct IsArray : std::false_type {};
template <typename E, std::size_t N>
struct IsArray<std::array<E, N>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename T>
struct IsIndirect : std::false_type {};
template <typename T, typename D>
struct IsIndirect<std::unique_ptr<T, D>> : std::true_type {};
template <typename T>
struct IsIndirect<std::optional<T>> : std::true_type {};

template <typename T>
concept Sequence = IsVector<T>::value || IsArray<T>::value;
template <typename T>
concept Map = IsMap<T>::value;
// A pointer field: std::unique_ptr or std::optional.
template <typename T>
concept Indirect = IsIndirect<T>::value;
template <Indirect T>
using Pointee = std::remove_cvref_t<decltype(*std::declval<T&>())>;

// Character types also satisfy the standard integral concepts. Naming them here keeps them out of
// Signed and Unsigned, while int8_t and uint8_t, being signed and unsigned char, still count as
// numbers.
template <typename T>
concept Character = std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;
template <typename T>
concept Boolean = std::same_as<T, bool>;
template <typename T>
concept Signed = std::signed_integral<T> && !Character<T>;
// bool is an unsigned integral type to the standard library, so it has to be excluded to reach its
// own branch.
template <typename T>
concept Unsigned = std::unsigned_integral<T> && !Boolean<T> && !Character<T>;
template <typename T>
concept Floating = std::same_as<T, float> || std::same_as<T, double>;
template <typename T>
concept Text = std::same_as<T, std::string> || NamedText<T>;
// A record stored as one text (a text type's text form is not used: it is a text).
template <typename T>
concept TextRecord = TextForm<T> && !Text<T> && !Sequence<T> && !Map<T>;
// What a list element or a map key may be: a type that turns into one text and back.
template <typename T>
concept ScalarText = Text<T> || Signed<T> || Unsigned<T> || Floating<T>;
template <typename T>
concept Key = TextForm<T> || ScalarText<T>;
template <typename T>
concept MapValue = Record<T> ||(Indirect<T>&& Record<Pointee<T>>);

// Tells whether a type, taken without a pointer, has a stored form. Containers go one level deep:
// a vector of int32_t is accepted, but a vector of vectors is not, nor is a map from string to
// int, since map values must be records. A plain bool is no list element either.
template <typename T>
consteval bool handled() {
    if constexpr (Boolean<T> || Signed<T> || Unsigned<T> || Floating<T> || Text<T> || TextRecord<T>)
        return true;
    else if constexpr (Sequence<T>)
        return TextForm<typename T::value_type> || Record<typename T::value_type> ||
               ScalarText<typename T::value_type>;
    else if constexpr (Map<T>)
        return Key<typename T::key_type> && MapValue<typename T::mapped_type>;
    else
        return Record<T>;
}

// Allows a single pointer level: a unique_ptr to int is accepted, an optional holding a unique_ptr
// is not.
template <typename T>
consteval bool handledField() {
    if constexpr (Indirect<T>)
        return !Indirect<Pointee<T>> && handled<Pointee<T>>();
    else
        return handled<T>();
}

// Type names as errors show them: "int32", "[]Item", "map[string]*Item", "crypto::PasswordEncrypted".
template <typename T>
std::string typeName() {
    // Builds the name recursively from the outside in: an optional of int32_t gives "*int32", and
    // an array of four uint8_t gives "[4]uint8". Types outside these branches, such as records and
    // named texts, use their demangled C++ name.
    if constexpr (Boolean<T>)
        return "bool";
    else if constexpr (Signed<T>)
        return "int" + std::to_string(8 * sizeof(T));
    else if constexpr (Unsigned<T>)
        return "uint" + std::to_string(8 * sizeof(T));
    else if constexpr (std::same_as<T, float>)
        return "float32";
    else if constexpr (std::same_as<T, double>)
        return "float64";
    else if constexpr (std::same_as<T, std::string>)
        return "string";
    else if constexpr (Indirect<T>)
        return "*" + typeName<Pointee<T>>();
    else if constexpr (IsVector<T>::value)
        return "[]" + typeName<typename T::value_type>();
    else if constexpr (IsArray<T>::value)
        return "[" + std::to_string(std::tuple_size_v<T>) + "]" + typeName<typename T::value_type>();
    else if constexpr (Map<T>)
        return "map[" + typeName<typename T::key_type>() + "]" + typeName<typename T::mapped_type>();
    else
        return demangledName(typeid(T).name());
}

// Decides what omitEmpty leaves out. An array is empty only when its size is 0, so one full of
// zeros is still written. Pointers are already followed by the time this is called, so a pointer
// to 0 counts as empty too.
template <typename T>
bool isEmpty(const T& value) {
    if constexpr (Boolean<T> || Signed<T> || Unsigned<T> || Floating<T>)
        return value == T{};
    else if constexpr (std::same_as<T, std::string>)
        return value.empty();
    else if constexpr (NamedText<T>)
        return value.value().empty();
    else if constexpr (Sequence<T> || Map<T>)
        return value.empty();
    else
        return false;  // a record is never empty
}

template <typename T>
const std::string& textOf(const T& value) {
    if constexpr (NamedText<T>)
        return value.value();
    else
        return value;
}

template <typename T>
std::string toText(const T& value) {
    if constexpr (TextForm<T>) {
        // A value without a text form becomes an empty string, which keeps the positions in a list
        // intact. As a map key, that empty string makes saveMap fail.
        std::optional<std::string> text = value.MarshalText();
        return text ? std::move(*text) : std::string{};
    } else if constexpr (Text<T>)
        return textOf(value);
    else if constexpr (Signed<T>)
        return std::to_string(static_cast<std::int64_t>(value));
    else if constexpr (Unsigned<T>)
        return std::to_string(static_cast<std::uint64_t>(value));
    else
        return floatText(static_cast<double>(value));
}

// On false, `out` keeps its old value, because each branch parses into a local first and assigns
// last.
template <typename T>
bool fromText(std::string_view text, T& out) {
    if constexpr (TextForm<T>) {
        T parsed{};
        if (parsed.UnmarshalText(text)) return false;
        out = std::move(parsed);
    } else if constexpr (std::same_as<T, std::string>)
        out.assign(text);
    else if constexpr (NamedText<T>)
        out = T(std::string(text));
    else if constexpr (Signed<T>) {
        // Text is range-checked rather than cut: "200" for an int8 fails because it exceeds 127.
        // Integers read from numeric registry values are narrowed instead, in loadValue.
        const auto parsed = parseSigned(text);
        if (!parsed || *parsed < std::numeric_limits<T>::min() || *parsed > std::numeric_limits<T>::max())
            return false;
        out = static_cast<T>(*parsed);
    } else if constexpr (Unsigned<T>) {
        const auto parsed = parseUnsigned(text);
        if (!parsed || *parsed > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(*parsed);
    } else {
        // Converting a finite double beyond the float range is undefined, so a value such as 1e39
        // is refused before the cast. Infinities and NaN skip the check, since float can represent
        // them.
        const auto parsed = parseFloat(text);
        if (!parsed) return false;
        if constexpr (std::same_as<T, float>)
            if (std::isfinite(*parsed) && std::fabs(*parsed) > FLT_MAX) return false;
        out = static_cast<T>(*parsed);
    }
    return true;
}

// The failure of a text unmarshaller that leaves a record field zero: found beside the failure's
// type, else none is.
template <typename F>
constexpr bool invalidTextLength(const F&) {
    return false;
}
template <typename F>
bool acceptedAsZero(const F& failure) {
    // The call is unqualified so that argument-dependent lookup, at instantiation, also finds an
    // overload in the failure type's namespace. An ordinary function there wins over the template
    // above.
    return invalidTextLength(failure);
}

// Discards what the pointer held and gives it a value-initialized object, so a number starts at 0.
// std::optional is recognized by its emplace(); std::unique_ptr has none and takes the other
// branch.
template <Indirect T>
Pointee<T>& emplaceZero(T& pointer) {
    if constexpr (requires { pointer.emplace(); })
        pointer.emplace();
    else
        pointer = std::make_unique<Pointee<T>>();
    return *pointer;
}

// A list of `count` zero elements: a vector of that size, an array only of its own size.
template <Sequence T>
bool sized(T& list, std::size_t count) {
    if constexpr (IsVector<T>::value) list.resize(count);
    return list.size() == count;
}

// Declared ahead because the list, map and nested record steps below recurse into them.
template <Record R>
Status loadRecord(const platform::RegistryKey& key, R& record);
template <Record R>
Status saveRecord(const platform::RegistryKey& key, const R& record);

// The type error of one field, as each load step reports it.
struct FieldFailure {
    // The type and record names are owned, but the field name is only a view until an error is
    // made from it, so it must outlive this object.
    std::string type;
    std::string record;
    std::string_view field;

    Error operator()(const char* what) const {
        return Error(UnmarshalTypeError{what, type, record, std::string(field)});
    }
};

template <Sequence T>
Status loadSequence(const platform::RegistryKey& key, std::u16string_view name, const FieldFailure& fail,
                    T& list) {
    using Element = typename T::value_type;
    // A list of records is a subkey holding Count and one child key per element, named "0", "1"
    // and so on. An element type that also has a text form goes to the other branch and is stored
    // as text. saveValue makes the same test, and the two must agree or a saved list would be
    // looked for in the wrong form.
    if constexpr (Record<Element> && !TextForm<Element>) {
        auto sub = key.open(name, kReadAccess);
        if (sub.error == platform::registry_error::kFileNotFound) return {};
        if (!sub) return fail("slice");
        const auto count = sub.value.getDword(u"Count");
        // Without a readable Count the list keeps its content, just as when the subkey is missing.
        if (!count) return {};
        T loaded{};
        // The limit is tested before sized() so that a huge stored Count never reaches resize:
        // 65536 is accepted, 65537 is not. An array also fails when Count differs from its own
        // size.
        if (count.value > kMaxListCount || !sized(loaded, count.value)) return fail("slice");
        for (std::uint32_t j = 0; j < count.value; ++j) {
            auto child = sub.value.open(wide(std::to_string(j)), kReadAccess);
            if (!child) continue;  // a missing element stays zero
            // Loaded aside so that a child failing halfway leaves a zero element, not a partly
            // filled one. Its error is dropped and the list still succeeds.
            Element element{};
            if (!loadRecord(child.value, element)) loaded[j] = std::move(element);
        }
        list = std::move(loaded);
        return {};
    } else {
        auto texts = readTexts(key, name);
        // A failed read, whether the value is missing or of another kind, is an error only for
        // elements with a text form; other lists keep their content.
        if (!texts) return TextForm<Element> ? Status(fail("string")) : Status();
        // The field is replaced only after each text has parsed, so one bad element leaves the old
        // list whole.
        T loaded{};
        if (!sized(loaded, texts.value.size())) return fail("string");
        for (std::size_t j = 0; j < texts.value.size(); ++j)
            if (!fromText(texts.value[j], loaded[j])) return fail("string");
        list = std::move(loaded);
        return {};
    }
}

template <Map T>
Status loadMap(const platform::RegistryKey& key, std::u16string_view name, const FieldFailure& fail, T& map) {
    using Value = typename T::mapped_type;
    auto sub = key.open(name, kReadAccess);
    if (sub.error == platform::registry_error::kFileNotFound) return {};
    if (!sub) return fail("map");
    // Cleared only once the subkey is open: a missing subkey keeps the old entries, while an
    // existing but empty one yields an empty map. An error after this point leaves the map with
    // just the entries read so far.
    map.clear();
    auto names = subkeyNames(sub.value);
    if (!names) return Error::system(names.error);
    for (const auto& subkey : names.value) {
        typename T::key_type entryKey{};
        // A subkey name that does not parse as a key fails the whole load, whereas a child that
        // cannot be opened or loaded is merely left out.
        if (!fromText(narrow(subkey), entryKey))
            return Error(UnmarshalTypeError{narrow(subkey), typeName<T>(), typeName<T>(), "[key]"});
        auto child = sub.value.open(subkey, kReadAccess);
        if (!child) continue;
        Value entry{};
        if constexpr (Indirect<Value>) {
            if (loadRecord(child.value, emplaceZero(entry))) continue;
        } else if (loadRecord(child.value, entry))
            continue;
        // If two subkey names parse to equal keys, the one listed later wins.
        map.insert_or_assign(std::move(entryKey), std::move(entry));
    }
    return {};
}

// Reads one field's value (behind its pointer) from `key`. Missing values keep the field's content,
// except for a text-form list, which fails, and a text-form record, which becomes zero.
template <typename R, typename T>
Status loadValue(const platform::RegistryKey& key, const Tag& tag, std::string_view fieldName, T& value) {
    namespace err = platform::registry_error;
    const std::u16string name = wide(tag.name);
    const FieldFailure fail{typeName<T>(), typeName<R>(), fieldName};
    if constexpr (Boolean<T> || Signed<T> || Unsigned<T>) {
        const auto read = readInteger(key, name);
        if (read.error == err::kFileNotFound) return {};
        if (!read) return fail(Boolean<T> ? "bool" : Signed<T> ? "int" : "uint");
        // Stored integers are narrowed without a range check: 0x1FF read into a uint8 becomes
        // 0xFF, or 255. A DWORD arrives zero-extended, so 0xFFFFFFFF reads as -1 in an int32 but
        // as 4294967295 in an int64.
        if constexpr (Boolean<T>)
            value = read.value != 0;
        else
            value = static_cast<T>(read.value);  // the field's width of the stored bits
        return {};
    } else if constexpr (Floating<T> || Text<T> || TextRecord<T>) {
        auto read = readText(key, name);
        if (read.error == err::kFileNotFound) {
            if constexpr (TextRecord<T>) value = T{};
            return {};
        }
        if (!read) return fail(Floating<T> ? "int" : "string");
        if constexpr (Floating<T>) {
            if (!fromText(read.value, value)) return fail("float");
        } else if constexpr (Text<T>)
            fromText(read.value, value);
        else {
            // Parsing aside leaves the field untouched when the failure is reported.
            T parsed{};
            if (auto failure = parsed.UnmarshalText(read.value)) {
                if (!acceptedAsZero(failure)) return fail("int");
                // The unmarshaller may have filled part of the object before failing, so it is
                // reset to a true zero.
                parsed = T{};
            }
            value = std::move(parsed);
        }
        return {};
    } else if constexpr (Sequence<T>)
        return loadSequence(key, name, fail, value);
    else if constexpr (Map<T>)
        return loadMap(key, name, fail, value);
    else {
        // An embedded record shares its parent's key, so its value names sit beside the parent's
        // and must not clash with them.
        if (tag.embed) return loadRecord(key, value);
        auto sub = key.open(name, kReadAccess);
        // Whatever the reason the subkey cannot be opened, the nested record keeps its content and
        // the load goes on. Lists of records and maps are stricter and forgive only a missing
        // subkey.
        if (!sub) return {};
        return loadRecord(sub.value, value);
    }
}

template <typename R, std::size_t I>
Status loadField(const platform::RegistryKey& key, R& record) {
    constexpr auto field = std::get<I>(R::registryFields());
    // Parsed at compile time so that a skipped field drops out before the type check below, which
    // lets it have a type with no stored form.
    constexpr Tag tag = parseTag(field.name, field.tag);
    if constexpr (tag.skip)
        return {};
    else {
        auto& member = field.of(record);
        using Member = std::remove_cvref_t<decltype(member)>;
        static_assert(handledField<Member>(), "unhandled type");
        // A null pointer is filled before the registry is read, so it ends up pointing to a zero
        // value even when nothing is stored. An object already there is loaded in place and keeps
        // what the registry lacks.
        if constexpr (Indirect<Member>)
            return loadValue<R>(key, tag, field.name, member ? *member : emplaceZero(member));
        else
            return loadValue<R>(key, tag, field.name, member);
    }
}

template <typename T>
Status saveRecordList(const platform::RegistryKey& key, std::u16string_view name, const T& list) {
    SubkeyRewrite rewrite;
    if (auto error = rewrite.open(key, name)) return error;
    if (auto error = systemStatus(rewrite.key().setDword(u"Count", static_cast<std::uint32_t>(list.size()))))
        return error;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::u16string child = wide(std::to_string(i));
        auto sub = rewrite.key().create(child, kReadWriteAccess);
        if (!sub) return Error::system(sub.error);
        if (auto error = saveRecord(sub.value, list[i])) return error;
        // Marked only after the element is saved in full. An error before that returns without
        // reaching removeRest, so older subkeys are not deleted.
        rewrite.keep(child);
    }
    // If a list shrinks from three elements to one, Count is now 1, "0" was kept, and "1" and "2"
    // are deleted here.
    return rewrite.removeRest();
}

template <Map T>
Status saveMap(const platform::RegistryKey& key, std::u16string_view name, const T& map) {
    SubkeyRewrite rewrite;
    if (auto error = rewrite.open(key, name)) return error;
    for (const auto& [entryKey, entry] : map) {
        if constexpr (Indirect<typename T::mapped_type>)
            if (!entry) continue;  // its old subkey goes
        const std::string text = toText(entryKey);
        // The empty name would be the map's own key, and '\\' a path of several levels.
        if (text.empty() || text.find('\\') != std::string::npos) return Error(invalidStringError);
        const std::u16string child = wide(text);
        auto sub = rewrite.key().create(child, kReadWriteAccess);
        if (!sub) return Error::system(sub.error);
        Status saved;
        if constexpr (Indirect<typename T::mapped_type>)
            saved = saveRecord(sub.value, *entry);
        else
            saved = saveRecord(sub.value, entry);
        // Leaves before any old subkey is deleted; entries already written stay written.
        if (saved) return saved;
        rewrite.keep(child);
    }
    return rewrite.removeRest();
}

// Writes one field's value (behind its pointer) into `key`.
template <typename T>
Status saveValue(const platform::RegistryKey& key, const Tag& tag, const T& value) {
    // Skipping the write does not delete a value saved earlier, so a later load would still find
    // the old one.
    if (tag.omitEmpty && isEmpty(value)) return {};
    const std::u16string name = wide(tag.name);
    // Integers of up to 32 bits become a DWORD and 64-bit ones a QWORD. An int16 of -2 is stored
    // as 0xFFFFFFFE, and loading keeps the low 16 bits, 0xFFFE, which is -2 again.
    if constexpr (Boolean<T>)
        return systemStatus(key.setDword(name, value ? 1 : 0));
    else if constexpr ((Signed<T> || Unsigned<T>)&&sizeof(T) <= 4)
        // The low 32 bits: a negative value keeps its sign bits.
        return systemStatus(key.setDword(name, static_cast<std::uint32_t>(static_cast<std::int64_t>(value))));
    else if constexpr (Signed<T> || Unsigned<T>)
        return systemStatus(key.setQword(name, static_cast<std::uint64_t>(value)));
    else if constexpr (Floating<T>)
        return systemStatus(writeText(key, name, floatText(static_cast<double>(value))));
    else if constexpr (Text<T>)
        return systemStatus(writeText(key, name, textOf(value)));
    else if constexpr (TextRecord<T>) {
        const std::optional<std::string> text = value.MarshalText();
        if (!text) return {};  // a value without a text form writes nothing
        return systemStatus(writeText(key, name, *text));
    } else if constexpr (Sequence<T>) {
        using Element = typename T::value_type;
        if constexpr (Record<Element> && !TextForm<Element>)
            return saveRecordList(key, name, value);
        else {
            std::vector<std::string> texts;
            // Each element adds exactly one text, so the stored order and count are those of the
            // list.
            texts.reserve(value.size());
            for (const auto& element : value)
                texts.push_back(toText(element));
            return systemStatus(writeTexts(key, name, texts));
        }
    } else if constexpr (Map<T>)
        return saveMap(key, name, value);
    else {
        // Written straight into the parent's key, matching the embed branch of loadValue.
        if (tag.embed) return saveRecord(key, value);
        auto sub = key.create(name, kReadWriteAccess);
        if (!sub) return Error::system(sub.error);
        return saveRecord(sub.value, value);
    }
}

template <typename R, std::size_t I>
Status saveField(const platform::RegistryKey& key, const R& record) {
    constexpr auto field = std::get<I>(R::registryFields());
    constexpr Tag tag = parseTag(field.name, field.tag);
    if constexpr (tag.skip)
        return {};
    else {
        const auto& member = field.of(record);
        using Member = std::remove_cvref_t<decltype(member)>;
        static_assert(handledField<Member>(), "unhandled type");
        // The pointer is followed here so that saveValue sees only plain values, and omitEmpty
        // then judges the object pointed to.
        if constexpr (Indirect<Member>)
            return member ? saveValue(key, tag, *member) : Status();  // a null pointer writes nothing
        else
            return saveValue(key, tag, member);
    }
}

template <typename R, std::size_t... I>
Status loadFields(const platform::RegistryKey& key, R& record, std::index_sequence<I...>) {
    // The fold below runs left to right and ends at the first field whose status holds an error,
    // so that error is what is returned. A record without fields folds to false and returns
    // success.
    Status status;
    (void)((status = loadField<R, I>(key, record)).has_value() || ...);
    return status;
}

template <typename R, std::size_t... I>
Status saveFields(const platform::RegistryKey& key, const R& record, std::index_sequence<I...>) {
    // Stops like loadFields does; the fields after the failing one are not written.
    Status status;
    (void)((status = saveField<R, I>(key, record)).has_value() || ...);
    return status;
}

// Taken from the type of the table, so a new entry there is loaded and saved without a change
// here. A table of three fields gives the indices 0, 1 and 2.
template <typename R>
inline constexpr std::size_t fieldCount = std::tuple_size_v<decltype(R::registryFields())>;

template <Record R>
Status loadRecord(const platform::RegistryKey& key, R& record) {
    return loadFields(key, record, std::make_index_sequence<fieldCount<R>>{});
}

template <Record R>
Status saveRecord(const platform::RegistryKey& key, const R& record) {
    return saveFields(key, record, std::make_index_sequence<fieldCount<R>>{});
}

}  // namespace winregistry::detail
