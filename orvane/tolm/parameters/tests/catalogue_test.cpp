// The catalogue with the processing library stand-in and the watermark plug-in beside the test
// program, and none of the other rows' files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main_log_capture.h"
#include "parameters/catalogue.h"
#include "platform/dynlib.h"
#include "veldor/veldor_standin_control.h"

namespace parameters {
namespace {

const std::string kSuffix(platform::kSharedLibrarySuffix);

// Builds the loader's message for an absent file, so the expected lines below hold on platforms
// with different library suffixes.
std::string NotFound(const std::string& file) {
    return "dynamic library not found: " + file + kSuffix;
}

TEST(Catalogue, LoadsWhatIsPresentAndLogsTheRest) {
    auto log = testing_support::MainLogCapture::Install();

    const std::vector<std::shared_ptr<procloader::Process>> processes = GetProcessList();
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_EQ(processes[0]->GetName(), "Veldor.NX");
    EXPECT_EQ(processes[0]->GetVersion(), "1.0.0-standin");
    // The number in front is the record's severity: 5 for processes, whether loaded or not. The
    // lines follow the order of the rows, so the one success stands third among the failures.
    const std::vector<std::string> processLines = {
        "5 Can not load process Ambrel.NX: " + NotFound("quiral.ambrel.nx"),
        "5 Can not load process Tarvelin.NX: " + NotFound("quiral.tarvelin.nx"),
        "5 Loaded process Veldor.NX",
        "5 Can not load process VeldorFM.NX: " + NotFound("quiral.veldorfm.nx"),
        "5 Can not load process Z5.UZ: " + NotFound("quiral.z5.orvane"),
    };
    EXPECT_EQ(log->TakeTexts(), processLines);

    const std::vector<std::shared_ptr<procloader::Plugin>> plugins = GetPluginList();
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_EQ(plugins[0]->GetName(), "QUIRAL Tresil.NX");
    EXPECT_EQ(plugins[0]->GetVersion(), "1.2.0");
    // Plug-ins differ from processes here: a failure is logged at 9 and a success at 7.
    const std::vector<std::string> pluginLines = {
        "9 Can not load plugin Castrel.NX: " + NotFound("quiral.castrel"),
        "9 Can not load plugin Ombrine: " + NotFound("quiral.ombrine"),
        "7 Loaded plugin TRESIL.NX",
        "9 Can not load plugin quenrix: " + NotFound("quiral.quenrix"),
    };
    EXPECT_EQ(log->TakeTexts(), pluginLines);

    // Loaded once: the failed rows are not tried again.
    EXPECT_EQ(GetProcessList(), processes);
    // Comparing shared pointers compares addresses, so the second request must return the very
    // same objects, not equal new ones.
    EXPECT_EQ(GetPluginList(), plugins);
    EXPECT_TRUE(log->TakeTexts().empty());

    // The library's own records reach the manager's log at their own severities.
    const platform::LoadResult library = platform::loadLibraryAt(processes[0]->GetLibraryPath());
    // Loading a library by the path it is already loaded from yields the same module, so the
    // function found below acts on the instance the catalogue uses.
    ASSERT_TRUE(library) << library.error;
    const auto sendLogs =
        library.library.function<void(const int32_t*, uint32_t, const char*)>("VeldorStandin_SendLogs");
    ASSERT_NE(sendLogs, nullptr);
    const std::int32_t severities[] = {2, 6};
    // One call sends the text at two severities and must give two records. The "%s" has to arrive
    // unchanged, which shows that the text is not used as a format string.
    sendLogs(severities, 2, "from the library %s");
    EXPECT_EQ(log->TakeTexts(), (std::vector<std::string>{"2 from the library %s", "6 from the library %s"}));
}

}  // namespace
}  // namespace parameters
