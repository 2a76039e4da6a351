/*
 * Reads and writes environment variables under one process-wide lock, and derives the system's
 * root folder from them.
 */
#include "platform/environment.h"

#include <cstdlib>

#include "environment_lock.h"

namespace platform {

std::optional<std::string> getEnvironment(std::string_view name) {
    const std::string key(name);
    // Held until the value is copied, because a later setenv may invalidate getenv's pointer.
    std::lock_guard lock(detail::environmentLock());
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool setEnvironment(std::string_view name, const std::optional<std::string>& value) {
    if (name.empty() || name.find('=') != std::string_view::npos) return false;
    const std::string key(name);
    std::lock_guard lock(detail::environmentLock());
    // No value removes the variable, while an empty string keeps it set.
    if (value) return ::setenv(key.c_str(), value->c_str(), 1) == 0;
    return ::unsetenv(key.c_str()) == 0;
}

// An unset or empty setting falls back, so a value is always returned.
std::optional<std::filesystem::path> systemRoot() {
    if (auto root = getEnvironment(systemRootSetting); root && !root->empty())
        return std::filesystem::path(*root);
    return std::filesystem::path("/var/lib/quiral");
}

}  // namespace platform
