#pragma once
// The watermark model as the framework's settings operations and JSON command protocol use
// it (framework/settings_operations.h): the state record, its member functions, the plug-in's
// description texts and the processing description.

#include "framework/json_result.h"
#include "framework/json_types.h"
#include "framework/settings_operations.h"
#include "watermark/wm_state.h"

#include <cstdint>

namespace watermark {

// Makes every member of `last` differ from `current`: truth values negated, integers plus
// one, texts followed by "!", the status 17 when the current one is 0 and 0 otherwise, and a
// list empty when the current one has elements, else of one element (its first, or an empty
// text). A comparison against `current` afterwards finds every member changed.
void WmMakeEveryMemberDiffer(WmState& last, const WmState& current);

struct WmForms {
    using State = WmState;

    static framework::CJsonResult Get(framework::JsonValue& target, const WmState& state,
                                      std::uint32_t flags);
    static framework::CJsonResult Diff(framework::JsonValue& target, const WmState& current, WmState& last,
                                       std::uint32_t flags);
    static framework::CJsonResult Set(const framework::JsonValue& source, WmSettings& settings,
                                      std::uint32_t flags);
    static void MakeEveryMemberDiffer(WmState& last, const WmState& current) {
        WmMakeEveryMemberDiffer(last, current);
    }
    static const char* Description();

    static constexpr const char* kProduct = "QUIRAL Tresil.NX";
    static constexpr const char* kVersion = kWmVersion;
    static constexpr const char* kTitle = "Tresil.NX";
};

// The settings operations of a watermark processing object `Owner` over its live WmState.
template <class Owner>
using CWmSettingsOperations = framework::CSettingsOperations<WmForms, Owner>;

}  // namespace watermark
