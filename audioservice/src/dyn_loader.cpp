#include "audioservice/dyn_loader.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <span>

#include "platform/text.h"
#include "platform/utf8_path.h"

namespace quiral::helper {

namespace {

namespace fs = std::filesystem;

// One slot of the table: its name without the prefix and how its address is stored.
struct Slot {
    const char* name;
    void (*store)(CDynLoader& loader, void* address) noexcept;
};

#define QUIRAL_DYN_LOADER_ENTRY(fn)                                  \
    Slot{#fn, [](CDynLoader& loader, void* address) noexcept {       \
             loader.fn = reinterpret_cast<PFN_Veldor_##fn>(address); \
         }},

constexpr Slot kG1[] = {VELDOR_G1_FUNCTIONS(QUIRAL_DYN_LOADER_ENTRY)};
constexpr Slot kG2[] = {VELDOR_G2_FUNCTIONS(QUIRAL_DYN_LOADER_ENTRY)};
constexpr Slot kG3[] = {VELDOR_G3_FUNCTIONS(QUIRAL_DYN_LOADER_ENTRY)};
constexpr Slot kG4[] = {VELDOR_G4_FUNCTIONS(QUIRAL_DYN_LOADER_ENTRY)};
constexpr Slot kG5[] = {VELDOR_G5_FUNCTIONS(QUIRAL_DYN_LOADER_ENTRY)};
constexpr Slot kG6[] = {VELDOR_G6_FUNCTIONS(QUIRAL_DYN_LOADER_ENTRY)};
constexpr Slot kG7[] = {VELDOR_G7_FUNCTIONS(QUIRAL_DYN_LOADER_ENTRY)};
constexpr Slot kG8[] = {VELDOR_G8_FUNCTIONS(QUIRAL_DYN_LOADER_ENTRY)};
#undef QUIRAL_DYN_LOADER_ENTRY

struct Group {
    std::span<const Slot> slots;
    bool required;
};

constexpr std::array<Group, 8> kGroups{{
    {kG1, true},
    {kG2, false},
    {kG3, true},
    {kG4, false},
    {kG5, false},
    {kG6, false},
    {kG7, false},
    {kG8, false},
}};

constexpr std::size_t SlotCount() {
    std::size_t n = 0;
    for (const Group& group : kGroups)
        n += group.slots.size();
    return n;
}
static_assert(SlotCount() == VELDOR_SERVICE_FUNCTION_COUNT, "the service's table has 68 functions");

// The prefixes of the libraries that carry no record function, by file stem.
struct StemPrefix {
    std::string_view stem;
    std::string_view prefix;
};
constexpr StemPrefix kStemPrefixes[] = {
    {"quiral.z5.orvane", "orvanez5_"},
    {"quiral.veldor.nx", "veldor_"},
    {"quiral.tarvelin.nx", "tarvelin_"},
};

std::atomic<LibraryLogHandler> libraryLogHandler{nullptr};

}  // namespace

bool CDynLoader::LoadProcessLibrary(std::u16string_view path) {
    // A handle held from before is forgotten, never released: its addresses may still be in use.
    module_ = platform::DynamicLibrary();
    loaded_ = false;
    const fs::path file = platform::pathFromUtf8(platform::utf16ToUtf8(path));
    if (file.empty() || !file.has_filename()) return false;

    fs::path candidate;
    if (file.has_parent_path()) {
        // Only an absolute path is taken as it stands; a relative one would depend on the folder
        // the service happens to run in.
        if (!file.is_absolute()) return false;
        candidate = file;
    } else {
        const std::u16string program = GetOwnModulePath();
        if (program.empty()) return false;
        candidate = platform::pathFromUtf8(platform::utf16ToUtf8(program)).parent_path() / file;
    }
    const platform::LoadResult loadedFile = platform::loadLibraryAt(platform::utf8FromPath(candidate));
    if (!loadedFile) return false;
    module_ = loadedFile.library;

    if (!BindPrefix(platform::utf16ToUtf8(path))) return false;
    if (!BindTable()) return false;
    loaded_ = true;
    return true;
}

bool CDynLoader::BindPrefix(std::string_view fileName) {
    const auto info = module_.function<const QuiralProcessInfo*()>(VELDOR_PROCESS_INFO_NAME);
    if (info != nullptr) {
        const QuiralProcessInfo* record = info();
        if (record == nullptr || record->Prefix == nullptr) return false;
        prefix_ = record->Prefix;
        return true;
    }
    const std::string stem = platform::utf8FromPath(platform::pathFromUtf8(fileName).stem());
    for (const StemPrefix& known : kStemPrefixes) {
        if (stem == known.stem) {
            prefix_ = known.prefix;
            return true;
        }
    }
    return false;
}

bool CDynLoader::BindTable() {
    for (const Group& group : kGroups) {
        for (const Slot& slot : group.slots) {
            void* address = module_.symbol(prefix_ + slot.name);
            // The group ends at its first missing name; its later slots stay null.
            if (address == nullptr) {
                if (group.required) return false;
                break;
            }
            slot.store(*this, address);
        }
    }
    return true;
}

std::u16string GetOwnModulePath() {
    static const int anchor = 0;
    const std::optional<std::string> path = platform::modulePathOf(&anchor);
    if (!path) return {};
    return platform::utf8ToUtf16(*path);
}

void SetLibraryLogHandler(LibraryLogHandler handler) noexcept {
    libraryLogHandler.store(handler, std::memory_order_release);
}

void LibraryLogEntry(std::int32_t severity, const char* text) noexcept {
    try {
        // The library owns its text for this call only.
        const std::string copy = text != nullptr ? std::string(text) : std::string();
        const LibraryLogHandler handler = libraryLogHandler.load(std::memory_order_acquire);
        if (handler != nullptr) {
            handler(severity, copy);
        } else {
            audioservice::OnLibraryLog(severity, copy);
        }
    } catch (...) {
        // A record that cannot be copied is lost; nothing may cross back into the library.
    }
}

}  // namespace quiral::helper
