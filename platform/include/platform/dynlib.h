#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// How a shared library's file name ends on this system.
#ifdef _WIN32
inline constexpr std::string_view kSharedLibrarySuffix = ".dll";
#else
inline constexpr std::string_view kSharedLibrarySuffix = ".so";
#endif

// How a program's file name ends on this system.
#ifdef _WIN32
inline constexpr std::string_view kProgramSuffix = ".exe";
#else
inline constexpr std::string_view kProgramSuffix = "";
#endif

// A loaded shared library. Libraries are never unloaded: the handle is a plain value that may be
// copied freely and stays valid until the process ends (functions taken from it too).
// [any-thread]
class DynamicLibrary {
  public:
    DynamicLibrary() = default;

    bool valid() const noexcept { return handle_ != nullptr; }
    explicit operator bool() const noexcept { return valid(); }

    // The function or object exported by this very library under exactly `name` (no decoration,
    // no search of the libraries it depends on), or null with the reason in *error and, on
    // Windows, the loader's Win32 error number in *systemError (Linux: 0, the loader gives only
    // the text).
    void* symbol(const std::string& name, std::string* error = nullptr,
                 std::uint32_t* systemError = nullptr) const;

    // symbol() cast to a function pointer type, e.g. lib.function<int(int)>("Name").
    template <typename Signature>
    Signature* function(const std::string& name, std::string* error = nullptr) const {
        return reinterpret_cast<Signature*>(symbol(name, error));
    }

    // The library's file as the system loaded it (absolute for libraries loaded through this header).
    std::string path() const;

    void* nativeHandle() const noexcept { return handle_; }

  private:
    friend struct DynamicLibraryAccess;
    explicit DynamicLibrary(void* handle) noexcept : handle_(handle) {}

    void* handle_ = nullptr;
};

// Result of a load: the library, or an invalid library and the reason as text.
struct LoadResult {
    DynamicLibrary library;
    std::string error;              // empty on success
    std::uint32_t systemError = 0;  // Windows: the loader's Win32 error number of a failed load; else 0

    explicit operator bool() const noexcept { return library.valid(); }
};

// Loads the library at an absolute path, binding every symbol at once and keeping them local to
// it (RTLD_NOW | RTLD_LOCAL). A relative path is refused. Loading a library twice gives the same
// library.
LoadResult loadLibraryAt(const std::string& absolutePath);

// Loads a library by its bare file name (e.g. "libfoo.so.1") through the system's search
// (LD_LIBRARY_PATH, the run paths, the loader cache, the system folders), never from the current
// folder or any relative folder. A name with a path separator ('/' or '\\') or an empty name is refused.
LoadResult loadLibraryNamed(const std::string& name);

// The absolute path of the module (executable or shared library) that holds `address`, or nothing
// when no loaded module holds it.
std::optional<std::string> modulePathOf(const void* address);

// The absolute path of the running executable ("" when the system cannot say).
std::string executablePath();

}  // namespace platform
