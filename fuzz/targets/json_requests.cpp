// JSON requests through the plug-in's entries, as a host sends them to one client of one instance
// (no storage: the state stays in memory). Every answer must be one JSON object of valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/plugin_abi.h"
#include "fuzz_check.h"

// The library's export, compiled into this program.
extern "C" const PluginDescriptor* QUIRAL_Plugin_Init(void);

namespace {

struct Session {
    Session() : table(QUIRAL_Plugin_Init()->Functions) {
        host.StructSize = sizeof host;
        host.InfoVersion = 5;
        host.HostFamily = 1;
        params = table.NewParameters();
        instance = table.CreateInstance3(&host, "chain", "fuzz", "device", "id", nullptr, params, 64);
        fuzz::Require(instance != nullptr, "the instance is created");
        client = table.NewClient(instance);
        fuzz::Require(client != nullptr, "the client is created");
    }
    const PluginFunctionTable& table;
    HostInfo host{};
    QuiralParams* params = nullptr;
    QuiralInstance* instance = nullptr;
    QuiralClient* client = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Session session;
    const std::string request(reinterpret_cast<const char*>(data), size);  // the host's text ends at a zero
    std::int32_t changed = -1;
    char* answer = session.table.ProcessJson(session.client, request.c_str(), &changed);
    fuzz::Require(answer != nullptr, "every request is answered");
    const std::string text(answer);
    session.table.FreeJsonAnswer(answer);
    fuzz::Require(changed == 0 || changed == 1, "the changed flag is set");
    fuzz::Require(!text.empty() && text.front() == '{' && fuzz::IsValidJson(text),
                  "the answer is one JSON object");
    return 0;
}
