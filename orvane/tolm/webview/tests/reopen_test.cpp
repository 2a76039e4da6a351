// ctest-labels: e2e
// A window that the user closes while a close only hides it (the tray) opens again when it is
// shown: a new browser with the page's functions, the start-up script, the placement and the page.
// The close comes from outside the kit, over the browser's debugging port, as a user's would.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "webview/webview.h"
#include "windowstools/main_window.h"

#ifndef _WIN32
#include <rapidjson/document.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>

#include "support/browser_support.h"
#endif

namespace {

#ifndef _WIN32

using browser_test::DataFolder;
using browser_test::PageServer;
using browser_test::Watchdog;
namespace asio = boost::asio;
namespace beast = boost::beast;

const char* kPage = R"(<!doctype html><html><body><script>
window.hello('page').then((answer) =>
  window.report(answer + '|' + window.startedBy + '|' + window.outerWidth + 'x' + window.outerHeight));
</script></body></html>)";

// Closes the browser's page target over its debugging port (named in the data folder's
// DevToolsActivePort file); the reason when it could not.
std::string ClosePageFromOutside(const std::filesystem::path& dataFolder) {
    std::ifstream active(dataFolder / "DevToolsActivePort");
    std::string port;
    std::string path;
    if (!std::getline(active, port) || !std::getline(active, path)) return "no DevToolsActivePort";
    try {
        asio::io_context io;
        beast::websocket::stream<asio::ip::tcp::socket> ws(io);
        ws.next_layer().connect(
            {asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))});
        ws.handshake("127.0.0.1:" + port, path);
        auto call = [&](int id, const std::string& method, const std::string& params) {
            ws.write(asio::buffer(R"({"id":)" + std::to_string(id) + R"(,"method":")" + method +
                                  R"(","params":)" + params + "}"));
            for (;;) {
                beast::flat_buffer buffer;
                ws.read(buffer);
                rapidjson::Document reply;
                const std::string text = beast::buffers_to_string(buffer.data());
                reply.Parse(text.c_str());
                if (reply.IsObject() && reply.HasMember("id") && reply["id"].GetInt() == id) return reply;
            }
        };
        const rapidjson::Document targets = call(1, "Target.getTargets", "{}");
        std::string page;
        for (const auto& info : targets["result"]["targetInfos"].GetArray())
            if (std::string(info["type"].GetString()) == "page") page = info["targetId"].GetString();
        if (page.empty()) return "no page target";
        try {
            call(2, "Target.closeTarget", R"({"targetId":")" + page + R"("})");
        } catch (const std::exception&) {
            // The browser may end with its last page before it answers.
        }
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(BrowserKit, AWindowTheUserClosedOpensAgainWithItsFunctionsScriptsAndPlacement) {
    DataFolder data;
    PageServer server(std::map<std::string, std::string>{{"/", kPage}});
    webview::BrowserOptions options;
    options.headless = true;
    options.extraArguments = {"--remote-debugging-port=0"};
    std::string error;
    auto kit = webview::NewBrowserKit(options, &error);
    if (!kit) GTEST_SKIP() << "no browser to run: " << error;
    webview::WebView view(std::move(kit));
    Watchdog watchdog(view);
    windowstools::IMainWindow& window = view.MainWindow();

    std::vector<std::string> reports;
    int hides = 0;
    std::optional<std::thread> closer;
    std::string closeError;
    view.Init("window.startedBy = 'init';");
    view.Bind("hello", [](const std::string& from) { return from + "-ok"; });
    view.Bind("report", [&](const std::string& text) {
        reports.push_back(text);
        if (reports.size() == 1)
            closer.emplace([&] {
                closeError = ClosePageFromOutside(data.path);
                if (!closeError.empty()) view.Dispatch([&] { view.Terminate(); });
            });
        else
            view.Terminate();
    });
    // The tray's part: a close hides the window, and "Open" shows it again.
    window.Procedure().SetMinimizeOnClose(true);
    window.Procedure().InstallMinimizeOnClose([&] {
        ++hides;
        window.HideWindow();
        view.Dispatch([&] {
            window.ShowWindow();
            window.SetForegroundWindow();
        });
    });
    windowstools::SetWindowPosSize(window, 100, 120, 800, 600);
    view.Navigate("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    view.Run();
    watchdog.Finish();
    if (closer) closer->join();
    view.Destroy();

    ASSERT_EQ(closeError, "");
    EXPECT_FALSE(watchdog.fired()) << "the loop was ended by the watchdog";
    EXPECT_EQ(hides, 1);
    EXPECT_EQ(reports, (std::vector<std::string>{"page-ok|init|800x600", "page-ok|init|800x600"}));
}

#else

TEST(BrowserKit, AWindowTheUserClosedOpensAgainWithItsFunctionsScriptsAndPlacement) {
    GTEST_SKIP() << "no Chromium for Windows on this machine, and the browser's debugging pipe is not "
                    "started on Windows";
}

#endif

}  // namespace
