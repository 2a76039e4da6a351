// The processing library stand-in hosting the watermark plug-in beside it, through its C
// interface alone: the plug-in's tree under "tresil" in the JSON commands (watermarking switched
// on, its status read, the manager's poll), its delay, and its state kept in the caller's preset
// store.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <rapidjson/document.h>

#include "platform/testing/recording_trace_sink.h"
#include "platform/text.h"
#include "platform/trace.h"
#include "veldor_api.h"

namespace {

namespace fs = std::filesystem;
using veldor::testing::Api;
using veldor::testing::Client;
using veldor::testing::Library;
using veldor::testing::Params;

// Gives the plug-in two channels to choose from. The stream is a temporary that is closed at the
// end of its statement, so the text is complete before the permissions are replaced by read and
// write for the owner alone.
void WriteEmbedderConfig(const fs::path& folder) {
    std::ofstream(folder / "embedder.json") << R"({
  "watermark": { "layerConfiguration": 10, "watermarkKey": 424242, "quality": 9.0, "modelType": 0,
                 "pilotToneStrength": 0.0 },
  "channels": [ { "name": "Music", "id": 1 }, { "name": "News", "id": 4660 } ]
})";
    fs::permissions(folder / "embedder.json", fs::perms::owner_read | fs::perms::owner_write);
}

// Follows the member names down from root. Returns null as soon as a step is not an object or
// lacks the name, so a test can tell a missing branch from a value. The result points into the
// document and is valid only as long as that is unchanged.
const rapidjson::Value* At(const rapidjson::Value& root, std::initializer_list<const char*> path) {
    const rapidjson::Value* v = &root;
    for (const char* name : path) {
        if (!v->IsObject()) return nullptr;
        const auto it = v->FindMember(name);
        if (it == v->MemberEnd()) return nullptr;
        v = &it->value;
    }
    return v;
}

class VeldorPlugin : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running without a folder.
        ASSERT_FALSE(folder_.path().empty());
        fs::permissions(folder_.path(), fs::perms::owner_all);
        WriteEmbedderConfig(folder_.path());
    }
    // A new folder for each test. As a member of the fixture it outlives the locals of the test
    // body, the instance among them.
    testing_support::TempFolder folder_{"quiral-veldor-plugin"};
};

TEST_F(VeldorPlugin, JsonClientSwitchesWatermarkingOnAndReadsItsStatus) {
    const Api& api = Library();
    Params params(api);
    // Has to be set before the instance is made from these parameters. The name is one of the
    // channels in the file that SetUp wrote.
    params.Set("TRESIL_ChannelName", "News");
    // VELDOR_PLUGINS is not set here, so the plug-in is loaded. The fixture's folder is passed as
    // the instance folder.
    veldor::testing::Instance inst(
        api, api.InitProcess3("", "", "", "", host::testing::Utf8(folder_.path()).c_str(), params.get(), 64));
    ASSERT_NE(inst.get(), nullptr);
    inst.StartUpdate();
    ASSERT_EQ(api.WaitUpdateThreadReady(inst.get(), 5000), 0);
    Client client(api, inst.get());
    ASSERT_NE(client.get(), nullptr);

    int changed = 0;
    EXPECT_EQ(client.Json(R"({"set":{"tresil":{"settings":{"wm":{"on":true}}}}})", &changed),
              R"({"OK":{"command":"set"}})");
    EXPECT_EQ(changed, 1);
    rapidjson::Document status;
    // null for "vu" asks for the whole branch, and At then picks the status out of it.
    status.Parse(client.Json(R"({"get":{"tresil":{"vu":null}}})").c_str());
    const rapidjson::Value* text = At(status, {"get", "tresil", "vu", "settings", "wm", "status"});
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text->GetString(), "Starting");
    // An instance without plug-ins reports 0, so this value comes from the plug-in.
    EXPECT_EQ(api.GetEstimatedDelay(inst.get()), 3136) << "the plug-in's delay at 64 frames";

    // The manager's poll: the instance's variables and the plug-in's below "tresil".
    const std::string poll =
        R"({"change":{"processorname":null,"settings":{"general":{"operate":null}},"presetinfo":{"name":null},)"
        R"("vu":{"in":{"standby":null,"vu":{"pk":null,"hold":null,"vu":null}},"out":{"vu":{"pk":null,"hold":null,"vu":null}}},)"
        R"("castrel":{"vu":{"settings":{"general":{"led":null}}}},)"
        R"("tresil":{"vu":{"settings":{"wm":{"error":null,"cur_channel":null,"status":null}}}}}})";
    rapidjson::Document change;
    change.Parse(client.Json(poll).c_str());
    ASSERT_TRUE(change.IsObject());
    const rapidjson::Value* wm = At(change, {"change", "tresil", "vu", "settings", "wm"});
    ASSERT_NE(wm, nullptr);
    // The check for null comes first, and && then skips the type check, which would otherwise go
    // through a null pointer.
    EXPECT_TRUE(At(*wm, {"status"}) != nullptr && At(*wm, {"status"})->IsString());
    EXPECT_TRUE(At(*wm, {"error"}) != nullptr && At(*wm, {"error"})->IsBool());
    EXPECT_TRUE(At(*wm, {"cur_channel"}) != nullptr);
    const rapidjson::Value* peaks = At(change, {"change", "vu", "in", "vu", "pk"});
    ASSERT_NE(peaks, nullptr);
    EXPECT_EQ(peaks->Size(), 2u);
    // A branch for a plug-in that is not loaded is left out of the answer, without making the rest
    // of the poll fail.
    EXPECT_EQ(At(change, {"change", "castrel"}), nullptr) << "no such plug-in here";
    // An unknown path below the plug-in is still answered as a "get" under its name, not with an
    // error.
    EXPECT_EQ(client.Json(R"({"get":{"tresil":{"nothing":{"here":null}}}})").rfind(R"({"get":{"tresil":)", 0),
              0u);
}

// The plug-in's events nest under the activities the caller hands over.
TEST_F(VeldorPlugin, PlugInTracesUnderTheCallersActivities) {
#ifdef _WIN32
    GTEST_SKIP() << "the plug-in writes its events through the system's event tracing, which no in-process "
                    "session of this test can read (and Wine writes nothing)";
#endif
    const Api& api = Library();
    // The provider and the sink are declared before the instance and so outlive it.
    platform::TraceProvider provider("service provider");
    platform::testing::RecordingTraceSink sink;
    provider.enable(sink, 5, 0x1);
    const platform::ActivityId loop = platform::createActivityId();
    Params params(api);
    // The outer activity is given to the parameters, before creation; the one for the chunk is set
    // later on the instance, before the audio call it belongs to.
    api.SetInstanceTracing(params.get(), provider.handle(), loop.bytes.data());
    veldor::testing::Instance inst(
        api, api.InitProcess3("", "", "", "", host::testing::Utf8(folder_.path()).c_str(), params.get(), 64));
    ASSERT_NE(inst.get(), nullptr);
    const platform::ActivityId chunk = platform::createActivityId();
    api.SetInstanceTracingProcessActivity(inst.get(), chunk.bytes.data());
    // Drops the events of creation, so that the first entry is the first event of ProcessAudio.
    sink.clear();
    api.ProcessAudio(inst.get(), nullptr, nullptr);
    const auto events = sink.entries();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].event.name, "tresil Process_Interleaved");
    // The event relates to the activity of the chunk, not to the outer one given at creation.
    EXPECT_EQ(events[0].event.related, chunk);
}

// A store of named texts behind the caller's preset callbacks, as the manager hands them over.
struct Store {
    std::mutex mutex;
    std::map<std::u16string, std::string> texts;
    // Names in the order they were written, repeats included; removing or renaming a text does not
    // change this list.
    std::vector<std::u16string> written;
};
// The callbacks get the store back as the integer that was registered with them, so the Store has
// to stay at its address while they can be called.
Store* AsStore(std::uintptr_t user) {
    return reinterpret_cast<Store*>(user);
}
// Returns a copy, because the stored text may change once the lock is released. The copy includes
// the final zero and is given back through StoreFree. An unknown name gives null.
char* StoreRead(const char16_t* name, std::uintptr_t user) {
    std::lock_guard<std::mutex> guard(AsStore(user)->mutex);
    const auto it = AsStore(user)->texts.find(name);
    if (it == AsStore(user)->texts.end()) return nullptr;
    char* copy = static_cast<char*>(std::malloc(it->second.size() + 1));
    std::memcpy(copy, it->second.c_str(), it->second.size() + 1);
    return copy;
}
void StoreFree(char* text) {
    std::free(text);
}
std::int32_t StoreWrite(const char16_t* name, const char* text, std::uintptr_t user) {
    std::lock_guard<std::mutex> guard(AsStore(user)->mutex);
    AsStore(user)->texts[name] = text;
    AsStore(user)->written.emplace_back(name);
    return 0;
}
// 0 means that the name exists and -1 that it does not, so the result must not be read as a bool.
std::int32_t StoreExists(const char16_t* name, std::uintptr_t user) {
    std::lock_guard<std::mutex> guard(AsStore(user)->mutex);
    return AsStore(user)->texts.count(name) != 0 ? 0 : -1;
}
// Builds a list that ends with a null pointer: two texts need three entries. calloc clears the
// memory, which provides both that end and the zero after each name, so the copy below leaves the
// terminator out.
char16_t** StoreList(std::uintptr_t user) {
    std::lock_guard<std::mutex> guard(AsStore(user)->mutex);
    auto** list = static_cast<char16_t**>(std::calloc(AsStore(user)->texts.size() + 1, sizeof(char16_t*)));
    std::size_t i = 0;
    for (const auto& [name, text] : AsStore(user)->texts) {
        list[i] = static_cast<char16_t*>(std::calloc(name.size() + 1, sizeof(char16_t)));
        std::memcpy(list[i++], name.c_str(), name.size() * sizeof(char16_t));
    }
    return list;
}
// The counterpart of StoreList: frees each name first, then the array that holds them.
void StoreFreeList(char16_t** names) {
    for (char16_t** p = names; *p != nullptr; ++p)
        std::free(*p);
    std::free(names);
}
std::int32_t StoreRemove(const char16_t* name, std::uintptr_t user) {
    std::lock_guard<std::mutex> guard(AsStore(user)->mutex);
    return AsStore(user)->texts.erase(name) != 0 ? 0 : -1;
}
std::int32_t StoreRename(const char16_t* from, const char16_t* to, std::uintptr_t user) {
    std::lock_guard<std::mutex> guard(AsStore(user)->mutex);
    // Takes the entry out as a node, so that its key can be changed without copying the text. An
    // unknown name gives an empty node.
    auto node = AsStore(user)->texts.extract(from);
    if (node.empty()) return -1;
    node.key() = to;
    AsStore(user)->texts.insert(std::move(node));
    return 0;
}

TEST_F(VeldorPlugin, StateGoesToTheCallersPresetStore) {
    const Api& api = Library();
    // Declared before the parameters and the instance, so it is still there for callbacks made
    // while the instance closes.
    Store store;
    Params params(api);
    // The callbacks go to the parameters, so they have to be registered before the instance is
    // made.
    api.SetPresetManager(params.get(), &StoreRead, &StoreFree, &StoreWrite, &StoreExists, &StoreList,
                         &StoreFreeList, &StoreRemove, &StoreRename, 0,
                         reinterpret_cast<std::uintptr_t>(&store));
    veldor::testing::Instance inst(
        api, api.InitProcess3("", "", "", "", host::testing::Utf8(folder_.path()).c_str(), params.get(), 64));
    ASSERT_NE(inst.get(), nullptr);
    inst.StartUpdate();
    ASSERT_EQ(api.WaitUpdateThreadReady(inst.get(), 5000), 0);
    {
        // The inner block ends the client before the state is saved and the instance closed.
        Client client(api, inst.get());
        ASSERT_EQ(client.Json(R"({"set":{"tresil":{"settings":{"wm":{"on":true}}}}})"),
                  R"({"OK":{"command":"set"}})");
    }
    EXPECT_EQ(api.SaveState(inst.get()), 0);
    // Closed before the lock is taken: the callbacks lock the same mutex, so a write made while
    // closing would otherwise wait for this thread without end.
    inst.Close();
    std::lock_guard<std::mutex> guard(store.mutex);
    // Without this check the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(store.written.empty());
    for (const std::u16string& name : store.written)
        EXPECT_EQ(name.rfind(u"tresil", 0), 0u)
            << platform::utf16ToUtf8(name) << ": below the plug-in's folder name";
}

}  // namespace
