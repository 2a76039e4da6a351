// State files as storage hands them over: loaded into the watermark settings, synchronised and
// saved again. What the store writes must be valid JSON of valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "api/parameters.h"
#include "framework/json_file.h"
#include "framework/preset_providers.h"
#include "framework/state_store.h"
#include "fuzz_check.h"
#include "watermark/wm_state_file.h"

namespace {

std::string ReadBack(framework::CPreset_Provider_Memory& provider) {
    std::unique_ptr<std::istream> in = provider.Read("state.json", std::ios_base::in);
    if (!in) return {};
    std::ostringstream text;
    text << in->rdbuf();
    return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        framework::SetRunningInContainerForTesting(false);
        framework::SetRetrySleepForTesting([](std::chrono::milliseconds) {});  // retries without waiting
        return true;
    }();
    (void)quiet;
    const std::string file(reinterpret_cast<const char*>(data), size);
    auto provider = std::make_shared<framework::CPreset_Provider_Memory>();
    *provider->Write("state.json", std::ios_base::out) << file;

    watermark::WmSettings settings;
    std::mutex lock;
    watermark::WmStateSettings owner(settings, lock, [] {});
    api::CParameters parameters;
    framework::CStateStore store(owner, parameters);
    store.SetProvider(provider);
    store.LoadState();
    store.SynchronizeStateLoad();
    settings.on = !settings.on;  // a change, so that the save writes
    store.SaveState();
    const std::string saved = ReadBack(*provider);
    fuzz::Require(saved.empty() || fuzz::IsValidJson(saved), "the saved state file is valid JSON");
    return 0;
}
