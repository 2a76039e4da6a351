/*
 * Writes the service's trace events through one provider handle shared by the whole process.
 * CServiceTrace publishes the handle while it lives, and the free functions and activities pick it
 * up from there. An activity takes its own copy at Start and uses it until it stops, so its start
 * and stop events go to the same provider.
 */
#include "audioservice/instance_trace.h"

#include <atomic>
#include <string>

namespace audioservice {

namespace {

// Zero before a CServiceTrace is built and again after it is destroyed.
std::atomic<std::uint64_t> g_provider{0};

platform::TraceEvent EventOf(std::string_view name, std::uint8_t level, std::uint64_t keyword,
                             std::uint8_t opcode, std::string_view instName) noexcept {
    platform::TraceEvent event;
    event.name = name;
    event.level = level;
    event.keyword = keyword;
    event.opcode = opcode;
    event.instName = instName;
    event.instNameText = platform::TraceText::kUtf16;
    return event;
}

}  // namespace

CServiceTrace::CServiceTrace() : provider_(std::string(kTraceProviderName), kTraceProviderId) {
    g_provider.store(provider_.handle(), std::memory_order_release);
}

// The body runs before provider_ is destroyed, so the handle is withdrawn while the provider still
// exists.
CServiceTrace::~CServiceTrace() {
    g_provider.store(0, std::memory_order_release);
}

std::uint64_t TraceHandle() noexcept {
    return g_provider.load(std::memory_order_relaxed);
}

// Closes an activity that was started but not stopped, as when an exception skips Stop. The event
// has its own fixed name and carries no instance name or counter.
CTraceActivity::~CTraceActivity() {
    if (!started_ || !platform::traceEnabled(provider_, kind_->level, kind_->keyword)) return;
    platform::TraceEvent event;
    event.name = kActivityStoppedAutomatically;
    event.level = kind_->level;
    event.keyword = kind_->keyword;
    event.opcode = platform::trace_opcode::kStop;
    event.activity = id_;
    platform::traceWrite(provider_, event);
}

void CTraceActivity::Start(const CTraceActivity* parent, std::string_view instName,
                           std::uint64_t counter) noexcept {
    // Starting a running activity first closes the old run, using the new call's name and counter.
    if (started_) Stop(instName, counter);
    provider_ = TraceHandle();
    // Set even when tracing is off, so that Stop still writes its event if tracing is turned on in
    // between; the zero id then leaves that event without an activity.
    started_ = true;
    if (!platform::traceEnabled(provider_, kind_->level, kind_->keyword)) {
        id_ = platform::ActivityId{};
        return;
    }
    id_ = platform::createActivityId();
    platform::TraceEvent event =
        EventOf(kind_->name, kind_->level, kind_->keyword, platform::trace_opcode::kStart, instName);
    event.activity = id_;
    // A parent started while tracing was off has a zero id and is not linked.
    if (parent != nullptr && !parent->id_.isZero()) event.related = parent->id_;
    if (kind_->counted) event.counter = counter;
    platform::traceWrite(provider_, event);
}

void CTraceActivity::Stop(std::string_view instName, std::uint64_t counter) noexcept {
    if (!started_) return;
    // Cleared before the enabled check, so neither a second Stop nor the destructor writes another
    // closing event.
    started_ = false;
    if (!platform::traceEnabled(provider_, kind_->level, kind_->keyword)) return;
    platform::TraceEvent event =
        EventOf(kind_->name, kind_->level, kind_->keyword, platform::trace_opcode::kStop, instName);
    if (!id_.isZero()) event.activity = id_;
    if (kind_->counted) event.counter = counter;
    platform::traceWrite(provider_, event);
}

// Uses the currently published handle, not the activity's copy; the activity only lends its id,
// when it has one.
void TraceInstanceEvent(const CTraceActivity& activity, std::string_view eventName,
                        std::string_view instName) noexcept {
    const std::uint64_t provider = TraceHandle();
    if (!platform::traceEnabled(provider, kTraceVerbose, 0)) return;
    platform::TraceEvent event =
        EventOf(eventName, kTraceVerbose, 0, platform::trace_opcode::kInfo, instName);
    if (!activity.Id().isZero()) event.activity = activity.Id();
    platform::traceWrite(provider, event);
}

}  // namespace audioservice
