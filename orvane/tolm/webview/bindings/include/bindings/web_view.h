#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "parameters/product_info.h"
#include "webview/webview.h"
#include "windowstools/main_window.h"
#include "windowstools/service_status.h"

namespace devices {
class DeviceManager;
}
namespace parameters {
class ParametersManager;
class UserParametersManager;
}  // namespace parameters

// The manager's main window object: the web-view window with the page's functions bound into it
// and wired to the instance store, the two settings stores, the window-state record and the
// service's status. [window thread] every member but Dispatch and DispatchEval; the bound
// functions run there, in the kit's message handling.

namespace tolm {

class FileConfig;

// Hands a file or URL to the system's shell with a verb (platform/shell_execute.h); answers 0 or
// the Windows error number. Tests record the calls instead.
using Shell = std::function<std::uint32_t(const std::string& verb, const std::string& file,
                                          const std::vector<std::string>& arguments)>;
Shell SystemShell();

// What the program lends the page functions that reach outside the window.
struct WebViewOptions {
    // Saves the window-state file and starts the program again through the shell with the verb
    // and the argument text; empty: "go_StartAsAdmin" does nothing.
    std::function<void(const std::string& verb, const std::string& arguments)> startApp;
    Shell shell;  // empty: SystemShell()
};

// The scripts that the program runs in the page when something changes elsewhere.
inline constexpr std::string_view kReloadDevicesScript = "document.ReloadDevices()";
inline constexpr std::string_view kReloadParametersScript = "document.ReloadParameters();";
// "document.ServiceRunning(true);" or with false.
std::string ServiceRunningScript(bool running);

class WebView {
  public:
    ~WebView();  // Close
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // The web-view window's operations.
    void Dispatch(std::function<void()> function);  // [any-thread]
    // [any-thread] Runs the script in the page, on the window thread.
    void DispatchEval(std::string script);
    void Eval(const std::string& script);
    void Init(const std::string& script);
    void Navigate(const std::string& url);
    void Run();
    void SetSize(std::int32_t width, std::int32_t height, webview::Hint hint);
    void SetTitle(const std::string& title);
    void Terminate();
    void Destroy();
    void* Window();
    windowstools::IMainWindow& MainWindow();
    webview::WebView& window() { return *window_; }

    // The instance store, whose operations the page's functions use.
    devices::DeviceManager& devices() { return devices_; }

    // Terminate, then Destroy.
    void Close();
    // The event-log source ("go_openEventViewer" opens the viewer on it).
    const std::string& GetName() const { return logname_; }
    // The window-state record for "go_setTheme" and "go_setRefreshRate" (until set, they change
    // nothing); it must outlive the window object.
    void SetFileConfig(FileConfig* fileConfig) { fileConfig_ = fileConfig; }
    // The service's status that "go_getServiceRunning" answers (until set: not running).
    void SetServiceStatus(std::shared_ptr<const windowstools::ServiceStatus> status);

  private:
    friend std::unique_ptr<WebView> NewWebView(std::unique_ptr<webview::WebView>, devices::DeviceManager&,
                                               parameters::ParametersManager&,
                                               parameters::UserParametersManager&, const ProductInfo&,
                                               WebViewOptions);
    WebView(std::unique_ptr<webview::WebView> window, devices::DeviceManager& devices,
            parameters::ParametersManager& parametersManager,
            parameters::UserParametersManager& userParametersManager, const ProductInfo& product,
            WebViewOptions options);
    void BindPageFunctions();

    std::unique_ptr<webview::WebView> window_;
    devices::DeviceManager& devices_;
    parameters::ParametersManager& parametersManager_;
    parameters::UserParametersManager& userParametersManager_;
    std::string productname_;
    std::string version_;
    std::string logname_;
    FileConfig* fileConfig_ = nullptr;
    WebViewOptions options_;
    std::mutex statusMutex_;  // the status is set at start-up, before the watch reports
    std::shared_ptr<const windowstools::ServiceStatus> serviceStatus_;
};

// The main window object over the program's window (the browser, webview::NewWindow with debug
// off and no parent): the window's own functions ("go_console_error", "go_console_warn",
// "go_console_log", "go_isElevated", "go_StartAsAdmin") and the start-up script, then the page's
// eighteen functions from "go_getDevicesCount" to "go_setRefreshRate"; the instance store gets the
// object as its web view. Null when no window could be made, with the reason in *error. The stores
// must outlive the object. [start-up thread, which becomes the window thread]
std::unique_ptr<WebView> NewWebView(devices::DeviceManager& devices,
                                    parameters::ParametersManager& parametersManager,
                                    parameters::UserParametersManager& userParametersManager,
                                    const ProductInfo& product, WebViewOptions options = {},
                                    std::string* error = nullptr);
// The same over a given window (tests give one over the fake kit).
std::unique_ptr<WebView> NewWebView(std::unique_ptr<webview::WebView> window, devices::DeviceManager& devices,
                                    parameters::ParametersManager& parametersManager,
                                    parameters::UserParametersManager& userParametersManager,
                                    const ProductInfo& product, WebViewOptions options = {});

// The start-up script: the page constant GO_EMBEDED_APP, and console.goerror, console.gowarn and
// console.golog, each passing all its arguments, as one list, to its "go_console_*" function.
extern const std::string_view kStartupScript;

// The program-wide main window as the stores' watchers reach it: a change report hands its
// script to the window thread while there is a window, and does nothing before it exists or
// after it is closed. [any-thread]
class MainWindowSlot {
  public:
    // [window thread] Clear before the window object goes.
    void Set(WebView* view);
    void DispatchEval(std::string script);

  private:
    std::mutex mutex_;  // held only while handing over, which never blocks
    WebView* view_ = nullptr;
};

}  // namespace tolm
