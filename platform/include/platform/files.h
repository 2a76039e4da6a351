#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <system_error>

namespace platform {

// Creates the file at `utf8Path` (UTF-8) or empties it, open for binary writing, and refuses a
// symbolic link at the final component (on Windows any reparse point), so that a named path cannot
// be redirected onto another file. The handle is not inherited by child processes.
// [any-thread] Returns null on every failure; the caller owns the stream and closes it (fclose).
std::FILE* createFileNoFollow(const char* utf8Path) noexcept;

// Creates a new file at `utf8Path` (UTF-8), open for writing, and fails when anything exists at
// that path, a symbolic link (dangling or not) included: the file is the caller's own, and no link
// planted in the folder can redirect what is written. Mode 0644 before the umask on Linux (the
// folder's inherited rights on Windows). `text`: lines end as the system writes them (CR LF on
// Windows); else binary. The handle is not inherited by child processes.
// [any-thread] Null on every failure, with errno set (EEXIST when something is in the way); the
// caller owns the stream and closes it (fclose).
std::FILE* createFileExclusive(const char* utf8Path, bool text = false) noexcept;

// Writes out what the stream buffers and has the system put the file's data on the disk (fsync;
// Windows: FlushFileBuffers), so that it survives a power cut. [any-thread] False when either step
// fails, with errno set.
bool flushFileToDisk(std::FILE* file) noexcept;

// Renames `utf8From` onto `utf8To` (both UTF-8), replacing a file there, so that the rename itself
// survives a power cut: on Linux the folder that holds `utf8To` is synced after the rename; on
// Windows the move is written through before it returns. [any-thread] The system's error when the
// rename failed; a folder that cannot be synced after a rename that succeeded is not reported.
std::error_code replaceFileDurably(const char* utf8From, const char* utf8To) noexcept;

// Whether accounts other than the owner of the file at `utf8Path` (UTF-8) may read it: on Linux a
// group or others read bit; on Windows an entry of the file's access list that allows reading to
// any account or group but the owner, the local system and the administrators (who may read every
// file anyway), unless an earlier entry denies it; a missing access list lets everyone read.
// [any-thread] Nothing when the file or its access rights cannot be read.
std::optional<bool> othersCanRead(const char* utf8Path) noexcept;

// Gives the file at `utf8Path` (UTF-8) read and write access for its owner alone, or, with
// `othersMayRead`, read access for everyone else as well (on Windows an access list of its own
// that inherits nothing from the folder). [any-thread] False when the rights cannot be set.
bool setReadableByOthers(const char* utf8Path, bool othersMayRead) noexcept;

// The rights a grant gives, as the generic bits of a Windows access mask.
inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;

// Gives the user logged on to this machine `accessMask` (kGenericRead, kGenericWrite) on the
// folder at `utf8Folder` (UTF-8), inherited by what it holds.
// Windows: the account of the current logon session (its user and domain as the terminal services
// give them) gets an access list entry of its own, inherited by sub-folders and files; the list
// takes the place of the folder's own entries, and those it inherits from its parent keep applying.
// Linux: the user the process runs for must own the folder (else EPERM); it gets the owner's read
// bit (with the search bit on folders) and write bit on the folder and on every entry below that it
// owns (symbolic links left alone). Linux has no inherited grant: entries made later get the modes
// their maker gives them.
// [any-thread] The system's error when the grant failed (Windows: the folder's rights are then as
// they were; Linux: the bits set before the failure stay).
std::error_code grantCurrentUserAccess(const char* utf8Folder, std::uint32_t accessMask) noexcept;

// Makes `utf8Link` a symbolic link to the file `utf8Target` (both UTF-8). Windows makes one only
// with the privilege for it or in developer mode. [any-thread] False when no link was made.
bool createSymbolicLink(const char* utf8Target, const char* utf8Link) noexcept;

}  // namespace platform
