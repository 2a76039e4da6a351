// Binding the wrapper library from a folder: the complete fake, each variant that lacks one
// export, a folder without the library, and the COM balance of every path. This program runs
// without the stand-ins on its library search path.
#include "watermark/wrapper_binding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "main_log_capture.h"
#include "temp_folder.h"
#include "platform/text.h"
#include "platform/com.h"

namespace {

using testing_support::LogLine;
using testing_support::MainLogCapture;
using watermark::WrapperSlot;

std::u16string Folder(const std::string& path) {
    return platform::utf8ToUtf16(path);
}

std::u16string FakeFolder(const std::string& variant) {
    return Folder(std::string(TRESILWRAP_FAKE_DIR) + "/" + variant);
}

// COM initialisations and uninitialisations.
using ComBalance = std::pair<std::uint64_t, std::uint64_t>;

// A function call keeps its comma inside parentheses. A braced pair written directly in EXPECT_EQ
// would be split into two macro arguments.
ComBalance Balance(std::uint64_t initialised, std::uint64_t uninitialised) {
    return {initialised, uninitialised};
}

// COM initialisations and uninitialisations during `action`.
template <class Action>
ComBalance ComDuring(Action&& action) {
    // The counters run on for the whole process, so only the difference between two readings says
    // what `action` did.
    const auto before = platform::comCallCounts();
    action();
    const auto after = platform::comCallCounts();
    return {after.initialised - before.initialised, after.uninitialised - before.uninitialised};
}

// Each test starts with a newly installed log capture, so the exact comparisons of Take() see no
// lines from an earlier test.
class Binding : public ::testing::Test {
  protected:
    void SetUp() override { log_ = MainLogCapture::Install(); }
    std::shared_ptr<MainLogCapture> log_;
};

TEST_F(Binding, CompleteLibraryBindsEveryFunctionOnceAndFreesWithOneUninitialise) {
    WrapperSlot slot;
    bool bound = false;
    // A successful bind initialises COM once and keeps it initialised for as long as the library
    // is bound. The matching uninitialise belongs to FreeWrapperLibrary.
    EXPECT_EQ(ComDuring([&] { bound = slot.BindWrapperLibrary(FakeFolder("complete")); }), Balance(1, 0));
    ASSERT_TRUE(bound);
    const watermark::WrapperLibrary* lib = slot.Library();
    ASSERT_NE(lib, nullptr);
// TRESILWRAP_FUNCTIONS applies the macro to each function in its list, so a function added there
// is checked here without a change. The stringised name tells which pointer was null.
#define EXPECT_BOUND(name) EXPECT_NE(lib->name, nullptr) << #name;
    TRESILWRAP_FUNCTIONS(EXPECT_BOUND)
#undef EXPECT_BOUND
    EXPECT_TRUE(slot.IsLiveAvailable());
    EXPECT_TRUE(slot.IsFileAvailable());
    // Compared as paths, not as strings, so that a doubled separator makes no difference.
    EXPECT_EQ(std::filesystem::path(lib->module.path()),
              std::filesystem::path(TRESILWRAP_FAKE_DIR) / "complete" / TRESILWRAP_FILE_NAME);

    // Bound already: nothing is loaded and COM is left alone, whatever the folder.
    EXPECT_EQ(ComDuring([&] { EXPECT_TRUE(slot.BindWrapperLibrary(u"/nowhere")); }), Balance(0, 0));
    // The same pointer as before: a second bind must not replace the library under callers that
    // already hold it.
    EXPECT_EQ(slot.Library(), lib);

    EXPECT_EQ(ComDuring([&] { slot.FreeWrapperLibrary(); }), Balance(0, 1));
    EXPECT_EQ(slot.Library(), nullptr);
    EXPECT_FALSE(slot.IsLiveAvailable());
    EXPECT_FALSE(slot.IsFileAvailable());
    // A second free has nothing to undo. If it uninitialised COM again, the count would fall below
    // what the slot itself had initialised.
    EXPECT_EQ(ComDuring([&] { slot.FreeWrapperLibrary(); }), Balance(0, 0)) << "empty slot";
    EXPECT_TRUE(log_->Take().empty());
}

TEST_F(Binding, EachMissingNameRefusesTheWholeLibrary) {
    // There is one fake folder for each name, complete but for that export. Walking the library's
    // own name list makes a new function without its fake variant show up here.
    for (const char* missing : watermark::kWrapperFunctionNames) {
        SCOPED_TRACE(missing);
        WrapperSlot slot;
        // Starts as true so that the check below fails if the bind is never reached or its result
        // is not stored.
        bool bound = true;
        // The refused bind has to undo its own initialisation before it returns, hence 1 and 1.
        EXPECT_EQ(ComDuring([&] {
                      bound = slot.BindWrapperLibrary(FakeFolder(std::string("without_") + missing));
                  }),
                  Balance(1, 1));
        EXPECT_FALSE(bound);
        EXPECT_EQ(slot.Library(), nullptr);
        EXPECT_FALSE(slot.IsLiveAvailable());
        EXPECT_FALSE(slot.IsFileAvailable());
        EXPECT_EQ(log_->Take(),
                  (std::vector<LogLine>{{1, "TRESIL: dynamic library some unfound entry points"}}));
        // The failed bind has already balanced COM, so freeing the slot afterwards must not
        // uninitialise a second time.
        EXPECT_EQ(ComDuring([&] { slot.FreeWrapperLibrary(); }), Balance(0, 0));
    }
}

TEST_F(Binding, NoLibraryInTheFolderNorOnTheSearchPathGivesUpQuietly) {
    const testing_support::TempFolder empty("tresilwrap-empty");
    // An empty path here would silently turn the first case into the second, the search without a
    // folder.
    ASSERT_FALSE(empty.path().empty());
    struct Case {
        const char* what;
        std::u16string folder;
    };
    // All three end alike, with COM initialised and uninitialised once and no log line. The
    // message about a missing library comes from OpenWrapperLibrary, which the next test covers.
    const Case cases[] = {
        {"folder without the library", empty.path().u16string()},
        {"empty folder: the search only", u""},
        {"relative folder holding the library is never used", u"fake/complete"},
    };
    // The relative folder exists below the working folder of this program.
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path("fake/complete") / TRESILWRAP_FILE_NAME));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WrapperSlot slot;
        bool bound = true;
        EXPECT_EQ(ComDuring([&] { bound = slot.BindWrapperLibrary(c.folder); }), Balance(1, 1));
        EXPECT_FALSE(bound);
        EXPECT_EQ(slot.Library(), nullptr);
        EXPECT_TRUE(log_->Take().empty()) << "binding itself logs nothing for a missing library";
    }
}

TEST_F(Binding, OpeningFromTheOwnFolderWithoutALibraryLogsTheFolder) {
    // The binding code lives in this test program, whose folder holds no wrapper.
    WrapperSlot slot;
    bool opened = true;
    EXPECT_EQ(ComDuring([&] { opened = slot.OpenWrapperLibrary(); }), Balance(1, 1));
    EXPECT_FALSE(opened);
    // The expected text is built from the path of the running program, because the folder depends
    // on where the tests were built.
    const std::string folder = std::filesystem::path(platform::executablePath()).parent_path().string();
    EXPECT_EQ(
        log_->Take(),
        (std::vector<LogLine>{{1, "TRESIL: dynamic library not found in " + folder + ", so disabled"}}));
}

TEST(WrapperFolder, IsThePathWithoutItsLastComponentCutToTheBuffer) {
    // Cut to 259 units, this path is a slash and 258 times 'd', with no second slash left.
    // Dropping the last component therefore yields the root, not the folder the file is in.
    const std::string deep = "/" + std::string(300, 'd') + "/libquiral.tresil.so";
    // 259 units fit beside the closing zero; the cut path's last component is dropped.
    const std::u16string cutFolder = u"/";
    struct Case {
        std::string path;
        std::u16string folder;
    };
    const std::string exact = "/" + std::string(250, 'e') + "/lib.so";  // 258 units: fits
    // Slash and backslash both separate components. A bare file name gives an empty folder, while
    // a file directly in the root keeps the slash, so the two can be told apart.
    const Case cases[] = {
        {"/opt/quiral/plugins/libquiral.tresil.so", u"/opt/quiral/plugins"},
        // The form a Windows module path takes.
        {"C:\\quiral\\plugins\\quiral.tresil.dll", u"C:\\quiral\\plugins"},
        {"libquiral.tresil.so", u""},
        {"/libquiral.tresil.so", u"/"},
        {exact, platform::utf8ToUtf16("/" + std::string(250, 'e'))},
        {deep, cutFolder},
        // Two bytes of UTF-8, one unit of UTF-16.
        {"/caf\xc3\xa9/lib.so", u"/caf\u00e9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(watermark::WrapperFolderOf(c.path), c.folder) << c.path;
}

TEST(SdkErrorName, NamesTheWrapperCodes) {
    struct Case {
        std::int32_t code;
        const char* text;
    };
    // The texts are compared letter by letter, spelling included, so correcting a word in the
    // table breaks this test. Codes in the gaps, such as 15, codes beyond the table and negative
    // ones all give "Unknown".
    const Case cases[] = {
        {0, "Success code. No error returned"},
        {2, "A NULL pointer has been provided"},
        {10,
         "Call to a method that is not allowed for the given product - technology - online/offline "
         "combination"},
        {21, "Embedder has not already been initialized"},
        {22, "Embedder initialization has failled"},
        {81, "The time resynchronization feature is not allowed"},
        {111,
         "Error with Metadata 3 Broadcast Bis not recognized as well formed date or anterior to 2006-01-01 "
         "00:00:00"},
        {120, "Log manager error"},
        {15, "Unknown"},
        {99, "Unknown"},
        {-1, "Unknown"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(watermark::SdkErrorName(c.code), c.text) << c.code;
    EXPECT_STRNE(watermark::SdkErrorName(80), "Unknown");
}

}  // namespace
