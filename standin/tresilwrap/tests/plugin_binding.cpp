// The plug-in binds its wrapper at its first static initialisation: from its own folder, else
// through the library search path. The search-path copy of the fake lies in a folder that only
// this program's search covers (on Linux named by LD_LIBRARY_PATH, on Windows the program's own
// folder); each test loads a fresh copy of the plug-in, so each binds anew.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/log_sink.h"
#include "host/plugin_library.h"
#include "platform/process.h"
#include "platform/text.h"
#include "temp_folder.h"
#include "tresilwrap/fake_control.h"
#include "watermark/tresilwrap_abi.h"

namespace {

namespace fs = std::filesystem;

// The path as UTF-8, as the loaders take it (string() is the ANSI code page on Windows).
std::string Utf8(const fs::path& path) {
    return platform::utf16ToUtf8(path.u16string());
}

// GetVersion calls seen by the copy of the fake at `path` (loading it again reaches the same copy).
std::uint32_t VersionCalls(const fs::path& path) {
    const platform::LoadResult loaded = platform::loadLibraryAt(Utf8(path));
    EXPECT_TRUE(loaded) << loaded.error;
    tresilwrap::testing::FakeControl fake(loaded.library);
    EXPECT_TRUE(fake.valid());
    return fake.CallCount("TresilWrap_GetVersion");
}

const fs::path kSearchCopy = fs::path(TRESILWRAP_SEARCH_DIR) / TRESILWRAP_FILE_NAME;

class PluginBinding : public ::testing::Test {
  protected:
    // A fresh folder, removed with the fixture: on Linux the loaded copies stay mapped once their
    // files are gone; on Windows a loaded DLL cannot be removed, so it stays in the prefix's temp.
    // The copies stay loaded until the process ends and a loader hands back a loaded copy for a
    // path it has seen, so no path is used twice in one process.
    fs::path NewFolder(const std::string& tail = "") {
        static unsigned made = 0;
        folders_.push_back(std::make_unique<testing_support::TempFolder>(
            "tresilwrap-plugin-" + std::to_string(platform::currentProcessId()) + "-" +
            std::to_string(made++)));
        const fs::path folder = folders_.back()->path() / tail;
        fs::create_directories(folder);
        return folder;
    }

    // A copy of the plug-in in `folder`, with the fake beside it when asked, then StaticInit.
    std::int32_t InitialiseIn(const fs::path& folder, bool fake_beside) {
        const fs::path source(QUIRAL_PLUGIN_LIBRARY_PATH);
        fs::copy_file(source, folder / source.filename());
        if (fake_beside) {
            fs::copy_file(fs::path(TRESILWRAP_FAKE_DIR) / "complete" / TRESILWRAP_FILE_NAME,
                          folder / TRESILWRAP_FILE_NAME);
        }
        plugin_ = host::PluginLibrary::Load(Utf8(folder / source.filename()));
        EXPECT_TRUE(plugin_.valid()) << plugin_.error();
        if (!plugin_.valid()) return -1;
        host::LogSink::Instance().Clear();
        plugin_.table().SetLogSeverity(4);
        plugin_.table().SetLoggerCallback(&host::LogSink::Callback);
        return plugin_.table().StaticInit();
    }
    static std::vector<host::LogRecord> Records() { return host::LogSink::Instance().Records(); }

    // Declared first so that the plug-in is released before its folders are removed.
    std::vector<std::unique_ptr<testing_support::TempFolder>> folders_;
    host::PluginLibrary plugin_;
};

const std::vector<host::LogRecord> kLoadedLines = {
    {4, "TRESIL: Loaded library version fake-live 1.0 (live mode)"},
    {4, "TRESIL: Loaded library version fake-file 1.0 (file mode)"},
};

TEST_F(PluginBinding, WrapperBesideThePluginIsBoundAndTheSearchIsNotTried) {
    ASSERT_TRUE(fs::exists(kSearchCopy));
    const fs::path folder = NewFolder();
    EXPECT_EQ(InitialiseIn(folder, true), 1);
    EXPECT_EQ(Records(), kLoadedLines);
    EXPECT_EQ(VersionCalls(folder / TRESILWRAP_FILE_NAME), 1u);
    EXPECT_EQ(VersionCalls(kSearchCopy), 0u);
    EXPECT_EQ(plugin_.table().StaticInit(), 1) << "the kept answer";
}

TEST_F(PluginBinding, WithoutAWrapperBesideTheSearchPathCopyIsBound) {
    EXPECT_EQ(InitialiseIn(NewFolder(), false), 1);
    EXPECT_EQ(Records(), kLoadedLines);
    EXPECT_EQ(VersionCalls(kSearchCopy), 1u);
}

TEST_F(PluginBinding, APluginPathLongerThanTheModuleBufferFallsBackToTheSearch) {
    const fs::path folder = NewFolder(std::string(150, 'a') + "/" + std::string(150, 'b'));
    EXPECT_EQ(InitialiseIn(folder, true), 1);
    EXPECT_EQ(Records(), kLoadedLines);
    EXPECT_EQ(VersionCalls(kSearchCopy), 1u);
    EXPECT_EQ(VersionCalls(folder / TRESILWRAP_FILE_NAME), 0u) << "the cut folder missed the copy beside";
}

}  // namespace
