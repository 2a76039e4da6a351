/*
 * Finds a top-level window by its exact title and brings it to the front. findWindow hands a
 * Search to compareTitle through EnumWindows, and the handle found travels in a FoundWindow to
 * bringWindowForward. Registering a title needs no work here.
 */
#include "platform/window_finder.h"

#include <windows.h>

#include "wide_text.h"

namespace platform {

struct WindowTitleRegistration::Impl {};

// The window's own title is what another copy's search finds.
WindowTitleRegistration::WindowTitleRegistration(std::string, std::function<void()>) {}
WindowTitleRegistration::~WindowTitleRegistration() = default;

bool WindowTitleRegistration::registered() const noexcept {
    return true;
}

namespace {

struct Search {
    std::string_view title;
    HWND found = nullptr;
};

BOOL CALLBACK compareTitle(HWND window, LPARAM context) {
    auto& search = *reinterpret_cast<Search*>(context);
    wchar_t buffer[200];
    const int length = ::GetWindowTextW(window, buffer, 200);
    // Windows without a title also give 0 and are passed over.
    if (length <= 0) return TRUE;
    if (detail::fromWide(std::wstring_view(buffer, static_cast<std::size_t>(length))) != search.title)
        return TRUE;
    search.found = window;
    // FALSE ends the enumeration at the first match.
    return FALSE;
}

}  // namespace

std::optional<FoundWindow> findWindow(std::string_view title) {
    if (title.empty()) return std::nullopt;
    Search search{title};
    ::EnumWindows(compareTitle, reinterpret_cast<LPARAM>(&search));
    // EnumWindows also reports failure when the callback stops it, so found decides, not its
    // result.
    if (search.found == nullptr) return std::nullopt;
    return FoundWindow{reinterpret_cast<std::uintptr_t>(search.found), std::string()};
}

bool bringWindowForward(const FoundWindow& window) {
    const auto handle = reinterpret_cast<HWND>(window.handle);
    // The window may have closed since it was found.
    if (handle == nullptr || !::IsWindow(handle)) return false;
    if (::IsIconic(handle)) ::ShowWindow(handle, SW_RESTORE);
    if (!::IsWindowVisible(handle)) ::ShowWindow(handle, SW_SHOW);
    ::SetForegroundWindow(handle);
    return true;
}

}  // namespace platform
