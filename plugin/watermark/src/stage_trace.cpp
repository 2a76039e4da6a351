/*
 * Brackets a processing stage with a start and a stop trace event bound to the lifetime of a
 * StageScope. The constructor pushes a new activity identifier and the destructor pops it, so
 * scopes sharing an activity must end in reverse order of creation, as nested blocks do.
 */
#include "watermark/stage_trace.h"

#include "platform/trace.h"

namespace watermark {
namespace {

platform::TraceEvent StageEvent(const char* name, std::string_view instName, std::uint8_t opcode) {
    platform::TraceEvent event;
    event.name = name;
    event.level = kStageTraceLevel;
    event.keyword = kStageTraceKeyword;
    event.opcode = opcode;
    event.instName = instName;
    return event;
}

}  // namespace

StageScope::StageScope(const StageTracing& tracing, const char* name) noexcept
    : activity_(tracing.activity != nullptr && (tracing.held == nullptr || *tracing.held) &&
                        tracing.activity->Provider() != 0
                    ? tracing.activity
                    : nullptr),
      instName_(tracing.instanceName != nullptr ? std::string_view(*tracing.instanceName)
                                                : std::string_view()),
      name_(name) {
    if (activity_ == nullptr) return;
    try {
        activity_->PushAndCreate();
    } catch (...) {
        // No room to save the replaced identifier: this stage goes untraced.
        activity_ = nullptr;
        return;
    }
    const std::uint64_t provider = activity_->Provider();
    if (!platform::traceEnabled(provider, kStageTraceLevel, kStageTraceKeyword)) return;
    platform::TraceEvent start = StageEvent(name_, instName_, platform::trace_opcode::kStart);
    start.activity = activity_->Current();
    // The identifier saved last is the one this stage replaced, so it links the stage to the one
    // around it.
    if (activity_->HasSaved()) start.related = activity_->TopSaved();
    platform::traceWrite(provider, start);
}

StageScope::~StageScope() {
    if (activity_ == nullptr) return;
    const std::uint64_t provider = activity_->Provider();
    if (platform::traceEnabled(provider, kStageTraceLevel, kStageTraceKeyword)) {
        platform::TraceEvent stop = StageEvent(name_, instName_, platform::trace_opcode::kStop);
        if (!activity_->Current().isZero()) stop.activity = activity_->Current();
        platform::traceWrite(provider, stop);
    }
    // Stands outside the enabled test because the constructor pushed before asking whether tracing
    // was on; tracing may also be switched between start and stop.
    activity_->Pop();
}

}  // namespace watermark
