#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "audioservice/service_log.h"
#include "platform/dynlib.h"
#include "veldor/veldor_abi.h"

// The service's binding of the audio processing library: the file, its function-name prefix and
// the table of the 68 functions the service resolves, group by group (veldor_abi.h's lists G1 to
// G8). G1 and G3 are required; each optional group is bound up to its first missing name.

namespace quiral::helper {

// The library's file name as the service loads it, beside the program.
#ifdef _WIN32
inline constexpr std::u16string_view kProcessLibraryFile = u"quiral.veldor.nx.dll";
#else
inline constexpr std::u16string_view kProcessLibraryFile = u"quiral.veldor.nx.so";
#endif

// One loaded processing library. Made once, on the start-up's stack, for the whole run.
// [threads] LoadProcessLibrary runs once, before any other thread reads the table; afterwards the
// table is only read, from any thread, without a lock. Callers test an optional slot for null
// before they call it.
class CDynLoader {
  public:
    CDynLoader() = default;
    // Forgets the module: the library is never unloaded, so the table's addresses stay valid.
    virtual ~CDynLoader() = default;
    CDynLoader(const CDynLoader&) = delete;
    CDynLoader& operator=(const CDynLoader&) = delete;

    // Loads the library and binds the table. `path` is either absolute, loaded exactly as given,
    // or a bare file name, looked up in the program's folder only (never the current folder: the
    // service runs as the system account, and a library planted in its working folder would run
    // with its rights); a relative path with a folder is refused. The prefix is the one that
    // QUIRAL_GetProcessInfo names (a null record or a null prefix fails the load) or, without that
    // export, the one of the file's stem ("quiral.veldor.nx" gives "veldor_"; any other stem
    // fails). True when the prefix is known and G1 and G3 are complete. A failure leaves the
    // module loaded and the slots filled so far as they are: the object is then unusable.
    bool LoadProcessLibrary(std::u16string_view path);

    bool IsLoaded() const noexcept { return loaded_; }
    // The prefix in use ("" before it is known).
    const std::string& Prefix() const noexcept { return prefix_; }
    // The loaded module (invalid before a load succeeded in loading the file).
    const platform::DynamicLibrary& Module() const noexcept { return module_; }

    // The table: one slot per name, in the order of veldor_abi.h's lists G1 to G8, null until
    // bound (and, in an optional group, from its first missing name on).
#define QUIRAL_DYN_LOADER_SLOT(name) PFN_Veldor_##name name = nullptr;
    VELDOR_G1_FUNCTIONS(QUIRAL_DYN_LOADER_SLOT)
    VELDOR_G2_FUNCTIONS(QUIRAL_DYN_LOADER_SLOT)
    VELDOR_G3_FUNCTIONS(QUIRAL_DYN_LOADER_SLOT)
    VELDOR_G4_FUNCTIONS(QUIRAL_DYN_LOADER_SLOT)
    VELDOR_G5_FUNCTIONS(QUIRAL_DYN_LOADER_SLOT)
    VELDOR_G6_FUNCTIONS(QUIRAL_DYN_LOADER_SLOT)
    VELDOR_G7_FUNCTIONS(QUIRAL_DYN_LOADER_SLOT)
    VELDOR_G8_FUNCTIONS(QUIRAL_DYN_LOADER_SLOT)
#undef QUIRAL_DYN_LOADER_SLOT

  private:
    bool BindPrefix(std::string_view fileName);
    bool BindTable();

    platform::DynamicLibrary module_;
    bool loaded_ = false;
    std::string prefix_;
};

// The full path of the module that holds the service's code (the service program); "" when the
// system cannot say. [any-thread]
std::u16string GetOwnModulePath();

// Where LibraryLogEntry hands the library's records: a plain function, so that a library thread
// reads it without a lock. OnLibraryLog (service_log.h) unless a test puts another in place.
using LibraryLogHandler = void (*)(audioservice::LogSeverity severity, std::string_view utf8) noexcept;

// [start-up, before SetLoggerCallback] Makes `handler` the process-wide library log handler
// (null: OnLibraryLog again).
void SetLibraryLogHandler(LibraryLogHandler handler) noexcept;

// The log callback the start-up hands to SetLoggerCallback: copies the library's text and passes
// (severity, text) to the library log handler. [library-thread, any] Never throws.
void LibraryLogEntry(std::int32_t severity, const char* text) noexcept;

}  // namespace quiral::helper
