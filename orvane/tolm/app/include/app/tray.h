#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The manager's tray icon with its menu. The tray runs its own loop on a thread of its own; its
// handlers run there. Windows: a notification-area icon (Shell_NotifyIcon) on a hidden window of
// that thread. Linux: a StatusNotifierItem (libayatana-appindicator3) with GTK on that thread.

namespace tolm {

class Tray {
  public:
    virtual ~Tray() = default;

    // Starts the tray's thread; `ready` runs there first, to fill the icon and its menu, then the
    // tray's loop. False when no tray can be shown here (Linux: no display, or no tray host on the
    // session bus): then nothing runs and the manager goes on without a tray. [start-up thread]
    virtual bool Start(std::function<void()> ready) = 0;

    // [tray thread, inside `ready`] The manager's icon and its tooltip.
    virtual void SetIcon() = 0;
    virtual void SetTooltip(const std::string& tooltip) = 0;
    // A menu item; `clicked` runs on the tray thread.
    virtual void AddItem(const std::string& text, const std::string& tooltip,
                         std::function<void()> clicked) = 0;
    virtual void AddSeparator() = 0;
    // A left click on the icon (where the tray host reports one: a StatusNotifierItem host opens
    // the menu instead).
    virtual void SetLeftClick(std::function<void()> clicked) = 0;

    // [any-thread] Ends the tray's loop; later calls do nothing. Returns at once.
    virtual void Quit() = 0;
    // Waits until the tray's thread has ended (after Quit); nothing when it never started.
    // [start-up thread]
    virtual void Join() = 0;
};

// The system's tray.
std::unique_ptr<Tray> NewSystemTray();

// A tray for tests: no icon anywhere; it records what the manager put in it and lets a test click
// its items as the tray thread would (from the test's thread).
class FakeTray final : public Tray {
  public:
    struct Item {
        std::string text;  // empty for a separator
        std::string tooltip;
        std::function<void()> clicked;
    };

    explicit FakeTray(bool available = true) : available_(available) {}

    bool Start(std::function<void()> ready) override;
    void SetIcon() override { iconSet_ = true; }
    void SetTooltip(const std::string& tooltip) override { tooltip_ = tooltip; }
    void AddItem(const std::string& text, const std::string& tooltip,
                 std::function<void()> clicked) override {
        items_.push_back({text, tooltip, std::move(clicked)});
    }
    void AddSeparator() override { items_.push_back({}); }
    void SetLeftClick(std::function<void()> clicked) override { leftClick_ = std::move(clicked); }
    void Quit() override;
    void Join() override {}

    // Runs the item's handler; false when there is no item with that text.
    bool Click(const std::string& text);
    void LeftClick() {
        if (leftClick_) leftClick_();
    }

    bool started() const { return started_; }
    bool iconSet() const { return iconSet_; }
    const std::string& tooltip() const { return tooltip_; }
    const std::vector<Item>& items() const { return items_; }
    int quits() const;

  private:
    const bool available_;
    bool started_ = false;
    bool iconSet_ = false;
    std::string tooltip_;
    std::vector<Item> items_;
    std::function<void()> leftClick_;
    mutable std::mutex mutex_;
    int quits_ = 0;
};

}  // namespace tolm
