// The Linux trace layer: the provider handle is the address of our recording provider.
#include "platform/trace.h"

#include "trace_ids.h"

namespace platform {

// Passes on detail::generateActivityId(), which promises an id that is unique in the process and
// never all zero.
ActivityId createActivityId() noexcept {
    return detail::generateActivityId();
}

TraceProvider::TraceProvider(std::string name) : name_(std::move(name)) {}

// The 16 id bytes are not stored: handle() identifies a provider by its address, so both
// constructors leave the same state.
TraceProvider::TraceProvider(std::string name, const std::array<std::uint8_t, 16>&)
    : TraceProvider(std::move(name)) {}

TraceProvider::~TraceProvider() = default;

// The level is stored plus one so that zero can mean disabled: maxLevel 4 becomes 5, which lets
// levels 0 to 4 through. A maxLevel of 0 becomes 256, above any 8-bit level, so it sets no limit.
void TraceProvider::enable(ITraceSink& sink, std::uint8_t maxLevel, std::uint64_t matchAny,
                           std::uint64_t matchAll) {
    sink_.store(&sink, std::memory_order_relaxed);
    matchAny_.store(matchAny, std::memory_order_relaxed);
    matchAll_.store(matchAll, std::memory_order_relaxed);
    // Level last, with release: a writer that sees the provider enabled sees its sink and keywords.
    levelPlusOne_.store(maxLevel == 0 ? 256u : maxLevel + 1u, std::memory_order_release);
}

void TraceProvider::disable() {
    levelPlusOne_.store(0, std::memory_order_release);
}

bool TraceProvider::isEnabled(std::uint8_t level, std::uint64_t keyword) const noexcept {
    const std::uint32_t levelPlusOne = levelPlusOne_.load(std::memory_order_acquire);
    if (level >= levelPlusOne) {
        return false;
    }
    if (keyword == 0) {
        return true;
    }
    const std::uint64_t any = matchAny_.load(std::memory_order_relaxed);
    const std::uint64_t all = matchAll_.load(std::memory_order_relaxed);
    // A nonzero keyword must share a bit with any and hold each bit of all: with any 6 and all 2,
    // keyword 3 passes and keyword 4 fails.
    return (keyword & any) != 0 && (keyword & all) == all;
}

bool TraceProvider::write(const TraceEvent& event) const {
    if (!isEnabled(event.level, event.keyword)) {
        return false;
    }
    // The acquire load in isEnabled() came first, so a relaxed load is enough to see the sink that
    // enable() stored.
    ITraceSink* sink = sink_.load(std::memory_order_relaxed);
    if (sink == nullptr) {
        return false;
    }
    sink->write(name_, event);
    return true;
}

std::uint64_t TraceProvider::handle() const noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
}

// The value must come from handle() of a provider that is still alive, or be zero, which gives
// null and makes traceEnabled() and traceWrite() return false.
TraceProvider* TraceProvider::fromHandle(std::uint64_t handle) noexcept {
    return reinterpret_cast<TraceProvider*>(static_cast<std::uintptr_t>(handle));
}

bool traceEnabled(std::uint64_t provider, std::uint8_t level, std::uint64_t keyword) noexcept {
    const TraceProvider* p = TraceProvider::fromHandle(provider);
    return p != nullptr && p->isEnabled(level, keyword);
}

bool traceWrite(std::uint64_t provider, const TraceEvent& event) {
    const TraceProvider* p = TraceProvider::fromHandle(provider);
    return p != nullptr && p->write(event);
}

}  // namespace platform
