/*
 * Serves HTTP on loopback with one coroutine per connection, each on its own strand of an I/O
 * context that several threads run. Accept hands each socket to Serve, which repeats Exchange
 * until it returns false; Exchange checks the request, asks the router for a match and answers it
 * or passes it to Proxy. Proxy rewrites and relays the request and the answer, or turns the
 * connection into a Tunnel. The acceptor and the connections register closing functions in
 * `tracked`, guarded by `mutex`; Close posts these to their strands, waits for the map to empty,
 * then stops and joins the threads.
 */
#include "tolmserver/http_server.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "ginutils/forwarded.h"
#include "plog/plog.h"
#include "url_path.h"

namespace tolm {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Two ways to await: kUseAwaitable throws on failure, kTuple returns the error as a value, for
// calls whose failure is expected and handled in place.
constexpr auto kUseAwaitable = asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRelayChunk = 16384;
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr char kNotFoundJson[] = R"({"code":"PAGE_NOT_FOUND","message":"404 page not found"})";

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

// Compares ASCII letters without regard to case and other bytes exactly; texts of different length
// are unequal, as std::equal gets both ends.
bool EqualFold(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Asks for both the Upgrade header and an "upgrade" token in Connection, so "Connection:
// keep-alive, Upgrade" counts and an Upgrade header alone does not.
bool IsUpgrade(const http::request_header<>& request) {
    auto connection = request[http::field::connection];
    if (request.find(http::field::upgrade) == request.end()) return false;
    bool upgrade = false;
    for (auto token : http::token_list(connection))
        upgrade = upgrade || EqualFold(token, "upgrade");
    return upgrade;
}

// Headers that belong to one connection, not to the message (as RFC 9110 lists them), and those
// that the Connection header names.
template <bool isRequest>
void RemoveHopByHop(http::header<isRequest>& message) {
    // Copied first: the tokens are views into the Connection field, and an erase can free the text
    // they point to.
    std::vector<std::string> named;
    for (auto token : http::token_list(message[http::field::connection]))
        named.emplace_back(token);
    for (auto& name : named)
        message.erase(name);
    for (auto field : {http::field::connection, http::field::proxy_connection, http::field::keep_alive,
                       http::field::proxy_authenticate, http::field::proxy_authorization, http::field::te,
                       http::field::trailer, http::field::transfer_encoding, http::field::upgrade})
        message.erase(field);
}

// A running connection that Close can reach: `close` runs on the connection's strand.
struct Tracked {
    asio::any_io_executor executor;
    std::function<void()> close;
};

}  // namespace

struct ServerHandler::Impl {
    Impl(Router r, ServerSettings s) : router(std::move(r)), settings(s), acceptor(asio::make_strand(io)) {}

    asio::awaitable<void> Accept();
    asio::awaitable<void> Serve(tcp::socket socket);
    asio::awaitable<bool> Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, std::uint64_t id);
    asio::awaitable<bool> Proxy(beast::tcp_stream& client, beast::flat_buffer& buffer, RequestParser& parser,
                                const Router::Match& match, std::uint64_t id);
    asio::awaitable<void> Tunnel(beast::tcp_stream& client, beast::flat_buffer& clientBuffer,
                                 beast::tcp_stream& upstream, beast::flat_buffer& upstreamBuffer);
    bool HostAllowed(std::string_view host) const;
    bool OriginAllowed(std::string_view origin) const;

    std::uint64_t Track(Tracked entry) {
        std::lock_guard lock(mutex);
        const std::uint64_t id = nextId++;
        tracked[id] = std::move(entry);
        return id;
    }
    // Call between Track and Untrack: operator[] would otherwise create an entry that nobody
    // removes, and Close would wait its full time for it.
    void Retrack(std::uint64_t id, std::function<void()> close) {
        std::lock_guard lock(mutex);
        tracked[id].close = std::move(close);
    }
    void Untrack(std::uint64_t id) {
        std::lock_guard lock(mutex);
        tracked.erase(id);
        if (tracked.empty()) drained.notify_all();
    }

    // Declared before the I/O context: coroutines that the context destroys still reach them.
    Router router;
    ServerSettings settings;
    std::mutex mutex;
    std::condition_variable drained;
    std::map<std::uint64_t, Tracked> tracked;  // the acceptor and every connection
    std::uint64_t nextId = 1;
    bool closed = false;

    asio::io_context io;
    tcp::acceptor acceptor;
    // Set in the constructor before the threads start and only read after that, so it needs no
    // lock.
    std::uint16_t port = 0;
    std::vector<std::thread> threads;
};

namespace {

// prepare_payload sets the framing from the body's size. The response is taken by reference, so
// the caller keeps it alive until the write ends.
template <class Body>
asio::awaitable<void> Send(beast::tcp_stream& stream, http::response<Body>& response) {
    response.prepare_payload();
    co_await http::async_write(stream, response, kUseAwaitable);
}

asio::awaitable<void> SendStatus(beast::tcp_stream& stream, http::status status, unsigned version,
                                 bool keepAlive, std::string body = {}, std::string contentType = {}) {
    http::response<http::string_body> response(status, version);
    if (!contentType.empty()) response.set(http::field::content_type, contentType);
    response.body() = std::move(body);
    response.keep_alive(keepAlive);
    co_await Send(stream, response);
}

// Moves the rest of a message's body from `in` to `out` as it arrives, after its header; the
// serializer frames it as the header says. Throws on a failure of either side.
template <bool isRequest, class Parser>
asio::awaitable<void> Relay(beast::tcp_stream& in, beast::flat_buffer& buffer, Parser& parser,
                            beast::tcp_stream& out) {
    // Parser and serializer share one message: each round the parser fills the body's buffer and
    // the serializer then sends from it.
    http::serializer<isRequest, http::buffer_body> serializer{parser.get()};
    co_await http::async_write_header(out, serializer, kUseAwaitable);
    std::vector<char> chunk(kRelayChunk);
    while (!parser.is_done() && !serializer.is_done()) {
        auto& body = parser.get().body();
        body.data = chunk.data();
        body.size = chunk.size();
        auto [readError, read] = co_await http::async_read(in, buffer, parser, kTuple);
        // need_buffer means the chunk is full, not that the read failed.
        if (readError == http::error::need_buffer) readError = {};
        if (readError) throw beast::system_error(readError);
        // The parser leaves in size the space still free: with 1000 bytes read into 16384, size is
        // 15384 and the difference gives 1000 back. It also moves data forward, hence the reset
        // after this.
        body.size = chunk.size() - body.size;
        body.data = chunk.data();
        // False on the last piece, which tells the serializer to finish the message, with the
        // closing chunk if it is chunked.
        body.more = !parser.is_done();
        auto [writeError, written] = co_await http::async_write(out, serializer, kTuple);
        // Here need_buffer says the piece is sent and the serializer wants the next one.
        if (writeError == http::error::need_buffer) writeError = {};
        if (writeError) throw beast::system_error(writeError);
    }
    // A message without a body, such as a plain GET, skips the loop; the serializer still needs an
    // empty last piece to reach its end.
    if (!serializer.is_done()) {
        auto& body = parser.get().body();
        body.data = nullptr;
        body.size = 0;
        body.more = false;
        auto [writeError, written] = co_await http::async_write(out, serializer, kTuple);
        if (writeError && writeError != http::error::need_buffer) throw beast::system_error(writeError);
    }
}

// One direction of a tunnel. Its end closes both streams, which ends the other direction too.
asio::awaitable<void> Pump(beast::tcp_stream& from, beast::tcp_stream& to) {
    std::vector<char> chunk(kRelayChunk);
    for (;;) {
        auto [readError, n] = co_await from.async_read_some(asio::buffer(chunk), kTuple);
        if (readError) break;
        auto [writeError, m] = co_await asio::async_write(to, asio::buffer(chunk.data(), n), kTuple);
        if (writeError) break;
    }
    from.close();
    to.close();
}

}  // namespace

// With port 8080 the suffix is ":8080": "localhost:8080" leaves "localhost" and passes, while
// "localhost:18080" fails because its last five characters are "18080". A missing Host is empty
// and fails the size test, as does ":8080" with no name.
bool ServerHandler::Impl::HostAllowed(std::string_view host) const {
    const std::string suffix = ":" + std::to_string(port);
    if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
    const std::string_view name = host.substr(0, host.size() - suffix.size());
    return name == "127.0.0.1" || EqualFold(name, "localhost");
}

bool ServerHandler::Impl::OriginAllowed(std::string_view origin) const {
    constexpr std::string_view kScheme = "http://";
    if (origin.substr(0, kScheme.size()) != kScheme) return false;
    return HostAllowed(origin.substr(kScheme.size()));
}

asio::awaitable<void> ServerHandler::Impl::Accept() {
    // Doubles with each failure in a row: 5, 10, 20 up to 640, then 1000 ms; a successful accept
    // sets it back to zero.
    std::chrono::milliseconds backoff{0};
    asio::steady_timer timer(acceptor.get_executor());
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
        // Tested before the error: Close makes the pending accept fail, and that has to end the
        // loop, not start a retry.
        if (!acceptor.is_open()) break;
        if (error) {
            // A failed accept (out of descriptors, a connection reset while queued) is passing:
            // wait a little longer each time, as long as it lasts.
            backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds{5}),
                               std::chrono::milliseconds{1000});
            plog::Level(logcore::kWarn, "http: Accept error: %s; retrying in %lldms", error.message().c_str(),
                        static_cast<long long>(backoff.count()));
            timer.expires_after(backoff);
            co_await timer.async_wait(kTuple);
            continue;
        }
        backoff = {};
        asio::co_spawn(socket.get_executor(), Serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> ServerHandler::Impl::Serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Tracked before `closed` is read: a Close that runs later finds the entry, and one that ran
    // earlier shows in the flag. In the other order a connection could slip between. The function
    // refers to this frame's stream, so Untrack has to run before the frame ends.
    const std::uint64_t id = Track({stream.get_executor(), [&stream] { stream.close(); }});
    {
        std::lock_guard lock(mutex);
        if (closed) stream.close();  // Close ran between the accept and now
    }
    // Kept across exchanges: it may already hold the start of the client's next request.
    beast::flat_buffer buffer;
    try {
        while (co_await Exchange(stream, buffer, id)) {
        }
    } catch (const std::exception&) {
        // A connection that fails or is cut just ends.
    }
    // Closing with unread bytes would reset the connection and could lose the last answer (a 431
    // while the client still sends its headers): end the sending side, then read what is left.
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (stream.socket().is_open()) {
        // One deadline for the whole loop, not one per read, so a client that keeps sending cannot
        // hold the connection.
        stream.expires_after(kLingerTime);
        std::vector<char> sink(kRelayChunk);
        for (;;) {
            auto [error, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
            if (error) break;
        }
    }
    stream.close();
    Untrack(id);
}

// One request and its answer; false when the connection ends after it.
asio::awaitable<bool> ServerHandler::Impl::Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                    std::uint64_t id) {
    RequestParser parser;
    parser.header_limit(settings.headerLimit);
    // Lifts the parser's default body limit: bodies are relayed in pieces, not held in memory, so
    // an upload may be larger.
    parser.body_limit(boost::none);
    // Also bounds how long a kept-alive connection may sit idle before its next request.
    stream.expires_after(settings.readTimeout);
    auto [readError, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (readError == http::error::header_limit) {
        co_await SendStatus(stream, http::status::request_header_fields_too_large, 11, false,
                            "431 Request Header Fields Too Large");
        co_return false;
    }
    // A time-out or Close has closed the socket, and end_of_stream means the client finished
    // between requests: there is nothing to answer.
    if (readError == http::error::end_of_stream || readError == beast::error::timeout ||
        readError == asio::error::operation_aborted)
        co_return false;
    if (readError) {
        co_await SendStatus(stream, http::status::bad_request, 11, false, "400 Bad Request");
        co_return false;
    }
    auto& request = parser.get();
    // Replaces the read deadline; it runs until the exchange ends or Tunnel lifts it, a proxied
    // body included.
    stream.expires_after(settings.writeTimeout);
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();

    if (!HostAllowed(request[http::field::host])) {
        co_await SendStatus(stream, http::status::misdirected_request, version, false,
                            "421 Misdirected Request");
        co_return false;
    }
    const bool upgrade = IsUpgrade(request);
    const auto method = request.method();
    // A WebSocket handshake is a GET, so the method alone would let it through; hence the separate
    // upgrade test below. A request without Origin passes.
    const bool safe = method == http::verb::get || method == http::verb::head ||
                      method == http::verb::options || method == http::verb::trace;
    if (auto origin = request.find(http::field::origin);
        origin != request.end() && (upgrade || !safe) && !OriginAllowed(origin->value())) {
        co_await SendStatus(stream, http::status::forbidden, version, false, "403 Forbidden");
        co_return false;
    }

    const std::string_view target = request.target();
    // The query is cut off before decoding, so an encoded "%3F" in the path cannot be taken for
    // its start.
    std::optional<std::string> path = DecodePath(target.substr(0, target.find('?')));
    if (!path) {
        co_await SendStatus(stream, http::status::bad_request, version, false, "400 Bad Request");
        co_return false;
    }
    const bool isGet = method == http::verb::get || method == http::verb::head;
    // A body that no route reads is not read: the connection ends after the answer instead.
    const bool reusable = keepAlive && parser.is_done();
    // co_await is not allowed in a catch block, so the exception is kept and the 500 is sent after
    // it.
    std::exception_ptr failure;
    bool answered = false;
    try {
        const Router::Match match = router.Find(isGet, *path);
        if (match.kind == Router::Kind::kProxy) co_return co_await Proxy(stream, buffer, parser, match, id);
        if (match.kind == Router::Kind::kNone) {
            // Set before the write: once bytes may be out, a second answer would corrupt the
            // stream, so the catch rethrows and Serve ends the connection.
            answered = true;
            co_await SendStatus(stream, http::status::not_found, version, reusable, "404 page not found",
                                "text/plain");
            co_return reusable;
        }
        const Router::Fixed& fixed = *match.fixed;
        http::response<http::string_body> response(static_cast<http::status>(fixed.status), version);
        if (!fixed.contentType.empty()) response.set(http::field::content_type, fixed.contentType);
        if (!fixed.location.empty()) response.set(http::field::location, fixed.location);
        response.body() = fixed.body;
        response.keep_alive(reusable);
        response.prepare_payload();
        // Cleared after prepare_payload, so a HEAD for a 5000-byte page still says Content-Length:
        // 5000 and sends no body.
        if (method == http::verb::head) response.body().clear();
        answered = true;
        co_await http::async_write(stream, response, kUseAwaitable);
        co_return reusable;
    } catch (const std::exception&) {
        if (answered) throw;
        failure = std::current_exception();
    }
    // A failing handler ends its own request only: 500, and the report on the error output.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[Recovery] %s %s: %s\n", std::string(request.method_string()).c_str(),
                     std::string(target).c_str(), e.what());
    }
    co_await SendStatus(stream, http::status::internal_server_error, version, false);
    co_return false;
}

// Forwards one request to the instance; the result says whether the client connection can take
// another. The incoming message itself is edited and relayed, so header values needed later are
// copied out before the edits.
asio::awaitable<bool> ServerHandler::Impl::Proxy(beast::tcp_stream& client, beast::flat_buffer& buffer,
                                                 RequestParser& parser, const Router::Match& match,
                                                 std::uint64_t id) {
    auto& request = parser.get();
    const unsigned version = request.version();
    // Read before RemoveHopByHop erases Connection; after that an HTTP/1.1 "Connection: close"
    // would read as keep-alive.
    const bool keepAlive = request.keep_alive();
    const bool headRequest = request.method() == http::verb::head;
    devices::Result<devices::Device> device = router.Store()->GetDevice(match.devid);
    if (device.error || device.value.HttpPort == 0) {
        plog::Level(logcore::kWarn, "Device proxy: unknown device %s", GoQuoted(match.devid).c_str());
        co_await SendStatus(client, http::status::not_found, version, keepAlive && parser.is_done(),
                            kNotFoundJson, "application/json; charset=utf-8");
        co_return keepAlive&& parser.is_done();
    }
    const std::string targetHost = "127.0.0.1:" + std::to_string(device.value.HttpPort);

    // The outgoing request is the incoming one rewritten in place.
    const bool upgrade = IsUpgrade(request);
    const std::string upgradeTo(request[http::field::upgrade]);
    // Saved because RemoveHopByHop erases Transfer-Encoding; set again below so the serializer
    // frames the body as chunks.
    const bool chunked = request.chunked();
    const std::string incomingHost(request[http::field::host]);
    const std::string incomingFor(request["X-Forwarded-For"]);
    // The manager is always the first hop: what a client claims about earlier hops is dropped.
    request.erase("X-Forwarded-Prefix");
    request.erase("X-Forwarded-Proto");
    const std::string scheme = ginutils::RequestScheme(request, false);
    RemoveHopByHop(request);
    for (const char* name : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"})
        request.erase(name);
    if (chunked) request.chunked(true);
    if (upgrade) {
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::upgrade, upgradeTo);
    }
    beast::error_code ignored;
    const std::string clientAddress = client.socket().remote_endpoint(ignored).address().to_string();
    request.set("X-Forwarded-For", incomingFor.empty() ? clientAddress : incomingFor + ", " + clientAddress);
    ginutils::SetForwardedHost(request, incomingHost);
    ginutils::SetForwardedProto(request, scheme);
    ginutils::SetForwardedPrefix(request, "/dev/" + match.devid);
    request.set(http::field::host, targetHost);
    const std::string_view oldTarget = request.target();
    const std::size_t query = oldTarget.find('?');
    std::string newTarget = EncodePath(match.any);
    // For "/dev/a1/x?y=1", `any` is "/x" and "?y=1" is appended; a bare "?" at the end is dropped.
    if (query != std::string_view::npos && query + 1 < oldTarget.size()) newTarget += oldTarget.substr(query);
    request.target(newTarget);

    // On the client's strand, so one closing function can close both streams.
    beast::tcp_stream upstream(client.get_executor());
    Retrack(id, [&client, &upstream] {
        client.close();
        upstream.close();
    });
    // Close must not reach the upstream stream once this frame has left it.
    struct Restore {
        Impl& impl;
        std::uint64_t id;
        beast::tcp_stream& client;
        // `restore` is declared after `upstream`, so it is destroyed first, whether on return, on
        // an exception or when the context destroys a suspended frame.
        ~Restore() {
            impl.Retrack(id, [&client = client] { client.close(); });
        }
    } restore{*this, id, client};
    ResponseParser response;
    response.body_limit(boost::none);
    // A HEAD answer may state a length that no body follows; without skip the parser would wait
    // for those bytes.
    if (headRequest) response.skip(true);
    beast::flat_buffer upstreamBuffer;
    bool started = false;  // whether the client has been sent anything
    try {
        upstream.expires_after(settings.writeTimeout);
        co_await upstream.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                                      static_cast<std::uint16_t>(device.value.HttpPort)),
                                        kUseAwaitable);
        co_await Relay<true>(client, buffer, parser, upstream);
        co_await http::async_read_header(upstream, upstreamBuffer, response, kUseAwaitable);
        auto& answer = response.get();
        if (upgrade && answer.result() == http::status::switching_protocols) {
            // Asking for "websocket" and getting "WebSocket" passes; another protocol ends as a
            // 502, as the client has been sent nothing yet.
            if (!EqualFold(answer[http::field::upgrade], upgradeTo))
                throw std::runtime_error("backend tried to switch protocol " +
                                         std::string(answer[http::field::upgrade]) + " after asking for " +
                                         upgradeTo);
            started = true;
            // The fields are copied before any removal, as the client needs Connection and Upgrade
            // to complete the switch.
            http::response<http::empty_body> switching(answer.result(), answer.version());
            for (auto& field : answer)
                switching.insert(field.name_string(), field.value());
            co_await http::async_write(client, switching, kUseAwaitable);
            co_await Tunnel(client, buffer, upstream, upstreamBuffer);
            co_return false;
        }
        const bool answerChunked = answer.chunked();
        const bool mayHaveBody = !headRequest && answer.result_int() >= 200 &&
                                 answer.result() != http::status::no_content &&
                                 answer.result() != http::status::not_modified;
        RemoveHopByHop(answer);
        // An answer with no length ends where the instance closes; sent as chunks, its end is
        // visible to the client and the connection can stay open.
        if (answerChunked || (mayHaveBody && !answer.has_content_length())) answer.chunked(true);
        // By now Relay has read the whole request body, so a POST leaves the connection reusable
        // here.
        const bool reusable = keepAlive && parser.is_done();
        answer.keep_alive(reusable);
        started = true;
        co_await Relay<false>(upstream, upstreamBuffer, response, client);
        co_return reusable;
    } catch (const std::exception& e) {
        // Once the client has had part of the answer, the connection can only be cut.
        if (!started)
            plog::Level(logcore::kWarn, "Device proxy %s (%s): %s", match.devid.c_str(), targetHost.c_str(),
                        e.what());
    }
    if (started) co_return false;
    co_await SendStatus(client, http::status::bad_gateway, version, false);
    co_return false;
}

// Once the instance has switched protocols: what either side sent past the headers goes over
// first, then raw bytes both ways until one side closes, free of the time-outs.
asio::awaitable<void> ServerHandler::Impl::Tunnel(beast::tcp_stream& client, beast::flat_buffer& clientBuffer,
                                                  beast::tcp_stream& upstream,
                                                  beast::flat_buffer& upstreamBuffer) {
    // The deadlines set in Exchange and Proxy are still running and would cut a long-lived tunnel.
    client.expires_never();
    upstream.expires_never();
    // Reading a header can take in bytes behind it, such as a first WebSocket frame; Pump does not
    // look at these buffers, so they would be lost.
    if (clientBuffer.size() > 0) {
        co_await asio::async_write(upstream, clientBuffer.data(), kUseAwaitable);
        clientBuffer.consume(clientBuffer.size());
    }
    if (upstreamBuffer.size() > 0) {
        co_await asio::async_write(client, upstreamBuffer.data(), kUseAwaitable);
        upstreamBuffer.consume(upstreamBuffer.size());
    }
    // Waits for both pumps, so neither still uses a stream when Proxy's frame lets go of it.
    co_await (Pump(client, upstream) && Pump(upstream, client));
}

ServerHandler::ServerHandler(Router router, ServerSettings settings)
    : impl_(std::make_unique<Impl>(std::move(router), settings)) {
    // Port 0 lets the system choose; the real number exists once bind has run and is read back
    // below.
    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->acceptor.open(loopback.protocol());
    impl_->acceptor.bind(loopback);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    impl_->port = impl_->acceptor.local_endpoint().port();
    Impl& impl = *impl_;
    const std::uint64_t acceptorId = impl.Track({impl.acceptor.get_executor(), [&impl] {
                                                     beast::error_code ignored;
                                                     impl.acceptor.close(ignored);
                                                 }});
    asio::co_spawn(
        impl.acceptor.get_executor(),
        [&impl, acceptorId]() -> asio::awaitable<void> {
            co_await impl.Accept();
            impl.Untrack(acceptorId);
        },
        asio::detached);
    // Started after the spawn, since run returns at once when there is no work.
    // hardware_concurrency may give 0; four is the least used.
    const unsigned count = std::max(4u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i)
        impl.threads.emplace_back([&impl] { impl.io.run(); });
}

ServerHandler::~ServerHandler() {
    Close();
}

std::string ServerHandler::Address() const {
    return "127.0.0.1:" + std::to_string(impl_->port);
}

std::uint16_t ServerHandler::Port() const {
    return impl_->port;
}

void ServerHandler::Close() {
    std::unique_lock lock(impl_->mutex);
    if (impl_->threads.empty()) return;
    impl_->closed = true;
    for (auto& [id, entry] : impl_->tracked) {
        // The entry is looked up when the handler runs, not now: by then Proxy may have changed
        // the closing function or the connection may have ended.
        asio::post(entry.executor, [impl = impl_.get(), id = id] {
            std::function<void()> close;
            {
                std::lock_guard inner(impl->mutex);
                auto found = impl->tracked.find(id);
                if (found == impl->tracked.end()) return;
                close = found->second.close;
            }
            close();
        });
    }
    // Every connection ends once its sockets are closed; a bounded wait keeps a stuck one from
    // holding teardown.
    impl_->drained.wait_for(lock, std::chrono::seconds(2), [this] { return impl_->tracked.empty(); });
    // wait_for gave the lock up while waiting, so the handlers and Untrack could take it; it is
    // released for good before the joins, as a running thread may still need it to finish.
    lock.unlock();
    // Makes run return even with connections left; their frames are destroyed with the context.
    impl_->io.stop();
    for (auto& thread : impl_->threads)
        thread.join();
    impl_->threads.clear();
}

}  // namespace tolm
