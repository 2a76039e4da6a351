#pragma once
// CMetadataStore: the metadata that the host sends for an instance (key and value texts).
//
// The store keeps the latest value of every key, remembers removed keys (empty value,
// removed flag) and tells its listeners after every change. [any-thread] one mutex
// serialises every operation and is held while listeners are told: a listener must not
// call back into the store and should only signal.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace framework {

class IMetadataListener {
  public:
    virtual ~IMetadataListener() = default;
    // Called with the store's mutex held.
    virtual void Notify() = 0;
};

class CMetadataStore {
  public:
    struct Entry {
        std::string value;
        bool taken = false;  // a reader has taken the value (no reader of this system sets it)
        bool removed = false;
    };

    // Creates or replaces the key's entry, clears its flags and tells every listener.
    void Set(const std::string& key, const std::string& value);
    // Empties a known key's value and marks it removed, telling every listener; false (and
    // nobody told) for a key never set.
    bool Remove(const std::string& key);
    // Applies every pair (a null value removes a known key and creates no entry), then tells
    // every listener once, also for an empty map.
    void SetSeveral(const std::map<std::string, std::optional<std::string>>& values);

    // The same listener may be registered more than once; each registration is told.
    void AddListener(std::shared_ptr<IMetadataListener> listener);
    // Withdraws the first registration of the same object.
    void RemoveListener(const std::shared_ptr<IMetadataListener>& listener);

    // The keys whose value has not been taken, removed ones included.
    std::vector<std::string> ListUnflaggedNames() const;
    // A copy of the key's entry, when it has one.
    std::optional<Entry> Find(const std::string& key) const;

  private:
    void TellListeners();  // with mutex_ held

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::vector<std::shared_ptr<IMetadataListener>> listeners_;
};

}  // namespace framework
