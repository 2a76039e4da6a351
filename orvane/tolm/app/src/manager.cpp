/*
 * Builds the program's parts in order of dependence, runs the window's loop and takes the parts
 * down again. Tolmmain creates the temporary folder, the stores, the local server and then the
 * window, which loads its page from that server; a failed step returns 1 and leaves the clean-up
 * to destructors. Other threads reach the window through Application, which keeps the pointer
 * under a mutex and queues work for the window thread. startApp is called from outside this
 * sequence and finds the state it needs in Program().
 */
#include "app/manager.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "bindings/service_status.h"
#include "devices/devices.h"
#include "parameters/file_config.h"
#include "parameters/settings_store.h"
#include "platform/dynlib.h"
#include "platform/environment.h"
#include "platform/known_folders.h"
#include "platform/shell_execute.h"
#include "platform/utf8_path.h"
#include "platform/window_finder.h"
#include "platform/elevation.h"
#include "plog/plog.h"
#include "tolmserver/http_server.h"
#include "windowstools/access_grant.h"
#include "windowstools/service_status.h"

namespace tolm {

namespace {

constexpr std::string_view kTempFolderPrefix = "tolm";
constexpr int kTempFolderAttempts = 100;

// What startApp needs of the running program.
struct ProgramState {
    // Guards both fields. startApp holds it through its save, so the teardown cannot take the file
    // config away in the middle.
    std::mutex mutex;
    FileConfig* fileConfig = nullptr;
    bool disabletray = false;
};

ProgramState& Program() {
    static ProgramState state;
    return state;
}

// A start-up failure on the standard error output: date, time and the error text.
void ReportError(const std::string& error) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
    std::fprintf(stderr, "%s %s\n", stamp, error.c_str());
    std::fflush(stderr);
}

// The web view's data folder: a new folder "tolm" + random digits in the user's temporary folder,
// removed with everything in it when the object goes.
class TempFolder {
  public:
    // A name that already exists makes create_directory return false without an error code, so
    // another random name is tried, up to 100 times. A real error, such as a missing parent
    // folder, would hit each name alike and ends the loop at once. The message gets a reason only
    // in that second case.
    static std::optional<TempFolder> Create(std::string* error) {
        const auto temp = platform::userTempFolder();
        if (!temp) {
            *error = "no temporary folder";
            return std::nullopt;
        }
        std::mt19937_64 random(std::random_device{}());
        std::error_code code;
        for (int attempt = 0; attempt < kTempFolderAttempts; ++attempt) {
            std::filesystem::path path = *temp / (std::string(kTempFolderPrefix) + std::to_string(random()));
            if (std::filesystem::create_directory(path, code)) return TempFolder(std::move(path));
            if (code) break;
        }
        *error = "cannot create a temporary folder in " + platform::utf8FromPath(*temp) +
                 (code ? ": " + code.message() : std::string());
        return std::nullopt;
    }
    // Empties the source's path, so that the moved-from object's destructor does not delete the
    // folder that the new object now owns.
    TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempFolder& operator=(TempFolder&&) = delete;
    ~TempFolder() { Remove(); }

    void Remove() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        path_.clear();
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

class PageServer final : public LocalServer {
  public:
    explicit PageServer(std::unique_ptr<ServerHandler> server) : server_(std::move(server)) {}
    std::string Address() const override { return server_->Address(); }
    void Close() override { server_->Close(); }

  private:
    std::unique_ptr<ServerHandler> server_;
};

std::string WithoutLineFeeds(std::string text) {
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

// Splits at spaces only and drops empty words: "a  b -t" gives "a", "b" and "-t". Quotes have no
// meaning here, so an argument that contains a space comes out as several words.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ') {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has an unspecified value; clearing it makes the next word start
            // empty.
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

}  // namespace

void Application::InitWebView(webview::WebView* wb, bool trayEnabled, bool minimize) {
    bool close = false;
    {
        std::lock_guard lock(mutex_);
        wb_ = wb;
        // Read under the same lock that publishes the window. The rest runs unlocked, because
        // Close below takes this mutex again and it is not recursive.
        close = closeRequested_;
    }
    if (wb == nullptr) return;
    windowstools::IMainWindow& window = wb->MainWindow();
    // With a close already pending, the window is neither hidden nor set to hide on close, so the
    // request really ends the program.
    if (trayEnabled && !close) {
        window.Procedure().SetMinimizeOnClose(true);
        if (minimize) window.HideWindow();
        window.Procedure().InstallMinimizeOnClose([wb] { wb->MainWindow().HideWindow(); });
    }
    if (close) Close();
}

void Application::ClearWebView() {
    std::lock_guard lock(mutex_);
    wb_ = nullptr;
}

// Checks the window twice: here, so the caller learns whether there is one, and again when the
// queued function runs, because the window may have been cleared in between. The mutex is held
// while queueing, so ClearWebView cannot slip in between the check and the call; the window's own
// Dispatch must therefore not run the function inline.
bool Application::Dispatch(std::function<void(webview::WebView&)> work) {
    std::lock_guard lock(mutex_);
    if (wb_ == nullptr) return false;
    // The window is cleared on its own thread, so a function that runs there still finds it.
    webview::WebView* wb = wb_;
    wb_->Dispatch([this, wb, work = std::move(work)] {
        {
            std::lock_guard inner(mutex_);
            if (wb_ != wb) return;
        }
        // Runs without the lock, so the work may itself call back into Application.
        work(*wb);
    });
    return true;
}

void Application::ShowWebView() {
    Dispatch([](webview::WebView& wb) { wb.MainWindow().ShowWindow(); });
}

void Application::SetForegroundWindow() {
    Dispatch([](webview::WebView& wb) { wb.MainWindow().SetForegroundWindow(); });
}

void Application::BringForward() {
    Dispatch([](webview::WebView& wb) {
        windowstools::IMainWindow& window = wb.MainWindow();
        if (window.IsWindowMinimize()) window.RestoreWindow();
        if (!window.IsWindowVisible()) window.ShowWindow();
        window.SetForegroundWindow();
    });
}

void Application::Close() {
    const bool dispatched = Dispatch([](webview::WebView& wb) {
        windowstools::IMainWindow& window = wb.MainWindow();
        // Comes before the close request, which would otherwise only hide the window.
        window.Procedure().SetMinimizeOnClose(false);
        window.CloseWindow();
    });
    if (!dispatched) {
        std::lock_guard lock(mutex_);
        // Kept for InitWebView, which carries the close out once there is a window.
        closeRequested_ = true;
    }
}

void Application::Eval(const std::string& script) {
    Dispatch([script](webview::WebView& wb) { wb.Eval(script); });
}

Application& TheApplication() {
    static Application application;
    return application;
}

void SetupLogging(const Options& options) {
    plog::Init(LogSeverity(options));
}

ManagerParts DefaultManagerParts() {
    ManagerParts parts;
    parts.newWebView = [](Stores& stores, const ProductInfo& product, std::string* error) {
        WebViewOptions options;
        options.startApp = startApp;
        return NewWebView(stores.devices, stores.parameters, stores.userParameters, product,
                          std::move(options), error);
    };
    parts.runServer = [](Stores& stores, const ProductInfo& product, const FileConfig& fileConfig,
                         std::string* error) -> std::unique_ptr<LocalServer> {
        const DataProvider page = MakeDataProvider(product, fileConfig.UserParam, platform::isElevated());
        // Turns an exception into the null result and error text that Tolmmain checks for.
        try {
            return std::make_unique<PageServer>(runServer(stores.devices, page));
        } catch (const std::exception& e) {
            *error = e.what();
            return nullptr;
        }
    };
    parts.watchService = [](const ProductInfo& product, WebView& wb) -> std::function<void()> {
        // The receiver outlives the watch: the stop function holds it until it has stopped.
        auto receiver = std::make_shared<tolmServiceStatus>(&wb);
        windowstools::StopFunction stop = windowstools::NotifyServiceStatus(product.ServiceName, *receiver);
        // The receiver holds a plain pointer to the window, so this function must be called before
        // the window is destroyed; Tolmmain does so first in its teardown.
        return [receiver, stop = std::move(stop)] { stop(); };
    };
    return parts;
}

int Tolmmain(ProductInfo product, const Options& options, ManagerParts parts) {
    SetupLogging(options);
    plog::Verbose("Starting...");

    std::string error;
    // Declared before the stores, the server and the window, so that on an early return the folder
    // is removed after all of them are gone.
    std::optional<TempFolder> temp = TempFolder::Create(&error);
    if (!temp) {
        ReportError(error);
        return 1;
    }
    // Without the grant the browser uses the folder with the rights it has: the result is ignored.
    windowstools::Add_DACL_CurrentUser(temp->path(),
                                       windowstools::kGenericRead | windowstools::kGenericWrite);
    platform::setEnvironment("WEBVIEW2_DATA_FOLDER", platform::utf8FromPath(temp->path()));

    Application& application = TheApplication();
    // The change callbacks of both stores can be set up before the window exists: Eval does
    // nothing until InitWebView has run, and nothing again after ClearWebView. They capture the
    // program-wide Application, which outlives the stores.
    std::unique_ptr<devices::DeviceManager> devices = devices::NewDriverDeviceManager(
        product.RegistryKey, [&application] { application.Eval("document.ReloadDevices()"); },
        product.ServiceProgram);
    auto parameters = parameters::NewParametersManager(
        product.RegistryKey, [&application] { application.Eval("document.ReloadParameters();"); });
    if (!parameters.store) {
        ReportError(parameters.error ? parameters.error->text() : std::string("no settings store"));
        return 1;
    }
    auto userParameters = parameters::NewUserParametersManager(product.RegistryKey, {});
    if (!userParameters.store) {
        ReportError(userParameters.error ? userParameters.error->text() : std::string("no settings store"));
        return 1;
    }
    Stores stores{*devices, *parameters.store, *userParameters.store};

    FileConfig fileConfig;
    fileConfig.Initialize(product.AppName);

    // Started before the window because its address, with the port chosen by the system, goes into
    // the page's URL.
    std::unique_ptr<LocalServer> server = parts.runServer(stores, product, fileConfig, &error);
    if (!server) {
        plog::Level(logcore::kFatal, "%s", error.c_str());
        return 1;
    }
    const std::string address = server->Address();

    std::unique_ptr<WebView> wb = parts.newWebView(stores, product, &error);
    if (!wb) {
        ReportError(error);
        return 1;
    }

    const auto appData = platform::userAppDataFolder();
    std::error_code folderError;
    if (!appData) plog::Fatal("Failed to create directory %s", "no application-data folder");
    const std::filesystem::path folder = *appData / "QUIRAL" / platform::pathFromUtf8(product.AppName);
    std::filesystem::create_directories(folder, folderError);
    if (folderError) {
        plog::Level(logcore::kFatal, "Failed to create directory %s", folderError.message().c_str());
        return 1;
    }

    fileConfig.HandleWindowSizePos(wb->MainWindow());
    {
        // Filled in before the page is loaded, since the page's functions can lead to startApp.
        std::lock_guard lock(Program().mutex);
        Program().fileConfig = &fileConfig;
        Program().disabletray = options.disabletray;
    }
    application.InitWebView(&wb->window(), !options.disabletray, options.minimize);
    // The same text serves as window title and as registration name. A line feed becomes a space,
    // so "A\nB" is shown and registered as "A B".
    const std::string title = WithoutLineFeeds(product.Title);
    wb->SetTitle(title);
    wb->SetFileConfig(&fileConfig);
    // A second copy finds the window by its title (Linux: through this registration).
    auto registration = std::make_unique<platform::WindowTitleRegistration>(
        title, [&application] { application.BringForward(); });

    std::function<void()> stopWatch;
    if (parts.watchService) stopWatch = parts.watchService(product, *wb);

    wb->Navigate("http://" + address + "/index.html");
    // Blocks until the window's loop ends; everything below is teardown.
    wb->Run();

    // Teardown: nothing that runs on another thread may reach the window once it closes.
    if (stopWatch) stopWatch();
    registration.reset();
    devices->LockRegistry();
    parameters.store->Close();
    userParameters.store->Close();
    {
        // From here on startApp skips its save, so it cannot reach the file config once this
        // function has returned.
        std::lock_guard lock(Program().mutex);
        Program().fileConfig = nullptr;
    }
    // Comes before the window is closed and destroyed: functions still queued for it then find no
    // window and return without touching it.
    application.ClearWebView();
    wb->Close();
    wb.reset();
    server->Close();
    // A failed save is logged but does not change the exit code.
    if (const auto saveError = fileConfig.Save()) plog::Level(logcore::kError, "%s", saveError->c_str());
    // Waits until the window is destroyed, since the browser keeps its data in this folder.
    temp->Remove();
    platform::setEnvironment("WEBVIEW2_DATA_FOLDER", std::nullopt);
    plog::Verbose("End...");
    return 0;
}

void startApp(const std::string& verb, const std::string& arguments) {
    bool disabletray = false;
    {
        std::lock_guard lock(Program().mutex);
        // The result is ignored: a failed save does not stop the new copy from being started.
        if (Program().fileConfig != nullptr) Program().fileConfig->Save();
        disabletray = Program().disabletray;
    }
    const std::string program = platform::executablePath();
    const auto folder = platform::currentFolder();
    if (program.empty() || !folder) return;
    // The leading space keeps the option a word of its own: "-v" becomes "-v" and "-t", and empty
    // arguments become just "-t".
    const std::vector<std::string> words = Words(disabletray ? arguments + " -t" : arguments);
    platform::shellExecute(verb, program, words, platform::utf8FromPath(*folder));
}

}  // namespace tolm
