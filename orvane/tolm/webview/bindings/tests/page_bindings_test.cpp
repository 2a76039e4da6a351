// ctest-labels: concurrency
// The page's functions over the fake kit: the real settings stores (on Linux in a fresh system
// root, under Wine in the prefix's registry), a recording instance store, shell and restart.
#include "bindings/web_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bindings/service_status.h"
#include "crypto/secret_key.h"
#include "crypto/stored_secret.h"
#include "devices/devices.h"
#include "logcore/appender.h"
#include "logcore/logger.h"
#include "parameters/file_config.h"
#include "parameters/settings_store.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/utf8_path.h"
#include "webview/fake_kit.h"
#include "page_test_support.h"

namespace {

namespace fs = std::filesystem;
using page_test::kMarker;
using page_test::RecordedLog;
using page_test::RecordingDevices;

// The main window object over the fake kit, with the shell and the restart recorded.
class PageBindings : public testing::Test {
  protected:
    // The order matters: the secret is encrypted only after stores_, built with the fixture, has
    // put the key file in place. A failed assertion here skips the test body, while TearDown still
    // runs, where resetting an empty view_ does no harm.
    void SetUp() override {
        ASSERT_TRUE(stores_.shared && stores_.user);
        product_.RegistryKey = stores_.product;
        stored_ = crypto::Encrypt("instance secret").text;
        // One instance has a stored secret and the other has none, so the answers show both forms
        // of AdminPassword: the marker and the empty text.
        devices_.list = {{"id-1", "one", crypto::PasswordEncrypted(stored_), "a", 40001},
                         {"id-2", "two", {}, "", 40002}};
        // The raw pointer is taken before the kit is moved into the WebView that view_ receives.
        // kit_ therefore owns nothing and must not be used once view_ is reset.
        auto fake = std::make_unique<webview::FakeKit>();
        kit_ = fake.get();
        tolm::WebViewOptions options;
        options.startApp = [this](const std::string& verb, const std::string& arguments) {
            restarts_.push_back(verb + "|" + arguments);
        };
        options.shell = [this](const std::string& verb, const std::string& file,
                               const std::vector<std::string>& arguments) {
            std::string call = verb + " " + file;
            for (const auto& argument : arguments)
                call += " " + argument;
            shellCalls_.push_back(call);
            return shellAnswer_;
        };
        view_ = tolm::NewWebView(std::make_unique<webview::WebView>(std::move(fake)), devices_,
                                 *stores_.shared, *stores_.user, product_, options);
        // The settings file lies below the stores' folder, so it disappears with that folder. The
        // view is given only a pointer to config_, which has to outlive it.
        config_.InitializeIn(stores_.folder / "appdata", product_.AppName);
        view_->SetFileConfig(&config_);
    }

    // The view goes first, while the devices, stores and file config it was given by reference or
    // pointer still exist.
    void TearDown() override { view_.reset(); }

    // An unbound name yields no answer. An ASSERT can't be used in a function that returns a
    // value, so the failure is recorded and status -2 is returned, which differs from the 0 and -1
    // of a bound function and makes the caller's comparison fail as well.
    webview::Answer call(const std::string& name, const std::string& arguments) {
        const auto answer = kit_->Call(name, arguments);
        EXPECT_TRUE(answer) << name << " is not bound";
        return answer.value_or(webview::Answer{-2, ""});
    }

    // Declared first because its constructor sets the environment and key file the rest depends
    // on, and its destructor must run last, when nothing uses the folder any more.
    page_test::TestStores stores_;
    tolm::ProductInfo product_ = tolm::builtInProductInfo();
    RecordingDevices devices_;
    std::string stored_;
    webview::FakeKit* kit_ = nullptr;
    std::vector<std::string> restarts_;
    std::vector<std::string> shellCalls_;
    // What the recorded shell returns: 0 counts as success, and a test sets another value to make
    // the opening fail.
    std::uint32_t shellAnswer_ = 0;
    tolm::FileConfig config_;
    std::unique_ptr<tolm::WebView> view_;
};

// The quotes belong to the value, since an answer carries its error text as a JSON string.
const std::string kMismatch = "\"function arguments mismatch\"";

TEST_F(PageBindings, EveryPageFunctionIsBoundAndTheStartupScriptInstalled) {
    std::vector<std::string> expected = {
        "go_console_error",        "go_console_warn",     "go_console_log",          "go_isElevated",
        "go_StartAsAdmin",         "go_getDevicesCount",  "go_getDeviceAt",          "go_getDevice",
        "go_getAllDevices",        "go_removeDevice",     "go_removeAllDevices",     "go_addDevice",
        "go_updateDevice",         "go_getAllParameters", "go_getUserAllParameters", "go_setAllParameters",
        "go_setUserAllParameters", "go_openDevice",       "go_openBrower",           "go_openEventViewer",
        "go_getServiceRunning",    "go_setTheme",         "go_setRefreshRate"};
    // boundNames is compared as a sorted list, and byte order puts go_StartAsAdmin ahead of
    // go_addDevice. Comparing whole lists means a function bound in addition fails the test just
    // as a missing one does.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kit_->boundNames(), expected);
    EXPECT_EQ(kit_->initScripts(), std::vector<std::string>{std::string(tolm::kStartupScript)});
    EXPECT_EQ(devices_.webview, view_.get());
    // The name stays that of the built-in product although SetUp replaced RegistryKey.
    EXPECT_EQ(view_->GetName(), "VELDOR.NX.drv");
}

// In order: later cases see what earlier ones changed.
TEST_F(PageBindings, PageFunctionsAnswerFromTheStores) {
    struct Case {
        const char* name;
        std::string arguments;
        int status;
        std::string json;
    };
    // The expected JSON is spelled out in full because field order and the marker in place of the
    // secret are part of what the page receives.
    const std::string one =
        R"({"UUID":"id-1","Name":"one","AdminPassword":")" + kMarker + R"(","Groups":"a","HttpPort":40001})";
    const std::string two = R"({"UUID":"id-2","Name":"two","AdminPassword":"","Groups":"","HttpPort":40002})";
    // The table runs as one story. The update matches keys whatever their case and skips
    // "unknown". Removing id-1 succeeds once and then fails. After the list is emptied,
    // go_getAllDevices answers null rather than []. Likewise the shared parameters are read with
    // their defaults, set, and read again with the marker standing for the new password.
    const std::vector<Case> cases = {
        {"go_isElevated", "[]", 0, "true"},
        {"go_getDevicesCount", "[]", 0, "2"},
        {"go_getDevicesCount", "[1]", -1, kMismatch},
        // Never the stored-secret text: the page form with the marker.
        {"go_getDeviceAt", "[0]", 0, one},
        {"go_getDeviceAt", "[2]", -1, R"("Device at 2 not found")"},
        {"go_getDeviceAt", "[]", -1, kMismatch},
        {"go_getDeviceAt", R"(["0"])", -1, R"("json: cannot unmarshal string into value of type int")"},
        {"go_getDevice", R"(["id-2"])", 0, two},
        {"go_getDevice", R"(["id-9"])", -1, R"("Device \"id-9\" not found")"},
        {"go_getAllDevices", "[]", 0, "[" + one + "," + two + "]"},
        {"go_updateDevice", R"([{"uuid":"id-2","name":"deux","httpport":40012,"unknown":[1]}])", 0,
         R"({"UUID":"id-2","Name":"deux","AdminPassword":"","Groups":"","HttpPort":40012})"},
        {"go_updateDevice", R"([{"UUID":"id-2","HttpPort":-1}])", -1,
         R"("json: cannot unmarshal number into value of type uint")"},
        {"go_removeDevice", R"(["id-1"])", 0, "null"},
        {"go_removeDevice", R"(["id-1"])", -1, R"("Device \"id-1\" not found")"},
        {"go_removeAllDevices", "[]", 0, "null"},
        {"go_getAllDevices", "[]", 0, "null"},
        {"go_getAllParameters", "[]", 0,
         R"({"AdminPassword":"","SSLCertificate":"","SSLPrivate":"","Groups":"","StartupCheckUpdate":true})"},
        {"go_setAllParameters",
         R"([{"groups":"g1,g2","AdminPassword":"shared secret","startupcheckupdate":false}])", 0, "null"},
        {"go_getAllParameters", "[]", 0,
         R"({"AdminPassword":")" + kMarker +
             R"(","SSLCertificate":"","SSLPrivate":"","Groups":"g1,g2","StartupCheckUpdate":false})"},
        {"go_setAllParameters", R"([{"StartupCheckUpdate":"yes"}])", -1,
         R"("json: cannot unmarshal string into value of type bool")"},
        {"go_getUserAllParameters", "[]", 0,
         R"({"SelectedGroups":"","ActiveGroups":false,"ActiveSearch":false,"Search":""})"},
        {"go_setUserAllParameters", R"([{"SelectedGroups":"g1","activegroups":true,"Search":"x"}])", 0,
         "null"},
        {"go_getUserAllParameters", "[]", 0,
         R"({"SelectedGroups":"g1","ActiveGroups":true,"ActiveSearch":false,"Search":"x"})"},
        {"go_getServiceRunning", "[]", 0, "false"},
        {"go_setTheme", R"(["css/dark"])", 0, "null"},
        {"go_setRefreshRate", "[50]", 0, "null"},
        {"go_setRefreshRate", "[]", -1, kMismatch},
        {"go_StartAsAdmin", "[]", 0, "null"},
        {"go_console_log", "[]", 0, "null"},
    };
    // EXPECT keeps the loop going after a mismatch, and the streamed name and arguments tell which
    // row failed. A later row may then fail only because an earlier one did.
    for (const auto& c : cases) {
        const webview::Answer answer = call(c.name, c.arguments);
        EXPECT_EQ(answer.status, c.status) << c.name << " " << c.arguments;
        EXPECT_EQ(answer.json, c.json) << c.name << " " << c.arguments;
    }
    // The fake records a call before it looks for the id, so the failed second removal appears
    // too. The update with HttpPort -1 doesn't: its argument fails to decode, so the bound
    // function never runs.
    EXPECT_EQ(devices_.calls, (std::vector<std::string>{"UpdateWebDevice id-2", "RemoveDevice id-1",
                                                        "RemoveDevice id-1", "RemoveAllDevices"}));
    // The page's clear password is kept as a stored secret.
    const parameters::Parameters stored = stores_.shared->GetAllParameters();
    // The clear text comes back only through Decrypt, with the key file of stores_. The later call
    // with "yes" for a bool was refused and left this value in place.
    EXPECT_EQ(crypto::Decrypt(stored.AdminPassword.value()).text, "shared secret");
    EXPECT_EQ(config_.UserParam.Theme, "css/dark");
    // The call without arguments came after the one with 50 and was turned away on its argument
    // count, so 50 remains.
    EXPECT_EQ(config_.UserParam.RefreshRate, 50);
    // Exactly one restart, with nothing after the bar because the argument text was empty.
    EXPECT_EQ(restarts_, std::vector<std::string>{"runas|"});
}

TEST_F(PageBindings, AddingAnInstanceHoldsTheStoresWatcherEvenWhenItFails) {
    // The fake numbers a new record from the list's length, so with two instances present this one
    // becomes id-3.
    const webview::Answer added =
        call("go_addDevice", R"([{"Name":"three","AdminPassword":"pw","HttpPort":40003}])");
    EXPECT_EQ(added.status, 0);
    EXPECT_EQ(added.json, R"({"UUID":"id-3","Name":"three","AdminPassword":")" + kMarker +
                              R"(","Groups":"","HttpPort":40003})");
    // The page got the marker, while the record in the list keeps a secret that decrypts to what
    // the page sent.
    EXPECT_EQ(crypto::Decrypt(devices_.list.back().AdminPassword.value()).text, "pw");

    // From here the fake answers this text instead of adding. The inner quotes come back escaped
    // in the JSON, and the words are compared exactly.
    devices_.addFails = "Faile to add Device \"four\"";
    const webview::Answer failed = call("go_addDevice", R"([{"Name":"four"}])");
    EXPECT_EQ(failed.status, -1);
    EXPECT_EQ(failed.json, R"("Faile to add Device \"four\"")");
    // Both additions show the same bracket of lock, add, unlock. The second one proves that the
    // error path also releases the lock; otherwise the watcher would stay held after a failed
    // addition.
    EXPECT_EQ(devices_.calls,
              (std::vector<std::string>{"LockRegistry", "AddWebDevice three", "UnlockRegistry",
                                        "LockRegistry", "AddWebDevice four", "UnlockRegistry"}));
}

TEST_F(PageBindings, OnlyWebAddressesLeaveForTheDefaultBrowser) {
    struct Case {
        const char* name;
        std::string arguments;
        int status;
        std::string shellCall;  // empty: the shell is not asked
    };
    const std::vector<Case> cases = {
        {"go_openDevice", "[40001]", 0, "open http://127.0.0.1:40001"},
        {"go_openBrower", R"(["https://example.org/help"])", 0, "open https://example.org/help"},
        {"go_openBrower", R"(["HTTP://example.org/"])", 0, "open HTTP://example.org/"},
        {"go_openBrower", R"(["file:///etc/passwd"])", -1, ""},
        {"go_openBrower", R"(["C:\\Windows\\System32\\calc.exe"])", -1, ""},
        {"go_openBrower", R"js(["javascript:alert(1)"])js", -1, ""},
        {"go_openBrower", R"(["http:"])", -1, ""},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so that a refused address can't be confused with the call of the
        // row before it.
        shellCalls_.clear();
        const webview::Answer answer = call(c.name, c.arguments);
        EXPECT_EQ(answer.status, c.status) << c.arguments;
        EXPECT_EQ(shellCalls_, c.shellCall.empty() ? std::vector<std::string>{} : std::vector{c.shellCall})
            << c.arguments;
    }
    // The opener's failure is the answer.
    shellAnswer_ = 1155;
    const webview::Answer failed = call("go_openDevice", "[40002]");
    // An empty message would be two quotes in JSON, so this asks for some error text without
    // fixing its wording.
    EXPECT_EQ(failed.status, -1);
    EXPECT_NE(failed.json, "\"\"");
}

TEST_F(PageBindings, TheEventViewerOpensOnTheServicesEvents) {
    // The single command-line text needs quotes around the filter. The shell call further down
    // passes the filter as an argument of its own and has none.
    EXPECT_EQ(tolm::EventViewerParameters("VELDOR.NX.drv"),
              "/c:application /f:\"*[System[Provider[@Name='VELDOR.NX.drv']]]\"");
    EXPECT_EQ(call("go_openEventViewer", "[]").json, "null");
#ifdef _WIN32
    EXPECT_EQ(shellCalls_,
              std::vector<std::string>{
                  "runas eventvwr.msc /c:application /f:*[System[Provider[@Name='VELDOR.NX.drv']]]"});
#else
    // Without a system event viewer the log file itself is opened, below the system root that
    // TestStores set for this test.
    EXPECT_EQ(shellCalls_,
              std::vector<std::string>{"open " + platform::utf8FromPath(stores_.folder / "root" / "eventlog" /
                                                                        "Application.jsonl")});
#endif
}

TEST_F(PageBindings, ConsoleCallsAreLoggedAtTheirSeverity) {
    // Installed after SetUp and gone before TearDown, so the logger has its former appenders back
    // by the time the view is destroyed.
    RecordedLog log;
    struct Case {
        const char* name;
        std::string arguments;
        std::string line;
    };
    // The outer brackets are the call's argument list, so a list passed as the one argument prints
    // with two pairs. Null prints as <nil>, and object keys come out sorted: b before a in the
    // call, a before b in the line. Large and tiny numbers take an exponent (1000000 gives 1e+06),
    // while 123456 stays plain.
    const std::vector<Case> cases = {
        {"go_console_log", "[]", "4 [WEBVIEW] []"},
        // The start-up script hands its arguments over as one list.
        {"go_console_error", R"([["failed",404]])", "2 [WEBVIEW] [[failed 404]]"},
        {"go_console_warn", R"([[1.5,true,null,{"b":1,"a":[1000000,0.00001,123456]}]])",
         "3 [WEBVIEW] [[1.5 true <nil> map[a:[1e+06 1e-05 123456] b:1]]]"},
        {"go_console_log", R"(["a b",-2])", "4 [WEBVIEW] [a b -2]"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.name, c.arguments).json, "null");
        expected.push_back(c.line);
    }
    // The stores' watch threads log beside the page (their waits, at debug severity).
    auto lines = log.lines();
    // lines is a copy, so dropping the other threads' entries doesn't touch the recorder. What
    // remains must match in order as well as in content.
    std::erase_if(lines,
                  [](const std::string& line) { return line.find(" [WEBVIEW] ") == std::string::npos; });
    EXPECT_EQ(lines, expected);
}

TEST_F(PageBindings, TheSettingsFileFollowsThePageOnlyAtTheNextSave) {
    call("go_setTheme", R"(["css/light"])");
    // Setting the theme changes the configuration in memory only; no file exists until Save.
    EXPECT_FALSE(fs::exists(config_.fileName()));
    // Save returns an error that tests true on failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(config_.Save());
    // A second object over the same folder and name can know the theme only from the file.
    tolm::FileConfig reread;
    reread.InitializeIn(stores_.folder / "appdata", product_.AppName);
    EXPECT_EQ(reread.UserParam.Theme, "css/light");
}

// Eight threads report changes at once, as the stores' watchers and the service watch do: each
// report runs its own script on the window thread, in the order its thread made it, while the
// page's calls keep answering; the service's last state is what the page shows last.
TEST_F(PageBindings, ChangeReportsFromManyThreadsEachRunTheirScript) {
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    tolm::MainWindowSlot slot;
    // The slot is given a plain pointer to the view before any thread starts, so no report finds
    // it empty.
    slot.Set(view_.get());
    tolm::tolmServiceStatus service(view_.get());
    // Run is called on this thread further down, which makes it the window thread that dispatched
    // work must run on.
    const std::thread::id windowThread = std::this_thread::get_id();
    std::atomic<int> reported{0};
    std::atomic<bool> elsewhere{false};
    // Called by a thread after its report and its page call are queued. The 1600th increment is
    // seen by exactly one thread, and by then all other work is in the queue, so Terminate lands
    // behind it.
    const auto done = [&] {
        if (++reported == kThreads * kEach)
            view_->Dispatch([&] { view_->Terminate(); });  // after every report already handed over
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                if (t == 0)
                    // Stopped and running by turns, and each twice: a repeat is no change.
                    service.StatusChange(i % 4 < 2 ? 1 : 8);
                else if (t % 2 == 0)
                    slot.DispatchEval(std::string(tolm::kReloadParametersScript));
                else
                    slot.DispatchEval(std::string(tolm::kReloadDevicesScript) + "/*" + std::to_string(t) +
                                      ":" + std::to_string(i) + "*/");
                // Runs between the reports on the window thread, so the page is answered while
                // changes pour in. The count stays 2 because no report touches the list.
                view_->Dispatch([&] {
                    elsewhere = elsewhere || std::this_thread::get_id() != windowThread;
                    EXPECT_EQ(kit_->Call("go_getDevicesCount", "[]")->json, "2");
                });
                done();
            }
        });
    // Blocks here working off the queue until the dispatched Terminate ends it.
    view_->Run();
    // The thread that queued Terminate may still be on its way out when Run returns. Joining comes
    // before the results are read and before the locals the threads refer to go away.
    for (auto& thread : threads)
        thread.join();

    EXPECT_FALSE(elsewhere);
    // Indexed by thread number; the entries of even threads stay empty.
    std::vector<std::vector<int>> devicesOrder(kThreads);
    int parameters = 0;
    std::vector<std::string> service_scripts;
    for (const auto& script : kit_->evals()) {
        if (script == tolm::kReloadParametersScript)
            ++parameters;
        else if (script.rfind(tolm::kReloadDevicesScript, 0) == 0) {
            int t = 0;
            int i = 0;
            ASSERT_EQ(std::sscanf(script.c_str() + tolm::kReloadDevicesScript.size(), "/*%d:%d*/", &t, &i),
                      2);
            devicesOrder[static_cast<std::size_t>(t)].push_back(i);
        } else
            service_scripts.push_back(script);
    }
    // Three threads with 200 reports each make 600: equal scripts are not merged into one.
    EXPECT_EQ(parameters, 3 * kEach);
    for (int t = 1; t < kThreads; t += 2) {
        // Comparing with 0 to 199 in full shows more than order: a lost or doubled script would
        // fail it too.
        std::vector<int> inOrder(kEach);
        for (int i = 0; i < kEach; ++i)
            inOrder[static_cast<std::size_t>(i)] = i;
        EXPECT_EQ(devicesOrder[static_cast<std::size_t>(t)], inOrder) << t;
    }
    // One page update per change (half the reports repeat the state before them).
    EXPECT_EQ(service_scripts.size(), static_cast<std::size_t>(kEach / 2));
    ASSERT_FALSE(service_scripts.empty());
    // The last step is 199, and 199 % 4 is 3, so thread 0 ends on 8, the running state. The page's
    // own query below has to agree with the last script.
    EXPECT_EQ(service_scripts.back(), tolm::ServiceRunningScript(true));
    EXPECT_EQ(call("go_getServiceRunning", "[]").json, "true");

    // Once the window is gone from the slot, a report hands nothing over.
    slot.Set(nullptr);
    const std::size_t before = kit_->evals().size();
    slot.DispatchEval(std::string(tolm::kReloadDevicesScript));
    EXPECT_EQ(kit_->evals().size(), before);
}

}  // namespace
