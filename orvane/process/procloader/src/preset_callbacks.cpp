/*
 * Lets a C library use C++ preset stores. A store is registered under a number, and the library
 * passes that number back as `user` with each store callback. The cb functions turn UTF-16 names
 * into UTF-8 and call the go_pmgr functions, which look the store up, run the operation and turn
 * errors and exceptions into -1 or null. Text and lists returned to the library come from the C
 * allocator, and it hands them back through cbFree and cbFreeList.
 */
#include "procloader/preset_callbacks.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/text.h"
#include "procloader/parameters.h"

namespace procloader::presets {
namespace {

struct HandleTable {
    std::mutex lock;
    std::map<std::uintptr_t, std::shared_ptr<PresetManager>> managers;
    // Counts up and is not wound back on removal, so a late callback with a removed handle finds
    // nothing rather than a newer manager.
    std::uintptr_t next = 1;  // 0 is never a handle
};

// Never destroyed: a library's thread may call a callback while the program's statics go.
HandleTable& table() {
    static HandleTable* const handles = new HandleTable();
    return *handles;
}

// A copy of the UTF-8 text in memory from the C allocator, or null.
char* cCopy(const std::string& text) {
    // The extra byte holds the terminator: "abc" takes 4 bytes. The caller frees the copy with
    // std::free.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The library's UTF-16 name as a UTF-8 copy from the C allocator (null for a null name).
char* utf8Copy(const char16_t* name) {
    if (name == nullptr) return nullptr;
    try {
        return cCopy(platform::utf16ToUtf8(std::u16string_view(name)));
    } catch (...) {
        return nullptr;
    }
}

// Runs an export over the UTF-8 forms of the names, freeing them afterwards; any null name
// gives the failure result.
template <typename Call>
std::int32_t withNames(std::initializer_list<const char16_t*> names, Call&& call) {
    // Has one entry for each name, in order, so n[0] and n[1] in the callers match their argument
    // lists. A failed conversion leaves a null entry; the call is then skipped, and std::free
    // accepts the null.
    std::vector<char*> converted;
    bool complete = true;
    for (const char16_t* name : names) {
        converted.push_back(utf8Copy(name));
        complete = complete && converted.back() != nullptr;
    }
    const std::int32_t result = complete ? call(converted) : -1;
    for (char* text : converted)
        std::free(text);
    return result;
}

}  // namespace

std::uintptr_t registerHandle(std::shared_ptr<PresetManager> manager) {
    std::lock_guard guard(table().lock);
    const std::uintptr_t handle = table().next++;
    table().managers.emplace(handle, std::move(manager));
    return handle;
}

void removeHandle(std::uintptr_t handle) {
    // Declared before the guard and so destroyed after it. A manager's destructor that registers
    // or removes a handle would otherwise deadlock on the table's lock.
    std::shared_ptr<PresetManager> dropped;  // released outside the lock
    std::lock_guard guard(table().lock);
    const auto it = table().managers.find(handle);
    if (it == table().managers.end()) return;
    dropped = std::move(it->second);
    table().managers.erase(it);
}

// Returns a shared owner, so the manager outlives a removeHandle made by another thread while the
// caller still uses it.
std::shared_ptr<PresetManager> findHandle(std::uintptr_t handle) {
    std::lock_guard guard(table().lock);
    const auto it = table().managers.find(handle);
    return it != table().managers.end() ? it->second : nullptr;
}

// Does the conversion itself because withNames can only return a number. The result comes from
// cCopy and is released through cbFree.
char* cbRead(const char16_t* name, std::uintptr_t user) {
    char* utf8 = utf8Copy(name);
    if (utf8 == nullptr) return nullptr;
    char* text = go_pmgr_read(user, utf8);
    std::free(utf8);
    return text;
}

void cbFree(char* text) {
    std::free(text);
}

int32_t cbWrite(const char16_t* name, const char* contents, std::uintptr_t user) {
    // Contents are passed on as they are, without conversion, so withNames does not see them and
    // their null check stands here.
    if (contents == nullptr) return -1;
    return withNames({name},
                     [&](const std::vector<char*>& n) { return go_pmgr_write(user, n[0], contents); });
}

int32_t cbExists(const char16_t* name, std::uintptr_t user) {
    return withNames({name}, [&](const std::vector<char*>& n) { return go_pmgr_exists(user, n[0]); });
}

char16_t** cbGetAll(std::uintptr_t user) {
    return go_pmgr_getall(user);
}

// Frees the names up to the first null slot, then the array. A partly filled list is therefore
// released in full only if its slots were filled from index 0 without gaps.
void cbFreeList(char16_t** names) {
    if (names == nullptr) return;
    for (char16_t** p = names; *p != nullptr; ++p)
        std::free(*p);
    std::free(names);
}

int32_t cbRemove(const char16_t* name, std::uintptr_t user) {
    return withNames({name}, [&](const std::vector<char*>& n) { return go_pmgr_remove(user, n[0]); });
}

int32_t cbRename(const char16_t* oldName, const char16_t* newName, std::uintptr_t user) {
    return withNames({oldName, newName},
                     [&](const std::vector<char*>& n) { return go_pmgr_rename(user, n[0], n[1]); });
}

char16_t** allocGetAll(std::size_t n) {
    static_assert(sizeof(char16_t*) == 8, "a name list slot is 8 bytes");
    // One slot more than there are names, and zeroed: two names give three slots, 24 bytes, with
    // the last one null as the end mark. The zeroing also ends a list that is only partly filled.
    return static_cast<char16_t**>(std::calloc(n + 1, sizeof(char16_t*)));
}

char16_t* setGetAll(char16_t** list, std::size_t index, const char* name) {
    try {
        const std::u16string wide = platform::utf8ToUtf16(name);
        // Sized in UTF-16 units plus the terminator: "ab" needs (2 + 1) * 2 = 6 bytes. The list
        // owns the copy from here on; the returned pointer only tells success from null.
        auto* copy = static_cast<char16_t*>(std::malloc((wide.size() + 1) * sizeof(char16_t)));
        if (copy == nullptr) return nullptr;
        std::memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
        list[index] = copy;
        return copy;
    } catch (...) {
        return nullptr;
    }
}

// Takes over `name`, which must come from the C allocator, and frees it after the call. The wide
// text lives only until this function returns; a null name is sent as an empty text.
void informChange(PFN_Veldor_PresetManager_InformChange function, VeldorInstance* inst, char* name,
                  std::int32_t kind) {
    const std::u16string wide = platform::utf8ToUtf16(name != nullptr ? name : "");
    function(inst, wide.c_str(), kind);
    std::free(name);
}

}  // namespace procloader::presets

namespace {

using procloader::presets::findHandle;

// Runs a store operation for a handle and a set of names; an unknown handle, a null name or an
// exception gives `failure`.
template <typename T, typename Body>
T guarded(std::uintptr_t user, std::initializer_list<const char*> names, T failure, Body&& body) noexcept {
    try {
        for (const char* name : names)
            if (name == nullptr) return failure;
        // The local pointer keeps the store alive for the whole operation. The table's lock is
        // already released here, so a slow store does not block other handles and may itself
        // register or remove one.
        const std::shared_ptr<procloader::PresetManager> manager = findHandle(user);
        if (!manager) return failure;
        return body(*manager);
    } catch (...) {
        return failure;
    }
}

// An Error converts to true when it holds a failure, so success is 0 and failure is -1.
std::int32_t status(const procloader::Error& error) {
    return error ? -1 : 0;
}

}  // namespace

extern "C" char* go_pmgr_read(std::uintptr_t user, const char* name) {
    return guarded(user, {name}, static_cast<char*>(nullptr), [&](procloader::PresetManager& m) -> char* {
        procloader::Result<std::string> text = m.Read(name);
        return text ? procloader::presets::cCopy(text.value()) : nullptr;
    });
}

extern "C" std::int32_t go_pmgr_write(std::uintptr_t user, const char* name, const char* contents) {
    return guarded(user, {name, contents}, -1,
                   [&](procloader::PresetManager& m) { return status(m.Write(name, contents)); });
}

extern "C" std::int32_t go_pmgr_exists(std::uintptr_t user, const char* name) {
    // Here 0 means the preset exists. A missing preset, an unknown handle and an exception all
    // give -1, so the library cannot tell them apart.
    return guarded(user, {name}, -1, [&](procloader::PresetManager& m) { return m.Exists(name) ? 0 : -1; });
}

extern "C" std::int32_t go_pmgr_remove(std::uintptr_t user, const char* name) {
    return guarded(user, {name}, -1, [&](procloader::PresetManager& m) { return status(m.Remove(name)); });
}

extern "C" std::int32_t go_pmgr_rename(std::uintptr_t user, const char* oldName, const char* newName) {
    return guarded(user, {oldName, newName}, -1,
                   [&](procloader::PresetManager& m) { return status(m.Rename(oldName, newName)); });
}

extern "C" char16_t** go_pmgr_getall(std::uintptr_t user) {
    using namespace procloader::presets;
    // An unknown handle gets an empty list; a list that cannot be made in full, none.
    const std::vector<std::string> names = guarded(user, {}, std::vector<std::string>{},
                                                   [](procloader::PresetManager& m) { return m.GetAll(); });
    // An empty set of names still gets an array with just the end mark, which keeps "no presets"
    // apart from the null that means failure.
    char16_t** list = allocGetAll(names.size());
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The UTF-8 copy is only a stepping stone for setGetAll, which makes its own UTF-16 copy,
        // so it is freed on each pass whether or not that worked.
        char* name = cCopy(names[i]);
        char16_t* stored = name != nullptr ? setGetAll(list, i, name) : nullptr;
        std::free(name);
        if (stored == nullptr) {
            // Slots are filled in index order, so the first null slot is the one that failed and
            // cbFreeList releases just the names stored so far.
            cbFreeList(list);
            return nullptr;
        }
    }
    return list;
}
