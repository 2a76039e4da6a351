// The system's tray: Windows shows its icon from a thread of its own and ends it; Linux without a
// display reports that there is no tray, so that the manager runs without one.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "app/entry.h"
#include "app/tray.h"
#include "platform/environment.h"

namespace {

TEST(SystemTray, StartsFillsAndEndsOrReportsNone) {
#ifdef _WIN32
    auto tray = tolm::NewSystemTray();
    std::atomic<bool> ready{false};
    ASSERT_TRUE(tray->Start([&] {
        tolm::OnSystrayReady(*tray, "Tray test");
        ready = true;
    }));
    tray->Quit();
    tray->Join();
    EXPECT_TRUE(ready);
    tray->Quit();  // a second end does nothing
#else
    const auto display = platform::getEnvironment("DISPLAY");
    const auto wayland = platform::getEnvironment("WAYLAND_DISPLAY");
    platform::setEnvironment("DISPLAY", std::nullopt);
    platform::setEnvironment("WAYLAND_DISPLAY", std::nullopt);
    auto tray = tolm::NewSystemTray();
    bool ran = false;
    EXPECT_FALSE(tray->Start([&] { ran = true; }));
    EXPECT_FALSE(ran);
    tray->Quit();
    tray->Join();
    platform::setEnvironment("DISPLAY", display);
    platform::setEnvironment("WAYLAND_DISPLAY", wayland);
#endif
}

}  // namespace
