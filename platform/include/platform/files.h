#pragma once

#include <cstdio>
#include <optional>

namespace platform
{

// Creates the file at `utf8Path` (UTF-8) or empties it, open for binary writing, and refuses a
// symbolic link at the final component (on Windows any reparse point), so that a named path cannot
// be redirected onto another file. The handle is not inherited by child processes.
// [any-thread] Returns null on every failure; the caller owns the stream and closes it (fclose).
std::FILE* createFileNoFollow(const char* utf8Path) noexcept;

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

// Makes `utf8Link` a symbolic link to the file `utf8Target` (both UTF-8). Windows makes one only
// with the privilege for it or in developer mode. [any-thread] False when no link was made.
bool createSymbolicLink(const char* utf8Target, const char* utf8Link) noexcept;

}  // namespace platform
