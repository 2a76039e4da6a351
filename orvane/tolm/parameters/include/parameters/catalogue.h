#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "procloader/procloader.h"

// The manager's fixed catalogue of the processing libraries and plug-ins that may be installed
// beside it, loaded for their names and versions. Loading happens on the first request for a
// list; what loaded stays loaded for the life of the process. A row that cannot be loaded is
// logged and left out. [start-up thread] the lists; the logger is called on the libraries' threads.
namespace parameters {

// The loaded processing libraries, in no fixed order; loads the catalogue first while none is
// loaded (empty when none can be). Each library that loads gets the manager's maximum log
// severity and MyLogger.
std::vector<std::shared_ptr<procloader::Process>> GetProcessList();

// The loaded plug-ins, in no fixed order; loads the catalogue first while none is loaded.
std::vector<std::shared_ptr<procloader::Plugin>> GetPluginList();

// Writes a library's records into the manager's log at their own severities. [any-thread]
class MyLogger final : public procloader::Logger {
  public:
    void Log(procloader::LogSeverity severity, std::string_view text) override;
};

}  // namespace parameters
