#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/events.h"

namespace platform {

// The registry: keys below a machine and a user hive, each key holding subkeys and typed values.
// Windows: the system's registry. Linux: one store per hive below platform::systemRoot(), shared by
// every process started with the same root:
//   <root>/registry/machine.hive          the machine hive (HKLM)
//   <root>/registry/users/<uid>/user.hive the hive of the user with that id (HKCU)
// each written whole under an exclusive lock on "<hive>.lock" into "<hive>.new" and renamed over the
// hive, so a reader sees the old hive or the new one, never part of a write.
//
// Every operation answers a Windows error number, never throws across this header:
namespace registry_error {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kFileNotFound = 2;         // no such key or value
inline constexpr std::uint32_t kAccessDenied = 5;         // the handle lacks the right, or the hive refuses
inline constexpr std::uint32_t kInvalidHandle = 6;        // the key was closed
inline constexpr std::uint32_t kInvalidParameter = 87;    // a bad name, filter or event
inline constexpr std::uint32_t kNoMoreItems = 259;        // enumeration past the last subkey
inline constexpr std::uint32_t kBadDatabase = 1009;       // the stored hive cannot be read (Linux)
inline constexpr std::uint32_t kIoFailed = 1016;          // the hive could not be written (Linux)
inline constexpr std::uint32_t kKeyDeleted = 1018;        // the key behind the handle was deleted
inline constexpr std::uint32_t kDataTypeMismatch = 1629;  // a number value of the wrong size
inline constexpr std::uint32_t kUnsupportedType = 1630;   // the value has another type than asked
}  // namespace registry_error

enum class RegistryRoot {
    kLocalMachine,  // HKEY_LOCAL_MACHINE; writing it needs platform::isElevated()
    kCurrentUser,   // HKEY_CURRENT_USER
};

// Value types, with their Windows numbers (REG_*). Raw writes take any number.
namespace registry_type {
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kSz = 1;
inline constexpr std::uint32_t kExpandSz = 2;
inline constexpr std::uint32_t kBinary = 3;
inline constexpr std::uint32_t kDword = 4;
inline constexpr std::uint32_t kMultiSz = 7;
inline constexpr std::uint32_t kQword = 11;
}  // namespace registry_type

// Type restrictions of a typed read, with their Windows numbers (RRF_RT_REG_*); combine with |.
namespace registry_restrict {
inline constexpr std::uint32_t kNone = 0x01;
inline constexpr std::uint32_t kSz = 0x02;
inline constexpr std::uint32_t kExpandSz = 0x04;
inline constexpr std::uint32_t kBinary = 0x08;
inline constexpr std::uint32_t kDword = 0x10;
inline constexpr std::uint32_t kMultiSz = 0x20;
inline constexpr std::uint32_t kQword = 0x40;
inline constexpr std::uint32_t kAny = 0xFFFF;
}  // namespace registry_restrict

// Access rights of a key handle, with their Windows numbers (KEY_*).
namespace registry_access {
inline constexpr std::uint32_t kQueryValue = 0x0001;
inline constexpr std::uint32_t kSetValue = 0x0002;
inline constexpr std::uint32_t kCreateSubKey = 0x0004;
inline constexpr std::uint32_t kEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kNotify = 0x0010;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kRead = 0x00020019;
inline constexpr std::uint32_t kWrite = 0x00020006;
inline constexpr std::uint32_t kAllAccess = 0x000F003F;
}  // namespace registry_access

// Change-notification filter bits and flags, with their Windows numbers (REG_NOTIFY_*).
namespace registry_notify {
inline constexpr std::uint32_t kChangeName = 0x1;        // a subkey added or deleted
inline constexpr std::uint32_t kChangeAttributes = 0x2;  // accepted; Linux keys have none
inline constexpr std::uint32_t kChangeLastSet = 0x4;     // a value set or deleted
inline constexpr std::uint32_t kChangeSecurity = 0x8;    // accepted; Linux keys have none
// The registration lives until it fires or its handle is closed, whatever thread armed it
// (Linux registrations never depend on their thread).
inline constexpr std::uint32_t kThreadAgnostic = 0x10000000;
}  // namespace registry_notify

// A value as stored: its type and its bytes (REG_SZ: UTF-16LE code units, a terminating zero only
// when the writer put one).
struct RegistryValue {
    std::uint32_t type = registry_type::kNone;
    std::vector<std::uint8_t> data;
};

// What an operation gives: its value when `error` is 0 (kSuccess).
template <typename T>
struct RegistryResult {
    std::uint32_t error = registry_error::kSuccess;
    T value{};

    explicit operator bool() const noexcept { return error == registry_error::kSuccess; }
};

struct RegistryKeyInfo {
    std::uint32_t subKeys = 0;
    std::uint32_t values = 0;
};

// An open key handle, closed by its destructor or by close(). Key and value names are compared
// without regard to case and kept as first written; a path below a key names its levels with '\\'
// between them ("SOFTWARE\\QUIRAL"); the empty path is the key itself.
// [any-thread] One handle may be used from several threads at once; close() may be called from
// another thread while a thread waits in waitForChange(), which then returns kInvalidHandle. The
// handle object itself must outlive every call on it.
// Once the key behind a handle is deleted (through any handle or process), every call on the
// handle but close() fails with kKeyDeleted.
class RegistryKey {
  public:
    struct Impl;

    RegistryKey() = default;  // no key: every call fails with kInvalidHandle
    explicit RegistryKey(std::shared_ptr<Impl> impl) noexcept;
    ~RegistryKey();
    RegistryKey(RegistryKey&&) noexcept;
    RegistryKey& operator=(RegistryKey&&) noexcept;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // The root key of a hive, with every right the process holds on it.
    static RegistryKey root(RegistryRoot root);

    bool valid() const noexcept { return impl_ != nullptr; }

    // Opens an existing key below this one with `rights` (registry_access). kFileNotFound when it
    // does not exist; kAccessDenied for write rights below the machine hive when the process is not
    // elevated.
    RegistryResult<RegistryKey> open(std::u16string_view path, std::uint32_t rights) const;

    // Opens the key below this one, creating every missing level (non-volatile). Creating needs
    // kCreateSubKey on this handle (kAccessDenied otherwise), and the machine hive needs elevation.
    RegistryResult<RegistryKey> create(std::u16string_view path, std::uint32_t rights) const;

    // Writes a value (kSetValue); an existing value of that name, whatever its type, is replaced.
    std::uint32_t setValue(std::u16string_view name, std::uint32_t type,
                           const std::vector<std::uint8_t>& data) const;
    // REG_SZ (or REG_EXPAND_SZ) of the text's code units, with a terminating zero when asked.
    std::uint32_t setString(std::u16string_view name, std::u16string_view text, bool terminated = true,
                            std::uint32_t type = registry_type::kSz) const;
    // REG_MULTI_SZ: each text with its zero, and a final zero.
    std::uint32_t setMultiString(std::u16string_view name, const std::vector<std::u16string>& texts) const;
    std::uint32_t setDword(std::u16string_view name, std::uint32_t value) const;
    std::uint32_t setQword(std::u16string_view name, std::uint64_t value) const;

    // The stored type and bytes (kQueryValue); kFileNotFound when there is no such value.
    RegistryResult<RegistryValue> queryValue(std::u16string_view name) const;

    // Typed reads with the rules of the Windows typed read: kFileNotFound when the value is
    // missing, kUnsupportedType when its type is not among `allowedTypes` (registry_restrict).
    RegistryResult<RegistryValue> getValue(std::u16string_view name, std::uint32_t allowedTypes) const;
    // The text of a REG_SZ (with kExpandSz also REG_EXPAND_SZ, never expanded): the code units up to
    // the first zero or, without one, all of them.
    RegistryResult<std::u16string> getString(std::u16string_view name,
                                             std::uint32_t allowedTypes = registry_restrict::kSz) const;
    // The texts of a REG_MULTI_SZ, up to the first empty one.
    RegistryResult<std::vector<std::u16string>> getMultiString(std::u16string_view name) const;
    // A REG_DWORD (REG_QWORD) value; kDataTypeMismatch when it holds another number of bytes.
    RegistryResult<std::uint32_t> getDword(std::u16string_view name) const;
    RegistryResult<std::uint64_t> getQword(std::u16string_view name) const;

    // Deletes a value (kSetValue); kFileNotFound when there is none.
    std::uint32_t deleteValue(std::u16string_view name) const;

    // The name of the subkey at `index` in the order of names compared without regard to case
    // (kEnumerateSubKeys); kNoMoreItems past the last one.
    RegistryResult<std::u16string> enumSubKey(std::uint32_t index) const;

    // How many subkeys and values the key holds (kQueryValue).
    RegistryResult<RegistryKeyInfo> queryInfo() const;

    // Deletes the subkey at `path` below this key; kAccessDenied while it has subkeys of its own (or
    // below the machine hive when not elevated), kFileNotFound when it does not exist.
    std::uint32_t deleteKey(std::u16string_view path) const;

    // Deletes the subkey at `path` (not empty) with everything below it; kFileNotFound when missing.
    std::uint32_t deleteTree(std::u16string_view path) const;

    // Arms a one-shot change notification (kNotify): `event` is set on the first change of this key
    // (with `watchSubtree`, of any key below it) that `filter` (registry_notify) selects, when the
    // key is deleted, or when this handle is closed. The registration holds its own reference to
    // the event until then. Several may be pending on one handle. A change made before the call
    // does not count. kInvalidParameter for a null event or a filter without a change bit.
    std::uint32_t notifyChange(bool watchSubtree, std::uint32_t filter,
                               std::shared_ptr<ManualResetEvent> event) const;

    // The synchronous form: blocks until such a change (or the key's deletion), then kSuccess, or
    // until the handle is closed from another thread, then kInvalidHandle.
    std::uint32_t waitForChange(bool watchSubtree, std::uint32_t filter) const;

    // Closes the handle: its pending notifications are set and a synchronous waiter is released.
    // Later calls fail with kInvalidHandle. [any-thread]
    void close() noexcept;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
