#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webview/binding.h"
#include "webview/kit.h"

// The manager's web-view window: page functions bound by name to typed C++ functions, scripts run
// in the page, and work handed to the window thread. Everything but Dispatch runs on the window
// thread, the thread that calls Run (the process's main thread in the program).

namespace webview {

class WebView final : private IKitHost {
  public:
    explicit WebView(std::unique_ptr<Kit> kit);
    ~WebView() override;
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // Binds `name` to a function: the page's call returns a promise that the function's result
    // fulfils, or its error (or a decoding error, or "function arguments mismatch") rejects.
    // Parameters and results are types with a JsonCodec; a result is none, a value, an Error, or
    // a std::pair of a value and an Error; a last parameter Variadic<T> takes any number of
    // values. The kit's failure would be the answer; the kits here do not fail.
    template <class F>
    Error Bind(const std::string& name, F function) {
        return BindInvoker(name, MakeInvoker(std::move(function)));
    }

    // Ends the window (Terminate) and frees it; dispatches still waiting never run.
    void Destroy();
    // [any-thread] Runs `function` on the window thread, in its loop, in the order of the calls.
    void Dispatch(std::function<void()> function);
    void Eval(const std::string& script);
    // The script runs at the start of every document loaded from now on, before its own scripts.
    void Init(const std::string& script);
    void Navigate(const std::string& url);
    void Run();
    void SetSize(std::int32_t width, std::int32_t height, Hint hint);
    void SetTitle(const std::string& title);
    void Terminate();
    void* Window();
    windowstools::IMainWindow& MainWindow();

    Kit& kit() noexcept { return *kit_; }

  private:
    Error BindInvoker(const std::string& name, Invoker invoker);
    void OnCall(std::uint32_t id, const std::string& seq, const std::string& request) override;
    void OnDispatch(std::uint32_t id) override;

    // The binding tables: one counter for both, each id the first free one of its own table
    // counting up from the counter; ids are taken and handed to the kit under the lock.
    std::mutex mutex_;
    std::uint32_t counter_ = 0;
    std::map<std::uint32_t, std::shared_ptr<Invoker>> bindings_;
    std::map<std::uint32_t, std::function<void()>> dispatches_;
    bool destroyed_ = false;
    std::unique_ptr<Kit> kit_;
};

// The browser that stands in for the platform's web view, driven over its debugging protocol.
struct BrowserOptions {
    // The browser program; empty: the setting browserSetting, else "chromium" found on PATH.
    std::string program;
    bool headless = false;  // tests: no window on a screen (adds --headless and --disable-gpu)
    // Further arguments (tests that attach a driver add a debugging port here; the product never).
    std::vector<std::string> extraArguments;
    // Where navigations away from the manager's page and windows it opens go; empty: the default
    // browser through the shell.
    std::function<void(const std::string& url)> openOutside;
};

// The setting that names the browser program.
inline constexpr const char* browserSetting = "QUIRAL_BROWSER";

// Starts the browser and makes the kit over it; null with the reason in *error when it cannot.
std::unique_ptr<Kit> NewBrowserKit(const BrowserOptions& options, std::string* error);

// The program's window: the browser with the product's options. `debug` would leave the browser's
// developer tools on (the program passes false); `parent` is unused (no parent window). Null when
// no browser could be started, with the reason in *error.
std::unique_ptr<WebView> NewWindow(bool debug, void* parent, std::string* error = nullptr);

}  // namespace webview
