/*
 * Keeps a current activity id and a stack of suspended ones behind a spin flag. SetProvider and
 * SetActivity take the flag themselves, while PushAndCreate and Pop use the same fields without
 * taking it, so they rely on a caller that got it from HoldWaiting or TryHold and gives it back
 * with Unhold.
 */
#include "framework/trace_activity.h"

#include <thread>

namespace framework {

CTraceActivity::CTraceActivity() {
    saved_.reserve(kBlock);
}

CTraceActivity::~CTraceActivity() = default;

void CTraceActivity::HoldWaiting() noexcept {
    while (guard_.exchange(true, std::memory_order_acquire))
        std::this_thread::yield();
}

bool CTraceActivity::TryHold() noexcept {
    return !guard_.exchange(true, std::memory_order_acquire);
}

void CTraceActivity::Unhold() noexcept {
    guard_.store(false, std::memory_order_release);
}

void CTraceActivity::SetProvider(std::uint64_t provider) {
    HoldWaiting();
    provider_.store(provider, std::memory_order_relaxed);
    current_ = platform::ActivityId{};
    set_ = false;
    saved_.clear();
    Unhold();
}

void CTraceActivity::SetActivity(const platform::ActivityId& id) {
    HoldWaiting();
    current_ = id;
    set_ = !id.isZero();
    Unhold();
}

void CTraceActivity::PushAndCreate() {
    // A zero id means no activity and is not stacked, so the matching Pop finds the stack empty
    // and returns to zero.
    if (!current_.isZero()) {
        // Grow by whole blocks, never by the vector's own doubling.
        if (saved_.size() == saved_.capacity()) saved_.reserve(saved_.capacity() + kBlock);
        saved_.push_back(current_);
    }
    current_ = platform::createActivityId();
}

void CTraceActivity::Pop() noexcept {
    if (saved_.empty()) {
        current_ = platform::ActivityId{};
        return;
    }
    current_ = saved_.back();
    saved_.pop_back();
}

}  // namespace framework
