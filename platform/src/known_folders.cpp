/*
 * Finds the standard folders of the system, the user and the program from environment variables,
 * the executable's path and the current directory. An empty result means that the source gave no
 * usable value; the paths are built without checking that the folders exist.
 */
#include "platform/known_folders.h"

#include <string>
#include <system_error>

#include "platform/dynlib.h"
#include "platform/environment.h"
#include "platform/utf8_path.h"

namespace platform {

namespace {

// A variable that names a folder counts only as an absolute path: a relative one would move with
// the current folder.
std::optional<std::filesystem::path> absoluteFromEnvironment(std::string_view name) {
    const auto value = getEnvironment(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return pathFromUtf8(*value);
}

}  // namespace

std::optional<std::filesystem::path> commonAppDataFolder() {
    const auto root = systemRoot();
    if (!root) return std::nullopt;
    return *root / "ProgramData";
}

std::optional<std::filesystem::path> userAppDataFolder() {
    if (auto config = absoluteFromEnvironment("XDG_CONFIG_HOME")) return config;
    // Used when XDG_CONFIG_HOME is unset, empty or relative: a HOME of /home/user gives
    // /home/user/.config.
    if (auto home = absoluteFromEnvironment("HOME")) return *home / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> userTempFolder() {
    if (auto temp = absoluteFromEnvironment("TMPDIR")) return temp;
    // This fallback means the function always returns a path.
    return std::filesystem::path("/tmp");
}

std::optional<std::filesystem::path> programFolder() {
    const std::string program = executablePath();
    // An empty path is refused first, as its parent would be empty too and look like a result.
    if (program.empty()) return std::nullopt;
    return pathFromUtf8(program).parent_path();
}

std::optional<std::filesystem::path> currentFolder() {
    std::error_code error;
    auto folder = std::filesystem::current_path(error);
    if (error) return std::nullopt;
    return folder;
}

}  // namespace platform
