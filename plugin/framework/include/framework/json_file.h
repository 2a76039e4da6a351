#pragma once
// JSON documents stored as named texts of a preset provider: one read, a read with
// retries, and a write through a temporary name.
//
// The helpers record their failures in the provider's error code (a C library error number,
// or the JSON codes of api/preset_provider.h) and its text. They run on the calling thread;
// LoadJsonFile sleeps on it (75 ms at most in all).

#include "api/preset_provider.h"
#include "framework/json_types.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace framework {

// Reads `name` and parses it as one JSON document (strict, nesting-limited). On success
// `doc` takes the value; on failure it keeps its previous value and the provider's error
// says why (-11 empty, -13 a syntax error a file still being written can cause, -12 the
// parser stopped, -10 any other JSON error; "JSON Parsing error <n>:<text> @offset=<o>").
bool ReadJsonFile(api::CPreset_Provider& provider, JsonDocument& doc, const std::filesystem::path& name);

// ReadJsonFile with retries after 5, 10, 20 and 40 ms: four of them when running in a
// container or when the failure may pass (-13, -11, EINTR, EAGAIN, EBUSY, EPIPE), else one.
// A missing or forbidden file outside a container, and -10, are not retried.
bool LoadJsonFile(api::CPreset_Provider& provider, JsonDocument& doc, const std::filesystem::path& name);

// Writes `value` in the pretty form (four blanks, 13 decimal places) under name + ".tmp",
// flushes and closes it (a folder provider's file onto the disk), then renames it onto `name`. A failed write
// removes the temporary text and leaves `name` as it was. Errors: EROFS (read-only), EINVAL (empty name), the
// open or write error (EIO when the library gives none).
bool SaveJsonFile(api::CPreset_Provider& provider, const JsonValue& value, const std::filesystem::path& name);

// Whether the plug-in runs in a container: KUBERNETES_SERVICE_HOST is set, or "/.dockerenv"
// or "/run/.containerenv" exists. Computed once at library load.
bool RunningInContainer();

struct ContainerProbe {
    std::function<bool(const char*)> environmentHas;
    std::function<bool(const char*)> pathExists;  // an error while checking counts as absent
};
// The detection itself, over the given probe.
bool DetectRunningInContainer(const ContainerProbe& probe);

// Test seams: override the container answer, and replace the retry sleep. Set them before
// any instance exists; nothing else may run meanwhile.
void SetRunningInContainerForTesting(bool inContainer);
void SetRetrySleepForTesting(std::function<void(std::chrono::milliseconds)> sleep);

}  // namespace framework
