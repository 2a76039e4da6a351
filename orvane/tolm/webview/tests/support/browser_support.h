#pragma once
// What the browser tests share: a small page server on 127.0.0.1, the browser's data folder, and a
// watchdog that ends the loop when a fault would hang it. Linux only (Asio from Boost's headers).

#include <boost/asio.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "platform/environment.h"
#include "webview/webview.h"

namespace browser_test {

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

}  // namespace browser_test
