/*
 * Holds named text entries behind one mutex and notifies registered listeners when they change. A
 * removed key stays in the map with an empty value and its last flag set, so Find still returns
 * it. Changes and their notifications happen under the same lock, so listeners hear of them in the
 * order they were made.
 */
#include "framework/metadata_store.h"

#include <algorithm>

namespace framework {

// The caller holds mutex_ while Notify runs, so a listener must not call back into the store on
// the same thread: the mutex is not recursive.
void CMetadataStore::TellListeners() {
    for (const auto& listener : listeners_)
        listener->Notify();
}

void CMetadataStore::Set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[key] = Entry{value, false, false};
    TellListeners();
}

bool CMetadataStore::Remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return false;
    found->second = Entry{std::string(), false, true};
    TellListeners();
    return true;
}

// The whole batch shares one lock and ends in one notification. A pair without a value marks an
// existing key as removed and is skipped for an unknown one.
void CMetadataStore::SetSeveral(const std::map<std::string, std::optional<std::string>>& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, value] : values) {
        if (value) {
            entries_[key] = Entry{*value, false, false};
        } else if (const auto found = entries_.find(key); found != entries_.end()) {
            found->second = Entry{std::string(), false, true};
        }
    }
    TellListeners();
}

void CMetadataStore::AddListener(std::shared_ptr<IMetadataListener> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(std::move(listener));
}

void CMetadataStore::RemoveListener(const std::shared_ptr<IMetadataListener>& listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find(listeners_.begin(), listeners_.end(), listener);
    if (found != listeners_.end()) listeners_.erase(found);
}

std::vector<std::string> CMetadataStore::ListUnflaggedNames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [key, entry] : entries_) {
        if (!entry.taken) names.push_back(key);
    }
    return names;
}

std::optional<CMetadataStore::Entry> CMetadataStore::Find(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    // Returned as a copy, so it stays usable after the lock is released.
    return found->second;
}

}  // namespace framework
