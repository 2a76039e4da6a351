// The factory and destroy functions through the twins and the plain exports: argument order of
// the checks, the live-object check of destroy, creation from a configuration file, and the
// version text.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "embedder_listeners.h"
#include "frontend/build_info.h"
#include "frontend/embedder_interface.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/utf8_path.h"

namespace {

using namespace TresilMedia;
namespace fs = std::filesystem;

// Gives each test its own fixture object, so listener_ starts out new each time. The folder name
// carries the process id, which keeps test programs running at the same time apart; tests within
// one process use the same path, one after another, and TearDown empties it between them.
class ExportsTest : public testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("exports_test_" + std::to_string(::getpid()));
        fs::create_directories(root_);
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before the permissions below change and before a test loads it.
        std::ofstream(root_ / "embedder.json")
            << R"({"watermark": {"layerConfiguration": 10, "watermarkKey": 1,
                                                                     "quality": 9.0, "modelType": 0,
                                                                     "pilotToneStrength": 0.0},
                                                      "channels": [{"name": "News", "id": 7}]})";
        // A configuration others can read makes creation send a warning, so the fixture starts
        // without that permission. The test that wants the warning grants it again.
        ASSERT_TRUE(
            platform::setReadableByOthers(platform::utf8FromPath(root_ / "embedder.json").c_str(), false));
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
    listen::CallerListener listener_;
};

TEST_F(ExportsTest, CreateChecksListenerFirstThenThePointers) {
    // A non-null marker that is never dereferenced. Starting from null would hide a failed call
    // that stores null.
    IDornLiveAudioEmbedder* result = reinterpret_cast<IDornLiveAudioEmbedder*>(0x10);
    const std::string folder = root_.string();
    struct Case {
        const char* folder;
        const char* source;
        bool listener;
        bool result;
        REZUVEVA_Error code;
    };
    // The first row leaves out everything and still expects the listener's code, which proves that
    // check comes first. The last three rows each leave out one pointer. They share one code, so
    // the order among those three stays open.
    const Case cases[] = {
        {nullptr, nullptr, false, false, REZUVEVA_NoListener},
        {folder.c_str(), "", false, true, REZUVEVA_NoListener},
        {folder.c_str(), "", true, false, REZUVEVA_NullPointer},
        {nullptr, "", true, true, REZUVEVA_NullPointer},
        {folder.c_str(), nullptr, true, true, REZUVEVA_NullPointer},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            TresilMedia_CreateDornLiveAudioEmbedder(c.folder, c.source, c.listener ? &listener_ : nullptr,
                                                    c.result ? &result : nullptr, nullptr),
            c.code);
        EXPECT_EQ(result, reinterpret_cast<IDornLiveAudioEmbedder*>(0x10));  // untouched
    }
    // Argument errors come back through the return value alone, even in the rows that did pass a
    // listener.
    EXPECT_TRUE(listener_.Messages().empty());
}

TEST_F(ExportsTest, CreateLoadsTheConfigurationAndDestroyTakesOnlyLiveObjects) {
    IDornLiveAudioEmbedder* embedder = nullptr;
    ASSERT_EQ(
        TresilMedia_CreateDornLiveAudioEmbedder(root_.string().c_str(), "", &listener_, &embedder, "third"),
        0);
    ASSERT_NE(embedder, nullptr);
    const char* const* names = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(embedder->GetChannelNameList(&names, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(names[0], "News");

    // Destroy clears only the variable it is given, so copies keep the old address. One copy goes
    // into the second destroy and the other stays aside for comparison.
    IDornLiveAudioEmbedder* const destroyed = embedder;
    IDornLiveAudioEmbedder* stale = embedder;
    EXPECT_EQ(TresilMedia_DestroyDornLiveAudioEmbedder(&embedder), 0);
    EXPECT_EQ(embedder, nullptr);
    EXPECT_EQ(TresilMedia_DestroyDornLiveAudioEmbedder(&embedder), 4);  // null
    EXPECT_EQ(DestroyDornLiveAudioEmbedder(stale), 4);                  // destroyed already
    EXPECT_EQ(stale, destroyed);                                        // left as it was
    EXPECT_EQ(TresilMedia_DestroyDornLiveAudioEmbedder(nullptr), 4);

    // An object that Create did not make.
    class Foreign final : public IThreadManager {
      public:
        REZUVEVA_Error SetThreadCPUAffinity(uint64_t) override { return REZUVEVA_OK; }
        REZUVEVA_Error SetThreadPriority(int32_t) override { return REZUVEVA_OK; }
    } foreign;
    // The object lives on the stack and implements another interface, so deleting it or calling it
    // through this pointer would be undefined. Destroy has to refuse it with 4 and leave the
    // pointer alone.
    auto* fake = reinterpret_cast<IDornLiveAudioEmbedder*>(&foreign);
    EXPECT_EQ(DestroyDornLiveAudioEmbedder(fake), 4);
    EXPECT_EQ(fake, reinterpret_cast<IDornLiveAudioEmbedder*>(&foreign));
}

// Unlike the argument checks, which leave the result variable alone, a load that fails overwrites
// it with null. The marker 0x10 makes that store visible.
TEST_F(ExportsTest, AFailedLoadReportsAndStoresNull) {
    struct Case {
        const char* source;
        REZUVEVA_Error code;
    };
    // Well-formed JSON whose channels entry is a number and not a list, so the failure comes from
    // the content and not from a missing file.
    std::ofstream(root_ / "broken.json") << "{\"channels\": 3}";
    for (const Case& c :
         {Case{"absent.json", REZUVEVA_CreationFailed}, Case{"broken.json", REZUVEVA_NoChannelTable}}) {
        // Without this the second case could pass on the error left by the first.
        listener_.Clear();
        IDornLiveAudioEmbedder* embedder = reinterpret_cast<IDornLiveAudioEmbedder*>(0x10);
        EXPECT_EQ(
            CreateDornLiveAudioEmbedder(root_.string().c_str(), c.source, &listener_, &embedder, nullptr),
            c.code);
        EXPECT_EQ(embedder, nullptr);
        const auto messages = listener_.Messages();
        ASSERT_FALSE(messages.empty());
        // Only the last message is checked: broken.json keeps its default permissions, so a
        // warning may come before the error.
        EXPECT_EQ(messages.back().type, kMessageError);
        EXPECT_EQ(messages.back().code, c.code);
    }
}

TEST_F(ExportsTest, AConfigurationOthersCanReadIsUsedWithAWarning) {
    ASSERT_TRUE(platform::setReadableByOthers(platform::utf8FromPath(root_ / "embedder.json").c_str(), true));
    IDornLiveAudioEmbedder* embedder = nullptr;
    ASSERT_EQ(
        CreateDornLiveAudioEmbedder(root_.string().c_str(), "embedder.json", &listener_, &embedder, nullptr),
        REZUVEVA_OK);
    const auto messages = listener_.Messages();
    // Exactly one message, so the load gives no error beside the warning. The assertion also
    // guards the index below.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, kMessageWarning);
    EXPECT_NE(messages[0].text.find("can be read by other users"), std::string::npos);
    EXPECT_EQ(DestroyDornLiveAudioEmbedder(embedder), REZUVEVA_OK);
}

TEST_F(ExportsTest, AnEmptyFolderStandsForTheProgramsFolder) {
    // The test program's folder holds no configuration: the failure names the file looked for.
    IDornLiveAudioEmbedder* embedder = nullptr;
    EXPECT_EQ(CreateDornLiveAudioEmbedder("", "no-such-config.json", &listener_, &embedder, nullptr),
              REZUVEVA_CreationFailed);
    const std::string text = listener_.Messages().back().text;
    // The path is converted from UTF-8 to take the parent folder and back again, so that it is
    // compared in the encoding of the message.
    const fs::path programFolder = platform::pathFromUtf8(platform::executablePath()).parent_path();
    const std::string looked = platform::utf8FromPath(programFolder / "no-such-config.json");
    // The quotes belong to the search text, so a longer path that merely contains this one does
    // not match.
    EXPECT_NE(text.find("\"" + looked + "\""), std::string::npos) << text;
    // An absolute source needs no folder.
    EXPECT_EQ(CreateDornLiveAudioEmbedder("", (root_ / "embedder.json").string().c_str(), &listener_,
                                          &embedder, nullptr),
              REZUVEVA_OK);
    EXPECT_EQ(DestroyDornLiveAudioEmbedder(embedder), REZUVEVA_OK);
}

TEST(VersionTest, SameTextAtTheSameAddress) {
    const char* first = TresilMedia_GetVersion();
    // Both sides are char pointers, so these two checks compare addresses and not characters. Only
    // the last check looks at the text: parts "1.2" and "345" would have to give "1.2.345".
    EXPECT_EQ(GetVersion(), first);
    EXPECT_EQ(TresilMedia_GetVersion(), first);
    EXPECT_EQ(std::string(first), GetProductVersionInfo() + "." + GetBuildRevisionInfo());
}

}  // namespace
