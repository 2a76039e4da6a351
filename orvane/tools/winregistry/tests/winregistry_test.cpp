/*
 * Runs Save, Load and recurseDeleteKey on real registry keys and checks both the raw stored data
 * and the records read back. Record types with field tables cover the kinds of field, and small
 * builders produce the expected bytes independently of the module. The WinRegistry fixture gives
 * each test its own key, which its helpers fill and inspect, so a test can put data in place that
 * Save would not write. The table-driven loads reuse one subkey name and delete it after each
 * case, so that no value leaks into the next.
 */
#include "winregistry/winregistry.h"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/secret_text_types.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/wine.h"

namespace winregistry_test {

// A text form that fails both ways: "!" has no text, and a text must come in angle brackets.
struct Label {
    std::string text;

    std::optional<std::string> MarshalText() const {
        if (text == "!") return std::nullopt;
        return "<" + text + ">";
    }
    // A returned text is the failure and nullopt the success. The size check comes first because
    // front() and back() need a non-empty text; "<>" is accepted and gives an empty label.
    std::optional<std::string> UnmarshalText(std::string_view value) {
        if (value.size() < 2 || value.front() != '<' || value.back() != '>')
            return std::string("not a label");
        text = std::string(value.substr(1, value.size() - 2));
        return std::nullopt;
    }
    bool operator==(const Label&) const = default;
};

// A 128-bit identifier in 32 hexadecimal digits, whose wrong-length text a record field takes as zero.
struct IdentifierError {
    // Tells a text of the wrong length (true) from one with a bad digit (false); only the first is
    // forgiven in a record field.
    bool wrongLength = false;
};
// Takes the optional exactly as UnmarshalText returns it, and stands in this namespace so that
// argument-dependent lookup finds it through IdentifierError.
bool invalidTextLength(const std::optional<IdentifierError>& failure) {
    return failure && failure->wrongLength;
}

struct Identifier {
    std::array<std::uint8_t, 16> bytes{};

    // Writes the high half of each byte first, so 0xAB becomes "ab" and the text has 32 digits.
    std::string MarshalText() const {
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (auto byte : bytes)
            text += {digits[byte >> 4], digits[byte & 15]};
        return text;
    }
    // The length is checked before any byte is touched. A bad digit is found only on the way, so
    // the bytes before it are already overwritten when that failure is returned.
    std::optional<IdentifierError> UnmarshalText(std::string_view text) {
        if (text.size() != 32) return IdentifierError{true};
        for (std::size_t i = 0; i < 16; ++i) {
            const auto part = text.substr(2 * i, 2);
            // Both characters must be consumed: for "1g" the parse succeeds with 1 but stops after
            // one character, so the end pointer is what gives the bad digit away.
            if (std::from_chars(part.data(), part.data() + 2, bytes[i], 16).ptr != part.data() + 2)
                return IdentifierError{false};
        }
        return std::nullopt;
    }
    bool operator==(const Identifier&) const = default;
};

// Used untagged in Scalars, so its Depth is stored in a subkey of its own.
struct Inner {
    std::int32_t Depth = 0;
    static constexpr auto registryFields() {
        return std::tuple{winregistry::field("Depth", "", &Inner::Depth)};
    }
    bool operator==(const Inner&) const = default;
};

// Used with "embed" in Scalars, so its Level lands beside the outer record's values without a
// subkey.
struct Flat {
    std::uint16_t Level = 0;
    static constexpr auto registryFields() {
        return std::tuple{winregistry::field("Level", "", &Flat::Level)};
    }
    bool operator==(const Flat&) const = default;
};

// The base class of Scalars, which reaches the table through base<Common> because it is no member
// that a member pointer could name.
struct Common {
    std::string Origin;
    static constexpr auto registryFields() {
        return std::tuple{winregistry::field("Origin", "", &Common::Origin)};
    }
    bool operator==(const Common&) const = default;
};

// One field of every scalar kind, texts, text forms and nested records.
struct Scalars : Common {
    // Tagged "-": neither written nor read, whatever the registry holds under that name.
    std::string UUID;
    bool Flag = false;
    std::int8_t I8 = 0;
    std::int16_t I16 = 0;
    std::int32_t I32 = 0;
    std::int64_t I64 = 0;
    std::uint8_t U8 = 0;
    std::uint16_t U16 = 0;
    std::uint32_t U32 = 0;
    std::uint64_t U64 = 0;
    float F32 = 0;
    double F64 = 0;
    // Stored under the value name "Alias", while type errors still name the field "Text".
    std::string Text;
    crypto::PasswordEncrypted Password;
    std::string Note;
    std::int32_t Retries = 0;
    Label Badge;
    Identifier Id;
    Inner Nested;
    Flat Level;
    // Behaves like a pointer to an integer: stored as a plain REG_DWORD when set, and its type
    // errors name int32 rather than the optional.
    std::optional<std::int32_t> Limit;

    static constexpr auto registryFields() {
        using winregistry::field;
        // The order of this table is the order of loading, and tests depend on it: Flag comes
        // before I32 and I32 before U8, so a bad I32 leaves Flag read and U8 untouched. The member
        // Level is embedded and its record has a field of the same name, so the stored value is
        // simply "Level".
        return std::tuple{winregistry::base<Common>("Common", ",embed"),
                          field("UUID", "-", &Scalars::UUID),
                          field("Flag", "", &Scalars::Flag),
                          field("I8", "", &Scalars::I8),
                          field("I16", "", &Scalars::I16),
                          field("I32", "", &Scalars::I32),
                          field("I64", "", &Scalars::I64),
                          field("U8", "", &Scalars::U8),
                          field("U16", "", &Scalars::U16),
                          field("U32", "", &Scalars::U32),
                          field("U64", "", &Scalars::U64),
                          field("F32", "", &Scalars::F32),
                          field("F64", "", &Scalars::F64),
                          field("Text", "Alias", &Scalars::Text),
                          field("Password", "", &Scalars::Password),
                          field("Note", "Note,omitempty", &Scalars::Note),
                          field("Retries", ",omitempty", &Scalars::Retries),
                          field("Badge", "", &Scalars::Badge),
                          field("Id", "", &Scalars::Id),
                          field("Nested", "", &Scalars::Nested),
                          field("Level", ",embed", &Scalars::Level),
                          field("Limit", "", &Scalars::Limit)};
    }
    bool operator==(const Scalars&) const = default;
};

// Serves as list element, map value and pointer target in Collections; the comparison lets whole
// lists and maps be checked at once.
struct Item {
    std::string Name;
    std::uint32_t Size = 0;
    static constexpr auto registryFields() {
        return std::tuple{winregistry::field("Name", "", &Item::Name),
                          winregistry::field("Size", "", &Item::Size)};
    }
    bool operator==(const Item&) const = default;
};

// Lists, maps and a pointer to a record; the text-form list last, since its missing value fails.
struct Collections {
    // Collections has no comparison of its own, because unique_ptr members would compare
    // addresses; tests compare it field by field and dereference the pointers.
    std::vector<std::string> Words;
    std::vector<std::int32_t> Numbers;
    std::vector<std::uint8_t> Small;
    std::vector<double> Ratios;
    std::vector<float> Narrow;
    // The length is part of the type, so a stored list with one element is a type error, not a
    // partial fill.
    std::array<std::uint16_t, 2> Pair{};
    std::vector<Item> Items;
    std::map<std::string, Item> ByName;
    // Integer keys become subkey names in decimal, such as "-4", and a null pointer is a possible
    // entry that Save has to deal with.
    std::map<std::int32_t, std::unique_ptr<Item>> ByNumber;
    std::unique_ptr<Item> Owner;
    std::vector<Label> Labels;

    static constexpr auto registryFields() {
        using winregistry::field;
        return std::tuple{
            field("Words", "", &Collections::Words),       field("Numbers", "", &Collections::Numbers),
            field("Small", "", &Collections::Small),       field("Ratios", "", &Collections::Ratios),
            field("Narrow", "", &Collections::Narrow),     field("Pair", "", &Collections::Pair),
            field("Items", "", &Collections::Items),       field("ByName", "", &Collections::ByName),
            field("ByNumber", "", &Collections::ByNumber), field("Owner", "", &Collections::Owner),
            field("Labels", "", &Collections::Labels)};
    }
};

// Both fields are "omitempty", so a case that sets one of them leaves the zero one unwritten, and
// it then stays 0 in the loaded record.
struct Floats {
    double F64 = 0;
    float F32 = 0;
    static constexpr auto registryFields() {
        return std::tuple{winregistry::field("F64", ",omitempty", &Floats::F64),
                          winregistry::field("F32", ",omitempty", &Floats::F32)};
    }
};

}  // namespace winregistry_test

namespace {

namespace fs = std::filesystem;
namespace err = platform::registry_error;
namespace type = platform::registry_type;
namespace rights = platform::registry_access;
using platform::RegistryKey;
using platform::RegistryRoot;
using platform::RegistryValue;
using namespace winregistry_test;

std::u16string wide(std::string_view text) {
    return platform::utf8ToUtf16(text);
}

// Lays the value out in little-endian order, as the registry stores it: 200 becomes C8 00 00 00.
RegistryValue dword(std::uint32_t value) {
    RegistryValue stored{type::kDword, {}};
    for (int i = 0; i < 4; ++i)
        stored.data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return stored;
}

RegistryValue qword(std::uint64_t value) {
    RegistryValue stored{type::kQword, {}};
    for (int i = 0; i < 8; ++i)
        stored.data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return stored;
}

// Appends each UTF-16 unit low byte first, then a two-byte terminator: "a" becomes 61 00 00 00.
void appendUnits(RegistryValue& stored, std::u16string_view text) {
    for (char16_t unit : text) {
        stored.data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        stored.data.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    stored.data.push_back(0);
    stored.data.push_back(0);
}

RegistryValue sz(std::u16string_view text) {
    RegistryValue stored{type::kSz, {}};
    appendUnits(stored, text);
    return stored;
}

// Each text carries its own terminator and one more ends the list: "1", "x" becomes 31 00 00 00 78
// 00 00 00 00 00.
RegistryValue multi(std::initializer_list<std::u16string_view> texts) {
    RegistryValue stored{type::kMultiSz, {}};
    for (auto text : texts)
        appendUnits(stored, text);
    stored.data.push_back(0);
    stored.data.push_back(0);
    return stored;
}

// Each test works below a key of its own in the user hive: on Linux in a temporary system root, on
// Windows in the real registry, removed afterwards.
class WinRegistry : public testing::Test {
  protected:
    void SetUp() override {
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        // The process id keeps runs at the same time apart, the test name keeps tests of one
        // process apart.
        const std::string unique = std::to_string(platform::currentProcessId()) + "-" + name;
        path_ = u"Software\\QuiralTests\\winregistry-" + wide(unique);
        // Remembered before it is changed, so that TearDown can put back the earlier setting or
        // its absence.
        savedRoot_ = platform::getEnvironment(platform::systemRootSetting);
#ifndef _WIN32
        root_ = fs::temp_directory_path() / ("winregistry-" + unique);
        // An earlier process with the same id may have left a directory behind, whose keys would
        // spoil the tests of missing values.
        fs::remove_all(root_);
        fs::create_directories(root_);
        // Must be set before the first use of the user hive below, or the test key would be
        // created outside the temporary directory.
        platform::setEnvironment(platform::systemRootSetting, root_.string());
#endif
        // Full access is needed because the tests create, read and delete through this one key.
        auto made = RegistryKey::root(RegistryRoot::kCurrentUser).create(path_, rights::kAllAccess);
        ASSERT_EQ(made.error, err::kSuccess);
        key_ = std::move(made.value);
    }

    void TearDown() override {
        // The handle is closed first, since an open one would keep the deleted key from going
        // away.
        key_.close();
        RegistryKey::root(RegistryRoot::kCurrentUser).deleteTree(path_);
        RegistryKey::root(RegistryRoot::kCurrentUser)
            .deleteKey(u"Software\\QuiralTests");  // when no other is left
        // Restored only after the deletions above, which still have to find the keys under the
        // temporary root.
        platform::setEnvironment(platform::systemRootSetting, savedRoot_);
        // Empty on Windows, where no directory was made. The error code overload keeps a failed
        // clean-up from throwing out of TearDown.
        if (!root_.empty()) {
            std::error_code ec;
            fs::remove_all(root_, ec);
        }
    }

    // Creates the whole path, parents included, so "Rec\\Items\\0" needs no earlier calls. EXPECT
    // is used because ASSERT works only in functions that return void.
    RegistryKey sub(std::u16string_view path) {
        auto made = key_.create(path, rights::kAllAccess);
        EXPECT_EQ(made.error, err::kSuccess);
        return std::move(made.value);
    }

    // The stored value, or type kNone for a missing one.
    RegistryValue stored(std::u16string_view path, std::u16string_view name) {
        // A missing key and a missing value look the same to the caller, which lets expected
        // tables write {} for "must not be there".
        auto key = key_.open(path, rights::kRead);
        if (!key) return {};
        auto value = key.value.queryValue(name);
        return value ? value.value : RegistryValue{};
    }

    // Returns the names in the order the registry enumerates them. A key that cannot be opened
    // gives an empty list, the same as a key without subkeys.
    std::vector<std::string> subkeys(std::u16string_view path) {
        std::vector<std::string> names;
        auto key = key_.open(path, rights::kRead);
        for (std::uint32_t i = 0; key; ++i) {
            auto name = key.value.enumSubKey(i);
            if (!name) break;
            names.push_back(platform::utf16ToUtf8(name.value));
        }
        return names;
    }

    // Comparing texts instead of testing the optional makes a failed assertion print the error
    // itself.
    static std::string errorText(const winregistry::Status& status) {
        return status ? status->text() : "success";
    }

    std::u16string path_;
    fs::path root_;
    std::optional<std::string> savedRoot_;
    RegistryKey key_;
};

// Values are picked to reveal a wrong width or sign: the signed ones are negative, and 200, 60000
// and 4000000000 exceed the signed range of their widths. Note is left empty to exercise
// "omitempty", and UUID is set although it must not be stored.
Scalars fullScalars() {
    Scalars record;
    record.Origin = "factory";
    record.UUID = "{not-stored}";
    record.Flag = true;
    record.I8 = -2;
    record.I16 = -300;
    record.I32 = -1;
    record.I64 = -5;
    record.U8 = 200;
    record.U16 = 60000;
    record.U32 = 4000000000u;
    // 2^63 + 1 fits neither a signed 64-bit integer nor exactly a double, so a detour through
    // either would change it.
    record.U64 = (std::uint64_t{1} << 63) + 1;
    record.F32 = 0.1f;
    record.F64 = 0.1;
    record.Text = "h\xC3\xA9llo";  // UTF-8 in the record, UTF-16 in the registry
    record.Password = crypto::PasswordEncrypted("c2VjcmV0");
    record.Retries = 7;
    record.Badge.text = "gold";
    // The first and the last byte are set, so a reversed or shortened identifier text would show.
    record.Id.bytes[0] = 0xAB;
    record.Id.bytes[15] = 0x01;
    record.Nested.Depth = -9;
    record.Level.Level = 3;
    record.Limit = 12;
    return record;
}

// Checks the stored bytes before loading, because a round trip alone would also pass if Save and
// Load shared the same mistake.
TEST_F(WinRegistry, EachKindIsStoredAsItsRegistryTypeAndReadsBack) {
    const Scalars record = fullScalars();
    ASSERT_EQ(errorText(winregistry::Save(key_, u"Rec", record)), "success");

    struct Case {
        std::u16string_view path;
        std::u16string_view name;
        RegistryValue expected;
    };
    // Narrow signed fields are sign-extended to 32 bits before storing: -300 is 0x100000000 -
    // 0x12C = 0xFFFFFED4. The 64-bit -5 fills all eight bytes and ends in FB.
    const Case cases[] = {
        {u"Rec", u"Origin", sz(u"factory")},  // an embedded base, in the same key
        {u"Rec", u"UUID", {}},                // "-": never written
        {u"Rec", u"Flag", dword(1)},
        {u"Rec", u"I8", dword(0xFFFFFFFE)},  // the low 32 bits of the sign-extended value
        {u"Rec", u"I16", dword(0xFFFFFED4)},
        {u"Rec", u"I32", dword(0xFFFFFFFF)},
        {u"Rec", u"I64", qword(0xFFFFFFFFFFFFFFFB)},
        {u"Rec", u"U8", dword(200)},
        {u"Rec", u"U16", dword(60000)},
        {u"Rec", u"U32", dword(4000000000u)},
        {u"Rec", u"U64", qword((std::uint64_t{1} << 63) + 1)},
        {u"Rec", u"F32", sz(u"0.10000000149011612")},  // its exact value widened, not "0.1"
        {u"Rec", u"F64", sz(u"0.1")},
        {u"Rec", u"Alias", sz(u"h\u00E9llo")},  // the tag's value name
        {u"Rec", u"Text", {}},
        {u"Rec", u"Password", sz(u"c2VjcmV0")},  // a named text type
        {u"Rec", u"Note", {}},                   // omitempty and empty
        {u"Rec", u"Retries", dword(7)},          // omitempty and not empty
        {u"Rec", u"Badge", sz(u"<gold>")},
        {u"Rec", u"Id", sz(u"ab000000000000000000000000000001")},
        {u"Rec\\Nested", u"Depth", dword(0xFFFFFFF7)},
        {u"Rec", u"Level", dword(3)},   // embed: the nested record's fields in the same key
        {u"Rec", u"Limit", dword(12)},  // through the pointer
    };
    for (const auto& c : cases) {
        const RegistryValue got = stored(c.path, c.name);
        // The type is compared as well as the data; for values that must be absent both sides are
        // kNone with no data.
        EXPECT_EQ(got.type, c.expected.type) << platform::utf16ToUtf8(c.name);
        EXPECT_EQ(got.data, c.expected.data) << platform::utf16ToUtf8(c.name);
    }
    // Only the untagged nested record makes a subkey; the embedded base and the embedded Level
    // must not.
    EXPECT_EQ(subkeys(u"Rec"), std::vector<std::string>{"Nested"});

    Scalars loaded;
    ASSERT_EQ(errorText(winregistry::Load(key_, u"Rec", &loaded)), "success");
    // The loaded record began empty, so equality with the saved one, apart from UUID, shows that
    // every other field came back.
    Scalars expected = record;
    expected.UUID.clear();  // never read
    EXPECT_EQ(loaded, expected);
}

// Each case stores a single value by hand, with types and contents that Save would not choose for
// the field.
TEST_F(WinRegistry, LoadTakesEitherIntegerTypeAtTheFieldsWidth) {
    struct Case {
        const char* what;
        std::u16string_view name;
        RegistryValue value;
        // Each case looks at a different field, so the check is a function rather than an expected
        // value.
        std::function<bool(const Scalars&)> check;
    };
    // Narrowing keeps the low bits: 2^32 + 5 becomes 5 in 32 bits, and 0x1FF becomes 0xFF in 8.
    // The boolean case uses 2^40, whose low 32 bits are all zero, so cutting it to a DWORD before
    // the test would wrongly give false.
    const Case cases[] = {
        {"a 32-bit field reads all bits set as -1", u"I32", dword(0xFFFFFFFF),
         [](const Scalars& r) { return r.I32 == -1; }},
        {"a 64-bit field reads the same DWORD as 2^32 - 1", u"I64", dword(0xFFFFFFFF),
         [](const Scalars& r) { return r.I64 == 4294967295; }},
        {"a QWORD into a 32-bit field keeps its low bits", u"I32", qword((std::uint64_t{1} << 32) + 5),
         [](const Scalars& r) { return r.I32 == 5; }},
        {"a QWORD into an 8-bit unsigned field keeps its low bits", u"U8", qword(0x1FF),
         [](const Scalars& r) { return r.U8 == 0xFF; }},
        {"any non-zero integer is true", u"Flag", qword(std::uint64_t{1} << 40),
         [](const Scalars& r) { return r.Flag; }},
        {"REG_EXPAND_SZ is read unexpanded", u"Alias",
         [] {
             // Only the type differs from REG_SZ, the bytes are laid out the same way; %TEMP% must
             // come back literally.
             RegistryValue value = sz(u"%TEMP%\\x");
             value.type = type::kExpandSz;
             return value;
         }(),
         [](const Scalars& r) { return r.Text == "%TEMP%\\x"; }},
        {"a float text with an exponent parses", u"F64", sz(u"1e3"),
         [](const Scalars& r) { return r.F64 == 1000; }},
        {"a wrong-length identifier is zero", u"Id", sz(u"abc"),
         [](const Scalars& r) { return r.Id == Identifier{}; }},
    };
    for (const auto& c : cases) {
        auto key = sub(u"Case");
        ASSERT_EQ(key.setValue(c.name, c.value.type, c.value.data), err::kSuccess);
        // Starts from a filled record, not an empty one: the identifier begins as ab...01, so
        // reading zero proves that the wrong-length text reset it.
        Scalars loaded = fullScalars();
        EXPECT_EQ(errorText(winregistry::Load(key_, u"Case", &loaded)), "success") << c.what;
        EXPECT_TRUE(c.check(loaded)) << c.what;
        key.close();
        ASSERT_EQ(key_.deleteTree(u"Case"), err::kSuccess);
    }
}

// Pins the exact error texts, including the record and type names, so renaming a test type or its
// namespace changes the expected texts too.
TEST_F(WinRegistry, ValuesOfTheWrongKindFailWithTheirTypeError) {
    using Writer = std::function<void(const RegistryKey&)>;
    const auto value = [](std::u16string name, RegistryValue stored) -> Writer {
        // Captures by copy, because the writer runs long after the name and the value passed to it
        // have gone.
        return [=](const RegistryKey& key) { key.setValue(name, stored.type, stored.data); };
    };
    struct Case {
        // Selects which record type the key is loaded into, since the two have different tables.
        bool collections;  // else Scalars
        Writer write;
        std::string text;
    };
    const std::string scalars = " into record field winregistry_test::Scalars.";
    const std::string collections = " into record field winregistry_test::Collections.";
    // The word after "unmarshal" says what was being read, not the field's kind: a DWORD in F64
    // and a bad label text both report "int". Other cases sit just past a limit: 1e300 and 1e39
    // exceed a float's maximum of about 3.4e38, 300 exceeds 255, and a REG_DWORD of two bytes has
    // the wrong length. A bad map key is reported with the map type in the record's place and
    // "[key]" as the field.
    const Case cases[] = {
        {false, value(u"Flag", sz(u"1")), "reg: cannot unmarshal bool" + scalars + "Flag of type bool"},
        {false, value(u"I32", sz(u"1")), "reg: cannot unmarshal int" + scalars + "I32 of type int32"},
        {false, value(u"U16", {type::kBinary, {1, 2}}),
         "reg: cannot unmarshal uint" + scalars + "U16 of type uint16"},
        {false, value(u"U32", {type::kDword, {1, 2}}),
         "reg: cannot unmarshal uint" + scalars + "U32 of type uint32"},
        {false, value(u"F64", sz(u"abc")), "reg: cannot unmarshal float" + scalars + "F64 of type float64"},
        {false, value(u"F32", sz(u"1e300")), "reg: cannot unmarshal float" + scalars + "F32 of type float32"},
        {false, value(u"F64", dword(1)), "reg: cannot unmarshal int" + scalars + "F64 of type float64"},
        {false, value(u"Alias", dword(1)), "reg: cannot unmarshal string" + scalars + "Text of type string"},
        {false, value(u"Password", dword(1)),
         "reg: cannot unmarshal string" + scalars + "Password of type crypto::PasswordEncrypted"},
        {false, value(u"Badge", sz(u"gold")),
         "reg: cannot unmarshal int" + scalars + "Badge of type winregistry_test::Label"},
        {false, value(u"Id", sz(u"zz000000000000000000000000000001")),
         "reg: cannot unmarshal int" + scalars + "Id of type winregistry_test::Identifier"},
        {false,
         [](const RegistryKey& key) {
             // Written one level down, so the error must name Inner, the record that holds the
             // field, and not Scalars.
             key.create(u"Nested", rights::kAllAccess).value.setString(u"Depth", u"x");
         },
         "reg: cannot unmarshal int into record field winregistry_test::Inner.Depth of type int32"},
        {false, value(u"Limit", sz(u"x")), "reg: cannot unmarshal int" + scalars + "Limit of type int32"},
        {true, value(u"Numbers", multi({u"1", u"x"})),
         "reg: cannot unmarshal string" + collections + "Numbers of type []int32"},
        {true, value(u"Small", multi({u"300"})),
         "reg: cannot unmarshal string" + collections + "Small of type []uint8"},
        {true, value(u"Small", multi({u"-1"})),
         "reg: cannot unmarshal string" + collections + "Small of type []uint8"},
        {true, value(u"Narrow", multi({u"1e39"})),
         "reg: cannot unmarshal string" + collections + "Narrow of type []float32"},
        {true, value(u"Pair", multi({u"1"})),
         "reg: cannot unmarshal string" + collections + "Pair of type [2]uint16"},
        {true, value(u"Labels", multi({u"<a>", u"b"})),
         "reg: cannot unmarshal string" + collections + "Labels of type []winregistry_test::Label"},
        {true, value(u"Labels", sz(u"<a>")),
         "reg: cannot unmarshal string" + collections + "Labels of type []winregistry_test::Label"},
        {true,
         [](const RegistryKey& key) {
             // Announces 4294967295 elements where none exist; the load must answer with a type
             // error.
             key.create(u"Items", rights::kAllAccess).value.setDword(u"Count", 0xFFFFFFFF);
         },
         "reg: cannot unmarshal slice" + collections + "Items of type []winregistry_test::Item"},
        {true, [](const RegistryKey& key) { key.create(u"ByNumber\\abc", rights::kAllAccess); },
         "reg: cannot unmarshal abc into record field map[int32]*winregistry_test::Item.[key] of type "
         "map[int32]*winregistry_test::Item"},
    };
    for (const auto& c : cases) {
        auto key = sub(u"Case");
        c.write(key);
        winregistry::Status status;
        // The branches differ only in the record type. In Collections the cases concern fields
        // read before Labels or Labels itself, so the absent label list does not hide the expected
        // error.
        if (c.collections) {
            Collections loaded;
            status = winregistry::Load(key_, u"Case", &loaded);
        } else {
            Scalars loaded;
            status = winregistry::Load(key_, u"Case", &loaded);
        }
        // Has to stop the test on success, because the lines below dereference the status.
        ASSERT_TRUE(status) << c.text;
        EXPECT_EQ(status->text(), c.text);
        // A type error carries its details and no system number, which is how a caller tells it
        // from an operating-system error.
        EXPECT_NE(status->typeError(), nullptr) << c.text;
        EXPECT_EQ(status->code(), 0u) << c.text;
        key.close();
        ASSERT_EQ(key_.deleteTree(u"Case"), err::kSuccess);
    }

    // With neither record nor field the text falls back to "value"; the loads above never produce
    // this form.
    EXPECT_EQ((winregistry::UnmarshalTypeError{"bool", "bool", "", ""}.text()),
              "reg: cannot unmarshal bool into value of type bool");
}

// Relies on the table order Flag, I32, U8: one good value before the bad one and one after it.
TEST_F(WinRegistry, TheFirstErrorEndsTheLoadAndKeepsWhatWasRead) {
    auto key = sub(u"Rec");
    key.setDword(u"Flag", 1);
    key.setString(u"I32", u"wrong");
    // Valid in itself, but behind the failing I32, so it must not reach the record.
    key.setDword(u"U8", 9);
    Scalars loaded;
    const auto status = winregistry::Load(key_, u"Rec", &loaded);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->typeError()->Field, "I32");
    EXPECT_TRUE(loaded.Flag);
    EXPECT_EQ(loaded.U8, 0);
}

TEST_F(WinRegistry, MissingValuesKeepTheFieldsExceptTextForms) {
    // The key has to exist, as Load answers a missing key with an error before it looks at any
    // field.
    sub(u"Empty");
    Scalars scalars = fullScalars();
    ASSERT_EQ(errorText(winregistry::Load(key_, u"Empty", &scalars)), "success");
    // A fresh copy with just the two text-form fields cleared; all others, the set Limit included,
    // must have survived the load.
    Scalars expected = fullScalars();
    expected.Badge = {};  // a text-form record becomes zero
    expected.Id = {};
    EXPECT_EQ(scalars, expected);

    // Fields are filled beforehand, so that a list or map wrongly emptied by a missing value would
    // show.
    Collections collections;
    collections.Words = {"x"};
    collections.Numbers = {4};
    collections.Items = {{"kept", 1}};
    collections.ByName["kept"] = {"kept", 2};
    const auto status = winregistry::Load(key_, u"Empty", &collections);
    ASSERT_TRUE(status);  // a text-form list must be there
    // Labels is last in the table, so this failure comes after the other fields were handled and
    // their contents can still be checked.
    EXPECT_EQ(status->typeError()->Field, "Labels");
    EXPECT_EQ(collections.Words, std::vector<std::string>{"x"});
    EXPECT_EQ(collections.Numbers, std::vector<std::int32_t>{4});
    EXPECT_EQ(collections.Items, (std::vector<Item>{{"kept", 1}}));
    EXPECT_EQ(collections.ByName.size(), 1u);
    ASSERT_NE(collections.Owner, nullptr);  // a null pointer field receives a zero target
    EXPECT_EQ(*collections.Owner, Item{});
}

// Values are planted before Save runs, to see which of them it replaces, leaves alone or ignores.
TEST_F(WinRegistry, EmptyTextsAndOmitEmptyAndSkippedFields) {
    auto key = sub(u"Rec");
    key.setString(u"Note", u"older");
    key.setString(u"UUID", u"from the registry");
    Scalars record;
    record.UUID = "mine";
    ASSERT_EQ(errorText(winregistry::Save(key_, u"Rec", record)), "success");
    // An empty REG_SZ still holds its two-byte terminator, whereas a missing value has no data at
    // all, so this comparison also proves that the value exists.
    EXPECT_EQ(stored(u"Rec", u"Alias").data, sz(u"").data);      // an empty text is written
    EXPECT_EQ(stored(u"Rec", u"Note").data, sz(u"older").data);  // omitempty leaves the older value
    EXPECT_EQ(stored(u"Rec", u"Retries").type, type::kNone);

    // Loads into the record that was just saved: UUID must keep "mine" although the key holds
    // another text, while the empty Note picks up the older text.
    ASSERT_EQ(errorText(winregistry::Load(key_, u"Rec", &record)), "success");
    EXPECT_EQ(record.UUID, "mine");
    EXPECT_EQ(record.Note, "older");
}

TEST_F(WinRegistry, ListsAndMapsRoundTrip) {
    Collections record;
    // The last word is the euro sign in three UTF-8 bytes, a single unit in UTF-16, so both
    // conversions are exercised.
    record.Words = {"a", "b c", "\xE2\x82\xAC"};
    // Includes the largest 32-bit signed value; Small and Pair reach the limits 255 and 65535 in
    // the same way.
    record.Numbers = {-1, 0, 2147483647};
    record.Small = {0, 255};
    record.Ratios = {0.1, 1e21, -2.5};
    record.Narrow = {0.5f};
    record.Pair = {7, 65535};
    record.Items = {{"one", 1}, {"two", 2}};
    record.ByName = {{"alpha", {"a", 10}}, {"beta", {"b", 20}}};
    record.ByNumber[-4] = std::make_unique<Item>(Item{"minus four", 4});
    record.Owner = std::make_unique<Item>(Item{"owner", 99});
    record.Labels = {{"x"}, {"y"}};
    // Passes a pointer, so the overload that dereferences its argument is covered here as well.
    ASSERT_EQ(errorText(winregistry::Save(key_, u"Rec", &record)), "success");

    // Checks a sample of the layout directly: decimal texts for numbers, the elements' own texts
    // for labels, "Count" with numbered subkeys for records, and a subkey named after the key for
    // maps.
    EXPECT_EQ(stored(u"Rec", u"Numbers").data, multi({u"-1", u"0", u"2147483647"}).data);
    EXPECT_EQ(stored(u"Rec", u"Ratios").data, multi({u"0.1", u"1000000000000000000000", u"-2.5"}).data);
    EXPECT_EQ(stored(u"Rec", u"Labels").data, multi({u"<x>", u"<y>"}).data);
    EXPECT_EQ(stored(u"Rec\\Items", u"Count").data, dword(2).data);
    EXPECT_EQ(stored(u"Rec\\Items\\1", u"Name").data, sz(u"two").data);
    EXPECT_EQ(stored(u"Rec\\ByNumber\\-4", u"Size").data, dword(4).data);
    EXPECT_EQ(stored(u"Rec\\Owner", u"Size").data, dword(99).data);

    Collections loaded;
    ASSERT_EQ(errorText(winregistry::Load(key_, u"Rec", &loaded)), "success");
    EXPECT_EQ(loaded.Words, record.Words);
    EXPECT_EQ(loaded.Numbers, record.Numbers);
    EXPECT_EQ(loaded.Small, record.Small);
    EXPECT_EQ(loaded.Ratios, record.Ratios);
    EXPECT_EQ(loaded.Narrow, record.Narrow);
    EXPECT_EQ(loaded.Pair, record.Pair);
    EXPECT_EQ(loaded.Items, record.Items);
    EXPECT_EQ(loaded.ByName, record.ByName);
    // The size is checked before operator[] is used, because that operator would insert a null
    // entry for a missing key.
    ASSERT_EQ(loaded.ByNumber.size(), 1u);
    ASSERT_NE(loaded.ByNumber[-4], nullptr);
    EXPECT_EQ(*loaded.ByNumber[-4], *record.ByNumber[-4]);
    ASSERT_NE(loaded.Owner, nullptr);
    EXPECT_EQ(*loaded.Owner, *record.Owner);
    EXPECT_EQ(loaded.Labels, record.Labels);
}

// Saves five elements, then three, into the same key.
TEST_F(WinRegistry, AShorterListDeletesStaleAndForeignSubkeysWithTheirTrees) {
    Collections record;
    for (std::uint32_t i = 0; i < 5; ++i)
        record.Items.push_back({"first " + std::to_string(i), i});
    ASSERT_EQ(errorText(winregistry::Save(key_, u"Rec", record)), "success");
    // Gives the surplus element 4 subkeys of its own, so deleting it works only from the deepest
    // key upwards.
    sub(u"Rec\\Items\\4\\deep\\deeper");
    // A subkey that is no index at all; a list field owns its whole key, so this one has to go
    // too.
    sub(u"Rec\\Items\\foreign\\below");
    // Confirms the starting state, otherwise the later check could pass without anything having
    // been deleted.
    ASSERT_EQ(subkeys(u"Rec\\Items"), (std::vector<std::string>{"0", "1", "2", "3", "4", "foreign"}));

    record.Items = {{"second 0", 10}, {"second 1", 11}, {"second 2", 12}};
    ASSERT_EQ(errorText(winregistry::Save(key_, u"Rec", record)), "success");
    EXPECT_EQ(stored(u"Rec\\Items", u"Count").data, dword(3).data);
    EXPECT_EQ(subkeys(u"Rec\\Items"), (std::vector<std::string>{"0", "1", "2"}));
    // Index 2 exists in both lists, so its subkey is kept and its values are overwritten.
    EXPECT_EQ(stored(u"Rec\\Items\\2", u"Name").data, sz(u"second 2").data);
}

TEST_F(WinRegistry, ListCountAndMissingElements) {
    auto items = sub(u"Rec\\Items");
    // "Count" as a text instead of a REG_DWORD is treated like a missing one, so the list keeps
    // its content.
    items.setString(u"Count", u"3");
    Collections loaded;
    loaded.Items = {{"kept", 1}};
    winregistry::Load(key_, u"Rec", &loaded);                   // fails later, at the missing labels
    EXPECT_EQ(loaded.Items, (std::vector<Item>{{"kept", 1}}));  // a Count that is no REG_DWORD

    // The count decides the length, not the subkeys present: of the elements 0 to 2, number 1 has
    // no subkey.
    items.setDword(u"Count", 3);
    sub(u"Rec\\Items\\0").setString(u"Name", u"zero");
    sub(u"Rec\\Items\\2").setString(u"Name", u"two");
    winregistry::Load(key_, u"Rec", &loaded);
    // The gap becomes a default Item. Element 0 has Size 0 and not the 1 of the entry it replaced,
    // so elements start from zero rather than from the old list.
    EXPECT_EQ(loaded.Items, (std::vector<Item>{{"zero", 0}, {}, {"two", 0}}));
}

// Subkeys are planted first, then Save must keep those that match an entry and delete the rest
// with their trees.
TEST_F(WinRegistry, MapSubkeysFollowTheEntries) {
    sub(u"Rec\\ByName\\ALPHA\\kept below");  // the registry's own spelling of a key still in the map
    sub(u"Rec\\ByName\\gone\\below");
    sub(u"Rec\\ByNumber\\5");
    Collections record;
    record.ByName["alpha"] = {"a", 1};
    // The planted subkey "5" matches this key by name, yet it must go, because a null entry stores
    // nothing.
    record.ByNumber[5] = nullptr;  // a null entry is skipped, so its old subkey goes
    record.ByNumber[6] = std::make_unique<Item>(Item{"six", 6});
    ASSERT_EQ(errorText(winregistry::Save(key_, u"Rec", record)), "success");
    // The name keeps the spelling it was created with, while the next check reaches it as "alpha".
    EXPECT_EQ(subkeys(u"Rec\\ByName"), std::vector<std::string>{"ALPHA"});
    EXPECT_EQ(stored(u"Rec\\ByName\\alpha", u"Size").data, dword(1).data);
    EXPECT_EQ(subkeys(u"Rec\\ByNumber"), std::vector<std::string>{"6"});

    // An empty name would address the map's own key, and a backslash separates path parts, so
    // "a\\b" would become two nested keys. Both are refused.
    for (const std::string bad : {"", "a\\b"}) {
        Collections invalid;
        invalid.ByName[bad] = {"x", 1};
        EXPECT_EQ(errorText(winregistry::Save(key_, u"Rec", invalid)), "invalid string value") << bad;
    }
}

TEST_F(WinRegistry, FloatsAreWrittenInPlainShortestDecimal) {
    struct Case {
        double f64;
        float f32;
        std::u16string_view text;  // of the field that is set
    };
    // 1e21 and 1e-7 would usually print with an exponent. In the last case the float's exact value
    // is 340282346638528859811704183484516925440; the expected text has only the 17 digits needed
    // to read it back, followed by 22 zeros.
    const Case cases[] = {
        {0.1, 0, u"0.1"},
        {0, 0.1f, u"0.10000000149011612"},
        {1e21, 0, u"1000000000000000000000"},
        {1e-7, 0, u"0.0000001"},
        {-2.5, 0, u"-2.5"},
        {123456789012345680.0, 0, u"123456789012345680"},
        {0, 3.4028234663852886e38f, u"340282346638528860000000000000000000000"},
    };
    for (const auto& c : cases) {
        const Floats record{c.f64, c.f32};
        ASSERT_EQ(errorText(winregistry::Save(key_, u"Case", record)), "success");
        // Each case sets exactly one of the two numbers, and the non-zero one tells which value
        // name to read.
        const auto text = key_.open(u"Case", rights::kRead).value.getString(c.f64 != 0 ? u"F64" : u"F32");
        EXPECT_EQ(platform::utf16ToUtf8(text.value), platform::utf16ToUtf8(c.text));
        Floats loaded;
        ASSERT_EQ(errorText(winregistry::Load(key_, u"Case", &loaded)), "success");
        // Exact equality is intended: the written digits must give back the same number, and the
        // unset field must still be 0.
        EXPECT_EQ(loaded.F64, c.f64);
        EXPECT_EQ(loaded.F32, c.f32);
        ASSERT_EQ(key_.deleteTree(u"Case"), err::kSuccess);
    }

    // The longest texts: DBL_MAX has 309 digits, and the smallest denormal, 5e-324, is written as
    // "0." with 323 zeros before the 5. No clean-up is needed between them, since each save
    // overwrites F64.
    for (const double extreme : {DBL_MAX, std::numeric_limits<double>::denorm_min(), -DBL_MIN}) {
        ASSERT_EQ(errorText(winregistry::Save(key_, u"Case", Floats{extreme, 0})), "success");
        const auto text = key_.open(u"Case", rights::kRead).value.getString(u"F64");
        EXPECT_EQ(text.value.find_first_of(u"eE"), std::u16string::npos) << extreme;
        Floats loaded;
        ASSERT_EQ(errorText(winregistry::Load(key_, u"Case", &loaded)), "success");
        EXPECT_EQ(loaded.F64, extreme);
    }
}

// Builds a branching tree, so that several children on one level and several levels are both
// covered.
TEST_F(WinRegistry, RecurseDeleteKeyRemovesTheWholeTree) {
    sub(u"Tree\\a\\b\\c").setDword(u"Value", 1);
    sub(u"Tree\\a\\d");
    sub(u"Tree\\e");
    // Stays open throughout: only subkeys below it are deleted, never this key itself.
    auto tree = sub(u"Tree");
    EXPECT_EQ(errorText(winregistry::recurseDeleteKey(tree, u"a")), "success");
    // The sibling "e" must survive the deletion of "a".
    EXPECT_EQ(subkeys(u"Tree"), std::vector<std::string>{"e"});
    EXPECT_EQ(errorText(winregistry::recurseDeleteKey(tree, u"a")), "success");  // already gone
}

// Covers failures of the key itself, which carry a Win32 number, in contrast to the type errors of
// single values.
TEST_F(WinRegistry, KeyFailuresAreTheSystemsErrors) {
    Scalars record;
    auto missing = winregistry::Load(key_, u"Missing", &record);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->code(), err::kFileNotFound);
    if (!platform::runsUnderWine())  // Wine words its messages its own way
    {
        EXPECT_EQ(missing->text(), "The system cannot find the file specified.");
    }

    // Needs its type, because a plain nullptr would not tell the templates which record is meant.
    Scalars* none = nullptr;
    // The empty path would open successfully, so the error can come only from the check of the
    // target.
    EXPECT_EQ(errorText(winregistry::Load(key_, u"", none)), "need a pointer");
    EXPECT_EQ(errorText(winregistry::Save(key_, u"Nothing", none)), "success");
    // Saving a null pointer returns before the key is created, so not even an empty key may
    // remain.
    EXPECT_EQ(key_.open(u"Nothing", rights::kRead).error, err::kFileNotFound);  // nothing written

    if (platform::runsUnderWine())
        std::printf("not checked: Wine creates a subkey through a handle without the right to\n");
    else {
        // Reopens the test key itself without write access; creating "New" through this handle
        // must then be refused.
        const auto readOnly = key_.open(u"", rights::kRead);
        auto refused = winregistry::Save(readOnly.value, u"New", record);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->code(), err::kAccessDenied);
        EXPECT_EQ(refused->text(), "Access is denied.");
    }

    // The empty path works in the parent itself.
    record.U32 = 77;
    // Save and the check below both use the empty path, so the value must sit directly in the
    // test's own key.
    ASSERT_EQ(errorText(winregistry::Save(key_, u"", record)), "success");
    EXPECT_EQ(stored(u"", u"U32").data, dword(77).data);
}

}  // namespace
