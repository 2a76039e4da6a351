/*
 * Tests the file that keeps a window's placement and the user's theme and refresh rate, using real
 * files in a temporary folder per test. The cases cover the one-time import of an older INI file,
 * tolerant reading of JSON, the exact bytes a save writes, and the placement recorded from window
 * reports. Most expectations compare one compact text for the whole placement, in which an
 * untouched record reads "-1,-1 1024x800 max". Errors come back as optional values, so a true
 * result from Save or Load means failure.
 */
#include "parameters/file_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/utf8_path.h"

namespace {

namespace fs = std::filesystem;

// A folder of the test's own, removed with its contents.
struct Folder {
    fs::path path;
    Folder() {
        // A random name keeps test programs that run at the same time out of each other's folders.
        std::mt19937 random(std::random_device{}());
        path = fs::temp_directory_path() / ("file-config-test-" + std::to_string(random()));
        fs::create_directories(path);
    }
    ~Folder() {
        // The error overload is used because a destructor must not throw; a folder that cannot be
        // removed is left behind.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path write(const std::string& name, const std::string& text) const {
        const fs::path file = path / name;
        fs::create_directories(file.parent_path());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when its path is returned. Binary mode keeps the line ends as written on Windows.
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
};

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Renders a placement as "left,top widthxheight", with " max" added when maximised, for example
// "10,20 700x500 max".
std::string placement(const tolm::WndPos& m) {
    return std::to_string(m.Left) + "," + std::to_string(m.Top) + " " + std::to_string(m.Width) + "x" +
           std::to_string(m.Height) + (m.Maximize ? " max" : "");
}

TEST(FileConfig, LegacyIniIsImportedOnceAndRemoved) {
#ifndef QUIRAL_HAVE_INIH
    GTEST_SKIP() << "this build has no INI reader (no inih for MinGW here)";
#endif
    Folder folder;
    const std::string app = "VELDOR.NX TOLM";
    const fs::path ini = folder.write("QUIRAL/" + app + "/" + app + ".ini",
                                      "[main]\nwidth=800\nheight=600\nleft=-5\nmaximize=no\n");
    tolm::FileConfig config;
    config.InitializeIn(folder.path, app);
    // The left edge of -5 becomes -1, and the top edge, which the file does not name, is -1 as
    // well.
    EXPECT_EQ(placement(config.Main), "-1,-1 800x600");
    EXPECT_FALSE(fs::exists(ini));
    ASSERT_TRUE(fs::exists(config.fileName()));

    // The INI file is gone by now, so these values can only come from the JSON file that the
    // import wrote.
    tolm::FileConfig again;
    again.InitializeIn(folder.path, app);
    EXPECT_EQ(placement(again.Main), "-1,-1 800x600");
}

TEST(FileConfig, LegacyIniValuesFollowTheirRules) {
#ifndef QUIRAL_HAVE_INIH
    GTEST_SKIP() << "this build has no INI reader (no inih for MinGW here)";
#endif
    struct Case {
        const char* text;
        const char* expected;
    };
    // Values not taken from the text stay at the defaults. A key before the section and a section
    // in capitals are ignored, and with a repeated section the first width, 700, wins over 900. A
    // number out of range or followed by letters is dropped on its own, while "+5" and 0 count. In
    // the last row the line that is no key voids the whole file, so even the 640 read before it is
    // not used.
    const std::vector<Case> cases = {
        {"[main]\nwidth=700\nheight=500\nleft=10\ntop=20\nmaximize=TRUE\n", "10,20 700x500 max"},
        {"width=5\n[main]\nheight=300\n", "-1,-1 1024x300 max"},
        {"[MAIN]\nwidth=5\n", "-1,-1 1024x800 max"},
        {"[main]\nwidth=700\n[other]\nx=1\n[main]\nwidth=900\n", "-1,-1 700x800 max"},
        {"[main]\nwidth=99999999999\nheight=12abc\nleft=+5\ntop=0\n", "5,0 1024x800 max"},
        {"[main]\nmaximize=yEs\n", "-1,-1 1024x800 max"},
        {"[main]\nmaximize=Off\n", "-1,-1 1024x800"},
        {"[main]\nwidth=640\nthis line is no key\n", "-1,-1 1024x800 max"},
    };
    Folder folder;
    for (const auto& c : cases) {
        tolm::FileConfig config;
        config.LoadOldINI(platform::utf8FromPath(folder.write("legacy.ini", c.text)));
        EXPECT_EQ(placement(config.Main), c.expected) << c.text;
    }
    tolm::FileConfig missing;
    missing.LoadOldINI(platform::utf8FromPath(folder.path / "missing.ini"));
    EXPECT_EQ(placement(missing.Main), "-1,-1 1024x800 max");
}

TEST(FileConfig, JsonIsReadTolerantly) {
    struct Case {
        const char* text;
        const char* main;
        const char* theme;
        std::int32_t rate;
        int errorCode;  // 0: none
    };
    // Names match in any letter case. A value of the wrong type gives code 2 but costs only
    // itself: "wide" leaves the width at 1024 while the height of 500 is taken. Unknown members
    // are no error. Of a repeated name the last value wins, here 710, unlike the first one in the
    // INI rules.
    const std::vector<Case> cases = {
        {R"({"MAIN":{"Width":640,"HEIGHT":480,"left":3,"Top":4,"maximize":false},"Parameters":{"theme":"dark","refreshrate":50}})",
         "3,4 640x480", "dark", 50, 0},
        {R"({"main":{"width":"wide","height":500},"parameters":{"Theme":"t","RefreshRate":20}})",
         "-1,-1 1024x500 max", "t", 20, 2},
        {R"({"main":{"left":10},"extra":{"x":[1]}})", "10,-1 1024x800 max", "", 0, 0},
        {R"({"main":5,"parameters":{"Theme":"t"}})", "-1,-1 1024x800 max", "t", 0, 2},
        {R"({"main":{"width":1.5,"height":null}})", "-1,-1 1024x800 max", "", 0, 2},
        {R"({"main":{"width":700,"width":710}})", "-1,-1 710x800 max", "", 0, 0},
        {"not json", "-1,-1 1024x800 max", "", 0, 2},
    };
    Folder folder;
    for (const auto& c : cases) {
        const std::string app = "app";
        folder.write("QUIRAL/app/app.json", c.text);
        tolm::FileConfig config;
        config.InitializeIn(folder.path, app);
        EXPECT_EQ(placement(config.Main), c.main) << c.text;
        EXPECT_EQ(config.UserParam.Theme, c.theme) << c.text;
        EXPECT_EQ(config.UserParam.RefreshRate, c.rate) << c.text;
        // The file is loaded a second time because this call returns the error; the record must
        // have come out right already after InitializeIn.
        const auto error = config.Load();
        EXPECT_EQ(error ? error->Code : 0, c.errorCode) << c.text;
    }
    tolm::FileConfig unnamed;
    // Code 1 stands both for a record without a file name and, further down, for a file that does
    // not exist.
    const auto error = unnamed.Load();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Code, 1);
    EXPECT_EQ((tolm::FileConfigError{2, "bad"}.text()), "status 2: err bad");
    fs::remove(folder.path / "QUIRAL/app/app.json");
    tolm::FileConfig missing;
    missing.InitializeIn(folder.path, "app");
    EXPECT_EQ(missing.Load()->Code, 1);
}

TEST(FileConfig, SaveWritesTheRecordTabIndentedReadableByOthers) {
    Folder folder;
    tolm::FileConfig config;
    EXPECT_TRUE(config.Save());  // no file name yet
    config.InitializeIn(folder.path, "app");
    config.Main = {12, 34, 640, 480, false};
    config.UserParam = {"themes/dark", 50};
    ASSERT_FALSE(config.Save());
    // Compares the whole text, so member order, letter case, tab indentation and the missing
    // newline at the end are all fixed by this test.
    EXPECT_EQ(read(config.fileName()),
              "{\n\t\"main\": {\n\t\t\"left\": 12,\n\t\t\"top\": 34,\n\t\t\"width\": 640,\n"
              "\t\t\"height\": 480,\n\t\t\"maximize\": false\n\t},\n\t\"parameters\": {\n"
              "\t\t\"Theme\": \"themes/dark\",\n\t\t\"RefreshRate\": 50\n\t}\n}");
    EXPECT_EQ(platform::othersCanRead(platform::utf8FromPath(config.fileName()).c_str()),
              std::optional<bool>(true));
    tolm::FileConfig loaded;
    loaded.InitializeIn(folder.path, "app");
    EXPECT_EQ(placement(loaded.Main), "12,34 640x480");
    EXPECT_EQ(loaded.UserParam.Theme, "themes/dark");
}

// The window as the record sees it: its commands are recorded, its state is the test's.
class Window final : public windowstools::IMainWindow {
  public:
    windowstools::WindowProcedure procedure;
    std::vector<std::string> commands;
    bool minimized = false;

    windowstools::WindowProcedure& Procedure() override { return procedure; }
    void ShowWindow() override { commands.push_back("show"); }
    void HideWindow() override { commands.push_back("hide"); }
    void MaximizeWindow() override { commands.push_back("maximize"); }
    void RestoreWindow() override { commands.push_back("restore"); }
    void SetForegroundWindow() override { commands.push_back("front"); }
    void CloseWindow() override { commands.push_back("close"); }
    // Follows the same flag as IsWindowMinimize, so the two answers cannot contradict each other.
    bool IsWindowVisible() override { return !minimized; }
    bool IsWindowMinimize() override { return minimized; }
    void SetWindowPosSize(std::int32_t l, std::int32_t t, std::int32_t w, std::int32_t h) override {
        commands.push_back("place " + std::to_string(l) + "," + std::to_string(t) + " " + std::to_string(w) +
                           "x" + std::to_string(h));
    }
};

TEST(FileConfig, KeepsTheLastNormalPlacementFromTheWindowsReports) {
    Folder folder;
    tolm::FileConfig config;
    config.InitializeIn(folder.path, "app");
    Window window;
    // Places the window and also connects the record to the window's procedure; without this call
    // the reports below would change nothing.
    config.HandleWindowSizePos(window);
    // First start: the default size at a position the system chooses, then maximised.
    EXPECT_EQ(window.commands, (std::vector<std::string>{"place -1,-1 1024x800", "maximize"}));

    using windowstools::Placement;
    auto& p = window.procedure;
    // The full-screen size must not replace the normal one, as the next check of the record still
    // finds 1024x800.
    p.Observe(Placement::kMaximized, {0, 0, 1920, 1080});
    p.Observe(Placement::kNormal, {200, 100, 900, 700});
    p.Observe(Placement::kNormal, {210, 110, 900, 700});
    EXPECT_EQ(placement(config.Main), "210,110 1024x800");  // restoring reports no size for that message
    // The window is already in its normal state here and its size differs from the last report, so
    // 910x710 is recorded.
    p.Observe(Placement::kNormal, {210, 110, 910, 710});
    // Minimised (hidden in the tray): moves and sizes change nothing, nor does leaving the maximised state.
    window.minimized = true;
    p.Observe(Placement::kMinimized, {-32000, -32000, 160, 28});
    p.Observe(Placement::kMinimized, {5, 5, 160, 28});
    window.minimized = false;
    // An edge at 0 or less (a monitor to the left) leaves the position.
    p.Observe(Placement::kNormal, {-1500, 110, 910, 710});
    // The report at -1500 changed neither coordinate: the top edge of 110 matched already and the
    // left edge stays at 210.
    EXPECT_EQ(placement(config.Main), "210,110 910x710");
    ASSERT_FALSE(config.Save());

    tolm::FileConfig next;
    // A fresh record reads the file, which shows that the placement was saved and not just held in
    // memory.
    next.InitializeIn(folder.path, "app");
    EXPECT_EQ(placement(next.Main), "210,110 910x710");
}

}  // namespace
