/*
 * Loads a plug-in library and answers questions about it through the getters it exports.
 * LoadPlugin finds the file, binds the getters into a PluginRecord and moves that record into a
 * PluginImpl. Two getters are required and fail the load when missing; the others may stay null,
 * and asking for one of those gives an Error instead of a number.
 */
#include "procloader/procloader.h"
#include "record.h"

namespace procloader {
namespace {

// Every plug-in exports its getters under the same prefix.
constexpr char kPluginPrefix[] = "QUIRAL_Plugin_";

struct PluginBasicFuncs {
    calls::PluginGetStringFn GetVersion = nullptr;
    calls::PluginGetStringFn GetName = nullptr;
    calls::PluginGetUnsignedFn GetFlags = nullptr;
    calls::PluginGetUnsignedFn GetChannelCount = nullptr;
    calls::PluginGetUnsignedFn GetAudioInputCount = nullptr;
    calls::PluginGetUnsignedFn GetAudioOutputCount = nullptr;
    calls::PluginGetUnsignedFn GetSampleRate = nullptr;
    calls::PluginGetUnsignedFn GetInsertPosition = nullptr;
};

struct PluginRecord {
    std::string name;
    dynlib::Library lib;
    bool incomplete = false;
    std::string missing;
    PluginBasicFuncs plugin_basic_func;
};

// Has no null check on f because LoadPlugin refuses a library that lacks GetName or GetVersion. A
// null text becomes an empty string.
std::string textOf(calls::PluginGetStringFn f) {
    const char* text = calls::getString(f);
    return text != nullptr ? text : "";
}

Result<std::uint32_t> numberOf(calls::PluginGetUnsignedFn f) {
    if (f == nullptr) return Error::of(kMissingFunctionText);
    return calls::getUnsigned(f);
}

class PluginImpl final : public Plugin {
  public:
    explicit PluginImpl(PluginRecord p) : p_(std::move(p)) {}

    // The bound pointers stay in the record after this, so call the getters before closing.
    void Close() override { p_.lib.Close(); }
    Result<std::uint32_t> GetAudioInputCount() override {
        return numberOf(p_.plugin_basic_func.GetAudioInputCount);
    }
    Result<std::uint32_t> GetAudioOutputCount() override {
        return numberOf(p_.plugin_basic_func.GetAudioOutputCount);
    }
    Result<std::uint32_t> GetChannelCount() override {
        return numberOf(p_.plugin_basic_func.GetChannelCount);
    }
    Result<PluginFlags> GetFlags() override { return numberOf(p_.plugin_basic_func.GetFlags); }
    Result<PluginInsertPosition> GetInsertPosition() override {
        return numberOf(p_.plugin_basic_func.GetInsertPosition);
    }
    std::string GetName() override { return textOf(p_.plugin_basic_func.GetName); }
    Result<std::uint32_t> GetSampleRate() override { return numberOf(p_.plugin_basic_func.GetSampleRate); }
    std::string GetVersion() override { return textOf(p_.plugin_basic_func.GetVersion); }

  private:
    PluginRecord p_;
};

}  // namespace

Result<std::shared_ptr<Plugin>> LoadPlugin(const PluginConfig& entry) {
    Result<dynlib::Library> found = findAndLoad(entry.Library);
    if (!found) return found.error();
    PluginRecord p;
    p.name = entry.Name;
    p.lib = found.value();
    PluginBasicFuncs& f = p.plugin_basic_func;
    // The Binder keeps a reference to p.lib, so p must stay in place until the binding results are
    // read; it is moved only in the final return.
    Binder b(p.lib, kPluginPrefix);
    // Optional binding stops at the first missing name, so the order of the slots matters. If
    // GetAudioInputCount is missing, GetFlags and GetChannelCount are bound, and the last four
    // getters stay null even if the library exports some of them.
    if (b.required({slot("GetVersion", f.GetVersion), slot("GetName", f.GetName)}))
        b.optional({slot("GetFlags", f.GetFlags), slot("GetChannelCount", f.GetChannelCount),
                    slot("GetAudioInputCount", f.GetAudioInputCount),
                    slot("GetAudioOutputCount", f.GetAudioOutputCount),
                    slot("GetSampleRate", f.GetSampleRate), slot("GetInsertPosition", f.GetInsertPosition)});
    p.incomplete = b.incomplete();
    p.missing = b.missing();
    // Only a missing required name leads here. The library is closed again and the lookup error
    // goes to the caller as the detail.
    if (p.incomplete) {
        p.lib.Close();
        return Error::of(kMissingFunctionText, p.missing);
    }
    return std::shared_ptr<Plugin>(std::make_shared<PluginImpl>(std::move(p)));
}

}  // namespace procloader
