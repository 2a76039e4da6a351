#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform
{

// A 16-byte activity id. All zero means "no activity".
struct ActivityId
{
    std::array<std::uint8_t, 16> bytes{};

    bool isZero() const noexcept;
    friend bool operator==(const ActivityId&, const ActivityId&) = default;
};

// A fresh activity id, never all zero and never the same twice in a process. It becomes no
// thread's current id. [any-thread] lock-free, allocates nothing.
ActivityId createActivityId() noexcept;

namespace trace_opcode
{
inline constexpr std::uint8_t kInfo = 0;
inline constexpr std::uint8_t kStart = 1;
inline constexpr std::uint8_t kStop = 2;
}  // namespace trace_opcode

// One event as a provider writes it. Texts are UTF-8 views that stay valid only for the write
// call, so that writing an event allocates nothing; a sink that keeps an event copies them.
struct TraceEvent
{
    std::string_view name;
    std::uint8_t channel = 11;
    std::uint8_t level = 0;
    std::uint64_t keyword = 0;
    std::uint8_t opcode = trace_opcode::kInfo;
    std::optional<ActivityId> activity;        // none: the event carries no activity id
    std::optional<ActivityId> related;         // none: no related (parent) activity id
    std::optional<std::string_view> instName;  // the `inst_name` field, when the event has it
    std::optional<std::uint64_t> counter;      // the `counter` field, when the event has it
};

// Where an enabled provider's events go (a trace session; tests use
// platform/testing/recording_trace_sink.h). [any-thread] write may be called
// from several threads at once.
class ITraceSink
{
  public:
    virtual ~ITraceSink() = default;
    virtual void write(std::string_view providerName, const TraceEvent& event) = 0;
};

// An event provider. Nothing is written unless a session is attached (enable). The enabled test
// and the write path read atomics only and take no lock, so audio threads may trace every chunk.
// [any-thread] all members; enable and disable may race with writers.
class TraceProvider
{
  public:
    explicit TraceProvider(std::string name);
    TraceProvider(const TraceProvider&) = delete;
    TraceProvider& operator=(const TraceProvider&) = delete;

    const std::string& name() const noexcept { return name_; }

    // Attaches a session: events of level <= maxLevel (0: every level) whose keyword is 0, or
    // shares a bit with matchAny and holds every bit of matchAll, go to `sink`.
    // The sink is not owned and must outlive the provider (a writer may still hold it right after
    // disable).
    void enable(ITraceSink& sink, std::uint8_t maxLevel, std::uint64_t matchAny = ~std::uint64_t{0},
                std::uint64_t matchAll = 0);
    void disable();

    bool isEnabled(std::uint8_t level, std::uint64_t keyword) const noexcept;

    // Writes the event when isEnabled(event.level, event.keyword); returns whether it did.
    bool write(const TraceEvent& event) const;

    // The opaque 64-bit value a host hands to the code it loads (0 never names a provider).
    std::uint64_t handle() const noexcept;
    // The provider behind a handle, or null for 0. The provider must still exist.
    static TraceProvider* fromHandle(std::uint64_t handle) noexcept;

  private:
    const std::string name_;
    std::atomic<std::uint32_t> levelPlusOne_{0};  // 0: disabled
    std::atomic<std::uint64_t> matchAny_{0};
    std::atomic<std::uint64_t> matchAll_{0};
    std::atomic<ITraceSink*> sink_{nullptr};
};

// The same through a handle: a handle of 0 is never enabled and writes nothing.
bool traceEnabled(std::uint64_t provider, std::uint8_t level, std::uint64_t keyword) noexcept;
bool traceWrite(std::uint64_t provider, const TraceEvent& event);

}  // namespace platform
