/*
 * Turns two fixed tables, one of processes and one of plug-ins, into lists of loaded objects
 * shared with the callers. The first request for a list tries each row of its table and keeps the
 * successes in a map that lasts as long as the program; later requests copy from that map. A row
 * that fails is logged and skipped, and loading as a whole fails only when the map stays empty. No
 * lock guards the maps, so calls must not overlap.
 */
#include "parameters/catalogue.h"

#include <map>
#include <string>

#include "plog/bridge.h"
#include "plog/plog.h"

namespace parameters {
namespace {

// Keyed by the display name.
const std::map<std::string, procloader::Config>& processRows() {
    static const std::map<std::string, procloader::Config> rows = {
        {"Z5.UZ", {"Z5.UZ", "quiral.z5.orvane", "orvanez5_", "z5"}},
        {"Veldor.NX", {"Veldor.NX", "quiral.veldor.nx", "veldor_", "veldor"}},
        {"VeldorFM.NX", {"VeldorFM.NX", "quiral.veldorfm.nx", "veldorfm_", "veldorfm"}},
        {"Tarvelin.NX", {"Tarvelin.NX", "quiral.tarvelin.nx", "tarvelin_", "tarvelin"}},
        {"Ambrel.NX", {"Ambrel.NX", "quiral.ambrel.nx", "ambrel_", "ambrel"}},
    };
    return rows;
}

const std::map<std::string, procloader::PluginConfig>& pluginRows() {
    static const std::map<std::string, procloader::PluginConfig> rows = {
        {"TRESIL.NX", {"TRESIL.NX", "quiral.tresil", "tresil"}},
        {"Castrel.NX", {"Castrel.NX", "quiral.castrel", "castrel"}},
        {"quenrix", {"quenrix", "quiral.quenrix", "quenrix"}},
        {"Ombrine", {"Ombrine", "quiral.ombrine", "ombrine"}},
    };
    return rows;
}

// Filled once, never emptied: nothing is unloaded.
std::map<std::string, std::shared_ptr<procloader::Process>>& loadedProcesses() {
    // Allocated and never deleted, so no destructor releases the held processes while the program
    // exits.
    static auto* const loaded = new std::map<std::string, std::shared_ptr<procloader::Process>>();
    return *loaded;
}

std::map<std::string, std::shared_ptr<procloader::Plugin>>& loadedPlugins() {
    static auto* const loaded = new std::map<std::string, std::shared_ptr<procloader::Plugin>>();
    return *loaded;
}

procloader::Error loadprocesses() {
    for (const auto& [key, row] : processRows()) {
        procloader::Result<std::shared_ptr<procloader::Process>> loaded = procloader::Load(row);
        if (!loaded) {
            plog::Verbose("Can not load process %s: %s", row.Name.c_str(), loaded.error().text().c_str());
            continue;
        }
        const std::shared_ptr<procloader::Process>& process = loaded.value();
        // Stored under the table's key, so the list comes out in byte order of the names, not in
        // table order: Ambrel.NX is first, and Veldor.NX precedes VeldorFM.NX because '.' sorts
        // before 'F'.
        loadedProcesses()[key] = process;
        plog::Verbose("Loaded process %s", row.Name.c_str());
        process->SetLogSeverity(plog_getseverity());
        process->RegisterLogger(std::make_shared<MyLogger>());
    }
    if (loadedProcesses().empty()) return procloader::Error::of("no known process can be loaded");
    return procloader::Error();
}

procloader::Error loadplugins() {
    for (const auto& [key, row] : pluginRows()) {
        procloader::Result<std::shared_ptr<procloader::Plugin>> loaded = procloader::LoadPlugin(row);
        if (!loaded) {
            plog::Verbose5("Can not load plugin %s: %s", row.Name.c_str(), loaded.error().text().c_str());
            continue;
        }
        loadedPlugins()[key] = loaded.value();
        plog::Level(logcore::kVerb3, "Loaded plugin %s", row.Name.c_str());
    }
    if (loadedPlugins().empty()) return procloader::Error::of("no known plugin can be loaded");
    return procloader::Error();
}

}  // namespace

std::vector<std::shared_ptr<procloader::Process>> GetProcessList() {
    // An empty map means that no load has succeeded yet, so each call tries again until one does.
    // After a partial success the rows that failed are not retried.
    if (loadedProcesses().empty() && loadprocesses()) return {};
    std::vector<std::shared_ptr<procloader::Process>> list;
    for (const auto& [key, process] : loadedProcesses())
        list.push_back(process);
    return list;
}

std::vector<std::shared_ptr<procloader::Plugin>> GetPluginList() {
    if (loadedPlugins().empty() && loadplugins()) return {};
    std::vector<std::shared_ptr<procloader::Plugin>> list;
    for (const auto& [key, plugin] : loadedPlugins())
        list.push_back(plugin);
    return list;
}

void MyLogger::Log(procloader::LogSeverity severity, std::string_view text) {
    // The view need not end in a null, so its length is passed as the precision. As an argument,
    // its percent signs are not read as format directives.
    plog::Level(severity, "%.*s", static_cast<int>(text.size()), text.data());
}

}  // namespace parameters
