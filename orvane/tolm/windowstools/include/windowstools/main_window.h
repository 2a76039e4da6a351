#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "windowstools/window_procedure.h"

// The small window commands of the manager's main window, whatever kit shows it. A kit gives the
// window through this interface; its failures are written to the standard error output with the
// texts below and change nothing else. Hiding is minimising where the kit cannot hide a window,
// and "visible" then means not minimised. [window thread] every member: another thread hands its
// command over with the web view's Dispatch.

namespace windowstools {

class IMainWindow {
  public:
    virtual ~IMainWindow() = default;

    // The procedure that the window's messages pass through.
    virtual WindowProcedure& Procedure() = 0;

    virtual void ShowWindow() = 0;
    virtual void HideWindow() = 0;
    virtual void MaximizeWindow() = 0;
    virtual void RestoreWindow() = 0;
    virtual void SetForegroundWindow() = 0;
    // Asks the window to close, as its close button does (the procedure decides).
    virtual void CloseWindow() = 0;
    virtual bool IsWindowVisible() = 0;
    virtual bool IsWindowMinimize() = 0;
    // Moves and sizes the window and brings it to the front; a negative left or top keeps the
    // position, a negative width or height keeps the size. Failure: "set_window_pos Error:".
    virtual void SetWindowPosSize(std::int32_t left, std::int32_t top, std::int32_t width,
                                  std::int32_t height) = 0;
};

// Installs the three reports on the window's procedure.
void HandleWindowSizePos(IMainWindow& window, std::function<void(std::int32_t, std::int32_t)> size,
                         std::function<void(std::int32_t, std::int32_t)> position,
                         std::function<void(std::int32_t)> maximize);

inline void SetWindowPosSize(IMainWindow& window, std::int32_t left, std::int32_t top, std::int32_t width,
                             std::int32_t height) {
    window.SetWindowPosSize(left, top, width, height);
}

}  // namespace windowstools
