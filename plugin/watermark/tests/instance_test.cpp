// The instance's life through the plug-in library and the stand-in host: creation and its
// refusals, update start and stop over the host's services, chunks with trace events, delay,
// forced state, auxiliary outputs, termination and deletion with the state saved.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "aligned_samples.h"
#include "host/host_record.h"
#include "host/preset_store.h"
#include "host/services.h"
#include "plugin_fixture.h"
#include "platform/testing/recording_trace_sink.h"
#include "platform/trace.h"
#include "watermark/plugin_instance.h"

namespace {

using host::LogRecord;

// Sixteen floats (one 64-byte line) past the chunk, filled like it.
struct AlignedChunk {
    // Two floats per frame: 32 frames give a count of 64 and a storage of 80 floats. The members
    // are initialised in the order they are declared, so count has to stay ahead of storage, and
    // storage ahead of samples.
    explicit AlignedChunk(std::uint32_t frames, float value = 0.0f)
        : count(2 * frames),
          storage(testing_support::MakeAlignedSamples(count + 16, value)),
          samples(storage.get()) {}
    std::uint32_t count;
    testing_support::AlignedSamples storage;
    float* samples;
};

// Gives each test a host record with the service entries filled in, an empty parameter set and a
// storage folder. The tests call the plug-in through its function table and judge it by return
// values, log records and the files it leaves.
class InstanceTest : public host::testing::PluginTest {
  protected:
    void SetUp() override {
        // The base goes first, since the function table and the copied plug-in path used below
        // come from it.
        PluginTest::SetUp();
        ConnectLog(10);
        info_ = host::MakeHostRecord();
        host::FillServiceEntries(info_);
        params_ = table().NewParameters();
        folder_ = copy_.parent_path() / "storage";
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        // The parameters go back through the table while it is still usable, so this precedes the
        // base's own teardown.
        table().FreeParameters(params_);
        PluginTest::TearDown();
    }
    // The third text, "rx", is the name that shows up as "[rx] " in front of the log records.
    // Storage defaults to null, which means an instance without a folder.
    QuiralInstance* Create(std::uint32_t frames, const char16_t* storage = nullptr) {
        return table().CreateInstance3(&info_, "chain", "rx", "device", "id", storage, params_, frames);
    }
    // Both severity and the full text must match, prefix included. Tests that know just part of a
    // line search the records themselves.
    bool Logged(int severity, const std::string& text) const {
        for (const LogRecord& r : records()) {
            if (r.severity == severity && r.text == text) return true;
        }
        return false;
    }
    std::u16string StoragePath() const {
        const std::string path = folder_.string();
        // Each byte becomes one UTF-16 unit, which is right for plain ASCII paths such as the test
        // folder's.
        return std::u16string(path.begin(), path.end());
    }

    HostInfo info_{};
    QuiralParams* params_ = nullptr;
    std::filesystem::path folder_;
};

TEST_F(InstanceTest, EveryAllowedChunkSizeCreatesAndOthersAreRefused) {
    // Ten sizes, the same ones that the refusal text lists further down.
    for (std::uint32_t frames : {8u, 12u, 16u, 24u, 32u, 48u, 64u, 128u, 240u, 256u}) {
        QuiralInstance* inst = Create(frames);
        ASSERT_NE(inst, nullptr) << frames;
        EXPECT_EQ(table().GetProcessChunkFrames(inst), static_cast<std::int32_t>(frames));
        table().DeleteInstance(inst);
    }
    // Taken from between, below and above the allowed sizes: 96 is a multiple of 8 and still
    // refused, so the rule is a list and not a step.
    for (std::uint32_t frames : {96u, 0u, 512u}) {
        // Cleared for each size so that the record found belongs to this attempt.
        host::LogSink::Instance().Clear();
        EXPECT_EQ(Create(frames), nullptr);
        EXPECT_TRUE(Logged(1, "[rx] Can not create the process instance with " + std::to_string(frames) +
                                  " frames per chunk (allowed:8,12,16,24,32,48,64,128,240,256)"))
            << frames;
    }
}

TEST_F(InstanceTest, FileModeDecidesOrRefuses) {
    struct Case {
        const char* value;
        bool created;
        const char* line;  // expected record, after the instance name
    };
    const Case cases[] = {
        {"", true, nullptr},
        {"0", true, "QUIRAL Tresil.NX Version 1.2.0  (File mode)"},
        {"30", true, "FILE_MODE with 30 seconds"},
        {"0x1E", true, "FILE_MODE with 30 seconds"},
        {"abc", false, "FILE_MODE needs a number of seconds"},
        {"99999999999", false, "FILE_MODE needs a number of seconds"},
        {"-5", false, "FILE_MODE needs a positive number of seconds"},
    };
    for (const Case& c : cases) {
        host::LogSink::Instance().Clear();
        // The parameter set is shared by all cases, so each case overwrites the value of the one
        // before.
        table().SetParameter(params_, "FILE_MODE", c.value);
        QuiralInstance* inst = Create(64);
        EXPECT_EQ(inst != nullptr, c.created) << c.value;
        if (c.line != nullptr) {
            bool found = false;
            for (const LogRecord& r : records())
                found = found || r.text.find(c.line) != std::string::npos;
            EXPECT_TRUE(found) << c.value << ": " << c.line;
        }
        // Refused cases return null and have nothing to delete.
        if (inst != nullptr) table().DeleteInstance(inst);
    }
}

TEST_F(InstanceTest, NameComesFromTheLogHeaderOrText2) {
    // The header is present but empty, which is different from leaving it out: without it the
    // records carry "[rx]".
    table().SetParameter(params_, "LOG_HEADER", "");
    host::LogSink::Instance().Clear();
    QuiralInstance* inst = Create(64);
    ASSERT_NE(inst, nullptr);
    EXPECT_TRUE(Logged(3, "No storage path, will work on volatile memory")) << "an empty header: no prefix";
    table().DeleteInstance(inst);
    // The name argument itself may not be null, even though the empty header means that it would
    // not be printed.
    EXPECT_EQ(table().CreateInstance3(&info_, "chain", nullptr, "device", "id", nullptr, params_, 64),
              nullptr)
        << "no instance without its name";
}

TEST_F(InstanceTest, StorageFolderHoldsTheStateAfterDeletion) {
    const std::u16string storage = StoragePath();
    QuiralInstance* inst = Create(64, storage.c_str());
    ASSERT_NE(inst, nullptr);
    // Zero is the success answer here. The file is looked for only after the deletion that
    // follows, since that is what saves the state.
    EXPECT_EQ(table().TerminateInstance(inst), 0);
    table().DeleteInstance(inst);
    std::ifstream state(folder_ / "state.json");
    ASSERT_TRUE(state.good()) << "deleting saves the state";
    // Reads the whole file. The extra parentheses around the first iterator keep the line from
    // being parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(state)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"settings\""), std::string::npos);

    host::LogSink::Instance().Clear();
    // The folder and its parent are both absent. Creation fails instead of making them or falling
    // back to volatile memory.
    const std::u16string missing = storage + u"/none/deeper";
    EXPECT_EQ(Create(64, missing.c_str()), nullptr);
    EXPECT_TRUE(Logged(1, "[rx] Error accessing the save path directory, aborting"));
}

TEST_F(InstanceTest, ProviderIsTheHostsOrTheFolderWithItsReadOnlyKey) {
    const std::u16string storage = StoragePath();
    {
        host::PresetStore store;
        // Attaching enters the store in the parameters, so both a preset store and a storage path
        // are offered and the checks below show which one wins.
        store.Attach(table(), params_, "presets", 0);
        QuiralInstance* inst = Create(64, storage.c_str());
        ASSERT_NE(inst, nullptr);
        table().DeleteInstance(inst);
        // The host names the text with the platform's separator: "presets\\state.json" on Windows.
        const std::u16string hostName = (std::filesystem::path(u"presets") / u"state.json").u16string();
        EXPECT_TRUE(store.Get(hostName).has_value()) << "the host's preset manager holds the state";
        EXPECT_FALSE(std::filesystem::exists(folder_ / "state.json")) << "the storage path is ignored";
        // The parameters still refer to the store, which dies at the end of this block, so they
        // are replaced before that and the second half starts without it.
        table().FreeParameters(params_);
        params_ = table().NewParameters();
    }
    // Now only the folder is offered, marked read-only. Creation must still succeed, and the
    // missing file after deletion shows that nothing was saved.
    table().SetParameter(params_, "STORAGE_RO", "1");
    QuiralInstance* inst = Create(64, storage.c_str());
    ASSERT_NE(inst, nullptr);
    table().DeleteInstance(inst);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "state.json")) << "a read-only folder is not written";
}

TEST_F(InstanceTest, StateFileChangedInStorageIsTakenOver) {
    host::CServiceContext services;
    const std::u16string storage = StoragePath();
    QuiralInstance* inst = Create(64, storage.c_str());
    ASSERT_NE(inst, nullptr);
    table().StartUpdate(inst, &services);
    // A fresh instance is not operating, so the 1 expected at the end can come only from the
    // edited file.
    EXPECT_EQ(table().IsOperating(inst), 0);
    {
        std::ofstream file(folder_ / "edited.tmp");
        file << R"({"settings":{"wm":{"on":true,"channelname":""}}})";
    }
    // The text is written under another name and then renamed, so the watch meets a complete
    // state.json and never a half-written one.
    std::filesystem::rename(folder_ / "edited.tmp", folder_ / "state.json");
    // Returns as soon as the record appears; ten seconds is only the upper limit for a slow file
    // notification.
    const bool taken = host::LogSink::Instance().WaitFor(
        [](const std::vector<LogRecord>& log) {
            for (const LogRecord& r : log) {
                if (r.text == "[rx] State update from storage change") return true;
            }
            return false;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(taken);
    table().StopUpdate(inst);  // the watch's destroy waits for its callback to end
    EXPECT_EQ(table().IsOperating(inst), 1) << "the processor got the new settings";
    table().DeleteInstance(inst);
}

TEST_F(InstanceTest, FileModeWatchesNoStateFolder) {
    host::CServiceContext services;
    const std::u16string storage = StoragePath();
    // Set before creation, as the mode is read from the parameters when the instance is made.
    table().SetParameter(params_, "FILE_MODE", "10");
    QuiralInstance* inst = Create(64, storage.c_str());
    ASSERT_NE(inst, nullptr);
    table().StartUpdate(inst, &services);
    // The same start with a storage folder but without file mode makes four objects, as
    // DeletingWithoutStoppingReleasesEverything counts.
    EXPECT_EQ(services.LiveObjects(), 3u) << "timers and metadata event, no watch";
    table().StopUpdate(inst);
    table().DeleteInstance(inst);
}

TEST_F(InstanceTest, ChunksAreTracedAndUnalignedBuffersRefused) {
#ifdef _WIN32
    GTEST_SKIP() << "the plug-in library writes its events through the system's event tracing, which no "
                    "in-process session of this test can read (and Wine writes nothing)";
#endif
    QuiralInstance* inst = Create(32);
    ASSERT_NE(inst, nullptr);
    platform::TraceProvider provider("host provider");
    platform::testing::RecordingTraceSink sink;
    provider.enable(sink, 5, 0x1);
    table().SetTracing(inst, provider.handle());
    platform::ActivityId parent;
    // One byte that is not zero is enough to tell this activity from an empty one when it turns up
    // again in the events.
    parent.bytes[3] = 7;
    table().SetTracingProcessActivity(inst, parent.bytes.data());

    // The output starts at a value that differs from the input, so 0.25 afterwards proves a copy
    // and 9.0 proves that nothing was written.
    AlignedChunk in(32, 0.25f), out(32, 9.0f);
    table().ProcessAudio(inst, in.samples, out.samples);
    EXPECT_EQ(out.samples[0], 0.25f) << "bypassed while `on` is false: the input";
    const auto events = sink.entries();
    // One chunk gives a start and a stop. The start names the host's activity as its parent, and
    // the stop repeats the start's own activity without naming a parent.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event.name, "tresil Process_Interleaved");
    EXPECT_EQ(events[0].event.opcode, platform::trace_opcode::kStart);
    EXPECT_EQ(events[0].event.related, parent);
    EXPECT_EQ(events[0].event.instName, std::string("rx"));
    EXPECT_EQ(events[1].event.opcode, platform::trace_opcode::kStop);
    EXPECT_EQ(events[1].event.activity, events[0].event.activity);
    EXPECT_FALSE(events[1].event.related.has_value());

    // An input at an address ending in 0x20: refused, output untouched.
    AlignedChunk out2(32, 9.0f);
    // Eight floats are 32 bytes, half of a 64-byte line. The sixteen spare floats keep the read
    // inside the storage, since 8 + 64 is below 80.
    table().ProcessAudio(inst, in.samples + 8, out2.samples);
    EXPECT_EQ(out2.samples[0], 9.0f);
    table().SetTracing(inst, 0);
    // Emptied after the provider is taken away, so that anything found below would come from the
    // next chunk.
    sink.clear();
    table().ProcessAudio(inst, in.samples, out.samples);
    EXPECT_TRUE(sink.entries().empty()) << "no provider, no event";
    table().DeleteInstance(inst);  // flushes the audio-path ring into the host's log
    EXPECT_TRUE(Logged(2, "[rx] plugtresil_ProcessAudio with unaligned pointers"));
}

TEST_F(InstanceTest, StagesOfTheAudioPathAreTracedInsideTheChunk) {
#ifdef _WIN32
    GTEST_SKIP() << "the plug-in library writes its events through the system's event tracing, which no "
                    "in-process session of this test can read (and Wine writes nothing)";
#endif
    QuiralInstance* inst = Create(32);
    ASSERT_NE(inst, nullptr);
    platform::TraceProvider provider("host provider");
    platform::testing::RecordingTraceSink sink;
    // Bit 0x1 turns on the chunk's events and 0x1000 those of the stages inside it. Both are
    // needed for the four events expected below.
    provider.enable(sink, 5, 0x1 | 0x1000);
    table().SetTracing(inst, provider.handle());

    AlignedChunk in(32, 0.25f), out(32, 9.0f);
    table().ProcessAudio(inst, in.samples, out.samples);
    const auto events = sink.entries();
    // The events nest: chunk start, stage start, stage stop, chunk stop. The stage's parent is the
    // chunk's activity, so a trace reader can rebuild the tree.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].event.name, "tresil Process_Interleaved");
    EXPECT_EQ(events[1].event.name, "tresil Process");
    EXPECT_EQ(events[1].event.opcode, platform::trace_opcode::kStart);
    EXPECT_EQ(events[1].event.related, events[0].event.activity) << "the stage runs under the chunk";
    EXPECT_EQ(events[2].event.name, "tresil Process");
    EXPECT_EQ(events[2].event.opcode, platform::trace_opcode::kStop);
    EXPECT_EQ(events[3].event.name, "tresil Process_Interleaved");
    EXPECT_EQ(events[3].event.opcode, platform::trace_opcode::kStop);

    // Without the chunk's own keyword the chunk does not trace, and neither do its stages.
    provider.enable(sink, 5, 0x1000);
    sink.clear();
    table().ProcessAudio(inst, in.samples, out.samples);
    for (const auto& e : sink.entries())
        EXPECT_NE(e.event.name, std::string("tresil Process_Interleaved"));
    table().SetTracing(inst, 0);
    table().DeleteInstance(inst);
}

TEST_F(InstanceTest, UpdateStartsAndStopsOverTheHostServices) {
    host::CServiceContext services;
    QuiralInstance* inst = Create(64);
    ASSERT_NE(inst, nullptr);
    table().StartUpdate(inst, &services);
    EXPECT_EQ(services.LiveObjects(), 3u) << "log-flush timer, update timer, metadata event";
    // Started again without a stop in between. A count of six would mean that the first set of
    // objects was leaked.
    table().StartUpdate(inst, &services);
    EXPECT_EQ(services.LiveObjects(), 3u) << "a second start replaces what the first one made";
    table().StopUpdate(inst);
    EXPECT_EQ(services.LiveObjects(), 0u);
    // Called once the services are already released, so it must accept an update that has stopped.
    table().TerminateUpdate(inst);
    table().DeleteInstance(inst);
}

TEST_F(InstanceTest, NullRecordBuffersAndServiceEntriesAreRefused) {
    // The host record is the one argument that is missing here; the others are good, so the
    // refusal can only come from it.
    EXPECT_EQ(table().CreateInstance3(nullptr, "chain", "rx", "device", "id", nullptr, params_, 64), nullptr);

    QuiralInstance* inst = Create(32);
    ASSERT_NE(inst, nullptr);
    AlignedChunk in(32, 0.25f), out(32, 9.0f);
    table().ProcessAudio(inst, nullptr, out.samples);
    EXPECT_EQ(out.samples[0], 9.0f);
    // With no output there is nothing to compare: the call has to return without a crash, and its
    // record is checked at the end.
    table().ProcessAudio(inst, in.samples, nullptr);

    // A host that lends no timers and no manual events: the update runs without them.
    host::CServiceContext services;
    // Cleared after the instance was made. The count of 0 below therefore also shows that the
    // entries are read from the host's record when the update starts, not from a copy taken at
    // creation.
    info_.timer_create = nullptr;
    info_.manual_create = nullptr;
    table().StartUpdate(inst, &services);
    EXPECT_EQ(services.LiveObjects(), 0u);
    table().StopUpdate(inst);
    table().TerminateUpdate(inst);
    table().DeleteInstance(inst);
    // Looked for after the deletion, because records from the audio path wait in a ring that
    // deleting the instance flushes into the log.
    EXPECT_TRUE(Logged(2, "[rx] plugtresil_ProcessAudio with null pointers"));
    EXPECT_TRUE(Logged(2, "[rx] Internal error, timers not supported with this host"));
}

TEST_F(InstanceTest, DeletingWithoutStoppingReleasesEverything) {
    host::CServiceContext services;
    const std::u16string storage = StoragePath();
    QuiralInstance* inst = Create(128, storage.c_str());
    ASSERT_NE(inst, nullptr);
    table().StartUpdate(inst, &services);
    // Three objects for the timers and the metadata event, plus one for the folder watch.
    EXPECT_EQ(services.LiveObjects(), 4u) << "with a storage folder the state folder is watched too";
    AlignedChunk in(128, 0.5f), out(128);
    // Some chunks are processed while the update runs, so the deletion meets an instance that has
    // been in use.
    for (int i = 0; i < 20; ++i)
        table().ProcessAudio(inst, in.samples, out.samples);
    // Neither StopUpdate nor TerminateUpdate comes before this, so the deletion alone has to
    // release all four objects.
    table().DeleteInstance(inst);
    EXPECT_EQ(services.LiveObjects(), 0u);
}

TEST_F(InstanceTest, QueriesOfAPassingThroughInstance) {
    QuiralInstance* inst = Create(48);
    ASSERT_NE(inst, nullptr);
    // An instance that passes audio through adds no delay, neither on the main path nor on an
    // auxiliary one, even under an unknown name.
    EXPECT_EQ(table().GetEstimatedDelay(inst), 0);
    EXPECT_EQ(table().GetEstimatedDelayAuxiliaryAudioID(inst, "x"), 0);
    EXPECT_EQ(table().IsOperating(inst), 0);
    // The unusual state 5 and the plain 0 get the same answer of 1.
    EXPECT_EQ(table().ForcePluginState(inst, 5), 1);
    EXPECT_EQ(table().ForcePluginState(inst, 0), 1);
    EXPECT_EQ(table().GetAuxOutputInfos(inst), nullptr);
    // Activating gives 1, yet the query after it still says 0, so an instance without auxiliary
    // outputs does not remember the request.
    EXPECT_EQ(table().ActivateAuxiliaryAudioID(inst, "any", 1), 1);
    EXPECT_EQ(table().IsActivatedAuxiliaryAudioID(inst, "any"), 0);
    // Null is what GetAuxOutputInfos returned above, so the matching free has to accept it.
    table().FreeAuxOutputInfos(inst, nullptr);
    table().DeleteInstance(inst);
}

TEST(DelayConversion, FramesAt48kRoundUp) {
    struct Case {
        std::int32_t frames, rate, expected;
    };
    // The result is frames * 48000 / rate, rounded up: 97 at 96000 is 48.5 and gives 49, and 44 at
    // 44100 is about 47.9 and gives 48. A rate of zero or below gives 0 instead of a division.
    const Case cases[] = {{96, 48000, 96}, {96, 96000, 48}, {97, 96000, 49}, {44, 44100, 48},
                          {0, 44100, 0},   {10, 0, 0},      {10, -48000, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(watermark::DelayFramesAt48k(c.frames, c.rate), c.expected) << c.frames << "/" << c.rate;
    }
    // The overload that takes a delay object has to agree with the case of 97 frames at 96000
    // above.
    EXPECT_EQ(watermark::DelayFramesAt48k(framework::MakeDelay(97, 96000)), 49);
}

}  // namespace
