/*
 * Connects the page's "go_*" functions to the stores, the shell, the log and the service status.
 * NewWebView binds the window's own functions first, then builds the WebView, gives it to the
 * device store and binds the page functions, whose callbacks keep using the object's members for
 * as long as the window can call them. Work from other threads reaches the page through Dispatch
 * and DispatchEval, which queue it on the window. MainWindowSlot guards the pointer that such
 * callers share, so it has to be cleared before the WebView is destroyed.
 */
#include "bindings/web_view.h"

#include <cctype>
#include <utility>

#include "bindings/service_status.h"
#include "console_text.h"
#include "devices/devices.h"
#include "page_json.h"
#include "parameters/file_config.h"
#include "parameters/settings_store.h"
#include "platform/elevation.h"
#include "platform/error_text.h"
#include "platform/shell_execute.h"
#include "plog/plog.h"
#include "plog/severity.h"

namespace tolm {

namespace {

using webview::Error;
using webview::Json;
using webview::Variadic;

// The answer of a bound function that can fail: the value and the error travel together, and an
// empty Error means success.
template <class T>
using Answer = std::pair<T, Error>;

// A status that tests true is a failure here, so its text becomes the error; otherwise the Error
// stays empty.
Error ErrorOf(const winregistry::Status& status) {
    return status ? Error(status->text()) : Error();
}

// Trailing line breaks are cut so that the text fits in a one-line message. If nothing remains,
// the number is shown instead: code 1234 without a text gives "error 1234".
std::string ShellErrorText(std::uint32_t code) {
    std::string text = platform::windowsErrorText(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : text;
}

bool IsWebAddress(const std::string& url) {
    const auto starts = [&](std::string_view prefix) {
        if (url.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
        return true;
    };
    return starts("http://") || starts("https://");
}

// Binds the window's own functions and installs the start-up script.
void BindWindowFunctions(webview::WebView& window, const WebViewOptions& options) {
    // Makes one handler per severity. The page's text is passed as an argument of "%s" and not as
    // the format itself, so a percent sign in it is printed as it stands.
    const auto console = [](plog::Severity severity) {
        return [severity](Variadic<Json> values) {
            plog::Level(severity, "[WEBVIEW] %s", ConsoleText(values.values).c_str());
        };
    };
    window.Bind("go_console_error", console(logcore::kError));
    window.Bind("go_console_warn", console(logcore::kWarn));
    window.Bind("go_console_log", console(logcore::kInfo));
    window.Bind("go_isElevated", [] { return platform::isElevated(); });
    // The callback keeps its own copy of startApp: `options` is a reference to NewWebView's
    // parameter, which is moved from right after this function and gone once NewWebView returns.
    window.Bind("go_StartAsAdmin", [startApp = options.startApp] {
        if (startApp) startApp("runas", "");
    });
    window.Init(std::string(kStartupScript));
}

}  // namespace

// The page's constant and console functions; the page's own console functions stay as they are.
const std::string_view kStartupScript = R"js(
const GO_EMBEDED_APP = true;
console.goerror = function (...args) { return window.go_console_error(args); };
console.gowarn = function (...args) { return window.go_console_warn(args); };
console.golog = function (...args) { return window.go_console_log(args); };
)js";

// Keeps just the error number of the platform call's result, which the callers compare with 0.
Shell SystemShell() {
    return [](const std::string& verb, const std::string& file, const std::vector<std::string>& arguments) {
        return platform::shellExecute(verb, file, arguments).error;
    };
}

std::string ServiceRunningScript(bool running) {
    return std::string("document.ServiceRunning(") + (running ? "true" : "false") + ");";
}

// The product texts are copied, so `product` may go after construction, while the three stores are
// held by reference and are used by later page calls.
WebView::WebView(std::unique_ptr<webview::WebView> window, devices::DeviceManager& devices,
                 parameters::ParametersManager& parametersManager,
                 parameters::UserParametersManager& userParametersManager, const ProductInfo& product,
                 WebViewOptions options)
    : window_(std::move(window)),
      devices_(devices),
      parametersManager_(parametersManager),
      userParametersManager_(userParametersManager),
      productname_(product.AppName),
      version_(product.Version),
      logname_(product.EventSource),
      options_(std::move(options)) {
    // Filling in the default here lets the bound functions call options_.shell without testing it
    // first; an empty std::function would throw when called.
    if (!options_.shell) options_.shell = SystemShell();
}

// The window is closed first, then the store's pointer to this object is cleared, so that the
// store is not left with a dangling one.
WebView::~WebView() {
    Close();
    devices_.SetWebView(nullptr);
}

// The callbacks capture `this` or the store by reference, so they are valid only while this object
// and the stores live. Store results are turned into an Answer or an Error, which keeps registry
// status types away from the page.
void WebView::BindPageFunctions() {
    webview::WebView& w = *window_;
    devices::DeviceManager& store = devices_;
    w.Bind("go_getDevicesCount", [&store] { return store.GetDevicesCount(); });
    // The page form: a stored password shows as the hidden marker, never as its stored-secret text.
    w.Bind("go_getDeviceAt", [&store](int position) {
        // The value is converted even when the lookup failed; the page has to look at the error
        // before using the record.
        auto found = store.GetDeviceAt(position);
        return Answer<devices::WebDevice>{devices::toWeb(found.value), ErrorOf(found.error)};
    });
    w.Bind("go_getDevice", [&store](const std::string& id) {
        auto found = store.GetDevice(id);
        return Answer<devices::WebDevice>{devices::toWeb(found.value), ErrorOf(found.error)};
    });
    w.Bind("go_getAllDevices", [&store] { return store.GetAllWebDevices(); });
    w.Bind("go_removeDevice", [&store](const std::string& id) { return ErrorOf(store.RemoveDevice(id)); });
    w.Bind("go_removeAllDevices", [&store] { return ErrorOf(store.RemoveAllDevices()); });
    w.Bind("go_addDevice", [&store](const devices::WebDevice& form) {
        // The guard is held until the callback returns, so it covers both the add and the building
        // of the answer from its result.
        devices::RegistryLockGuard locked(store);
        auto added = store.AddWebDevice(form);
        return Answer<devices::WebDevice>{added.value, ErrorOf(added.error)};
    });
    w.Bind("go_updateDevice", [&store](const devices::WebDevice& form) {
        auto updated = store.UpdateWebDevice(form);
        return Answer<devices::WebDevice>{updated.value, ErrorOf(updated.error)};
    });
    w.Bind("go_getAllParameters", [this] { return parametersManager_.GetAllWebParameters(); });
    w.Bind("go_getUserAllParameters", [this] { return userParametersManager_.GetAllParameters(); });
    w.Bind("go_setAllParameters", [this](const parameters::WebParameters& form) {
        return ErrorOf(parametersManager_.SetAllWebParameters(form));
    });
    w.Bind("go_setUserAllParameters", [this](const parameters::UserParameters& record) {
        return ErrorOf(userParametersManager_.SetAllParameters(record));
    });
    w.Bind("go_openDevice", [this](int port) {
        // The device's page is opened on the loopback address with the given port. The port is not
        // checked against the stored devices here.
        const std::uint32_t code = options_.shell("open", "http://127.0.0.1:" + std::to_string(port), {});
        return code == 0 ? Error() : Error(ShellErrorText(code));
    });
    // Only web addresses: the shell would run a program, or open a local file, for other schemes.
    w.Bind("go_openBrower", [this](const std::string& url) {
        if (!IsWebAddress(url)) return Error("only http and https addresses are opened: " + url);
        const std::uint32_t code = options_.shell("open", url, {});
        return code == 0 ? Error() : Error(ShellErrorText(code));
    });
    w.Bind("go_openEventViewer", [this] { OpenEventViewer(logname_, options_.shell); });
    w.Bind("go_getServiceRunning", [this] {
        // The lock covers both the null test and the read, so SetServiceStatus cannot replace the
        // pointer between them.
        std::lock_guard lock(statusMutex_);
        return serviceStatus_ != nullptr && serviceStatus_->IsRunning();
    });
    w.Bind("go_setTheme", [this](const std::string& theme) {
        // Changes the record in memory only; nothing is written to disk at this point.
        if (fileConfig_ != nullptr) fileConfig_->UserParam.Theme = theme;
    });
    w.Bind("go_setRefreshRate", [this](std::int32_t rate) {
        if (fileConfig_ != nullptr) fileConfig_->UserParam.RefreshRate = rate;
    });
}

void WebView::Dispatch(std::function<void()> function) {
    window_->Dispatch(std::move(function));
}

// The script is moved into the queued function, since it runs after this call may have returned.
// The function also captures `this`, so the object must still exist when the window runs it.
void WebView::DispatchEval(std::string script) {
    window_->Dispatch([this, script = std::move(script)] { window_->Eval(script); });
}

void WebView::Eval(const std::string& script) {
    window_->Eval(script);
}

void WebView::Init(const std::string& script) {
    window_->Init(script);
}

void WebView::Navigate(const std::string& url) {
    window_->Navigate(url);
}

void WebView::Run() {
    window_->Run();
}

void WebView::SetSize(std::int32_t width, std::int32_t height, webview::Hint hint) {
    window_->SetSize(width, height, hint);
}

void WebView::SetTitle(const std::string& title) {
    window_->SetTitle(title);
}

void WebView::Terminate() {
    window_->Terminate();
}

void WebView::Destroy() {
    window_->Destroy();
}

void* WebView::Window() {
    return window_->Window();
}

windowstools::IMainWindow& WebView::MainWindow() {
    return window_->MainWindow();
}

// The destructor calls this again after an explicit Close, so Terminate and Destroy can each be
// called twice on the same window.
void WebView::Close() {
    Terminate();
    Destroy();
}

void WebView::SetServiceStatus(std::shared_ptr<const windowstools::ServiceStatus> status) {
    std::lock_guard lock(statusMutex_);
    serviceStatus_ = std::move(status);
}

std::unique_ptr<WebView> NewWebView(std::unique_ptr<webview::WebView> window, devices::DeviceManager& devices,
                                    parameters::ParametersManager& parametersManager,
                                    parameters::UserParametersManager& userParametersManager,
                                    const ProductInfo& product, WebViewOptions options) {
    // Must come before the construction below, which moves both `window` and `options` away.
    BindWindowFunctions(*window, options);
    std::unique_ptr<WebView> view(new WebView(std::move(window), devices, parametersManager,
                                              userParametersManager, product, std::move(options)));
    // The store gets its web view before the page functions are bound, so a store call made from
    // the page already finds it set.
    devices.SetWebView(view.get());
    view->BindPageFunctions();
    return view;
}

std::unique_ptr<WebView> NewWebView(devices::DeviceManager& devices,
                                    parameters::ParametersManager& parametersManager,
                                    parameters::UserParametersManager& userParametersManager,
                                    const ProductInfo& product, WebViewOptions options, std::string* error) {
    // On failure `options` and the stores are left untouched, and the device store is not given a
    // web view.
    auto window = webview::NewWindow(false, nullptr, error);
    if (!window) return nullptr;
    return NewWebView(std::move(window), devices, parametersManager, userParametersManager, product,
                      std::move(options));
}

// Waits for a DispatchEval in progress on another thread. Once Set(nullptr) has returned, no
// caller can still be using the old pointer through this slot.
void MainWindowSlot::Set(WebView* view) {
    std::lock_guard lock(mutex_);
    view_ = view;
}

// The lock is held during the handover, not just while the pointer is read; otherwise the view
// could be cleared and destroyed between the test and the call. With no view the script is
// dropped, not kept for later.
void MainWindowSlot::DispatchEval(std::string script) {
    std::lock_guard lock(mutex_);
    if (view_ != nullptr) view_->DispatchEval(std::move(script));
}

}  // namespace tolm
