/*
 * Hands the code under test a HostInfo whose function pointers lead back into a Host object.
 * Create and service entries receive the user pointer, which is the Host; create entries return
 * the address of a new Object as the handle. Later entries receive just that handle and reach the
 * Host through Object::host. Callbacks are stored in the Object or in a Request and are not run
 * here, so a test fires them with the stored context. The last part captures the main log, and
 * HostTest joins both into one fixture.
 */
#pragma once
// A recording host for the adapter's tests: every service entry records its call; the test plays
// the host's side by calling back through what the entries were given.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/instance_name.h"
#include "api/plugin_abi.h"
#include "logcore/logger.h"

namespace fakehost {

// One recorded host call. Service calls keep the user pointer in handle, as the create entries do;
// entries that work on an object leave it to Record to fill in.
struct Call {
    explicit Call(std::string e, void* h = nullptr, std::vector<std::intptr_t> v = {},
                  std::vector<std::string> t = {})
        : entry(std::move(e)), handle(h), values(std::move(v)), texts(std::move(t)) {}

    std::string entry;
    void* handle = nullptr;  // the handle, or the user context for the create entries
    // Numbers in the order of the entry's parameters: listening on port 8080 with flags 3 through
    // server_listen2 gives {8080, 3}.
    std::vector<std::intptr_t> values;
    std::vector<std::string> texts;
    std::vector<std::uint8_t> bytes;  // socket address or sent data
    bool nullList = false;            // the header or address list was null
};

// A handle the fake answers, with what the plug-in handed over at creation.
struct Object {
    // The way back from a handle to its Host, since entries that take a handle get no user
    // pointer.
    class Host* host = nullptr;
    std::string kind;
    // Set at creation for timers, manual events and watches, at listen or open for servers and
    // event sockets. HTTP clients and file readers leave it null, as each request brings its own.
    void* ctx = nullptr;
    QuiralTimerCb timer = nullptr;
    QuiralManualCb manual = nullptr;
    QuiralFsCb fs = nullptr;
    QuiralServerAcceptCb accept = nullptr;
    QuiralServerErrorCb error = nullptr;
    QuiralEventSockCb sock = nullptr;
};

// One request in flight (file read or HTTP).
struct Request {
    // One of read and http holds the callback, the other stays null.
    QuiralFileReadCb read = nullptr;
    QuiralHttpCb http = nullptr;
    void* ctx = nullptr;
};

// Must stay at one address while in use: every Object points back to it, and callers hold it as
// their user pointer.
class Host {
  public:
    HostInfo info{};
    std::vector<Call> calls;
    std::deque<Object> objects;  // stable addresses: handles point here
    // Requests are added in start order and none is removed, so one can still be answered after
    // its client's destroy call.
    std::vector<Request> requests;
    bool answerNullHandles = false;
    std::int32_t auxAnswer = 0;
    std::intptr_t serviceAnswer = 0;
    std::int32_t listenAnswer = 1;

    Host() {
        info.StructSize = sizeof(HostInfo);
        info.InfoVersion = 7;
        info.HostFamily = 1;
        info.VarsCompatibility = 2;
        Fill();
    }

    static Host& Of(void* handleOrUser) { return *static_cast<Object*>(handleOrUser)->host; }
    static Host& User(void* user) { return *static_cast<Host*>(user); }

    void* NewObject(const char* kind, void* ctx) {
        // Makes no Object at all, so create entries that store a callback have to test for null
        // first.
        if (answerNullHandles) {
            return nullptr;
        }
        // Growing a deque at its end leaves references to its elements valid; a vector could move
        // them and leave earlier handles dangling.
        objects.push_back(Object{this, kind, ctx});
        return &objects.back();
    }

    static Object& Obj(void* handle) { return *static_cast<Object*>(handle); }

    int Count(const std::string& entry) const {
        int n = 0;
        for (const Call& c : calls) {
            n += c.entry == entry ? 1 : 0;
        }
        return n;
    }

    // Newest call of that entry, or null if there was none. The pointer leads into calls, so the
    // next recorded call may invalidate it; read what you need before you go on.
    const Call* Last(const std::string& entry) const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->entry == entry) {
                return &*it;
            }
        }
        return nullptr;
    }

  private:
    // Reads the Host out of the handle, so a null handle must not get here.
    static void Record(void* handle, Call call) {
        Object& o = Obj(handle);
        call.handle = handle;
        o.host->calls.push_back(std::move(call));
    }

    static std::intptr_t RecordService(void* user, const char* entry, std::intptr_t a, std::intptr_t b,
                                       std::intptr_t c) {
        Host& h = User(user);
        h.calls.push_back(Call{entry, user, {a, b, c}});
        return h.serviceAnswer;
    }

    static std::int32_t RecordAux(void* handle, const char* entry, std::intptr_t value) {
        Record(handle, Call{entry, nullptr, {value}});
        return Obj(handle).host->auxAnswer;
    }

    // Records and nothing more. The Object stays in objects, so its callbacks can still be
    // inspected, and a second destroy would show up in Count.
    static void Destroy(void* handle, const char* entry) { Record(handle, Call{entry}); }

    // Lambdas without captures turn into the plain function pointers HostInfo holds, which is why
    // all state is reached through the user pointer or the handle.
    void Fill() {
        info.service_call1 = [](void* u, std::intptr_t a, std::intptr_t b, std::intptr_t c) {
            return RecordService(u, "service_call1", a, b, c);
        };
        info.service_call2 = [](void* u, std::intptr_t a, std::intptr_t b, std::intptr_t c) {
            return RecordService(u, "service_call2", a, b, c);
        };
        info.timer_create = [](void* u, std::int32_t periodic, QuiralTimerCb cb,
                               void* ctx) -> QuiralHostHandle {
            Host& h = User(u);
            // Recorded before the handle is made, so the call shows up even when the answer is
            // null.
            h.calls.push_back(Call{"timer_create", u, {periodic}});
            void* handle = h.NewObject("timer", ctx);
            if (handle != nullptr) {
                Obj(handle).timer = cb;
            }
            return handle;
        };
        info.timer_destroy = [](QuiralHostHandle t) { Destroy(t, "timer_destroy"); };
        info.timer_start = [](QuiralHostHandle t, std::int32_t v) {
            Record(t, Call{"timer_start", nullptr, {v}});
        };
        info.timer_aux1 = [](QuiralHostHandle t, std::intptr_t v) { return RecordAux(t, "timer_aux1", v); };
        info.timer_aux2 = [](QuiralHostHandle t, std::intptr_t v) { RecordAux(t, "timer_aux2", v); };
        info.manual_create = [](void* u, QuiralManualCb cb, void* ctx) -> QuiralHostHandle {
            Host& h = User(u);
            h.calls.push_back(Call{"manual_create", u});
            void* handle = h.NewObject("manual", ctx);
            if (handle != nullptr) {
                Obj(handle).manual = cb;
            }
            return handle;
        };
        info.manual_destroy = [](QuiralHostHandle e) { Destroy(e, "manual_destroy"); };
        info.manual_trigger = [](QuiralHostHandle e) { Record(e, Call{"manual_trigger"}); };
        info.manual_aux1 = [](QuiralHostHandle e, std::intptr_t v) { return RecordAux(e, "manual_aux1", v); };

        info.http_create = [](void* u) -> QuiralHostHandle {
            Host& h = User(u);
            h.calls.push_back(Call{"http_create", u});
            return h.NewObject("http", nullptr);
        };
        info.http_destroy = [](QuiralHostHandle c) { Destroy(c, "http_destroy"); };
        info.http_aux1 = [](QuiralHostHandle c, std::intptr_t v) { RecordAux(c, "http_aux1", v); };
        info.http_request = [](QuiralHostHandle c, const char* m, const char* url, const char* const* headers,
                               QuiralHttpCb cb,
                               void* ctx) { RecordRequest(c, "http_request", m, url, headers, cb, ctx); };
        info.http_aux2 = [](QuiralHostHandle c, const char* a, const char* b) {
            Record(c, Call{"http_aux2", nullptr, {}, {a, b}});
        };
        info.http_aux3 = [](QuiralHostHandle c, std::intptr_t v) { RecordAux(c, "http_aux3", v); };
        info.http_request2 = [](QuiralHostHandle c, const char* m, const char* url,
                                const char* const* headers, QuiralHttpCb cb,
                                void* ctx) { RecordRequest(c, "http_request2", m, url, headers, cb, ctx); };

        info.fswatch_create = [](void* u, const char16_t* path, QuiralFsCb cb,
                                 void* ctx) -> QuiralHostHandle {
            // -1 stands for no recurse argument; fswatch_create2 records the one it was given.
            return NewWatch(u, "fswatch_create", path, -1, cb, ctx);
        };
        info.fswatch_destroy = [](QuiralHostHandle w) { Destroy(w, "fswatch_destroy"); };
        info.fswatch_create2 = [](void* u, const char16_t* path, std::int32_t recurse, QuiralFsCb cb,
                                  void* ctx) -> QuiralHostHandle {
            return NewWatch(u, "fswatch_create2", path, recurse, cb, ctx);
        };

        info.fileread_create = [](void* u) -> QuiralHostHandle {
            Host& h = User(u);
            h.calls.push_back(Call{"fileread_create", u});
            return h.NewObject("fileread", nullptr);
        };
        info.fileread_destroy = [](QuiralHostHandle r) { Destroy(r, "fileread_destroy"); };
        // The request keeps the callback and context and the Object is left alone, so one reader
        // can have several reads in flight.
        info.fileread_start = [](QuiralHostHandle r, const char* path, QuiralFileReadCb cb, void* ctx) {
            Record(r, Call{"fileread_start", nullptr, {}, {path}});
            Obj(r).host->requests.push_back(Request{cb, nullptr, ctx});
        };
        info.fileread_aux1 = [](QuiralHostHandle r, const char* a, const char* b) {
            Record(r, Call{"fileread_aux1", nullptr, {}, {a, b}});
        };
        info.fileread_aux2 = [](QuiralHostHandle r, std::int32_t flag) {
            RecordAux(r, "fileread_aux2", flag);
        };

        info.server_create = [](void* u) -> QuiralHostHandle {
            Host& h = User(u);
            h.calls.push_back(Call{"server_create", u});
            return h.NewObject("server", nullptr);
        };
        info.server_destroy = [](QuiralHostHandle s) { Destroy(s, "server_destroy"); };
        info.server_aux1 = [](QuiralHostHandle s, std::intptr_t v) { return RecordAux(s, "server_aux1", v); };
        // Copies size bytes of the address, so the caller's buffer may go once the call returns.
        // The address must point to at least that many.
        info.server_listen = [](QuiralHostHandle s, const void* address, std::int32_t size,
                                QuiralServerAcceptCb a, QuiralServerErrorCb e, void* ctx) -> std::int32_t {
            Call call{"server_listen", nullptr, {size}};
            const auto* p = static_cast<const std::uint8_t*>(address);
            call.bytes.assign(p, p + size);
            Record(s, std::move(call));
            // Done before the answer and whatever it is, so a listen that returns 0 leaves its
            // callbacks in the Object too.
            SetListener(s, a, e, ctx);
            return Obj(s).host->listenAnswer;
        };
        info.server_aux2 = [](QuiralHostHandle s, std::intptr_t v) { RecordAux(s, "server_aux2", v); };
        info.server_listen2 = [](QuiralHostHandle s, std::uint16_t port, std::uint32_t flags,
                                 const char* const* addresses, QuiralServerAcceptCb a, QuiralServerErrorCb e,
                                 void* ctx) -> std::int32_t {
            Call call{"server_listen2", nullptr, {port, static_cast<std::intptr_t>(flags)}};
            call.nullList = addresses == nullptr;
            // The first test covers a missing list, the second the null that ends a list: {"a",
            // "b", null} adds two texts, a null list adds none.
            for (const char* const* t = addresses; t != nullptr && *t != nullptr; ++t) {
                call.texts.emplace_back(*t);
            }
            Record(s, std::move(call));
            SetListener(s, a, e, ctx);
            return Obj(s).host->listenAnswer;
        };

        info.eventsock_create = [](void* u) -> QuiralHostHandle {
            Host& h = User(u);
            h.calls.push_back(Call{"eventsock_create", u});
            return h.NewObject("eventsock", nullptr);
        };
        info.eventsock_destroy = [](QuiralHostHandle s) { Destroy(s, "eventsock_destroy"); };
        info.eventsock_aux1 = [](QuiralHostHandle s, std::intptr_t v) {
            return RecordAux(s, "eventsock_aux1", v);
        };
        // Callback and context arrive here and not at creation, so before this call the Object has
        // neither.
        info.eventsock_open = [](QuiralHostHandle s, std::int64_t v1, std::int32_t v2, QuiralEventSockCb cb,
                                 void* ctx) {
            Record(s, Call{"eventsock_open", nullptr, {static_cast<std::intptr_t>(v1), v2}});
            Obj(s).sock = cb;
            Obj(s).ctx = ctx;
        };
        info.eventsock_send = [](QuiralHostHandle s, const char* data, std::size_t size) {
            Call call{"eventsock_send", nullptr, {static_cast<std::intptr_t>(size)}};
            call.bytes.assign(data, data + size);
            Record(s, std::move(call));
        };
        info.eventsock_aux2 = [](QuiralHostHandle s, std::intptr_t v) { RecordAux(s, "eventsock_aux2", v); };
    }

    // Shared by both request entries. The texts start with method and URL, so headers begin at
    // index 2: {"k", "v", null} makes four texts in all.
    static void RecordRequest(void* client, const char* entry, const char* method, const char* url,
                              const char* const* headers, QuiralHttpCb cb, void* ctx) {
        Call call{entry, nullptr, {}, {method, url}};
        call.nullList = headers == nullptr;
        // The texts after method and URL: every pointer up to the null end, pairs included.
        for (const char* const* h = headers; h != nullptr && *h != nullptr; ++h) {
            call.texts.emplace_back(*h);
        }
        Record(client, std::move(call));
        Obj(client).host->requests.push_back(Request{nullptr, cb, ctx});
    }

    static void* NewWatch(void* u, const char* entry, const char16_t* path, std::int32_t recurse,
                          QuiralFsCb cb, void* ctx) {
        Host& h = User(u);
        Call call{entry, u, {recurse}};
        // Each UTF-16 unit is narrowed to one char, which leaves ASCII paths as they were. A null
        // path and an empty one both give an empty text.
        call.texts.emplace_back(path != nullptr
                                    ? std::string(path, path + std::char_traits<char16_t>::length(path))
                                    : std::string());
        h.calls.push_back(std::move(call));
        void* handle = h.NewObject("watch", ctx);
        if (handle != nullptr) {
            Obj(handle).fs = cb;
        }
        return handle;
    }

    static void SetListener(void* s, QuiralServerAcceptCb a, QuiralServerErrorCb e, void* ctx) {
        Obj(s).accept = a;
        Obj(s).error = e;
        Obj(s).ctx = ctx;
    }
};

// What the main logger received, with the context of the writing thread.
struct LoggedRecord {
    int severity = 0;
    std::string message;
    std::string context;
};

// Takes no lock, so a test has to log on its own thread or join the writers before it reads the
// records.
class CaptureAppender final : public logcore::IAppender {
  public:
    void write(const logcore::Record& record) override {
        records.push_back(
            {record.severity, std::string(record.message), std::string(api::ThreadInstanceName())});
    }
    std::vector<LoggedRecord> records;
};

// Installs a capturing appender as the main logger's only appender for one test.
inline std::shared_ptr<CaptureAppender> CaptureMainLog(int maxSeverity = logcore::kDebug) {
    auto capture = std::make_shared<CaptureAppender>();
    logcore::Logger& logger = logcore::createLogger(0, maxSeverity);
    // Set again so that the limit holds whatever limit the returned logger had before.
    logger.setMaxSeverity(maxSeverity);
    logger.setAppenders({capture});
    return capture;
}

// A recording host and a capture of the main log for one test, run with no thread instance name.
class HostTest : public ::testing::Test {
  protected:
    // The name belongs to the thread, which outlives a single test, so it is cleared on both
    // sides: a test that sets "[host] " does not pass it on.
    void SetUp() override {
        log = CaptureMainLog();
        api::SetThreadInstanceName("");
    }
    void TearDown() override { api::SetThreadInstanceName(""); }

    // Lives until after the test body, so wrappers made there can still call their destroy entries
    // when they go.
    Host host;
    std::shared_ptr<CaptureAppender> log;
};

}  // namespace fakehost
