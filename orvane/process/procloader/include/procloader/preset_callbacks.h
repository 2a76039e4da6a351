#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "veldor/veldor_abi.h"

// The preset store a host hands to the processing library's SetPresetManager: eight C callbacks
// and a user value. Entry names cross the library boundary as NUL-terminated UTF-16, contents as
// UTF-8; inside they are UTF-8. The user value is a handle of the process-wide handle table, which
// maps it to the PresetManager attached to a Parameters.
//
// [any-thread] Every callback may come from any thread of the library, also several at once. An
// unknown handle or a null name gives the failure result (null for read, -1 for the others, an
// empty list for the name list), never a crash. No exception leaves a callback.

namespace procloader {

class PresetManager;

namespace presets {

// The process-wide table of attached stores. Lookups are safe for concurrent callers.
std::uintptr_t registerHandle(std::shared_ptr<PresetManager> manager);
void removeHandle(std::uintptr_t handle);
// The store behind a handle, or null.
std::shared_ptr<PresetManager> findHandle(std::uintptr_t handle);

// The callbacks in SetPresetManager's order.
// The entry's text in a new C allocation (freed by cbFree), or null when the store cannot read it.
char* cbRead(const char16_t* name, std::uintptr_t user);
void cbFree(char* text);
int32_t cbWrite(const char16_t* name, const char* contents, std::uintptr_t user);
int32_t cbExists(const char16_t* name, std::uintptr_t user);
// A new name list (freed by cbFreeList), or null when it cannot be allocated.
char16_t** cbGetAll(std::uintptr_t user);
void cbFreeList(char16_t** names);
int32_t cbRemove(const char16_t* name, std::uintptr_t user);
int32_t cbRename(const char16_t* oldName, const char16_t* newName, std::uintptr_t user);

// A name list for n names: n + 1 zeroed 8-byte slots from the C allocator, or null.
char16_t** allocGetAll(std::size_t n);
// Stores an independent UTF-16 copy of the UTF-8 name at the index and returns it (null when it
// cannot be allocated).
char16_t* setGetAll(char16_t** list, std::size_t index, const char* name);

// Calls the library's PresetManager_InformChange with the name in UTF-16, then frees the UTF-8
// name, which the caller allocated with the C allocator for this call.
void informChange(PFN_Veldor_PresetManager_InformChange function, VeldorInstance* inst, char* name,
                  std::int32_t kind);

}  // namespace presets
}  // namespace procloader

// The handlers behind the callbacks, with UTF-8 names; the results are the callbacks' own.
extern "C" {
char* go_pmgr_read(std::uintptr_t user, const char* name);
std::int32_t go_pmgr_write(std::uintptr_t user, const char* name, const char* contents);
std::int32_t go_pmgr_exists(std::uintptr_t user, const char* name);
std::int32_t go_pmgr_remove(std::uintptr_t user, const char* name);
std::int32_t go_pmgr_rename(std::uintptr_t user, const char* oldName, const char* newName);
char16_t** go_pmgr_getall(std::uintptr_t user);
}
