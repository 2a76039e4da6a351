/*
 * Wraps the host's table of C functions for folder watches, file reads, HTTP, servers and event
 * sockets in C++ objects. Each object holds a host handle from construction to destruction and
 * passes the host a static callback with a context pointer. For long-lived objects the context is
 * the object itself; for a file read or HTTP request it is a heap block that the callback frees.
 * Callbacks turn raw pointers and sizes into strings and paths, then call the stored function
 * inside GuardHostCallback. Many table entries are optional and are tested before the call.
 */
#include "api/host_io.h"

#include <cstring>
#include <memory>
#include <utility>

#include "api/host_services_guard.h"
#include "logcore/logger.h"
#include "platform/text.h"
#include "platform/utf8_path.h"

namespace api {

namespace {

// Independent of the locale; bytes outside A to Z, including those of UTF-8 sequences, pass
// through unchanged.
char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// One read in flight: owned by the request from fileread_start until fileread_cb.
struct FileReadHolder {
    CNamedFunction<void(bool, const std::string&, const std::string&)> completion;
};

// One HTTP request in flight: owned by the request from the request entry until http_cb.
struct HttpRequestContext {
    CNamedFunction<void(std::int32_t, std::int32_t, const CHttpHeaderMap&, const std::string&,
                        const std::string&)>
        completion;
    std::vector<std::string> texts;     // name, value, name, value, ...
    // Once these are filled, texts must not change, or the pointers would dangle.
    std::vector<const char*> pointers;  // into texts, then one null
};

// Copies by size, so zero bytes inside the data survive; a null pointer or a zero size gives an
// empty string.
std::string Bytes(const char* data, std::size_t size) {
    return (data != nullptr && size != 0) ? std::string(data, size) : std::string();
}

std::string Text(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// Common end of both HTTP callbacks, which have already brought the host's status to one scale: 0
// for success, other values for the remaining outcomes.
void http_cb(HttpRequestContext* context, std::int32_t result, std::int32_t httpStatus,
             const char* const* headers, const char* body, std::size_t size, const char* error) {
    // The context is freed whatever the completion does.
    std::unique_ptr<HttpRequestContext> owned(context);
    GuardHostCallback("http_cb", [&] {
        CHttpHeaderMap map;
        // Headers arrive as name, value, name, value, null. The walk ends at the first null name,
        // and also at a name whose value is null, so a half pair is not added.
        for (const char* const* h = headers; h != nullptr && h[0] != nullptr && h[1] != nullptr; h += 2) {
            map.emplace(h[0], h[1]);
        }
        owned->completion(result, httpStatus, map, Bytes(body, size), Text(error));
    });
}

}  // namespace

// Orders by lower-cased bytes, then by length: "Host" and "HOST" are equivalent, while "Host"
// sorts before "Hosts". The comparison is unsigned so that bytes above 127 sort after ASCII
// whether or not char is signed.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(LowerAscii(a[i]));
        const auto y = static_cast<unsigned char>(LowerAscii(b[i]));
        if (x != y) {
            return x < y;
        }
    }
    return a.size() < b.size();
}

// ---- file-system watch ----

CFsWatch::CFsWatch(std::filesystem::path path, bool recurse, Function function)
    : path_(std::move(path)), recurse_(recurse), function_(std::move(function)) {}

CFsWatch::~CFsWatch() = default;

void CFsWatch::Notify(std::int32_t kind, const std::filesystem::path& path) {
    if (function_) {
        function_(kind, path);
    }
}

CHostFsWatch::CHostFsWatch(const HostInfo* host, void* user, std::filesystem::path path, bool recurse,
                           Function function)
    : CFsWatch(std::move(path), recurse, std::move(function)),
      host_(host),
      widePath_(platform::utf8ToUtf16(platform::utf8FromPath(Path()))) {
    if (host_->fswatch_create2 != nullptr) {
        handle_ = host_->fswatch_create2(user, widePath_.c_str(), recurse ? 1 : 0, &fs_cb, this);
    } else if (host_->fswatch_create != nullptr) {
        // The older entry has no recursion argument. A request for a flat watch is logged as an
        // error, but the watch is still created.
        if (!recurse) {
            logcore::log(0, logcore::kError, __FILE__, __LINE__, "CHostFsWatch",
                         "Internal error, notify !recurse not supported with this host");
        }
        handle_ = host_->fswatch_create(user, widePath_.c_str(), &fs_cb, this);
    }
}

CHostFsWatch::~CHostFsWatch() {
    // A null handle means that the host offered no create entry or that creation failed, so there
    // is nothing to destroy.
    if (handle_ != nullptr) {
        host_->fswatch_destroy(handle_);
    }
}

// ---- file read ----

CHostFileRead::CHostFileRead(const HostInfo* host, void* user, std::string instanceName)
    : host_(host), instanceName_(std::move(instanceName)) {
    if (host_->fileread_create != nullptr) {
        handle_ = host_->fileread_create(user);
    }
}

CHostFileRead::~CHostFileRead() {
    if (handle_ != nullptr && host_->fileread_destroy != nullptr) {
        host_->fileread_destroy(handle_);
    }
}

// On a host without file reading, the completion runs before Read returns, with false and
// "unsupported host". Callers must therefore be ready for it to run inside this call.
void CHostFileRead::Read(const std::string& path, Completion completion) {
    CNamedFunction<void(bool, const std::string&, const std::string&)> named(&instanceName_,
                                                                             std::move(completion));
    if (handle_ == nullptr || host_->fileread_start == nullptr) {
        named(false, std::string(), "unsupported host");
        return;
    }
    auto holder = std::make_unique<FileReadHolder>();
    holder->completion = std::move(named);
    // The callback may run before fileread_start returns and delete the holder. The release()
    // below is still correct then, as it only forgets the pointer and does not touch the object.
    // If the call throws instead, the holder is freed here.
    host_->fileread_start(handle_, path.c_str(), &fileread_cb, holder.get());
    holder.release();  // the request owns it until fileread_cb
}

void CHostFileRead::Aux1(const std::string& a, const std::string& b) {
    if (handle_ != nullptr && host_->fileread_aux1 != nullptr) {
        host_->fileread_aux1(handle_, a.c_str(), b.c_str());
    }
}

void CHostFileRead::Aux2(bool value) {
    // The version is tested before the entry is read, so the field is not looked at on a host
    // whose InfoVersion is 6 or lower.
    if (handle_ != nullptr && host_->InfoVersion > 6 && host_->fileread_aux2 != nullptr) {
        host_->fileread_aux2(handle_, value ? 1 : 0);
    }
}

// ---- HTTP client ----

CHostHttpClient::CHostHttpClient(const HostInfo* host, void* user, std::string instanceName)
    : host_(host), instanceName_(std::move(instanceName)) {
    // Called without a null test, unlike file reads and servers: the host must supply http_create.
    handle_ = host_->http_create(user);
}

CHostHttpClient::~CHostHttpClient() {
    if (handle_ != nullptr) {
        host_->http_destroy(handle_);
    }
}

void CHostHttpClient::Request(const std::string& method, const std::string& url,
                              const CHttpHeaderMap& headers, Completion completion) {
    auto context = std::make_unique<HttpRequestContext>();
    context->completion = {&instanceName_, std::move(completion)};
    context->texts.reserve(headers.size() * 2);
    for (const auto& [name, value] : headers) {
        context->texts.push_back(name);
        context->texts.push_back(value);
    }
    // Pointers are taken in a second pass, once texts has its final size, because growth could
    // move the strings and invalidate c_str(). Two headers give four texts and five pointers, the
    // last one null.
    context->pointers.reserve(context->texts.size() + 1);
    for (const std::string& text : context->texts) {
        context->pointers.push_back(text.c_str());
    }
    context->pointers.push_back(nullptr);
    // Ownership is given up before the call, since http_cb may already have deleted the context by
    // the time the request entry returns. Nothing may use raw after that.
    HttpRequestContext* raw = context.release();  // the request owns it until http_cb
    // Each request entry is paired with its own callback because the two report status
    // differently; swapping them would misreport the outcome. As with fileread_aux2, the version
    // decides first whether the newer field may be read.
    if (host_->InfoVersion > 5 && host_->http_request2 != nullptr) {
        host_->http_request2(handle_, method.c_str(), url.c_str(), raw->pointers.data(), &http_cb_v2, raw);
    } else {
        host_->http_request(handle_, method.c_str(), url.c_str(), raw->pointers.data(), &http_cb_v1, raw);
    }
}

void CHostHttpClient::Aux1(std::intptr_t value) {
    host_->http_aux1(handle_, value);
}

void CHostHttpClient::Aux2(const std::string& a, const std::string& b) {
    if (handle_ != nullptr && host_->http_aux2 != nullptr) {
        host_->http_aux2(handle_, a.c_str(), b.c_str());
    }
}

void CHostHttpClient::Aux3(std::intptr_t value) {
    if (handle_ != nullptr && host_->http_aux3 != nullptr) {
        host_->http_aux3(handle_, value);
    }
}

// ---- server ----

CServerFunctions::~CServerFunctions() = default;

CHostServer::CHostServer(const HostInfo* host, void* user, std::string instanceName)
    : host_(host), instanceName_(std::move(instanceName)) {
    if (host_->server_create != nullptr) {
        handle_ = host_->server_create(user);
    }
}

CHostServer::~CHostServer() {
    if (handle_ != nullptr && host_->server_destroy != nullptr) {
        host_->server_destroy(handle_);
    }
}

bool CHostServer::Listen(const void* address, std::int32_t length, AcceptFunction accept,
                         ErrorFunction error) {
    // Both functions are stored before the host is asked to listen, so a connection or error
    // reported during that call finds them in place. A later Listen or ListenPort replaces them.
    accept_ = Accept(&instanceName_, std::move(accept));
    error_ = Error(&instanceName_, std::move(error));
    if (host_->server_listen == nullptr) {
        return false;
    }
    // The cast matters: the callbacks turn the void pointer back into CServerFunctions*, so
    // exactly that type must go in.
    return host_->server_listen(handle_, address, length, &serveraccept_cb, &servererror_cb,
                                static_cast<CServerFunctions*>(this)) != 0;
}

// Prefers the newer entry, which takes port, flags and addresses directly. The fallback builds a
// socket address itself, which can express only one wildcard or loopback address, so it is used
// only when no addresses are given.
bool CHostServer::ListenPort(std::uint16_t port, std::uint32_t flags,
                             const std::vector<std::string>& addresses, AcceptFunction accept,
                             ErrorFunction error) {
    accept_ = Accept(&instanceName_, std::move(accept));
    error_ = Error(&instanceName_, std::move(error));
    if (host_->server_listen2 != nullptr) {
        std::vector<const char*> list;
        if (!addresses.empty()) {
            for (const std::string& a : addresses) {
                list.push_back(a.c_str());
            }
            // The host receives a null-terminated list, or a null pointer instead of a list when
            // there are no addresses. The strings belong to the caller's vector and the pointer
            // array to this call.
            list.push_back(nullptr);
        }
        return host_->server_listen2(handle_, port, flags, list.empty() ? nullptr : list.data(),
                                     &serveraccept_cb, &servererror_cb,
                                     static_cast<CServerFunctions*>(this)) != 0;
    }
    if (host_->server_listen != nullptr && addresses.empty()) {
        const std::vector<std::uint8_t> address = ListenAddressForFlags(port, flags);
        // Neither address family was requested, so there is nothing to listen on.
        if (address.empty()) {
            return false;
        }
        return host_->server_listen(handle_, address.data(), static_cast<std::int32_t>(address.size()),
                                    &serveraccept_cb, &servererror_cb,
                                    static_cast<CServerFunctions*>(this)) != 0;
    }
    return false;
}

void CHostServer::Aux2(std::intptr_t value) {
    if (host_->server_aux2 != nullptr) {
        host_->server_aux2(handle_, value);
    }
}

bool CHostServer::Aux1(std::intptr_t value) {
    return host_->server_aux1 != nullptr && host_->server_aux1(handle_, value) != 0;
}

// Builds the raw bytes of a socket address for server_listen. Port 8080 is 0x1F90, so byte 2
// becomes 0x1F and byte 3 becomes 0x90. IPv4 is tested first and wins when both family flags are
// set; with neither, the result is empty.
std::vector<std::uint8_t> ListenAddressForFlags(std::uint16_t port, std::uint32_t flags) {
    const bool loopback = (flags & CHostServer::kLoopback) != 0;
    const std::uint8_t portHigh = static_cast<std::uint8_t>(port >> 8);
    const std::uint8_t portLow = static_cast<std::uint8_t>(port & 0xFF);
    if ((flags & CHostServer::kIpv4) != 0) {
        // family 2 (little-endian), port (network order), 0.0.0.0 or 127.0.0.1, 8 zero bytes
        std::vector<std::uint8_t> a(16, 0);
        a[0] = 2;
        a[2] = portHigh;
        a[3] = portLow;
        if (loopback) {
            a[4] = 127;
            a[7] = 1;
        }
        return a;
    }
    if ((flags & CHostServer::kIpv6) != 0) {
        // family 23, port, flow information 0, :: or ::1, scope 0
        std::vector<std::uint8_t> a(28, 0);
        a[0] = 23;
        a[2] = portHigh;
        a[3] = portLow;
        if (loopback) {
            // The address fills bytes 8 to 23, after family, port and four bytes of flow
            // information. Setting its last byte gives ::1.
            a[23] = 1;
        }
        return a;
    }
    return {};
}

// ---- event socket ----

CHostEventSocket::CHostEventSocket(const HostInfo* host, void* user, std::string instanceName)
    : host_(host), instanceName_(std::move(instanceName)) {
    if (host_->eventsock_create != nullptr) {
        handle_ = host_->eventsock_create(user);
    }
}

CHostEventSocket::~CHostEventSocket() {
    if (handle_ != nullptr && host_->eventsock_destroy != nullptr) {
        host_->eventsock_destroy(handle_);
    }
}

void CHostEventSocket::Open(std::int64_t value1, std::int32_t value2, Function function) {
    // Stored before eventsock_open, which may report events through eventsock_cb at once.
    function_ = {&instanceName_, std::move(function)};
    if (host_->eventsock_open != nullptr) {
        host_->eventsock_open(handle_, value1, value2, &eventsock_cb, this);
    }
}

bool CHostEventSocket::Aux1(std::intptr_t value) {
    // False means either that the host lacks the entry or that it answered 0.
    return host_->eventsock_aux1 != nullptr && host_->eventsock_aux1(handle_, value) != 0;
}

void CHostEventSocket::Send(const std::string& data) {
    if (host_->eventsock_send != nullptr) {
        // Length goes with the data, so binary content with zero bytes is sent whole.
        host_->eventsock_send(handle_, data.data(), data.size());
    }
}

void CHostEventSocket::Aux2(std::intptr_t value) {
    if (host_->eventsock_aux2 != nullptr) {
        host_->eventsock_aux2(handle_, value);
    }
}

// ---- callbacks ----

void fs_cb(void* ctx, std::int32_t kind, const char16_t* path) {
    GuardHostCallback("fs_cb", [&] {
        // A null path becomes an empty one, and the watch function is still told. The conversion
        // sits inside the guarded body because it can allocate and throw.
        const std::filesystem::path p =
            path != nullptr ? platform::pathFromUtf8(platform::utf16ToUtf8(path)) : std::filesystem::path();
        static_cast<CFsWatch*>(ctx)->Notify(kind, p);
    });
}

void fileread_cb(void* ctx, std::int32_t success, const char* data, std::size_t size, const char* message) {
    // Each holder is used once and freed here, whatever the completion does.
    std::unique_ptr<FileReadHolder> holder(static_cast<FileReadHolder*>(ctx));
    GuardHostCallback("fileread_cb", [&] {
        const std::string bytes = data != nullptr ? std::string(data, size) : std::string();
        holder->completion(success != 0, bytes, Text(message));
    });
}

// Turns the status round to match the newer callback: 1 becomes result 0, and 0 becomes result 1.
void http_cb_v1(void* ctx, std::int32_t status, std::int32_t httpStatus, const char* const* headers,
                const char* body, std::size_t size, const char* error) {
    // The older entry reports success as non-zero.
    http_cb(static_cast<HttpRequestContext*>(ctx), status == 0 ? 1 : 0, httpStatus, headers, body, size,
            error);
}

void http_cb_v2(void* ctx, std::int32_t status, std::int32_t httpStatus, const char* const* headers,
                const char* body, std::size_t size, const char* error) {
    // 0 and 2 pass through unchanged and everything else collapses to 1, so a status of 5 or -1
    // reaches the completion as 1.
    const std::int32_t result = status == 0 ? 0 : (status == 2 ? 2 : 1);
    http_cb(static_cast<HttpRequestContext*>(ctx), result, httpStatus, headers, body, size, error);
}

std::int32_t serveraccept_cb(void* ctx, std::intptr_t a, std::intptr_t b, std::int32_t c) {
    return GuardHostCallback("serveraccept_cb", std::int32_t{0},
                             [&] { return static_cast<CServerFunctions*>(ctx)->OnAccept(a, b, c); });
}

void servererror_cb(void* ctx, std::int32_t x, std::int32_t y, const char* text, std::size_t size) {
    GuardHostCallback("servererror_cb", [&] {
        // Built from pointer and size, so the host's text needs no terminating null.
        const std::string message = text != nullptr ? std::string(text, size) : std::string();
        static_cast<CServerFunctions*>(ctx)->OnError(x, y, message);
    });
}

void eventsock_cb(void* ctx, std::int32_t kind, const char* data, std::size_t size) {
    GuardHostCallback("eventsock_cb", [&] {
        const std::string bytes = data != nullptr ? std::string(data, size) : std::string();
        // Open passes a CHostEventSocket pointer as the context, and this cast must name the same
        // type.
        static_cast<CHostEventSocket*>(ctx)->OnEvent(kind, bytes);
    });
}

}  // namespace api
