#pragma once
// The I/O objects that CHostServices creates: a file-system watch, an asynchronous file read, an
// HTTP client, a server that accepts connections and an event socket. Each owns one host handle
// (released by its destructor through the destroy entry) and runs the caller's functions, as
// named wrappers, under the instance's name on host threads. Entries that the host does not
// offer make the operations do nothing, answer false, or complete at once with a failure.
// An object's operations and its destruction are serialised by its owner; no lock here.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/host_services.h"
#include "api/plugin_abi.h"

namespace api {

// Orders header names byte by byte with ASCII letters lowered.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// HTTP headers: several values per name, kept in their order of arrival.
using CHttpHeaderMap = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// ---- file-system watch ----

// The watch interface: the watched path, the recurse flag and the watch function.
class CFsWatch {
  public:
    using Function = CNamedFunction<void(std::int32_t, const std::filesystem::path&)>;

    CFsWatch(std::filesystem::path path, bool recurse, Function function);
    virtual ~CFsWatch();
    CFsWatch(const CFsWatch&) = delete;
    CFsWatch& operator=(const CFsWatch&) = delete;

    // [host-thread] Runs the watch function when one is set.
    virtual void Notify(std::int32_t kind, const std::filesystem::path& path);

    const std::filesystem::path& Path() const { return path_; }
    bool Recurse() const { return recurse_; }

  private:
    std::filesystem::path path_;
    bool recurse_;
    Function function_;
};

// A watch over the host's fswatch_create2 (or, without it, the older fswatch_create, which takes no
// recurse flag and logs an ERROR for a watch that asks for no recursion). Handle() is null when the
// host offers neither entry or refused the watch; CHostServices::CreateFsWatch then answers null.
class CHostFsWatch : public CFsWatch {
  public:
    CHostFsWatch(const HostInfo* host, void* user, std::filesystem::path path, bool recurse,
                 Function function);
    // fswatch_destroy when the handle is not null: no notification after this returns.
    ~CHostFsWatch() override;

    QuiralHostHandle Handle() const { return handle_; }

  private:
    const HostInfo* host_;
    QuiralHostHandle handle_ = nullptr;
    std::u16string widePath_;  // the text handed to the host
};

// ---- file read ----

class CHostFileRead {
  public:
    // (success, the file's bytes, the host's message).
    using Completion = std::function<void(bool success, const std::string& data, const std::string& message)>;

    CHostFileRead(const HostInfo* host, void* user, std::string instanceName);
    // fileread_destroy when the handle and the entry are set; the host answers a read in flight
    // before it returns.
    virtual ~CHostFileRead();
    CHostFileRead(const CHostFileRead&) = delete;
    CHostFileRead& operator=(const CHostFileRead&) = delete;

    // Starts reading the file at the UTF-8 path; completion runs once on a host thread. Without a
    // handle or fileread_start it runs at once, here, with (false, "", "unsupported host").
    virtual void Read(const std::string& path, Completion completion);
    // fileread_aux1 (handle, a, b), when the handle and that entry are set.
    virtual void Aux1(const std::string& a, const std::string& b);
    // fileread_aux2 (handle, value), when the handle is set, the record's version is above 6 and
    // the entry is set.
    virtual void Aux2(bool value);

    QuiralHostHandle Handle() const { return handle_; }

  private:
    const HostInfo* host_;
    QuiralHostHandle handle_ = nullptr;
    std::string instanceName_;
};

// ---- HTTP client ----

class CHostHttpClient {
  public:
    // (result code: 0 done, 1 failed, 2 cancelled; HTTP status; headers; body; error text).
    using Completion =
        std::function<void(std::int32_t result, std::int32_t httpStatus, const CHttpHeaderMap& headers,
                           const std::string& body, const std::string& error)>;

    CHostHttpClient(const HostInfo* host, void* user, std::string instanceName);
    // http_destroy when the handle is not null; the host answers requests in flight before it returns.
    virtual ~CHostHttpClient();
    CHostHttpClient(const CHostHttpClient&) = delete;
    CHostHttpClient& operator=(const CHostHttpClient&) = delete;

    // Starts a request through http_request2 (record version above 5 and entry set) or else
    // http_request; the completion runs once on a host thread.
    virtual void Request(const std::string& method, const std::string& url, const CHttpHeaderMap& headers,
                         Completion completion);
    virtual void Aux1(std::intptr_t value);
    // http_aux2 / http_aux3 when the handle and the entry are set.
    virtual void Aux2(const std::string& a, const std::string& b);
    virtual void Aux3(std::intptr_t value);

    QuiralHostHandle Handle() const { return handle_; }

  private:
    const HostInfo* host_;
    QuiralHostHandle handle_ = nullptr;
    std::string instanceName_;
};

// ---- server ----

// The server's functions: accept (the host's two pointer-sized values and a 32-bit value) ->
// the answer for the host, and error (two 32-bit values, text).
class CServerFunctions {
  public:
    using Accept = CNamedFunction<std::int32_t(std::intptr_t, std::intptr_t, std::int32_t)>;
    using Error = CNamedFunction<void(std::int32_t, std::int32_t, const std::string&)>;

    virtual ~CServerFunctions();

    // [host-thread] Throws std::bad_function_call when no accept function is stored.
    std::int32_t OnAccept(std::intptr_t a, std::intptr_t b, std::int32_t c) const { return accept_(a, b, c); }
    void OnError(std::int32_t x, std::int32_t y, const std::string& text) const { error_(x, y, text); }

  protected:
    Accept accept_;
    Error error_;
};

class CHostServer : public CServerFunctions {
  public:
    using AcceptFunction = std::function<std::int32_t(std::intptr_t, std::intptr_t, std::int32_t)>;
    using ErrorFunction = std::function<void(std::int32_t, std::int32_t, const std::string&)>;

    // Flags of ListenPort.
    static constexpr std::uint32_t kIpv4 = 1;
    static constexpr std::uint32_t kIpv6 = 2;  // only when kIpv4 is clear
    static constexpr std::uint32_t kLoopback = 4;

    CHostServer(const HostInfo* host, void* user, std::string instanceName);
    // server_destroy when the handle and the entry are set.
    ~CHostServer() override;
    CHostServer(const CHostServer&) = delete;
    CHostServer& operator=(const CHostServer&) = delete;

    // Stores both functions (replacing earlier ones) and listens on the socket address bytes
    // through server_listen; false without that entry.
    virtual bool Listen(const void* address, std::int32_t length, AcceptFunction accept, ErrorFunction error);
    // Stores both functions and listens through server_listen2; without it, through server_listen
    // on the address that the flags name (16-byte IPv4 or 28-byte IPv6, port in network order),
    // which works only with an empty address list.
    virtual bool ListenPort(std::uint16_t port, std::uint32_t flags,
                            const std::vector<std::string>& addresses, AcceptFunction accept,
                            ErrorFunction error);
    virtual void Aux2(std::intptr_t value);
    // server_aux1 as a bool; false without the entry.
    virtual bool Aux1(std::intptr_t value);

    QuiralHostHandle Handle() const { return handle_; }

  private:
    const HostInfo* host_;
    QuiralHostHandle handle_ = nullptr;
    std::string instanceName_;
};

// The socket address bytes that ListenPort hands to server_listen for (port, flags): Windows
// layout (family 2, 16 bytes; family 23, 28 bytes), port in network byte order; empty when the
// flags name neither family.
std::vector<std::uint8_t> ListenAddressForFlags(std::uint16_t port, std::uint32_t flags);

// ---- event socket ----

class CHostEventSocket {
  public:
    using Function = std::function<void(std::int32_t kind, const std::string& data)>;

    CHostEventSocket(const HostInfo* host, void* user, std::string instanceName);
    // eventsock_destroy when the handle and the entry are set.
    virtual ~CHostEventSocket();
    CHostEventSocket(const CHostEventSocket&) = delete;
    CHostEventSocket& operator=(const CHostEventSocket&) = delete;

    // Stores the function (replacing an earlier one) and opens the socket with the host's two values.
    virtual void Open(std::int64_t value1, std::int32_t value2, Function function);
    // eventsock_aux1 as a bool; false without the entry.
    virtual bool Aux1(std::intptr_t value);
    // Sends the text's bytes.
    virtual void Send(const std::string& data);
    virtual void Aux2(std::intptr_t value);

    // [host-thread] Runs the socket function (throws std::bad_function_call when none is stored).
    void OnEvent(std::int32_t kind, const std::string& data) const { function_(kind, data); }

    QuiralHostHandle Handle() const { return handle_; }

  private:
    const HostInfo* host_;
    QuiralHostHandle handle_ = nullptr;
    std::string instanceName_;
    CNamedFunction<void(std::int32_t, const std::string&)> function_;
};

// The callbacks handed to the host (ctx: the object, completion holder or request context).
void fs_cb(void* ctx, std::int32_t kind, const char16_t* path);
void fileread_cb(void* ctx, std::int32_t success, const char* data, std::size_t size, const char* message);
void http_cb_v1(void* ctx, std::int32_t status, std::int32_t httpStatus, const char* const* headers,
                const char* body, std::size_t size, const char* error);
void http_cb_v2(void* ctx, std::int32_t status, std::int32_t httpStatus, const char* const* headers,
                const char* body, std::size_t size, const char* error);
std::int32_t serveraccept_cb(void* ctx, std::intptr_t a, std::intptr_t b, std::int32_t c);
void servererror_cb(void* ctx, std::int32_t x, std::int32_t y, const char* text, std::size_t size);
void eventsock_cb(void* ctx, std::int32_t kind, const char* data, std::size_t size);

}  // namespace api
