/*
 * Loads a library by bare file name, first from the folder of the module that contains the given
 * address, then through the platform's search by name. If both attempts fail, the error carries
 * both texts, joined by "; ".
 */
#include "api/beside_module.h"

#include <filesystem>
#include <system_error>

#include "platform/utf8_path.h"

namespace api {

platform::LoadResult LoadLibraryBesideModule(const void* module_address, const std::string& file_name) {
    // A separator could lead out of the module's folder, so "sub/x.dll" is refused before anything
    // is loaded.
    if (file_name.empty() || file_name.find_first_of("/\\") != std::string::npos) {
        platform::LoadResult refused;
        refused.error = "not a bare file name: " + file_name;
        return refused;
    }
    std::string besideError;
    if (const auto own = platform::modulePathOf(module_address)) {
        const std::filesystem::path candidate = platform::pathFromUtf8(*own).parent_path() / file_name;
        std::error_code ignored;
        if (candidate.is_absolute() && std::filesystem::exists(candidate, ignored)) {
            platform::LoadResult beside = platform::loadLibraryAt(platform::utf8FromPath(candidate));
            if (beside) return beside;
            besideError = beside.error + "; ";
        }
    }
    platform::LoadResult named = platform::loadLibraryNamed(file_name);
    if (!named) named.error = besideError + named.error;
    return named;
}

}  // namespace api
