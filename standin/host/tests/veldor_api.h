#pragma once
// The processing library as its callers see it: loaded by path, every name resolved under the
// prefix through its C interface alone, plus the stand-in's test-control functions. Small RAII
// holders for the handles a test makes.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/dynlib.h"
#include "temp_folder.h"
#include "utf8_path.h"
#include "veldor/veldor_abi.h"
#include "veldor/veldor_standin_control.h"

namespace veldor::testing {

struct Api {
#define VELDOR_API_SLOT(name) PFN_Veldor_##name name = nullptr;
    VELDOR_FUNCTIONS(VELDOR_API_SLOT)
#undef VELDOR_API_SLOT
#define VELDOR_CONTROL_SLOT(name) PFN_##name name = nullptr;
    VELDOR_STANDIN_FUNCTIONS(VELDOR_CONTROL_SLOT)
#undef VELDOR_CONTROL_SLOT
    PFN_QUIRAL_GetProcessInfo GetProcessInfo = nullptr;
    platform::DynamicLibrary library;

    // Every function found under the prefix (a missing one stays null); false when the file does
    // not load.
    bool Load(const std::filesystem::path& file, const std::string& prefix = "veldor_") {
        const platform::LoadResult loaded = platform::loadLibraryAt(host::testing::Utf8(file));
        if (!loaded) return false;
        library = loaded.library;
#define VELDOR_API_BIND(name) name = reinterpret_cast<PFN_Veldor_##name>(library.symbol(prefix + #name));
        VELDOR_FUNCTIONS(VELDOR_API_BIND)
#undef VELDOR_API_BIND
#define VELDOR_CONTROL_BIND(name) name = reinterpret_cast<PFN_##name>(library.symbol(#name));
        VELDOR_STANDIN_FUNCTIONS(VELDOR_CONTROL_BIND)
#undef VELDOR_CONTROL_BIND
        GetProcessInfo =
            reinterpret_cast<PFN_QUIRAL_GetProcessInfo>(library.symbol(VELDOR_PROCESS_INFO_NAME));
        return true;
    }

    std::string JournalText() const {
        const std::uint32_t n = VeldorStandin_Journal(nullptr, 0);
        std::string text(n + 1, '\0');
        VeldorStandin_Journal(text.data(), n + 1);
        text.resize(n);
        return text;
    }
};

// The library built beside the plug-in, loaded once for the program.
inline Api& Library() {
    static Api api = [] {
        Api a;
        EXPECT_TRUE(a.Load(VELDOR_LIBRARY_PATH));
        return a;
    }();
    return api;
}

inline std::filesystem::path PluginPath() {
    return std::filesystem::path(QUIRAL_PLUGIN_LIBRARY_PATH);
}

// A parameters object; freed at the end.
class Params {
  public:
    explicit Params(const Api& api) : api_(api), params_(api.NewParameters()) {}
    ~Params() { api_.FreeParameters(params_); }
    Params(const Params&) = delete;
    Params& operator=(const Params&) = delete;
    VeldorParams* get() const { return params_; }
    Params& Set(const char* key, const std::string& value) {
        api_.SetParameter(params_, key, value.c_str());
        return *this;
    }

  private:
    const Api& api_;
    VeldorParams* params_;
};

// An instance with its update loop on a thread of the test, ended in the callers' order.
class Instance {
  public:
    Instance(const Api& api, VeldorInstance* inst) : api_(api), inst_(inst) {}
    ~Instance() { Close(); }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    VeldorInstance* get() const { return inst_; }
    void StartUpdate() {
        update_ = std::thread([this] { api_.StartUpdateThread(inst_, 0); });
    }
    void Close() {
        if (inst_ == nullptr) return;
        api_.StopUpdateThread(inst_);
        if (update_.joinable()) update_.join();
        api_.ExitProcess(inst_);
        inst_ = nullptr;
    }

  private:
    const Api& api_;
    VeldorInstance* inst_;
    std::thread update_;
};

// One JSON client; Json answers "" for a null answer.
class Client {
  public:
    Client(const Api& api, VeldorInstance* inst) : api_(api), client_(api.NewClient(inst)) {}
    ~Client() {
        if (client_ != nullptr) api_.DeleteClient(client_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    VeldorClient* get() const { return client_; }
    std::string Json(const std::string& request, int* changed = nullptr) const {
        std::int32_t flag = 0;
        char* answer = api_.ProcessJson(client_, request.c_str(), &flag);
        if (changed != nullptr) *changed = flag;
        if (answer == nullptr) return {};
        std::string copy(answer);
        api_.FreeJsonAnswer(answer);
        return copy;
    }

  private:
    const Api& api_;
    VeldorClient* client_;
};

}  // namespace veldor::testing
