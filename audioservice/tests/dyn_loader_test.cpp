// The processing library binding against the stand-in library and its variants, each lacking a
// name, a group or its record function.

#include "audioservice/dyn_loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "platform/utf8_path.h"
#include "temp_folder.h"
#include "veldor/veldor_standin_control.h"

namespace {

namespace fs = std::filesystem;
using quiral::helper::CDynLoader;

const std::string kSuffix(platform::kSharedLibrarySuffix);

// The variants share the library's own file name and differ in the folder alone, so the prefix
// derived from the stem stays the same and a changed result comes from the name that was left out.
fs::path Variant(const std::string& folder) {
    return platform::pathFromUtf8(VELDOR_VARIANTS_DIR) / folder / ("quiral.veldor.nx" + kSuffix);
}

// LoadProcessLibrary takes UTF-16, so the path goes through UTF-8 and keeps characters outside
// ASCII on either platform.
std::u16string Wide(const fs::path& path) {
    return platform::utf8ToUtf16(platform::utf8FromPath(path));
}

// Every slot of the table by name, in table order.
std::vector<std::pair<std::string, const void*>> Slots(const CDynLoader& loader) {
    // Addresses of differently typed functions are cast to one pointer type so that they fit in a
    // single vector; they are compared with null and not called through it.
    std::vector<std::pair<std::string, const void*>> slots;
// The macro turns the member's name into both the text and the member access, so a function added
// to one of the group lists is covered here without a further edit.
#define SLOT(name) slots.emplace_back(#name, reinterpret_cast<const void*>(loader.name));
    // The groups are expanded from 1 to 8 on purpose: the check of a refused library walks this
    // order and expects null in each slot after the first unbound one.
    VELDOR_G1_FUNCTIONS(SLOT)
    VELDOR_G2_FUNCTIONS(SLOT)
    VELDOR_G3_FUNCTIONS(SLOT)
    VELDOR_G4_FUNCTIONS(SLOT)
    VELDOR_G5_FUNCTIONS(SLOT)
    VELDOR_G6_FUNCTIONS(SLOT)
    VELDOR_G7_FUNCTIONS(SLOT)
    VELDOR_G8_FUNCTIONS(SLOT)
#undef SLOT
    return slots;
}

// The parameter lets a macro-made list, which ends in a comma, be written in braces and still
// become owned strings.
std::vector<std::string> Names(std::initializer_list<const char*> names) {
    return {names.begin(), names.end()};
}

#define NAME_OF(name) #name,
const std::vector<std::string> kG1 = Names({VELDOR_G1_FUNCTIONS(NAME_OF)});
// These lists spell out what is lost when a whole optional group fails to bind. They come from the
// same macros as the slots, so the two cannot drift apart.
const std::vector<std::string> kG2 = Names({VELDOR_G2_FUNCTIONS(NAME_OF)});
const std::vector<std::string> kG4 = Names({VELDOR_G4_FUNCTIONS(NAME_OF)});
const std::vector<std::string> kG5 = Names({VELDOR_G5_FUNCTIONS(NAME_OF)});
const std::vector<std::string> kG6 = Names({VELDOR_G6_FUNCTIONS(NAME_OF)});
const std::vector<std::string> kG7 = Names({VELDOR_G7_FUNCTIONS(NAME_OF)});
const std::vector<std::string> kG8 = Names({VELDOR_G8_FUNCTIONS(NAME_OF)});
#undef NAME_OF

// The names of a group from `first` on.
std::vector<std::string> From(const std::vector<std::string>& group, const std::string& first) {
    // With the group {A, B, C} and first = B the result is {B, C}. A name that is not in the group
    // records a failure and gives an empty list, since the expectation does not end the function.
    auto at = std::find(group.begin(), group.end(), first);
    EXPECT_NE(at, group.end()) << first;
    return {at, group.end()};
}

// A missing name either refuses the library or costs some optional slots. Refusal leaves the slots
// before the missing name bound and those after it null. An optional loss may take one slot, the
// rest of its group or the whole group, and the groups after it still bind.
TEST(CDynLoader, BindsTheTableGroupByGroup) {
    struct Case {
        std::string folder;  // "" for the library itself
        bool loads;
        std::vector<std::string> unbound;  // every other slot is bound (for a refused library:
                                           // the slots before the first unbound one)
    };
    // The folder says what is absent, the list how far the loss spreads. Without Webserver_Stop,
    // group 2 is null from that name on, while without Webserver_Status that one slot alone is
    // null. The last two variants lose exports which are not in the table, so no slot is expected
    // to be null.
    const Case cases[] = {
        {"", true, {}},
        {"without_QUIRAL_GetProcessInfo", true, {}},
        {"without_GetVersion", false, {"GetVersion"}},
        {"without_AudioMonoToLiveStereo", false, {"AudioMonoToLiveStereo"}},
        {"without_MonoToStereo_Planar", false, {"MonoToStereo_Planar"}},
        {"without_g1", false, {"GetVersion"}},
        {"without_g3", false, {"StereoToMono_Planar"}},
        {"without_Webserver_tcp", true, kG2},
        {"without_Webserver_Stop", true, From(kG2, "Webserver_Stop")},
        {"without_Webserver_Status", true, {"Webserver_Status"}},
        {"without_InitProcess3", true, {"InitProcess3"}},
        {"without_GetPossibleChunkSizeInFrames", true, From(kG4, "GetPossibleChunkSizeInFrames")},
        {"without_NewBus", true, kG5},
        {"without_g2", true, kG2},
        {"without_g4", true, kG4},
        {"without_g5", true, kG5},
        {"without_g6", true, kG6},
        {"without_g7", true, kG7},
        {"without_g8", true, kG8},
        {"without_converter", true, {}},
        {"without_AudioConverter_To", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path file =
            c.folder.empty() ? platform::pathFromUtf8(VELDOR_LIBRARY_PATH) : Variant(c.folder);
        // Without this check a variant that was never built would pass for a refused library in
        // the cases that expect a refusal.
        ASSERT_TRUE(fs::exists(file)) << file;
        // A new loader for each case, so no address bound from the previous library can satisfy an
        // expectation.
        CDynLoader loader;
        EXPECT_EQ(loader.LoadProcessLibrary(Wide(file)), c.loads);
        EXPECT_EQ(loader.IsLoaded(), c.loads);
        // The prefix is expected after a refusal too, because it is settled before the table is
        // bound. The variant without the record function gets the same text from its file stem.
        EXPECT_EQ(loader.Prefix(), "veldor_");
        const std::set<std::string> unbound(c.unbound.begin(), c.unbound.end());
        // Turns true at the first expected gap of a refused library. For without_g3 the slots up
        // to StereoToMono_Planar must be bound, that one must be null, and so must all that
        // follow, groups 4 to 8 included.
        bool refusedAt = false;
        for (const auto& [name, address] : Slots(loader)) {
            if (refusedAt) {
                EXPECT_EQ(address, nullptr) << name << " after the refusal";
            } else if (unbound.contains(name)) {
                EXPECT_EQ(address, nullptr) << name;
                // For a library that loads this stays false, so the slots behind a gap are still
                // checked as bound unless they are listed themselves.
                refusedAt = !c.loads;
            } else {
                EXPECT_NE(address, nullptr) << name;
            }
        }
    }
}

// The library's record decides the prefix when there is one, and the file stem is the fallback for
// a library without the record function. A load succeeds when the resulting prefix matches the
// exports, whichever of the two it came from.
TEST(CDynLoader, PrefixFromTheRecordOrTheFileStem) {
    testing_support::TempFolder folder("quiral-dynloader");
    struct Case {
        std::string variant;  // the file copied
        std::string name;     // under this name
        bool loads;
        std::string prefix;
    };
    // From the stem, quiral.veldor.nx gives veldor_ and quiral.z5.orvane gives orvanez5_, with the
    // last part first. The match is case-sensitive: Quiral.Veldor.nx gives no prefix at all.
    const Case cases[] = {
        {"without_QUIRAL_GetProcessInfo", "quiral.veldor.nx", true, "veldor_"},
        // A known stem whose prefix the exports do not carry, and stems the rule does not know.
        {"without_QUIRAL_GetProcessInfo", "quiral.tarvelin.nx", false, "tarvelin_"},
        {"without_QUIRAL_GetProcessInfo", "quiral.z5.orvane", false, "orvanez5_"},
        {"without_QUIRAL_GetProcessInfo", "Quiral.Veldor.nx", false, ""},
        {"without_QUIRAL_GetProcessInfo", "processing", false, ""},
        // The record names the prefix whatever the file is called, and the stem is not tried.
        {"info_foreign_prefix", "info_foreign", false, "absent_"},
        {"info_foreign_prefix", "quiral.veldor.nx", false, "absent_"},
        {"", "processing", true, "veldor_"},
        // A record without a prefix fails like a missing name.
        {"info_null_record", "quiral.veldor.nx", false, ""},
        {"info_null_prefix", "quiral.veldor.nx", false, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant + " as " + c.name);
        // Each copy in a folder of its own: a copy is a library of its own.
        const fs::path sub = folder.path() / std::to_string(n++);
        fs::create_directory(sub);
        const fs::path copy = sub / (c.name + kSuffix);
        // An empty variant stands for the full library, whose record makes it load even under the
        // unrelated name "processing".
        fs::copy_file(c.variant.empty() ? platform::pathFromUtf8(VELDOR_LIBRARY_PATH) : Variant(c.variant),
                      copy);
        CDynLoader loader;
        EXPECT_EQ(loader.LoadProcessLibrary(Wide(copy)), c.loads);
        // The prefix stays readable after a failed load and tells which one was tried, for example
        // absent_; it is empty when none could be found.
        EXPECT_EQ(loader.Prefix(), c.prefix);
        // GetVersion serves as the probe for the table: with a wrong or empty prefix not even this
        // name resolves.
        EXPECT_EQ(loader.GetVersion != nullptr, c.loads);
    }
}

TEST(CDynLoader, WhereTheFileIsLookedFor) {
    const std::u16string program = quiral::helper::GetOwnModulePath();
    ASSERT_FALSE(program.empty());
    // Compared as paths, not as texts, so a different spelling of the separators does not count as
    // a difference.
    EXPECT_EQ(platform::pathFromUtf8(platform::utf16ToUtf8(program)),
              platform::pathFromUtf8(platform::executablePath()));
    const fs::path programFolder = platform::pathFromUtf8(platform::utf16ToUtf8(program)).parent_path();

    // A bare name: beside the program (the build puts a copy there).
    {
        // The inner block ends this loader before the refused paths are tried.
        CDynLoader loader;
        ASSERT_TRUE(loader.LoadProcessLibrary(quiral::helper::kProcessLibraryFile));
        EXPECT_EQ(platform::pathFromUtf8(loader.Module().path()).parent_path(), programFolder);
    }

    // Never from the current folder, and never through a relative folder.
    testing_support::TempFolder folder("quiral-dynloader");
    const std::string planted = "quiral.z5.orvane" + kSuffix;
    // The planted file really exists in what becomes the current folder, so its refusal is not due
    // to a missing file.
    fs::copy_file(Variant("without_QUIRAL_GetProcessInfo"), folder.path() / planted);
    fs::create_directory(folder.path() / "lib");
    // This is the full library, and the end of the test loads the same file by its absolute path.
    // Its refusal as lib/quiral.veldor.nx is therefore down to the relative path alone.
    fs::copy_file(platform::pathFromUtf8(VELDOR_LIBRARY_PATH),
                  folder.path() / "lib" / ("quiral.veldor.nx" + kSuffix));
    // The current folder belongs to the whole process. It is put back after the loop so that later
    // tests do not run inside a temporary folder that is about to be removed; the loop uses
    // EXPECT, so a failed case still reaches that line.
    const fs::path saved = fs::current_path();
    fs::current_path(folder.path());
    struct Case {
        std::u16string path;
    };
    // In order: a bare name, a relative folder, a path starting with a dot, an absolute path to a
    // file that does not exist, and an empty path.
    const Case refused[] = {
        {platform::utf8ToUtf16(planted)},
        {u"lib/quiral.veldor.nx" + platform::utf8ToUtf16(kSuffix)},
        {u"./" + platform::utf8ToUtf16(planted)},
        {Wide(folder.path() / "missing" / planted)},
        {u""},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(platform::utf16ToUtf8(c.path));
        CDynLoader loader;
        EXPECT_FALSE(loader.LoadProcessLibrary(c.path));
        // A refused path must leave no module open, beyond the false return value.
        EXPECT_FALSE(loader.Module().valid());
    }
    fs::current_path(saved);

    // An absolute path is loaded exactly as given.
    CDynLoader loader;
    ASSERT_TRUE(loader.LoadProcessLibrary(Wide(folder.path() / "lib" / ("quiral.veldor.nx" + kSuffix))));
    // Asks whether both paths lead to the same file, so a temporary folder reached through a
    // symbolic link does not fail the test.
    EXPECT_EQ(fs::equivalent(platform::pathFromUtf8(loader.Module().path()),
                             folder.path() / "lib" / ("quiral.veldor.nx" + kSuffix)),
              true);
}

struct LogLine {
    audioservice::LogSeverity severity;
    std::string text;
};
// Guards logLines, as a record may arrive on a thread other than the test's; the test takes it as
// well before it reads.
std::mutex logMutex;
std::vector<LogLine> logLines;
// A free function with its lines at namespace scope, since it is handed over as a plain function
// address. The text is copied because a view need not outlive the call.
void Collect(audioservice::LogSeverity severity, std::string_view text) noexcept {
    std::lock_guard<std::mutex> guard(logMutex);
    logLines.push_back({severity, std::string(text)});
}

TEST(CDynLoader, LibraryRecordsReachTheHandler) {
    CDynLoader loader;
    ASSERT_TRUE(loader.LoadProcessLibrary(Wide(platform::pathFromUtf8(VELDOR_LIBRARY_PATH))));
    const auto send = loader.Module().function<void(const std::int32_t*, std::uint32_t, const char*)>(
        "VeldorStandin_SendLogs");
    ASSERT_NE(send, nullptr);
    // The handler is in place before the library gets the callback, and the callback is withdrawn
    // before the handler, so no record can come in while there is nobody to take it.
    quiral::helper::SetLibraryLogHandler(&Collect);
    loader.SetLoggerCallback(&quiral::helper::LibraryLogEntry);
    // The four values must come out unchanged and in this order, including the gap between 2 and
    // 9; the count passed to send has to match the array.
    const std::int32_t severities[] = {0, 2, 9, 10};
    send(severities, 4, "from the library \xC3\xA9");
    loader.SetLoggerCallback(nullptr);
    quiral::helper::SetLibraryLogHandler(nullptr);
    std::lock_guard<std::mutex> guard(logMutex);
    ASSERT_EQ(logLines.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(logLines[i].severity, severities[i]);
        EXPECT_EQ(logLines[i].text, "from the library \xC3\xA9");
    }
}

}  // namespace
