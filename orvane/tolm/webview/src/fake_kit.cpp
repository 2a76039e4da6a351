/*
 * An in-memory Kit with no browser behind it, through which a test plays the page. Call passes a
 * page request to the host, the host replies through Return, and the reply waits in answers_ under
 * its sequence text until Call takes it out. Dispatch queues ids under mutex_, and Run hands them
 * to the host until Terminate. The window methods here just append text to windowCommands_.
 */
#include "webview/fake_kit.h"

namespace webview {

std::optional<Answer> FakeKit::Call(const std::string& name, const std::string& arguments) {
    const auto found = bound_.find(name);
    if (found == bound_.end() || host_ == nullptr) return std::nullopt;
    const std::string seq = std::to_string(++nextSeq_);
    host_->OnCall(found->second, seq, arguments);
    // The host has to call Return before OnCall comes back. If it stays silent there is no entry,
    // and the caller gets nullopt.
    const auto answer = answers_.find(seq);
    if (answer == answers_.end()) return std::nullopt;
    Answer result = answer->second;
    answers_.erase(answer);
    return result;
}

std::vector<std::string> FakeKit::boundNames() const {
    std::vector<std::string> names;
    for (const auto& [name, id] : bound_)
        names.push_back(name);
    return names;
}

void FakeKit::Return(const std::string& seq, int status, const std::string& result) {
    answers_[seq] = Answer{status, result};
}

void FakeKit::Dispatch(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    queue_.push_back(id);
    changed_.notify_one();
}

void FakeKit::SetSize(std::int32_t width, std::int32_t height, Hint hint) {
    windowCommands_.push_back("SetSize " + std::to_string(width) + " " + std::to_string(height) + " " +
                              std::to_string(static_cast<int>(hint)));
}

void FakeKit::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return terminated_ || !queue_.empty(); });
        // Terminate wins over waiting work: ids still in queue_ are not delivered.
        if (terminated_) return;
        const std::uint32_t id = queue_.front();
        queue_.pop_front();
        // Released for the callback, because the dispatched function may itself call Dispatch or
        // Terminate, which lock mutex_.
        lock.unlock();
        if (host_ != nullptr) host_->OnDispatch(id);
        lock.lock();
    }
}

void FakeKit::Terminate() {
    std::lock_guard lock(mutex_);
    terminated_ = true;
    changed_.notify_all();
}

void FakeKit::ShowWindow() {
    windowCommands_.push_back("ShowWindow");
}

void FakeKit::HideWindow() {
    windowCommands_.push_back("HideWindow");
}

void FakeKit::MaximizeWindow() {
    windowCommands_.push_back("MaximizeWindow");
}

void FakeKit::RestoreWindow() {
    windowCommands_.push_back("RestoreWindow");
}

void FakeKit::SetForegroundWindow() {
    windowCommands_.push_back("SetForegroundWindow");
}

void FakeKit::CloseWindow() {
    windowCommands_.push_back("CloseWindow");
}

void FakeKit::SetWindowPosSize(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
    windowCommands_.push_back("SetWindowPosSize " + std::to_string(left) + " " + std::to_string(top) + " " +
                              std::to_string(width) + " " + std::to_string(height));
}

}  // namespace webview
