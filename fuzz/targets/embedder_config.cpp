// The embedder's configuration file ("embedder.json") as the loader reads it. A refused file
// leaves the configuration as it was; channel names taken are valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>

#include "frontend/embedder_config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    TresilMedia::EmbedderConfiguration configuration;
    configuration.channels.push_back({"untouched", 1});
    const TresilMedia::ConfigurationResult result =
        TresilMedia::ParseEmbedderConfiguration(text, "\"fuzz\"", configuration);
    if (result.code != TresilMedia::REZUVEVA_OK) {
        fuzz::Require(configuration.channels.size() == 1 && configuration.channels[0].name == "untouched",
                      "a refused file changes nothing");
        return 0;
    }
    for (const auto& row : configuration.channels) {
        fuzz::Require(json::IsValidUtf8(row.name.data(), row.name.size()), "channel names are UTF-8");
    }
    return 0;
}
