/*
 * Passes the folder, as UTF-8, and the mask on to the platform's grant.
 */
#include "windowstools/access_grant.h"

#include "platform/files.h"
#include "platform/utf8_path.h"

namespace windowstools {

// The mask goes through untranslated, so both headers' bits must agree.
static_assert(kGenericRead == platform::kGenericRead && kGenericWrite == platform::kGenericWrite);

std::error_code Add_DACL_CurrentUser(const std::filesystem::path& folder, std::uint32_t accessMask) {
    return platform::grantCurrentUserAccess(platform::utf8FromPath(folder).c_str(), accessMask);
}

}  // namespace windowstools
