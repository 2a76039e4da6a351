/*
 * Settles options, title, lock and tray before the main sequence runs, and undoes them after it.
 * RunProgram blocks in tolmmain for the program's whole working life, while the tray's handlers
 * and the signal handler run on other threads. These reach the window through TheApplication, so
 * they may fire before the window exists or after it is gone. On the way out the signal handler
 * goes first, then the tray, then the lock.
 */
#include "app/entry.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "app/manager.h"
#include "app/single_instance.h"
#include "platform/console.h"
#include "platform/elevation.h"

namespace tolm {

namespace {

constexpr const char* kTitle = "QUIRAL VELDOR.NX (Driver Mode)";
constexpr const char* kAdministrator = " - Administrator";

// Set once the tray's ready handler has finished, so that the tray is never ended half set up.
class ReadyFlag {
  public:
    void Set() {
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        changed_.notify_all();
    }
    // The flag never goes back to false, so a Wait that starts after Set returns at once.
    void Wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return ready_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
};

// Fills in the first "%s" only: "Open %s" becomes "Open QUIRAL VELDOR.NX (Driver Mode)", and text
// without the mark comes back unchanged.
std::string Replace(std::string text, const std::string& title) {
    const auto at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, title);
    return text;
}

}  // namespace

std::string TitleFor(bool elevated) {
    return elevated ? std::string(kTitle) + kAdministrator : std::string(kTitle);
}

void OnSystrayReady(Tray& tray, const std::string& title) {
    tray.SetIcon();
    tray.SetTooltip(title);
    auto open = [] {
        TheApplication().ShowWebView();
        TheApplication().SetForegroundWindow();
    };
    tray.AddItem("Open", Replace("Open %s", title), open);
    tray.AddSeparator();
    // The handler keeps a reference to the tray, so the tray must outlive its menu.
    tray.AddItem("Close", Replace("Close %s", title), [&tray] {
        TheApplication().Close();
        tray.Quit();
    });
    tray.SetLeftClick(open);
}

EntryParts DefaultEntryParts() {
    EntryParts parts;
    parts.tolmmain = [](ProductInfo product, const Options& options) {
        return Tolmmain(std::move(product), options);
    };
    return parts;
}

int RunProgram(const std::vector<std::string>& arguments, EntryParts parts) {
    ParsedOptions parsed = ParseOptions(arguments);
    if (parsed.exit) {
        std::fputs(parsed.output.c_str(), stdout);
        std::fputs(parsed.error.c_str(), stderr);
        std::fflush(stdout);
        return parsed.exitCode;
    }
    Options options = parsed.options;

    const bool elevated = platform::isElevated();
    ProductInfo product = builtInProductInfo();
    product.Title = TitleFor(elevated);
    // Must come before the tray decision below and before the main sequence, which both read it:
    // an elevated copy runs without a tray whatever the arguments said.
    if (elevated) options.disabletray = true;

    std::string error;
    // The title is settled by now because a second copy looks for the first copy's window by it.
    switch (CreateSingleInstance(LockName(elevated), product.Title, &error)) {
        case InstanceOutcome::kTaken:
            break;
        case InstanceOutcome::kHandedOver:
            return 0;
        case InstanceOutcome::kFailed:
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
    }

    std::shared_ptr<Tray> tray;
    ReadyFlag ready;
    if (!options.disabletray) {
        tray = parts.newTray();
        const std::string title = product.Title;
        Tray* trayPointer = tray.get();
        if (!tray->Start([trayPointer, title, &ready] {
                OnSystrayReady(*trayPointer, title);
                ready.Set();
            })) {
            // No tray can show here: the manager runs as without one.
            tray.reset();
            options.disabletray = true;
        }
    }
    // Ended by a signal (Linux SIGTERM, SIGINT), the manager ends as through the tray's "Close".
    // The handler holds the tray: a call still running when it is removed finds it alive.
    platform::setConsoleControlHandler([tray](platform::ConsoleControl control) {
        if (control != platform::ConsoleControl::kInterrupt && control != platform::ConsoleControl::kShutdown)
            return false;
        TheApplication().Close();
        if (tray) tray->Quit();
        return true;
    });

    const int code = parts.tolmmain(product, options);

    platform::setConsoleControlHandler(nullptr);
    if (tray) {
        // Start may return before the ready handler has run, and that handler uses the local flag.
        // Waiting and then joining keeps the flag alive until the tray thread is done with it.
        ready.Wait();
        tray->Quit();
        tray->Join();
    }
    ReleaseSingleInstance();
    return code;
}

}  // namespace tolm
