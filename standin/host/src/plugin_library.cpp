/*
 * Loads a plug-in library and accepts it only after a chain of checks: each named export resolves,
 * init answers a descriptor of the expected size and version, and no table slot is null. The first
 * failure returns at once with its reason in error_ and descriptor_ not assigned.
 */
#include "host/plugin_library.h"

#include <cstring>

namespace host {

PluginLibrary PluginLibrary::Load(const std::string& absolute_path) {
    PluginLibrary result;
    platform::LoadResult loaded = platform::loadLibraryAt(absolute_path);
    if (!loaded) {
        result.error_ = "cannot load " + absolute_path + ": " + loaded.error;
        return result;
    }
    result.library_ = loaded.library;

    // The indices below follow the order of kPluginExportNames. The casts hide a mismatch from the
    // compiler, so change both together.
    void* found[std::size(kPluginExportNames)] = {};
    for (std::size_t i = 0; i < std::size(kPluginExportNames); ++i) {
        std::string why;
        found[i] = result.library_.symbol(kPluginExportNames[i], &why);
        if (found[i] == nullptr) {
            result.error_ = std::string("missing export ") + kPluginExportNames[i] + ": " + why;
            return result;
        }
    }
    PluginExports& e = result.exports_;
    e.init = reinterpret_cast<QuiralPluginInitFn>(found[0]);
    e.getName = reinterpret_cast<QuiralPluginTextFn>(found[1]);
    e.getVersion = reinterpret_cast<QuiralPluginTextFn>(found[2]);
    e.getFlags = reinterpret_cast<QuiralPluginNumberFn>(found[3]);
    e.getInsertPosition = reinterpret_cast<QuiralPluginNumberFn>(found[4]);
    e.getChannelCount = reinterpret_cast<QuiralPluginNumberFn>(found[5]);
    e.getAudioInputCount = reinterpret_cast<QuiralPluginNumberFn>(found[6]);
    e.getAudioOutputCount = reinterpret_cast<QuiralPluginNumberFn>(found[7]);
    e.getSampleRate = reinterpret_cast<QuiralPluginNumberFn>(found[8]);

    const PluginDescriptor* descriptor = e.init();
    if (descriptor == nullptr) {
        result.error_ = "QUIRAL_Plugin_Init answered null";
        return result;
    }
    // Checked before the other fields are read, because in a struct of another size they may lie
    // elsewhere.
    if (descriptor->StructSize != sizeof(PluginDescriptor)) {
        result.error_ = "descriptor size " + std::to_string(descriptor->StructSize) + " is not 432";
        return result;
    }
    if (descriptor->ApiVersion != 9) {
        result.error_ = "interface version " + std::to_string(descriptor->ApiVersion) + " is not 9";
        return result;
    }
    // Reads the table as an array of pointers, which works only while it holds nothing but
    // function pointers. With 8-byte pointers, slot 3 is the entry at byte 24. Callers can then
    // use entries without null checks.
    const auto* slots = reinterpret_cast<void* const*>(&descriptor->Functions);
    for (std::size_t slot = 0; slot < sizeof(PluginFunctionTable) / sizeof(void*); ++slot) {
        if (slots[slot] == nullptr) {
            result.error_ = "table slot " + std::to_string(slot) + " is null";
            return result;
        }
    }
    result.descriptor_ = descriptor;
    return result;
}

}  // namespace host
