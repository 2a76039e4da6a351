#pragma once

// The stand-in host's services: what a host lends a plug-in through its service entries (timers,
// manual events, file-system watching, file reading, HTTP requests, servers, event sockets).
//
// One CServiceContext exists per instance update; its address is the "user" value that the host
// hands to the plug-in and that the plug-in passes back as the first argument of every create
// entry. Every object it creates is owned by the context until its destroy entry.
//
// Callback rules, the same for every kind of object:
// - callbacks run on the context's own threads (timer thread, dispatch thread, watch thread,
//   network thread) or, for answers a test gives, on the test's thread; never under a lock of the
//   context, so a callback may call any entry, its own object's destroy included;
// - once an object's destroy entry has returned, no callback for it runs or starts; destroy waits
//   for a callback in progress on another thread, never for one on its own thread;
// - a request still unanswered when its object is destroyed (file read, HTTP request) is answered
//   with a failure on the destroying thread before destroy returns (a read with (0, "read
//   cancelled"), a request of http_request with status 0, one of http_request2 with status 2,
//   cancelled), so every request is answered exactly once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/plugin_abi.h"
#include "platform/clock.h"

namespace host {

// The plug-in's callbacks, as the binary interface types them. Notes on the stand-in's use:
// - FsCallback path: the bare name relative to the watched folder, '/'-separated below it;
// - AcceptCallback (ctx, a, b, c): a is the accepted connection's socket (a platform::SocketHandle:
//   a descriptor on Linux, a SOCKET on Windows), b the address of the peer's socket address in the
//   system's layout (valid during the call), c its length; a non-zero result keeps the connection
//   (the callee then owns the socket and closes it with platform::closeSocket), 0 lets the host
//   close it;
// - ServerErrorCallback (ctx, x, y, text, size): x the system's error number, y 0.
using TimerCallback = QuiralTimerCb;
using ManualCallback = QuiralManualCb;
using FsCallback = QuiralFsCb;
using FileReadCallback = QuiralFileReadCb;
using HttpCallback = QuiralHttpCb;
using AcceptCallback = QuiralServerAcceptCb;
using ServerErrorCallback = QuiralServerErrorCb;
using EventSocketCallback = QuiralEventSockCb;

// Change kinds of the file-system watch (the Windows change-action codes); what is reported when
// is platform::FolderWatch's contract (platform/folder_watch.h).
enum FsChangeKind : std::int32_t {
    kFsAdded = 1,
    kFsRemoved = 2,
    kFsModified = 3,
    kFsRenamedOld = 4,
    kFsRenamedNew = 5,
};

// One call of an auxiliary entry, as the context recorded it.
struct AuxCall {
    void* handle = nullptr;
    std::string entry;               // "timer_aux1", "http_aux2", ...
    std::vector<std::string> texts;  // text arguments
    std::vector<std::int64_t> values;
};

// Fills every service entry of the record (offsets 0x38 to 0x168, VarsCompatibility excepted)
// with the stand-in's entries. Each create entry takes the CServiceContext* that the host gave as
// "user"; handles find their context by themselves, and a handle that is no longer alive (its
// context destroyed) is ignored. A test clears an entry after this to model an older host.
void FillServiceEntries(HostInfo& info);

// One HTTP request as the plug-in made it.
struct HttpRequestRecord {
    std::uint64_t id = 0;  // to answer it with AnswerHttp
    void* handle = nullptr;
    int entry = 1;  // 1 http_request, 2 http_request2
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The answer a test gives to a request.
struct HttpAnswer {
    std::int32_t status =
        0;  // the host status of the request's entry (entry 1: 0 failed; entry 2: 0 done, 2 cancelled)
    std::int32_t httpStatus = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> error;  // null error text when empty
};

// One listen call of a server and what it bound.
struct ServerListenRecord {
    void* handle = nullptr;
    int entry = 1;                         // 1 server_listen, 2 server_listen2
    std::uint32_t flags = 0;               // server_listen2 only
    std::vector<std::string> addresses;    // server_listen2 only
    std::vector<std::uint8_t> rawAddress;  // server_listen only, as the plug-in passed it
    bool ok = false;
    std::uint16_t boundPort = 0;  // the loopback port that was bound (when ok)
};

// One event-socket open or send.
struct EventSocketRecord {
    void* handle = nullptr;
    std::string entry;  // "eventsock_open" or "eventsock_send"
    std::uint64_t value64 = 0;
    std::uint32_t value32 = 0;
    std::string data;
};

class CServiceContext {
  public:
    struct Options {
        // The timer thread's clock. With any clock but the system clock the timer thread waits
        // until WakeTimers after the clock moved (tests drive a fake clock that way).
        platform::IClock* clock = nullptr;  // null: the system clock
    };

    CServiceContext();
    explicit CServiceContext(Options options);
    // Destroys every object still alive as its destroy entry would, then ends the threads.
    // [control thread] not on one of the context's own threads.
    ~CServiceContext();
    CServiceContext(const CServiceContext&) = delete;
    CServiceContext& operator=(const CServiceContext&) = delete;

    // ---- what the service entries call; handles are opaque and owned by the context ----

    // periodic: 1 fires every interval until destroyed or restarted, 0 fires once per start.
    void* TimerCreate(int periodic, TimerCallback callback, void* ctx);
    void TimerDestroy(void* handle);
    // Starts (or restarts) the timer; the first firing is one interval after the call.
    // interval <= 0 stops it.
    void TimerStart(void* handle, std::chrono::milliseconds interval);

    void* ManualCreate(ManualCallback callback, void* ctx);
    void ManualDestroy(void* handle);
    // Sets the event; the dispatch thread resets it and calls back. Triggers while it is set
    // give one callback.
    void ManualTrigger(void* handle);
    bool ManualIsSet(void* handle) const;

    // Watches a folder through the platform's folder watch; null when the folder cannot be
    // watched, or when the context already serves platform::kMaxFolderWatchesPerWait watches.
    // Names of the watched folder's own entries are reported bare ("state.json"), below it
    // '/'-separated ("sub/a"), on every system.
    void* FsWatchCreate(const std::filesystem::path& folder, bool recurse, FsCallback callback, void* ctx);
    void FsWatchDestroy(void* handle);

    void* FileReadCreate();
    void FileReadDestroy(void* handle);
    // Reads the whole file on the dispatch thread and answers (1, bytes, count, null) or
    // (0, null, 0, the reason).
    void FileReadStart(void* handle, const std::string& path, FileReadCallback callback, void* ctx);

    void* HttpCreate();
    void HttpDestroy(void* handle);
    // Records the request; it stays pending until AnswerHttp or destroy.
    void HttpRequest(void* handle, int entry, const char* method, const char* url, const char* const* headers,
                     HttpCallback callback, void* ctx);

    void* ServerCreate();
    void ServerDestroy(void* handle);
    // Listens on a Windows-layout socket address (family 2: 16 bytes, family 23: 28 bytes).
    // The wildcard address is narrowed to the loopback address of its family; any other
    // address than loopback is refused. Returns 1 on success.
    int ServerListen(void* handle, const void* address, std::int32_t length, AcceptCallback accept,
                     ServerErrorCallback error, void* ctx);
    // flags: bit 0 IPv4, bit 1 IPv6, bit 2 loopback (always applied here); addresses: texts,
    // null-terminated list, or null for the wildcard of the flags' families.
    int ServerListen2(void* handle, std::uint16_t port, std::uint32_t flags, const char* const* addresses,
                      AcceptCallback accept, ServerErrorCallback error, void* ctx);

    void* EventSocketCreate();
    void EventSocketDestroy(void* handle);
    void EventSocketOpen(void* handle, std::uint64_t value64, std::uint32_t value32,
                         EventSocketCallback callback, void* ctx);
    void EventSocketSend(void* handle, const void* data, std::size_t size);

    // Auxiliary entries: recorded; the answer of those that answer is SetAuxAnswer's (default 0).
    int RecordAux(AuxCall call);

    // ---- what a test uses ----

    // Wakes the timer thread after the options' clock moved.
    void WakeTimers();
    // Answers a pending request on the calling thread; false when it is not pending any more.
    bool AnswerHttp(std::uint64_t id, const HttpAnswer& answer);
    // Calls the socket function of an opened event socket on the calling thread; false when the
    // socket is not open or destroyed.
    bool DeliverEventSocket(void* handle, std::int32_t kind, const std::string& data);
    void SetAuxAnswer(int answer);

    std::vector<HttpRequestRecord> HttpRequests() const;  // every request made, oldest first
    std::vector<ServerListenRecord> ServerListens() const;
    std::vector<EventSocketRecord> EventSocketCalls() const;
    std::vector<AuxCall> AuxCalls() const;
    std::size_t LiveObjects() const;  // created and not yet destroyed

    class Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace host
