#include "frontend/build_info.h"

#include <map>
#include <mutex>

namespace {

struct Registry {
    std::mutex mutex;  // lookups of unknown keys insert
    std::map<std::string, std::string> entries{
        {"PRODUCT_VERSION", "9.0.0"},
        {"WM_BUILD_REVISION", "45695058"},
    };
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

const std::string& GetBuildInfo(const std::string& key) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Map nodes never move and present values are never reassigned, so the
    // reference stays valid after the lock is released.
    return r.entries[key];
}

const std::string& GetProductVersionInfo() {
    return GetBuildInfo("PRODUCT_VERSION");
}

const std::string& GetBuildRevisionInfo() {
    return GetBuildInfo("WM_BUILD_REVISION");
}

const char* GetVersionText() {
    static const std::string text = [] {
        std::string t = GetProductVersionInfo() + "." + GetBuildRevisionInfo();
        if (t.size() > 39) t.resize(39);
        return t;
    }();
    return text.c_str();
}
