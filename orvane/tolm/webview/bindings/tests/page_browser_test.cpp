// ctest-labels: e2e
// The main window object over a real browser (headless): the start-up script in a page, a page
// function's round trip, the service's state evaluated in the page, and a call from an instance's
// page below /dev/ left unanswered.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "bindings/service_status.h"
#include "bindings/web_view.h"
#include "page_test_support.h"
#include "webview/webview.h"

#ifndef _WIN32
#include "support/browser_support.h"
#endif

namespace {

#ifndef _WIN32

// Checks the start-up script, calls the store, and reports; the service's state comes back
// through document.ServiceRunning, as the program evaluates it.
const char* kManagerPage = R"(<!doctype html>
<html><head><title>manager</title></head><body>
<iframe id="dev" src="/dev/frame"></iframe>
<script>
document.ServiceRunning = (running) => { window.report('service ' + running); };
document.getElementById('dev').addEventListener('load', async () => {
  const count = await go_getDevicesCount();
  let rejected = '';
  try { await go_getDevice('missing'); } catch (e) { rejected = e; }
  await console.golog('ready', typeof GO_EMBEDED_APP, GO_EMBEDED_APP, { n: 1 });
  window.report(['page', count, rejected, typeof console.goerror, typeof console.log].join('|'));
});
</script></body></html>)";

// An instance's page in a frame of the manager's: the functions are there, its call is dropped.
const char* kDevFrame = R"(<!doctype html><html><body><script>
window.go_removeAllDevices();
</script></body></html>)";

TEST(PageInBrowser, StartupScriptPageCallsAndServiceState) {
    page_test::TestStores stores;
    ASSERT_TRUE(stores.shared && stores.user);
    browser_test::DataFolder data;
    browser_test::PageServer server({{"/", kManagerPage}, {"/dev/frame", kDevFrame}});
    page_test::RecordedLog log;

    webview::BrowserOptions options;
    options.headless = true;
    std::string error;
    auto kit = webview::NewBrowserKit(options, &error);
    if (!kit) GTEST_SKIP() << "no browser to run: " << error;

    page_test::RecordingDevices devices;
    devices.list = {{"id-1", "one", {}, "", 40001}, {"id-2", "two", {}, "", 40002}};
    tolm::ProductInfo product = tolm::builtInProductInfo();
    product.RegistryKey = stores.product;
    auto view = tolm::NewWebView(std::make_unique<webview::WebView>(std::move(kit)), devices, *stores.shared,
                                 *stores.user, product);
    browser_test::Watchdog watchdog(view->window());
    tolm::tolmServiceStatus service(view.get());

    std::vector<std::string> reports;
    std::thread watch;
    view->window().Bind("report", [&](const std::string& text) {
        reports.push_back(text);
        if (reports.size() == 1)
            // The service watch reports from a thread of its own.
            watch = std::thread([&] { service.StatusChange(windowstools::service_notification::kRunning); });
        else
            view->Terminate();
    });
    view->Navigate("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    view->Run();
    if (watch.joinable()) watch.join();
    watchdog.Finish();
    view.reset();

    EXPECT_FALSE(watchdog.fired()) << "the loop was ended by the watchdog";
    EXPECT_EQ(reports, (std::vector<std::string>{"page|2|Device \"missing\" not found|function|function",
                                                 "service true"}));
    EXPECT_EQ(devices.calls, std::vector<std::string>{}) << "the /dev/ frame's call must not be answered";
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "4 [WEBVIEW] [[ready boolean true map[n:1]]]"),
              lines.end())
        << testing::PrintToString(lines);
}

#else

TEST(PageInBrowser, StartupScriptPageCallsAndServiceState) {
    GTEST_SKIP() << "no Chromium for Windows on this machine, and the browser's debugging pipe is not "
                    "started on Windows";
}

#endif

}  // namespace
