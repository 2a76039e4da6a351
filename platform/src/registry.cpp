/*
 * Gives registry keys to callers on top of a hive file, without keeping any part of the tree
 * between calls. A handle holds a path, a key id and its rights; an operation loads the hive
 * afresh and looks the key up again. Reads go through Impl::load and work on a private copy, while
 * changes run as callbacks inside detail::updateHive, which holds the hive's lock and stores the
 * result only on kSuccess. Edits stamp the key they touch with hive.sequence, which is what change
 * notifications compare. The closed flag in the shared WatchedKey is tested before the hive is
 * read.
 */
#include "platform/registry.h"

#include <algorithm>

#include "platform/elevation.h"
#include "registry_hive.h"
#include "registry_watch.h"

namespace platform {

namespace {

namespace err = registry_error;
namespace access = registry_access;

// Rights that change something; below the machine hive they need elevation.
constexpr std::uint32_t kWriteRights =
    access::kSetValue | access::kCreateSubKey | access::kDelete | 0x000C0000;
// The filter bits that name a kind of change; notifyChange needs at least one of them.
constexpr std::uint32_t kChangeBits = registry_notify::kChangeName | registry_notify::kChangeAttributes |
                                      registry_notify::kChangeLastSet | registry_notify::kChangeSecurity;

// The levels of a path; false for an empty level ("a\\\\b", "\\a").
bool splitPath(std::u16string_view path, std::vector<std::u16string>& levels) {
    levels.clear();
    // An empty path has no levels and so names the starting key itself.
    if (path.empty()) return true;
    std::size_t at = 0;
    // For a\b the first pass stores a and moves on to index 2, and the second reaches the end and
    // stores b. A trailing backslash leaves the start equal to the size, so it counts as an empty
    // level too.
    while (true) {
        const std::size_t end = std::min(path.find(u'\\', at), path.size());
        if (end == at) return false;
        levels.emplace_back(path.substr(at, end - at));
        if (end == path.size()) return true;
        at = end + 1;
    }
}

// Inserts a new subkey at its place in the order of folded names.
detail::HiveKey& insertSubKey(detail::Hive& hive, detail::HiveKey& parent, std::u16string_view name) {
    const std::u16string folded = detail::foldName(name);
    // The new key goes before the first greater folded name: B lands between a and C, although a
    // plain comparison would put a last.
    auto at = std::find_if(parent.subkeys.begin(), parent.subkeys.end(),
                           [&](const detail::HiveKey& k) { return detail::foldName(k.name) > folded; });
    detail::HiveKey fresh;
    // The counter is stored with the hive, so a key made again under an old name gets a new id and
    // handles to the old one no longer match.
    fresh.id = hive.nextId++;
    fresh.nameStamp = hive.sequence;
    fresh.valueStamp = hive.sequence;
    fresh.name = std::u16string(name);
    // The parent is stamped because its list of subkeys changed. The returned reference holds only
    // until that list changes again.
    parent.nameStamp = hive.sequence;
    return *parent.subkeys.insert(at, std::move(fresh));
}

}  // namespace

// The state behind a handle. It is shared so that a thread in waitForChange can keep it alive
// after the handle itself is gone.
struct RegistryKey::Impl {
    RegistryRoot root = RegistryRoot::kCurrentUser;
    std::uint32_t access = 0;
    std::shared_ptr<detail::WatchedKey> key = std::make_shared<detail::WatchedKey>();

    // Whether a change through this handle is refused: the right is missing, or the machine hive
    // is closed to a process that is not elevated.
    std::uint32_t refuse(std::uint32_t right) const {
        if ((access & right) == 0) return err::kAccessDenied;
        return elevationRefuses(right);
    }

    // Read rights pass, and so does the user hive. open asks this for the rights it is about to
    // hand out; changes ask again, since root grants full access without asking.
    std::uint32_t elevationRefuses(std::uint32_t rights) const {
        return root == RegistryRoot::kLocalMachine && (rights & kWriteRights) != 0 && !isElevated()
                   ? err::kAccessDenied
                   : err::kSuccess;
    }

    // Loads the hive and finds this handle's key in it.
    std::uint32_t load(std::uint32_t right, detail::Hive& hive, detail::HiveKey*& found) const {
        if (key->closed.load()) return err::kInvalidHandle;
        // Every requested bit must be present; a right of 0 passes on any handle, which open
        // relies on.
        if ((access & right) != right) return err::kAccessDenied;
        // No lock is needed to read: writers replace the file by a rename, so this gets one whole
        // version. The key found points into the caller's hive and must not outlive it.
        if (auto error = detail::loadHive(key->where, hive)) return error;
        found = hive.find(key->path, key->id);
        return found == nullptr ? err::kKeyDeleted : err::kSuccess;
    }

    // Changes the hive under its lock, on this handle's key.
    template <typename Change>
    std::uint32_t update(std::uint32_t right, Change change) const {
        if (key->closed.load()) return err::kInvalidHandle;
        if (auto error = refuse(right)) return error;
        // The key is looked up inside the callback, in the hive loaded under the lock, so the edit
        // builds on the latest stored state.
        return detail::updateHive(key->where, [&](detail::Hive& hive) {
            detail::HiveKey* found = hive.find(key->path, key->id);
            return found == nullptr ? err::kKeyDeleted : change(hive, *found);
        });
    }

    // Makes a handle to a key below this one. It gets a WatchedKey of its own, so closing either
    // handle leaves the other open. With no levels it is a second handle to the same key.
    std::shared_ptr<Impl> below(const std::vector<std::u16string>& levels, const detail::HiveKey& target,
                                std::uint32_t rights) const {
        auto impl = std::make_shared<Impl>();
        impl->root = root;
        impl->access = rights;
        impl->key->where = key->where;
        impl->key->path = key->path;
        impl->key->path.insert(impl->key->path.end(), levels.begin(), levels.end());
        impl->key->id = target.id;
        return impl;
    }
};

namespace {

// The rights to delete are those on the deleted key, not on the handle below which it is named:
// anyone may delete below the user hive, only an elevated process below the machine hive.
std::uint32_t deleteBelow(const RegistryKey::Impl& impl, std::u16string_view path, bool withSubkeys) {
    std::vector<std::u16string> levels;
    // An empty path is refused, so a handle cannot delete its own key.
    if (!splitPath(path, levels) || levels.empty()) return err::kInvalidParameter;
    if (impl.key->closed.load()) return err::kInvalidHandle;
    if (auto error = impl.elevationRefuses(access::kDelete)) return error;
    return detail::updateHive(impl.key->where, [&](detail::Hive& hive) {
        detail::HiveKey* parent = hive.find(impl.key->path, impl.key->id);
        if (parent == nullptr) return err::kKeyDeleted;
        // Walks to the parent only: for a\b\c it steps through a and b, and c is then erased from
        // b's list.
        for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
            if ((parent = parent->subkey(levels[i])) == nullptr) return err::kFileNotFound;
        }
        auto it = std::find_if(parent->subkeys.begin(), parent->subkeys.end(), [&](const detail::HiveKey& k) {
            return detail::sameName(k.name, levels.back());
        });
        if (it == parent->subkeys.end()) return err::kFileNotFound;
        // deleteKey refuses a key that still has subkeys. With deleteTree they go along with it,
        // since each key owns its subkeys by value.
        if (!withSubkeys && !it->subkeys.empty()) return err::kAccessDenied;
        parent->subkeys.erase(it);
        parent->nameStamp = hive.sequence;
        return err::kSuccess;
    });
}

}  // namespace

RegistryKey::RegistryKey(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

RegistryKey::~RegistryKey() {
    close();
}

RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;

// Closes explicitly instead of just dropping the pointer, because a waiter may hold another
// reference to the same Impl. Without the self-check, assigning a handle to itself would close it.
RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
    if (this != &other) {
        close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

RegistryKey RegistryKey::root(RegistryRoot root) {
    auto impl = std::make_shared<Impl>();
    impl->root = root;
    impl->access = access::kAllAccess;
    impl->key->where = detail::hiveLocation(root);
    // A fresh hive's root already has its fixed id, so this handle matches the root even before a
    // hive file exists.
    impl->key->id = detail::Hive{}.root.id;
    return RegistryKey(std::move(impl));
}

RegistryResult<RegistryKey> RegistryKey::open(std::u16string_view path, std::uint32_t rights) const {
    std::vector<std::u16string> levels;
    if (!impl_) return {err::kInvalidHandle, {}};
    if (!splitPath(path, levels)) return {err::kInvalidParameter, {}};
    if (auto error = impl_->elevationRefuses(rights)) return {error, {}};
    detail::Hive hive;
    detail::HiveKey* key = nullptr;
    // Opening needs no right on this handle; the requested rights are checked only for elevation
    // and then given to the new handle.
    if (auto error = impl_->load(0, hive, key)) return {error, {}};
    for (const auto& level : levels) {
        if ((key = key->subkey(level)) == nullptr) return {err::kFileNotFound, {}};
    }
    return {err::kSuccess, RegistryKey(impl_->below(levels, *key, rights))};
}

RegistryResult<RegistryKey> RegistryKey::create(std::u16string_view path, std::uint32_t rights) const {
    // Success and every error but a missing key are returned as they are; only a missing key leads
    // on to the write.
    if (auto opened = open(path, rights); opened.error != err::kFileNotFound) return opened;
    std::vector<std::u16string> levels;
    // The result can be ignored: open has already accepted this path, or it would have returned
    // kInvalidParameter.
    splitPath(path, levels);
    std::shared_ptr<Impl> made;
    const auto error = impl_->update(access::kCreateSubKey, [&](detail::Hive& hive, detail::HiveKey& base) {
        detail::HiveKey* key = &base;
        for (const auto& level : levels) {
            detail::HiveKey* next = key->subkey(level);
            // Missing levels are made on the way down. Looking again matters because another
            // process may have created some of them after open read the hive.
            key = next != nullptr ? next : &insertSubKey(hive, *key, level);
        }
        made = impl_->below(levels, *key, rights);
        return err::kSuccess;
    });
    // If storing the hive failed, the handle prepared in the callback is dropped, as its key was
    // never saved.
    if (error) return {error, {}};
    return {err::kSuccess, RegistryKey(std::move(made))};
}

std::uint32_t RegistryKey::setValue(std::u16string_view name, std::uint32_t type,
                                    const std::vector<std::uint8_t>& data) const {
    if (!impl_) return err::kInvalidHandle;
    return impl_->update(access::kSetValue, [&](detail::Hive& hive, detail::HiveKey& key) {
        detail::HiveValue* value = key.value(name);
        // An existing value keeps the spelling of its name, since the lookup ignores case: writing
        // PATH over Path changes only type and data.
        if (value == nullptr)
            value = &key.values.emplace_back(detail::HiveValue{std::u16string(name), 0, {}});
        value->type = type;
        value->data = data;
        // The stamp moves even when the new data equals the old, so rewriting a value counts as a
        // change.
        key.valueStamp = hive.sequence;
        return err::kSuccess;
    });
}

std::uint32_t RegistryKey::deleteValue(std::u16string_view name) const {
    if (!impl_) return err::kInvalidHandle;
    return impl_->update(access::kSetValue, [&](detail::Hive& hive, detail::HiveKey& key) {
        auto it = std::find_if(key.values.begin(), key.values.end(),
                               [&](const detail::HiveValue& v) { return detail::sameName(v.name, name); });
        // The error return keeps the hive from being stored, so a failed delete does not advance
        // the sequence in the file.
        if (it == key.values.end()) return err::kFileNotFound;
        key.values.erase(it);
        key.valueStamp = hive.sequence;
        return err::kSuccess;
    });
}

RegistryResult<RegistryValue> RegistryKey::queryValue(std::u16string_view name) const {
    if (!impl_) return {err::kInvalidHandle, {}};
    detail::Hive hive;
    detail::HiveKey* key = nullptr;
    if (auto error = impl_->load(access::kQueryValue, hive, key)) return {error, {}};
    const detail::HiveValue* value = key->value(name);
    if (value == nullptr) return {err::kFileNotFound, {}};
    return {err::kSuccess, {value->type, value->data}};
}

RegistryResult<std::u16string> RegistryKey::enumSubKey(std::uint32_t index) const {
    if (!impl_) return {err::kInvalidHandle, {}};
    detail::Hive hive;
    detail::HiveKey* key = nullptr;
    if (auto error = impl_->load(access::kEnumerateSubKeys, hive, key)) return {error, {}};
    // Each call loads the hive again, so indexes refer to its present state: deleting subkey 0
    // moves the former subkey 1 to index 0. A loop that deletes as it goes must allow for that.
    if (index >= key->subkeys.size()) return {err::kNoMoreItems, {}};
    return {err::kSuccess, key->subkeys[index].name};
}

RegistryResult<RegistryKeyInfo> RegistryKey::queryInfo() const {
    if (!impl_) return {err::kInvalidHandle, {}};
    detail::Hive hive;
    detail::HiveKey* key = nullptr;
    if (auto error = impl_->load(access::kQueryValue, hive, key)) return {error, {}};
    return {
        err::kSuccess,
        {static_cast<std::uint32_t>(key->subkeys.size()), static_cast<std::uint32_t>(key->values.size())}};
}

std::uint32_t RegistryKey::deleteKey(std::u16string_view path) const {
    if (!impl_) return err::kInvalidHandle;
    return deleteBelow(*impl_, path, false);
}

std::uint32_t RegistryKey::deleteTree(std::u16string_view path) const {
    if (!impl_) return err::kInvalidHandle;
    return deleteBelow(*impl_, path, true);
}

std::uint32_t RegistryKey::notifyChange(bool watchSubtree, std::uint32_t filter,
                                        std::shared_ptr<ManualResetEvent> event) const {
    if (!impl_) return err::kInvalidHandle;
    // kThreadAgnostic alone is not enough, as it names no kind of change, and unknown bits are
    // refused.
    if (event == nullptr || (filter & kChangeBits) == 0 ||
        (filter & ~(kChangeBits | registry_notify::kThreadAgnostic)) != 0)
        return err::kInvalidParameter;
    detail::Hive hive;
    detail::HiveKey* key = nullptr;
    // Loaded only to check the handle, the kNotify right and that the key still exists; the hive
    // itself is not passed on.
    if (auto error = impl_->load(access::kNotify, hive, key)) return error;
    return detail::armRegistryNotification(impl_->key, watchSubtree, filter, std::move(event));
}

std::uint32_t RegistryKey::waitForChange(bool watchSubtree, std::uint32_t filter) const {
    const std::shared_ptr<Impl> impl = impl_;  // the waiter's own reference, whatever close() does
    if (!impl) return err::kInvalidHandle;
    auto changed = std::make_shared<ManualResetEvent>();
    if (auto error = notifyChange(watchSubtree, filter, changed)) return error;
    changed->wait();
    // The event alone does not say why the wait ended, so the closed flag tells a closed handle
    // from a change.
    return impl->key->closed.load() ? err::kInvalidHandle : err::kSuccess;
}

void RegistryKey::close() noexcept {
    // A handle that was moved from has no Impl and nothing to close.
    if (impl_) detail::closeWatchedKey(*impl_->key);
}

// The typed reads and writes: registry_typed.cpp, the same on both systems.

}  // namespace platform
