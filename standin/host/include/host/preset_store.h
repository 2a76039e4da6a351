#pragma once
// The host's preset manager: a store of named UTF-8 texts behind the eight preset-manager
// callbacks that SetPresetManager takes (C callbacks with the store as user data). Names are
// UTF-16 as they cross; texts are copies. A test can make writes fail and read the calls made.
// [any-thread] every callback and member locks the store's mutex.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/plugin_abi.h"

namespace host {

class PresetStore {
  public:
    struct Call {
        std::string op;  // "read", "free", "write", "exists", "list", "free_list", "remove", "rename"
        std::u16string name;
        std::u16string second;  // the new name of a rename
        friend bool operator==(const Call&, const Call&) = default;
    };

    // Hands the callbacks (and this store as user data) to SetPresetManager of `table`.
    void Attach(const PluginFunctionTable& table, QuiralParams* params, const char* folder_name,
                int read_only);

    void Put(const std::u16string& name, const std::string& text);
    std::optional<std::string> Get(const std::u16string& name) const;
    std::vector<std::u16string> Names() const;
    std::vector<Call> Calls() const;
    void ClearCalls();
    // From now on every write answers -1 and stores nothing.
    void FailWrites(bool fail);
    // Texts handed out by read and not yet freed.
    int OutstandingTexts() const;

    // The callbacks, with a PresetStore* as user data.
    static char* Read(const char16_t* name, void* user);
    static void FreeText(char* text, void* user);
    static int32_t Write(const char16_t* name, const char* text, void* user);
    static int32_t Exists(const char16_t* name, void* user);
    static char16_t** List(void* user);
    static void FreeList(char16_t** names, void* user);
    static int32_t Remove(const char16_t* name, void* user);
    static int32_t Rename(const char16_t* old_name, const char16_t* new_name, void* user);

  private:
    void Record(std::string op, const char16_t* name, const char16_t* second = nullptr);

    mutable std::mutex mutex_;
    std::map<std::u16string, std::string> texts_;
    std::vector<Call> calls_;
    bool failWrites_ = false;
    int outstanding_ = 0;
};

}  // namespace host
