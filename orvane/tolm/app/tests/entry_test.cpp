// The program entry with a fake tray and a stand-in for the main sequence: options, elevation,
// title, the lock each copy takes, the tray's menu and its "Close" path, and the second copy.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/manager.h"
#include "platform/environment.h"
#include "platform/window_finder.h"
#include "webview/fake_kit.h"

namespace {

namespace fs = std::filesystem;

// What names the user's temporary folder (Windows: the first that GetTempPathW reads).
#ifdef _WIN32
constexpr const char* kTempSetting = "TMP";
#else
constexpr const char* kTempSetting = "TMPDIR";
#endif

// A temporary folder of the test's own as the user's temporary folder (where the locks are), and
// the elevation as the case sets it; both restored afterwards.
class EntryTest : public ::testing::Test {
  protected:
    // The folder is worked out before the setting changes, so it lies in the real temporary
    // folder; the random number keeps test processes running side by side apart.
    void SetUp() override {
        std::mt19937_64 random(std::random_device{}());
        temp_ = fs::temp_directory_path() / ("entry-test-" + std::to_string(random()));
        fs::create_directories(temp_);
        savedTemp_ = platform::getEnvironment(kTempSetting);
        savedElevated_ = platform::getEnvironment("QUIRAL_ELEVATED");
        platform::setEnvironment(kTempSetting, temp_.string());
    }
    void TearDown() override {
        // The settings go back before the folder is deleted, so nothing later in the process is
        // pointed at a missing folder. The error code keeps a failed deletion from throwing.
        platform::setEnvironment(kTempSetting, savedTemp_);
        platform::setEnvironment("QUIRAL_ELEVATED", savedElevated_);
        std::error_code ignored;
        fs::remove_all(temp_, ignored);
    }
    void SetElevated(bool elevated) { platform::setEnvironment("QUIRAL_ELEVATED", elevated ? "1" : "0"); }
    // A lock shows up as a file named after it in temp_, so the tests can see from outside whether
    // it is held.
    bool LockExists(const std::string& name) const { return fs::exists(temp_ / (name + ".lock")); }

    fs::path temp_;
    std::optional<std::string> savedTemp_;
    std::optional<std::string> savedElevated_;
};

// The help text must come out with code 0 and leave no trace: neither factory nor main sequence is
// called, and the empty folder shows that no lock file was made.
TEST_F(EntryTest, HelpEndsBeforeTheLockTheTrayAndTheManager) {
    bool ran = false;
    bool trayMade = false;
    tolm::EntryParts parts;
    parts.newTray = [&] {
        trayMade = true;
        return std::make_unique<tolm::FakeTray>();
    };
    parts.tolmmain = [&](tolm::ProductInfo, const tolm::Options&) {
        ran = true;
        return 0;
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(tolm::RunProgram({"-h"}, parts), 0);
    const std::string usage = testing::internal::GetCapturedStdout();
    EXPECT_NE(usage.find("Show help"), std::string::npos) << usage;
    EXPECT_FALSE(ran);
    EXPECT_FALSE(trayMade);
    EXPECT_TRUE(fs::is_empty(temp_));
}

// Each row runs the whole entry once and compares what the main sequence was given with the
// expected title, lock and tray state.
TEST_F(EntryTest, ElevationSettlesTitleTrayAndLock) {
    struct Case {
        bool elevated;
        std::vector<std::string> arguments;
        bool trayAvailable;
        const char* title;
        const char* lock;
        bool trayStarted;
        bool disabletray;
    };
    // An elevated copy gets no tray even where one is available, and its own title and lock name.
    // Without elevation the tray is missing only with "-t" or when there is no tray host.
    const Case cases[] = {
        {false, {}, true, "QUIRAL VELDOR.NX (Driver Mode)", "quiralveldornxdrv", true, false},
        {false, {"-t"}, true, "QUIRAL VELDOR.NX (Driver Mode)", "quiralveldornxdrv", false, true},
        {false, {"-a", "-m"}, true, "QUIRAL VELDOR.NX (Driver Mode)", "quiralveldornxdrv", true, false},
        // No tray host: as with "disabletray".
        {false, {}, false, "QUIRAL VELDOR.NX (Driver Mode)", "quiralveldornxdrv", false, true},
        {true,
         {},
         true,
         "QUIRAL VELDOR.NX (Driver Mode) - Administrator",
         "quiralveldornxdrvvadmin",
         false,
         true},
        {true,
         {"-m"},
         true,
         "QUIRAL VELDOR.NX (Driver Mode) - Administrator",
         "quiralveldornxdrvvadmin",
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "elevated " << c.elevated << " " << ::testing::PrintToString(c.arguments));
        SetElevated(c.elevated);
        // What the tray showed, read while the entry still holds it.
        bool trayStarted = false;
        std::string tooltip;
        // Only observes: the entry owns the tray. It stays null when the entry never asks for one,
        // so it is checked before use.
        tolm::FakeTray* tray = nullptr;
        tolm::EntryParts parts;
        parts.newTray = [&] {
            auto made = std::make_unique<tolm::FakeTray>(c.trayAvailable);
            tray = made.get();
            return made;
        };
        std::optional<tolm::ProductInfo> seen;
        tolm::Options options;
        bool lockHeld = false;
        parts.tolmmain = [&](tolm::ProductInfo product, const tolm::Options& settled) {
            seen = product;
            options = settled;
            // Taken inside the main sequence because the entry gives the lock up afterwards; the
            // check after RunProgram expects the file to be gone.
            lockHeld = LockExists(c.lock);
            // Without a tray host the entry has dropped its tray by now.
            if (tray != nullptr && !settled.disabletray) {
                trayStarted = tray->started();
                EXPECT_TRUE(tray->iconSet());
                tooltip = tray->tooltip();
            }
            // An unusual code, so the comparison below shows that RunProgram passes on the main
            // sequence's result and not a 0 or an error of its own.
            return 7;
        };
        EXPECT_EQ(tolm::RunProgram(c.arguments, parts), 7);
        // Stops the test if the main sequence never ran, as reading the empty optional below would
        // be undefined.
        ASSERT_TRUE(seen);
        // Comparing the whole record shows that elevation changes the title and no other field.
        tolm::ProductInfo expected = tolm::builtInProductInfo();
        expected.Title = c.title;
        EXPECT_EQ(*seen, expected);
        EXPECT_TRUE(lockHeld);
        EXPECT_FALSE(LockExists(c.lock)) << "released at the end";
        EXPECT_EQ(options.disabletray, c.disabletray);
        EXPECT_EQ(trayStarted, c.trayStarted);
        if (c.trayStarted) {
            EXPECT_EQ(tooltip, c.title);
        }
    }
}

// Checks the menu's contents first, then that clicks reach the window through the application
// object, and last that they are harmless once the window has been detached.
TEST_F(EntryTest, TrayMenuOpensAndClosesTheWindow) {
    SetElevated(false);
    tolm::FakeTray tray;
    ASSERT_TRUE(tray.Start([&] { tolm::OnSystrayReady(tray, "Title X"); }));
    ASSERT_EQ(tray.items().size(), 3u);
    EXPECT_EQ(tray.items()[0].text, "Open");
    EXPECT_EQ(tray.items()[0].tooltip, "Open Title X");
    EXPECT_TRUE(tray.items()[1].text.empty()) << "a separator";
    EXPECT_EQ(tray.items()[2].text, "Close");
    EXPECT_EQ(tray.items()[2].tooltip, "Close Title X");

    auto kit = std::make_unique<webview::FakeKit>();
    // The view takes over the kit, so this reference is valid only as long as the view lives.
    webview::FakeKit& fake = *kit;
    webview::WebView view(std::move(kit));
    tolm::Application& application = tolm::TheApplication();
    // The second argument says that the tray is in use, which turns minimise-on-close on; the
    // third asks for no start in the background.
    application.InitWebView(&view, true, false);
    EXPECT_TRUE(fake.Procedure().minimizeOnClose());

    // The tray's thread asks; the window thread (here the loop below) carries it out.
    tray.LeftClick();
    EXPECT_TRUE(tray.Click("Open"));
    EXPECT_TRUE(tray.Click("Close"));
    // Queued after the clicks, so their work is done before the loop ends; without it Run would
    // have nothing to stop it.
    view.Dispatch([&] { view.Terminate(); });
    view.Run();
    // The application object outlives this test while the view does not, so the pointer is taken
    // back before the view is destroyed.
    application.ClearWebView();
    // The left click and "Open" each show the window and bring it forward, and "Close" adds one
    // command: 2 + 2 + 1 = 5.
    EXPECT_EQ(fake.windowCommands(),
              (std::vector<std::string>{"ShowWindow", "SetForegroundWindow", "ShowWindow",
                                        "SetForegroundWindow", "CloseWindow"}));
    EXPECT_FALSE(fake.Procedure().minimizeOnClose())
        << "Close ends the program even with minimise-on-close on";
    // "Close" must also end the tray, and do so once.
    EXPECT_EQ(tray.quits(), 1);

    // Once the window is gone, nothing reaches it.
    tray.LeftClick();
    // Without a window Dispatch returns false and drops the work instead of keeping it for a later
    // window.
    EXPECT_FALSE(application.Dispatch([](webview::WebView&) { ADD_FAILURE() << "ran without a window"; }));
}

// Both passes ask for a minimised start; only the tray setting differs. Without a tray icon a
// hidden window could not be brought back from there, so it is neither hidden nor kept on close.
TEST_F(EntryTest, MinimizeHidesOnlyWithTheTray) {
    for (const bool trayEnabled : {true, false}) {
        auto kit = std::make_unique<webview::FakeKit>();
        webview::FakeKit& fake = *kit;
        webview::WebView view(std::move(kit));
        tolm::TheApplication().InitWebView(&view, trayEnabled, true);
        tolm::TheApplication().ClearWebView();
        // The loop never runs here, so the hide command comes straight from InitWebView.
        EXPECT_EQ(fake.windowCommands(),
                  trayEnabled ? std::vector<std::string>{"HideWindow"} : std::vector<std::string>{});
        EXPECT_EQ(fake.Procedure().minimizeOnClose(), trayEnabled);
        // With the tray, the window's own close only hides it.
        EXPECT_EQ(fake.Procedure().OnClose(), trayEnabled);
    }
}

// A close request that arrives early must be remembered and carried out when the window is
// attached, overriding minimise-on-close.
TEST_F(EntryTest, CloseBeforeTheWindowExistsClosesItOnceItDoes) {
    // An object of its own, so the pending request cannot leak into the shared application used by
    // other tests.
    tolm::Application application;
    application.Close();
    auto kit = std::make_unique<webview::FakeKit>();
    webview::FakeKit& fake = *kit;
    webview::WebView view(std::move(kit));
    application.InitWebView(&view, true, false);
    view.Dispatch([&] { view.Terminate(); });
    view.Run();
    application.ClearWebView();
    EXPECT_EQ(fake.windowCommands(), (std::vector<std::string>{"CloseWindow"}));
    EXPECT_FALSE(fake.Procedure().minimizeOnClose());
}

// The running copy registers its window's title as the main sequence does; a second copy with the
// same lock brings that window forward and ends with 0 without running the manager.
TEST_F(EntryTest, SecondCopyRaisesTheFirstAndEnds) {
#ifdef _WIN32
    GTEST_SKIP()
        << "Windows finds the running copy by its real top-level window, which this test has none of";
#endif
    // Both copies run without elevation and so compete for the same lock.
    SetElevated(false);
    // Guards raises, since the registration's callback may run on a different thread from the one
    // that waits.
    std::mutex mutex;
    std::condition_variable raised;
    int raises = 0;
    int secondRan = 0;
    int secondCode = -1;
    tolm::EntryParts parts;
    parts.newTray = [] { return std::make_unique<tolm::FakeTray>(); };
    // The second copy is started from inside the first one's main sequence, the stretch in which
    // the first holds the lock and has its title registered.
    parts.tolmmain = [&](tolm::ProductInfo product, const tolm::Options&) {
        platform::WindowTitleRegistration registration(product.Title, [&] {
            std::lock_guard lock(mutex);
            ++raises;
            raised.notify_all();
        });
        // Without a registration no raise would come and the wait below would never end; 99 makes
        // the check on RunProgram fail instead.
        if (!registration.registered()) return 99;
        tolm::EntryParts second;
        second.newTray = [] { return std::make_unique<tolm::FakeTray>(); };
        // Would return 1 if it ran, so both secondRan and secondCode would show it.
        second.tolmmain = [&](tolm::ProductInfo, const tolm::Options&) { return ++secondRan; };
        secondCode = tolm::RunProgram({"-m"}, second);
        std::unique_lock lock(mutex);
        // The condition is tested before sleeping, so a raise that came during the second run is
        // not missed.
        raised.wait(lock, [&] { return raises > 0; });
        return 0;
    };
    ASSERT_EQ(tolm::RunProgram({}, parts), 0);
    EXPECT_EQ(secondCode, 0);
    EXPECT_EQ(secondRan, 0);
    EXPECT_EQ(raises, 1);
}

}  // namespace
