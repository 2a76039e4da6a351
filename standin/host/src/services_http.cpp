// HTTP: requests are recorded and stay pending until a test answers them or the client goes.

#include "service_core.h"

namespace host {

// Copies method, URL and headers before taking the lock, so the caller's pointers are not needed
// after the return. With an unknown handle the record is thrown away and the callback is never
// called.
void CServiceContext::Core::HttpRequest(void* handle, int entry, const char* method, const char* url,
                                        const char* const* headers, HttpCallback callback, void* ctx) {
    HttpRequestRecord record;
    record.handle = handle;
    record.entry = entry;
    record.method = method != nullptr ? method : "";
    record.url = url != nullptr ? url : "";
    // Headers come as name, value, name, value, and the first null in either place ends them: "A",
    // "1", "B", null gives the single pair A and 1. The name is tested first, so nothing is read
    // beyond a lone closing null.
    for (const char* const* h = headers; h != nullptr && h[0] != nullptr && h[1] != nullptr; h += 2) {
        record.headers.emplace_back(h[0], h[1]);
    }
    std::lock_guard lock(mutex_);
    auto http = FindLocked<Http>(handle, Kind::Http);
    if (!http) {
        return;
    }
    // The same id goes into the pending list and the log. A test reads it from HttpRequests and
    // hands it to AnswerHttp.
    record.id = ++nextId_;
    http->pending.push_back(HttpPending{record.id, entry, callback, ctx});
    httpLog_.push_back(std::move(record));
}

// Finds the client that owns the id, enters its gate, then takes the request out and calls back on
// the calling thread. False means no callback was made here: the id is unknown, already answered
// or cancelled by the destroy.
bool CServiceContext::Core::AnswerHttp(std::uint64_t id, const HttpAnswer& answer) {
    std::shared_ptr<Http> http;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [handle, object] : objects_) {
            if (object->kind != Kind::Http) {
                continue;
            }
            auto& candidate = static_cast<Http&>(*object);
            if (std::any_of(candidate.pending.begin(), candidate.pending.end(),
                            [&](const HttpPending& p) { return p.id == id; })) {
                http = std::static_pointer_cast<Http>(object);
                break;
            }
        }
    }
    if (!http) {
        return false;
    }
    GatePass pass{http->gate};
    if (!pass) {
        return false;
    }
    HttpPending pending;
    {
        // Searched again because the lock was released in between: another answer or a destroy may
        // have taken the request. Removing it here, under the lock, makes this call the one that
        // answers.
        std::lock_guard lock(mutex_);
        auto it = std::find_if(http->pending.begin(), http->pending.end(),
                               [&](const HttpPending& p) { return p.id == id; });
        if (it == http->pending.end()) {
            return false;
        }
        pending = *it;
        http->pending.erase(it);
    }
    // Builds the flat layout that requests use: two headers give four pointers and two closing
    // nulls, six in all. The pointers lead into answer, so they hold only during the callback.
    std::vector<const char*> headers;
    for (const auto& [name, value] : answer.headers) {
        headers.push_back(name.c_str());
        headers.push_back(value.c_str());
    }
    headers.push_back(nullptr);
    headers.push_back(nullptr);
    // Called without mutex_, so the callback may start the next request at once. The error text is
    // null unless the answer carries one.
    pending.callback(pending.ctx, answer.status, answer.httpStatus, headers.data(), answer.body.data(),
                     answer.body.size(), answer.error ? answer.error->c_str() : nullptr);
    return true;
}

std::vector<HttpRequestRecord> CServiceContext::Core::HttpRequests() const {
    std::lock_guard lock(mutex_);
    // The log keeps answered and cancelled requests too, so a record here does not mean that one
    // is still pending.
    return httpLog_;
}

void* CServiceContext::HttpCreate() {
    return core_->Add(std::make_shared<Http>());
}

void CServiceContext::HttpDestroy(void* handle) {
    core_->Destroy(handle);
}

void CServiceContext::HttpRequest(void* handle, int entry, const char* method, const char* url,
                                  const char* const* headers, HttpCallback callback, void* ctx) {
    core_->HttpRequest(handle, entry, method, url, headers, callback, ctx);
}

bool CServiceContext::AnswerHttp(std::uint64_t id, const HttpAnswer& answer) {
    return core_->AnswerHttp(id, answer);
}

std::vector<HttpRequestRecord> CServiceContext::HttpRequests() const {
    return core_->HttpRequests();
}

void FillHttpEntries(HostInfo& info) {
    info.http_create = [](void* user) -> QuiralHostHandle {
        return user != nullptr ? Context(user)->HttpCreate() : nullptr;
    };
    info.http_destroy = DestroyHandle;
    info.http_aux1 = [](QuiralHostHandle h, std::intptr_t v) { Aux(h, "http_aux1", v); };
    info.http_request = [](QuiralHostHandle client, const char* method, const char* url,
                           const char* const* headers, QuiralHttpCb cb, void* ctx) {
        if (auto core = CoreOf(client); core && cb != nullptr) {
            // The number tells the two request entries apart later: if the client is destroyed
            // first, a request made with 1 is answered with status 0, one made with 2 with status
            // 2.
            core->HttpRequest(client, 1, method, url, headers, cb, ctx);
        }
    };
    info.http_aux2 = [](QuiralHostHandle h, const char* a, const char* b) { AuxTexts(h, "http_aux2", a, b); };
    info.http_aux3 = [](QuiralHostHandle h, std::intptr_t v) { Aux(h, "http_aux3", v); };
    info.http_request2 = [](QuiralHostHandle client, const char* method, const char* url,
                            const char* const* headers, QuiralHttpCb cb, void* ctx) {
        if (auto core = CoreOf(client); core && cb != nullptr) {
            core->HttpRequest(client, 2, method, url, headers, cb, ctx);
        }
    };
}

}  // namespace host
