/*
 * Pins down how text parameters are stored, looked up and turned into bools and integers, and how
 * a preset provider keeps its last error. Lookups return a found flag next to the value, so a key
 * set to an empty text differs from one that is not set. The provider tests go through
 * NullProvider, which adds just stubs, so they exercise the base class.
 */
#include "api/parameters.h"

#include <gtest/gtest.h>

#include <memory>
#include <cstring>
#include <string>

#include "api/preset_provider.h"

namespace {

using api::CParameters;

TEST(Parameters, SetReplacesAndKeysAreCaseSensitive) {
    CParameters params;
    params.Set("A", "1");
    params.Set("A", "2");
    params.Set("a", "x");
    EXPECT_EQ(api::GetParameterText(params, "A").value, "2");
    EXPECT_EQ(api::GetParameterText(params, "a").value, "x");
    EXPECT_FALSE(api::GetParameterText(params, " A").found);
}

TEST(Parameters, TextAndFallbackTellEmptyFromMissing) {
    CParameters params;
    params.Set("EMPTY", "");
    const auto empty = api::GetParameterText(params, "EMPTY");
    EXPECT_TRUE(empty.found);
    EXPECT_EQ(empty.value, "");
    const auto missing = api::GetParameterText(params, "MISSING");
    EXPECT_FALSE(missing.found);
    EXPECT_EQ(api::GetParameterOr(params, "EMPTY", "fb"), "");
    EXPECT_EQ(api::GetParameterOr(params, "MISSING", "fb"), "fb");
}

TEST(Parameters, BoolRules) {
    struct Case {
        const char* text;
        bool value;
    };
    // Text that is a number as a whole counts by its sign: above zero is true, "00" and "-1" are
    // false. "08" is no whole octal number, so it counts as a word and is true. Of the words, No,
    // n and FALSE are false here; even "off" and the empty text are true.
    const Case cases[] = {
        {"", true},     {"1", true},   {"0", false},  {"5", true},           {"0x10", true},
        {"0X10", true}, {"-1", false}, {"08", true},  {"010", true},         {"00", false},
        {" 7", true},   {"+3", true},  {"7 ", true},  {"TRUE", true},        {"true", true},
        {"Yes", true},  {"y", true},   {"No", false}, {"n", false},          {"FALSE", false},
        {"off", true},  {"-", true},   {"0x", true},  {"99999999999", true}, {"-99999999999", false},
    };
    for (const auto& c : cases) {
        CParameters params;
        params.Set("K", c.text);
        const auto result = api::GetParameterBool(params, "K");
        EXPECT_TRUE(result.found) << '"' << c.text << '"';
        EXPECT_EQ(result.value, c.value) << '"' << c.text << '"';
    }
    // A missing key gives false while an empty text gives true, so the two differ in value as well
    // as in found.
    CParameters params;
    const auto missing = api::GetParameterBool(params, "K");
    EXPECT_FALSE(missing.found);
    EXPECT_FALSE(missing.value);
}

TEST(Parameters, WholeNumberParseSaturates) {
    struct Case {
        const char* text;
        bool whole;
        std::int32_t value;
    };
    // The prefix picks the base: 0x1E is 16 + 14 = 30 and 017 is 8 + 7 = 15. 4294967296 is 2^32
    // and is clamped, not wrapped to 0. If the text has a tail, the part before it is still
    // stored: 12abc gives 12, and 08 gives 0, as 8 is no octal digit.
    const Case cases[] = {
        {"30", true, 30},
        {"0x1E", true, 30},
        {"-5", true, -5},
        {"017", true, 15},
        {"4294967296", true, INT32_MAX},
        {"-4294967296", true, INT32_MIN},
        {"12abc", false, 12},
        {"08", false, 0},
    };
    for (const auto& c : cases) {
        std::int32_t value = -777;
        EXPECT_EQ(api::ParseWholeInt32(c.text, value), c.whole) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    // With no digits to read, the output keeps what it had.
    std::int32_t untouched = -777;
    EXPECT_FALSE(api::ParseWholeInt32("", untouched));
    EXPECT_FALSE(api::ParseWholeInt32("abc", untouched));
    EXPECT_EQ(untouched, -777);
}

class NullProvider final : public api::CPreset_Provider {
  public:
    bool IsOk() override { return true; }
    bool Exists(const std::filesystem::path&) override { return false; }
    bool Remove(const std::filesystem::path&) override { return false; }
    bool Rename(const std::filesystem::path&, const std::filesystem::path&) override { return false; }
    std::vector<std::filesystem::path> GetAll() override { return {}; }
    std::filesystem::path GetPath() override { return {}; }
};

TEST(Parameters, InstanceCopyHasPairsAndSharesProvider) {
    CParameters source;
    source.Set("LOG_HEADER", "[x] ");
    auto provider = std::make_shared<NullProvider>();
    source.SetProvider(provider);
    const auto copy = CParameters::CopyForInstance(source);
    source.Set("LOG_HEADER", "changed");
    // Now just the local pointer and the copy own the provider, hence the count of 2 below. The
    // pairs were copied, so the new LOG_HEADER does not show in the copy.
    source.SetProvider(nullptr);
    EXPECT_EQ(api::GetParameterText(*copy, "LOG_HEADER").value, "[x] ");
    EXPECT_EQ(copy->GetProvider(), provider);
    EXPECT_EQ(provider.use_count(), 2);
}

TEST(PresetProvider, ErrorTexts) {
    NullProvider provider;
    struct Case {
        int code;
        const char* message;
        std::string text;
    };
    // A given message wins. Without one, -10 to -13 have fixed texts, and 0 and 2 fall back to
    // strerror.
    const Case cases[] = {
        {-11, "", "File is empty"},
        {-13, "", "JSON Parsing error"},
        {-12, "", "JSON Parsing error"},
        {-10, "", "JSON Parsing error"},
        {-13, "Missing a name", "Missing a name"},
        {0, "", std::strerror(0)},
        {2, "", std::strerror(2)},
    };
    for (const auto& c : cases) {
        provider.SetErrorInfo(c.code, c.message);
        EXPECT_EQ(provider.GetErrorText(), c.text) << c.code;
    }
    // Relies on the last case above, which left code 2 behind.
    EXPECT_TRUE(provider.SetError(0));
    EXPECT_EQ(provider.GetError(), 2) << "a zero code stores nothing";
    EXPECT_FALSE(provider.SetError(13));
    EXPECT_EQ(provider.GetError(), 13);
    EXPECT_EQ(provider.Read("x", std::ios::in), nullptr);
    EXPECT_EQ(provider.GetError(), 2);
}

}  // namespace
