/*
 * Keeps presets in an in-memory map and serves them to the plug-in through C callbacks. Attach
 * registers the static functions with this store's address as their user pointer, so the store
 * must stay in place while they can be called. Each callback takes the mutex and logs itself
 * before it acts, so failed attempts show up in Calls too. Put, Get and Names reach the same map
 * without being logged.
 */
#include "host/preset_store.h"

#include <cstdlib>
#include <cstring>

namespace host {

namespace {

PresetStore& Self(void* user) {
    return *static_cast<PresetStore*>(user);
}

char* CopyText(const std::string& text) {
    // Allocated with malloc because FreeText releases it with std::free; the extra byte holds the
    // ending zero.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

char16_t* CopyName(const std::u16string& name) {
    // Sized in bytes with the ending zero: a name of 3 units takes (3 + 1) * 2 = 8.
    auto* copy = static_cast<char16_t*>(std::malloc((name.size() + 1) * sizeof(char16_t)));
    if (copy != nullptr) std::memcpy(copy, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    return copy;
}

}  // namespace

void PresetStore::Attach(const PluginFunctionTable& table, QuiralParams* params, const char* folder_name,
                         int read_only) {
    table.SetPresetManager(params, folder_name, &Read, &FreeText, &Write, &Exists, &List, &FreeList, &Remove,
                           &Rename, read_only, this);
}

void PresetStore::Put(const std::u16string& name, const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    texts_[name] = text;
}

std::optional<std::string> PresetStore::Get(const std::u16string& name) const {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = texts_.find(name);
    if (it == texts_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::u16string> PresetStore::Names() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::u16string> names;
    for (const auto& entry : texts_)
        names.push_back(entry.first);
    return names;
}

std::vector<PresetStore::Call> PresetStore::Calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
}

void PresetStore::ClearCalls() {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.clear();
}

void PresetStore::FailWrites(bool fail) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Only Write looks at this flag; Put, Remove and Rename still change the map.
    failWrites_ = fail;
}

// Texts handed out by Read and not yet returned through FreeText; 0 means that the two balance.
int PresetStore::OutstandingTexts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return outstanding_;
}

// Takes no lock itself: the callbacks already hold mutex_, and locking a std::mutex twice would
// deadlock. A null name is logged as an empty one.
void PresetStore::Record(std::string op, const char16_t* name, const char16_t* second) {
    calls_.push_back({std::move(op), name ? std::u16string(name) : std::u16string(),
                      second ? std::u16string(second) : std::u16string()});
}

char* PresetStore::Read(const char16_t* name, void* user) {
    PresetStore& self = Self(user);
    std::lock_guard<std::mutex> guard(self.mutex_);
    self.Record("read", name);
    const auto it = self.texts_.find(name);
    if (it == self.texts_.end()) return nullptr;
    char* copy = CopyText(it->second);
    // Counts only copies really handed out; a failed allocation looks like an unknown name to the
    // caller.
    if (copy != nullptr) ++self.outstanding_;
    return copy;
}

void PresetStore::FreeText(char* text, void* user) {
    PresetStore& self = Self(user);
    std::lock_guard<std::mutex> guard(self.mutex_);
    self.Record("free", nullptr);
    // A null text is logged but leaves the count alone, as Read did not count it either.
    if (text != nullptr) --self.outstanding_;
    std::free(text);
}

int32_t PresetStore::Write(const char16_t* name, const char* text, void* user) {
    PresetStore& self = Self(user);
    std::lock_guard<std::mutex> guard(self.mutex_);
    self.Record("write", name);
    // The refused attempt is already in the log, and the stored text stays as it was.
    if (self.failWrites_ || text == nullptr) return -1;
    self.texts_[name] = text;
    return 0;
}

int32_t PresetStore::Exists(const char16_t* name, void* user) {
    PresetStore& self = Self(user);
    std::lock_guard<std::mutex> guard(self.mutex_);
    self.Record("exists", name);
    // 0 means present and -1 absent, so the answer must not be read as a boolean.
    return self.texts_.count(name) != 0 ? 0 : -1;
}

char16_t** PresetStore::List(void* user) {
    PresetStore& self = Self(user);
    std::lock_guard<std::mutex> guard(self.mutex_);
    self.Record("list", nullptr);
    // One zeroed slot more than there are names, so the array ends in null: two presets take three
    // pointers, and an empty store gives just the null.
    auto** names = static_cast<char16_t**>(std::calloc(self.texts_.size() + 1, sizeof(char16_t*)));
    if (names == nullptr) std::abort();  // the callback promises a non-null array
    std::size_t i = 0;
    for (const auto& entry : self.texts_)
        names[i++] = CopyName(entry.first);
    return names;
}

void PresetStore::FreeList(char16_t** names, void* user) {
    PresetStore& self = Self(user);
    std::lock_guard<std::mutex> guard(self.mutex_);
    self.Record("free_list", nullptr);
    if (names == nullptr) return;
    // Finds the end by the null that List leaves after the last name.
    for (char16_t** it = names; *it != nullptr; ++it)
        std::free(*it);
    std::free(names);
}

int32_t PresetStore::Remove(const char16_t* name, void* user) {
    PresetStore& self = Self(user);
    std::lock_guard<std::mutex> guard(self.mutex_);
    self.Record("remove", name);
    // -1 when there was no such preset.
    return self.texts_.erase(name) != 0 ? 0 : -1;
}

int32_t PresetStore::Rename(const char16_t* old_name, const char16_t* new_name, void* user) {
    PresetStore& self = Self(user);
    std::lock_guard<std::mutex> guard(self.mutex_);
    self.Record("rename", old_name, new_name);
    const auto it = self.texts_.find(old_name);
    if (it == self.texts_.end()) return -1;
    // The text is moved out before erase invalidates the iterator. Inserting afterwards also makes
    // renaming to the same name work; a preset already under the new name is overwritten.
    std::string text = std::move(it->second);
    self.texts_.erase(it);
    self.texts_[new_name] = std::move(text);
    return 0;
}

}  // namespace host
