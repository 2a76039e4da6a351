// File reads: each read is answered on the dispatch thread, or with a failure by the destroy.

#include "service_core.h"

#include "platform/whole_file.h"

namespace host {

void* CServiceContext::Core::FileReadCreate() {
    {
        // The first reader starts the dispatch thread; later ones find it running. The lock is
        // what StartDispatchLocked requires.
        std::lock_guard lock(mutex_);
        StartDispatchLocked();
    }
    return Add(std::make_shared<FileRead>());
}

void CServiceContext::Core::FileReadStart(void* handle, const std::string& path, FileReadCallback callback,
                                          void* ctx) {
    {
        std::lock_guard lock(mutex_);
        auto read = FindLocked<FileRead>(handle, Kind::FileRead);
        if (!read) {
            return;
        }
        // Ids come from the counter that HTTP requests use too, so the two never share a number:
        // with nextId_ at 7 this read gets 8. The queue carries only the reader and the id. The
        // request itself stays in pending, where Destroy can find and answer it.
        const std::uint64_t id = ++nextId_;
        read->pending.push_back(ReadRequest{id, path, callback, ctx});
        queue_.push_back(Work{std::move(read), id});
    }
    dispatchWake_.notify_all();
}

void CServiceContext::Core::AnswerRead(FileRead& read, std::uint64_t id) {
    // Enter before taking the request: a destroy that closes the gate first then finds it
    // still pending and answers it itself.
    GatePass pass{read.gate};
    if (!pass) {
        return;
    }
    ReadRequest request;
    {
        // Whoever removes the request from pending under the lock owes its callback, which keeps
        // it to one answer per read.
        std::lock_guard lock(mutex_);
        auto it = std::find_if(read.pending.begin(), read.pending.end(),
                               [&](const ReadRequest& r) { return r.id == id; });
        if (it == read.pending.end()) {
            return;
        }
        request = std::move(*it);
        read.pending.erase(it);
    }
    // The file is read and the callback run without mutex_ but on the one dispatch thread, so a
    // slow file or callback holds up the work queued behind it. Data and message are locals: the
    // callback must copy what it wants to keep.
    std::string data;
    std::string failure;
    if (!platform::readWholeFile(request.path, data, failure)) {
        const std::string message = "cannot read \"" + request.path + "\": " + failure;
        request.callback(request.ctx, 0, nullptr, 0, message.c_str());
        return;
    }
    // An empty file is a success with size 0.
    request.callback(request.ctx, 1, data.data(), data.size(), nullptr);
}

void* CServiceContext::FileReadCreate() {
    return core_->FileReadCreate();
}

void CServiceContext::FileReadDestroy(void* handle) {
    core_->Destroy(handle);
}

void CServiceContext::FileReadStart(void* handle, const std::string& path, FileReadCallback callback,
                                    void* ctx) {
    core_->FileReadStart(handle, path, callback, ctx);
}

void FillFileReadEntries(HostInfo& info) {
    info.fileread_create = [](void* user) -> QuiralHostHandle {
        return user != nullptr ? Context(user)->FileReadCreate() : nullptr;
    };
    info.fileread_destroy = DestroyHandle;
    info.fileread_start = [](QuiralHostHandle reader, const char* path, QuiralFileReadCb cb, void* ctx) {
        // Without a core or a callback the request is dropped silently. A null path is queued as
        // an empty one and answered through cb like any other.
        if (auto core = CoreOf(reader); core && cb != nullptr) {
            core->FileReadStart(reader, path != nullptr ? path : "", cb, ctx);
        }
    };
    info.fileread_aux1 = [](QuiralHostHandle h, const char* a, const char* b) {
        AuxTexts(h, "fileread_aux1", a, b);
    };
    info.fileread_aux2 = [](QuiralHostHandle h, std::int32_t flag) { Aux(h, "fileread_aux2", flag); };
}

}  // namespace host
