// The web servers: plain HTTP and, with a certificate, HTTPS on 127.0.0.1, each serving a small
// status page at "/" and the WebSocket "/wsorvane" that carries the instance's JSON commands.
// One I/O thread per server runs every connection as a coroutine; Stop closes the listening
// sockets and the connections on that thread, and gives up waiting after its time-out.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <thread>

#include "library.h"
#include "platform/environment.h"
#include "platform/whole_file.h"

namespace veldor {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The time-out covers a TLS handshake, or one HTTP request together with its response. Exceeding
// it or one of the size limits below makes the pending operation throw, which ends the connection
// without an HTTP error response.
constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;
constexpr std::size_t kMessageLimit = 1024 * 1024;
constexpr char kWebSocketPath[] = "/wsorvane";

// Goes byte by byte, which leaves UTF-8 text intact because the bytes of its longer sequences
// never equal an ASCII character. For example, a<b becomes a&lt;b.
std::string HtmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Start binds the ports and launches the thread, Accept spawns one ServePlain or ServeTls per
// connection, and both lead to Session, which answers page requests or hands the stream over to
// WebSocket. An object is started once: Stop leaves the I/O context stopped and done_ set.
class WebServer {
  public:
    explicit WebServer(Instance* instance) : instance_(instance) {}
    ~WebServer() { Stop(0); }

    const Instance* instance() const { return instance_; }
    std::int32_t Status() const { return status_.load(std::memory_order_acquire); }

    // Binds the ports that are not 0; false when none binds.
    bool Start(std::uint32_t httpPort, std::uint32_t httpsPort) {
        if (httpPort != 0 && Listen(http_, httpPort)) status_.fetch_or(VELDOR_WEBSERVER_HTTP);
        // The certificate comes first, so an open https_ means that tls_ is filled, which ServeTls
        // relies on. If HTTPS fails, a bound HTTP port still makes the start a success.
        if (httpsPort != 0 && LoadCertificate() && Listen(https_, httpsPort))
            status_.fetch_or(VELDOR_WEBSERVER_HTTPS);
        if (status_.load() == 0) return false;
        // The accept loops are spawned before the thread starts, because run() returns at once
        // when the context has no work.
        if (http_) asio::co_spawn(ioc_, Accept(*http_, false), asio::detached);
        if (https_) asio::co_spawn(ioc_, Accept(*https_, true), asio::detached);
        thread_ = std::thread([this] {
            // run() returns when the last coroutine has ended or when Stop stops the context. In
            // both cases done_ is set under the mutex, so that the waiting Stop cannot miss the
            // notification.
            ioc_.run();
            std::lock_guard<std::mutex> guard(doneMutex_);
            done_ = true;
            doneChanged_.notify_all();
        });
        return true;
    }

    // Call this from another thread than the server's own, as it joins that thread. A negative
    // time-out counts as 0.
    void Stop(std::int32_t milliseconds) {
        // Covers a server whose Start failed and a second call, such as the destructor's after an
        // explicit Stop.
        if (!thread_.joinable()) return;
        // The sockets and the connection list belong to the I/O thread, so the closing is posted
        // there and needs no lock.
        asio::post(ioc_, [this] {
            beast::error_code ignored;
            if (http_) http_->close(ignored);
            if (https_) https_->close(ignored);
            status_.store(0, std::memory_order_release);
            // Closing a socket only queues the completion of its pending operation. The coroutines
            // resume after this handler, so no entry leaves the list during the loop.
            for (auto& close : connections_)
                close();
        });
        {
            std::unique_lock<std::mutex> lock(doneMutex_);
            doneChanged_.wait_for(lock, std::chrono::milliseconds(std::max(milliseconds, 0)),
                                  [this] { return done_; });
        }
        // Connections that did not end in time are dropped with the I/O context.
        ioc_.stop();
        // After stop() the thread leaves run() once its current handler returns, so a handler
        // still at work can stretch the wait beyond the time-out.
        thread_.join();
        // With a short time-out the context may stop before the posted handler has run, so the
        // status is cleared here too.
        status_.store(0, std::memory_order_release);
    }

  private:
    bool Listen(std::optional<tcp::acceptor>& acceptor, std::uint32_t port) {
        const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                     static_cast<unsigned short>(port));
        beast::error_code ec;
        acceptor.emplace(ioc_);
        acceptor->open(endpoint.protocol(), ec);
#ifdef _WIN32
        // No other socket may take the port while this one listens.
        if (!ec)
            acceptor->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true),
                                 ec);
#else
        // Lets a restarted server bind a port on which closed connections of the previous one
        // still linger in TIME_WAIT.
        if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
#endif
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            log().Write(kError, "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
            // An empty acceptor is how Start and Stop tell that this port is not served.
            acceptor.reset();
            return false;
        }
        return true;
    }

    // The certificate and key that SSL_CERTIFICATE_PATH and SSL_PRIVATE_PATH name, read now.
    bool LoadCertificate() {
        const std::optional<std::string> certificatePath = platform::getEnvironment("SSL_CERTIFICATE_PATH");
        const std::optional<std::string> keyPath = platform::getEnvironment("SSL_PRIVATE_PATH");
        if (!certificatePath || !keyPath || certificatePath->empty() || keyPath->empty()) {
            log().Write(kError, "no HTTPS: SSL_CERTIFICATE_PATH and SSL_PRIVATE_PATH name no files");
            return false;
        }
        std::string certificate, key, reason;
        if (!platform::readWholeFile(*certificatePath, certificate, reason) ||
            !platform::readWholeFile(*keyPath, key, reason)) {
            log().Write(kError, "no HTTPS: the certificate or its key cannot be read: " + reason);
            return false;
        }
        // Text that is no valid PEM certificate or key throws here. The half-filled context is
        // dropped, so tls_ holds a value only when both were loaded.
        try {
            tls_.emplace(ssl::context::tls_server);
            // With these options TLS 1.2 is the oldest version a client can use.
            tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                              ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            tls_->use_certificate_chain(asio::buffer(certificate));
            tls_->use_private_key(asio::buffer(key), ssl::context::pem);
        } catch (const std::exception& e) {
            log().Write(kError, std::string("no HTTPS: ") + e.what());
            tls_.reset();
            return false;
        }
        return true;
    }

    // Holds a reference to the acceptor, which therefore must stay in place until the loop has
    // ended or the context no longer runs. Each connection gets a coroutine of its own, so a slow
    // client does not hold up the next accept.
    asio::awaitable<void> Accept(tcp::acceptor& acceptor, bool tls) {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            // The is_open test catches an accept that had already succeeded when Stop closed the
            // acceptor; its socket is then dropped instead of served.
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) continue;
            if (tls) {
                asio::co_spawn(ioc_, ServeTls(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(ioc_, ServePlain(std::move(socket)), asio::detached);
            }
        }
    }

    // A connection's entry in the list that Stop closes; removed when the connection ends.
    class Tracked {
      public:
        // The entry starts as a function that does nothing, because calling an empty std::function
        // throws, and Stop may come before Set. List iterators stay valid while other connections
        // come and go.
        explicit Tracked(std::list<std::function<void()>>& list)
            : list_(list), it_(list.insert(list.end(), [] {})) {}
        ~Tracked() { list_.erase(it_); }
        void Set(std::function<void()> close) { *it_ = std::move(close); }

      private:
        std::list<std::function<void()>>& list_;
        std::list<std::function<void()>>::iterator it_;
    };

    asio::awaitable<void> ServePlain(tcp::socket socket) {
        // Declared before the stream and so destroyed after it. No suspension lies between the
        // two, so Stop's handler on the same thread cannot call the closure with the stream gone.
        Tracked tracked(connections_);
        beast::tcp_stream stream(std::move(socket));
        tracked.Set([&stream] {
            beast::error_code ignored;
            stream.socket().close(ignored);
        });
        try {
            co_await Session(stream, tracked);
        } catch (const std::exception&) {
            // A connection that fails or is closed just ends.
        }
    }

    asio::awaitable<void> ServeTls(tcp::socket socket) {
        Tracked tracked(connections_);
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls_);
        tracked.Set([&stream] {
            beast::error_code ignored;
            beast::get_lowest_layer(stream).socket().close(ignored);
        });
        try {
            // A client that connects and never finishes the handshake is cut off by this deadline;
            // Session sets a new one for each request.
            beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
            co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
            co_await Session(stream, tracked);
        } catch (const std::exception&) {
        }
    }

    template <class Stream>
    asio::awaitable<void> Session(Stream& stream, Tracked& tracked) {
        // Kept across requests, because a read may already take in the start of the next one on
        // the same connection.
        beast::flat_buffer buffer;
        for (;;) {
            // A parser handles a single message, so each request gets a new one with its limits
            // set again.
            http::request_parser<http::string_body> parser;
            parser.header_limit(kHeaderLimit);
            parser.body_limit(kBodyLimit);
            // Set once per round and not renewed before the write, so idle waiting, reading and
            // answering share the 30 seconds.
            beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
            co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
            http::request<http::string_body> request = parser.release();
            // The target has to match exactly. An upgrade request for another path, or with a
            // query string, goes on to Page and gets "Not found".
            if (websocket::is_upgrade(request) && request.target() == kWebSocketPath) {
                // The WebSocket stream brings its own time-outs. The deadline set above would
                // otherwise cut the connection after 30 seconds.
                beast::get_lowest_layer(stream).expires_never();
                // The stream is moved away, so this coroutine must not touch it afterwards. The
                // connection ends when WebSocket does.
                co_await WebSocket(std::move(stream), std::move(request), tracked);
                co_return;
            }
            http::response<http::string_body> response = Page(request);
            const bool keepAlive = response.keep_alive();
            co_await http::async_write(stream, response, asio::use_awaitable);
            if (!keepAlive) co_return;
        }
    }

    // The method is checked before the target, so a POST to an unknown path gets 405 and not 404.
    http::response<http::string_body> Page(const http::request<http::string_body>& request) const {
        http::response<http::string_body> response;
        // The version has to be set before keep_alive, which picks the Connection header by it:
        // HTTP/1.1 stays open by default, HTTP/1.0 does not.
        response.version(request.version());
        response.keep_alive(request.keep_alive());
        response.set(http::field::server, "quiral.veldor.nx");
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            response.result(http::status::method_not_allowed);
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.body() = "Method not allowed\n";
        } else if (request.target() != "/") {
            response.result(http::status::not_found);
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.body() = "Not found\n";
        } else {
            response.result(http::status::ok);
            response.set(http::field::content_type, "text/html; charset=utf-8");
            response.body() = StatusPage();
        }
        if (request.method() == http::verb::head) {
            // A HEAD answer announces the length that GET would send but carries no body.
            // prepare_payload after the clearing would announce 0.
            response.content_length(response.body().size());
            response.body().clear();
        } else {
            response.prepare_payload();
        }
        return response;
    }

    std::string StatusPage() const {
        std::string name = "processing library";
        std::string rows;
        if (instance_ != nullptr) {
            if (!instance_->processorName().empty()) name = instance_->processorName();
            rows +=
                std::string("<p>Processing: ") + (instance_->operating() ? "on" : "full bypass") + "</p>\n";
            std::string plugins;
            for (const LoadedPlugin& p : instance_->plugins())
                plugins += (plugins.empty() ? "" : ", ") + p.shortName;
            // Names are joined first and escaped once: two plug-ins "a" and "b" show as "a, b",
            // and no plug-ins as "none". Escaping makes a name with markup characters appear as
            // plain text.
            rows += "<p>Plug-ins: " + HtmlEscaped(plugins.empty() ? "none" : plugins) + "</p>\n";
        } else {
            rows += "<p>No instance</p>\n";
        }
        return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + HtmlEscaped(name) +
               "</title></head>\n<body><h1>" + HtmlEscaped(name) + "</h1>\n" + rows + "</body></html>\n";
    }

    // Takes over the connection after Session has read the upgrade request. The loop has no exit
    // of its own: a closed connection or a failed read or write throws, and ServePlain or ServeTls
    // catches it.
    template <class Stream>
    asio::awaitable<void> WebSocket(Stream stream, http::request<http::string_body> request,
                                    Tracked& tracked) {
        websocket::stream<Stream> ws(std::move(stream));
        // Replaces the closure set by ServePlain or ServeTls, whose stream has been moved from.
        // Without this, Stop would close the empty stream and the connection would stay open.
        tracked.Set([&ws] {
            beast::error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
        });
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.read_message_max(kMessageLimit);
        // The upgrade request is already off the wire, so it is passed in; the plain async_accept
        // would wait for another one.
        co_await ws.async_accept(request, asio::use_awaitable);
        // One client per connection, so its login state starts fresh with each connection and ends
        // with it.
        Client client(instance_, true);
        beast::flat_buffer buffer;
        for (;;) {
            // The read appends to the buffer, so without this each command would still carry the
            // ones before it.
            buffer.clear();
            co_await ws.async_read(buffer, asio::use_awaitable);
            const std::string command = beast::buffers_to_string(buffer.data());
            journal().Add("WebSocket", instance_, {JournalText(command.c_str())});
            bool changed = false;
            // Runs on the I/O thread, so the commands of all connections to one server are carried
            // out one after another.
            const std::optional<std::string> answer = client.Process(command, &changed);
            // A null answer sends nothing back, and the loop waits for the next command.
            if (!answer) continue;
            ws.text(true);
            // The answer lives in the coroutine's frame until the write has finished. The next
            // command is read only after that, so answers keep the order of the commands.
            co_await ws.async_write(asio::buffer(*answer), asio::use_awaitable);
        }
    }

    // Not owned: the pages and the clients use it, so the instance has to outlive the server.
    // StopWebServersOf is there to end the servers first.
    Instance* const instance_;
    // Destroyed after the I/O context, whose destruction ends the connections still open: they
    // refer to the TLS context and take themselves off the list.
    std::optional<ssl::context> tls_;
    std::list<std::function<void()>> connections_;  // I/O thread only
    // One thread runs this context, which is why the coroutines share the connection list without
    // a lock.
    asio::io_context ioc_{1};
    std::optional<tcp::acceptor> http_;
    std::optional<tcp::acceptor> https_;
    std::atomic<std::int32_t> status_{0};
    std::thread thread_;
    std::mutex doneMutex_;
    std::condition_variable doneChanged_;
    bool done_ = false;
};

// Guards the server map and nextId. It is held for lookups and changes of the map, not while a
// server starts or stops.
std::mutex serversMutex;
std::map<VeldorServerId, std::unique_ptr<WebServer>>& Servers() {
    // Never deleted, so a server left running is not stopped and joined during static destruction.
    static auto* servers = new std::map<VeldorServerId, std::unique_ptr<WebServer>>();
    return *servers;
}
VeldorServerId nextId = 1;

}  // namespace

VeldorServerId StartWebServer(std::uint32_t httpPort, std::uint32_t httpsPort, Instance* instance) {
    if (httpPort == 0 && httpsPort == 0) return -1;
    auto server = std::make_unique<WebServer>(instance);
    // Binding and reading the certificate happen before the lock is taken. A failed start uses up
    // no id, and ids only count up, so that of a stopped server is not handed out again.
    if (!server->Start(httpPort, httpsPort)) return -1;
    std::lock_guard<std::mutex> guard(serversMutex);
    const VeldorServerId id = nextId++;
    Servers().emplace(id, std::move(server));
    return id;
}

// Returns 0 for a known id even when the time-out ran out, and -1 for an unknown one. A second
// call for the same id gets -1 at once, even while the first is still waiting.
std::int32_t StopWebServer(VeldorServerId id, std::int32_t milliseconds) {
    std::unique_ptr<WebServer> server;
    {
        std::lock_guard<std::mutex> guard(serversMutex);
        const auto it = Servers().find(id);
        if (it == Servers().end()) return -1;
        // Ownership leaves the map under the lock and the stop follows outside it, so other calls
        // need not wait out the time-out.
        server = std::move(it->second);
        Servers().erase(it);
    }
    server->Stop(milliseconds);
    return 0;
}

// Reads the status under the lock, so that a concurrent StopWebServer cannot destroy the server
// meanwhile. An unknown id gives -1, a known one its bits for HTTP and HTTPS.
std::int32_t WebServerStatus(VeldorServerId id) {
    std::lock_guard<std::mutex> guard(serversMutex);
    const auto it = Servers().find(id);
    return it == Servers().end() ? -1 : it->second->Status();
}

// Servers are matched by pointer, so null selects those that belong to no instance.
void StopWebServersOf(const Instance* instance) {
    std::vector<std::unique_ptr<WebServer>> stopped;
    {
        std::lock_guard<std::mutex> guard(serversMutex);
        for (auto it = Servers().begin(); it != Servers().end();) {
            if (it->second->instance() == instance) {
                stopped.push_back(std::move(it->second));
                it = Servers().erase(it);
            } else {
                ++it;
            }
        }
    }
    // The servers stop one after another, each with up to a second for its connections to end:
    // three that do not finish take about three seconds. They are destroyed when the vector goes
    // out of scope, before the caller continues.
    for (auto& server : stopped)
        server->Stop(1000);
}

}  // namespace veldor
