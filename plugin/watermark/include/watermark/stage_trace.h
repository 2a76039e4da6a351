#pragma once
// StageScope: one stage of the audio path as a pair of start and stop activity events (level 5,
// keyword 0x1000, field `inst_name`) through the processing object's tracing context.
//
// [audio-thread] The activity tracker must be held by the caller (the chunk entry holds it while
// it runs the processor); pass null when it is not, and the scope does nothing. No allocation
// while the tracker's first block of saved identifiers suffices.

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/trace_activity.h"

namespace watermark {

inline constexpr std::uint8_t kStageTraceLevel = 5;
inline constexpr std::uint64_t kStageTraceKeyword = 0x1000;

inline constexpr const char* kStageProcess = "tresil Process";
inline constexpr const char* kStageCheckResync = "tresil check ResynchronizeTimecode";
inline constexpr const char* kStageResync = "tresil ResynchronizeTimecode";
inline constexpr const char* kStageWaiting = "tresil Waiting Tresil packet";
inline constexpr const char* kStagePulling = "tresil Pulling Tresil packet";
inline constexpr const char* kStageAddAudioBuffer = "tresil Tresil AddAudioBuffer";

// Where stage events go: the tracker (null: no tracing) and the instance name of `inst_name`.
// `held`, when set, says whether the running chunk holds the tracker: stages trace only then
// (a host setter may hold it instead, and the chunk then skips its tracing).
struct StageTracing {
    framework::CTraceActivity* activity = nullptr;
    const std::string* instanceName = nullptr;
    const bool* held = nullptr;
};

class StageScope {
  public:
    // Opens the stage: with a provider, the current identifier is pushed (when not zero), a new
    // one becomes current and, when enabled, the start event names it with the replaced one as
    // related activity.
    StageScope(const StageTracing& tracing, const char* name) noexcept;
    // Closes it: the stop event (when enabled), then the replaced identifier is current again.
    ~StageScope();
    StageScope(const StageScope&) = delete;
    StageScope& operator=(const StageScope&) = delete;

  private:
    framework::CTraceActivity* activity_;
    std::string_view instName_;
    const char* name_;
};

}  // namespace watermark
