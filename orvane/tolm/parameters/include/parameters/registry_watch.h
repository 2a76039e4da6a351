#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/events.h"
#include "platform/registry.h"

// What the manager's store watchers share: opening a key that may not exist yet, and waiting for
// the next change below it. [watcher thread] one watcher uses one of each; `stop` is set from any
// thread and ends every wait here at once.
namespace parameters {

// Opens `path` below the hive with the first of `rights` that succeeds. While the key does not
// open (it may not exist yet, as before the service's first start), waits for a change below its
// deepest existing ancestor and tries again, or, when no ancestor can be watched, retries every
// second. Nothing once `stop` is set. `*waited` tells whether the first try failed; then
// "WatchRegistry waiting for <path>" is logged (VERB5).
std::optional<platform::RegistryKey> openWhenAvailable(platform::RegistryRoot root, std::u16string_view path,
                                                       std::initializer_list<std::uint32_t> rights,
                                                       const platform::ManualResetEvent& stop,
                                                       bool* waited = nullptr);

// A watch for subkeys added or deleted and values set anywhere below one key. It is armed before
// each read of the key, so that a change made while the caller reads is not missed.
class KeyChangeWatch {
  public:
    enum class Outcome {
        kChanged,  // something below the key changed (or the handle was closed)
        kStopped,  // `stop` was set
    };

    explicit KeyChangeWatch(const platform::ManualResetEvent& stop) : stop_(stop) {}

    // Arms the next notification on `key`; the platform's error when it cannot (kKeyDeleted once
    // the key is gone).
    std::uint32_t arm(const platform::RegistryKey& key);

    // Blocks until the armed notification fires or `stop` is set; `stop` wins when both are.
    Outcome wait();

  private:
    const platform::ManualResetEvent& stop_;
    std::shared_ptr<platform::ManualResetEvent> changed_ = std::make_shared<platform::ManualResetEvent>();
};

}  // namespace parameters
