/*
 * Holds string parameters and a preset provider behind one mutex, and reads the stored text as a
 * bool or a 32-bit integer. Lookups copy the value out under the lock, so no reference into the
 * map escapes to a caller. The typed helpers work on such a copy and take no lock of their own.
 */
#include "api/parameters.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "api/preset_provider.h"

namespace api {

CParameters::CParameters() = default;
CParameters::~CParameters() = default;

// Values and provider are taken under a single lock of the source, so they belong to the same
// moment. The values are copied, while the provider is shared. The new object's map is filled
// without its lock because no other thread can see it yet.
std::unique_ptr<CParameters> CParameters::CopyForInstance(const CParameters& source) {
    auto copy = std::make_unique<CParameters>();
    std::shared_ptr<CPreset_Provider> provider;
    {
        std::lock_guard<std::mutex> guard(source.lock_);
        for (const auto& [key, value] : source.values_)
            copy->values_.emplace(key, value);
        provider = source.provider_;
    }
    copy->SetProvider(std::move(provider));
    return copy;
}

void CParameters::Set(std::string_view key, std::string_view value) {
    std::lock_guard<std::mutex> guard(lock_);
    values_.insert_or_assign(std::string(key), std::string(value));
}

bool CParameters::Find(std::string_view key, std::string& value) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = values_.find(std::string(key));
    if (it == values_.end()) {
        // Clearing on a miss keeps text from an earlier lookup from passing as a result.
        value.clear();
        return false;
    }
    value = it->second;
    return true;
}

std::shared_ptr<CPreset_Provider> CParameters::GetProvider() const {
    std::lock_guard<std::mutex> guard(lock_);
    return provider_;
}

void CParameters::SetProvider(std::shared_ptr<CPreset_Provider> provider) {
    std::shared_ptr<CPreset_Provider> previous;
    {
        std::lock_guard<std::mutex> guard(lock_);
        previous = std::exchange(provider_, std::move(provider));
    }
    // `previous` may be the last reference: its destructor runs (and may log) outside the lock.
}

ParameterText GetParameterText(const CParameters& params, std::string_view key) {
    ParameterText result;
    result.found = params.Find(key, result.value);
    return result;
}

// Returns true only if the whole text is a number, and clamps to the 32-bit range: "3000000000"
// gives 2147483647 and true. Base 0 honours prefixes, so "0x10" is 16 and "010" is 8. On false the
// output depends on the text: "12abc" still writes 12, while "abc" leaves it alone. Numbers beyond
// 64 bits are clamped too, as strtoll itself stops at its limits.
bool ParseWholeInt32(std::string_view text, std::int32_t& value) {
    if (text.empty()) return false;
    const std::string copy(text);  // NUL-terminated for strtol; an embedded NUL stops the parse
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(copy.c_str(), &end, 0);
    if (end == copy.c_str()) return false;
    if (parsed > INT32_MAX)
        value = INT32_MAX;
    else if (parsed < INT32_MIN)
        value = INT32_MIN;
    else
        value = static_cast<std::int32_t>(parsed);
    return static_cast<std::size_t>(end - copy.c_str()) == copy.size();
}

namespace {

// Changes only A to Z, so the result does not depend on the locale.
std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

}  // namespace

// The first part of the result is the value, the second tells whether the key exists. Whole
// numbers are true when above 0, so "-3" is false and "0x2" is true. Words are compared without
// regard to case. Other text counts as true, including an empty value, "maybe" and "2x".
ParameterBool GetParameterBool(const CParameters& params, std::string_view key) {
    const ParameterText text = GetParameterText(params, key);
    if (!text.found) return {false, false};
    const std::string& t = text.value;
    if (t.empty()) return {true, true};
    if (t == "1") return {true, true};
    if (t == "0") return {false, true};
    std::int32_t number = 0;
    if (ParseWholeInt32(t, number)) return {number > 0, true};
    const std::string lower = AsciiLower(t);
    if (lower == "true" || lower == "yes" || lower == "y") return {true, true};
    if (lower == "false" || lower == "no" || lower == "n") return {false, true};
    return {true, true};
}

// The fallback stands in for an absent key only; a key stored with empty text returns the empty
// text.
std::string GetParameterOr(const CParameters& params, std::string_view key, std::string_view fallback) {
    std::string value;
    if (params.Find(key, value)) return value;
    return std::string(fallback);
}

}  // namespace api
