#pragma once

#include <string>

// The library's build-information registry: key -> value texts, filled once
// on first use. [any-thread] Returned texts stay valid and unchanged for the
// life of the process.

// The value for key; an unknown key is added with an empty value.
const std::string& GetBuildInfo(const std::string& key);
// GetBuildInfo("PRODUCT_VERSION")
const std::string& GetProductVersionInfo();
// GetBuildInfo("WM_BUILD_REVISION")
const std::string& GetBuildRevisionInfo();
// "<product version>.<build revision>" from the registry, at most 39
// characters, formed once: the library's exported version text.
const char* GetVersionText();
