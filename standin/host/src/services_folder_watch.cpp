// The file-system watch: one watch thread waits on every watched folder of a context.

#include "service_core.h"

#include "platform/text.h"

namespace host {

// Report casts the platform's kind straight to the number the callback gets, with no table
// between. If either side is renumbered, the build stops here.
static_assert(kFsAdded == static_cast<std::int32_t>(platform::FolderChangeKind::kAdded) &&
                  kFsRemoved == static_cast<std::int32_t>(platform::FolderChangeKind::kRemoved) &&
                  kFsModified == static_cast<std::int32_t>(platform::FolderChangeKind::kModified) &&
                  kFsRenamedOld == static_cast<std::int32_t>(platform::FolderChangeKind::kRenamedOld) &&
                  kFsRenamedNew == static_cast<std::int32_t>(platform::FolderChangeKind::kRenamedNew),
              "the watch reports the platform's change kinds unchanged");

namespace {

// A narrow path is the code page's text on Windows; the UTF-8 form says what is meant on both systems.
std::filesystem::path PathOf(const char16_t* path) {
    // A null path gives an empty one, as a string must not be built from null.
    if (path == nullptr) {
        return {};
    }
    const std::string utf8 = platform::utf16ToUtf8(path);
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

// Returns null when the limit is reached or the folder cannot be opened, and in both cases no
// object is added. Callback and context are set before Add, since the watch thread may pick the
// object up as soon as it is in objects_.
void* CServiceContext::Core::FsWatchCreate(const std::filesystem::path& folder, bool recurse,
                                           FsCallback callback, void* ctx) {
    auto watch = std::make_shared<FsWatch>();
    watch->callback = callback;
    watch->ctx = ctx;
    {
        std::lock_guard lock(mutex_);
        const auto watches = std::count_if(objects_.begin(), objects_.end(), [](const auto& entry) {
            return entry.second->kind == Kind::FsWatch;
        });
        if (static_cast<std::size_t>(watches) >= platform::kMaxFolderWatchesPerWait) {
            return nullptr;  // one watch thread serves them all
        }
    }
    // Opened without mutex_, so a slow disk does not hold up the other services, and before the
    // thread start, so a failed open does not start one.
    watch->watch = platform::FolderWatch::open(folder, recurse);
    if (!watch->watch) {
        return nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        if (!watchThread_.joinable()) {
            watchThread_ = std::thread([self = shared_from_this()] { self->WatchLoop(); });
        }
    }
    void* handle = Add(std::move(watch));
    // The thread may already be waiting on a list made before this watch was added. Without the
    // wake the new folder would go unheard until something else ended that wait.
    watchWaker_.wake();
    return handle;
}

// Each round builds its list afresh from objects_, which is how added and destroyed watches take
// effect. The wait runs without mutex_; the shared pointers in watches keep the raw ones in waitOn
// valid meanwhile, even if a handle is destroyed.
void CServiceContext::Core::WatchLoop() {
    std::vector<platform::FolderChange> changes;
    std::vector<char> ready;
    while (true) {
        std::vector<std::shared_ptr<FsWatch>> watches;
        std::vector<platform::FolderWatch*> waitOn;
        {
            std::lock_guard lock(mutex_);
            // The only place where the loop ends, so Shutdown has to set stop_ before it wakes the
            // thread.
            if (stop_) {
                return;
            }
            for (const auto& [handle, object] : objects_) {
                if (object->kind == Kind::FsWatch) {
                    watches.push_back(std::static_pointer_cast<FsWatch>(object));
                    waitOn.push_back(watches.back()->watch.get());
                }
            }
        }
        platform::waitForFolderChanges(waitOn, watchWaker_, ready);
        for (std::size_t i = 0; i < watches.size(); ++i) {
            // Both lists were filled in step, so ready[i] speaks for watches[i].
            if (ready[i] == 0) {
                continue;
            }
            // The buffer is shared by all watches and rounds; left uncleared, it would report one
            // folder's changes to another's callback.
            changes.clear();
            watches[i]->watch->takeChanges(changes);
            for (const platform::FolderChange& change : changes) {
                Report(*watches[i], change);
            }
        }
    }
}

// Takes a pass for each change, not for the whole batch, so a destroy can come between two changes
// and the rest are then dropped. The name passed on lives only until the callback returns.
void CServiceContext::Core::Report(FsWatch& watch, const platform::FolderChange& change) {
    const std::u16string wide = platform::utf8ToUtf16(change.name);
    if (GatePass pass{watch.gate}) {
        watch.callback(watch.ctx, static_cast<std::int32_t>(change.kind), wide.c_str());
    }
}

void* CServiceContext::FsWatchCreate(const std::filesystem::path& folder, bool recurse, FsCallback callback,
                                     void* ctx) {
    return core_->FsWatchCreate(folder, recurse, callback, ctx);
}

void CServiceContext::FsWatchDestroy(void* handle) {
    core_->Destroy(handle);
}

void FillFolderWatchEntries(HostInfo& info) {
    info.fswatch_create = [](void* user, const char16_t* path, QuiralFsCb cb, void* ctx) -> QuiralHostHandle {
        // The older entry always watches the subtree.
        return user != nullptr && cb != nullptr ? Context(user)->FsWatchCreate(PathOf(path), true, cb, ctx)
                                                : nullptr;
    };
    info.fswatch_destroy = DestroyHandle;
    info.fswatch_create2 = [](void* user, const char16_t* path, std::int32_t recurse, QuiralFsCb cb,
                              void* ctx) -> QuiralHostHandle {
        // Any recurse value but 0 includes the subtree. A null callback yields no watch, which is
        // why Report can call it untested.
        return user != nullptr && cb != nullptr
                   ? Context(user)->FsWatchCreate(PathOf(path), recurse != 0, cb, ctx)
                   : nullptr;
    };
}

}  // namespace host
