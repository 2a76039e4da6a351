#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/child_process.h"

namespace platform {

// The setting that names the program that "runas" starts on Linux (default "pkexec"); it is given
// the program and then its arguments, each as an argument of its own.
inline constexpr std::string_view runAsLauncherSetting = "QUIRAL_RUNAS_LAUNCHER";

// What shellExecute started.
struct ShellExecuteResult {
    std::uint32_t error = 0;  // 0: started; else the Windows error number
    // The started process when the system names one (Windows does not for every document or
    // URL), so that a caller may wait for it; dropping it leaves the process running.
    std::optional<ChildProcess> process;
};

// Hands `file` to the system's shell with a verb, shown normally, without waiting (texts UTF-8;
// the arguments stay separate words: on Windows they are quoted for the C runtime's parser).
// - "open": opens a document or URL with the program the user chose for it. Linux: xdg-open with
//   `file` as its one argument; arguments are refused (87) there.
// - "runas": starts the program `file` with administrator rights. Linux: the launcher named by
//   runAsLauncherSetting, with `file` and the arguments after it.
// Windows: ShellExecuteExW with the verb, which may ask the user for consent. Linux: another verb
// fails with 1155 (no program is associated).
// `workingFolder`: the started program's current folder; the caller's when empty.
ShellExecuteResult shellExecute(const std::string& verb, const std::string& file,
                                std::span<const std::string> arguments,
                                const std::string& workingFolder = {});

}  // namespace platform
