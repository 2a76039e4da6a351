#pragma once

#include <cstdint>
#include <functional>

// The main window's procedure as a state machine with no window in it: the window's size, move
// and close messages go in, the size, position and maximise reports and the hide-on-close come
// out. The kit feeds it from what it learns of the window, so the rules stay the same whatever
// shows the page. [window thread] every member, and the actions run there.

namespace windowstools {

// The placement state that comes with a size message.
enum class Placement : std::uint8_t {
    kNormal,
    kMinimized,
    kMaximized,
};

// A window's outer rectangle in screen coordinates.
struct WindowBounds {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

// The program's side of the reports; an empty action is not installed and is never run.
struct WindowActions {
    std::function<void(std::int32_t width, std::int32_t height)> size;
    std::function<void(std::int32_t left, std::int32_t top)> position;
    std::function<void(std::int32_t flag)> maximize;
    std::function<void()> minimizeOnClose;
};

class WindowProcedure {
  public:
    // Replaces the size, position and maximise actions (the minimise-on-close one stays).
    void InstallSizePos(WindowActions actions);
    void InstallMinimizeOnClose(std::function<void()> action);
    void SetMinimizeOnClose(bool on) { minimizeOnClose_ = on; }

    // A size message. Entering or leaving the maximised state reports maximise(1) or maximise(0)
    // in place of the size; otherwise the size is reported, when both values are above 0.
    void OnSize(Placement placement, const WindowBounds& outer);
    // A move message: the position is reported while not maximised, when both values are above 0.
    void OnMove(const WindowBounds& outer);
    // A close request. True when it was taken (minimise-on-close is on: the action ran and the
    // window is to be hidden instead of closed); false when the window closes.
    bool OnClose();

    // What a kit that only polls the window sees: each observation that differs from the last in
    // placement or size is a size message, then one that differs in position is a move message.
    // The first observation counts as both.
    void Observe(Placement placement, const WindowBounds& outer);

    bool maximized() const { return maximized_; }
    bool minimizeOnClose() const { return minimizeOnClose_; }

  private:
    WindowActions actions_;
    bool maximized_ = false;
    bool minimizeOnClose_ = false;
    bool observed_ = false;
    Placement lastPlacement_ = Placement::kNormal;
    WindowBounds lastBounds_;
};

}  // namespace windowstools
