#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/options.h"
#include "bindings/web_view.h"
#include "parameters/product_info.h"
#include "webview/webview.h"

namespace devices {
class DeviceManager;
}
namespace parameters {
class ParametersManager;
class UserParametersManager;
}  // namespace parameters

// The manager's main sequence: the stores, the window-state file, the local server, the main
// window, the service watch, the window's loop and the teardown in reverse order.

namespace tolm {

class FileConfig;

// The main window as the tray, the store watchers and the single-instance request reach it.
// Every request is handed to the window thread; once the window is cleared (teardown) requests do
// nothing. [any-thread] unless noted.
class Application {
  public:
    // [window thread] Remembers the window. With the tray, a close request hides the window
    // instead, and with `minimize` the window is hidden now. A close asked for before the window
    // existed is carried out now.
    void InitWebView(webview::WebView* wb, bool trayEnabled, bool minimize);
    // [window thread] Forgets the window; from now on nothing reaches it.
    void ClearWebView();

    void ShowWebView();
    void SetForegroundWindow();
    // Restores the window if minimised, shows it if hidden, and raises it.
    void BringForward();
    // The tray's "Close": minimise-on-close off, then the window's close request (a window that
    // does not exist yet gets it as soon as it does).
    void Close();
    // Runs `script` in the page on the window thread; nothing without a window.
    void Eval(const std::string& script);
    // Runs `work` on the window thread with the window; false (and nothing runs) without one.
    bool Dispatch(std::function<void(webview::WebView&)> work);

  private:
    std::mutex mutex_;
    webview::WebView* wb_ = nullptr;
    bool closeRequested_ = false;
};

// A started local server, as the teardown closes it.
class LocalServer {
  public:
    virtual ~LocalServer() = default;
    // Where it listens: "127.0.0.1:<port>".
    virtual std::string Address() const = 0;
    // Closes the listener and every connection; waits for the server's threads.
    virtual void Close() = 0;
};

// The stores the main window's page functions reach.
struct Stores {
    devices::DeviceManager& devices;
    parameters::ParametersManager& parameters;
    parameters::UserParametersManager& userParameters;
};

// The parts that Tolmmain builds on; the program takes the defaults, tests replace the window.
struct ManagerParts {
    // The main window with the page's functions bound; null with the reason in *error.
    std::function<std::unique_ptr<WebView>(Stores& stores, const ProductInfo& product, std::string* error)>
        newWebView;
    // Starts the local server on 127.0.0.1 at a port the system chooses; null with the reason in
    // *error.
    std::function<std::unique_ptr<LocalServer>(Stores& stores, const ProductInfo& product,
                                               const FileConfig& fileConfig, std::string* error)>
        runServer;
    // Starts watching the service for the window; returns the function that stops the watch and
    // waits for it.
    std::function<std::function<void()>(const ProductInfo& product, WebView& wb)> watchService;
};

// The parts of the program.
ManagerParts DefaultManagerParts();

// The program-wide main window.
Application& TheApplication();

// The console log with the maximum severity for the options.
void SetupLogging(const Options& options);

// The start-up sequence, the window's loop and the teardown; the exit code: 0, or 1 after a
// start-up step failed (reported on the standard error output or at FATAL in the log).
// [main thread]
int Tolmmain(ProductInfo product, const Options& options, ManagerParts parts = DefaultManagerParts());

// Saves the window-state file and starts the program again through the shell with `verb`, in
// the current working folder, with `arguments` (" -t" appended when the tray is disabled). Any
// failure ends it silently; the running copy keeps running. [window thread]
void startApp(const std::string& verb, const std::string& arguments);

}  // namespace tolm
