// The main sequence in one process, over the fake kit: what it sets up before the loop, what the
// page's restart asks of the shell, and what the teardown leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/manager.h"
#include "parameters/file_config.h"
#include "platform/dynlib.h"
#include "platform/environment.h"
#include "platform/shell_execute.h"
#include "webview/fake_kit.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;

// The settings the sequence reads, pointed at folders of the test's own; restored afterwards.
class ScopedSettings {
  public:
    void Set(const std::string& name, const std::string& value) {
        saved_.push_back({name, platform::getEnvironment(name)});
        platform::setEnvironment(name, value);
    }
    ~ScopedSettings() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            platform::setEnvironment(it->first, it->second);
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The local server as the teardown sees it (the program's own is tested over the browser).
class FakeServer final : public tolm::LocalServer {
  public:
    explicit FakeServer(bool* closed) : closed_(closed) {}
    std::string Address() const override { return "127.0.0.1:1"; }
    void Close() override { *closed_ = true; }

  private:
    bool* closed_;
};

class TolmmainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::mt19937_64 random(std::random_device{}());
        root_ = fs::temp_directory_path() / ("tolmmain-test-" + std::to_string(random()));
        for (const char* dir : {"tmp", "config", "system"})
            fs::create_directories(root_ / dir);
#ifdef _WIN32
        settings_.Set("TMP", (root_ / "tmp").string());
#else
        settings_.Set("TMPDIR", (root_ / "tmp").string());
        settings_.Set("XDG_RUNTIME_DIR", (root_ / "tmp").string());
        settings_.Set("XDG_CONFIG_HOME", (root_ / "config").string());
        settings_.Set(std::string(platform::systemRootSetting), (root_ / "system").string());
#endif
        // The machine hive's store is made on the first start, which needs the rights.
        settings_.Set("QUIRAL_ELEVATED", "1");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::vector<std::string> TempFolders() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_ / "tmp"))
            if (entry.path().filename().string().rfind("tolm", 0) == 0)
                names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path root_;
    ScopedSettings settings_;
};

TEST_F(TolmmainTest, BringsUpRunsAndTearsDownInOrder) {
#ifndef _WIN32
    // The restart goes to a launcher that reports its arguments through a pipe, so that the test
    // waits for it without a clock.
    const fs::path launcher = root_ / "launcher.sh";
    const fs::path report = root_ / "report";
    ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
    std::ofstream(launcher) << "#!/bin/sh\necho \"$@\" > '" << report.string() << "'\n";
    fs::permissions(launcher, fs::perms::owner_all);
    settings_.Set(std::string(platform::runAsLauncherSetting), launcher.string());
#endif

    webview::FakeKit* kit = nullptr;
    std::string dataFolder;
    bool dataFolderExisted = false;
    std::vector<std::string> navigations;
    std::string title;
    std::optional<webview::Answer> restart;
    tolm::ManagerParts parts = tolm::DefaultManagerParts();
    parts.watchService = {};
    bool serverClosed = false;
    bool serverClosedBeforeLoop = true;
    parts.runServer = [&](tolm::Stores&, const tolm::ProductInfo&, const tolm::FileConfig&, std::string*) {
        return std::make_unique<FakeServer>(&serverClosed);
    };
    parts.newWebView = [&](tolm::Stores& stores, const tolm::ProductInfo& product, std::string*) {
        auto fake = std::make_unique<webview::FakeKit>();
        kit = fake.get();
        auto window = std::make_unique<webview::WebView>(std::move(fake));
        // The first thing the loop runs, once everything before it is set up.
        window->Dispatch([&] {
            dataFolder = platform::getEnvironment("WEBVIEW2_DATA_FOLDER").value_or("");
            dataFolderExisted = !dataFolder.empty() && fs::is_directory(dataFolder);
            navigations = kit->navigations();
            title = kit->title();
            serverClosedBeforeLoop = serverClosed;
#ifndef _WIN32
            restart = kit->Call("go_StartAsAdmin", "[]");
#endif
            // The window as the operator left it: moved, sized, not maximised.
            kit->Procedure().Observe(windowstools::Placement::kNormal, {30, 40, 800, 600});
            kit->Terminate();
        });
        tolm::WebViewOptions options;
        options.startApp = tolm::startApp;
        return tolm::NewWebView(std::move(window), stores.devices, stores.parameters, stores.userParameters,
                                product, std::move(options));
    };

    tolm::ProductInfo product = tolm::builtInProductInfo();
    product.Title = "Manager\nunder test";
    tolm::Options options;
    options.disabletray = true;
    ASSERT_EQ(tolm::Tolmmain(product, options, parts), 0);

    ASSERT_NE(kit, nullptr);
    EXPECT_TRUE(dataFolderExisted) << dataFolder;
    EXPECT_EQ(fs::path(dataFolder).parent_path(), root_ / "tmp");
    EXPECT_TRUE(TempFolders().empty()) << "the web view's folder goes at the end";
    EXPECT_FALSE(platform::getEnvironment("WEBVIEW2_DATA_FOLDER"));
    EXPECT_EQ(title, "Manager under test");
    EXPECT_EQ(navigations, (std::vector<std::string>{"http://127.0.0.1:1/index.html"}));
    EXPECT_FALSE(serverClosedBeforeLoop);
    EXPECT_TRUE(serverClosed);

    tolm::FileConfig saved;
    saved.Initialize(product.AppName);
    ASSERT_FALSE(saved.Load());
    EXPECT_EQ(saved.Main.Left, 30);
    EXPECT_EQ(saved.Main.Top, 40);
    EXPECT_EQ(saved.Main.Width, 800);
    EXPECT_EQ(saved.Main.Height, 600);

#ifndef _WIN32
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->status, 0) << restart->json;
    std::string arguments;
    std::getline(std::ifstream(report), arguments);
    EXPECT_EQ(arguments, platform::executablePath() + " -t")
        << "the tray is disabled: the restart disables it too";
#endif
}

}  // namespace
