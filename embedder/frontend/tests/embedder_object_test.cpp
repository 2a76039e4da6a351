// ctest-labels: concurrency
// The embedder object over the real engine and worker with a fake core: its whole life cycle with
// the messages the caller sees, the call-order and argument checks, the channel table, record
// files, and the mapping of engine failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "embedder_listeners.h"
#include "fake_embed_core.h"
#include "frontend/embedder_object.h"
#include "platform/testing/fake_thread_control.h"

namespace {

using listen::Message;
using TresilMedia::CDornLiveAudioEmbedderImpl;
using TresilMedia::EmbedderConfiguration;
using TresilMedia::IDornLiveAudioEmbedder;
namespace fs = std::filesystem;

constexpr int32_t kInfo = TresilMedia::kMessageInfo;
constexpr int32_t kError = TresilMedia::kMessageError;

// Each test gets its own copy to change one field in. The channel table is built for the lookup
// rules: "news" differs from "News" in case alone, and "Sport" stands in two rows with different
// identifiers, 22136 before 99.
EmbedderConfiguration GoodConfiguration() {
    EmbedderConfiguration c;
    c.settings.layerConfiguration = 10;
    c.settings.watermarkKey = 1234;
    c.settings.quality = 9.0f;
    c.settings.modelType = 0;
    c.settings.pilotToneStrength = 0.0f;
    c.channels = {{"News", 4660}, {"Sport", 22136}, {"news", 1}, {"Sport", 99}};
    return c;
}

// The texts the embedder object itself sends (engine notices may come in between).
bool FrontEndText(const std::string& text) {
    // A text counts when one of these stands at its very start, since rfind with position 0
    // matches there or not at all. "Embedder Initialization finished" passes through "Embedder ";
    // an engine notice such as "Passthrough mode activated on layer 0" does not.
    static const char* const prefixes[] = {"Embedder ",    "Start watermarking", "Applying ",
                                           "Flushing ",    "Recording enabled",  "Resynchronizing",
                                           "Using channel"};
    return std::any_of(std::begin(prefixes), std::end(prefixes),
                       [&](const char* p) { return text.rfind(p, 0) == 0; });
}

// The embedder objects are locals of the test bodies, so they are destroyed before the script and
// the listener held here. That order matters: the factories capture this fixture, and the
// destructor of an initialized object still sends messages and audio.
class EmbedderObjectTest : public testing::Test {
  protected:
    // Builds an object whose engines run on the fake core. A null configuration skips
    // SetConfiguration and leaves the channel table empty; a null listener selects the fixture's
    // own.
    std::unique_ptr<CDornLiveAudioEmbedderImpl> Make(const EmbedderConfiguration* configuration,
                                                     TresilMedia::IEmbedderListener* listener = nullptr) {
        auto object = std::make_unique<CDornLiveAudioEmbedderImpl>(
            listener != nullptr ? listener : &listener_, [this](int32_t layer) {
                // Two factories are nested: the outer one receives the layer of the configuration,
                // the inner one supplies a new fake core on each call. Layers the engine does not
                // know are therefore refused by the real creation function, not by the fake.
                return tresilmedia::CreateAwmSyncEmbedder(
                    layer, [this] { return std::make_unique<fake::FakeEmbedCore>(script_); });
            });
        if (configuration != nullptr) object->SetConfiguration(*configuration);
        return object;
    }
    // Format fetched and set, channel selected.
    std::unique_ptr<CDornLiveAudioEmbedderImpl> Ready(const EmbedderConfiguration& configuration,
                                                      const char* channel = "News",
                                                      TresilMedia::IEmbedderListener* listener = nullptr) {
        // The setters hang on the interface that GetParameters hands out, so it has to be fetched
        // before bits and channels can be set.
        auto object = Make(&configuration, listener);
        IDornLiveAudioEmbedder::IEmbedderParameters* parameters = nullptr;
        EXPECT_EQ(object->GetParameters(&parameters), 0);
        EXPECT_EQ(parameters->SetBitsPerSample(16), 0);
        EXPECT_EQ(parameters->SetChannels(2), 0);
        EXPECT_EQ(object->SetChannelName(channel), 0);
        // Selecting the channel already sent "Using channel name: ...". Clearing here lets a test
        // compare whole message lists from its first own call.
        listener_.Clear();
        return object;
    }
    // Errors are left out even when their text has a front-end prefix; they are compared
    // separately through Errors(). The order of arrival is kept, so tests can check sequences.
    std::vector<std::string> FrontEndTexts() const {
        std::vector<std::string> texts;
        for (const Message& m : listener_.Messages())
            if (m.type != kError && FrontEndText(m.text)) texts.push_back(m.text);
        return texts;
    }
    std::vector<Message> Errors() const {
        std::vector<Message> errors;
        for (const Message& m : listener_.Messages())
            if (m.type == kError) errors.push_back(m);
        return errors;
    }

    fake::CoreScript script_;
    listen::CallerListener listener_;
};

// What a successful Initialize sends, in order, for the "News" channel: 4660 is the identifier of
// its row in GoodConfiguration.
const std::vector<std::string> kInitialized = {
    "Embedder Initialization starting ...", "Start watermarking using ID 4660 (DORN)",
    "Applying CPU affinity mask - All CPU(s) selected", "Embedder Initialization finished"};
// The flushing line belongs to an engine that was running. An Initialize that fails before the
// start sends at most the two lines after it.
const std::vector<std::string> kFinalized = {"Flushing remaining audio data from embedder ...",
                                             "Embedder uninitialization starting ...",
                                             "Embedder uninitialization finished"};

// Two rounds run on one object without setting the format or the channel again, which shows that
// Finalize keeps both for the next Initialize.
TEST_F(EmbedderObjectTest, WholeLifeCycleWithItsMessages) {
    auto object = Ready(GoodConfiguration());
    for (int round = 0; round < 2; ++round) {
        // Clear drops the audio of the previous round too. Without it the byte count and the set
        // of stamps below would mix both rounds.
        listener_.Clear();
        ASSERT_EQ(object->Initialize(), 0);
        EXPECT_EQ(FrontEndTexts(), kInitialized);
        EXPECT_TRUE(object->IsInitialized());

        const std::vector<uint8_t> pcm = listen::RandomPcm16(48000, 2, 11 + round);
        // 4800 frames of 4 bytes (2 channels of 16 bits) make 19200 bytes. The 48000 frames are
        // 192000 bytes, so the loop sends exactly ten full buffers and the last one does not run
        // past the end.
        const std::size_t buffer = 4800 * 4;
        for (std::size_t offset = 0; offset < pcm.size(); offset += buffer)
            ASSERT_EQ(object->AddAudioBuffer(pcm.data() + offset, int32_t(buffer), int64_t(offset)), 0);
        // This clears the messages alone. The audio that has already come back must stay, because
        // it is counted against the whole input after Finalize.
        listener_.ClearMessages();
        EXPECT_EQ(object->ResynchronizeTimecode(), 0);
        // The second round expects "All CPU(s) selected" again after this call, so a kept mask of
        // 0 has to mean no restriction at the next Initialize.
        EXPECT_EQ(object->SetThreadCPUAffinity(0), 0);
        EXPECT_EQ(FrontEndTexts(),
                  (std::vector<std::string>{"Resynchronizing timecode", "Applying CPU affinity mask 0"}));

        listener_.ClearMessages();
        // Finalize has to drain the worker before it returns, since the audio is counted right
        // after it with no waiting.
        ASSERT_EQ(object->Finalize(), 0);
        EXPECT_EQ(FrontEndTexts(), kFinalized);
        EXPECT_FALSE(object->IsInitialized());
        // Every input byte came back, stamped as its buffer, on the output thread.
        EXPECT_EQ(listener_.AudioBytes(), pcm.size());
        // A set is used because the output may come in more pieces than the input, with several
        // calls sharing a stamp. Ten distinct stamps remain, from 0 up to 9 * 19200 = 172800.
        std::set<int64_t> stamps;
        for (const listen::AudioCall& a : listener_.Audio())
            stamps.insert(a.stamp);
        EXPECT_EQ(stamps.size(), 10u);
        EXPECT_EQ(*stamps.rbegin(), int64_t(9 * buffer));
        EXPECT_TRUE(Errors().empty());
    }
    // The second round has already finalized the object, so this further call is refused with 21
    // instead of being taken as a harmless repeat.
    EXPECT_EQ(object->Finalize(), 21);
    EXPECT_EQ(Errors().back(), (Message{kError, 21, "Embedder has not been initialized yet"}));
}

TEST_F(EmbedderObjectTest, InitializeFailuresFinalizeAndReportTheirCode) {
    // One row is one broken precondition. Zero bits mean that the setter is not called, a null
    // channel that none is selected, and fetch = false that the parameter interface is not touched
    // at all.
    struct Case {
        const char* what;
        void (*change)(EmbedderConfiguration&);
        bool fetch;
        int32_t bits;
        const char* channel;
        int32_t code;
        std::vector<std::string> texts;  // front-end texts after the start message
        const char* error = nullptr;     // the last error's text, where the front end gives it
    };
    // There is no flushing line in this pair, because in these cases no engine has started yet.
    const std::vector<std::string> uninit = {"Embedder uninitialization starting ...",
                                             "Embedder uninitialization finished"};
    // The two layer rows expect no further front-end text after the start message: without an
    // engine there is nothing to uninitialize. They still differ in code, 40 for the unset layer
    // and 28 for a number that has no engine. The last row gives its text because the engine
    // refuses a missing identifier type silently, so the message has to come from the front end.
    const Case cases[] = {
        {"parameters never fetched", [](EmbedderConfiguration&) {}, false, 16, "News", 24, uninit},
        {"bits never set", [](EmbedderConfiguration&) {}, true, 0, "News", 25, uninit},
        {"no channel selected", [](EmbedderConfiguration&) {}, true, 16, nullptr, 80, uninit},
        {"no layer configuration",
         [](EmbedderConfiguration& c) { c.settings.layerConfiguration = -1; },
         true,
         16,
         "News",
         40,
         {}},
        {"no engine for it",
         [](EmbedderConfiguration& c) { c.settings.layerConfiguration = 11; },
         true,
         16,
         "News",
         28,
         {}},
        {"key missing", [](EmbedderConfiguration& c) { c.settings.watermarkKey = -1; }, true, 16, "News", 6,
         uninit},
        {"quality", [](EmbedderConfiguration& c) { c.settings.quality = 13.0f; }, true, 16, "News", 40,
         uninit},
        {"pilot strength", [](EmbedderConfiguration& c) { c.settings.pilotToneStrength = -1.0f; }, true, 16,
         "News", 40, uninit},
        {"identifier too large", [](EmbedderConfiguration& c) { c.channels[0].identifier = 1 << 20; }, true,
         16, "News", 61, uninit},
        {"layer 13 without its identifier type",
         [](EmbedderConfiguration& c) { c.settings.layerConfiguration = 13; }, true, 16, "News", 1, uninit,
         "Identifier type must be set in case of QVR_ID layer"},
    };
    // A new object for each row keeps the format, channel and settings of one case from hiding the
    // fault of the next.
    for (const Case& c : cases) {
        EmbedderConfiguration configuration = GoodConfiguration();
        // The change has to come before Make, which hands the configuration to the object.
        c.change(configuration);
        auto object = Make(&configuration);
        IDornLiveAudioEmbedder::IEmbedderParameters* parameters = nullptr;
        // The pointer stays null when nothing is fetched, so both setters must remain inside this
        // branch.
        if (c.fetch) {
            object->GetParameters(&parameters);
            if (c.bits != 0) parameters->SetBitsPerSample(c.bits);
            parameters->SetChannels(2);
        }
        if (c.channel != nullptr) {
            ASSERT_EQ(object->SetChannelName(c.channel), 0);
        }
        // From here the list holds the messages of Initialize alone, which makes the comparison of
        // the full sequence possible.
        listener_.Clear();
        EXPECT_EQ(object->Initialize(), c.code) << c.what;
        std::vector<std::string> expected = {"Embedder Initialization starting ..."};
        expected.insert(expected.end(), c.texts.begin(), c.texts.end());
        EXPECT_EQ(FrontEndTexts(), expected) << c.what;
        ASSERT_FALSE(Errors().empty()) << c.what;
        // The engine may report its own error first. The last one must carry the same code that
        // Initialize returned, so that a caller sees one answer on both ways.
        EXPECT_EQ(Errors().back().code, c.code) << c.what;
        if (c.error != nullptr) {
            EXPECT_EQ(Errors().back().text, c.error) << c.what;
        }
        EXPECT_FALSE(object->IsInitialized()) << c.what;
    }
}

// The same table is run twice over one object, first before Initialize and then after it, so each
// row states how the answer depends on the state.
TEST_F(EmbedderObjectTest, CallOrderAndArgumentChecks) {
    auto object = Ready(GoodConfiguration());
    // Eight bytes are two frames of 16-bit stereo. A length of 6 cuts the second frame in half,
    // which is the partial-frame case.
    const uint8_t pcm[8] = {};
    struct Case {
        const char* what;
        int32_t (*call)(CDornLiveAudioEmbedderImpl&, const uint8_t*);
        // A -1 skips the row in that state. It is used where the call would succeed and move the
        // object to the other state: Initialize while created, Finalize while initialized.
        int32_t created, initialized;  // results in each state
    };
    // The pairs of codes also fix the order of the checks. AddAudioBuffer looks at the state
    // first: before Initialize even a null buffer gives 21. EnableRecord looks for null first (2
    // in both states), then at the state (23 once initialized), and at the text last (31).
    // SetMetadataFilePath gives the same answer in both states.
    const Case cases[] = {
        {"Finalize", [](CDornLiveAudioEmbedderImpl& o, const uint8_t*) { return int32_t(o.Finalize()); }, 21,
         -1},
        {"AddAudioBuffer null",
         [](CDornLiveAudioEmbedderImpl& o, const uint8_t*) {
             return int32_t(o.AddAudioBuffer(nullptr, 8, 0));
         },
         21, 2},
        {"AddAudioBuffer empty",
         [](CDornLiveAudioEmbedderImpl& o, const uint8_t* p) { return int32_t(o.AddAudioBuffer(p, 0, 0)); },
         21, 6},
        {"AddAudioBuffer partial frame",
         [](CDornLiveAudioEmbedderImpl& o, const uint8_t* p) { return int32_t(o.AddAudioBuffer(p, 6, 0)); },
         21, 27},
        {"ResynchronizeTimecode",
         [](CDornLiveAudioEmbedderImpl& o, const uint8_t*) { return int32_t(o.ResynchronizeTimecode()); }, 21,
         0},
        {"EnableRecord null",
         [](CDornLiveAudioEmbedderImpl& o, const uint8_t*) { return int32_t(o.EnableRecord(nullptr)); }, 2,
         2},
        {"EnableRecord bad text",
         [](CDornLiveAudioEmbedderImpl& o, const uint8_t*) {
             return int32_t(o.EnableRecord("\xED\xA0\x80"));
         },
         31, 23},
        {"SetChannelName",
         [](CDornLiveAudioEmbedderImpl& o, const uint8_t*) { return int32_t(o.SetChannelName("Sport")); }, 0,
         23},
        {"SetMetadataFilePath empty",
         [](CDornLiveAudioEmbedderImpl& o, const uint8_t*) { return int32_t(o.SetMetadataFilePath("")); }, 3,
         3},
        {"SetMetadataFilePath bad text",
         [](CDornLiveAudioEmbedderImpl& o, const uint8_t*) { return int32_t(o.SetMetadataFilePath("\x80")); },
         31, 31},
        {"SetMetadataFilePath",
         [](CDornLiveAudioEmbedderImpl& o, const uint8_t*) {
             return int32_t(o.SetMetadataFilePath("meta.txt"));
         },
         0, 0},
        {"SetThreadPriority unset value",
         [](CDornLiveAudioEmbedderImpl& o, const uint8_t*) {
             return int32_t(o.SetThreadPriority(0x7fffffff));
         },
         8, 8},
        {"Reserved slot",
         [](CDornLiveAudioEmbedderImpl& o, const uint8_t*) {
             // The slot must not write through the pointer it is given. If the marker changed, the
             // lambda would return -2, which no row expects.
             int marker = 5;
             const int32_t r = o.Reserved(&marker);
             return marker == 5 ? r : -2;
         },
         10, 10},
        {"GetParameters null",
         [](CDornLiveAudioEmbedderImpl& o, const uint8_t*) { return int32_t(o.GetParameters(nullptr)); }, 2,
         2},
        {"GetChannelNameList null",
         [](CDornLiveAudioEmbedderImpl& o, const uint8_t*) {
             return int32_t(o.GetChannelNameList(nullptr, nullptr));
         },
         2, 2},
        {"Initialize", [](CDornLiveAudioEmbedderImpl& o, const uint8_t*) { return int32_t(o.Initialize()); },
         -1, 23},
    };
    for (const Case& c : cases) {
        if (c.created != -1) {
            listener_.Clear();
            EXPECT_EQ(c.call(*object, pcm), c.created) << c.what << " (created)";
            // Success and the reserved slot's 10 are exempt from the check for an error message;
            // the other codes must also arrive at the listener.
            if (c.created != 0 && c.created != 10) {
                EXPECT_EQ(Errors().back().code, c.created) << c.what;
            }
            // The "SetChannelName" row selects "Sport". Selecting "News" again after each row
            // gives the next one the same starting point.
            object->SetChannelName("News");
        }
    }
    // This also shows that the refused calls above left nothing behind that would stop the object
    // from starting.
    ASSERT_EQ(object->Initialize(), 0);
    for (const Case& c : cases) {
        if (c.initialized != -1) {
            listener_.Clear();
            EXPECT_EQ(c.call(*object, pcm), c.initialized) << c.what << " (initialized)";
            if (c.initialized != 0 && c.initialized != 10) {
                EXPECT_EQ(Errors().back().code, c.initialized) << c.what;
            }
            // A refused argument must not end a running embedder. A failed thread setting does,
            // which has its own test below.
            EXPECT_TRUE(object->IsInitialized()) << c.what;
        }
    }
    // Bits and channels are refused without a message in any state.
    IDornLiveAudioEmbedder::IEmbedderParameters* parameters = nullptr;
    object->GetParameters(&parameters);
    listener_.Clear();
    // 25 is also what Initialize returns when the bits were never set.
    EXPECT_EQ(parameters->SetBitsPerSample(20), 25);
    EXPECT_EQ(parameters->SetChannels(0), 26);
    EXPECT_TRUE(listener_.Messages().empty());
    // The running embedder still ends normally, so the refused format values did not disturb it.
    EXPECT_EQ(object->Finalize(), 0);
}

TEST_F(EmbedderObjectTest, ChannelTableSelectionAndLists) {
    {
        auto empty = Make(nullptr);
        // The outputs start as non-null pointers and a count of 7 so that the test can tell a real
        // reset from values left untouched. The pointers are compared and not dereferenced.
        const char* const* names = reinterpret_cast<const char* const*>(1);
        const int64_t* ids = reinterpret_cast<const int64_t*>(1);
        uint64_t count = 7;
        EXPECT_EQ(empty->GetChannelNameIDList(&names, &ids, &count), 0);
        EXPECT_EQ(names, nullptr);
        EXPECT_EQ(ids, nullptr);
        EXPECT_EQ(count, 0u);
        // An empty table has its own code, 41; a name that is missing from a filled table gives
        // 80.
        EXPECT_EQ(empty->SetChannelName("News"), 41);
        EXPECT_EQ(Errors().back().text.rfind("Unable to set Channel Name: ", 0), 0u);
    }
    const EmbedderConfiguration configuration = GoodConfiguration();
    auto object = Make(&configuration);
    const char* const* names = nullptr;
    const int64_t* ids = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(object->GetChannelNameIDList(&names, &ids, &count), 0);
    // Both "Sport" rows are listed: duplicates stay in the table, and the choice between them is
    // made at lookup.
    ASSERT_EQ(count, 4u);
    EXPECT_STREQ(names[1], "Sport");
    EXPECT_EQ(ids[1], 22136);
    const char* const* again = nullptr;
    uint64_t count2 = 0;
    ASSERT_EQ(object->GetChannelNameList(&again, &count2), 0);
    EXPECT_EQ(again, names);  // same arrays every call

    struct Case {
        const char* name;
        int32_t code;
    };
    // The match is exact: "SPORT" fails on case and "Spor" on length. An empty name is an unknown
    // name (80), while a null pointer is an argument error (2).
    const Case cases[] = {{"Sport", 0}, {"SPORT", 80}, {"Spor", 80}, {"", 80}, {nullptr, 2}, {"Nobody", 80}};
    for (const Case& c : cases) {
        listener_.Clear();
        // Streaming a null char pointer is undefined, hence the replacement text for the null row.
        EXPECT_EQ(object->SetChannelName(c.name), c.code) << (c.name ? c.name : "null");
        if (c.code == 0) {
            EXPECT_EQ(listener_.Messages(), (std::vector<Message>{{kInfo, 0, "Using channel name: Sport"}}));
        } else {
            // A refusal sends exactly one message, so the caller is not told twice about the same
            // name.
            EXPECT_EQ(listener_.Messages().size(), 1u);
        }
    }
    // The refused names kept "Sport"; of its two rows the first one counts.
    IDornLiveAudioEmbedder::IEmbedderParameters* parameters = nullptr;
    object->GetParameters(&parameters);
    // No format has been set on this object so far. 24-bit mono also takes the start through a
    // format other than the 16-bit stereo of Ready.
    parameters->SetBitsPerSample(24);
    parameters->SetChannels(1);
    listener_.Clear();
    ASSERT_EQ(object->Initialize(), 0);
    // Index 1 is the line after the start message. 22136 belongs to the first "Sport" row; a
    // lookup that let the last row win would print 99.
    EXPECT_EQ(FrontEndTexts()[1], "Start watermarking using ID 22136 (DORN)");
    EXPECT_EQ(object->Finalize(), 0);
}

TEST_F(EmbedderObjectTest, RecordFilesOnRequest) {
    // The process number in the name keeps test processes that run at the same time out of each
    // other's folder, which matters because the files in it are counted.
    const fs::path folder =
        fs::temp_directory_path() / ("embedder_object_test_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    auto object = Ready(GoodConfiguration());
    // Recording has to be requested before Initialize, as an initialized object refuses it with
    // 23. The request only keeps the folder; the files are opened by Initialize.
    ASSERT_EQ(object->EnableRecord(folder.string().c_str()), 0);
    ASSERT_EQ(object->Initialize(), 0);
    const auto texts = FrontEndTexts();
    // Guards the access to index 1, where the recording line stands right after the start message.
    ASSERT_GE(texts.size(), 2u);
    const std::string recording = texts[1];
    // The record names carry "/" as their separator on every system.
    const std::string named = folder.generic_string();
    ASSERT_EQ(recording.rfind("Recording enabled - Input: " + named + "/input_record_", 0), 0u) << recording;
    // The first file name carries a time that the test cannot predict, so the second half is
    // searched for instead of compared at a fixed position.
    EXPECT_NE(recording.find(" - Output: " + named + "/output_record_"), std::string::npos);
    const std::vector<uint8_t> pcm = listen::RandomPcm16(4096, 2, 5);
    ASSERT_EQ(object->AddAudioBuffer(pcm.data(), int32_t(pcm.size()), 0), 0);
    // The sizes are read after Finalize, when the worker has delivered its audio and the engine is
    // done with the files.
    ASSERT_EQ(object->Finalize(), 0);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files.push_back(entry.path());
    ASSERT_EQ(files.size(), 2u);
    for (const fs::path& file : files)
        EXPECT_GT(fs::file_size(file), pcm.size()) << file;  // header and every sample

    // EnableRecord accepts a folder that does not exist; the failure appears at Initialize as 100.
    // The object was finalized before, so this also covers a failed start after a successful run.
    const std::string missing = (folder / "missing").string();
    ASSERT_EQ(object->EnableRecord(missing.c_str()), 0);
    listener_.Clear();
    EXPECT_EQ(object->Initialize(), 100);
    EXPECT_EQ(Errors(), (std::vector<Message>{{kError, 100, "Unable to open record file"}}));
    EXPECT_FALSE(object->IsInitialized());
    fs::remove_all(folder);
}

TEST_F(EmbedderObjectTest, ARefusedThreadPriorityFinalizesTheEmbedder) {
    // 5 is valid only in the real-time process class, which tests never run in.
    auto object = Ready(GoodConfiguration());
    ASSERT_EQ(object->Initialize(), 0);
    listener_.Clear();
    // The return value is the general code 1, while the message names the precise cause with 8.
    EXPECT_EQ(object->SetThreadPriority(5), 1);
    EXPECT_FALSE(object->IsInitialized());
    EXPECT_EQ(Errors(), (std::vector<Message>{{kError, 8, "Invalid thread priority provided"}}));
    // The flushing line is expected here, because the engine was running when the priority was
    // refused.
    EXPECT_EQ(FrontEndTexts(), kFinalized);

    // Kept for the next Initialize, which announces it, fails the same way and cleans up.
    listener_.Clear();
    // The refused value stays stored, so Initialize gets as far as applying it. By then the engine
    // has started, which is why the full finalizing sequence follows.
    EXPECT_EQ(object->Initialize(), 1);
    std::vector<std::string> expected = kInitialized;
    // The priority line takes the place of "Embedder Initialization finished", a text that a
    // failed start must not send. The list becomes three start lines, this one and three
    // finalizing lines, seven in all.
    expected.back() = "Applying Thread priority 5";
    expected.insert(expected.end(), kFinalized.begin(), kFinalized.end());
    EXPECT_EQ(FrontEndTexts(), expected);
    EXPECT_FALSE(object->IsInitialized());
}

TEST_F(EmbedderObjectTest, DestroyingAnInitializedObjectFinalizesFirst) {
    auto object = Ready(GoodConfiguration());
    ASSERT_EQ(object->Initialize(), 0);
    const std::vector<uint8_t> pcm = listen::RandomPcm16(9600, 2, 8);
    ASSERT_EQ(object->AddAudioBuffer(pcm.data(), int32_t(pcm.size()), 3), 0);
    listener_.ClearMessages();
    // The destructor has to do the whole of Finalize, including the delivery of buffered audio:
    // 9600 frames of 4 bytes, 38400 bytes, must have arrived when reset returns.
    object.reset();
    EXPECT_EQ(FrontEndTexts(), kFinalized);
    EXPECT_EQ(listener_.AudioBytes(), pcm.size());
}

// Holds the output thread inside its first OnAudioData until the test releases it, as a listener
// that waits for a lock its caller holds would; for at most 3 s, so that a failing test ends.
class HoldingListener final : public TresilMedia::IEmbedderListener {
  public:
    void OnMessage(const TresilMedia::EmbedderMessage*) override {}
    void OnAudioData(const void*, int64_t, int64_t) override {
        std::unique_lock lock(mutex_);
        // held_ is set once and not taken back, so later calls return at once and cannot hold up
        // the final flush.
        if (held_) return;
        held_ = inside_ = true;
        changed_.notify_all();
        // Waiting gives the mutex up, which lets Inside() and Release() take it from the test
        // thread during the hold.
        changed_.wait_for(lock, std::chrono::seconds(3), [&] { return released_; });
        inside_ = false;
    }
    // The predicate covers a hold that began before this call: it then returns true without
    // waiting for a notification that has already passed.
    bool WaitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
    }
    bool Inside() const {
        std::lock_guard lock(mutex_);
        return inside_;
    }
    // The flag stays set, so a release that comes before the wait is not lost.
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool inside_ = false;
    bool released_ = false;
};

TEST_F(EmbedderObjectTest, ThreadSettingsDoNotWaitForAListenerInsideOnAudioData) {
    // Destruction runs backwards: the object first, then the listener, then the installed control,
    // then the fake behind it. The worker threads may use each of them until the object is gone,
    // so keep the declarations in this order.
    platform::testing::FakeThreadControl control(0xF);
    const platform::testing::ScopedThreadControl installed(control);
    HoldingListener holding;
    auto object = Ready(GoodConfiguration(), "News", &holding);
    ASSERT_EQ(object->Initialize(), 0);
    // The worker marks whole blocks: the second buffer completes the first.
    const std::vector<uint8_t> pcm = listen::RandomPcm16(4800, 2, 3);
    for (int64_t stamp : {0, 1})
        ASSERT_EQ(object->AddAudioBuffer(pcm.data(), int32_t(pcm.size()), stamp), 0);
    ASSERT_TRUE(holding.WaitUntilHeld());
    // Starting the engine may already have set up threads through the control. Forgetting those
    // calls leaves the two settings below as the sole source of the counts.
    control.clearCalls();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(object->SetThreadPriority(platform::thread_priority::kBelowNormal), 0);
    EXPECT_EQ(object->SetThreadCPUAffinity(0b11), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // Had a setting waited for the listener, the hold would have run out after 3 s and inside_
    // would be false by now. This check does not depend on the speed of the machine.
    EXPECT_TRUE(holding.Inside()) << "the settings waited for the listener";
    // The calls take microseconds; the bound only keeps far from the hold.
    EXPECT_LT(took, std::chrono::seconds(1));
    RecordProperty("settings_us", int(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    // Without the release Finalize would have to sit out the rest of the 3 s.
    holding.Release();

    using Op = platform::testing::FakeThreadControl::Op;
    const auto priorities = control.callsOf(Op::kSetPriorityOf);
    const auto masks = control.callsOf(Op::kSetAffinityOf);
    // One setting reaches two threads, so each kind of call is expected twice. The targets must
    // differ, or one thread would have been set twice and the other left out.
    ASSERT_EQ(priorities.size(), 2u);
    ASSERT_EQ(masks.size(), 2u);
    EXPECT_NE(priorities[0].target, priorities[1].target);
    for (const auto& call : {priorities[0], priorities[1], masks[0], masks[1]}) {
        // The calling thread applies the settings itself. Handing them to the output thread would
        // make them wait for the listener it is stuck in.
        EXPECT_EQ(call.thread, std::this_thread::get_id());
        EXPECT_TRUE(call.succeeded);
    }
    EXPECT_EQ(object->Finalize(), 0);
}

}  // namespace

namespace {

// Every edge of the ranges the configuration loader accepts starts the real engine and core.
TEST(EmbedderObjectRealCore, SettingsTheLoaderAcceptsStartTheEngine) {
    struct Case {
        const char* what;
        void (*change)(TresilMedia::WatermarkSettings&);
    };
    // The rows change the good layer-10 settings and sit on the edges of the ranges. The same band
    // can be judged differently per layer, so the dual-rate rows switch to layer 18 together with
    // their band values.
    const Case cases[] = {
        {"quality 5", [](TresilMedia::WatermarkSettings& s) { s.quality = 5.0f; }},
        {"quality 12", [](TresilMedia::WatermarkSettings& s) { s.quality = 12.0f; }},
        {"model type 2, quality 10.8",
         [](TresilMedia::WatermarkSettings& s) { s.modelType = 2, s.quality = 10.8f; }},
        {"model type 1, strength 1",
         [](TresilMedia::WatermarkSettings& s) { s.modelType = 1, s.pilotToneStrength = 1.0f; }},
        {"single-rate band edges",
         [](TresilMedia::WatermarkSettings& s) { s.bandLow = 0, s.bandHigh = 6000; }},
        {"band of one bin", [](TresilMedia::WatermarkSettings& s) { s.bandLow = 4000, s.bandHigh = 4010; }},
        {"dual-rate band edges",
         [](TresilMedia::WatermarkSettings& s) {
             s.layerConfiguration = 18, s.bandLow = 0, s.bandHigh = 12000;
         }},
        {"dual-rate band of one bin",
         [](TresilMedia::WatermarkSettings& s) {
             s.layerConfiguration = 18, s.bandLow = 0, s.bandHigh = 24;
         }},
    };
    for (const Case& c : cases) {
        EmbedderConfiguration configuration = GoodConfiguration();
        c.change(configuration.settings);
        // Ties the test to the loader: a row that the settings check refuses would prove nothing
        // about accepted settings, so the test stops there.
        ASSERT_EQ(TresilMedia::CheckWatermarkSettings(configuration.settings), "") << c.what;
        // Declared before the object so that it outlives it; the object's destructor may still
        // send to it.
        listen::CallerListener listener;
        // No engine factory is passed here, unlike in the fixture, so the object creates its
        // engine with the real core.
        CDornLiveAudioEmbedderImpl object(&listener);
        object.SetConfiguration(configuration);
        IDornLiveAudioEmbedder::IEmbedderParameters* parameters = nullptr;
        object.GetParameters(&parameters);
        parameters->SetBitsPerSample(16);
        parameters->SetChannels(2);
        ASSERT_EQ(object.SetChannelName("News"), 0);
        EXPECT_EQ(object.Initialize(), 0) << c.what;
        // An error message fails the row even if Initialize returned 0, and its text shows which
        // setting the engine disliked.
        for (const Message& m : listener.Messages())
            if (m.type == kError) ADD_FAILURE() << c.what << ": " << m.text;
        const std::vector<uint8_t> pcm = listen::RandomPcm16(48000, 2, 9);
        EXPECT_EQ(object.AddAudioBuffer(pcm.data(), int32_t(pcm.size()), 0), 0) << c.what;
        EXPECT_EQ(object.Finalize(), 0) << c.what;
        // The number of bytes is compared and not their content, because the real core changes the
        // samples.
        EXPECT_EQ(listener.AudioBytes(), pcm.size()) << c.what;
    }
}

}  // namespace
