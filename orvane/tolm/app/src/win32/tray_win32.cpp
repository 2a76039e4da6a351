// The tray as a notification-area icon: a hidden window of the tray's own thread receives the
// icon's mouse messages; the menu is a popup menu tracked on that thread.

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <future>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "app/tray.h"
#include "platform/text.h"

namespace tolm {

namespace {

constexpr UINT kIconMessage = WM_APP + 1;
// Posted by Quit, since DestroyWindow works only on the thread that made the window.
constexpr UINT kQuitMessage = WM_APP + 2;
constexpr UINT kIconId = 1;
// Well above 0, which TrackPopupMenu returns when the menu is dismissed without a choice.
constexpr UINT kFirstItemId = 100;
constexpr int kIconResource = 2;  // the program's icon group
constexpr const wchar_t* kWindowClass = L"QuiralTolmTray";

// Start creates the thread, which makes the window, runs ready and then pumps messages until the
// window is destroyed. The icon, tooltip, items and click handler have no lock: the tray's thread
// reads them, so they belong in ready, which runs there before the loop. Only window_ and quit_
// are atomic, because Quit may come from another thread.
class Win32Tray final : public Tray {
  public:
    ~Win32Tray() override {
        // The order matters: the thread leaves its loop only after the quit message, and
        // destroying a std::thread that is still joinable ends the program.
        Quit();
        Join();
    }

    bool Start(std::function<void()> ready) override {
        std::promise<bool> started;
        std::future<bool> verdict = started.get_future();
        // The thread outlives this call, so ready is moved into it rather than captured by
        // reference.
        thread_ = std::thread([this, &started, ready = std::move(ready)] {
            if (!CreateTrayWindow()) {
                started.set_value(false);
                return;
            }
            // The verdict covers the window only and is given before ready runs, so Start can
            // return true while the menu is still being filled.
            started.set_value(true);
            ready();
            Loop();
        });
        const bool ok = verdict.get();
        if (!ok) Join();
        return ok;
    }

    void SetIcon() override {
        // Asks for the small-icon size of the current system. If loading fails, icon_ is null and
        // Notify leaves the icon flag out.
        icon_ = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource),
                                              IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                              GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
        Notify();
    }
    void SetTooltip(const std::string& tooltip) override {
        tooltip_ = platform::utf8ToUtf16(tooltip);
        Notify();
    }
    // Menus have no tooltips of their own on Windows: the item's tooltip is kept, not shown.
    void AddItem(const std::string& text, const std::string&, std::function<void()> clicked) override {
        items_.push_back({platform::utf8ToUtf16(text), std::move(clicked)});
    }
    void AddSeparator() override { items_.push_back({}); }
    void SetLeftClick(std::function<void()> clicked) override { leftClick_ = std::move(clicked); }

    void Quit() override {
        // There is no window before Start or after a failed one. The exchange lets a single call
        // through, so repeated calls post one message.
        if (window_ == nullptr || quit_.exchange(true)) return;
        PostMessageW(window_, kQuitMessage, 0, 0);
    }
    void Join() override {
        // A menu handler runs on the tray's own thread, and a thread cannot join itself; there the
        // call returns at once.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

  private:
    struct Item {
        std::u16string text;  // empty: a separator
        std::function<void()> clicked;
    };

    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        // Null for the messages sent while CreateWindowExW is still running, before the pointer is
        // stored; those get the default handling.
        auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self != nullptr) {
            if (message == kIconMessage) {
                self->OnIcon(static_cast<UINT>(LOWORD(lParam)));
                return 0;
            }
            if (message == kQuitMessage) {
                DestroyWindow(window);
                return 0;
            }
            if (message == WM_DESTROY) {
                // The icon is removed while its window handle is still valid; then PostQuitMessage
                // makes GetMessageW return 0, which ends Loop and the thread.
                self->Remove();
                PostQuitMessage(0);
                return 0;
            }
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    bool CreateTrayWindow() {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = Procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kWindowClass;
        RegisterClassExW(&windowClass);  // a second tray finds the class registered
        HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
        if (window == nullptr) return false;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        window_ = window;
        return true;
    }

    void Loop() {
        MSG message;
        // GetMessageW returns 0 for WM_QUIT and -1 on an error; comparing with > 0 stops on both.
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }

    // Adds the icon, or changes it once added.
    void Notify() {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = window_;
        data.uID = kIconId;
        data.uFlags = NIF_MESSAGE | NIF_TIP | (icon_ != nullptr ? NIF_ICON : 0);
        data.uCallbackMessage = kIconMessage;
        data.hIcon = icon_;
        // szTip holds 128 units including the terminator, so a tooltip of 200 units is cut to its
        // first 127.
        const std::size_t length = std::min(tooltip_.size(), std::size(data.szTip) - 1);
        tooltip_.copy(reinterpret_cast<char16_t*>(data.szTip), length);
        data.szTip[length] = L'\0';
        // added_ turns true only when the shell accepts the icon, so after a failed add the next
        // SetIcon or SetTooltip tries to add it again.
        if (!added_)
            added_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
        else
            Shell_NotifyIconW(NIM_MODIFY, &data);
    }

    void Remove() {
        if (added_) {
            NOTIFYICONDATAW data{};
            data.cbSize = sizeof(data);
            data.hWnd = window_;
            data.uID = kIconId;
            Shell_NotifyIconW(NIM_DELETE, &data);
            added_ = false;
        }
        if (icon_ != nullptr) DestroyIcon(icon_);
        icon_ = nullptr;
    }

    void OnIcon(UINT event) {
        if (event == WM_LBUTTONUP) {
            if (leftClick_) leftClick_();
        } else if (event == WM_RBUTTONUP || event == WM_CONTEXTMENU) {
            ShowMenu();
        }
    }

    // Builds the menu anew from items_ at each right click, waits for the choice and runs its
    // handler on this thread, so a slow handler holds up the tray.
    void ShowMenu() {
        HMENU menu = CreatePopupMenu();
        if (menu == nullptr) return;
        UINT id = kFirstItemId;
        for (const Item& item : items_) {
            if (item.text.empty())
                AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            else
                AppendMenuW(menu, MF_STRING, id, reinterpret_cast<const wchar_t*>(item.text.c_str()));
            // Separators use up a number too, which keeps id minus kFirstItemId equal to the
            // position in the list.
            ++id;
        }
        POINT cursor{};
        GetCursorPos(&cursor);
        // The menu closes when the user clicks elsewhere only while its window is in front.
        SetForegroundWindow(window_);
        const UINT chosen = static_cast<UINT>(TrackPopupMenu(
            menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, window_, nullptr));
        DestroyMenu(menu);
        // Dismissing the menu gives 0 and ends here. With "Open", a separator and "Close",
        // choosing "Close" gives 102, and 102 - 100 = 2 leads to the third item.
        if (chosen < kFirstItemId || chosen >= kFirstItemId + items_.size()) return;
        auto item = items_.begin();
        std::advance(item, chosen - kFirstItemId);
        if (item->clicked) item->clicked();
    }

    std::thread thread_;
    std::atomic<HWND> window_{nullptr};
    std::atomic<bool> quit_{false};
    HICON icon_ = nullptr;
    bool added_ = false;
    std::u16string tooltip_;
    std::list<Item> items_;
    std::function<void()> leftClick_;
};

}  // namespace

std::unique_ptr<Tray> NewSystemTray() {
    return std::make_unique<Win32Tray>();
}

}  // namespace tolm
