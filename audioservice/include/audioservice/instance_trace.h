#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/trace.h"

// The service's event tracing: one provider for the processing run, and the activities and events
// with which each instance describes its threads, cycles, channel openings, registry changes and
// audio stages. Every event carries the instance's name (`inst_name`, UTF-16 on the wire), the
// audio stages also the audio cycle number (`counter`). Nothing is written, and no activity id is
// made, unless a session enables the provider for the event's level and keyword.

namespace audioservice {

inline constexpr std::string_view kTraceProviderName = "VELDOR.NX.drv";
// {CA53EB80-95B9-4067-81C4-72BC11CCBAA9}, bytes in memory order.
inline constexpr std::array<std::uint8_t, 16> kTraceProviderId{
    0x80, 0xEB, 0x53, 0xCA, 0xB9, 0x95, 0x67, 0x40, 0x81, 0xC4, 0x72, 0xBC, 0x11, 0xCC, 0xBA, 0xA9};

namespace trace_keyword {
inline constexpr std::uint64_t kLifeCycle = 0x100000000000;  // threads, cycles, openings
inline constexpr std::uint64_t kAudio = 0x200000000000;      // the per-chunk stages
inline constexpr std::uint64_t kRegistry = 0x400000000000;   // the registry watch
}  // namespace trace_keyword

// The level of the plain events and of every activity but "WDM thread" (4).
inline constexpr std::uint8_t kTraceVerbose = 5;

// The service's provider: registered with the system by the constructor and unregistered by the
// destructor; while it lives, it is the process's provider (TraceHandle). One at a time.
// [processing-run thread] construction and destruction, before the instances start and after they
// ended.
class CServiceTrace {
  public:
    CServiceTrace();
    ~CServiceTrace();
    CServiceTrace(const CServiceTrace&) = delete;
    CServiceTrace& operator=(const CServiceTrace&) = delete;

    // Where an in-process session attaches (enable, disable).
    platform::TraceProvider& Provider() noexcept { return provider_; }

  private:
    platform::TraceProvider provider_;
};

// The process's provider handle, handed to the processing library with each instance's
// parameters; 0 while no CServiceTrace lives. [any-thread] one relaxed read.
std::uint64_t TraceHandle() noexcept;

// What one activity is: its name, level and keyword, and whether its events carry `counter`.
struct TraceActivityKind {
    std::string_view name;
    std::uint8_t level;
    std::uint64_t keyword;
    bool counted;
};

namespace trace_activity {
inline constexpr TraceActivityKind kWdmThread{"WDM thread", 4, trace_keyword::kLifeCycle, false};
inline constexpr TraceActivityKind kLoop{"Loop", kTraceVerbose, trace_keyword::kLifeCycle, false};
inline constexpr TraceActivityKind kCreatingInstance{"Creating instance", kTraceVerbose,
                                                     trace_keyword::kLifeCycle, false};
inline constexpr TraceActivityKind kOpeningDriver{"Opening driver", kTraceVerbose, trace_keyword::kLifeCycle,
                                                  false};
inline constexpr TraceActivityKind kRegistryWatch{"registry watch", kTraceVerbose, trace_keyword::kRegistry,
                                                  false};
inline constexpr TraceActivityKind kAudioLoop{"Audio Loop", kTraceVerbose, trace_keyword::kAudio, true};
inline constexpr TraceActivityKind kProcessingAudio{"Processing audio", kTraceVerbose, trace_keyword::kAudio,
                                                    true};
inline constexpr TraceActivityKind kConvertingOut{"Converting audio out", kTraceVerbose,
                                                  trace_keyword::kAudio, true};
inline constexpr TraceActivityKind kWritingAudio{"Writing audio", kTraceVerbose, trace_keyword::kAudio, true};
inline constexpr TraceActivityKind kReadingAudio{"Reading audio", kTraceVerbose, trace_keyword::kAudio, true};
inline constexpr TraceActivityKind kConvertingIn{"Converting audio in", kTraceVerbose, trace_keyword::kAudio,
                                                 true};
}  // namespace trace_activity

// The name of the stop event that an activity left started writes when it goes.
inline constexpr std::string_view kActivityStoppedAutomatically = "ActivityStoppedAutomatically";

// One activity of one thread: a start event and a stop event of the same name. The id is made at
// the start only when the provider is enabled for the activity's level and keyword, else it stays
// zero. An activity still started when it goes (an exception, an early return) writes
// kActivityStoppedAutomatically. [owner thread] not shared; [audio-thread] no allocation, no lock.
class CTraceActivity {
  public:
    explicit CTraceActivity(const TraceActivityKind& kind) noexcept : kind_(&kind) {}
    ~CTraceActivity();
    CTraceActivity(const CTraceActivity&) = delete;
    CTraceActivity& operator=(const CTraceActivity&) = delete;

    // Starts on the process's provider, with the parent's id as the related id when the parent
    // has one (null: no parent). A started activity is stopped first. `instName` is UTF-8 and
    // only read during the call; `counter` is written for the audio stages only.
    void Start(const CTraceActivity* parent, std::string_view instName, std::uint64_t counter = 0) noexcept;
    // Writes the stop event once, when the provider is enabled for it.
    void Stop(std::string_view instName, std::uint64_t counter = 0) noexcept;

    bool Started() const noexcept { return started_; }
    // All zero while no session listened at the start.
    const platform::ActivityId& Id() const noexcept { return id_; }

  private:
    const TraceActivityKind* kind_;
    std::uint64_t provider_ = 0;  // the one the start wrote to
    platform::ActivityId id_{};
    bool started_ = false;
};

// A plain event (opcode 0, level 5, keyword 0, `inst_name`) with the activity's id.
// [any-thread] no allocation, no lock.
void TraceInstanceEvent(const CTraceActivity& activity, std::string_view eventName,
                        std::string_view instName) noexcept;

}  // namespace audioservice
