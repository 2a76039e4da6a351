/*
 * Start runs the ready handler at once on the caller's thread, so a test can click items as soon
 * as it returns; the quit count alone is locked.
 */
#include "app/tray.h"

namespace tolm {

bool FakeTray::Start(std::function<void()> ready) {
    if (!available_) return false;
    started_ = true;
    ready();
    return true;
}

void FakeTray::Quit() {
    std::lock_guard lock(mutex_);
    ++quits_;
}

int FakeTray::quits() const {
    std::lock_guard lock(mutex_);
    return quits_;
}

bool FakeTray::Click(const std::string& text) {
    for (const Item& item : items_)
        if (!item.text.empty() && item.text == text) {
            if (item.clicked) item.clicked();
            return true;
        }
    return false;
}

}  // namespace tolm
