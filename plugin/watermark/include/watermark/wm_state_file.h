#pragma once
// The watermark settings record as the state store keeps it: {"settings": {"wm": {"on",
// "channelname"}}}.

#include "framework/json_result.h"
#include "framework/json_types.h"
#include "framework/state_store.h"
#include "watermark/wm_state.h"

#include <functional>
#include <mutex>

namespace watermark {

// Reads the state file's "settings" value into `settings`: members absent or null keep their
// value, a failing member is an ignored (nested) error and reading goes on; a "settings"
// that is not an object fails.
framework::CJsonResult WmReadStateSettings(const framework::JsonValue& settings, WmSettings& record);

// Binds a state store to the live settings record of a processing object and the lock that
// guards it. `reloadIntoProcessor` runs after a load, without the lock held.
class WmStateSettings : public framework::IStateSettings {
  public:
    WmStateSettings(WmSettings& settings, std::mutex& settingsLock,
                    std::function<void()> reloadIntoProcessor);

    framework::CJsonResult WriteStateSettings(framework::JsonValue& document) override;
    framework::CJsonResult ApplyStateSettings(const framework::JsonValue& settings, bool synchronize,
                                              bool& changed) override;
    void ReloadStateIntoProcessor() override;

  private:
    WmSettings& settings_;
    std::mutex& lock_;
    std::function<void()> reload_;
};

}  // namespace watermark
