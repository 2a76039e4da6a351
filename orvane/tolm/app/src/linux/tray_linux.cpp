// The tray as a StatusNotifierItem: libayatana-appindicator3 with GTK, both only on the tray's own
// thread (GTK is not thread-safe; other threads only queue an idle call to end its loop).

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <list>
#include <random>
#include <string>
#include <thread>

#include "app/tray.h"
#include "platform/known_folders.h"
#include "tray_icon.h"

namespace tolm {

namespace {

constexpr const char* kIndicatorId = "quiral-tolm";
constexpr const char* kIconName = "tolm";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr int kBusCallTimeoutMs = 2000;

// Whether a tray host runs: a StatusNotifierWatcher owns its name on the session bus.
bool TrayHostPresent() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error);
    bool present = false;
    if (reply != nullptr) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        present = owned != FALSE;
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return present;
}

gboolean QuitLoop(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

void RunClicked(GtkMenuItem*, gpointer clicked) {
    (*static_cast<std::function<void()>*>(clicked))();
}

class LinuxTray final : public Tray {
  public:
    ~LinuxTray() override {
        Quit();
        Join();
    }

    bool Start(std::function<void()> ready) override {
        std::promise<bool> started;
        std::future<bool> verdict = started.get_future();
        thread_ = std::thread([this, &started, ready = std::move(ready)] {
            // gtk_init_check, never gtk_init: without a display it answers false instead of ending
            // the process.
            if (!gtk_init_check(nullptr, nullptr) || !TrayHostPresent() || !WriteIcon()) {
                started.set_value(false);
                return;
            }
            started.set_value(true);
            Loop(ready);
        });
        const bool ok = verdict.get();
        if (!ok) Join();
        return ok;
    }

    void SetIcon() override {
        app_indicator_set_icon_theme_path(indicator_, iconFolder_.c_str());
        app_indicator_set_icon_full(indicator_, kIconName, tooltip_.c_str());
    }
    void SetTooltip(const std::string& tooltip) override {
        tooltip_ = tooltip;
        app_indicator_set_title(indicator_, tooltip.c_str());
    }
    void AddItem(const std::string& text, const std::string& tooltip,
                 std::function<void()> clicked) override {
        GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
        gtk_widget_set_tooltip_text(item, tooltip.c_str());
        handlers_.push_back(std::move(clicked));
        g_signal_connect(item, "activate", G_CALLBACK(RunClicked), &handlers_.back());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    void AddSeparator() override {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    }
    // A StatusNotifierItem host opens the menu on a left click; the indicator reports no click.
    void SetLeftClick(std::function<void()>) override {}

    void Quit() override {
        if (!thread_.joinable() || quit_.exchange(true)) return;
        g_idle_add(QuitLoop, nullptr);
    }
    void Join() override {
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        if (!iconFolder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(iconFolder_, ignored);
            iconFolder_.clear();
        }
    }

  private:
    void Loop(const std::function<void()>& ready) {
        indicator_ = app_indicator_new(kIndicatorId, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        menu_ = gtk_menu_new();
        ready();
        gtk_widget_show_all(menu_);
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        gtk_main();
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
        indicator_ = nullptr;
        gtk_widget_destroy(menu_);
        menu_ = nullptr;
    }

    // The indicator takes its icon by name from a folder: the compiled-in image goes into a new
    // folder of the user's temporary folder for the tray's lifetime.
    bool WriteIcon() {
        const auto temp = platform::userTempFolder();
        if (!temp) return false;
        std::mt19937_64 random(std::random_device{}());
        std::filesystem::path folder = *temp / ("tolmtray" + std::to_string(random()));
        std::error_code error;
        if (!std::filesystem::create_directory(folder, error)) return false;
        iconFolder_ = folder.string();
        const std::string file = (folder / (std::string(kIconName) + ".png")).string();
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (out == nullptr) return false;
        const bool written = std::fwrite(kTrayIconPng, 1, kTrayIconPngSize, out) == kTrayIconPngSize;
        return std::fclose(out) == 0 && written;
    }

    std::thread thread_;
    std::atomic<bool> quit_{false};
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::string tooltip_;
    std::string iconFolder_;
    std::list<std::function<void()>> handlers_;  // a list: the signals hold their addresses
};

}  // namespace

std::unique_ptr<Tray> NewSystemTray() {
    return std::make_unique<LinuxTray>();
}

}  // namespace tolm
