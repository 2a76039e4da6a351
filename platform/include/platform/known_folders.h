#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The folders the system keeps its files in. Each answers nothing when the system cannot say;
// none creates a folder. Settings are read through platform/environment.h. [any-thread]

// The machine-wide application-data folder. Windows: the common application data
// (FOLDERID_ProgramData). Linux: "ProgramData" below systemRoot(), so the root's setting moves it.
std::optional<std::filesystem::path> commonAppDataFolder();

// The user's application-data folder. Windows: the roaming application data
// (FOLDERID_RoamingAppData). Linux: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config.
std::optional<std::filesystem::path> userAppDataFolder();

// The user's temporary folder. Windows: GetTempPathW (without its trailing separator). Linux:
// $TMPDIR when it is an absolute path, else /tmp.
std::optional<std::filesystem::path> userTempFolder();

// The folder that holds the running program's file.
std::optional<std::filesystem::path> programFolder();

// The process's current folder.
std::optional<std::filesystem::path> currentFolder();

// The existing folder directly below `parent` whose name equals `name` without regard to letter
// case, as Windows' file systems match names (the storage root's instance folders are named by
// ids that callers may write in another case). The exact name wins when several differ only in
// case (Linux can hold them), else the first in name order. Letters are folded over ASCII only:
// the names are device instance ids, which are ASCII. Nothing when there is no such folder, or
// `parent` cannot be read.
std::optional<std::filesystem::path> findChildFolder(const std::filesystem::path& parent,
                                                     const std::filesystem::path& name);

}  // namespace platform
