/*
 * Drives the wrappers for file-system watches, file reads, HTTP, servers and event sockets against
 * a fake host, checking what they pass to the host's entries and what they make of its answers.
 * Typically a test creates an object through CHostServices, calls it, inspects the call recorded
 * by Host, then plays the host by invoking the api callback with the recorded context pointer.
 * Tests for missing entries or older record versions build a local Host and change its info record
 * before creating the object. Several completions also record the thread's instance name, to show
 * that it is set while they run.
 */
#include "api/host_io.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/host_services.h"
#include "api/instance_name.h"
#include "host_services_fake_host.h"

namespace {

using fakehost::Host;

class HostIoTest : public fakehost::HostTest {
  protected:
    // The info record is handed over by address and read when a service is used: a test can clear
    // an entry after this member is built and still see the fallback. The name is the one expected
    // in callbacks.
    api::CHostServices services{&host.info, &host, "[inst] "};
};

// ---- file-system watch ----

TEST_F(HostIoTest, WatchUsesTheNewerEntryWithTheRecurseFlag) {
    for (bool recurse : {true, false}) {
        // A fresh host for each round keeps Last and Count from seeing the calls of the round
        // before.
        Host h;
        api::CHostServices s(&h.info, &h, "[inst] ");
        auto watch =
            s.CreateFsWatch("/data/inst", recurse, [](std::int32_t, const std::filesystem::path&) {});
        ASSERT_NE(watch, nullptr);
        const fakehost::Call* create = h.Last("fswatch_create2");
        ASSERT_NE(create, nullptr);
        EXPECT_EQ(create->values.at(0), recurse ? 1 : 0);
        EXPECT_EQ(create->texts.at(0), "/data/inst");
        EXPECT_EQ(h.Count("fswatch_create"), 0);
        // The host is given the api's own static callback; the caller's function stays behind the
        // context pointer and is reached through it.
        EXPECT_EQ(Host::Obj(watch->Handle()).fs, &api::fs_cb);
        EXPECT_EQ(watch->Path(), "/data/inst");
        EXPECT_EQ(watch->Recurse(), recurse);
    }
    EXPECT_TRUE(log->records.empty());
}

TEST_F(HostIoTest, WatchOnAnOlderHostLogsEachNonRecursiveWatch) {
    host.info.fswatch_create2 = nullptr;
    auto none = [](std::int32_t, const std::filesystem::path&) {};
    auto recursive = services.CreateFsWatch("/a", true, none);
    EXPECT_TRUE(log->records.empty());
    // The older entry cannot express "not recursive", so the watch is still created but an error
    // is logged. Two such requests give two records, so the message is not limited to the first
    // time.
    auto flat1 = services.CreateFsWatch("/b", false, none);
    auto flat2 = services.CreateFsWatch("/c", false, none);
    ASSERT_NE(recursive, nullptr);
    ASSERT_NE(flat1, nullptr);
    ASSERT_NE(flat2, nullptr);
    EXPECT_EQ(host.Count("fswatch_create"), 3);
    EXPECT_EQ(host.Last("fswatch_create")->values.at(0), -1);  // the older entry gets no flag
    ASSERT_EQ(log->records.size(), 2u);
    for (const auto& r : log->records) {
        EXPECT_EQ(r.severity, logcore::kError);
        EXPECT_EQ(r.message, "Internal error, notify !recurse not supported with this host");
    }
}

TEST_F(HostIoTest, WatchIsNotCreatedWithoutEntriesOrHandle) {
    auto none = [](std::int32_t, const std::filesystem::path&) {};
    {
        Host h;
        // With neither entry there is no handle, so the factory returns null and has nothing to
        // destroy.
        h.info.fswatch_create = nullptr;
        h.info.fswatch_create2 = nullptr;
        api::CHostServices s(&h.info, &h, "[inst] ");
        EXPECT_EQ(s.CreateFsWatch("/a", true, none), nullptr);
        EXPECT_EQ(h.Count("fswatch_destroy"), 0);
    }
    {
        Host h;
        // Here the entry exists and is called once, but answers null. The factory must treat that
        // as failure too and must not pass the null handle to fswatch_destroy.
        h.answerNullHandles = true;
        api::CHostServices s(&h.info, &h, "[inst] ");
        EXPECT_EQ(s.CreateFsWatch("/a", true, none), nullptr);
        EXPECT_EQ(h.Count("fswatch_create2"), 1);
        EXPECT_EQ(h.Count("fswatch_destroy"), 0);
    }
}

TEST_F(HostIoTest, WatchNotificationsReachTheFunctionUnderTheInstanceName) {
    struct Seen {
        std::int32_t kind;
        std::filesystem::path path;
        std::string context;
    };
    std::vector<Seen> seen;
    auto watch =
        services.CreateFsWatch("/data", true, [&](std::int32_t kind, const std::filesystem::path& p) {
            seen.push_back({kind, p, std::string(api::ThreadInstanceName())});
        });
    // This is the pointer the wrapper gave the host at creation. Handing it back to fs_cb is how
    // the test acts as the host.
    void* ctx = Host::Obj(watch->Handle()).ctx;
    api::fs_cb(ctx, 5, u"state.json");
    // A null name does not suppress the notification: the function still runs, with an empty path.
    api::fs_cb(ctx, 2, nullptr);
    api::fs_cb(ctx, 1, u"sub/\u00e9t\u00e9.json");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind, 5);
    EXPECT_EQ(seen[0].path, "state.json");
    EXPECT_EQ(seen[0].context, "[inst] ");
    EXPECT_EQ(seen[1].kind, 2);
    EXPECT_TRUE(seen[1].path.empty());
    EXPECT_EQ(seen[2].path, std::filesystem::path(u8"sub/\u00e9t\u00e9.json"))
        << "the host's UTF-16 name, whatever the code page";
    // The callback sets the name only for its own duration, so the calling thread is back to its
    // empty name afterwards.
    EXPECT_EQ(api::ThreadInstanceName(), "");

    // The handle is read before reset, because the wrapper that knows it is gone afterwards.
    void* handle = watch->Handle();
    watch.reset();
    EXPECT_EQ(host.Last("fswatch_destroy")->handle, handle);
}

// ---- file read ----

TEST_F(HostIoTest, ReadWithoutFileReadingCompletesAtOnce) {
    // Each case breaks one step between creating the reader and starting it. destroyCalls is 1
    // only where a real handle was obtained before the failure.
    struct Case {
        const char* name;
        bool noCreate;
        bool noStart;
        bool nullHandle;
        int destroyCalls;
    };
    for (const Case& c : std::vector<Case>{{"no create entry", true, false, false, 0},
                                           {"no start entry", false, true, false, 1},
                                           {"null handle", false, false, true, 0}}) {
        Host h;
        if (c.noCreate) {
            h.info.fileread_create = nullptr;
        }
        if (c.noStart) {
            h.info.fileread_start = nullptr;
        }
        h.answerNullHandles = c.nullHandle;
        api::CHostServices s(&h.info, &h, "[inst] ");
        auto read = s.CreateFileRead();
        std::optional<std::tuple<bool, std::string, std::string, std::string>> result;
        // No host callback takes part here: Read itself runs the completion before it returns, and
        // still under the instance name, so callers see the same context as with a real answer.
        read->Read("/x/state.json", [&](bool ok, const std::string& data, const std::string& message) {
            result.emplace(ok, data, message, std::string(api::ThreadInstanceName()));
        });
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ(*result, std::make_tuple(false, std::string(), std::string("unsupported host"),
                                           std::string("[inst] ")))
            << c.name;
        // In the null handle case the start entry is present, so this shows that it is not called
        // with a null handle.
        EXPECT_EQ(h.Count("fileread_start"), 0) << c.name;
        read.reset();
        EXPECT_EQ(h.Count("fileread_destroy"), c.destroyCalls) << c.name;
    }
}

TEST_F(HostIoTest, ReadAnswersCarryDataAndMessage) {
    struct Case {
        std::int32_t success;
        const char* data;
        std::size_t size;
        const char* message;
        bool expectedOk;
        std::string expectedData;
        std::string expectedMessage;
    };
    // The size decides, not the terminator: "hello world" with size 5 arrives as "hello". Null
    // data gives an empty string even with size 7, a null message becomes an empty one, and the
    // success value 3 counts as true just like 1.
    const std::vector<Case> cases{
        {1, "hello world", 5, nullptr, true, "hello", ""},
        {0, nullptr, 7, "cannot read", false, "", "cannot read"},
        {3, "", 0, "", true, "", ""},
    };
    auto read = services.CreateFileRead();
    for (const Case& c : cases) {
        // One reader serves all the cases in turn; clearing the list makes requests[0] the request
        // of this round.
        host.requests.clear();
        std::optional<std::tuple<bool, std::string, std::string>> result;
        read->Read("/x/a.bin", [&](bool ok, const std::string& data, const std::string& message) {
            result.emplace(ok, data, message);
        });
        // With a working host the completion must wait for fileread_cb, unlike the unsupported
        // case, where it runs inside Read.
        EXPECT_FALSE(result.has_value());
        EXPECT_EQ(host.Last("fileread_start")->texts.at(0), "/x/a.bin");
        ASSERT_EQ(host.requests.size(), 1u);
        EXPECT_EQ(host.requests[0].read, &api::fileread_cb);
        api::fileread_cb(host.requests[0].ctx, c.success, c.data, c.size, c.message);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, std::make_tuple(c.expectedOk, c.expectedData, c.expectedMessage));
    }
    void* handle = read->Handle();
    read.reset();
    EXPECT_EQ(host.Last("fileread_destroy")->handle, handle);
}

TEST_F(HostIoTest, ThrowingCompletionIsLoggedAndItsHolderFreed) {
    auto read = services.CreateFileRead();
    read->Read("/x",
               [](bool, const std::string&, const std::string&) { throw std::logic_error("bad data"); });
    // The exception must end inside fileread_cb, since its caller would be the host, which knows
    // nothing of C++ exceptions from a completion. It becomes one record, prefixed with the
    // callback's name.
    api::fileread_cb(host.requests.at(0).ctx, 1, "abc", 3, nullptr);
    ASSERT_EQ(log->records.size(), 1u);
    EXPECT_EQ(log->records[0].message, "fileread_cb: unexpected exception: bad data");
}

// The two entries have different guards: aux1 needs only its pointer, while aux2 is also held back
// by record version 6 even though its pointer is set.
TEST_F(HostIoTest, FileReadAuxEntriesFollowTheirGuards) {
    struct Case {
        const char* name;
        std::uint8_t version;
        bool aux1Set;
        bool aux2Set;
        int aux1Calls;
        int aux2Calls;
    };
    for (const Case& c : std::vector<Case>{{"version 7, both set", 7, true, true, 1, 1},
                                           {"version 6", 6, true, true, 1, 0},
                                           {"entries missing", 7, false, false, 0, 0}}) {
        Host h;
        h.info.InfoVersion = c.version;
        if (!c.aux1Set) {
            h.info.fileread_aux1 = nullptr;
        }
        if (!c.aux2Set) {
            h.info.fileread_aux2 = nullptr;
        }
        api::CHostServices s(&h.info, &h, "[inst] ");
        auto read = s.CreateFileRead();
        read->Aux1("first", "second");
        read->Aux2(true);
        EXPECT_EQ(h.Count("fileread_aux1"), c.aux1Calls) << c.name;
        EXPECT_EQ(h.Count("fileread_aux2"), c.aux2Calls) << c.name;
        if (c.aux1Calls > 0) {
            EXPECT_EQ(h.Last("fileread_aux1")->texts, (std::vector<std::string>{"first", "second"}));
        }
        if (c.aux2Calls > 0) {
            EXPECT_EQ(h.Last("fileread_aux2")->values.at(0), 1);
        }
    }
}

// ---- HTTP ----

TEST_F(HostIoTest, HeaderNamesCompareWithoutAsciiCase) {
    // The map treats two names as the same key when neither is less than the other, so spellings
    // that differ only in case must give false.
    api::CaseInsensitiveLess less;
    EXPECT_FALSE(less("Content-Type", "content-type"));
    EXPECT_FALSE(less("content-type", "CONTENT-TYPE"));
    EXPECT_TRUE(less("accept", "Content-Type"));
    // Lowered, "host" is a prefix of "hostname", and the shorter text sorts first.
    EXPECT_TRUE(less("Host", "hostname"));
    // The second bytes, 0x89 and 0xa9, are compared as they are, so these two names remain
    // different keys.
    EXPECT_TRUE(less("\xc3\x89", "\xc3\xa9"));  // only ASCII letters are lowered
}

TEST_F(HostIoTest, RequestHandsTheHeadersAsPairsEndedByNull) {
    auto client = services.CreateHttpClient();
    // The map sorts without regard to case and keeps duplicates. "accept" therefore moves ahead of
    // "X-Id" and stands after "Accept", as equal keys keep their insertion order.
    api::CHttpHeaderMap headers{{"Accept", "text/plain"}, {"X-Id", "1"}, {"accept", "*/*"}};
    client->Request("POST", "http://127.0.0.1:1/x", headers,
                    [](std::int32_t, std::int32_t, const api::CHttpHeaderMap&, const std::string&,
                       const std::string&) {});
    const fakehost::Call* request = host.Last("http_request2");
    ASSERT_NE(request, nullptr);
    // The first two texts are the method and the URL; after them come the headers as name, value,
    // name, value.
    EXPECT_EQ(request->texts, (std::vector<std::string>{"POST", "http://127.0.0.1:1/x", "Accept",
                                                        "text/plain", "accept", "*/*", "X-Id", "1"}));
    EXPECT_FALSE(request->nullList);
    // Answer so that the request context is freed.
    api::http_cb_v2(host.requests.at(0).ctx, 0, 200, nullptr, nullptr, 0, nullptr);
}

TEST_F(HostIoTest, RequestEntryFollowsTheRecordVersion) {
    struct Case {
        std::uint8_t version;
        bool request2Set;
        const char* expectedEntry;
        // The callback has to match the entry used, because the two callbacks read the host's
        // status number differently.
        QuiralHttpCb expectedCallback;
    };
    // http_request2 is used only if the version allows it and the pointer is set. Version 5 fails
    // the first condition and the last case the second; both fall back to http_request with
    // http_cb_v1.
    for (const Case& c : std::vector<Case>{{5, true, "http_request", &api::http_cb_v1},
                                           {6, true, "http_request2", &api::http_cb_v2},
                                           {6, false, "http_request", &api::http_cb_v1}}) {
        Host h;
        h.info.InfoVersion = c.version;
        if (!c.request2Set) {
            h.info.http_request2 = nullptr;
        }
        api::CHostServices s(&h.info, &h, "[inst] ");
        auto client = s.CreateHttpClient();
        client->Request("GET", "u", {},
                        [](std::int32_t, std::int32_t, const api::CHttpHeaderMap&, const std::string&,
                           const std::string&) {});
        EXPECT_EQ(h.Count(c.expectedEntry), 1) << int(c.version);
        ASSERT_EQ(h.requests.size(), 1u);
        EXPECT_EQ(h.requests[0].http, c.expectedCallback);
        h.requests[0].http(h.requests[0].ctx, 0, 0, nullptr, nullptr, 0, nullptr);
    }
}

TEST_F(HostIoTest, AnswerStatusIsMappedPerEntry) {
    struct Case {
        QuiralHttpCb callback;
        std::int32_t hostStatus;
        std::int32_t expected;
    };
    // http_cb_v1 takes the status as a success flag and turns it round: 1 and 7 give 0, and 0
    // gives 1. http_cb_v2 keeps 0 and 2 and maps the other values tried, 1 and 7, to 1.
    const std::vector<Case> cases{
        {&api::http_cb_v1, 1, 0}, {&api::http_cb_v1, 0, 1}, {&api::http_cb_v1, 7, 0},
        {&api::http_cb_v2, 0, 0}, {&api::http_cb_v2, 2, 2}, {&api::http_cb_v2, 7, 1},
        {&api::http_cb_v2, 1, 1},
    };
    // This host sends requests through http_request2, yet the cases answer with either callback.
    // That works because both accept the same kind of context pointer.
    auto client = services.CreateHttpClient();
    for (const Case& c : cases) {
        host.requests.clear();
        std::optional<std::int32_t> result;
        client->Request("GET", "u", {},
                        [&](std::int32_t r, std::int32_t, const api::CHttpHeaderMap&, const std::string&,
                            const std::string&) { result = r; });
        c.callback(host.requests.at(0).ctx, c.hostStatus, 200, nullptr, nullptr, 0, nullptr);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, c.expected) << c.hostStatus;
    }
}

TEST_F(HostIoTest, AnswerHeadersBodyAndErrorReachTheCompletion) {
    auto client = services.CreateHttpClient();
    struct Answer {
        std::int32_t status = -1;
        api::CHttpHeaderMap headers;
        std::string body;
        std::string error;
        std::string context;
    };
    // Sends a request whose completion fills the given Answer, and returns the context pointer so
    // that the test can choose the reply. The Answer is captured by reference and must live until
    // the callback has run.
    auto ask = [&](Answer& into) {
        host.requests.clear();
        client->Request("GET", "u", {},
                        [&into](std::int32_t, std::int32_t status, const api::CHttpHeaderMap& h,
                                const std::string& b, const std::string& e) {
                            into = {status, h, b, e, std::string(api::ThreadInstanceName())};
                        });
        return host.requests.at(0).ctx;
    };

    Answer a;
    // Names and values alternate in one flat array that a null name ends. The two spellings of the
    // same header are there to show that both values survive.
    const char* list[] = {"Content-Type", "a", "content-type", "b", "X", "1", nullptr, nullptr};
    // ask(a) is evaluated as an argument, so the request is already out when the callback starts.
    // Body size 4 cuts "body bytes" to "body".
    api::http_cb_v2(ask(a), 0, 404, list, "body bytes", 4, "oops");
    EXPECT_EQ(a.status, 404);
    // A third spelling finds both entries, and the values come back in the order the host listed
    // them.
    auto [from, to] = a.headers.equal_range("CONTENT-TYPE");
    std::vector<std::string> values;
    for (auto it = from; it != to; ++it) {
        values.push_back(it->second);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(a.headers.count("content-type"), 2u);
    EXPECT_EQ(a.body, "body");
    EXPECT_EQ(a.error, "oops");
    EXPECT_EQ(a.context, "[inst] ");

    Answer b;
    // Reading stops at the null value of "B": that incomplete pair is dropped and "C" behind it is
    // not reached, which leaves "A" alone.
    const char* cut[] = {"A", "1", "B", nullptr, "C", "3", nullptr};
    // A body pointer with size 0 gives an empty body, so "xyz" does not show up; the null error
    // text becomes an empty string.
    api::http_cb_v2(ask(b), 0, 200, cut, "xyz", 0, nullptr);
    EXPECT_EQ(b.headers.size(), 1u);
    EXPECT_EQ(b.headers.begin()->first, "A");
    EXPECT_EQ(b.body, "");
    EXPECT_EQ(b.error, "");

    Answer c;
    // A null header list means no headers, and a null body is not read although the size says 9.
    api::http_cb_v1(ask(c), 1, 200, nullptr, nullptr, 9, nullptr);
    EXPECT_TRUE(c.headers.empty());
    EXPECT_EQ(c.body, "");
}

TEST_F(HostIoTest, ThrowingHttpCompletionIsLogged) {
    auto client = services.CreateHttpClient();
    client->Request("GET", "u", {},
                    [](std::int32_t, std::int32_t, const api::CHttpHeaderMap&, const std::string&,
                       const std::string&) { throw std::runtime_error("no route"); });
    // The record says http_cb without a version suffix, although http_cb_v2 is the callback that
    // ran.
    api::http_cb_v2(host.requests.at(0).ctx, 0, 200, nullptr, nullptr, 0, nullptr);
    ASSERT_EQ(log->records.size(), 1u);
    EXPECT_EQ(log->records[0].message, "http_cb: unexpected exception: no route");
}

TEST_F(HostIoTest, HttpAuxEntriesFollowTheirGuards) {
    auto client = services.CreateHttpClient();
    client->Aux1(3);
    client->Aux2("k", "v");
    client->Aux3(4);
    EXPECT_EQ(host.Last("http_aux1")->values.at(0), 3);
    EXPECT_EQ(host.Last("http_aux2")->texts, (std::vector<std::string>{"k", "v"}));
    EXPECT_EQ(host.Last("http_aux3")->values.at(0), 4);

    // This host lacks two of the entries and answers null handles. The calls must simply do
    // nothing, and destroying the client must not hand the null handle to http_destroy.
    Host h;
    h.info.http_aux2 = nullptr;
    h.info.http_aux3 = nullptr;
    h.answerNullHandles = true;
    api::CHostServices s(&h.info, &h, "[inst] ");
    auto bare = s.CreateHttpClient();
    bare->Aux2("k", "v");
    bare->Aux3(4);
    bare.reset();
    EXPECT_EQ(h.Count("http_destroy"), 0);
}

// ---- server ----

TEST_F(HostIoTest, ListenPortFallsBackToASocketAddressFromTheFlags) {
    struct Case {
        std::uint32_t flags;
        std::vector<std::uint8_t> expected;
    };
    const std::vector<Case> cases{
        {5, {2, 0, 0x1F, 0x90, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {1, {2, 0, 0x1F, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {2, {23, 0, 0x1F, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {6, {23, 0, 0x1F, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {3, {2, 0, 0x1F, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Host h;
        // Without the newer entry, ListenPort has to build the socket address itself and pass it
        // to server_listen.
        h.info.server_listen2 = nullptr;
        api::CHostServices s(&h.info, &h, "[inst] ");
        auto server = s.CreateServer();
        EXPECT_TRUE(server->ListenPort(8080, c.flags, {}, nullptr, nullptr)) << c.flags;
        const fakehost::Call* listen = h.Last("server_listen");
        ASSERT_NE(listen, nullptr);
        EXPECT_EQ(listen->bytes, c.expected) << c.flags;
        // The length handed over must fit the family: 16 bytes in the short form, 28 in the long
        // one.
        EXPECT_EQ(listen->values.at(0), static_cast<std::intptr_t>(c.expected.size()));
    }
}

TEST_F(HostIoTest, ListenPortWithoutAnyUsableEntryFails) {
    struct Case {
        const char* name;
        bool listenSet;
        std::uint32_t flags;
        std::vector<std::string> addresses;
    };
    // The older entry takes one prepared socket address, so a list of address texts cannot be
    // passed to it. Flags 4 name no family, so no address can be built. In the last case there is
    // no entry left to call.
    for (const Case& c : std::vector<Case>{{"addresses need the newer entry", true, 1, {"127.0.0.1"}},
                                           {"no family in the flags", true, 4, {}},
                                           {"no listen entry", false, 1, {}}}) {
        Host h;
        h.info.server_listen2 = nullptr;
        if (!c.listenSet) {
            h.info.server_listen = nullptr;
        }
        api::CHostServices s(&h.info, &h, "[inst] ");
        auto server = s.CreateServer();
        EXPECT_FALSE(server->ListenPort(80, c.flags, c.addresses, nullptr, nullptr)) << c.name;
        EXPECT_EQ(h.Count("server_listen"), 0) << c.name;
    }
}

// The newer entry receives port and flags unchanged and the address texts as a list, so no socket
// address is built here.
TEST_F(HostIoTest, ListenPortUsesTheNewerEntryWithANullEndedList) {
    auto server = services.CreateServer();
    EXPECT_TRUE(server->ListenPort(81, 7, {"127.0.0.1", "::1"}, nullptr, nullptr));
    const fakehost::Call* listen = host.Last("server_listen2");
    ASSERT_NE(listen, nullptr);
    EXPECT_EQ(listen->values, (std::vector<std::intptr_t>{81, 7}));
    EXPECT_EQ(listen->texts, (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_FALSE(listen->nullList);

    // An answer of 0 from the host is final: ListenPort returns false and does not try again
    // through server_listen.
    host.listenAnswer = 0;
    EXPECT_FALSE(server->ListenPort(82, 1, {}, nullptr, nullptr));
    // An empty address vector is passed as a null pointer, not as a list holding only its end
    // marker.
    EXPECT_TRUE(host.Last("server_listen2")->nullList);
    EXPECT_EQ(host.Count("server_listen"), 0);
}

TEST_F(HostIoTest, ServerCallbacksReachTheLatestFunctions) {
    auto server = services.CreateServer();
    // The address is raw bytes with zeros inside, which is why its length is passed separately.
    // This first accept function returns 1 and must be replaced by the next Listen.
    ASSERT_TRUE(server->Listen(
        "\x02\x00\x00\x50", 4, [](std::intptr_t, std::intptr_t, std::int32_t) { return 1; }, nullptr));
    EXPECT_EQ(host.Last("server_listen")->bytes, (std::vector<std::uint8_t>{2, 0, 0, 0x50}));
    std::vector<std::string> seen;
    ASSERT_TRUE(server->Listen(
        "\x02\x00\x00\x51", 4,
        [&](std::intptr_t a, std::intptr_t b, std::int32_t c) {
            seen.push_back("accept " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) +
                           " " + std::string(api::ThreadInstanceName()));
            return 17;
        },
        [&](std::int32_t x, std::int32_t y, const std::string& text) {
            seen.push_back("error " + std::to_string(x) + " " + std::to_string(y) + " " + text);
        }));
    const fakehost::Object& o = Host::Obj(server->Handle());
    EXPECT_EQ(o.accept, &api::serveraccept_cb);
    EXPECT_EQ(o.error, &api::servererror_cb);
    // The answer 17 shows two things: the function of the second Listen is in use, and its return
    // value reaches the host unchanged.
    EXPECT_EQ(o.accept(o.ctx, 3, 4, 5), 17);
    // Size 7 cuts "refused by peer" to "refused". The next call passes null text with size 5,
    // which must arrive as an empty string.
    o.error(o.ctx, 10, 11, "refused by peer", 7);
    o.error(o.ctx, 1, 2, nullptr, 5);
    EXPECT_EQ(seen, (std::vector<std::string>{"accept 3 4 5 [inst] ", "error 10 11 refused", "error 1 2 "}));
}

TEST_F(HostIoTest, AcceptAnswersZeroWhenItsFunctionThrowsOrIsMissing) {
    auto server = services.CreateServer();
    // A null accept function is accepted here and matters only when a connection arrives. Calling
    // it then raises bad_function_call, which ends like any other exception: one record and the
    // answer 0.
    ASSERT_TRUE(server->Listen("", 0, nullptr, nullptr));
    const fakehost::Object& o = Host::Obj(server->Handle());
    EXPECT_EQ(o.accept(o.ctx, 1, 2, 3), 0);
    ASSERT_TRUE(server->Listen(
        "", 0, [](std::intptr_t, std::intptr_t, std::int32_t) -> std::int32_t { throw 1; }, nullptr));
    // The thrown int has no text, so the record uses the "unknown exception" wording; the host
    // gets 0 again.
    EXPECT_EQ(o.accept(o.ctx, 1, 2, 3), 0);
    ASSERT_EQ(log->records.size(), 2u);
    EXPECT_EQ(log->records[0].message, "serveraccept_cb: unexpected exception: bad_function_call");
    EXPECT_EQ(log->records[1].message, "serveraccept_cb: unexpected unknown exception");
}

TEST_F(HostIoTest, ServerWithoutEntriesDoesNothing) {
    // With the whole group of entries cleared, each method has to check its own pointer. The
    // object still exists, with a null handle, and the empty call list proves that nothing reached
    // the host.
    Host h;
    h.info.server_create = nullptr;
    h.info.server_destroy = nullptr;
    h.info.server_aux1 = nullptr;
    h.info.server_aux2 = nullptr;
    h.info.server_listen = nullptr;
    h.info.server_listen2 = nullptr;
    api::CHostServices s(&h.info, &h, "[inst] ");
    auto server = s.CreateServer();
    EXPECT_EQ(server->Handle(), nullptr);
    EXPECT_FALSE(server->Listen("", 0, nullptr, nullptr));
    EXPECT_FALSE(server->ListenPort(1, 1, {}, nullptr, nullptr));
    EXPECT_FALSE(server->Aux1(1));
    server->Aux2(1);
    server.reset();
    EXPECT_TRUE(h.calls.empty());
}

TEST_F(HostIoTest, ServerAuxEntriesAndDestroy) {
    auto server = services.CreateServer();
    void* handle = server->Handle();
    // Aux1 reduces the host's number to a bool, so 2 must count as true just as 1 would.
    host.auxAnswer = 2;
    EXPECT_TRUE(server->Aux1(8));
    server->Aux2(9);
    EXPECT_EQ(host.Last("server_aux1")->values.at(0), 8);
    EXPECT_EQ(host.Last("server_aux2")->values.at(0), 9);
    server.reset();
    EXPECT_EQ(host.Last("server_destroy")->handle, handle);
}

// ---- event socket ----

TEST_F(HostIoTest, EventSocketOpensSendsAndDeliversEvents) {
    auto socket = services.CreateEventSocket();
    void* handle = socket->Handle();
    std::vector<std::string> seen;
    // The function is given to Open, not at creation. The first number is negative to show that
    // its sign survives the way to the host.
    socket->Open(-5, 6, [&](std::int32_t kind, const std::string& data) {
        seen.push_back(std::to_string(kind) + ":" + data + ":" + std::string(api::ThreadInstanceName()));
    });
    EXPECT_EQ(host.Last("eventsock_open")->values, (std::vector<std::intptr_t>{-5, 6}));
    const fakehost::Object& o = Host::Obj(handle);
    EXPECT_EQ(o.sock, &api::eventsock_cb);
    // Size 3 cuts "payload" to "pay"; the next event has null data with size 8 and arrives as an
    // empty string.
    o.sock(o.ctx, 3, "payload", 3);
    o.sock(o.ctx, 4, nullptr, 8);

    // The length is given explicitly to keep the inner zero byte. Send must use the string's size,
    // or the host would receive only "a".
    socket->Send(std::string("a\0b", 3));
    EXPECT_EQ(host.Last("eventsock_send")->bytes, (std::vector<std::uint8_t>{'a', 0, 'b'}));
    host.auxAnswer = 1;
    EXPECT_TRUE(socket->Aux1(1));
    socket->Aux2(2);
    EXPECT_EQ(host.Last("eventsock_aux2")->values.at(0), 2);
    socket.reset();
    EXPECT_EQ(host.Last("eventsock_destroy")->handle, handle);
    EXPECT_EQ(seen, (std::vector<std::string>{"3:pay:[inst] ", "4::[inst] "}));
}

TEST_F(HostIoTest, EventSocketWithoutEntriesDoesNothing) {
    Host h;
    h.info.eventsock_create = nullptr;
    h.info.eventsock_destroy = nullptr;
    h.info.eventsock_aux1 = nullptr;
    h.info.eventsock_aux2 = nullptr;
    h.info.eventsock_open = nullptr;
    h.info.eventsock_send = nullptr;
    api::CHostServices s(&h.info, &h, "[inst] ");
    auto socket = s.CreateEventSocket();
    // Opening without an entry fails silently: there is no return value, no record is checked, and
    // the function given here is not called.
    socket->Open(1, 2, [](std::int32_t, const std::string&) {});
    socket->Send("x");
    EXPECT_FALSE(socket->Aux1(1));
    socket->Aux2(1);
    socket.reset();
    EXPECT_TRUE(h.calls.empty());
}

}  // namespace
