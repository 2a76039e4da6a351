// ctest-labels: concurrency
// The live wrapper loaded by path, as the plug-in loads it, over the embedder library beside it:
// its calls reach the embedder, the embedder's messages and audio come back through the
// wrapper's callbacks on the embedder's threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "temp_folder.h"
#include "watermark/tresilwrap_abi.h"

namespace {

namespace fs = std::filesystem;

// Drives the wrapper library through function pointers bound at run time and checks what comes
// back from a real embedder. The bound table is filled once and shared by the tests, while each
// test gets its own temporary folder and its own record of callbacks. A test creates an embedder
// on that folder, sets format and channel, initializes it, feeds audio and then finalizes or
// destroys it, and only then compares the recorded audio. The record is filled from the callbacks,
// so its readers take the same mutex.
struct Wrapper {
// The interface's function list expands into one pointer per export, each field named like its
// function, so a function added to the list gets its field and its binding without an edit here.
#define LIVE_TEST_FIELD(name) PFN_##name name = nullptr;
    TRESILWRAP_FUNCTIONS(LIVE_TEST_FIELD)
#undef LIVE_TEST_FIELD
    std::string failure;  // why a function is not bound; empty when all are
};

// The function-local static makes the first caller load and bind, and later calls return the same
// table. A failed load is kept too and is not tried again.
const Wrapper& Bound() {
    static const Wrapper wrapper = [] {
        Wrapper w;
        const platform::LoadResult loaded = platform::loadLibraryAt(TRESILWRAP_LIVE_PATH);
        if (!loaded) {
            w.failure = loaded.error;
            return w;
        }
// Binds by the exact exported name. The remaining names are still looked up after a miss, but only
// the first missing one is kept in the failure text.
#define LIVE_TEST_BIND(name)                                             \
    w.name = reinterpret_cast<PFN_##name>(loaded.library.symbol(#name)); \
    if (w.name == nullptr && w.failure.empty()) w.failure = "the wrapper lacks " #name;
        TRESILWRAP_FUNCTIONS(LIVE_TEST_BIND)
#undef LIVE_TEST_BIND
        return w;
    }();
    return wrapper;
}

// What the callbacks received.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    // The copied event still holds the sender's text pointer, which may end with the callback: the
    // wrapper's own creation error points into a local string. Read the text at the same index of
    // `texts` instead.
    std::vector<TresilWrapEvent> events;  // texts copied into `texts`
    std::vector<std::string> texts;
    std::vector<int32_t> audio;
    std::vector<uint64_t> contexts;

    static void OnEvent(void* user, const TresilWrapEvent* event) {
        auto* self = static_cast<Received*>(user);
        std::lock_guard lock(self->mutex);
        self->events.push_back(*event);
        self->texts.emplace_back(event->text);
        self->changed.notify_all();
    }
    static void OnAudio(void* user, const int32_t* samples, uint32_t bytes, uint64_t context) {
        auto* self = static_cast<Received*>(user);
        std::lock_guard lock(self->mutex);
        // The size arrives in bytes and a sample takes 4: 64 stereo frames are 512 bytes, so 128
        // samples are appended.
        self->audio.insert(self->audio.end(), samples, samples + bytes / 4);
        self->contexts.push_back(context);
        self->changed.notify_all();
    }
    // Matches a whole message, not a part of it, and does not wait: ask only after the call that
    // must have caused the message has returned.
    bool Saw(const std::string& text) {
        std::lock_guard lock(mutex);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
};

class LiveWrapperTest : public ::testing::Test {
  protected:
    // A fatal failure here makes the test framework skip the test body, so the bodies use the
    // bound pointers without checking them.
    void SetUp() override {
        // A wrapper that did not load fails here, not as a call through a null pointer.
        ASSERT_EQ(Bound().failure, "");
        ASSERT_FALSE(folder_.empty());
        fs::permissions(folder_, fs::perms::owner_all);
    }
    void WriteConfiguration() const {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its permissions change and before an embedder reads it. The names and ids are the ones
        // the tests expect back.
        std::ofstream(folder_ / "embedder.json") << R"({
  "watermark": { "layerConfiguration": 10, "watermarkKey": 77, "quality": 9.0, "modelType": 0,
                 "pilotToneStrength": 0.0 },
  "channels": [ { "name": "News", "id": 4660 }, { "name": "Sport", "id": 22136 } ]
})";
        fs::permissions(folder_ / "embedder.json", fs::perms::owner_read | fs::perms::owner_write);
    }
    // Returns 0 when the wrapper wrote no handle. The wrapper keeps the address of `received` for
    // its callbacks, so that object must outlive the embedder.
    TresilWrapHandle Create(Received& received, REZUVEVA_Error* code = nullptr) const {
        TresilWrapHandle handle = 0;
        const std::string folder =
            platform::utf16ToUtf8(folder_.u16string());  // UTF-8, as the wrapper takes it
        const REZUVEVA_Error c = Bound().TresilWrap_CreateDornLiveAudioEmbedder(
            folder.c_str(), folder.c_str(), &Received::OnEvent, &Received::OnAudio, &received, &handle);
        if (code != nullptr) *code = c;
        return handle;
    }
    // A new folder: one left by an earlier run could hold a configuration.
    testing_support::TempFolder temp_{"quiral-live"};
    // Must stay declared after `temp_`, because members are initialized in declaration order and
    // this one reads the other.
    const fs::path folder_ = temp_.path();
};

TEST_F(LiveWrapperTest, OneEmbedderFromCreationToDestruction) {
    WriteConfiguration();
    const Wrapper& w = Bound();
    // The wrapper's text has a version number after "embedder" only when the embedder library was
    // loaded and bound; otherwise it says "not available".
    EXPECT_NE(std::string(w.TresilWrap_GetVersion()).find("embedder 9."), std::string::npos)
        << w.TresilWrap_GetVersion();
    Received received;
    // Starts at a value other than success, so the 0 checked below must come from the call.
    REZUVEVA_Error code = -1;
    TresilWrapHandle handle = Create(received, &code);
    ASSERT_EQ(code, 0);
    ASSERT_NE(handle, 0u);

    const char* const* names = nullptr;
    const uint64_t* ids = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(w.TresilWrap_GetChannelNameIDList(handle, &names, &ids, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(names[0], "News");
    EXPECT_STREQ(names[1], "Sport");
    EXPECT_EQ(ids[0], 4660u);
    EXPECT_EQ(ids[1], 22136u);

    EXPECT_EQ(w.TresilWrap_SetBitsPerSample(handle, 32), 0);
    EXPECT_EQ(w.TresilWrap_SetChannels(handle, 2), 0);
    EXPECT_EQ(w.TresilWrap_SetBitsPerSample(handle, 20), 25)
        << "the embedder's own refusal comes back unchanged";
    EXPECT_EQ(w.TresilWrap_SetChannelName(handle, "Sport"), 0);
    ASSERT_EQ(w.TresilWrap_Initialize(handle), 0);
    EXPECT_TRUE(received.Saw("Start watermarking using ID 22136 (DORN)"));
    // Live use: the embedder's threads get the audio thread's class where the system allows it;
    // elsewhere the wrapper says why they do not.
    EXPECT_TRUE(
        received.Saw(platform::realTimePriorityAllowed()
                         ? "Applying Thread priority 15"
                         : "Real-time priority not allowed for this process: the embedder threads keep "
                           "their normal priority"));

    // Two seconds of a tone in chunks of 64 frames, each chunk's index as its context.
    constexpr int kFrames = 64, kChunks = 1500;
    std::vector<int32_t> sent;
    std::vector<int32_t> chunk(kFrames * 2);
    for (int c = 0; c < kChunks; ++c) {
        for (int f = 0; f < kFrames; ++f) {
            // Time runs over the whole stream, not per chunk, so the sine has no jump at chunk
            // borders: chunk 1 starts at frame 64, about 1.33 ms.
            const double t = double(c * kFrames + f) / 48000.0;
            chunk[2 * f] = chunk[2 * f + 1] = int32_t(2e8 * std::sin(2 * M_PI * 440 * t));
        }
        ASSERT_EQ(w.TresilWrap_AddAudioBuffer(handle, chunk.data(), uint32_t(chunk.size() * 4), uint64_t(c)),
                  0);
        sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(w.TresilWrap_ResynchronizeTimecode(handle), 0);

    // A non-null start value, never dereferenced, proves that Finalize itself clears the report
    // pointer.
    const char* report = reinterpret_cast<const char*>(1);
    ASSERT_EQ(w.TresilWrap_Finalize(handle, &report), 0);
    EXPECT_EQ(report, nullptr);
    EXPECT_TRUE(received.Saw("Embedder uninitialization finished"));
    {
        // The lock ends with this block: a callback made during the next Finalize would need the
        // same mutex.
        std::lock_guard lock(received.mutex);
        // Finalize drains the embedder: every sample came back once, in order, marked.
        ASSERT_EQ(received.audio.size(), sent.size());
        // The sizes are equal here, so this inequality means changed sample values; audio passed
        // through untouched would fail.
        EXPECT_NE(received.audio, sent);
        ASSERT_FALSE(received.contexts.empty());
        EXPECT_EQ(received.contexts.front(), 0u);
        // Sorted allows repeats, so one chunk's context may come with several deliveries, but it
        // may never go back.
        EXPECT_TRUE(std::is_sorted(received.contexts.begin(), received.contexts.end()));
    }
    EXPECT_EQ(w.TresilWrap_Finalize(handle, &report), 21) << "not initialized any more";
    EXPECT_EQ(w.TresilWrap_DestroyDornLiveAudioEmbedder(&handle), 0);
    EXPECT_EQ(handle, 0u);
}

// No Finalize call is made here: the wrapper remembers the successful Initialize and finalizes
// within Destroy.
TEST_F(LiveWrapperTest, DestroyFinalizesAnInitializedEmbedderFirst) {
    WriteConfiguration();
    const Wrapper& w = Bound();
    Received received;
    TresilWrapHandle handle = Create(received);
    ASSERT_NE(handle, 0u);
    ASSERT_EQ(w.TresilWrap_SetBitsPerSample(handle, 32), 0);
    ASSERT_EQ(w.TresilWrap_SetChannels(handle, 2), 0);
    ASSERT_EQ(w.TresilWrap_SetChannelName(handle, "News"), 0);
    ASSERT_EQ(w.TresilWrap_Initialize(handle), 0);
    std::vector<int32_t> chunk(256 * 2, 1 << 20);
    for (int c = 0; c < 40; ++c)
        ASSERT_EQ(w.TresilWrap_AddAudioBuffer(handle, chunk.data(), 256 * 8, c), 0);
    EXPECT_EQ(w.TresilWrap_DestroyDornLiveAudioEmbedder(&handle), 0);
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(received.Saw("Embedder uninitialization finished"));
    std::lock_guard lock(received.mutex);
    // 40 chunks of 512 samples make 20480, so audio still queued at the call is delivered, not
    // dropped.
    EXPECT_EQ(received.audio.size(), chunk.size() * 40);
}

TEST_F(LiveWrapperTest, RefusalsAndTheFileModeFunctions) {
    const Wrapper& w = Bound();
    Received received;
    // No configuration in the folder: the embedder refuses, says why, and no handle is written.
    REZUVEVA_Error code = 0;
    EXPECT_EQ(Create(received, &code), 0u);
    EXPECT_EQ(code, 11);
    {
        std::lock_guard lock(received.mutex);
        ASSERT_FALSE(received.events.empty());
        EXPECT_EQ(received.events.back().kind, TRESILWRAP_EVENT_ERROR);
        EXPECT_NE(received.texts.back().find("embedder.json"), std::string::npos) << received.texts.back();
    }

    TresilWrapHandle handle = 0;
    const char* const* names = nullptr;
    const uint64_t* ids = nullptr;
    uint32_t count = 0;
    struct Case {
        const char* call;
        REZUVEVA_Error got;
        REZUVEVA_Error want;
    };
    // The calls run while this array is built, in the order written. Handle 1 is no real embedder
    // and suits only the file-mode functions, which answer without looking at it; a live function
    // would use it as a pointer.
    const Case cases[] = {
        {"create without texts",
         w.TresilWrap_CreateDornLiveAudioEmbedder(nullptr, "x", nullptr, nullptr, nullptr, &handle), 2},
        {"create without handle",
         w.TresilWrap_CreateDornLiveAudioEmbedder("x", "x", nullptr, nullptr, nullptr, nullptr), 2},
        {"destroy without handle", w.TresilWrap_DestroyDornLiveAudioEmbedder(&handle), 2},
        {"destroy null", w.TresilWrap_DestroyDornLiveAudioEmbedder(nullptr), 2},
        {"channel list of no embedder", w.TresilWrap_GetChannelNameIDList(0, &names, &ids, &count), 2},
        {"initialize no embedder", w.TresilWrap_Initialize(0), 2},
        {"audio to no embedder", w.TresilWrap_AddAudioBuffer(0, nullptr, 0, 0), 2},
        {"finalize no embedder", w.TresilWrap_Finalize(0, nullptr), 2},
        {"file create",
         w.TresilWrap_CreateDornFileAudioEmbedder("x", "x", nullptr, nullptr, nullptr, &handle), 10},
        {"file destroy", w.TresilWrap_DestroyDornFileAudioEmbedder(&handle), 10},
        {"report path", w.TresilWrap_SetReportPath(1, "x"), 10},
        {"input file", w.TresilWrap_SetInputFileName(1, "x"), 10},
        {"content id", w.TresilWrap_SetUniqueContentId(1, "x"), 10},
        {"metadata", w.TresilWrap_AddMetadata(1, "x"), 10},
        {"duration", w.TresilWrap_SetFileDuration(1, 60), 10},
        {"offset", w.TresilWrap_SetFileOffset(1, 0.0), 10},
        {"report status", w.TresilWrap_SetReportStatus(1, 1, 1), 10},
        {"send report", w.TresilWrap_SendReport(1, "x", 0), 10},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.call;
    // Neither the refused live creation nor the file-mode one may write the handle.
    EXPECT_EQ(handle, 0u);
}

}  // namespace
