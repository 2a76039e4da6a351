// The processing object's base behaviour around a fake processor: trace events of the audio
// entries, the changed flag and the update tick, the status refresh interval, auxiliary
// outputs, metadata keys and state-file notifications.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/host_log.h"
#include "api/parameters.h"
#include "framework/orvane_processing.h"
#include "framework/preset_providers.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/recording_trace_sink.h"
#include "watermark/wm_state.h"
#include "watermark/wm_state_file.h"

namespace {

using framework::AuxOutputRecord;
using framework::COrvaneProcessing;

struct FakeProcessor final : framework::IProcessor {
    void ProcessInterleaved(const float*, float*) override {
        ++chunks;
        // The switch takes effect inside the chunk, so IsActive() can give different answers
        // before and after the call. That is how a test makes the base see a change: set
        // `nextActive`, then run one interleaved chunk.
        active = nextActive;
    }
    void ProcessPlanar(const float* const*, float* const*) override { ++chunks; }
    void ApplySettings() override { ++applied; }
    void UpdateStatus() override { ++statusUpdates; }
    void Release() override { delete this; }
    int chunks = 0;
    int applied = 0;
    int statusUpdates = 0;
    bool active = true;
    bool nextActive = true;
};

// Supplies the overrides the tests need. State files go through a real WmStateSettings binding
// onto `settings`, so a reload can be read back there, while audio and status calls end in the
// counting processor.
class TestProcessing final : public COrvaneProcessing {
  public:
    explicit TestProcessing(const api::CParameters& parameters, bool fileMode = false,
                            std::int32_t frames = 64)
        : COrvaneProcessing(fileMode, parameters), binding_(settings, SettingsLock(), {}) {
        // Called from the constructor body because the base constructor cannot reach this
        // override; the members, `binding_` included, are built by then.
        CreateStages(frames);
    }
    // The update is stopped first, so that it is not left running on a processor about to be
    // deleted. InstallProcessor(nullptr) then hands back the installed processor, and Release()
    // deletes it.
    ~TestProcessing() override {
        StopUpdate();
        if (framework::IProcessor* p = InstallProcessor(nullptr)) p->Release();
    }
    // The raw pointer is kept beside the installed one so that tests can read the counters. It
    // owns nothing: the destructor releases the processor through what InstallProcessor returns.
    void CreateStages(std::int32_t frames) override {
        SetFramesPerChunk(frames);
        processor = new FakeProcessor;
        InstallProcessor(processor);
    }
    bool IsActive() override { return processor->active; }
    // One record for each outcome of the buffer setup at 48000: a rate that divides evenly, one
    // that does not, and one left without a rate.
    std::vector<AuxOutputRecord> GetAuxOutputs() override {
        std::vector<AuxOutputRecord> records(3);
        records[0].id = "half";
        records[0].sampleRate = 24000;
        records[0].channelCount = 2;
        records[1].id = "odd";
        records[1].sampleRate = 44100;
        records[1].channelCount = 2;
        records[2].id = "none";
        return records;
    }
    framework::CJsonResult WriteStateSettings(framework::JsonValue& document) override {
        return binding_.WriteStateSettings(document);
    }
    framework::CJsonResult ApplyStateSettings(const framework::JsonValue& value, bool synchronize,
                                              bool& changed) override {
        return binding_.ApplyStateSettings(value, synchronize, changed);
    }

    watermark::WmSettings settings;
    FakeProcessor* processor = nullptr;

  private:
    watermark::WmStateSettings binding_;
};

// `parameters` stands before `processing` because members are built in declaration order and the
// processing object takes it in its constructor. The clock is handed over in the body, once it
// exists.
struct Fixture {
    Fixture() { processing.SetClock(clock); }
    void Chunk() { processing.ProcessInterleaved(buffer, buffer); }

    api::CParameters parameters;
    TestProcessing processing{parameters};
    platform::testing::FakeClock clock;
    // 64 frames of two channels, matching the default chunk size of TestProcessing. Chunk()
    // processes it in place.
    float buffer[128] = {};
};

TEST(ProcessingObject, TraceEventsFollowTheHostsActivity) {
    Fixture f;
    platform::TraceProvider provider("host");
    platform::testing::RecordingTraceSink sink;
    provider.enable(sink, 5, 0x1);

    f.Chunk();
    EXPECT_TRUE(sink.entries().empty()) << "provider handle 0: nothing written";

    // The sink was enabled before the first chunk, yet nothing was written, so the provider handle
    // set here is what turns the events on.
    f.processing.ProcessActivity().SetProvider(provider.handle());
    f.processing.SetTraceName("rx");
    f.Chunk();
    auto events = sink.entries();
    // One chunk writes a pair: a start event carrying the activity and the instance name, then a
    // stop event.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event.name, "tresil Process_Interleaved");
    EXPECT_EQ(events[0].event.level, 5);
    EXPECT_EQ(events[0].event.keyword, 0x1u);
    EXPECT_EQ(events[0].event.channel, 11);
    ASSERT_TRUE(events[0].event.activity.has_value());
    EXPECT_FALSE(events[0].event.activity->isZero());
    EXPECT_FALSE(events[0].event.related.has_value()) << "no parent stored";
    EXPECT_EQ(events[0].event.instName, std::string("rx"));
    EXPECT_EQ(events[1].event.opcode, platform::trace_opcode::kStop);
    // The chunk's own activity is current only while the chunk runs. Afterwards the earlier value
    // is back, here the zero id because no parent was set.
    EXPECT_TRUE(f.processing.ProcessActivity().Current().isZero());

    // One non-zero byte is enough to make the id count as set. The next start event must then name
    // it as related while having a fresh activity of its own.
    platform::ActivityId parent;
    parent.bytes[0] = 1;
    f.processing.ProcessActivity().SetActivity(parent);
    sink.clear();
    // The same 128 floats seen as two channels of 64 samples, again in place.
    const float* planar[2] = {f.buffer, f.buffer + 64};
    float* out[2] = {f.buffer, f.buffer + 64};
    f.processing.ProcessPlanar(planar, out);
    events = sink.entries();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event.name, "tresil Process_Planar");
    EXPECT_EQ(events[0].event.related, parent);
    EXPECT_NE(events[0].event.activity, parent);
    EXPECT_EQ(f.processing.ProcessActivity().Current(), parent) << "the parent is current again";

    provider.disable();
    sink.clear();
    f.Chunk();
    EXPECT_TRUE(sink.entries().empty()) << "a provider not enabled writes nothing";
}

TEST(ProcessingObject, ActiveStateChangeIsHandedToTheUpdateTick) {
    Fixture f;
    // The fake starts active and stays active, so these chunks bring no change and must leave the
    // flag at 0.
    f.Chunk();
    f.Chunk();
    EXPECT_EQ(f.processing.ChangedFlag().load(), 0);
    f.processing.UpdateTick();
    EXPECT_EQ(f.processing.processor->applied, 0) << "nothing changed: the tick does nothing";
    // The next chunk turns active from true to false and raises the flag. The tick after it
    // applies the settings once and clears the flag.
    f.processing.processor->nextActive = false;
    f.Chunk();
    EXPECT_EQ(f.processing.ChangedFlag().load(), 1);
    f.processing.UpdateTick();
    EXPECT_EQ(f.processing.processor->applied, 1);
    EXPECT_EQ(f.processing.ChangedFlag().load(), 0);
    // A second, separate reason for the tick to apply settings: the changed flag is 0 here, so the
    // count can rise from 1 to 2 only through this request.
    f.processing.ReapplyRequested().store(1);
    f.processing.UpdateTick();
    EXPECT_EQ(f.processing.processor->applied, 2) << "the processor asked for its settings again";
}

TEST(ProcessingObject, StatusRefreshAtMostEvery16Milliseconds) {
    Fixture f;
    // Traced in fake time: the refresh at 1.000 s counts, the one at 1.005 s is skipped, and the
    // forced one at the same moment counts.
    f.clock.advance(std::chrono::seconds(1));
    f.processing.RefreshStatus(false);
    f.clock.advance(std::chrono::milliseconds(5));
    f.processing.RefreshStatus(false);
    EXPECT_EQ(f.processing.processor->statusUpdates, 1);
    f.processing.RefreshStatus(true);
    EXPECT_EQ(f.processing.processor->statusUpdates, 2) << "forced";
    // The clock is now at 1.021 s, which is 16 ms after the forced refresh and 21 ms after the
    // first. An interval of exactly 16 ms is therefore enough.
    f.clock.advance(std::chrono::milliseconds(16));
    f.processing.RefreshStatus(false);
    EXPECT_EQ(f.processing.processor->statusUpdates, 3);
}

TEST(ProcessingObject, AuxiliaryBuffersFollowTheRateRatio) {
    Fixture f;
    f.processing.SetupAuxOutputs(256, 48000);
    // A reference, so the activation further down is visible through `outputs[0].active` without
    // asking again.
    const auto& outputs = f.processing.AuxOutputs();
    ASSERT_EQ(outputs.size(), 3u);
    // 256 frames at 48000 become 128 frames at 24000, and two channels make 256 floats. At 44100
    // the result would be 235.2 frames, so that output gets no buffer.
    EXPECT_EQ(outputs[0].bufferFloats, 256u);
    ASSERT_NE(outputs[0].buffer, nullptr);
    // The buffer must start on a 64-byte boundary. Its last element is read next to show that the
    // zeroing reaches the end.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(outputs[0].buffer.get()) % 64, 0u);
    EXPECT_EQ(outputs[0].buffer[255], 0.0f);
    EXPECT_EQ(outputs[1].buffer, nullptr) << "44100 / 48000 does not divide 256 frames";
    EXPECT_EQ(outputs[2].buffer, nullptr) << "rate 0: no buffer";
    EXPECT_TRUE(f.processing.ActivateAuxOutput("half", true));
    EXPECT_TRUE(outputs[0].active);
    EXPECT_FALSE(f.processing.ActivateAuxOutput("hal", true)) << "a prefix names no output";
}

TEST(ProcessingObject, MetadataKeysLoseTheirFirstPart) {
    Fixture f;
    // The key is cut after its first dot: "a.b.c" is stored as "b.c" and ".d" as "d". A key
    // without a dot, such as "e", stays whole.
    f.processing.SetMetadataValue("a.b.c", "1");
    f.processing.SetMetadataValue(".d", "2");
    f.processing.SetMetadataValue("e", "3");
    framework::CMetadataStore& store = f.processing.MetadataStore();
    EXPECT_EQ(store.Find("b.c")->value, "1");
    EXPECT_EQ(store.Find("d")->value, "2");
    EXPECT_EQ(store.Find("e")->value, "3");

    // Three pairs end up under the key "name". The one with an empty first part loses although it
    // comes first, and of the two with a prefix the earlier wins. A pair without a value leaves no
    // entry.
    f.processing.SetMetadataValues({{".name", std::string("bare")},
                                    {"p.name", std::string("prefixed")},
                                    {"p.name", std::string("later")},
                                    {"q.gone", std::nullopt}});
    EXPECT_EQ(store.Find("name")->value, "prefixed") << "the prefixed pair wins, the first of its kind";
    EXPECT_FALSE(store.Find("gone").has_value());
    EXPECT_TRUE(f.processing.RemoveMetadataValue("e"));
    // "a.b.c" was stored as "b.c", so removing it by the long key finds nothing. "e" had no part
    // to lose and could be removed as given.
    EXPECT_FALSE(f.processing.RemoveMetadataValue("a.b.c")) << "removal takes the key unchanged";
}

TEST(ProcessingObject, StateFileNotificationsReloadOnlyTheStateFile) {
    Fixture f;
    auto provider = std::make_shared<framework::CPreset_Provider_Memory>();
    f.processing.SetPresetProvider(provider);
    {
        // The stream lives only in this block, so it is closed before the first notification can
        // lead to a read.
        auto stream = provider->Write("state.json", std::ios::out);
        *stream << R"({"settings":{"wm":{"on":true,"channelname":"x"}}})";
    }
    // Four notifications that must not load anything: the right file name below a directory, the
    // same name as an absolute path, an event of kind 3, and another file. The settings and the
    // `applied` count prove it together.
    f.processing.OnStateFileChanged(1, "sub/state.json");
    f.processing.OnStateFileChanged(1, "/abs/state.json");
    f.processing.OnStateFileChanged(3, "state.json");  // modified and present: ignored
    f.processing.OnStateFileChanged(1, "other.json");
    EXPECT_FALSE(f.processing.settings.on);
    EXPECT_EQ(f.processing.processor->applied, 0);
    // Event kind 1 with exactly the state file's name reads the file, fills `settings` through the
    // binding and applies them once.
    f.processing.OnStateFileChanged(1, "state.json");
    EXPECT_TRUE(f.processing.settings.on);
    EXPECT_EQ(f.processing.settings.channelname, "x");
    EXPECT_EQ(f.processing.processor->applied, 1);
    f.processing.OnStateFileChanged(4, "state.json");
    EXPECT_EQ(f.processing.processor->applied, 1) << "a removal is only logged";
}

// The host's log as the plug-in's loggers deliver it (both loggers, the ring flushed).
std::mutex g_logMutex;
// Filled by HostLog and emptied by TakeLog, both under g_logMutex.
std::vector<std::string> g_log;
void HostLog(std::int32_t, const char* text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.emplace_back(text);
}
// Returns the lines gathered so far and leaves the list empty, so the next call sees new lines
// only. The flush comes before the lock because HostLog takes the same mutex; flushing while
// holding it could deadlock.
std::vector<std::string> TakeLog() {
    api::FlushLogRing();
    std::lock_guard<std::mutex> lock(g_logMutex);
    return std::exchange(g_log, {});
}
// Searching backwards from position 0 can match only at the start of the line, which makes rfind a
// prefix test.
int CountStartingWith(const std::vector<std::string>& log, const std::string& start) {
    int n = 0;
    for (const std::string& line : log)
        n += line.rfind(start, 0) == 0 ? 1 : 0;
    return n;
}

class ChunkRate : public ::testing::Test {
  protected:
    void SetUp() override {
        api::SetLogSeverity(10);
        api::SetLoggerCallbackBody(&HostLog);
        api::SetupHostLogging();
        // Throws away lines logged before or during the setup, so that a test counts its own.
        TakeLog();
    }
    // Chunks of 48 frames every `interval` for `total`.
    static void Run(TestProcessing& processing, platform::testing::FakeClock& clock,
                    std::chrono::nanoseconds interval, std::chrono::nanoseconds total) {
        // 48 frames of two channels; the processing objects in these tests are made with the same
        // chunk size.
        float buffer[96] = {};
        for (std::chrono::nanoseconds t{0}; t < total; t += interval) {
            processing.ProcessInterleaved(buffer, buffer);
            // Advancing after the chunk puts the first one at time 0. No real time is spent, so 25
            // simulated seconds cost only the calls themselves.
            clock.advance(interval);
        }
    }
};

TEST_F(ChunkRate, LiveRateOffByMoreThanOnePercentIsReportedOncePerWindow) {
    struct Case {
        std::chrono::nanoseconds interval;
        int warnings;
    };
    // At 1020 microseconds a chunk, 48 frames give about 47059 frames per second, some 2 % below
    // 48000. In 25 s two windows of 10 s are completed, and the remaining 5 s report nothing.
    const Case cases[] = {
        {std::chrono::milliseconds(1), 0},     // exactly 48000 frames per second
        {std::chrono::microseconds(1020), 2},  // 2 % slow: windows end at 10 s and 20 s
    };
    for (const Case& c : cases) {
        api::CParameters parameters;
        TestProcessing processing(parameters, false, 48);
        platform::testing::FakeClock clock;
        processing.SetClock(clock);
        Run(processing, clock, c.interval, std::chrono::seconds(25));
        processing.LogProcessingSpeed();
        // Also empties the list, so the next case starts its count from zero.
        const auto log = TakeLog();
        EXPECT_EQ(CountStartingWith(log, " Audio rate is "), c.warnings) << c.interval.count();
        EXPECT_EQ(CountStartingWith(log, " Processing speed was"), 0) << "live mode tells no speed";
    }
}

TEST_F(ChunkRate, FileModeTellsTheSpeedOfTheWholeRun) {
    api::CParameters parameters;
    TestProcessing processing(parameters, true, 48);
    platform::testing::FakeClock clock;
    processing.SetClock(clock);
    // 48 frames every 0.5 ms are 96000 frames per second: 60 s of audio in 30 s, hence 2.0. The
    // same deviation would bring rate warnings in live mode, but in file mode there must be none.
    Run(processing, clock, std::chrono::microseconds(500), std::chrono::seconds(30));  // twice real time
    processing.LogProcessingSpeed();
    const auto log = TakeLog();
    EXPECT_EQ(CountStartingWith(log, " Audio rate is "), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string(" Processing speed was 2.0 x realtime")), 1);
}

}  // namespace
