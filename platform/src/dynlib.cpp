#include "platform/dynlib.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

struct DynamicLibraryAccess {
    static DynamicLibrary make(void* handle) { return DynamicLibrary(handle); }
};

namespace {

std::string lastDlError(const std::string& fallback) {
    const char* e = ::dlerror();
    return e != nullptr ? std::string(e) : fallback;
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

LoadResult openAbsolute(const std::string& path) {
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return {DynamicLibrary(), lastDlError("cannot load " + path)};
    }
    return {DynamicLibraryAccess::make(handle), {}};
}

// The folders the loader would search for a bare name from the executable (LD_LIBRARY_PATH, run
// paths, system folders), in its order. The loader cache is not a folder and is not listed.
std::vector<std::string> loaderSearchFolders() {
    std::vector<std::string> folders;
    void* self = ::dlopen(nullptr, RTLD_NOW);
    if (self == nullptr) {
        return folders;
    }
    Dl_serinfo size{};
    if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0 || size.dls_size < sizeof(Dl_serinfo)) {
        return folders;
    }
    std::vector<unsigned char> buffer(size.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (::dlinfo(self, RTLD_DI_SERINFOSIZE, info) != 0 || ::dlinfo(self, RTLD_DI_SERINFO, info) != 0) {
        return folders;
    }
    for (unsigned i = 0; i < info->dls_cnt; ++i) {
        const char* name = info->dls_serpath[i].dls_name;
        folders.emplace_back(name != nullptr ? name : "");
    }
    return folders;
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

}  // namespace

void* DynamicLibrary::symbol(const std::string& name, std::string* error, std::uint32_t* systemError) const {
    if (systemError != nullptr) {
        *systemError = 0;
    }
    auto fail = [&](std::string text) -> void* {
        if (error != nullptr) {
            *error = std::move(text);
        }
        return nullptr;
    };
    if (handle_ == nullptr) {
        return fail("no library loaded");
    }
    ::dlerror();
    void* address = ::dlsym(handle_, name.c_str());
    if (address == nullptr) {
        return fail(lastDlError("undefined symbol: " + name));
    }
    // dlsym also searches the libraries this one depends on; only the library's own exports count.
    link_map* own = nullptr;
    Dl_info info{};
    link_map* holder = nullptr;
    if (::dlinfo(handle_, RTLD_DI_LINKMAP, &own) != 0 ||
        ::dladdr1(address, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 || holder != own) {
        return fail("undefined symbol: " + name + " (found only outside " + path() + ")");
    }
    if (error != nullptr) {
        error->clear();
    }
    return address;
}

std::string DynamicLibrary::path() const {
    link_map* map = nullptr;
    if (handle_ == nullptr || ::dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return {};
    }
    if (map->l_name == nullptr || map->l_name[0] == '\0') {
        return executablePath();
    }
    return map->l_name;
}

LoadResult loadLibraryAt(const std::string& absolutePath) {
    if (absolutePath.empty() || absolutePath.front() != '/') {
        return {DynamicLibrary(), "not an absolute path: \"" + absolutePath + "\""};
    }
    return openAbsolute(absolutePath);
}

LoadResult loadLibraryNamed(const std::string& name) {
    if (name.empty() || name.find_first_of("/\\") != std::string::npos) {
        return {DynamicLibrary(), "not a bare library name: \"" + name + "\""};
    }
    // Search the loader's absolute folders ourselves so that an empty or relative entry (which the
    // loader would take as the current folder) is never used.
    bool relativeEntries = false;
    std::vector<std::string> relativeFolders;
    for (const auto& folder : loaderSearchFolders()) {
        if (folder.empty() || folder.front() != '/') {
            relativeEntries = true;
            relativeFolders.push_back(folder.empty() ? "." : folder);
            continue;
        }
        const std::string candidate = joinPath(folder, name);
        if (isRegularFile(candidate)) {
            return openAbsolute(candidate);
        }
    }
    // Not in any folder: the loader cache may still know it. Ask the loader by name only when its
    // own search cannot end in a relative folder holding a file of that name.
    if (relativeEntries) {
        for (const auto& folder : relativeFolders) {
            if (isRegularFile(joinPath(folder, name))) {
                return {DynamicLibrary(),
                        "refused to load \"" + name + "\" from the relative folder \"" + folder + "\""};
            }
        }
    }
    ::dlerror();
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return {DynamicLibrary(), lastDlError("cannot load " + name)};
    }
    return {DynamicLibraryAccess::make(handle), {}};
}

std::optional<std::string> modulePathOf(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    if (address == nullptr ||
        ::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
        return std::nullopt;
    }
    if (map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') {
        // The executable's own entry has no name in the loader's list.
        return executablePath();
    }
    char* resolved = ::realpath(map->l_name, nullptr);
    if (resolved == nullptr) {
        return std::string(map->l_name);
    }
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::string executablePath() {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return {};
        }
        if (static_cast<std::size_t>(n) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace platform
