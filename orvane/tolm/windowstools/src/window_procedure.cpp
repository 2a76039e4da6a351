#include "windowstools/window_procedure.h"

#include <utility>

#include "windowstools/main_window.h"

namespace windowstools {

void WindowProcedure::InstallSizePos(WindowActions actions) {
    actions_.size = std::move(actions.size);
    actions_.position = std::move(actions.position);
    actions_.maximize = std::move(actions.maximize);
}

void WindowProcedure::InstallMinimizeOnClose(std::function<void()> action) {
    actions_.minimizeOnClose = std::move(action);
}

void WindowProcedure::OnSize(Placement placement, const WindowBounds& outer) {
    if (placement == Placement::kMaximized) {
        if (!maximized_) {
            maximized_ = true;
            if (actions_.maximize) actions_.maximize(1);
        }
        return;
    }
    if (maximized_) {
        // Leaving the maximised state reports that alone; the next size message reports a size.
        maximized_ = false;
        if (actions_.maximize) actions_.maximize(0);
        return;
    }
    if (actions_.size && outer.width > 0 && outer.height > 0) actions_.size(outer.width, outer.height);
}

void WindowProcedure::OnMove(const WindowBounds& outer) {
    if (!maximized_ && actions_.position && outer.left > 0 && outer.top > 0)
        actions_.position(outer.left, outer.top);
}

bool WindowProcedure::OnClose() {
    if (!minimizeOnClose_) return false;
    if (actions_.minimizeOnClose) actions_.minimizeOnClose();
    return true;
}

void WindowProcedure::Observe(Placement placement, const WindowBounds& outer) {
    const bool first = !observed_;
    const bool sized = first || placement != lastPlacement_ || outer.width != lastBounds_.width ||
                       outer.height != lastBounds_.height;
    const bool moved = first || outer.left != lastBounds_.left || outer.top != lastBounds_.top;
    observed_ = true;
    lastPlacement_ = placement;
    lastBounds_ = outer;
    // Size before move: a window restored from the maximised state has its flag cleared by the
    // size message, so that its normal position is reported by the move that comes with it.
    if (sized) OnSize(placement, outer);
    if (moved) OnMove(outer);
}

void HandleWindowSizePos(IMainWindow& window, std::function<void(std::int32_t, std::int32_t)> size,
                         std::function<void(std::int32_t, std::int32_t)> position,
                         std::function<void(std::int32_t)> maximize) {
    WindowActions actions;
    actions.size = std::move(size);
    actions.position = std::move(position);
    actions.maximize = std::move(maximize);
    window.Procedure().InstallSizePos(std::move(actions));
}

}  // namespace windowstools
