#pragma once
// The Linux change notifications: one process-wide thread watches the folders of the hives that
// registrations wait on (inotify sees every process's swap of a hive file) and, after each change,
// compares the keys' stamps with the sequence each registration was armed at.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/events.h"
#include "registry_hive.h"

namespace platform::detail {

// What a key handle shares with its registrations.
struct WatchedKey {
    HiveLocation where;
    std::vector<std::u16string> path;
    std::uint64_t id = 0;
    std::atomic<bool> closed{false};
};

// Arms a one-shot registration on the key: `event` is set at its key's first selected change after
// this call, at the key's deletion, or when cancel() is called for the key. kKeyDeleted when the
// key is gone already, kInvalidHandle when the handle was closed.
std::uint32_t armRegistryNotification(const std::shared_ptr<WatchedKey>& key, bool subtree,
                                      std::uint32_t filter, std::shared_ptr<ManualResetEvent> event);

// Marks the key closed and sets the events of its pending registrations.
void closeWatchedKey(WatchedKey& key);

}  // namespace platform::detail
