/*
 * Moves single values between the records' UTF-8 texts and numbers and the registry's typed UTF-16
 * data. Readers return the data beside a Win32 code, writers return the code alone, and the number
 * parsers return nothing on failure. SubkeyRewrite and recurseDeleteKey together replace the
 * subkeys of a list or map: open notes those present, keep strikes the ones still wanted, and
 * removeRest deletes the others with their trees, so they are called in that order.
 */
#include "winregistry/detail/registry_io.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <system_error>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

#include "platform/text.h"
#include "winregistry/winregistry.h"

namespace winregistry {

namespace err = platform::registry_error;
using platform::RegistryKey;
using platform::RegistryResult;

namespace detail {

// Turns a Win32 code into a Status; kSuccess must become the empty Status here, because an Error
// is made only from a code other than 0.
Status systemStatus(std::uint32_t code) {
    if (code == err::kSuccess) return std::nullopt;
    return Error::system(code);
}

std::u16string wide(std::string_view utf8) {
    return platform::utf8ToUtf16(utf8);
}

std::string narrow(std::u16string_view utf16) {
    return platform::utf16ToUtf8(utf16);
}

// The stored type decides the width, and data of another length is a kDataTypeMismatch instead of
// a short read. The result is zero-extended: a DWORD 0xFFFFFFFF gives 4294967295, so a signed
// field has to narrow it to get -1.
RegistryResult<std::uint64_t> readInteger(const RegistryKey& key, std::u16string_view name) {
    namespace restrict = platform::registry_restrict;
    const auto read = key.getValue(name, restrict ::kDword | restrict ::kQword);
    if (!read) return {read.error, 0};
    const auto& data = read.value.data;
    const std::size_t size = read.value.type == platform::registry_type::kDword ? 4 : 8;
    if (data.size() != size) return {err::kDataTypeMismatch, 0};
    // Starts at the last, most significant byte: the data 05 01 00 00 gives 0x0105, which is 261.
    std::uint64_t value = 0;
    for (std::size_t i = size; i-- > 0;)
        value = (value << 8) | data[i];  // little-endian
    return {err::kSuccess, value};
}

RegistryResult<std::string> readText(const RegistryKey& key, std::u16string_view name) {
    namespace restrict = platform::registry_restrict;
    const auto read = key.getString(name, restrict ::kSz | restrict ::kExpandSz);
    if (!read) return {read.error, {}};
    return {err::kSuccess, narrow(read.value)};
}

RegistryResult<std::vector<std::string>> readTexts(const RegistryKey& key, std::u16string_view name) {
    const auto read = key.getMultiString(name);
    if (!read) return {read.error, {}};
    std::vector<std::string> texts;
    texts.reserve(read.value.size());
    for (const auto& text : read.value)
        texts.push_back(narrow(text));
    return {err::kSuccess, std::move(texts)};
}

// kNoMoreItems is the normal end of the enumeration; any other error discards the names gathered
// so far. The full list is built before anything is returned, so a caller can delete subkeys
// without shifting the indexes being walked.
RegistryResult<std::vector<std::u16string>> subkeyNames(const RegistryKey& key) {
    std::vector<std::u16string> names;
    for (std::uint32_t index = 0;; ++index) {
        auto name = key.enumSubKey(index);
        if (name.error == err::kNoMoreItems) return {err::kSuccess, std::move(names)};
        if (!name) return {name.error, {}};
        names.push_back(std::move(name.value));
    }
}

std::uint32_t writeText(const RegistryKey& key, std::u16string_view name, std::string_view text) {
    return key.setString(name, wide(text));
}

std::uint32_t writeTexts(const RegistryKey& key, std::u16string_view name,
                         const std::vector<std::string>& texts) {
    std::vector<std::u16string> wideTexts;
    wideTexts.reserve(texts.size());
    for (const auto& text : texts)
        wideTexts.push_back(wide(text));
    return key.setMultiString(name, wideTexts);
}

std::string floatText(double value) {
    // The shortest digits that read back come from the scientific form; they are then laid out
    // without exponent (fixed notation itself would print a large integer's every exact digit).
    char buffer[32];
    // The longest output has a sign, 17 digits, a point and "e-308", 24 characters in all, so the
    // buffer cannot overflow.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
    const auto e = scientific.find('e');
    if (e == std::string_view::npos) return std::string(scientific);  // inf, nan
    std::string text;
    std::string_view mantissa = scientific.substr(0, e);
    if (mantissa.front() == '-') {
        text = "-";
        mantissa.remove_prefix(1);
    }
    std::string digits(mantissa.substr(0, 1));
    // A single-digit mantissa has no point, as in "1e+21", so there is nothing more to append.
    if (mantissa.size() > 2) digits += mantissa.substr(2);  // after the point
    int exponent = 0;
    const auto exponentText = scientific.substr(e + 1);
    // std::from_chars accepts a minus sign but no plus sign, which is therefore stepped over.
    std::from_chars(exponentText.data() + (exponentText.front() == '+' ? 1 : 0),
                    exponentText.data() + exponentText.size(), exponent);
    const int count = static_cast<int>(digits.size());
    // Places the point by the exponent. 1e21 has one digit, so 21 zeros follow it; 1234.5 has
    // digits "12345" and exponent 3 and splits into "1234" and "5"; 1e-7 gets "0.", six zeros and
    // "1".
    if (exponent >= count - 1)
        text += digits + std::string(static_cast<std::size_t>(exponent - (count - 1)), '0');
    else if (exponent >= 0)
        text += digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
                digits.substr(static_cast<std::size_t>(exponent + 1));
    else
        text += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    return text;
}

// The whole text must be a number: "1e3" is taken, while an empty text, "1x", a leading space and
// a value out of range give nothing.
std::optional<double> parseFloat(std::string_view text) {
    double value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parseSigned(std::string_view text) {
    std::int64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Refuses "-1" instead of wrapping it, since std::from_chars takes a minus sign for signed types
// only.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string demangledName(const char* name) {
#if __has_include(<cxxabi.h>)
    int status = 0;
    // The demangler allocates its result with malloc, so it must be released with std::free.
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                         &std::free);
    if (status == 0 && readable) return readable.get();
#endif
    return name;
}

namespace {

// Registry names compare without regard to case; ASCII letters are all a record's list and map
// names need.
bool sameName(std::u16string_view a, std::u16string_view b) {
    const auto fold = [](char16_t unit) {
        return unit >= u'a' && unit <= u'z' ? char16_t(unit - u'a' + u'A') : unit;
    };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

}  // namespace

// The names are noted before any entry is written, so subkeys created later are not on the stale
// list. If they cannot be listed, the list stays empty and removeRest deletes nothing.
Status SubkeyRewrite::open(const RegistryKey& parent, std::u16string_view name) {
    auto key = parent.create(name, kReadWriteAccess);
    if (!key) return Error::system(key.error);
    key_ = std::move(key.value);
    auto names = subkeyNames(key_);
    stale_ = names ? std::move(names.value) : std::vector<std::u16string>{};
    return std::nullopt;
}

// An existing "ALPHA" is kept for the map key "alpha", because both name the same subkey. A name
// that was not present changes nothing.
void SubkeyRewrite::keep(std::u16string_view name) {
    std::erase_if(stale_, [&](const std::u16string& stale) { return sameName(stale, name); });
}

// Stops at the first failure with the list intact; calling again is harmless, as a subkey already
// gone counts as deleted.
Status SubkeyRewrite::removeRest() {
    for (const auto& name : stale_)
        if (auto error = recurseDeleteKey(key_, name)) return error;
    stale_.clear();
    return std::nullopt;
}

}  // namespace detail

// Children go first because the registry does not delete a key that still has subkeys. The first
// failure ends the work, and what was deleted before it stays deleted.
Status recurseDeleteKey(const RegistryKey& key, std::u16string_view name) {
    auto sub = key.open(name, detail::kReadWriteAccess);
    if (sub.error == err::kFileNotFound) return std::nullopt;
    if (!sub) return Error::system(sub.error);
    {
        // Lives in its own block so that the handle is closed before deleteKey: a key with an open
        // handle is only marked for deletion and cannot be created again until the handle closes.
        const RegistryKey subkey = std::move(sub.value);
        auto names = detail::subkeyNames(subkey);
        if (!names) return Error::system(names.error);
        for (const auto& child : names.value)
            if (auto error = recurseDeleteKey(subkey, child)) return error;
    }  // closed before its deletion
    return detail::systemStatus(key.deleteKey(name));
}

}  // namespace winregistry
