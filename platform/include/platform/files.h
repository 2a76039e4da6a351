#pragma once

#include <cstdio>

namespace platform
{

// Creates the file at `utf8Path` (UTF-8) or empties it, open for binary writing, and refuses a
// symbolic link at the final component (on Windows any reparse point), so that a named path cannot
// be redirected onto another file. The handle is not inherited by child processes.
// [any-thread] Returns null on every failure; the caller owns the stream and closes it (fclose).
std::FILE* createFileNoFollow(const char* utf8Path) noexcept;

}  // namespace platform
