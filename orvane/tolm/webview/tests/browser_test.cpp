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
#include <boost/asio.hpp>
#endif

namespace {

#ifndef _WIN32

namespace asio = boost::asio;
using asio::ip::tcp;

// Serves fixed pages on 127.0.0.1 on a port of its own, one request per connection.
class PageServer {
  public:
    explicit PageServer(std::map<std::string, std::string> pages)
        : pages_(std::move(pages)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        Accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~PageServer() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    struct Connection {
        explicit Connection(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        asio::streambuf request;
        std::string response;
    };

    void Accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            auto connection = std::make_shared<Connection>(std::move(socket));
            asio::async_read_until(connection->socket, connection->request, "\r\n\r\n",
                                   [this, connection](boost::system::error_code readError, std::size_t) {
                                       if (!readError) Answer(connection);
                                   });
            Accept();
        });
    }

    void Answer(const std::shared_ptr<Connection>& connection) {
        std::istream in(&connection->request);
        std::string method, path;
        in >> method >> path;
        const auto page = pages_.find(path);
        const bool found = page != pages_.end();
        const std::string body = found ? page->second : "missing";
        connection->response =
            std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
            "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        asio::async_write(connection->socket, asio::buffer(connection->response),
                          [connection](boost::system::error_code, std::size_t) {
                              boost::system::error_code ignored;
                              connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
                          });
    }

    std::map<std::string, std::string> pages_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// The browser's data folder, removed with everything the browser left in it.
struct DataFolder {
    std::filesystem::path path;
    DataFolder() {
        std::mt19937 random(std::random_device{}());
        path = std::filesystem::temp_directory_path() / ("webview-test-" + std::to_string(random()));
        std::filesystem::create_directories(path);
        platform::setEnvironment("WEBVIEW2_DATA_FOLDER", path.string());
    }
    ~DataFolder() {
        platform::setEnvironment("WEBVIEW2_DATA_FOLDER", std::nullopt);
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Ends the loop if the test has not ended it in time, so that a fault fails instead of hanging.
class Watchdog {
  public:
    explicit Watchdog(webview::WebView& view)
        : thread_([this, &view] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, std::chrono::seconds(90), [&] { return finished_; })) {
                  fired_ = true;
                  view.Dispatch([&view] { view.Terminate(); });
              }
          }) {}
    ~Watchdog() { Finish(); }
    void Finish() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool fired() const { return fired_; }

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    bool fired_ = false;
    std::thread thread_;
};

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
    Watchdog watchdog(view);

    std::vector<std::string> probes;
    std::vector<std::string> reports;
    std::vector<std::string> windowReports;
    bool boundsSeen = false;
    bool maximizeSeen = false;
    bool pageDone = false;
    auto finishWhenAllSeen = [&] {
        if (pageDone && boundsSeen && maximizeSeen) view.Eval("location.href = '/dev/page';");
    };
    view.Bind("probe", [&](const std::string& from) {
        probes.push_back(from);
        if (from.empty()) return std::pair<std::string, webview::Error>{"", webview::Error("no caller")};
        return std::pair<std::string, webview::Error>{from + "-ok", webview::Error()};
    });
    view.Bind("report", [&](const std::string& text) {
        reports.push_back(text);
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
    windowstools::SetWindowPosSize(window, 100, 120, 800, 600);
    view.Navigate(origin + "/");
    view.Run();
    watchdog.Finish();
    view.Destroy();

    EXPECT_FALSE(watchdog.fired()) << "the loop was ended by the watchdog";
    EXPECT_EQ(probes, (std::vector<std::string>{"top", ""})) << "the /dev/ frame's call must not be answered";
    EXPECT_EQ(reports, (std::vector<std::string>{"top-ok|no caller|function", "eval:3"}));
    EXPECT_EQ(outside, (std::vector<std::string>{origin + "/dev/page"}));
    const auto has = [&](const std::string& report) {
        return std::find(windowReports.begin(), windowReports.end(), report) != windowReports.end();
    };
    EXPECT_TRUE(has("size 800x600") && has("position 100,120") && has("maximize 1"))
        << ::testing::PrintToString(windowReports);
}

#else

TEST(BrowserKit, PageCallsEvalNavigationAndWindowBounds) {
    GTEST_SKIP() << "no Chromium for Windows on this machine, and the browser's debugging pipe is not "
                    "started on Windows";
}

#endif

}  // namespace
