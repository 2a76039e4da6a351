#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The system's event log, Application log. Windows: the real one (RegisterEventSourceW,
// ReportEventW, DeregisterEventSource). Linux: one JSON object per line, appended to
// "eventlog/Application.jsonl" below platform::systemRoot(), each record in one write so that
// several processes may report at once, and the same event to syslog when a syslog daemon listens
// (best effort, never waiting for it; only for the machine's own root, not for one that the
// QUIRAL_SYSTEM_ROOT setting names, so that tests keep out of the machine's log). That the source is
// registered (the key below the log's registry key) is the installer's business; reporting works for any
// source name, as on Windows. [any-thread]

namespace platform {

enum class EventType : std::uint16_t {
    kError = 1,
    kWarning = 2,
    kInformation = 4,
};

// A handle on one event source, deregistered when destroyed.
class EventSource {
  public:
    struct Impl;

    // Opens the source on the local machine; null when the system refuses, with the Windows error
    // number in *error.
    static std::unique_ptr<EventSource> open(std::u16string_view sourceName, std::uint32_t* error = nullptr);

    ~EventSource();
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    // Reports one event with its insertion strings. Returns 0, or the Windows error number when
    // the event could not be written.
    std::uint32_t report(EventType type, std::uint16_t category, std::uint32_t eventId,
                         std::span<const std::u16string_view> strings) noexcept;

  private:
    explicit EventSource(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

// One event as the log holds it.
struct EventRecord {
    std::chrono::system_clock::time_point
        time;         // when it was reported (Linux: milliseconds; Windows: seconds)
    std::string log;  // "Application"
    std::u16string source;
    EventType type = EventType::kInformation;
    std::uint16_t category = 0;
    std::uint32_t eventId = 0;
    std::vector<std::u16string> strings;
};

// Every record of the Application log, oldest first (Linux: a line that is not a whole record is
// left out). Nothing when the log cannot be read; Windows reads the real log, which Wine does not
// keep (it answers no records).
std::optional<std::vector<EventRecord>> readApplicationLog();

}  // namespace platform
