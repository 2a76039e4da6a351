/*
 * Wraps the library's parameter, bus and converter handles in C++ objects that own them. Each
 * maker at the end asks the library for a native handle, turns a null one into an Error, and
 * otherwise gives it to an Impl class together with a copy of the ProcessRecord, whose function
 * pointers serve the later calls. Closing sets the stored handle to null, so an explicit close
 * followed by the destructor frees it once. Preset managers are reached the other way round, by
 * callbacks from the library, so the parameters object registers them in a shared handle table and
 * holds the handles until it closes.
 */
#include <vector>

#include "objects.h"
#include "procloader/preset_callbacks.h"

namespace procloader {
namespace {

class ParametersImpl final : public Parameters {
  public:
    ParametersImpl(const ProcessRecord& p, VeldorParams* params) : p_(p), params_(params) {}
    ~ParametersImpl() override { Close(); }

    // Fills a map on this side and makes no library call; a repeated key replaces the earlier
    // value. The entries are read back through GetInitialMetadata.
    void AddInitialMetadata(const std::string& key, const std::string& value) override {
        initialMetadata_[key] = value;
    }

    // Frees the native object before it drops the handles, so a callback made during the free
    // still finds its manager. A second call does nothing: the pointer is null and the handle list
    // is empty.
    void Close() override {
        if (params_ != nullptr) {
            calls::freeParameters(p_.parameters_func.FreeParameters, params_);
            params_ = nullptr;
        }
        // Earlier stores stay reachable until here too: instances made before a later
        // SetPresetManager still call with their handles.
        for (std::uintptr_t handle : presetHandles_)
            presets::removeHandle(handle);
        presetHandles_.clear();
    }

    std::string Get(const std::string& key) override {
        char* value = calls::getParameter(p_.parameters_func.GetParameter, params_, key.c_str());
        if (value == nullptr) return "";
        // The text belongs to the library, so it is copied before FreeParameterValue gives it
        // back. A null value is not freed and reads as an empty string, the same as a parameter
        // set to "".
        std::string copy(value);
        calls::freeParameterValue(p_.parameters_func.FreeParameterValue, value);
        return copy;
    }

    std::map<std::string, std::string> GetInitialMetadata() const override { return initialMetadata_; }
    VeldorParams* Native() const override { return params_; }

    void Set(const std::string& key, const std::string& value) override {
        calls::setParameter(p_.parameters_func.SetParameter, params_, key.c_str(), value.c_str());
    }

    void SetBus(const Bus& bus) override {
        // Without this export the bus is left unset and the caller gets no sign of it, unlike
        // SetPresetManager, which returns an error.
        if (p_.parameters_func.SetInstanceBus == nullptr) return;
        calls::setInstanceBus(p_.parameters_func.SetInstanceBus, params_, bus.Native());
    }

    Error SetPresetManager(std::shared_ptr<PresetManager> manager, std::int32_t flag) override {
        if (p_.parameters_func.SetPresetManager == nullptr) return Error::of(kMissingFunctionText);
        // Registered before the library hears of it, so a callback made during setPresetManager
        // can already resolve the handle. A null manager is registered too, and the callbacks then
        // treat its handle like an unknown one.
        const std::uintptr_t handle = presets::registerHandle(std::move(manager));
        presetHandles_.push_back(handle);
        calls::setPresetManager(p_.parameters_func.SetPresetManager, params_, &presets::cbRead,
                                &presets::cbFree, &presets::cbWrite, &presets::cbExists, &presets::cbGetAll,
                                &presets::cbFreeList, &presets::cbRemove, &presets::cbRename, flag, handle);
        return Error();
    }

  private:
    ProcessRecord p_;
    VeldorParams* params_;
    // One handle for each successful SetPresetManager call: after two calls both managers stay
    // registered until Close.
    std::vector<std::uintptr_t> presetHandles_;
    std::map<std::string, std::string> initialMetadata_;
};

class BusImpl final : public Bus {
  public:
    BusImpl(const ProcessRecord& p, VeldorBus* bus) : p_(p), bus_(bus) {}
    ~BusImpl() override { Close(); }

    void Close() override {
        if (bus_ == nullptr) return;
        calls::freeBus(p_.parameters_func.FreeBus, bus_);
        bus_ = nullptr;
    }
    VeldorBus* Native() const override { return bus_; }

  private:
    ProcessRecord p_;
    VeldorBus* bus_;
};

class AudioConverterImpl final : public AudioConverter {
  public:
    AudioConverterImpl(const ProcessRecord& p, VeldorConverter* converter) : p_(p), ptr_(converter) {}
    ~AudioConverterImpl() override { Free(); }

    void From(std::span<const std::uint8_t> bytes, std::span<float> floats) override {
        // Only emptiness is checked. The library gets two bare pointers and no lengths, so the
        // caller must match the sizes of the two spans. After Free the call does nothing.
        if (ptr_ == nullptr || bytes.empty() || floats.empty()) return;
        calls::audioConverterFrom(p_.converter_func.AudioConverter_From, ptr_, bytes.data(), floats.data());
    }
    void To(std::span<const float> floats, std::span<std::uint8_t> bytes) override {
        if (ptr_ == nullptr || bytes.empty() || floats.empty()) return;
        calls::audioConverterTo(p_.converter_func.AudioConverter_To, ptr_, floats.data(), bytes.data());
    }
    void Free() override {
        if (ptr_ == nullptr) return;
        calls::freeAudioConverter(p_.converter_func.FreeAudioConverter, ptr_);
        ptr_ = nullptr;
    }

  private:
    ProcessRecord p_;
    VeldorConverter* ptr_;
};

}  // namespace

Result<std::shared_ptr<Parameters>> newParameters(const ProcessRecord& p) {
    VeldorParams* params = calls::newParameters(p.parameters_func.NewParameters);
    if (params == nullptr) return Error::of(kFailedText);
    return std::shared_ptr<Parameters>(std::make_shared<ParametersImpl>(p, params));
}

Result<std::unique_ptr<Bus>> newBus(const ProcessRecord& p) {
    // Tells a library that has no bus support (kMissingFunctionText) from one that has it but
    // returned no bus (kFailedText).
    if (p.parameters_func.NewBus == nullptr) return Error::of(kMissingFunctionText);
    VeldorBus* bus = calls::newBus(p.parameters_func.NewBus);
    if (bus == nullptr) return Error::of(kFailedText);
    return std::unique_ptr<Bus>(std::make_unique<BusImpl>(p, bus));
}

Result<std::unique_ptr<AudioConverter>> newAudioConverter(const ProcessRecord& p, SampleFormat format,
                                                          std::int64_t a, std::int64_t b, std::int64_t c,
                                                          ConverterTargetMode mode) {
    const ConverterFuncs& f = p.converter_func;
    // All four functions are needed together: a converter that could be made but not freed or run
    // would be of no use, so none is requested unless the whole group is bound.
    if (f.GetAudioConverter == nullptr || f.FreeAudioConverter == nullptr ||
        f.AudioConverter_From == nullptr || f.AudioConverter_To == nullptr)
        return Error::of(kMissingFunctionText);
    VeldorConverter* converter = calls::getAudioConverter(f.GetAudioConverter, format.value, a, b, c, mode);
    if (converter == nullptr) return Error::of(kNoConverterText);
    return std::unique_ptr<AudioConverter>(std::make_unique<AudioConverterImpl>(p, converter));
}

}  // namespace procloader
