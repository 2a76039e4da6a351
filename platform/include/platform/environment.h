#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The process environment, as UTF-8 texts, behind one process-wide lock: the service sets variables
// while other threads run, and the C library's own getenv/setenv are not safe against each other.
// Every read and write of the environment by the system goes through these. [any-thread]

// The value of a variable, or nothing when it is not set.
std::optional<std::string> getEnvironment(std::string_view name);

// Sets a variable (replacing its value) or, with nothing, removes it. False when the system refuses
// (an empty name or one holding '=').
bool setEnvironment(std::string_view name, const std::optional<std::string>& value);

// The folder below which the Linux build keeps what Windows keeps in the system: the registry's
// hives, the event log, the machine-wide application data. Named by the setting QUIRAL_SYSTEM_ROOT
// so that tests (and the processes they start) share a root of their own; without it,
// /var/lib/quiral. On Windows there is no such folder: the real system holds these, and this
// answers nothing.
std::optional<std::filesystem::path> systemRoot();

// The name of the setting above, for tests that hand it to the processes they start.
inline constexpr std::string_view systemRootSetting = "QUIRAL_SYSTEM_ROOT";

}  // namespace platform
