// The manager's HTTP server over real sockets on 127.0.0.1: the routes over an archive made here
// and over the embedded one, the Host and Origin checks, the header limit, the read time-out, a
// failing handler, and the instance proxy against the scriptable fake instance server (a page, a
// POST body, the forwarded-header table, a WebSocket tunnel that Close ends, 404 and 502).

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#if defined(TOLM_FAKE_INSTANCE_SERVER)
// Has to stand before the Boost.Process header, which reads it to choose std::filesystem over
// Boost's own library.
#define BOOST_PROCESS_USE_STD_FS 1
#include <boost/process/v2/popen.hpp>
#endif
#include <rapidjson/document.h>
#include <zip.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/lookup_store.h"
#include "ginutils/static_files.h"
#include "platform/dynlib.h"
#include "platform/utf8_path.h"
#include "temp_folder.h"
#include "tolmserver/http_server.h"
#include "veldor/veldor_abi.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// --- The instance store: a fixed list, or one whose look-up fails.
class FakeStore : public devices::testing::LookupStore {
  public:
    // Adds a device or replaces the one with the same id. The lock is needed because the server
    // looks devices up on another thread while a test changes the list.
    void Put(const std::string& id, std::uint32_t port) {
        std::lock_guard lock(mutex_);
        devices_[id] =
            devices::Device{.UUID = id, .Name = id, .AdminPassword = {}, .Groups = {}, .HttpPort = port};
    }
    // Atomic because GetDevice reads it before taking the lock, while a test may switch it with
    // the server running.
    std::atomic<bool> throws = false;

    // Has three outcomes for the server to handle: an exception, an error result for an unknown
    // id, and a copy of the device. The copy stays valid when Put later replaces the entry.
    devices::Result<devices::Device> GetDevice(const std::string& id) const override {
        if (throws) throw std::runtime_error("store broken");
        std::lock_guard lock(mutex_);
        auto found = devices_.find(id);
        if (found == devices_.end()) return {{}, winregistry::Error("Device \"" + id + "\" not found")};
        return {found->second, std::nullopt};
    }

  private:
    // Mutable so that the const GetDevice can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, devices::Device> devices_;
};

// Packs name and content pairs into a zip archive in memory and returns its bytes. Calls are not
// checked one by one, so a failure here shows up in the test that uses the archive.
std::vector<std::byte> MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    // Closing the archive gives up one reference to the source. This extra one keeps the buffer
    // alive so that the finished bytes can be read from it, and zip_source_free releases it at the
    // end.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    // The last argument 0 leaves ownership of the data with the caller, and libzip reads it no
    // earlier than it needs to. The strings in entries therefore have to live until zip_close has
    // written the archive.
    for (auto& [name, data] : entries)
        zip_file_add(archive, name.c_str(), zip_source_buffer(archive, data.data(), data.size(), 0), 0);
    zip_close(archive);
    zip_source_open(buffer);
    // The size is found by seeking to the end and asking for the position; the second seek goes
    // back so that the read starts at the first byte.
    zip_source_seek(buffer, 0, SEEK_END);
    std::vector<std::byte> bytes(static_cast<std::size_t>(zip_source_tell(buffer)));
    zip_source_seek(buffer, 0, SEEK_SET);
    zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return bytes;
}

// Page data with a title that holds " - ", so that Title and TitleAbout differ, and with both
// lists empty, which keeps the catalogue out of these tests.
tolm::DataProvider TestPage() {
    tolm::ProductInfo product = tolm::builtInProductInfo();
    product.Title = "QUIRAL VELDOR.NX (Driver Mode) - Administrator";
    return tolm::MakeDataProvider(product, {.Theme = "round_dark", .RefreshRate = 50}, true, {}, {});
}

const std::vector<std::pair<std::string, std::string>> kArchive = {
    {"templates/index.html", "<h1>{{Title}}</h1><p>{{{TitleAbout}}}</p>{{> base}}"},
    {"templates/base.html", "<script>var TITLE_ABOUT = {{{Json.TitleAbout}}};</script>"},
    {"static/js/base.js", "var base = 1;"},
    {"static/help.html", "<p>not served</p>"},
    {"static/css/layout.css", "body {}"},
};

// What a test looks at in a response. Header names are kept as received and looked up
// case-sensitively, and of a repeated header the last value remains.
struct Answer {
    unsigned status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

// One request on a connection of its own.
Answer Fetch(std::uint16_t port, http::verb method, const std::string& target,
             std::map<std::string, std::string> headers = {}, std::string body = {}) {
    // Works synchronously and reports trouble by exception: a refused connection or a broken
    // answer ends the calling test. The target goes out as given, so callers write the escapes
    // themselves.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    http::request<http::string_body> request(method, target, 11);
    // Set before the caller's headers, because set replaces a field of the same name. A test can
    // thus send another Host simply by passing one.
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (auto& [name, value] : headers)
        request.set(name, value);
    request.body() = std::move(body);
    // Adds the Content-Length. A POST gets it even with an empty body, so the server knows that no
    // body follows; a GET without a body goes out without it.
    if (!request.body().empty() || method == http::verb::post) request.prepare_payload();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    Answer answer{response.result_int(), {}, response.body()};
    for (auto& field : response)
        answer.headers[std::string(field.name_string())] = std::string(field.value());
    return answer;
}

// Whether the server ends the connection (end of stream or reset) after these bytes, without an answer.
bool CutWithoutAnswer(std::uint16_t port, const std::string& bytes) {
    // The read blocks until a byte arrives or the connection ends. An answer gives n == 1 and so
    // false; an end of stream or a reset gives n == 0 with an error set. There is no time limit
    // here, so the server has to be the one that ends the connection.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    asio::write(socket, asio::buffer(bytes));
    char c;
    beast::error_code error;
    const std::size_t n = socket.read_some(asio::buffer(&c, 1), error);
    return n == 0 && error;
}

// Base of the tests that need a running server. The store belongs to the fixture because the
// router refers to it: a server held by a test body or by a derived fixture is destroyed before
// store_ is.
class ServerTest : public ::testing::Test {
  protected:
    // Packs the archive, builds the router and starts a server over it. The archive bytes end with
    // this call, so the router must hold its own copy of whatever it serves later. Tests ask the
    // returned handler for its port.
    std::unique_ptr<tolm::ServerHandler> Start(
        const std::vector<std::pair<std::string, std::string>>& archive, tolm::ServerSettings settings = {}) {
        auto bytes = MakeZip(archive);
        return std::make_unique<tolm::ServerHandler>(tolm::BuildRouter(bytes, store_, TestPage()), settings);
    }
    FakeStore store_;
};

// Sends a table of requests to one server, each on a fresh connection, so no case depends on the
// one before it.
TEST_F(ServerTest, Routes) {
    auto server = Start(kArchive);
    const std::uint16_t port = server->Port();
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* what;
        http::verb method;
        std::string target;
        std::map<std::string, std::string> headers;
        unsigned status;
        std::string body;  // expected body, when not empty
    };
    const Case cases[] = {
        {"the page",
         http::verb::get,
         "/",
         {},
         200,
         "<h1>QUIRAL VELDOR.NX (Driver Mode) - Administrator</h1><p>QUIRAL VELDOR.NX (Driver Mode)"
         "<br>Administrator</p><script>var TITLE_ABOUT = \"QUIRAL VELDOR.NX (Driver "
         "Mode)\\u003cbr>Administrator\";"
         "</script>"},
        {"the page by its file name", http::verb::get, "/index.html", {}, 301, ""},
        {"a static file", http::verb::get, "/js/base.js", {}, 200, "var base = 1;"},
        {"a static file, escaped", http::verb::get, "/css/%6cayout.css", {}, 200, "body {}"},
        {"paths are case-sensitive", http::verb::get, "/JS/base.js", {}, 404, "404 page not found"},
        {"an .html file below static", http::verb::get, "/help.html", {}, 404, ""},
        {"a template", http::verb::get, "/templates/index.html", {}, 404, ""},
        {"the page takes GET only", http::verb::post, "/", {}, 404, ""},
        {"localhost is the listener too",
         http::verb::get,
         "/",
         {{"Host", "localhost:" + std::to_string(port)}},
         200,
         ""},
        {"a foreign Host",
         http::verb::get,
         "/",
         {{"Host", "attacker.example:" + std::to_string(port)}},
         421,
         ""},
        {"another port", http::verb::get, "/", {{"Host", "127.0.0.1:1"}}, 421, ""},
        {"a foreign Origin on a read",
         http::verb::get,
         "/js/base.js",
         {{"Origin", "http://attacker.example"}},
         200,
         ""},
        {"the own Origin on a change", http::verb::post, "/dev/none/x", {{"Origin", self}}, 404, ""},
        {"a foreign Origin on a change",
         http::verb::post,
         "/dev/none/x",
         {{"Origin", "http://attacker.example"}},
         403,
         ""},
        {"a foreign Origin on an upgrade",
         http::verb::get,
         "/dev/none/wsorvane",
         {{"Origin", "http://attacker.example"},
          {"Connection", "Upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
         403,
         ""},
    };
    for (auto& c : cases) {
        Answer answer = Fetch(port, c.method, c.target, c.headers);
        EXPECT_EQ(answer.status, c.status) << c.what;
        // An empty expectation means that the body is not compared, not that it has to be empty.
        if (!c.body.empty()) {
            EXPECT_EQ(answer.body, c.body) << c.what;
        }
        // The lookup by [] yields an empty string for a missing header, so a redirect without
        // Location fails the comparison instead of throwing.
        if (c.status == 301) {
            EXPECT_EQ(answer.headers["Location"], "/") << c.what;
        }
    }
    EXPECT_EQ(Fetch(port, http::verb::get, "/js/base.js").headers["Content-Type"],
              "text/javascript; charset=utf-8");
}

// Runs the server over the archive built into the program. The expected script is unpacked from
// that same archive, so the test keeps working when the interface files change.
TEST_F(ServerTest, EmbeddedArchiveServesThePageAndItsFiles) {
    auto embedded = ginutils::Raw_Zip_to_fs(tolm::EmbeddedWebArchive());
    // These have to stop the test on failure, since the last comparison reads the script with
    // at(), which throws for a missing entry.
    ASSERT_EQ(embedded.error, "");
    ASSERT_EQ(embedded.files.count("templates/index.html"), 1u);
    ASSERT_EQ(embedded.files.count("static/js/base.js"), 1u);
    tolm::ServerHandler server(tolm::BuildRouter(tolm::EmbeddedWebArchive(), store_, TestPage()));
    Answer page = Fetch(server.Port(), http::verb::get, "/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("QUIRAL VELDOR.NX (Driver Mode)<br>Administrator"), std::string::npos);
    Answer script = Fetch(server.Port(), http::verb::get, "/js/base.js");
    EXPECT_EQ(script.status, 200u);
    EXPECT_EQ(script.body, embedded.files.at("static/js/base.js").data);
}

// Bad input is reported by BuildRouter itself, before any server exists: once for bytes that are
// no archive, and once for a sound archive whose template opens a section without closing it.
TEST_F(ServerTest, BrokenArchiveOrTemplateStopsTheRouter) {
    const std::string garbage = "no zip";
    EXPECT_THROW(tolm::BuildRouter(std::as_bytes(std::span(garbage)), store_, TestPage()),
                 std::runtime_error);
    auto broken = MakeZip({{"templates/index.html", "{{#open}} never closed"}, {"static/a.js", ""}});
    EXPECT_THROW(tolm::BuildRouter(broken, store_, TestPage()), std::runtime_error);
}

// A request whose header block holds `size` bytes of extra fields, 8 KiB each; its answer's status.
unsigned StatusWithHeaders(std::uint16_t port, std::size_t size) {
    std::string request = "GET /js/base.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // One field is the name, ": ", 8170 letters and the line end: for "X-Big-0" that makes 7 + 2 +
    // 8170 + 2 = 8181 bytes, just short of 8 KiB. The loop rounds up, so a size of 2 << 20 gives
    // 256 fields and 512 << 10 gives 64.
    for (std::size_t i = 0; i * 8192 < size; ++i)
        request += "X-Big-" + std::to_string(i) + ": " + std::string(8170, 'a') + "\r\n";
    request += "\r\n";
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    // Takes the write's error without looking at it, and the read below overwrites it. What counts
    // is whether an answer can be read, even if the request was not sent to its end.
    beast::error_code error;
    asio::write(socket, asio::buffer(request), error);  // the server may stop reading early
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response, error);
    // Zero stands for no readable answer and matches no real status, so the caller's comparison
    // fails.
    return error ? 0 : response.result_int();
}

// About 2 MiB of headers are refused and about half a MiB passes, so the default limit has to lie
// between the two. The second request also shows that the server goes on after a refusal.
TEST_F(ServerTest, HeadersPastTheLimitAreRefused) {
    auto server = Start(kArchive);
    EXPECT_EQ(StatusWithHeaders(server->Port(), 2 << 20), 431u);
    EXPECT_EQ(StatusWithHeaders(server->Port(), 512 << 10), 200u);
}

TEST_F(ServerTest, SlowClientIsCutAtTheReadTimeOut) {
    // Just the read time-out is short. The write time-out is far longer, so a quick cut points to
    // the read side.
    auto server = Start(kArchive, {.readTimeout = std::chrono::milliseconds(250),
                                   .writeTimeout = std::chrono::milliseconds(10000),
                                   .headerLimit = 1048576});
    // Lacks the empty line that ends a header block, so the server keeps waiting for more until
    // its time runs out.
    const std::string partial =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->Port()) + "\r\n";
    EXPECT_TRUE(CutWithoutAnswer(server->Port(), partial));
    EXPECT_EQ(Fetch(server->Port(), http::verb::get, "/").status, 200u) << "the server keeps serving";
}

// The same path is asked for twice. With the flag set, the store's exception becomes a 500; with
// it cleared, the empty store gives the usual 404, which shows that the exception did not take the
// server down.
TEST_F(ServerTest, FailingHandlerAnswers500AndTheServerGoesOn) {
    auto server = Start(kArchive);
    store_.throws = true;
    EXPECT_EQ(Fetch(server->Port(), http::verb::get, "/dev/abc/").status, 500u);
    store_.throws = false;
    EXPECT_EQ(Fetch(server->Port(), http::verb::get, "/dev/abc/").status, 404u);
}

// Checks the shaping of the page data without a server. The lists are handed in out of order, so
// the expected order comes from the sort, and the middle plug-in holds the removed word twice. The
// line break in the title becomes a space in Title but stays in TitleAbout.
TEST(PageData, ListsAndTitle) {
    tolm::ProductInfo product = tolm::builtInProductInfo();
    product.Title = "Line one\nline two - Administrator";
    tolm::DataProvider page = tolm::MakeDataProvider(
        product, {.Theme = "square_white", .RefreshRate = 20}, false,
        {{"quiral.veldor.nx", "2.1"}, {"Alpha", "1.0"}, {"beta", "3"}},
        {{"QUIRAL Watermark", "1.2"}, {"QUIRAL Castrel QUIRAL Live", "4"}, {"Aux", "0.1"}});
    EXPECT_EQ(page.Title, "Line one line two - Administrator");
    EXPECT_EQ(page.TitleAbout, "Line one\nline two<br>Administrator");
    const std::vector<tolm::DataProviderProcess> processes = {
        {"ALPHA", "1.0"}, {"BETA", "3"}, {"QUIRAL.VELDOR.NX", "2.1"}};
    const std::vector<tolm::DataProviderPlugin> plugins = {
        {"Aux", "0.1"}, {"Castrel Live", "4"}, {"Watermark", "1.2"}};
    // Stops the test on a length mismatch, because the loop below indexes both lists by the
    // expected size.
    ASSERT_EQ(page.Processes.size(), processes.size());
    for (std::size_t i = 0; i < processes.size(); ++i) {
        EXPECT_EQ(page.Processes[i].Name, processes[i].Name);
        EXPECT_EQ(page.Processes[i].Version, processes[i].Version);
    }
    ASSERT_EQ(page.Plugins.size(), plugins.size());
    for (std::size_t i = 0; i < plugins.size(); ++i)
        EXPECT_EQ(page.Plugins[i].Name, plugins[i].Name);
    // Product and the VuInOut values come from builtInProductInfo, as the test changed nothing but
    // the title. Theme and RefreshRate come from the window settings passed in.
    EXPECT_EQ(page.Product, "VELDOR.NX TOLM");
    EXPECT_EQ(page.Theme, "square_white");
    EXPECT_EQ(page.RefreshRate, 20);
    EXPECT_EQ(page.VuInOut.Channels, "L|R");
    EXPECT_EQ(page.VuInOut.InValueWarnth, -9);
    EXPECT_FALSE(page.IsElevated);
}

// --- The proxy against the fake instance server, driven over its standard input and output.
#if defined(TOLM_FAKE_INSTANCE_SERVER)
namespace bp = boost::process::v2;

// Runs the fake instance server as a child process and speaks to it in lines of JSON. The
// constructor returns once the port is known and the value tree is acknowledged, so a test can
// send requests straight away.
class FakeInstance {
  public:
    FakeInstance() : process_(io_, TOLM_FAKE_INSTANCE_SERVER, std::vector<std::string>{}) {
        rapidjson::Document listening;
        // Passes over lines that are not an object with a "port" member. If the child ends early,
        // ReadLine throws at the end of its output, so this does not loop for ever.
        do {
            listening.Parse(ReadLine().c_str());
        } while (!listening.IsObject() || !listening.HasMember("port"));
        port_ = static_cast<std::uint16_t>(listening["port"].GetInt());
        // The tree goes over the control channel: a command-line argument with quotes in it does
        // not reach a Windows program as it was given.
        Control(R"({"op":"tree","tree":{"level":{"in":-12}}})");
    }
    ~FakeInstance() {
        // The order matters: the child runs until its input ends, so waiting first would block for
        // good.
        process_.get_stdin().close();  // end of input ends it
        process_.wait();
    }
    std::uint16_t Port() const { return port_; }

    // Sends a control line and waits for its acknowledgement; other events are passed over.
    void Control(const std::string& line) {
        // The wait makes the command take effect in order: a request sent after this call meets
        // the new state. The acknowledgement is found by its literal text, so the child has to
        // write it without spaces around the colon.
        asio::write(process_, asio::buffer(line + "\n"));
        while (ReadLine().find(R"("event":"ack")") == std::string::npos) {
        }
    }

  private:
    // Returns the next line without its line feed and blocks until there is one. read_until may
    // take in more than a line, and n counts up to and including the line feed. With "a\nb"
    // pending, n is 2, the line is "a" and "b" stays in pending_ for the next call.
    std::string ReadLine() {
        const std::size_t n = asio::read_until(process_, asio::dynamic_buffer(pending_), '\n');
        std::string line = pending_.substr(0, n - 1);
        pending_.erase(0, n);
        return line;
    }

    // Declared before process_, which is built on it and has to be destroyed first.
    asio::io_context io_;
    bp::popen process_;
    std::string pending_;
    std::uint16_t port_ = 0;
};
#endif

// Puts the proxy in front of a running fake instance. Where that program is not built, the stubs
// in the other branches let the test bodies compile, and SetUp skips them.
class ProxyTest : public ServerTest {
  protected:
    void SetUp() override {
#if defined(TOLM_FAKE_INSTANCE_SERVER)
        instance_ = std::make_unique<FakeInstance>();
        // The "#" in the id cannot stand in a request path as it is. Requests have to write
        // "dev%231", which tests that the id is decoded before the look-up.
        store_.Put("dev#1", instance_->Port());
        server_ = Start(kArchive);
        self_ = "127.0.0.1:" + std::to_string(server_->Port());
#else
        // Skipping in SetUp keeps the test body from running, so instance_ and server_ are not
        // used while empty.
        GTEST_SKIP() << "the fake instance server is built for Linux only";
#endif
    }

    // The echo of what the instance received.
    rapidjson::Document Echo(const Answer& answer) {
        // Parses the JSON in which the instance reports the method, target, headers and body it
        // received. The check does not stop the test, but it prints the raw body, which helps when
        // the answer was an error page.
        rapidjson::Document echo;
        echo.Parse(answer.body.c_str());
        EXPECT_TRUE(echo.IsObject()) << answer.body;
        return echo;
    }

#if defined(TOLM_FAKE_INSTANCE_SERVER)
    std::uint16_t InstancePort() const {
        return instance_->Port();
    }
    void Control(const std::string& line) {
        instance_->Control(line);
    }
    std::unique_ptr<FakeInstance> instance_;
#else
    std::uint16_t InstancePort() const {
        return 0;
    }
    void Control(const std::string&) {}
#endif
    // Declared after instance_, so the proxy goes away before the instance it forwards to.
    std::unique_ptr<tolm::ServerHandler> server_;
    std::string self_;
};

// The "/dev/dev%231" part is removed and the rest arrives still escaped: "%20" in the path stays
// "%20", and the query is passed on unchanged, with its "%2F" not turned into a slash.
TEST_F(ProxyTest, PageReachesTheInstanceAtTheRestOfThePath) {
    Answer answer = Fetch(server_->Port(), http::verb::get, "/dev/dev%231/some/p%20th?x=1&y=%2F");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    auto echo = Echo(answer);
    EXPECT_STREQ(echo["method"].GetString(), "GET");
    EXPECT_STREQ(echo["target"].GetString(), "/some/p%20th?x=1&y=%2F");
    EXPECT_EQ(answer.headers["Content-Type"], "application/json");
}

TEST_F(ProxyTest, PostBodiesArriveWhole) {
    // Puts a changing letter at every seventh position: "a" at 0, "h" at 7, "o" at 14. A block
    // that is lost, doubled or moved on the way then tends to alter the text, which 300000 equal
    // letters would show by length alone.
    std::string body(300000, 'x');
    for (std::size_t i = 0; i < body.size(); i += 7)
        body[i] = static_cast<char>('a' + i % 26);
    Answer sized = Fetch(server_->Port(), http::verb::post, "/dev/dev%231/upload", {}, body);
    ASSERT_EQ(sized.status, 200u);
    EXPECT_EQ(std::string(Echo(sized)["body"].GetString()), body);

    // A chunked body, sent as such by hand.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), server_->Port()});
    // Written by hand because Fetch sends a Content-Length. The chunks hold 5 and 6 bytes, "hello"
    // and " world", and the chunk of size 0 ends the body. The instance has to see one joined
    // body.
    const std::string request =
        "POST /dev/dev%231/upload HTTP/1.1\r\nHost: " + self_ +
        "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    ASSERT_EQ(response.result_int(), 200u);
    EXPECT_STREQ(Echo({200, {}, response.body()})["body"].GetString(), "hello world");
}

// Each case lists the headers that the client sends and those that the instance must see. Headers
// that are not listed are not checked.
TEST_F(ProxyTest, ForwardedHeaders) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> sent;
        std::map<std::string, std::string> arrived;  // "<none>": absent
    };
    const std::string quotedSelf = "host=\"" + self_ + "\";proto=http";
    // The client's X-Forwarded-For list is kept and the peer address is appended. The other
    // forwarding headers are replaced by the proxy's own values. Host becomes the instance's
    // address, while X-Forwarded-Host keeps the one the client asked for. The host in Forwarded is
    // quoted because it contains a colon. Keep-Alive is dropped, and so is X-Hop, since Connection
    // names it; X-End is neither and passes.
    const Case cases[] = {
        {"a plain request",
         {},
         {{"Host", "127.0.0.1:" + std::to_string(InstancePort())},
          {"X-Forwarded-For", "127.0.0.1"},
          {"X-Forwarded-Host", self_},
          {"X-Forwarded-Proto", "http"},
          {"X-Forwarded-Prefix", "/dev/dev#1"},
          {"Forwarded", quotedSelf}}},
        {"a client's own list of addresses",
         {{"X-Forwarded-For", "10.0.0.7"}},
         {{"X-Forwarded-For", "10.0.0.7, 127.0.0.1"}}},
        {"a client's claims about earlier hops",
         {{"X-Forwarded-Host", "attacker.example"},
          {"X-Forwarded-Proto", "https"},
          {"X-Forwarded-Prefix", "/outer"},
          {"Forwarded", "for=1.2.3.4;host=attacker.example"}},
         {{"X-Forwarded-Host", self_},
          {"X-Forwarded-Proto", "http"},
          {"X-Forwarded-Prefix", "/dev/dev#1"},
          {"Forwarded", quotedSelf}}},
        {"hop-by-hop headers",
         {{"Connection", "X-Hop"}, {"X-Hop", "1"}, {"Keep-Alive", "timeout=5"}, {"X-End", "kept"}},
         {{"X-Hop", "<none>"}, {"Keep-Alive", "<none>"}, {"X-End", "kept"}}},
    };
    for (auto& c : cases) {
        Answer answer = Fetch(server_->Port(), http::verb::get, "/dev/dev%231/", c.sent);
        ASSERT_EQ(answer.status, 200u) << c.what;
        auto echo = Echo(answer);
        const auto& headers = echo["headers"];
        for (auto& [name, value] : c.arrived) {
            auto found = headers.FindMember(name.c_str());
            const std::string got = found == headers.MemberEnd() ? "<none>" : found->value.GetString();
            EXPECT_EQ(got, value) << c.what << ": " << name;
        }
    }
}

// Separates two kinds of failure: no instance to ask, which is a 404, and an instance that is
// known but cannot be reached, which is a 502.
TEST_F(ProxyTest, UnknownInstanceOrNoPortIs404AndAFailingOneIs502) {
    // A port that nothing listens on: bound, then closed.
    std::uint16_t closed = 0;
    {
        asio::io_context io;
        // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
        // so a later connection to that port is refused.
        tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        closed = acceptor.local_endpoint().port();
    }
    store_.Put("noport", 0);
    store_.Put("down", closed);
    // The proxy's own 404 is JSON, unlike the plain text that an unknown path outside "/dev/"
    // gets.
    const std::string notFound = R"({"code":"PAGE_NOT_FOUND","message":"404 page not found"})";
    for (const char* target : {"/dev/unknown/wsorvane", "/dev/noport/"}) {
        Answer answer = Fetch(server_->Port(), http::verb::get, target);
        EXPECT_EQ(answer.status, 404u) << target;
        EXPECT_EQ(answer.body, notFound) << target;
    }
    Answer down = Fetch(server_->Port(), http::verb::get, "/dev/down/");
    EXPECT_EQ(down.status, 502u);
    EXPECT_EQ(down.body, "");
    // The look-up is made anew for each request.
    store_.Put("down", InstancePort());
    EXPECT_EQ(Fetch(server_->Port(), http::verb::get, "/dev/down/").status, 200u);
}

// Follows a tunnel through its life: a request and its reply, a message that the instance sends
// unasked, and the end when the server closes.
TEST_F(ProxyTest, WebSocketTunnelUntilClose) {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), server_->Port()});
    // An upgrade with a foreign Origin is refused, so the client names the server's own address
    // here, as a browser on the served page would.
    ws.set_option(websocket::stream_base::decorator(
        [this](websocket::request_type& request) { request.set(http::field::origin, "http://" + self_); }));
    ws.handshake(self_, "/dev/dev%231/wsorvane");
    beast::flat_buffer buffer;
    // The reply holds the -12 that the FakeInstance constructor put into the tree, so it must come
    // from the instance and not from the proxy.
    ws.write(asio::buffer(std::string(R"({"get":{"level":null}})")));
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"get":{"level":{"in":-12}}})");
    buffer.consume(buffer.size());

    // Tests the direction from instance to client without a request before it. The buffer was
    // emptied above, as a read appends to what is still in it.
    Control(R"({"op":"push","text":"pushed"})");
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "pushed");
    buffer.consume(buffer.size());

    server_->Close();
    beast::error_code error;
    // The overload with an error code is used because failure is the expected result. A close
    // frame and a dropped connection both count.
    ws.read(buffer, error);
    EXPECT_TRUE(error) << "Close ends open tunnels";
}

// --- The proxy in front of the processing library's instance web server, loaded by path.
class LibraryProxyTest : public ServerTest {
  protected:
    // Looks up "veldor_" plus the name and casts it to the given type; the compiler cannot check
    // that type against the library. It returns a value, so it cannot use a fatal assertion: SetUp
    // looks for failures after the last call.
    template <typename F>
    F Bind(const char* name) {
        auto f = reinterpret_cast<F>(library_.symbol(std::string("veldor_") + name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }

    // Brings up a real instance in the order that the steps depend on each other: library,
    // functions, parameters, instance, update thread, web server and then the proxy. A failed
    // assertion leaves the rest undone, and TearDown still runs, so it tests what was reached.
    void SetUp() override {
        platform::LoadResult loaded = platform::loadLibraryAt(TOLM_VELDOR_LIBRARY_PATH);
        ASSERT_TRUE(loaded) << TOLM_VELDOR_LIBRARY_PATH;
        library_ = loaded.library;
        newParameters_ = Bind<PFN_Veldor_NewParameters>("NewParameters");
        setParameter_ = Bind<PFN_Veldor_SetParameter>("SetParameter");
        freeParameters_ = Bind<PFN_Veldor_FreeParameters>("FreeParameters");
        auto init = Bind<PFN_Veldor_InitProcess3>("InitProcess3");
        startUpdate_ = Bind<PFN_Veldor_StartUpdateThread>("StartUpdateThread");
        waitReady_ = Bind<PFN_Veldor_WaitUpdateThreadReady>("WaitUpdateThreadReady");
        stopUpdate_ = Bind<PFN_Veldor_StopUpdateThread>("StopUpdateThread");
        exitProcess_ = Bind<PFN_Veldor_ExitProcess>("ExitProcess");
        webserver_ = Bind<PFN_Veldor_Webserver>("Webserver");
        webserverStop_ = Bind<PFN_Veldor_Webserver_Stop>("Webserver_Stop");
        // Ends the set-up before a function that was not found is called through a null pointer.
        ASSERT_FALSE(HasFailure());

        params_ = newParameters_();
        setParameter_(params_, "VELDOR_PLUGINS", "");
        inst_ = init("", "", "", "", platform::utf8FromPath(folder_.path()).c_str(), params_, 64);
        ASSERT_NE(inst_, nullptr);
        // Runs on a thread of its own, while this one waits for the instance to report that it is
        // ready. TearDown has to stop and join it before the instance is released.
        update_ = std::thread([this] { startUpdate_(inst_, 0); });
        ASSERT_EQ(waitReady_(inst_, 5000), 0);

        // A port that was free a moment ago: the library binds the port it is given.
        std::uint16_t port = 0;
        {
            asio::io_context io;
            tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
            port = acceptor.local_endpoint().port();
        }
        serverId_ = webserver_(port, 0, inst_);
        // The library marks a failed start with -1, the value serverId_ also begins with, so
        // TearDown stops no server that did not start.
        ASSERT_NE(serverId_, -1);
        store_.Put("lib-1", port);
        proxy_ = Start(kArchive);
        self_ = "127.0.0.1:" + std::to_string(proxy_->Port());
    }

    // Undoes SetUp backwards. The proxy goes first so that nothing is forwarded to a stopping
    // server, and the web server stops before its instance. The update thread is joined before
    // exitProcess_, because it still works on the instance, and the parameters are freed last.
    void TearDown() override {
        proxy_.reset();
        if (serverId_ != -1) webserverStop_(serverId_, 1000);
        if (inst_ != nullptr) {
            stopUpdate_(inst_);
            // A std::thread that is still joinable when destroyed ends the program, so the join is
            // needed even in a test that has failed.
            if (update_.joinable()) update_.join();
            exitProcess_(inst_);
        }
        if (params_ != nullptr) freeParameters_(params_);
    }

    // Declared before the other members and so destroyed after them: the function pointers below
    // lead into this library, and it has to stay loaded while they are in use.
    platform::DynamicLibrary library_;
    PFN_Veldor_NewParameters newParameters_ = nullptr;
    PFN_Veldor_SetParameter setParameter_ = nullptr;
    PFN_Veldor_FreeParameters freeParameters_ = nullptr;
    PFN_Veldor_StartUpdateThread startUpdate_ = nullptr;
    PFN_Veldor_WaitUpdateThreadReady waitReady_ = nullptr;
    PFN_Veldor_StopUpdateThread stopUpdate_ = nullptr;
    PFN_Veldor_ExitProcess exitProcess_ = nullptr;
    PFN_Veldor_Webserver webserver_ = nullptr;
    PFN_Veldor_Webserver_Stop webserverStop_ = nullptr;

    testing_support::TempFolder folder_{"quiral-tolm-server"};
    VeldorParams* params_ = nullptr;
    VeldorInstance* inst_ = nullptr;
    std::thread update_;
    VeldorServerId serverId_ = -1;
    std::unique_ptr<tolm::ServerHandler> proxy_;
    std::string self_;
};

// Repeats the page and WebSocket checks against the real library, whose exact texts are not fixed
// here; the test therefore searches the answers for a part instead of comparing them whole.
TEST_F(LibraryProxyTest, StatusPageAndCommandSocket) {
    Answer page = Fetch(proxy_->Port(), http::verb::get, "/dev/lib-1/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("<h1>"), std::string::npos) << page.body;
    EXPECT_EQ(Fetch(proxy_->Port(), http::verb::get, "/dev/lib-1/missing").status, 404u)
        << "the instance's own 404";

    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), proxy_->Port()});
    // Sends no Origin header, unlike the test with the fake instance. Such an upgrade is accepted;
    // a handshake that was refused would throw.
    ws.handshake(self_, "/dev/lib-1/wsorvane");
    ws.write(asio::buffer(std::string(R"({"set":{"processorname":"Studio 7"}})")));
    beast::flat_buffer buffer;
    // The reply to the "set" is read and thrown away. Left unread, it would be taken for the
    // answer to the "get" that follows.
    ws.read(buffer);
    buffer.consume(buffer.size());
    ws.write(asio::buffer(std::string(R"({"get":{"processorname":null}})")));
    ws.read(buffer);
    EXPECT_NE(beast::buffers_to_string(buffer.data()).find("Studio 7"), std::string::npos)
        << beast::buffers_to_string(buffer.data());
    // Performs the closing handshake, so the tunnel is over before TearDown takes down the proxy
    // and the instance.
    ws.close(websocket::close_code::normal);
}

}  // namespace
