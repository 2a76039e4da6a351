/*
 * Holds one log name per thread, empty until that thread sets its own.
 */
#include "plog/thread_log_name.h"

namespace plog {

namespace {

thread_local std::string t_name;

}  // namespace

const std::string& ThreadLogName() noexcept {
    return t_name;
}

void SetThreadLogName(std::string name) {
    t_name = std::move(name);
}

}  // namespace plog
