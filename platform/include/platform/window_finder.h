#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Finding the window of another copy of a program by its title, and bringing it forward: restored
// if minimised, shown if hidden, raised to the front. Titles are UTF-8 and compared byte for byte.
//
// Windows: the top-level windows themselves (their titles read into 200 UTF-16 units); bringing
// one forward is ShowWindow and SetForegroundWindow. Linux has no such windows to search: a
// process registers the title of its window in a per-user registry (one socket per registration
// in a folder of the runtime folder, $XDG_RUNTIME_DIR else the temporary folder, that only the
// user can enter), and the request reaches the registrant's callback.
// [any-thread]

namespace platform {

// One title in the registry for as long as the object lives. On Windows the window's own title is
// what the search finds, so there it registers nothing and its callback is never called.
class WindowTitleRegistration {
  public:
    struct Impl;

    // `bringForward` runs on a thread of the registration's own, once per request, and should
    // restore, show and raise the window (from that thread, as a window's other threads do).
    WindowTitleRegistration(std::string title, std::function<void()> bringForward);
    ~WindowTitleRegistration();
    WindowTitleRegistration(const WindowTitleRegistration&) = delete;
    WindowTitleRegistration& operator=(const WindowTitleRegistration&) = delete;

    // Whether the title could be registered (on Windows always true). Linux: false when the
    // registry folder cannot be made safely or the socket cannot be set up.
    bool registered() const noexcept;

  private:
    std::unique_ptr<Impl> impl_;
};

// A window as the search found it: Windows its window handle; Linux its registry entry.
struct FoundWindow {
    std::uintptr_t handle = 0;
    std::string entry;
};

// The first window whose title equals `title`; nothing when there is none (an empty title finds
// nothing).
std::optional<FoundWindow> findWindow(std::string_view title);

// Restores the window if minimised, shows it if hidden, and brings it to the front. Linux:
// returns once the registrant's callback has run. False when the window is gone.
bool bringWindowForward(const FoundWindow& window);

}  // namespace platform
