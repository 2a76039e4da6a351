#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "procloader/error.h"
#include "veldor/veldor_abi.h"

// The objects a Process makes over the library's parameters, buses and converters. Each carries
// its own copy of the library's bound functions, so it does not depend on the Process object.
// [control-thread] one thread at a time per object, unless said otherwise.
namespace procloader {

// The store a user of Parameters attaches for the library's presets and state.
// [any-thread] the library calls it from any of its threads, also several at once.
class PresetManager {
  public:
    virtual ~PresetManager() = default;
    virtual bool Exists(const std::string& name) = 0;
    virtual std::vector<std::string> GetAll() = 0;
    virtual Result<std::string> Read(const std::string& name) = 0;
    virtual Error Remove(const std::string& name) = 0;
    virtual Error Rename(const std::string& oldName, const std::string& newName) = 0;
    virtual Error Write(const std::string& name, const std::string& text) = 0;
};

class Bus;

// The library's parameters object, handed to the instances made with it. Closed (also by its
// destructor) only after those instances have ended; a second Close does nothing.
class Parameters {
  public:
    virtual ~Parameters() = default;
    // A pair for SetMetadata of the next instance; a later value for a key replaces the earlier.
    virtual void AddInitialMetadata(const std::string& key, const std::string& value) = 0;
    // Frees the native object and detaches the preset stores.
    virtual void Close() = 0;
    // The library's value of the key; "" when it answers null.
    virtual std::string Get(const std::string& key) = 0;
    virtual std::map<std::string, std::string> GetInitialMetadata() const = 0;
    virtual VeldorParams* Native() const = 0;
    virtual void Set(const std::string& key, const std::string& value) = 0;
    // Joins the bus; does nothing when the library has no SetInstanceBus.
    virtual void SetBus(const Bus& bus) = 0;
    // Attaches the store; the flag is passed through to the library (1: read-only). The store
    // stays reachable through its handle until Close.
    virtual Error SetPresetManager(std::shared_ptr<PresetManager> manager, std::int32_t flag) = 0;
};

// A bus that links instances through their parameters; freed once by Close (or the destructor).
class Bus {
  public:
    virtual ~Bus() = default;
    virtual void Close() = 0;
    virtual VeldorBus* Native() const = 0;
};

// A sample format of the library's byte side: valid from 1 to 8.
struct SampleFormat {
    std::int32_t value = 0;

    // Bytes of one sample: 2 for 1 and 2, 3 for 3 and 4, 4 for 5 to 8, 0 otherwise.
    constexpr int Bytes() const noexcept {
        if (value == 1 || value == 2) return 2;
        if (value == 3 || value == 4) return 3;
        if (value >= 5 && value <= 8) return 4;
        return 0;
    }
    constexpr bool IsValid() const noexcept { return value >= 1 && value <= 8; }
};

// Passed through to the library's GetAudioConverter.
using ConverterTargetMode = std::int32_t;

// A converter between sample bytes and floats of the sizes it was made for; freed once by Free
// (or the destructor). The library reads and writes one call's worth: the buffers must hold it.
// [audio-thread] From and To.
class AudioConverter {
  public:
    virtual ~AudioConverter() = default;
    // Both do nothing with an empty buffer or after Free.
    virtual void From(std::span<const std::uint8_t> bytes, std::span<float> floats) = 0;
    virtual void To(std::span<const float> floats, std::span<std::uint8_t> bytes) = 0;
    virtual void Free() = 0;
};

}  // namespace procloader
