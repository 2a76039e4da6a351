// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "webview/fake_kit.h"
#include "webview/webview.h"

namespace {

// Eight threads hand work to the window thread at once, as the store and service watchers do:
// each piece runs once, on the window thread, in the order its own thread handed it over, and
// page functions keep answering between them.
TEST(Dispatch, WorkFromManyThreadsRunsOnTheWindowThreadInOrder) {
    constexpr int kThreads = 8;
    constexpr int kEach = 250;
    auto fake = std::make_unique<webview::FakeKit>();
    webview::FakeKit* kit = fake.get();
    webview::WebView view(std::move(fake));
    view.Bind("echo", [](int value) { return value; });

    const std::thread::id windowThread = std::this_thread::get_id();
    std::vector<std::vector<int>> ran(kThreads);
    int total = 0;
    bool elsewhere = false;
    bool answered = true;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                view.Dispatch([&, t, i] {
                    elsewhere = elsewhere || std::this_thread::get_id() != windowThread;
                    ran[t].push_back(i);
                    view.Eval("document.ServiceRunning(" + std::to_string(t) + ");");
                    const auto answer = kit->Call("echo", "[" + std::to_string(i) + "]");
                    answered = answered && answer && answer->json == std::to_string(i);
                    if (++total == kThreads * kEach) view.Terminate();
                });
        });
    view.Run();
    for (auto& thread : threads)
        thread.join();

    EXPECT_FALSE(elsewhere);
    EXPECT_TRUE(answered);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(ran[t].size(), static_cast<std::size_t>(kEach)) << t;
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(ran[t][i], i) << t;
    }
    EXPECT_EQ(kit->evals().size(), static_cast<std::size_t>(kThreads * kEach));

    // Work handed over once the window is gone never runs.
    bool late = false;
    view.Dispatch([&] { late = true; });
    view.Destroy();
    view.Dispatch([&] { late = true; });
    EXPECT_FALSE(late);
}

}  // namespace
