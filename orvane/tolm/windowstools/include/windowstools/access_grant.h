#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

// The access grant on the web view's data folder, so that the browser the logged-on user sees can
// use it whoever made it.

namespace windowstools {

// The rights of a grant: the generic bits of a Windows access mask.
inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;

// Grants the logged-on user `accessMask` on `folder`, inherited by its files and sub-folders
// (platform::grantCurrentUserAccess: on Linux the owner's mode bits). The system's error on
// failure. [any-thread]
std::error_code Add_DACL_CurrentUser(const std::filesystem::path& folder, std::uint32_t accessMask);

}  // namespace windowstools
