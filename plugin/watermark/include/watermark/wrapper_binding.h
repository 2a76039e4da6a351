#pragma once
// Run-time binding of the wrapper library `tresilwrap`: loading it, resolving its 27 functions
// into a WrapperLibrary, and the slot that holds the record for one processor build.
//
// Each instruction-set build of the processor has its own slot; the plug-in fills only the slot of
// the build that its CPU level selects, once, at its first static initialisation, and empties it
// from the exit routine. Slots are written only there (under the plug-in's static-initialisation
// lock) and read everywhere without a lock. A loaded wrapper module is never unloaded.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/cpu_level.h"
#include "platform/dynlib.h"
#include "watermark/tresilwrap_abi.h"

namespace watermark {

// The wrapper's module and one pointer per function, in binding order (TRESILWRAP_FUNCTIONS).
// Every pointer is set once the record is in a slot.
struct WrapperLibrary {
    platform::DynamicLibrary module;
#define WATERMARK_WRAPPER_FIELD(name) PFN_##name name = nullptr;
    TRESILWRAP_FUNCTIONS(WATERMARK_WRAPPER_FIELD)
#undef WATERMARK_WRAPPER_FIELD
};

// The 27 exported names in binding order.
extern const std::array<const char*, TRESILWRAP_FUNCTION_COUNT> kWrapperFunctionNames;

// The module-path buffer of the binding holds this many UTF-16 units, closing zero included; a
// longer path is cut, as the system's module-name query cuts it.
inline constexpr std::size_t kModulePathBuffer = 260;

// Pure: the folder searched first for the wrapper, from the plug-in's own file path (UTF-8):
// the path cut to the buffer, without its last component; empty without a separator.
std::u16string WrapperFolderOf(std::string_view module_path);

class WrapperSlot {
  public:
    WrapperSlot() = default;
    ~WrapperSlot();  // discards a record still held (COM is left to FreeWrapperLibrary)
    WrapperSlot(const WrapperSlot&) = delete;
    WrapperSlot& operator=(const WrapperSlot&) = delete;

    // [static-init] Binds the wrapper from the folder of the plug-in's own file, else by name.
    // Logs FATAL "TRESIL: dynamic library not found in <folder>, so disabled" on failure, and on
    // success one INFO line per embedder kind with its version. True when bound after the call.
    bool OpenWrapperLibrary();

    // [static-init] True at once when this slot is bound. Otherwise initialises COM, loads
    // `folder` + TRESILWRAP_FILE_NAME by absolute path (skipped for an empty or relative folder),
    // else TRESILWRAP_FILE_NAME through the system's search, and resolves every name. A missing
    // name logs FATAL "TRESIL: dynamic library some unfound entry points". On any failure COM is
    // uninitialised once (unless COM refused the thread), the slot stays empty and the module (if
    // loaded) stays mapped.
    bool BindWrapperLibrary(std::u16string_view folder);

    // [static-exit] Empties the slot and uninitialises COM once (unless COM refused the binding's
    // initialisation); nothing when empty.
    void FreeWrapperLibrary();

    // [any-thread] The bound library, or null.
    const WrapperLibrary* Library() const noexcept { return library_.load(std::memory_order_acquire); }
    bool IsLiveAvailable() const noexcept;
    bool IsFileAvailable() const noexcept;

  private:
    std::atomic<WrapperLibrary*> library_{nullptr};
    bool comHeld_ = false;  // the binding's COM initialisation, given back by FreeWrapperLibrary
};

// The slot of one processor build (process-wide, never destroyed before exit).
WrapperSlot& WrapperSlotOf(api::ProcessorBuild build);

// Open and free of each build's slot, indexed by ProcessorBuild, for api::RegisterWrapperBindings.
std::array<api::WrapperBinding, api::kProcessorBuildCount> ProcessorWrapperBindings();

// The text of a wrapper result code for log lines; "Unknown" for a code without one.
const char* SdkErrorName(std::int32_t code) noexcept;

}  // namespace watermark
