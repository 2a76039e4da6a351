#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dynlib/error.h"
#include "platform/dynlib.h"

namespace dynlib {

// One library the manager loads by path (a processing library, a plug-in). Libraries are never
// unloaded: Close forgets the handle, and addresses taken from the library stay valid until the
// process ends. [one caller at a time]
class Library {
  public:
    // Loads the library at `path` (UTF-8, absolute; its dependencies are searched for in its own
    // folder, the program's folder, the process's added folders and the system folder). The path is
    // kept even when loading fails; a failure leaves an earlier handle as it was and returns the
    // load error wrapped with the path and the system's text.
    Error Load(std::string_view path);

    // The address the library exports under `name`, or the lookup error wrapped with the name and
    // the system's text.
    Result<void*> GetSymbol(std::string_view name) const;

    // GetSymbol, throwing Failure when the name is not found.
    void* MustSymbol(std::string_view name) const;

    bool IsOk() const noexcept { return lib_.valid(); }
    const std::string& GetPath() const noexcept { return path_; }

    // Forgets the handle; the library stays loaded.
    void Close() noexcept { lib_ = platform::DynamicLibrary(); }

  private:
    platform::DynamicLibrary lib_;
    std::string path_;
};

// The full path of the module that holds this code (the manager's program), "" when the system
// cannot say.
std::string getThisLibraryPath();

// The system's message for a Win32 error number without the line breaks at its end, or
// "error " and the number in unsigned decimal when the system has none.
std::string SystemErrorText(std::uint32_t code);

}  // namespace dynlib
