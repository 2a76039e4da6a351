/*
 * Runs a callable on a std::thread and reports start and join failures as std::system_error with
 * fixed codes. Start launches Entry, which publishes the system thread id before running the
 * callable. Join waits, then clears the handle and id, so joining again does nothing.
 */
#include "frontend/al_thread.h"

#include <system_error>

#include "platform/threads.h"

namespace AL::Threading {

void Thread::Start() {
    auto record = std::make_unique<Running>();
    try {
        record->thread = std::thread(&Thread::Entry, this);
    } catch (const std::system_error&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    // Stored only after the thread was created, so a failed Start leaves running_ as it was.
    running_ = std::move(record);
}

void Thread::Entry(Thread* self) {
    self->systemId_.store(platform::currentThreadId(), std::memory_order_release);
    if (!self->name_.empty()) platform::threadControl().setName(self->name_);  // a refused name is harmless
    self->callable_->run();
}

void Thread::Join() {
    if (!running_) return;
    std::thread& thread = running_->thread;
    if (thread.get_id() == std::thread::id())
        throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    if (thread.get_id() == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    try {
        thread.join();
    } catch (const std::system_error&) {
        throw std::system_error(std::make_error_code(std::errc::no_such_process));
    }
    running_.reset();
    systemId_.store(0, std::memory_order_release);  // the system may give the id to a new thread
}

Thread::~Thread() {
    // A thread cannot join itself, and destroying a joinable std::thread terminates the program,
    // so this case detaches.
    if (running_ && running_->thread.get_id() == std::this_thread::get_id()) {
        running_->thread.detach();
        return;
    }
    Join();
}

}  // namespace AL::Threading
