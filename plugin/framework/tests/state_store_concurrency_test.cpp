// ctest-labels: concurrency
#include "framework/json_file.h"
#include "framework/json_member.h"
#include "framework/json_text.h"
#include "framework/metadata_store.h"
#include "framework/preset_providers.h"
#include "framework/state_store.h"

#include "api/parameters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace framework {
namespace {

// A settings record of one text under "settings" > "wm", guarded by its own lock.
class Owner : public IStateSettings {
  public:
    CJsonResult WriteStateSettings(JsonValue& document) override {
        // The lock is held through the nested writers, so a Set on another thread cannot change
        // the text while it goes into the document.
        std::lock_guard<std::mutex> lock(mutex);
        return WriteJsonMemberWith(document, 0, "settings", [&](JsonValue& settings, std::uint32_t) {
            return WriteJsonMemberWith(settings, 0, "wm", [&](JsonValue& wm, std::uint32_t) {
                return WriteJsonMember(wm, 0, "channelname", channel);
            });
        });
    }
    CJsonResult ApplyStateSettings(const JsonValue& settings, bool synchronize, bool& changed) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Reading goes into a copy that starts from the live text, so a member the reader leaves
        // alone keeps its value.
        std::string target = channel;
        CJsonResult r = ReadStateSettingsForm(settings, "wm", [&](const JsonValue& wm, std::uint32_t flags) {
            return ReadJsonMember(wm, flags, "channelname", target);
        });
        changed = synchronize && r.ok && target != channel;
        // A plain load keeps what could be read even after a failure; a synchronization takes the
        // text on success and otherwise leaves the record alone.
        if (!synchronize || r.ok) channel = target;
        return r;
    }
    void ReloadStateIntoProcessor() override { reloads.fetch_add(1); }

    void Set(const std::string& value) {
        std::lock_guard<std::mutex> lock(mutex);
        channel = value;
    }

    std::mutex mutex;
    std::string channel;
    std::atomic<int> reloads{0};
};

TEST(StateStoreConcurrency, OperationsFromSeveralThreadsAreSerialised) {
    SetRetrySleepForTesting([](std::chrono::milliseconds) {});
    SetRunningInContainerForTesting(false);
    Owner owner;
    api::CParameters params;
    CStateStore store(owner, params);
    auto provider = std::make_shared<CPreset_Provider_Memory>();
    store.SetProvider(provider);
    // Done before the threads start, so that later loads find a file. A load that took the
    // first-start path would make the reload count at the end uncertain.
    ASSERT_FALSE(store.LoadState());  // first start writes the defaults

    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Set and SaveState lock separately, so a load or synchronization may put an older
            // text back in between. The loops therefore check no answers, and the test judges the
            // end state.
            owner.Set("channel " + std::to_string(i));
            store.SaveState();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
            store.SynchronizeStateLoad();
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds / 4; ++i)
            store.LoadState();
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
            store.GetProvider()->IsOk();
    });
    // The threads use the locals by reference, so they must end before the checks and before the
    // locals go.
    for (std::thread& t : threads)
        t.join();

    // Whatever the interleaving, a last save leaves the file holding the live record.
    owner.Set("final");
    // "final" differs from any "channel N", so this save has a change to write whichever text was
    // saved last.
    ASSERT_TRUE(store.SaveState());
    std::stringstream text;
    text << provider->Read("state.json", std::ios_base::in)->rdbuf();
    EXPECT_NE(text.str().find("\"channelname\": \"final\""), std::string::npos) << text.str();
    EXPECT_FALSE(provider->Exists("state.json.tmp"));
    // 200 / 4 = 50 loads with one reload apiece; the first-start load and the synchronizations add
    // none.
    EXPECT_EQ(owner.reloads.load(), kRounds / 4);
}

class CountingListener : public IMetadataListener {
  public:
    void Notify() override { count.fetch_add(1); }
    std::atomic<int> count{0};
};

TEST(MetadataStoreConcurrency, EveryChangeIsToldOnce) {
    CMetadataStore store;
    auto listener = std::make_shared<CountingListener>();
    store.AddListener(listener);
    constexpr int kThreads = 4;
    constexpr int kChanges = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The number t is captured by value, since the loop changes it while the thread runs.
        threads.emplace_back([&, t] {
            const std::string key = "key" + std::to_string(t);
            for (int i = 0; i < kChanges; ++i) {
                store.Set(key, std::to_string(i));
                store.ListUnflaggedNames();
            }
            store.Remove(key);
        });
    }
    for (std::thread& t : threads)
        t.join();
    // 500 sets and one removal make 501 changes per thread, so four threads must give 2004.
    EXPECT_EQ(listener->count.load(), kThreads * (kChanges + 1));
    // Removed entries stay in the list, so the four keys are still there.
    EXPECT_EQ(store.ListUnflaggedNames().size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace framework
