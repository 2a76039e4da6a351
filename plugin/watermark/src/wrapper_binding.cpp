/*
 * Finds, loads and releases the watermarking wrapper library, with one slot for each processor
 * build. Opening a slot works out the plug-in's own folder, loads the library from there or by its
 * bare name, resolves the entry points and only then publishes the finished table through an
 * atomic pointer. Freeing takes that pointer back, deletes the table and returns the COM
 * initialisation that the binding kept. The host reaches the slots through plain function pairs,
 * one pair per build.
 */
#include "watermark/wrapper_binding.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "api/host_log.h"
#include "platform/com.h"
#include "platform/text.h"
#include "platform/utf8_path.h"

namespace watermark {

// The names come from the same macro list that ResolveAll walks, so position n here and the nth
// field resolved there belong together. Changing one list without the other would put addresses
// into the wrong pointers.
const std::array<const char*, TRESILWRAP_FUNCTION_COUNT> kWrapperFunctionNames = {
#define WATERMARK_WRAPPER_NAME(name) #name,
    TRESILWRAP_FUNCTIONS(WATERMARK_WRAPPER_NAME)
#undef WATERMARK_WRAPPER_NAME
};

namespace {

// Undoes the binding's COM initialisation on every path that gives up, exceptions included; a
// thread on which COM refused holds nothing to undo.
class ComGuard {
  public:
    ComGuard() noexcept : held_(platform::comInitialize()) {}
    ~ComGuard() {
        if (held_) platform::comUninitialize();
    }
    // A copy would give the same COM initialisation back twice.
    ComGuard(const ComGuard&) = delete;
    ComGuard& operator=(const ComGuard&) = delete;
    // The binding keeps the initialisation; true when there is one to give back at release.
    bool Keep() noexcept { return std::exchange(held_, false); }

  private:
    bool held_;
};

bool IsSeparator(char16_t c) {
    return c == u'/' || c == u'\\';
}

// Fills every pointer, in binding order; false at the first name the module does not export.
bool ResolveAll(WrapperLibrary& lib) {
    std::size_t index = 0;
    bool complete = true;
    auto resolve = [&](auto& field) {
        // After the first missing name the remaining calls do nothing. Pointers filled before that
        // stay set, so a caller must drop the table when the answer is false.
        if (!complete) return;
        // The index advances once per lookup, in list order, which keeps the name in step with the
        // field being filled.
        void* address = lib.module.symbol(kWrapperFunctionNames[index++]);
        if (address == nullptr) {
            complete = false;
            return;
        }
        // Each field has its own function pointer type. The lambda sees it as a reference, which
        // has to be stripped before it can serve as the target of the cast.
        field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(address);
    };
#define WATERMARK_WRAPPER_RESOLVE(name) resolve(lib.name);
    TRESILWRAP_FUNCTIONS(WATERMARK_WRAPPER_RESOLVE)
#undef WATERMARK_WRAPPER_RESOLVE
    return complete;
}

platform::LoadResult LoadWrapperModule(std::u16string_view folder) {
    if (!folder.empty()) {
        // Only an absolute folder is tried: a relative one would be resolved against the current
        // folder, which is not where the plug-in lies.
        const std::filesystem::path base_path = platform::pathFromUtf8(platform::utf16ToUtf8(folder));
        if (base_path.is_absolute()) {
            const std::filesystem::path file = base_path / TRESILWRAP_FILE_NAME;
            platform::LoadResult beside = platform::loadLibraryAt(platform::utf8FromPath(file));
            // A failed load beside the plug-in is not final: the search goes on below with the
            // bare file name, as it does for an empty or relative folder.
            if (beside) return beside;
        }
    }
    return platform::loadLibraryNamed(TRESILWRAP_FILE_NAME);
}

// Streaming a null character pointer is undefined, so a missing version text is logged as nothing.
const char* TextOrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// Any address inside the plug-in's own module.
void ModuleMarker() {}

}  // namespace

// Cuts the path at its last separator. "/opt/p/a.so" stops with cut at 7 and gives "/opt/p",
// "/a.so" stops at 1 and gives "/", and "a.so" reaches 0 and gives an empty folder.
std::u16string WrapperFolderOf(std::string_view module_path) {
    const std::u16string path = platform::utf8ToUtf16(module_path);
    // A path longer than the buffer limit is shortened before the search, so the separator found
    // is the last one within the first kModulePathBuffer - 1 UTF-16 units.
    const std::size_t length = std::min(path.size(), kModulePathBuffer - 1);
    std::size_t cut = length;
    while (cut > 0 && !IsSeparator(path[cut - 1]))
        --cut;
    if (cut == 0) return {};
    // The root folder keeps its separator.
    if (cut == 1) return path.substr(0, 1);
    return path.substr(0, cut - 1);
}

WrapperSlot::~WrapperSlot() {
    // Deleting null does nothing, so a slot that was freed before or never bound needs no test
    // here.
    delete library_.exchange(nullptr);
}

bool WrapperSlot::OpenWrapperLibrary() {
    std::u16string folder;
    // The address of a function in this module identifies the plug-in's own file, not the host's
    // executable. When no path comes back the folder stays empty and the library is looked up by
    // name alone.
    if (const auto own = platform::modulePathOf(reinterpret_cast<const void*>(&ModuleMarker))) {
        folder = WrapperFolderOf(*own);
    }
    // False covers both a library that did not load and one that lacks an entry point; the second
    // case has already logged its own line by then.
    if (!BindWrapperLibrary(folder)) {
        PLUGIN_LOG(api::kMainLogger, logcore::kFatal)
            << "TRESIL: dynamic library not found in " << platform::utf16ToUtf8(folder) << ", so disabled";
        return false;
    }
    // Not null here, since a successful bind has just published the table or found one in place.
    const WrapperLibrary* lib = Library();
    if (lib->TresilWrap_CreateDornLiveAudioEmbedder != nullptr) {
        PLUGIN_LOG(api::kMainLogger, logcore::kInfo)
            << "TRESIL: Loaded library version " << TextOrEmpty(lib->TresilWrap_GetVersion())
            << " (live mode)";
    }
    if (lib->TresilWrap_CreateDornFileAudioEmbedder != nullptr) {
        PLUGIN_LOG(api::kMainLogger, logcore::kInfo)
            << "TRESIL: Loaded library version " << TextOrEmpty(lib->TresilWrap_File_GetVersion())
            << " (file mode)";
    }
    return true;
}

bool WrapperSlot::BindWrapperLibrary(std::u16string_view folder) {
    // A second call for a bound slot succeeds at once and ignores the folder, so no second module
    // is loaded and COM is not initialised again.
    if (Library() != nullptr) return true;
    // Declared before the table so that it is destroyed after it: on an early return the table
    // goes first and COM is given back last.
    ComGuard com;
    auto lib = std::make_unique<WrapperLibrary>();
    platform::LoadResult loaded = LoadWrapperModule(folder);
    if (!loaded) return false;
    lib->module = loaded.library;
    if (!ResolveAll(*lib)) {
        PLUGIN_LOG(api::kMainLogger, logcore::kFatal) << "TRESIL: dynamic library some unfound entry points";
        return false;
    }
    // Recorded before the release store below, so a thread that takes the pointer with the
    // acquiring exchange in FreeWrapperLibrary also sees whether COM is held.
    comHeld_ = com.Keep();
    // The table is published only once it is complete, so a reader gets either null or a table
    // with its pointers filled.
    library_.store(lib.release(), std::memory_order_release);
    return true;
}

void WrapperSlot::FreeWrapperLibrary() {
    // The exchange hands the table to one caller only; a repeated or competing call gets null and
    // leaves. Readers that took the pointer earlier are not waited for, so users of the library
    // have to be finished by now.
    WrapperLibrary* lib = library_.exchange(nullptr, std::memory_order_acq_rel);
    if (lib == nullptr) return;
    delete lib;
    // COM is given back after the table is gone, the reverse of the order in the binding. COM
    // counts initialisations per thread, so this call belongs on the thread that bound the slot.
    if (std::exchange(comHeld_, false)) platform::comUninitialize();
}

bool WrapperSlot::IsLiveAvailable() const noexcept {
    const WrapperLibrary* lib = Library();
    // A snapshot: the answer holds only as long as nobody frees the slot.
    return lib != nullptr && lib->TresilWrap_CreateDornLiveAudioEmbedder != nullptr;
}

bool WrapperSlot::IsFileAvailable() const noexcept {
    const WrapperLibrary* lib = Library();
    return lib != nullptr && lib->TresilWrap_CreateDornFileAudioEmbedder != nullptr;
}

namespace {
// Static storage keeps the slots at fixed addresses, so a reference from WrapperSlotOf stays good
// while the module is loaded.
WrapperSlot g_slots[api::kProcessorBuildCount];

// The binding table takes functions without arguments, so the build number is baked in as a
// template argument instead of being passed.
template <int Build>
bool OpenBuild() {
    return g_slots[Build].OpenWrapperLibrary();
}
template <int Build>
void FreeBuild() {
    g_slots[Build].FreeWrapperLibrary();
}
}  // namespace

WrapperSlot& WrapperSlotOf(api::ProcessorBuild build) {
    // The value is used as an index without a check and must be below kProcessorBuildCount.
    return g_slots[static_cast<int>(build)];
}

// Row n serves slot n, in the same numbering WrapperSlotOf uses. A larger build count would still
// compile but leave the added rows without functions, so the rows must grow along with it.
std::array<api::WrapperBinding, api::kProcessorBuildCount> ProcessorWrapperBindings() {
    return {{
        {&OpenBuild<0>, &FreeBuild<0>},
        {&OpenBuild<1>, &FreeBuild<1>},
        {&OpenBuild<2>, &FreeBuild<2>},
        {&OpenBuild<3>, &FreeBuild<3>},
        {&OpenBuild<4>, &FreeBuild<4>},
    }};
}

// Gives the text for a wrapper error code as a string literal that nobody frees. WrapperEmbedder
// answers with codes 1, 2 and 21 on its own too, so those texts do not prove that the library was
// called. Numbers in the gaps, such as 12 or 32, and negative ones give "Unknown".
const char* SdkErrorName(std::int32_t code) noexcept {
    switch (code) {
        case 0:
            return "Success code. No error returned";
        case 1:
            return "An undefined error occurred";
        case 2:
            return "A NULL pointer has been provided";
        case 3:
            return "An empty parameter has been provided";
        case 4:
            return "The object pointer provided is not of the correct type";
        case 5:
            return "Memory Allocation error - System cannot allocate memory";
        case 6:
            return "An internal error occurred";
        case 7:
            return "Thread policy set is invalid";
        case 8:
            return "Thread priority set is invalid";
        case 9:
            return "Insufficient rights to perform operation";
        case 10:
            return "Call to a method that is not allowed for the given product - technology - online/offline "
                   "combination";
        case 11:
            return "Embedder creation has failed";
        case 20:
            return "Listener provided is a NULL pointer";
        case 21:
            return "Embedder has not already been initialized";
        case 22:
            return "Embedder initialization has failled";
        case 23:
            return "Embedder has already been initialized";
        case 24:
            return "Embedder parameters have not been initialized";
        case 25:
            return "Bits per sample value provided is invalid - bits per sample value shall be either 16, 24 "
                   "or 32";
        case 26:
            return "Number of audio channels provided is invalid - This shall be greater than 0";
        case 27:
            return "A buffer whose size is not a factor of sample size has been provided";
        case 28:
            return "Some settings are not provided for embedder initialization";
        case 29:
            return "Watermarking technology is invalid";
        case 30:
            return "File duration is invalid";
        case 31:
            return "Invalid string encoding. UTF8 required";
        case 60:
            return "Pelrand payload configuration is invalid";
        case 61:
            return "The payload ID value provided is invalid";
        case 62:
            return "The payload Timecode value provided is invalid";
        case 63:
            return "Watermark duration is lower than payload duration";
        case 64:
            return "Timecode looped while embedding";
        case 80:
            return "The channel name provided is not one the embedder accepts";
        case 81:
            return "The time resynchronization feature is not allowed";
        case 100:
            return "Input/Output error for recording option. Check if directory exists, or if rights are "
                   "granted";
        case 110:
            return "Do not use SetMetadataFilePath along with SetUniqueContentId, SetChannelName or "
                   "SetMetadataList";
        case 111:
            return "Error with Metadata 3 Broadcast Bis not recognized as well formed date or anterior to "
                   "2006-01-01 "
                   "00:00:00";
        case 112:
            return "File offset duration is invalid";
        case 113:
            return "Watermarking duration is invalid";
        case 114:
            return "Error on metadata file";
        case 115:
            return "Maximum 7 metadata can be added";
        case 120:
            return "Log manager error";
        default:
            return "Unknown";
    }
}

}  // namespace watermark
