#pragma once
// CParameters: the key/value store through which the host configures an instance before
// creating it, and the three lookups that the plug-in reads its configuration keys with.
//
// Keys and values are byte strings (UTF-8 as the host gives them), compared byte by byte,
// case-sensitive, untrimmed; one value per key. [any-thread] every operation takes the object's
// own lock for its duration and hands back copies, never references into the map.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace api {

class CPreset_Provider;

class CParameters {
  public:
    CParameters();
    virtual ~CParameters();
    CParameters(const CParameters&) = delete;
    CParameters& operator=(const CParameters&) = delete;

    // The copy an instance keeps: every pair of `source`, read under the source's lock, then a
    // reference to the source's provider.
    static std::unique_ptr<CParameters> CopyForInstance(const CParameters& source);

    // Replaces the key's value or inserts the pair.
    void Set(std::string_view key, std::string_view value);
    // The value and true when present (the value may be empty), else "" and false.
    bool Find(std::string_view key, std::string& value) const;

    // The preset provider over the host's preset manager (empty until SetPresetManager).
    // Replaced and read under the object's lock; holders keep their own shared reference.
    std::shared_ptr<CPreset_Provider> GetProvider() const;
    void SetProvider(std::shared_ptr<CPreset_Provider> provider);

  private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, std::string> values_;
    std::shared_ptr<CPreset_Provider> provider_;
};

struct ParameterText {
    std::string value;
    bool found = false;
};

struct ParameterBool {
    bool value = false;
    bool found = false;
};

// The key's value and true when present (even empty), otherwise "" and false.
ParameterText GetParameterText(const CParameters& params, std::string_view key);

// The key read as a flag: missing -> false, not found; "" -> true; "1"/"0"; a text that parses
// whole as an integer (automatic base, as strtol with base 0) -> true when positive; otherwise,
// ignoring ASCII case, "true"/"yes"/"y" -> true and "false"/"no"/"n" -> false; anything else true.
ParameterBool GetParameterBool(const CParameters& params, std::string_view key);

// The key's value when present (even empty), otherwise a copy of `fallback`.
std::string GetParameterOr(const CParameters& params, std::string_view key, std::string_view fallback);

// Parses `text` as strtol does with base 0 (leading white space, a sign, 0x/0X hexadecimal, a
// leading 0 octal). Returns true when the parse consumed the whole (non-empty) text; the number
// saturates to the 32-bit signed range. `value` is set whenever digits were read.
bool ParseWholeInt32(std::string_view text, std::int32_t& value);

}  // namespace api
