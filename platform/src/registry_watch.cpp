/*
 * Turns changes of hive files on disk into one-shot events for registrations on single keys. arm()
 * records the hive's sequence in a registration; a detached thread sleeps on the folder watches
 * and the waker, then reloads the hives and fires the registrations whose key changed or is gone.
 * The list, the watches and the started flag share one mutex, which the thread does not hold while
 * it sleeps. Closing a key goes through the same firing step, so a registration leaves the list as
 * its event is set.
 */
#include "registry_watch.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "platform/folder_watch.h"

namespace platform::detail {

namespace {

struct Registration {
    std::shared_ptr<WatchedKey> key;
    bool subtree = false;
    std::uint32_t filter = 0;
    // A stamp must be greater than this to count: armed at 7, a key stamped 7 is old news and one
    // stamped 8 fires.
    std::uint64_t armedAt = 0;
    std::shared_ptr<ManualResetEvent> event;
};

// Tests the key's own stamps first and goes down only for a subtree registration, stopping at the
// first hit. A filter with neither tested bit never matches here, so such a registration fires
// only on deletion or close.
bool changedSince(const HiveKey& key, const Registration& r, bool top) {
    if ((r.filter & registry_notify::kChangeName) != 0 && key.nameStamp > r.armedAt) return true;
    if ((r.filter & registry_notify::kChangeLastSet) != 0 && key.valueStamp > r.armedAt) return true;
    if (top && !r.subtree) return false;
    return std::any_of(key.subkeys.begin(), key.subkeys.end(),
                       [&](const HiveKey& sub) { return changedSince(sub, r, false); });
}

// Registrations are few and hives small: every wake reloads each watched hive and tests every
// registration, which also covers a change that landed between an arm's read and its entry here.
class Watcher {
  public:
    static Watcher& instance() {
        static Watcher* const watcher = new Watcher();  // never destroyed: its thread runs until exit
        return *watcher;
    }

    std::uint32_t arm(Registration r) {
        std::lock_guard lock(mutex_);
        // Checked under the mutex that cancel() takes: either the close is seen here, or this
        // registration is already listed when cancel() looks for it.
        if (r.key->closed.load()) return registry_error::kInvalidHandle;
        // The folder is watched before the hive is read, so no later swap goes unseen.
        if (auto error = watchFolder(r.key->where.folder)) return error;
        Hive hive;
        if (auto error = loadHive(r.key->where, hive)) return error;
        if (hive.find(r.key->path, r.key->id) == nullptr) return registry_error::kKeyDeleted;
        r.armedAt = hive.sequence;
        registrations_.push_back(std::move(r));
        startThread();
        // The thread may be asleep on a folder list copied before this call; waking it makes it
        // evaluate once and then copy the list anew.
        waker_.wake();
        return registry_error::kSuccess;
    }

    void cancel(WatchedKey& key) {
        std::lock_guard lock(mutex_);
        key.closed.store(true);
        // Compared by address, so registrations made through another WatchedKey stay pending even
        // if it names the same key.
        fireWhere([&](const Registration& r) { return r.key.get() == &key; });
    }

  private:
    std::uint32_t watchFolder(const std::filesystem::path& folder) {
        if (watches_.count(folder) != 0) return registry_error::kSuccess;
        std::error_code ec;
        // The result is not examined here: if the folder cannot be made, the open below decides.
        std::filesystem::create_directories(folder, ec);
        auto watch = FolderWatch::open(folder, false);
        if (!watch) return registry_error::kIoFailed;
        watches_.emplace(folder, std::shared_ptr<FolderWatch>(std::move(watch)));
        return registry_error::kSuccess;
    }

    void startThread() {
        if (started_) return;
        started_ = true;
        std::thread([this] { run(); }).detach();
    }

    template <typename Fires>
    void fireWhere(Fires fires) {
        // The caller holds the mutex. Registrations that stay move to the front in their old
        // order; the rest are signalled and then erased, which makes them one-shot.
        auto firing = std::stable_partition(registrations_.begin(), registrations_.end(),
                                            [&](const Registration& r) { return !fires(r); });
        for (auto it = firing; it != registrations_.end(); ++it)
            it->event->set();
        registrations_.erase(firing, registrations_.end());
        // A folder no registration waits on is let go at once: it may be removed and made anew.
        for (auto it = watches_.begin(); it != watches_.end();) {
            const bool used =
                std::any_of(registrations_.begin(), registrations_.end(),
                            [&](const Registration& r) { return r.key->where.folder == it->first; });
            it = used ? std::next(it) : watches_.erase(it);
        }
    }

    void evaluate() {
        std::map<std::filesystem::path, Hive> hives;
        for (const auto& r : registrations_) {
            // A file is loaded once per pass for the registrations that share it. hives[...]
            // creates the entry before the load, so a failed load must take it out again, or its
            // keys would be looked up in a hive that was not read.
            if (hives.count(r.key->where.file) == 0 && loadHive(r.key->where, hives[r.key->where.file]) != 0)
                hives.erase(r.key->where.file);  // unreadable now: judged at the next change
        }
        fireWhere([&](const Registration& r) {
            auto hive = hives.find(r.key->where.file);
            if (hive == hives.end()) return false;
            const HiveKey* key = hive->second.find(r.key->path, r.key->id);
            return key == nullptr || changedSince(*key, r, true);
        });
    }

    [[noreturn]] void run() {
        std::vector<std::shared_ptr<FolderWatch>> held;
        std::vector<FolderWatch*> waited;
        std::vector<char> ready;
        std::vector<FolderChange> changes;
        while (true) {
            {
                // Copied under the mutex but waited on without it, so arm() and cancel() get
                // through while the thread sleeps.
                std::lock_guard lock(mutex_);
                held.clear();
                waited.clear();
                for (auto& [folder, watch] : watches_) {
                    held.push_back(watch);
                    waited.push_back(watch.get());
                }
            }
            // The copies keep the watches waited on alive while another thread lets them go.
            waitForFolderChanges(waited, waker_, ready);
            std::lock_guard lock(mutex_);
            for (auto* watch : waited)
                watch->takeChanges(changes);  // only this thread takes changes
            // From here the pointers in `waited` may dangle; they are not used again before the
            // next round refills both lists.
            held.clear();
            changes.clear();
            evaluate();
        }
    }

    std::mutex mutex_;
    std::vector<Registration> registrations_;
    std::map<std::filesystem::path, std::shared_ptr<FolderWatch>> watches_;
    Waker waker_;
    bool started_ = false;
};

}  // namespace

std::uint32_t armRegistryNotification(const std::shared_ptr<WatchedKey>& key, bool subtree,
                                      std::uint32_t filter, std::shared_ptr<ManualResetEvent> event) {
    // The 0 only fills the field; arm() puts the hive's sequence there.
    return Watcher::instance().arm({key, subtree, filter, 0, std::move(event)});
}

void closeWatchedKey(WatchedKey& key) {
    if (key.closed.exchange(true)) return;
    Watcher::instance().cancel(key);
}

}  // namespace platform::detail
