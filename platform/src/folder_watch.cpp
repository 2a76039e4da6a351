#include "platform/folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "poll_waker.h"

namespace platform {

namespace {

constexpr std::uint32_t kMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// The two halves of a rename reach the queue one after the other inside one system call; a batch
// that ends between them waits this long for the second half before reporting a move out.
constexpr int kRenamePairWaitMs = 10;

struct RawEvent {
    int wd = -1;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string name;
};

std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

bool below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

}  // namespace

struct FolderWatch::Impl {
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }

    int fd = -1;
    bool recursive = false;
    std::filesystem::path root;
    // Watch descriptor to the folder's path relative to root ("" for root).
    std::unordered_map<int, std::string> folders;

    // Watches `relative` and, when recursive, the folders below it; with `report`, the entries
    // found below it become kAdded changes (made before the watch existed, the system missed them).
    void watchTree(const std::string& relative, std::vector<FolderChange>* report) {
        const std::filesystem::path folder = relative.empty() ? root : root / relative;
        const int wd = ::inotify_add_watch(fd, folder.c_str(), kMask | IN_ONLYDIR);
        if (wd < 0) return;
        folders[wd] = relative;
        if (!recursive) return;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = join(relative, it->path().filename().string());
            if (report != nullptr) report->push_back({FolderChangeKind::kAdded, name});
            std::error_code typeError;
            if (it->is_directory(typeError) && !it->is_symlink(typeError)) watchTree(name, report);
        }
    }

    // A folder of the tree moved from one name to another: its watches follow it.
    void renameFolders(const std::string& from, const std::string& to) {
        for (auto& [wd, path] : folders) {
            if (path == from)
                path = to;
            else if (below(path, from))
                path = to + path.substr(from.size());
        }
    }

    // A folder of the tree left it: its watches end.
    void dropFolders(const std::string& gone) {
        for (auto it = folders.begin(); it != folders.end();) {
            if (it->second == gone || below(it->second, gone)) {
                ::inotify_rm_watch(fd, it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Reads whatever the queue holds, without waiting; false when it was empty.
    bool readAvailable(std::vector<RawEvent>& batch) {
        alignas(inotify_event) char buffer[16384];
        bool any = false;
        while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return any;
            any = true;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                batch.push_back({event->wd, event->mask, event->cookie, event->len > 0 ? event->name : ""});
            }
        }
    }

    // A batch's last event cannot have its rename partner in the batch.
    static bool moveOutAtEnd(const std::vector<RawEvent>& batch) {
        return !batch.empty() && (batch.back().mask & IN_MOVED_FROM) != 0;
    }

    void take(std::vector<FolderChange>& out) {
        std::vector<RawEvent> batch;
        if (!readAvailable(batch)) return;
        while (moveOutAtEnd(batch)) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kRenamePairWaitMs) <= 0 || !readAvailable(batch)) break;
        }
        std::vector<bool> used(batch.size(), false);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!used[i]) report(batch, i, used, out);
        }
    }

    std::optional<std::string> nameOf(const RawEvent& event) const {
        auto folder = folders.find(event.wd);
        if (folder == folders.end() || event.name.empty())
            return std::nullopt;  // the watched folder itself, or a folder no longer watched
        return join(folder->second, event.name);
    }

    void report(const std::vector<RawEvent>& batch, std::size_t i, std::vector<bool>& used,
                std::vector<FolderChange>& out) {
        const RawEvent& event = batch[i];
        used[i] = true;
        if ((event.mask & IN_IGNORED) != 0) {
            folders.erase(event.wd);
            return;
        }
        const std::optional<std::string> name = nameOf(event);
        if (!name) return;
        const bool isFolder = (event.mask & IN_ISDIR) != 0;
        if ((event.mask & IN_CREATE) != 0) {
            out.push_back({FolderChangeKind::kAdded, *name});
            if (recursive && isFolder) watchTree(*name, &out);
        } else if ((event.mask & IN_DELETE) != 0) {
            out.push_back({FolderChangeKind::kRemoved, *name});
        } else if ((event.mask & IN_MODIFY) != 0) {
            out.push_back({FolderChangeKind::kModified, *name});
        } else if ((event.mask & IN_MOVED_FROM) != 0) {
            std::size_t j = i + 1;
            while (j < batch.size() &&
                   !((batch[j].mask & IN_MOVED_TO) != 0 && batch[j].cookie == event.cookie && !used[j]))
                ++j;
            const std::optional<std::string> to = j < batch.size() ? nameOf(batch[j]) : std::nullopt;
            if (!to) {
                out.push_back({FolderChangeKind::kRemoved, *name});
                if (isFolder) dropFolders(*name);
                return;
            }
            used[j] = true;
            const bool sameFolder = batch[j].wd == event.wd;
            out.push_back({sameFolder ? FolderChangeKind::kRenamedOld : FolderChangeKind::kRemoved, *name});
            out.push_back({sameFolder ? FolderChangeKind::kRenamedNew : FolderChangeKind::kAdded, *to});
            if (isFolder) renameFolders(*name, *to);
        } else if ((event.mask & IN_MOVED_TO) != 0) {
            out.push_back({FolderChangeKind::kAdded, *name});
            if (recursive && isFolder)
                watchTree(*name, nullptr);  // moved in whole: only the folder itself is news
        }
    }
};

FolderWatch::FolderWatch(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

FolderWatch::~FolderWatch() = default;

std::unique_ptr<FolderWatch> FolderWatch::open(const std::filesystem::path& folder, bool recursive) {
    auto impl = std::make_unique<Impl>();
    impl->recursive = recursive;
    impl->root = folder;
    impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->fd < 0) return nullptr;
    impl->watchTree("", nullptr);
    if (impl->folders.empty()) return nullptr;
    return std::make_unique<FolderWatch>(std::move(impl));
}

void FolderWatch::takeChanges(std::vector<FolderChange>& out) {
    impl_->take(out);
}

void waitForFolderChanges(std::span<FolderWatch* const> watches, Waker& waker, std::vector<char>& ready) {
    const std::size_t count = std::min(watches.size(), kMaxFolderWatchesPerWait);
    std::vector<int> fds;
    for (std::size_t i = 0; i < count; ++i)
        fds.push_back(watches[i]->impl().fd);
    waker.impl().waitReadable(fds, ready);
    ready.resize(watches.size(), 0);
}

}  // namespace platform
