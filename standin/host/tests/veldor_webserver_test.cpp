// The processing library's web servers on 127.0.0.1, through its C interface alone: the status
// page on the HTTP port, the JSON commands over the WebSocket "/wsorvane", the status bits, a
// port that cannot be bound, the stop of a server with a connection open, the login rule of an
// account, and HTTPS with a certificate made for the test.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <string>

#include "platform/environment.h"
#include "platform/loopback_socket.h"
#include "veldor_api.h"
#include "free_port.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using veldor::testing::Api;
using veldor::testing::Client;
using veldor::testing::Library;
using veldor::testing::Params;

// Gives the numeric loopback endpoint for a port, so connecting needs no name lookup.
tcp::endpoint Loopback(std::uint16_t port) {
    return {asio::ip::make_address_v4("127.0.0.1"), port};
}

// Works on a plain TCP socket and on a TLS stream alike, since it needs only blocking reads and
// writes; the caller connects first and, for TLS, does the handshake. The calls take no error
// code, so a broken connection throws and fails the test.
template <class Stream>
http::response<http::string_body> Get(Stream& stream, const std::string& target) {
    // 11 is Beast's notation for HTTP/1.1, which requires the Host field set next.
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1");
    // Asks the server to close after the answer, because a connection carries just one request
    // here.
    request.keep_alive(false);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response;
}

// Opens a new connection for each request. All calls block, so the io_context is needed to
// construct the socket but is never run.
http::response<http::string_body> PlainGet(std::uint16_t port, const std::string& target) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(Loopback(port));
    return Get(socket, target);
}

// A WebSocket client of "/wsorvane": one command, one answer.
class Socket {
  public:
    // The TCP connection must stand before the WebSocket upgrade is sent over it. Either step
    // throws on failure, so a constructed Socket is ready for commands.
    explicit Socket(std::uint16_t port) : ws_(ioc_) {
        ws_.next_layer().connect(Loopback(port));
        ws_.handshake("127.0.0.1", "/wsorvane");
    }
    // Sends the JSON as one text message and blocks until one whole message is back. Whatever
    // message arrives next counts as the answer, so commands must alternate strictly with answers.
    std::string Command(const std::string& json) {
        ws_.text(true);
        ws_.write(asio::buffer(json));
        beast::flat_buffer buffer;
        ws_.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
    // For calls that Command does not cover, such as a read that reports its error instead of
    // throwing.
    websocket::stream<tcp::socket>& stream() { return ws_; }

  private:
    // Declared before the stream that refers to it, so it is built first and destroyed last.
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
};

// Gives each test a running instance in its own temporary folder. Servers opened through Start are
// remembered and stopped before the instance goes; a test that opens one directly must add its id
// to servers_ or stop it itself.
class VeldorWebServer : public ::testing::Test {
  protected:
    void SetUp() override {
        params_.Set("VELDOR_PLUGINS", "");
        inst_ = std::make_unique<veldor::testing::Instance>(
            api_, api_.InitProcess3("", "", "", "", host::testing::Utf8(folder_.path()).c_str(),
                                    params_.get(), 64));
        // A fatal failure here skips the test body but still runs TearDown, which copes with an
        // empty list of servers.
        ASSERT_NE(inst_->get(), nullptr);
        inst_->StartUpdate();
        ASSERT_EQ(api_.WaitUpdateThreadReady(inst_->get(), 5000), 0);
        // The angle brackets are deliberate: the status page must escape them, while the JSON
        // answers must return them unchanged.
        Client(api_, inst_->get()).Json(R"({ "set": { "processorname":"Studio <1>"}})");
    }
    void TearDown() override {
        // Servers stop first, since they were started with a pointer to the instance that is
        // released afterwards.
        for (VeldorServerId id : servers_)
            api_.Webserver_Stop(id, 1000);
        inst_.reset();
    }
    // A port of 0 leaves that protocol out. An id of -1 means that no server started, so it is
    // returned to the test but not kept for TearDown.
    VeldorServerId Start(std::uint32_t http, std::uint32_t https) {
        const VeldorServerId id = api_.Webserver(http, https, inst_->get());
        if (id != -1) servers_.push_back(id);
        return id;
    }

    const Api& api_ = Library();
    // Members are destroyed in reverse order, so the folder and the parameters outlive the
    // instance created from them.
    testing_support::TempFolder folder_{"quiral-veldor-web"};
    Params params_{api_};
    std::unique_ptr<veldor::testing::Instance> inst_;
    std::vector<VeldorServerId> servers_;
};

TEST_F(VeldorWebServer, StatusPageAndCommandsOverTheWebSocket) {
    const std::uint16_t port = testing_support::FreePort();
    const VeldorServerId id = Start(port, 0);
    ASSERT_NE(id, -1);
    EXPECT_EQ(api_.Webserver_Status(id), VELDOR_WEBSERVER_HTTP);

    const auto page = PlainGet(port, "/");
    EXPECT_EQ(page.result(), http::status::ok);
    // The name set in SetUp appears in its escaped form, so "<1>" cannot act as markup.
    EXPECT_NE(page.body().find("<h1>Studio &lt;1&gt;</h1>"), std::string::npos) << page.body();
    EXPECT_EQ(PlainGet(port, "/elsewhere").result(), http::status::not_found);

    Socket socket(port);
    EXPECT_EQ(socket.Command(R"({"get":{"processorname":null}})"),
              R"({"get":{"processorname":"Studio <1>"}})");
    // Commands on one connection act on the same instance: the false set here is what the "change"
    // below must report.
    EXPECT_EQ(socket.Command(R"({"set":{"settings":{"general":{"operate":false}}}})"),
              R"({"OK":{"command":"set"}})");
    EXPECT_EQ(socket.Command(R"({"change":{"settings":{"general":{"operate":null}}}})"),
              R"({"change":{"settings":{"general":{"operate":false}}}})");
    // rfind with position 0 matches only at the start, so this checks the kind of answer and
    // leaves the message text open.
    EXPECT_EQ(socket.Command("no json").rfind(R"({"ERROR":)", 0), 0u);
    // Only the prefix is compared, as the hexadecimal value after it differs between runs.
    EXPECT_NE(api_.JournalText().find(R"(WebSocket 0x)"), std::string::npos);
}

TEST_F(VeldorWebServer, PortsThatCannotBeBound) {
    int error = 0;
    // Port 0 lets the system choose; localPort then reads the number back. The socket stays open
    // to keep that port occupied while the servers below try to start.
    const platform::SocketHandle taken =
        platform::listenTcp(platform::IpAddress::loopback(platform::IpAddress::Family::kIpv4), 0, &error);
    ASSERT_NE(taken, platform::kNoSocket);
    const std::uint16_t busy = platform::localPort(taken);
    EXPECT_EQ(Start(busy, 0), -1) << "no port binds";
    EXPECT_EQ(Start(0, 0), -1);
    // HTTPS without a certificate: only the HTTP port listens.
    ASSERT_TRUE(platform::setEnvironment("SSL_CERTIFICATE_PATH", std::nullopt));
    // One listening port is enough for a valid id, so a caller learns from the status bits, not
    // from the id, that HTTPS is absent.
    const VeldorServerId id = Start(testing_support::FreePort(), busy);
    ASSERT_NE(id, -1);
    EXPECT_EQ(api_.Webserver_Status(id), VELDOR_WEBSERVER_HTTP);
    platform::closeSocket(taken);

    EXPECT_EQ(api_.Webserver_tcp2(0, 0, "0.0.0.0", 0, params_.get()), -1) << "loopback only";
    // Even with a free port and a live instance, this entry point is expected to yield no server.
    EXPECT_EQ(api_.Webserver_tcp(testing_support::FreePort(), inst_->get()), -1);
    // An id that was never handed out gives -1, which cannot be confused with a set of status
    // bits.
    EXPECT_EQ(api_.Webserver_Status(424242), -1);
    EXPECT_EQ(api_.Webserver_Stop(424242, 10), -1);
}

TEST_F(VeldorWebServer, AServerOfNoInstance) {
    const std::uint16_t port = testing_support::FreePort();
    const VeldorServerId id = api_.Webserver_tcp2(port, 0, "127.0.0.1", 0, params_.get());
    ASSERT_NE(id, -1);
    // This server did not come from Start, so its id is added by hand for TearDown to stop.
    servers_.push_back(id);
    EXPECT_NE(PlainGet(port, "/").body().find("No instance"), std::string::npos);
    Socket socket(port);
    EXPECT_EQ(socket.Command(R"({"get":null})"), R"({"ERROR":{"command":"get","message":"no instance"}})");
}

TEST_F(VeldorWebServer, StopEndsTheServerAndItsConnections) {
    const std::uint16_t port = testing_support::FreePort();
    // Bypasses Start because the test stops the server itself; TearDown would otherwise stop the
    // same id again.
    const VeldorServerId id = api_.Webserver(port, 0, inst_->get());
    ASSERT_NE(id, -1);
    Socket socket(port);
    // A completed exchange proves that the server is serving this connection before the stop is
    // tried.
    ASSERT_EQ(socket.Command(R"({"get":{"processorname":null}})").rfind(R"({"get":)", 0), 0u);
    // Emptied so that the entry found below can come only from the stop that follows.
    api_.VeldorStandin_ClearJournal();
    EXPECT_EQ(api_.Webserver_Stop(id, 1000), 0);
    // The closing newline is part of the match, so a timeout of 10000 would not pass for 1000.
    EXPECT_NE(api_.JournalText().find("Webserver_Stop - " + std::to_string(id) + " 1000\n"),
              std::string::npos);
    EXPECT_EQ(api_.Webserver_Status(id), -1);
    beast::flat_buffer buffer;
    beast::error_code ec;
    // Blocks until the server's end closes; with an error code passed, that end is a result to
    // check and not an exception.
    socket.stream().read(buffer, ec);
    EXPECT_TRUE(ec) << "the connection was closed";
    asio::io_context ioc;
    tcp::socket again(ioc);
    again.connect(Loopback(port), ec);
    EXPECT_TRUE(ec) << "nothing listens any more";
}

TEST_F(VeldorWebServer, LoginRuleOfTheAccount) {
    const std::uint16_t port = testing_support::FreePort();
    ASSERT_NE(Start(port, 0), -1);
    Client local(api_, inst_->get());
    // Sets up the account through the in-process client, which works even when an account already
    // exists. The second call, without "unlogged_access", must take away the reading right that
    // the first one gave.
    auto setup = [&](bool unlogged) {
        // The final "}}}" closes "init", "_auth" and the outer object; the optional member has to
        // go in before it.
        const std::string command =
            std::string(R"({"_auth":{"init":{"setup_account":{"user":"admin","secret_clear":"pw"},)") +
            R"("setup_is_admin":true)" + (unlogged ? R"(,"unlogged_access":"v")" : "") + "}}}";
        ASSERT_EQ(local.Json(command), R"({"OK":{"command":"_auth"}})");
    };
    const std::string read = R"({"get":{"processorname":null}})";
    const std::string write = R"({"set":{"processorname":"x"}})";
    {
        // Each block opens its own connection, so none relies on a login made in an earlier one.
        Socket socket(port);
        EXPECT_EQ(socket.Command(read).rfind(R"({"get":)", 0), 0u) << "no account: everything passes";
    }
    setup(true);
    {
        Socket socket(port);
        EXPECT_EQ(socket.Command(read).rfind(R"({"get":)", 0), 0u) << "unlogged reads";
        EXPECT_EQ(socket.Command(write), R"({"FORBIDDEN":{"command":"set"}})");
        // Not everything under "_auth" is open without a login: "get" and "login" are answered,
        // but "init" is refused like a write.
        EXPECT_EQ(socket.Command(R"({"_auth":{"init":{"setup_account":null}}})"),
                  R"({"FORBIDDEN":{"command":"_auth"}})");
        const std::string info = socket.Command(R"({"_auth":{"get":null}})");
        EXPECT_NE(info.find(R"("account":true)"), std::string::npos);
        // The account can be queried, but the answer must not contain its password.
        EXPECT_EQ(info.find("pw"), std::string::npos);
        EXPECT_EQ(socket.Command(R"({"_auth":{"login":{"user":"admin","secret_clear":"wrong"}}})"),
                  R"({"ERROR":{"command":"_auth","message":"Wrong user or password"}})");
        // A failed login leaves the connection with the rights it had before.
        EXPECT_EQ(socket.Command(write), R"({"FORBIDDEN":{"command":"set"}})");
        EXPECT_EQ(socket.Command(R"({"_auth":{"login":{"user":"admin","secret_clear":"pw"}}})"),
                  R"({"OK":{"command":"_auth"}})");
        // The same command passes on the same connection once logged in. It also renames the
        // processor to "x", which the last block reads back.
        EXPECT_EQ(socket.Command(write), R"({"OK":{"command":"set"}})");
    }
    setup(false);
    {
        Socket socket(port);
        EXPECT_EQ(socket.Command(read), R"({"FORBIDDEN":{"command":"get"}})")
            << "without unlogged access nothing passes";
        EXPECT_EQ(socket.Command(R"({"change":null})"), R"({"FORBIDDEN":{"command":"change"}})");
        // The password is right but the user is unknown, so both must match.
        EXPECT_EQ(socket.Command(R"({"_auth":{"login":{"user":"root","secret_clear":"pw"}}})")
                      .rfind(R"({"ERROR":)", 0),
                  0u);
        EXPECT_EQ(socket.Command(R"({"_auth":{"login":{"user":"admin","secret_clear":"pw"}}})"),
                  R"({"OK":{"command":"_auth"}})");
        EXPECT_EQ(socket.Command(read), R"({"get":{"processorname":"x"}})");
    }
    EXPECT_EQ(local.Json(write), R"({"OK":{"command":"set"}})") << "the caller's own clients need no login";
}

// A throwaway self-signed certificate for 127.0.0.1 and its key, as PEM files.
struct Certificate {
    fs::path certificate;
    fs::path key;
    // The same text as in the certificate file, kept so that a client can trust it without reading
    // the file.
    std::string pem;
};

// Builds the certificate in memory with OpenSSL, signs it with its own key and writes both to the
// folder, which must exist and outlive the server's start.
Certificate MakeCertificate(const fs::path& folder) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from a minute ago until an hour from now, in seconds relative to the current time.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    // This points into the certificate and is not freed separately. Using the same name as issuer
    // below makes the certificate self-signed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // Signing comes last because the signature covers the fields set above; a later change would
    // invalidate it.
    X509_sign(cert.get(), key.get(), EVP_sha256());
    // Runs a PEM writer against a memory buffer. The data pointer belongs to that buffer, so the
    // text is copied into a string before the buffer is freed.
    auto pem = [](auto write) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        write(bio.get());
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, std::size_t(size));
    };
    Certificate made;
    made.pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
    // No cipher and no passphrase: the key is written unencrypted, so it can be loaded without a
    // prompt.
    const std::string keyPem =
        pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    made.certificate = folder / "cert.pem";
    made.key = folder / "key.pem";
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // server opens it.
    std::ofstream(made.certificate, std::ios::binary) << made.pem;
    std::ofstream(made.key, std::ios::binary) << keyPem;
    fs::permissions(made.key, fs::perms::owner_read | fs::perms::owner_write);
    return made;
}

TEST_F(VeldorWebServer, HttpsWithTheCertificateTheSettingsName) {
    testing_support::TempFolder certs("quiral-veldor-tls");
    const Certificate made = MakeCertificate(certs.path());
    ASSERT_TRUE(platform::setEnvironment("SSL_CERTIFICATE_PATH", host::testing::Utf8(made.certificate)));
    ASSERT_TRUE(platform::setEnvironment("SSL_PRIVATE_PATH", host::testing::Utf8(made.key)));
    const std::uint16_t httpPort = testing_support::FreePort();
    const std::uint16_t httpsPort = testing_support::FreePort();
    const VeldorServerId id = Start(httpPort, httpsPort);
    // Read only when a server starts: the settings may go right after.
    ASSERT_TRUE(platform::setEnvironment("SSL_CERTIFICATE_PATH", std::nullopt));
    ASSERT_TRUE(platform::setEnvironment("SSL_PRIVATE_PATH", std::nullopt));
    // Checked only after both variables are cleared, so a failed start does not leave them set for
    // later tests in the process.
    ASSERT_NE(id, -1);
    EXPECT_EQ(api_.Webserver_Status(id), VELDOR_WEBSERVER_HTTP | VELDOR_WEBSERVER_HTTPS);

    ssl::context tls(ssl::context::tls_client);
    // The self-signed certificate acts as its own authority. With peer verification on, the
    // handshake succeeds only if the server presents a certificate that chains to it.
    tls.add_certificate_authority(asio::buffer(made.pem));
    tls.set_verify_mode(ssl::verify_peer);
    asio::io_context ioc;
    {
        beast::ssl_stream<tcp::socket> stream(ioc, tls);
        stream.next_layer().connect(Loopback(httpsPort));
        stream.handshake(ssl::stream_base::client);
        const auto page = Get(stream, "/");
        EXPECT_EQ(page.result(), http::status::ok);
        EXPECT_NE(page.body().find("Studio &lt;1&gt;"), std::string::npos);
    }
    {
        // Three layers, brought up from the bottom: TCP connect, TLS handshake, then the WebSocket
        // upgrade inside the encrypted stream.
        websocket::stream<beast::ssl_stream<tcp::socket>> ws(ioc, tls);
        beast::get_lowest_layer(ws).connect(Loopback(httpsPort));
        ws.next_layer().handshake(ssl::stream_base::client);
        ws.handshake("127.0.0.1", "/wsorvane");
        ws.text(true);
        // The temporary string lives until the end of the statement, which is long enough because
        // the write blocks until all is sent.
        ws.write(asio::buffer(std::string(R"({"get":{"processorname":null}})")));
        beast::flat_buffer buffer;
        ws.read(buffer);
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"get":{"processorname":"Studio <1>"}})");
    }
    EXPECT_EQ(api_.Webserver_Stop(id, 1000), 0);
    // Already stopped above, so TearDown must not stop it again.
    servers_.clear();
    EXPECT_EQ(api_.Webserver_Status(id), -1);
}

}  // namespace
