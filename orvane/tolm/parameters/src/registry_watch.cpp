/*
 * Waits on registry changes without missing one that happens between looking and waiting. Both
 * waits follow the same order: register for the notification, read the key, then block. Opening
 * does this itself in a loop, whereas a KeyChangeWatch leaves it to the caller, who must arm it
 * before each read and wait afterwards. Every block also listens to the stop event.
 */
#include "parameters/registry_watch.h"

#include <array>
#include <chrono>

#include "platform/text.h"
#include "plog/plog.h"

namespace parameters {

namespace {

using platform::RegistryKey;
namespace access = platform::registry_access;
namespace notify = platform::registry_notify;

constexpr std::uint32_t kChangeFilter = notify::kChangeName | notify::kChangeLastSet;
constexpr auto kRetryPeriod = std::chrono::seconds(1);

std::optional<RegistryKey> tryOpen(platform::RegistryRoot root, std::u16string_view path,
                                   std::initializer_list<std::uint32_t> rights) {
    const RegistryKey hive = RegistryKey::root(root);
    for (const std::uint32_t right : rights) {
        // The order of the rights is the order of preference: a later one is tried only when the
        // earlier ones fail.
        if (auto key = hive.open(path, right)) return std::move(key.value);
    }
    return std::nullopt;
}

// The deepest key on the way to `path` that opens, the hive's root at the least.
RegistryKey deepestAncestor(platform::RegistryRoot root, std::u16string_view path) {
    RegistryKey hive = RegistryKey::root(root);
    std::u16string_view level = path;
    // Drops one level per round: for "A\B\C" it tries "A\B", then "A", and then falls back to the
    // root.
    for (auto cut = level.rfind(u'\\'); cut != std::u16string_view::npos; cut = level.rfind(u'\\')) {
        level = level.substr(0, cut);
        if (auto key = hive.open(level, access::kRead)) return std::move(key.value);
    }
    return hive;
}

}  // namespace

std::optional<RegistryKey> openWhenAvailable(platform::RegistryRoot root, std::u16string_view path,
                                             std::initializer_list<std::uint32_t> rights,
                                             const platform::ManualResetEvent& stop, bool* waited) {
    if (waited != nullptr) *waited = false;
    // With stop already set, nothing is returned even if the key exists.
    while (!stop.isSet()) {
        if (auto key = tryOpen(root, path, rights)) return key;
        if (waited != nullptr && !*waited) {
            *waited = true;
            plog::Verbose5("WatchRegistry waiting for %s", platform::utf16ToUtf8(path).c_str());
        }
        // Armed before the second try, so that a creation between the two tries still wakes us.
        const RegistryKey ancestor = deepestAncestor(root, path);
        auto created = std::make_shared<platform::ManualResetEvent>();
        // Only name changes are asked for, since the awaited event is a key being created; a value
        // written nearby does not wake the loop.
        const bool armed = ancestor.notifyChange(true, notify::kChangeName, created) == 0;
        if (auto key = tryOpen(root, path, rights)) return key;
        if (armed) {
            // Either event just leads back to the loop's condition, which tells a stop from a
            // change. A change elsewhere below the ancestor costs one more round.
            const std::array<const platform::ManualResetEvent*, 2> events{&stop, created.get()};
            platform::waitAny(events);
        } else {
            stop.waitFor(kRetryPeriod);
        }
    }
    return std::nullopt;
}

std::uint32_t KeyChangeWatch::arm(const RegistryKey& key) {
    // A fresh event each time: a registration left from an earlier arm cannot wake a later wait.
    changed_ = std::make_shared<platform::ManualResetEvent>();
    return key.notifyChange(true, kChangeFilter, changed_);
}

KeyChangeWatch::Outcome KeyChangeWatch::wait() {
    const std::array<const platform::ManualResetEvent*, 2> events{&stop_, changed_.get()};
    // The stop event is at index 0, so any other index means the key's notification.
    return platform::waitAny(events) == 0 ? Outcome::kStopped : Outcome::kChanged;
}

}  // namespace parameters
