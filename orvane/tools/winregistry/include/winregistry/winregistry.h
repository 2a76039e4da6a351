#pragma once

#include <string_view>
#include <type_traits>

#include "platform/registry.h"
#include "winregistry/detail/marshal.h"
#include "winregistry/error.h"
#include "winregistry/record.h"

// Records written into a registry key and read back, field by field, from each field's type and its
// tag (winregistry/record.h). The module keeps no state; callers serialise the use of one key and
// one record. Every key a call opens is closed before it returns.
//
// Field types and their registry data:
//   bool                                  REG_DWORD 0 or 1; read from REG_DWORD or REG_QWORD, non-zero is
//   true signed and unsigned integers <= 32 bits  REG_DWORD (the low 32 bits); read from either at the
//   field's width 64-bit integers                       REG_QWORD; read from either float, double REG_SZ,
//   plain decimal without exponent, the fewest digits that
//                                         read back to the same double; read as a double
//   std::string, named text types         REG_SZ (UTF-8 in the record); read from REG_SZ or REG_EXPAND_SZ,
//                                         unexpanded
//   a record with a text form             REG_SZ of its text; nothing when it has none
//   a list of text-form elements          REG_MULTI_SZ through the elements' text forms
//   a list of texts, integers, floats     REG_MULTI_SZ of their decimal texts
//   a list of records                     subkey <name> with REG_DWORD Count and subkeys "0", "1", ...
//   a map to records                      subkey <name> with a subkey per key's text
//   another record                        subkey <name> ("embed": the same key)
//   std::unique_ptr, std::optional        the value behind it; a load gives a null one a zero target
// std::array is written like a list and read only from a list of its own length. Anything else
// does not compile ("unhandled type").
//
// Load keeps a field's content when its value is missing, except that a text-form list fails
// ("string") and a text-form record becomes zero. A value of the wrong kind fails with an
// `UnmarshalTypeError`. The first error ends the call; what was read or written before it stays.
// Save deletes no value of the record's own key, only stale subkeys of list and map fields.
namespace winregistry {

// Fills `*target` from the key at `path` below `parent`, opened with KEY_READ (the empty path opens
// `parent` again). A failure to open is returned as the operating-system error.
template <typename Target>
Status Load(const platform::RegistryKey& parent, std::u16string_view path, Target target) {
    static_assert(std::is_pointer_v<Target>, "need a pointer");
    using R = std::remove_pointer_t<Target>;
    static_assert(Record<R> && !std::is_const_v<R>, "interface is not a struct");
    if (target == nullptr) return Error(needPointerError);
    auto key = parent.open(path, detail::kReadAccess);
    if (!key) return Error::system(key.error);
    return detail::loadRecord(key.value, *target);
}

// Writes `record` (or the record it points to) into the key at `path` below `parent`, created or
// opened with KEY_READ | KEY_WRITE (the empty path reopens `parent`). A null pointer writes nothing
// and succeeds. A failure to create or open is returned as the operating-system error.
template <typename Value>
Status Save(const platform::RegistryKey& parent, std::u16string_view path, const Value& record) {
    if constexpr (std::is_pointer_v<Value>) {
        static_assert(Record<std::remove_cv_t<std::remove_pointer_t<Value>>>, "interface is not a struct");
        if (record == nullptr) return {};
        return Save(parent, path, *record);
    } else {
        static_assert(Record<Value>, "interface is not a struct");
        auto key = parent.create(path, detail::kReadWriteAccess);
        if (!key) return Error::system(key.error);
        return detail::saveRecord(key.value, record);
    }
}

// Deletes the subkey `name` of `key` with everything below it, deepest first; a subkey that does not
// exist is no error.
Status recurseDeleteKey(const platform::RegistryKey& key, std::u16string_view name);

}  // namespace winregistry
