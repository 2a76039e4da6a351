#pragma once

#include <string>

namespace plog {

// The calling thread's log name (UTF-8), which the service's line formats put before a message;
// empty until the thread sets one, released when the thread ends. [any-thread] each thread reads
// and sets only its own: no lock.
const std::string& ThreadLogName() noexcept;
void SetThreadLogName(std::string name);

}  // namespace plog
