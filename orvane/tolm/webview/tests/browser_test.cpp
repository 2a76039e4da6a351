// ctest-labels: e2e
// The web view over a real browser (headless), showing a page from a small loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "webview/webview.h"
#include "windowstools/main_window.h"

#ifndef _WIN32
#include "support/browser_support.h"
#endif

namespace {

#ifndef _WIN32

using browser_test::DataFolder;
using browser_test::PageServer;
using browser_test::Watchdog;

// The frame's load event fires after its script has run, so devSaw is set by the time the report
// joins the answer, the rejection text and that type.
const char* kMainPage = R"(<!doctype html>
<html><head><title>main</title></head><body>
<iframe id="dev" src="/dev/frame"></iframe>
<script>
document.getElementById('dev').addEventListener('load', async () => {
  const answer = await window.probe('top');
  let rejected = '';
  try { await window.probe(''); } catch (e) { rejected = e; }
  window.report(answer + '|' + rejected + '|' + window.devSaw);
});
</script></body></html>)";

// An instance's page below /dev/, in a frame of the manager's page: it has the function, calls it,
// and is never answered.
const char* kDevFrame = R"(<!doctype html><html><body><script>
parent.devSaw = typeof window.probe;
window.probe('dev');
</script></body></html>)";

TEST(BrowserKit, PageCallsEvalNavigationAndWindowBounds) {
    DataFolder data;
    PageServer server({{"/", kMainPage}, {"/dev/frame", kDevFrame}, {"/dev/page", "instance"}});
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    std::vector<std::string> outside;
    // The options are made before the view, so the callback reaches it through this pointer, set
    // before the loop runs.
    webview::WebView* viewPointer = nullptr;
    webview::BrowserOptions options;
    options.headless = true;
    options.openOutside = [&](const std::string& url) {
        outside.push_back(url);
        viewPointer->Dispatch([&] { viewPointer->Terminate(); });
    };
    std::string error;
    auto kit = webview::NewBrowserKit(options, &error);
    if (!kit) GTEST_SKIP() << "no browser to run: " << error;
    webview::WebView view(std::move(kit));
    viewPointer = &view;
    // Declared after the view, so it is destroyed first and its thread is joined while the view
    // still exists.
    Watchdog watchdog(view);

    std::vector<std::string> probes;
    std::vector<std::string> reports;
    std::vector<std::string> windowReports;
    bool boundsSeen = false;
    bool maximizeSeen = false;
    bool pageDone = false;
    // The page's second report, the position and the maximise have no fixed order, so each handler
    // calls this and the last one starts the navigation that ends the test.
    auto finishWhenAllSeen = [&] {
        if (pageDone && boundsSeen && maximizeSeen) view.Eval("location.href = '/dev/page';");
    };
    // Each call is noted before it is answered, so one let through from the frame would show up as
    // "dev". A non-empty error rejects the page's promise with its text.
    view.Bind("probe", [&](const std::string& from) {
        probes.push_back(from);
        if (from.empty()) return std::pair<std::string, webview::Error>{"", webview::Error("no caller")};
        return std::pair<std::string, webview::Error>{from + "-ok", webview::Error()};
    });
    view.Bind("report", [&](const std::string& text) {
        reports.push_back(text);
        // The first report is the page's own and starts the eval; the second is the eval's,
        // "eval:3", which shows that evaluated script reaches the bound functions.
        if (reports.size() == 1)
            view.Eval("window.report('eval:' + (1 + 2));");
        else {
            pageDone = true;
            finishWhenAllSeen();
        }
    });
    windowstools::IMainWindow& window = view.MainWindow();
    windowstools::HandleWindowSizePos(
        window,
        [&](std::int32_t w, std::int32_t h) {
            windowReports.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
            // Maximising waits for the 800x600 report, because entering the maximised state
            // reports the flag in place of a size.
            if (w == 800 && h == 600) window.MaximizeWindow();
        },
        [&](std::int32_t l, std::int32_t t) {
            windowReports.push_back("position " + std::to_string(l) + "," + std::to_string(t));
            if (l == 100 && t == 120) boundsSeen = true;
            finishWhenAllSeen();
        },
        [&](std::int32_t flag) {
            windowReports.push_back("maximize " + std::to_string(flag));
            maximizeSeen = maximizeSeen || flag == 1;
            finishWhenAllSeen();
        });
    // The functions and handlers are in place before the window is placed and the page loads, so
    // no early call or report is missed.
    windowstools::SetWindowPosSize(window, 100, 120, 800, 600);
    view.Navigate(origin + "/");
    view.Run();
    // Joins the watchdog's thread, so fired() can be read without a lock and nothing is dispatched
    // from it during Destroy.
    watchdog.Finish();
    view.Destroy();

    EXPECT_FALSE(watchdog.fired()) << "the loop was ended by the watchdog";
    EXPECT_EQ(probes, (std::vector<std::string>{"top", ""})) << "the /dev/ frame's call must not be answered";
    EXPECT_EQ(reports, (std::vector<std::string>{"top-ok|no caller|function", "eval:3"}));
    EXPECT_EQ(outside, (std::vector<std::string>{origin + "/dev/page"}));
    // Looked up one by one, since other sizes and positions may be reported in between.
    const auto has = [&](const std::string& report) {
        return std::find(windowReports.begin(), windowReports.end(), report) != windowReports.end();
    };
    EXPECT_TRUE(has("size 800x600") && has("position 100,120") && has("maximize 1"))
        << ::testing::PrintToString(windowReports);
}

#else

// Keeps the test's name on Windows, where it shows as skipped.
TEST(BrowserKit, PageCallsEvalNavigationAndWindowBounds) {
    GTEST_SKIP() << "no Chromium for Windows on this machine, and the browser's debugging pipe is not "
                    "started on Windows";
}

#endif

}  // namespace
