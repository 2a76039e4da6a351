// ctest-labels: concurrency
// The watermark engine over the worker and a fake core: checks of the format and the record, the
// layer set-up, the status and payload-event translation, record files, and the audio path with
// its pass-through window (every byte reaches the listener once and in order).

#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "embedder_listeners.h"
#include "engine_impl.h"
#include "fake_embed_core.h"
#include "frontend/message_texts.h"

namespace {

using tresilmedia::AwmEmbedderParameters;
using tresilmedia::AwmSyncEmbedder;
using tresilmedia::AwmSyncEmbedderEngine;
using tresilmedia::AwmSyncEmbedderHybrid;
namespace Text = TresilMedia::MessageText;
namespace fs = std::filesystem;

constexpr int32_t kError = TresilMedia::kMessageError;
constexpr int32_t kInfo = -1;  // what the test listener records for OnEngineInfo

// A record the layer-10 worker accepts; counter mode and bypass, so that the audio comes back
// bit-exact and no clock is read.
AwmEmbedderParameters GoodRecord() {
    // The base for the record tests, which change single fields of it. The identifier 0x1234 is
    // 4660 and fits the layer-10 range, whose refusal is tested with 1 << 20.
    AwmEmbedderParameters p;
    p.mode = 1;
    p.bypass = true;
    p.payloadEvents = false;
    p.watermarkKey = 1234;
    p.identifier = Int128(0x1234);
    p.quality = 9.0f;
    p.pilotToneStrength = 0.0f;
    return p;
}

class EngineTest : public testing::Test {
  protected:
    // The creation function returns a raw pointer to the base class; the test takes ownership and
    // casts down to reach Worker(). A null result stays null through the cast, which the test of
    // unknown layers relies on.
    std::unique_ptr<AwmSyncEmbedderHybrid> Make(int32_t layer) {
        AwmSyncEmbedder* engine = tresilmedia::CreateAwmSyncEmbedder(
            layer, [this] { return std::make_unique<fake::FakeEmbedCore>(script_); });
        return std::unique_ptr<AwmSyncEmbedderHybrid>(static_cast<AwmSyncEmbedderHybrid*>(engine));
    }
    // A started layer-10 engine of 2 channels at 16 bits.
    std::unique_ptr<AwmSyncEmbedderHybrid> Started(AwmEmbedderParameters record, int32_t bits = 16) {
        // The order is the one StartEmbedder demands: listener, format, accepted record. Each
        // missing step has its own code, checked in StartNeedsListenerFormatAndAcceptedRecord.
        auto engine = Make(10);
        EXPECT_EQ(engine->SetListener(&listener_), 0);
        EXPECT_EQ(engine->SetAudioParameters(48000, bits, 2), 0);
        EXPECT_EQ(engine->SetEmbedderParameters(record), 0);
        EXPECT_EQ(engine->StartEmbedder(), 0);
        return engine;
    }
    std::vector<listen::Message> Errors() const {
        std::vector<listen::Message> errors;
        for (const listen::Message& m : listener_.Messages())
            if (m.type == kError) errors.push_back(m);
        return errors;
    }

    // Engines are locals of the tests and end before these two members, which their core factory
    // and their output thread use.
    fake::CoreScript script_;
    listen::EngineListener listener_;
};

TEST_F(EngineTest, CreatesEnginesForTheThreeLayerConfigurationsOnly) {
    for (int32_t layer : {10, 13, 18}) {
        auto engine = Make(layer);
        ASSERT_NE(engine, nullptr) << layer;
        EXPECT_NE(engine->Worker(), nullptr) << layer;
        EXPECT_STREQ(engine->GetVersionSuffix(), ".BETA-");
    }
    // The numbers next to the accepted ones are tried as well, so a range check in place of the
    // three exact values would be noticed. An unknown layer yields null and no engine object.
    for (int32_t layer : {-1, 0, 11, 12, 17, 19})
        EXPECT_EQ(Make(layer), nullptr) << layer;
}

TEST_F(EngineTest, ANewLayerWorkerReplacesTheRunningOne) {
    auto engine = Started(GoodRecord());
    double seconds = -1.0;
    EXPECT_EQ(engine->GetPacketDuration(2, seconds), 0);
    // Without this, a cycle duration of 0 would let the comparison below pass as 0 = 3 * 0.
    EXPECT_GT(engine->Worker()->GetCycleDuration(), 0.0);
    EXPECT_DOUBLE_EQ(seconds, 3.0 * engine->Worker()->GetCycleDuration());
    const std::vector<uint8_t> pcm = listen::RandomPcm16(2048, 2, 4);
    // 2048 frames of 4 bytes go to the first worker and may still be inside it when the next call
    // replaces it.
    ASSERT_EQ(engine->ProcessAudioBuffer(pcm.data(), int32_t(pcm.size()), 1), 0);
    // The running worker is released first: its audio is delivered, its threads end.
    AudioWM::AWM_IEmbedder* replacement = engine->CreateLayerEmbedder();
    ASSERT_NE(replacement, nullptr);
    // The engine keeps the new worker itself and returns the same pointer, so the test must not
    // delete it.
    EXPECT_EQ(replacement, static_cast<const AudioWM::AWM_IEmbedder*>(engine->Worker()));
    // No stop and no waiting stand in between: the audio of the old worker has to be out before
    // CreateLayerEmbedder returns.
    EXPECT_EQ(listener_.AllAudio(), pcm);
    int32_t stopped = 0;
    replacement->IsStopped(&stopped);
    EXPECT_EQ(stopped, 1);  // not configured yet
}

TEST_F(EngineTest, WithoutACoreTheEngineHasNoWorker) {
    // The core factory gives an empty pointer. Creating the engine and accepting the record still
    // work; the lack shows as -98 from the first call that needs the worker.
    std::unique_ptr<AwmSyncEmbedder> engine(
        tresilmedia::CreateAwmSyncEmbedder(10, [] { return std::unique_ptr<AudioWM::IEmbedCore>(); }));
    ASSERT_NE(engine, nullptr);
    engine->SetListener(&listener_);
    engine->SetAudioParameters(48000, 16, 2);
    ASSERT_EQ(engine->SetEmbedderParameters(GoodRecord()), 0);
    EXPECT_EQ(engine->StartEmbedder(), -98);
    EXPECT_EQ(engine->ResynchronizeTimecode(), -98);
    EXPECT_EQ(engine->SetThreadCPUAffinity(0), -98);
    EXPECT_EQ(Errors().back(), (listen::Message{kError, -98, Text::EmbedderNotCreated}));
}

TEST_F(EngineTest, ChecksTheAudioFormatInOrder) {
    struct Case {
        int32_t rate, bits, channels, code;
    };
    // {44100, 20, 0} breaks all three values and gives -93, so the rate is judged first. The
    // accepted rows reach from mono up to 8 channels and cover 16, 24 and 32 bits.
    const Case cases[] = {
        {44100, 16, 2, -93}, {48000, 20, 2, -92}, {48000, 24, 0, -91}, {44100, 20, 0, -93},
        {48000, 24, 2, 0},   {48000, 16, 1, 0},   {48000, 32, 8, 0},
    };
    for (const Case& c : cases) {
        auto engine = Make(10);
        engine->SetListener(&listener_);
        listener_.Clear();
        EXPECT_EQ(engine->SetAudioParameters(c.rate, c.bits, c.channels), c.code) << c.rate << " " << c.bits;
        // A refused format is reported exactly once, and an accepted one causes no error message.
        EXPECT_EQ(Errors().size(), c.code == 0 ? 0u : 1u);
    }
}

TEST_F(EngineTest, StartNeedsListenerFormatAndAcceptedRecord) {
    auto engine = Make(10);
    // The preconditions are met one after another, and the code moves with them: -97 without a
    // listener, -82 without a format, -83 without an accepted record.
    EXPECT_EQ(engine->StartEmbedder(), -97);
    EXPECT_EQ(engine->SetAudioParameters(44100, 16, 2), -97);  // the reporter's answer without a listener
    engine->SetListener(&listener_);
    EXPECT_EQ(engine->StartEmbedder(), -82);
    engine->SetAudioParameters(48000, 16, 2);
    EXPECT_EQ(engine->StartEmbedder(), -83);
    // A null listener is refused and the old one stays attached, which is why this very error can
    // still be delivered to it.
    EXPECT_EQ(engine->SetListener(nullptr), -96);
    // Three errors, although more calls failed: the two -97 answers came before there was a
    // listener to tell.
    EXPECT_EQ(Errors(), (std::vector<listen::Message>{{kError, -82, Text::NoAudioParameters},
                                                      {kError, -83, Text::InvalidEmbedderParameters},
                                                      {kError, -96, Text::NullPointer}}));
}

TEST_F(EngineTest, RecordChecksAndARefusedRecordWithdrawsAcceptance) {
    struct Case {
        const char* what;
        void (*change)(AwmEmbedderParameters&);
        int32_t code;
        const char* text;
    };
    // The first row breaks the key and the quality together and expects the key's code, so the key
    // is checked before the quality. The others leave their range by a little: 12.5 and -0.5 for
    // the quality, 1.5 for the pilot tone strength.
    const Case cases[] = {
        {"no key", [](AwmEmbedderParameters& p) { p.watermarkKey = -1, p.quality = 99.0f; }, -85,
         Text::KeyNotSet},
        {"quality", [](AwmEmbedderParameters& p) { p.quality = 12.5f; }, -80, Text::InvalidQuality},
        {"quality below", [](AwmEmbedderParameters& p) { p.quality = -0.5f; }, -80, Text::InvalidQuality},
        {"pilot", [](AwmEmbedderParameters& p) { p.pilotToneStrength = 1.5f; }, -79,
         Text::InvalidPilotToneStrength},
        {"identifier", [](AwmEmbedderParameters& p) { p.identifier = Int128(int64_t(1) << 20); }, -88,
         Text::InvalidId},
    };
    for (const Case& c : cases) {
        auto engine = Make(10);
        engine->SetListener(&listener_);
        engine->SetAudioParameters(48000, 16, 2);
        // A good record is accepted first. The -83 at the end of the loop then proves that the
        // refused record took this acceptance away, and the engine cannot start with the older one
        // by mistake.
        ASSERT_EQ(engine->SetEmbedderParameters(GoodRecord()), 0);
        listener_.Clear();
        AwmEmbedderParameters record = GoodRecord();
        c.change(record);
        EXPECT_EQ(engine->SetEmbedderParameters(record), c.code) << c.what;
        EXPECT_EQ(Errors().front(), (listen::Message{kError, c.code, c.text})) << c.what;
        EXPECT_EQ(engine->StartEmbedder(), -83) << c.what;
    }
}

TEST_F(EngineTest, IdentifierLayerNeedsAKnownIdentifierTypeWithoutMessage) {
    auto engine = Make(13);
    engine->SetListener(&listener_);
    engine->SetAudioParameters(48000, 16, 2);
    AwmEmbedderParameters record = GoodRecord();
    record.identifierType = 9;
    // This refusal is silent at the engine level. Callers that want a text must add it themselves,
    // as the embedder object does for its layer-13 case.
    EXPECT_EQ(engine->SetEmbedderParameters(record), -84);
    EXPECT_TRUE(Errors().empty());
    EXPECT_EQ(engine->StartEmbedder(), -83);
}

TEST_F(EngineTest, LayerSetUpUsesDefaultBandEdgesAndChecksTheTimecodeLimit) {
    {
        auto engine = Make(13);
        engine->SetListener(&listener_);
        engine->SetAudioParameters(48000, 16, 2);
        AwmEmbedderParameters record = GoodRecord();
        record.identifierType = 6;
        record.identifier = Int128(5);
        // A negative edge asks for the layer's default, which is 4078 here. The upper edge is
        // given and must be kept at 9000, so the two edges are decided separately.
        record.bandLow = -1;
        record.bandHigh = 9000;
        ASSERT_EQ(engine->SetEmbedderParameters(record), 0);
        ASSERT_EQ(engine->StartEmbedder(), 0);
        EXPECT_EQ(engine->Worker()->Config().band.bandLow, 4078.0f);
        EXPECT_EQ(engine->Worker()->Config().band.bandHigh, 9000.0f);
        EXPECT_EQ(engine->StopEmbedder(), 0);
    }
    struct Case {
        int64_t start, limit;
        bool pass;
        int32_t code;
    };
    // A start of 100 lies beyond a limit of 50 and is refused with or without pass-through. With a
    // limit of -1 there is no limit, and the same start is accepted.
    for (const Case& c : {Case{100, 50, false, -81}, Case{100, 50, true, -81}, Case{100, -1, false, 0}}) {
        auto engine = Make(10);
        engine->SetListener(&listener_);
        engine->SetAudioParameters(48000, 16, 2);
        AwmEmbedderParameters record = GoodRecord();
        record.timecodeStart = c.start;
        record.timecodeLimit = c.limit;
        record.passThroughLayer0 = c.pass;
        // The record itself is accepted even with start 100 and limit 50. The conflict is found by
        // StartEmbedder, when the values go to the worker.
        ASSERT_EQ(engine->SetEmbedderParameters(record), 0);
        listener_.Clear();
        EXPECT_EQ(engine->StartEmbedder(), c.code);
        std::vector<listen::Message> expected;
        // The pass-through note is sent before the parameters are refused, so it comes first in
        // the expected list.
        if (c.pass) expected.push_back({kInfo, 0, "Passthrough mode activated on layer 0"});
        if (c.code != 0) expected.push_back({kError, -81, Text::SetParametersFailed});
        // Starting may send other notices as well. The filter keeps the pass-through note and the
        // errors, and so leaves the test independent of the rest.
        std::vector<listen::Message> got;
        for (const listen::Message& m : listener_.Messages())
            if (m.type == kInfo ? m.text.rfind("Passthrough", 0) == 0 : m.type == kError) got.push_back(m);
        EXPECT_EQ(got, expected) << c.start << " " << c.limit;
        if (c.code == 0) {
            EXPECT_EQ(engine->Worker()->Config().timecodeLimit, -1);
            EXPECT_EQ(engine->StopEmbedder(), 0);
        }
    }
}

TEST_F(EngineTest, TranslatesWorkerStatusReports) {
    struct Case {
        int32_t kind, code, type, engineCode;
    };
    // Kind 2 becomes a warning, kinds 0 and 1 errors, kinds 3 and 4 infos. For kind 0 the worker's
    // code selects the engine's code: 5 gives -76, 6 gives -92, 8 gives -73 and 11 gives 0. The
    // two info rows give -74 for the codes 7 and 99 alike.
    const Case cases[] = {
        {2, 3, TresilMedia::kMessageWarning, -75},
        {0, 11, kError, 0},
        {4, 7, TresilMedia::kMessageInfo, -74},
        {1, 0, kError, -77},
        {0, 5, kError, -76},
        {0, 6, kError, -92},
        {0, 8, kError, -73},
        {3, 99, TresilMedia::kMessageInfo, -74},
    };
    auto engine = Make(10);
    // A null report and a report without a listener both count as handled and return 0, so the
    // worker sees no failure. OnPayloadEvent answers -1 when there is no listener.
    EXPECT_EQ(engine->OnAlarm(nullptr), 0);
    const AWM_StatusReport dropped{0, 0, "no listener yet"};
    EXPECT_EQ(engine->OnAlarm(&dropped), 0);
    engine->SetListener(&listener_);
    for (const Case& c : cases) {
        listener_.Clear();
        const AWM_StatusReport report{c.kind, c.code, "worker text"};
        EXPECT_EQ(engine->OnAlarm(&report), 0);
        EXPECT_EQ(listener_.Messages(), (std::vector<listen::Message>{{c.type, c.engineCode, "worker text"}}))
            << c.kind << " " << c.code;
    }
}

TEST_F(EngineTest, PayloadEventsKeepTimecodesTimestampsAndTheWrapFlag) {
    auto engine = Make(10);
    PayloadEventRecord event;
    event.kind = kPayloadEventTimecode;
    EXPECT_EQ(engine->OnPayloadEvent(&event), -1);  // no listener
    engine->SetListener(&listener_);

    struct Step {
        int32_t kind, layerType;
        int64_t value;
        uint8_t wrapped;
    };
    // The flag is judged per layer type. The 3 of type 4 is below the last timecode 11 and sets
    // nothing; the 3 of type 5 sets it, because the last value of type 5 was 11. It then stays set
    // at 20, although the timecode rises again. The last timecode itself follows each event,
    // whatever its layer type.
    const Step steps[] = {{kPayloadEventTimecode, 5, 10, 0},
                          {kPayloadEventTimecode, 5, 11, 0},
                          {kPayloadEventTimecode, 4, 3, 0},
                          {kPayloadEventTimecode, 5, 3, 1},
                          {kPayloadEventTimecode, 5, 20, 1}};
    for (const Step& s : steps) {
        event.kind = s.kind;
        event.layerType = s.layerType;
        event.value = Int128(s.value);
        EXPECT_EQ(engine->OnPayloadEvent(&event), 0);
        EXPECT_EQ(engine->GetLastTimecode(), s.value);
        EXPECT_EQ(engine->IsTimecodeWrapped(), s.wrapped) << s.value;
    }
    event.kind = kPayloadEventTimestamp;
    event.value = Int128(int64_t(77));
    // For a timestamp event this time arrives in the value field of the listener's event, while
    // the stamp 77 goes to the timestamp field.
    event.time = 555;
    EXPECT_EQ(engine->OnPayloadEvent(&event), 0);
    EXPECT_EQ(engine->GetLastTimestamp(), 77);
    event.kind = kPayloadEventIdentifier;
    event.value = Int128(int64_t(0xABC));
    EXPECT_EQ(engine->OnPayloadEvent(&event), 0);
    const auto events = listener_.Events();
    // Five timecode steps, the timestamp and the identifier make seven. The event sent before
    // there was a listener is not delivered later.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[5].timestamp, 77);
    // Fields that do not belong to the kind of event read -1, so a listener can tell them from a
    // real 0.
    EXPECT_EQ(events[5].timecode, -1);
    EXPECT_EQ(events[5].value, 555);
    EXPECT_EQ(events[6].identifier, Int128(int64_t(0xABC)));
    EXPECT_EQ(events[6].timestamp, -1);

    // A text event turns into an info message and not into a payload event, so the count of events
    // is still seven at the end.
    event.kind = kPayloadEventText;
    event.text = "Starting the embedding process";
    EXPECT_EQ(engine->OnPayloadEvent(&event), 0);
    EXPECT_EQ(listener_.Messages().back(), (listen::Message{kInfo, 0, "Starting the embedding process"}));
    // A kind that the engine does not translate is refused with -1 and passes nothing on.
    event.kind = 3;
    EXPECT_EQ(engine->OnPayloadEvent(&event), -1);
    EXPECT_EQ(listener_.Events().size(), 7u);
}

class RecordFolder : public testing::Test {
  protected:
    void SetUp() override {
        // The process number separates test processes that run side by side. The "rec" folder must
        // exist beforehand, since recording into a missing folder is refused.
        folder_ = fs::temp_directory_path() / ("engine_test_" + std::to_string(::getpid()));
        fs::create_directories(folder_ / "rec");
    }
    // The framework calls this after a failed ASSERT as well, so the files do not outlive a
    // failing test.
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
    fake::CoreScript script_;
    listen::EngineListener listener_;
};

TEST_F(RecordFolder, RecordingNamesBothFilesWithOneLocalTime) {
    std::unique_ptr<AwmSyncEmbedder> engine(tresilmedia::CreateAwmSyncEmbedder(
        10, [this] { return std::make_unique<fake::FakeEmbedCore>(script_); }));
    engine->SetListener(&listener_);
    std::string input, output;
    // The folder is joined with a backslash on purpose. Opening works only if the engine turns it
    // into "/", because elsewhere than on Windows a backslash is an ordinary character of a file
    // name.
    const std::string backslashed = folder_.string() + "\\rec";
    ASSERT_EQ(engine->EnableRecording(backslashed.c_str(), input, output), 0);
    // Group 1 is the folder, group 2 the kind of file and group 3 the time, in which H and M stand
    // in place of colons, which Windows does not allow in file names.
    const std::regex name(R"((.*)/(input|output)_record_(\d{4}-\d\d-\d\dT\d\dH\d\dM\d\d)\.wav)");
    std::smatch a, b;
    ASSERT_TRUE(std::regex_match(input, a, name)) << input;
    ASSERT_TRUE(std::regex_match(output, b, name)) << output;
    // Every separator becomes "/" (on Windows as well, where "/" is one too).
    EXPECT_EQ(a[1].str(), (folder_ / "rec").generic_string());
    EXPECT_EQ(a[2].str(), "input");
    EXPECT_EQ(b[2].str(), "output");
    // The time is taken once for both names. Two readings of the clock could fall on either side
    // of a second and part the pair.
    EXPECT_EQ(a[3].str(), b[3].str());
    // Both files exist as soon as EnableRecording returns, before the audio format is known.
    EXPECT_TRUE(fs::exists(input));
    EXPECT_TRUE(fs::exists(output));

    const std::string missing = (folder_ / "no" / "such").string();
    EXPECT_EQ(engine->EnableRecording(missing.c_str(), input, output), -69);
    EXPECT_EQ(listener_.Messages().back(), (listen::Message{kError, -69, Text::RecordOpenFailed}));
    EXPECT_EQ(engine->EnableRecording(nullptr, input, output), -96);
}

TEST_F(RecordFolder, TwentyFourBitRecordsHoldThreeBytesPerSample) {
    std::unique_ptr<AwmSyncEmbedder> engine(tresilmedia::CreateAwmSyncEmbedder(
        10, [this] { return std::make_unique<fake::FakeEmbedCore>(script_); }));
    engine->SetListener(&listener_);
    std::string input, output;
    // Recording is enabled before the format is set, so the 24-bit layout checked below has to
    // come from the later SetAudioParameters.
    ASSERT_EQ(engine->EnableRecording(folder_.string().c_str(), input, output), 0);
    engine->SetAudioParameters(48000, 24, 2);
    ASSERT_EQ(engine->SetEmbedderParameters(GoodRecord()), 0);
    ASSERT_EQ(engine->StartEmbedder(), 0);
    std::string again1, again2;
    // Once the engine has started, recording can no longer be switched on: -68. Separate strings
    // keep the names of the real files for the check below.
    EXPECT_EQ(engine->EnableRecording(folder_.string().c_str(), again1, again2), -68);
    std::vector<int32_t> samples(1024);
    // The mask clears the low byte, so each value fits into 24 bits placed at the top of a 32-bit
    // integer. With bits set there, the comparison after the round trip through the file could not
    // hold.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = int32_t(uint32_t(i * 2654435761u) & 0xFFFFFF00u);
    // 24-bit audio is passed in 4-byte containers: 512 frames * 2 channels * 4 bytes = 4096 bytes,
    // although the file keeps 3 bytes per sample.
    ASSERT_EQ(engine->ProcessAudioBuffer(samples.data(), 4096, 1), 0);
    listener_.WaitForAudioBytes(4096);
    // The engine must be stopped before the files are opened for reading, so that the output is
    // written to the end.
    ASSERT_EQ(engine->StopEmbedder(), 0);
    for (const std::string& path : {input, output}) {
        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << path;
        EXPECT_EQ(info.frames, 512);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
        std::vector<int32_t> read(1024);
        // sf_read_int scales to the full 32-bit range, which puts the 24 bits back at the top
        // where the input had them. The values can therefore be compared directly.
        EXPECT_EQ(sf_read_int(file, read.data(), 1024), 1024);
        EXPECT_EQ(read, samples) << path;
        sf_close(file);
    }
}

// Audio path ----------------------------------------------------------------------------------

constexpr int32_t kFrames = 6000;   // 0.125 s at 48 kHz
constexpr int32_t kFrameBytes = 4;  // 2 channels of 16 bits

struct WindowCase {
    // Both are in seconds. -1 as the offset means no start of a window, -1 as the duration no end.
    double startOffset, duration;
    int32_t buffers;
    std::vector<int32_t> immediate;  // buffer indices that come back inside ProcessAudioBuffer
    int32_t firstWatermarkedBytes;   // of the first output-thread call, -1 not checked
};

class EngineWindowTest : public EngineTest, public testing::WithParamInterface<WindowCase> {};

TEST_P(EngineWindowTest, EveryByteComesBackOnceAndInOrder) {
    const WindowCase& c = GetParam();
    AwmEmbedderParameters record = GoodRecord();
    record.startOffset = c.startOffset;
    record.duration = c.duration;
    auto engine = Started(record);
    // The buffers are slices of one continuous block, so the joined output can be compared with it
    // in a single step.
    const std::vector<uint8_t> pcm = listen::RandomPcm16(std::size_t(kFrames) * c.buffers, 2, 7);
    const auto caller = std::this_thread::get_id();
    for (int32_t i = 0; i < c.buffers; ++i) {
        // The number of calls before the buffer goes in. A buffer handed back synchronously must
        // raise it before ProcessAudioBuffer returns.
        const std::size_t before = listener_.Audio().size();
        ASSERT_EQ(engine->ProcessAudioBuffer(pcm.data() + std::size_t(i) * kFrames * kFrameBytes,
                                             kFrames * kFrameBytes, 100 + i),
                  0);
        // Buffers outside the list get no check at this point, because their output comes at a
        // time the test cannot foresee. The comparison after the stop covers their bytes.
        const bool immediate = std::find(c.immediate.begin(), c.immediate.end(), i) != c.immediate.end();
        if (immediate) {
            // Handed back synchronously, before the call returned.
            const auto audio = listener_.Audio();
            ASSERT_GT(audio.size(), before) << i;
            EXPECT_EQ(audio.back().thread, caller);
            EXPECT_EQ(audio.back().stamp, 100 + i);
            EXPECT_EQ(audio.back().bytes.size(), std::size_t(kFrames * kFrameBytes));
        }
    }
    ASSERT_EQ(engine->StopEmbedder(), 0);
    // Equality with the input covers loss, repetition and order at once, also where pass-through
    // buffers and worker output meet. It needs the bypass of GoodRecord, since marked audio would
    // differ.
    EXPECT_EQ(listener_.AllAudio(), pcm);
    if (c.firstWatermarkedBytes >= 0) {
        for (const listen::AudioCall& a : listener_.Audio()) {
            // The first call from a thread other than the caller's is the first output of the
            // worker. For the straddling start it must be a full 24000 bytes: 3000 held frames and
            // 3000 of the next part.
            if (a.thread != caller) {
                EXPECT_EQ(int32_t(a.bytes.size()), c.firstWatermarkedBytes);
                break;
            }
        }
    }
    EXPECT_TRUE(Errors().empty());
}

// At 48 kHz, 1.0 s is 48000 frames or 8 buffers of 6000, so the edge falls between index 7 and
// index 8. 1.0625 s is 51000 frames, which puts it 3000 frames into index 8. The list of immediate
// buffers leaves out a buffer that the window splits, as part of it has to pass through the
// worker.
INSTANTIATE_TEST_SUITE_P(
    Windows, EngineWindowTest,
    testing::Values(
        // No window: everything through the worker, on the output thread.
        WindowCase{-1.0, -1.0, 10, {}, -1},
        // The 8th buffer ends exactly at the offset; the 9th starts there and is marked whole.
        WindowCase{1.0, -1.0, 11, {0, 1, 2, 3, 4, 5, 6, 7}, kFrames* kFrameBytes},
        // The 9th straddles the offset: 3000 frames held back and put in front of its own 3000.
        WindowCase{1.0625, -1.0, 11, {0, 1, 2, 3, 4, 5, 6, 7}, kFrames* kFrameBytes},
        // The window ends at the 9th buffer's start: the 9th and later pass straight through.
        WindowCase{0.0, 1.0, 11, {8, 9, 10}, -1},
        // The 9th straddles the end: its last 3000 frames follow its marked first 3000.
        WindowCase{0.0, 1.0625, 11, {9, 10}, -1},
        // A window end inside the first frame of a buffer marks no frame of it.
        WindowCase{0.0, 1.0 + 0.5 / 48000.0, 10, {8, 9}, -1}));

TEST_F(EngineTest, TheSplitBufferKeepsItsStampAndTheTailFollowsItsOwnOutput) {
    AwmEmbedderParameters record = GoodRecord();
    record.startOffset = 0.0;
    // The window ends after 51000 frames: eight whole buffers and the first 3000 frames of the
    // ninth, whose other 3000 frames are not marked.
    record.duration = 1.0625;
    auto engine = Started(record);
    const std::vector<uint8_t> pcm = listen::RandomPcm16(std::size_t(kFrames) * 9, 2, 9);
    for (int32_t i = 0; i < 9; ++i)
        ASSERT_EQ(engine->ProcessAudioBuffer(pcm.data() + std::size_t(i) * kFrames * kFrameBytes,
                                             kFrames * kFrameBytes, 100 + i),
                  0);
    ASSERT_EQ(engine->StopEmbedder(), 0);
    const auto audio = listener_.Audio();
    // Nine calls for nine buffers: the marked half and the unmarked tail of the last one are
    // joined into one delivery. It has the full 24000 bytes and the stamp 108 of its input.
    ASSERT_EQ(audio.size(), 9u);
    EXPECT_EQ(audio.back().stamp, 108);
    EXPECT_EQ(audio.back().bytes.size(), std::size_t(kFrames * kFrameBytes));
    EXPECT_EQ(listener_.AllAudio(), pcm);
}

TEST_F(EngineTest, BufferChecksComeInOrder) {
    // The states build on each other: a started engine also has a listener, a format and an
    // accepted record.
    enum State { kBare, kListener, kStarted };
    struct Case {
        const void* data;
        int32_t bytes;
        State state;
        int32_t code;
    };
    const uint8_t pcm[64] = {};
    // The rows pin the order of the checks. A size of 0 on an engine that has not started gives
    // -95 and not -71, so the size comes before the state. A frame has 4 bytes here, so 6 and 2
    // are refused with -94, while 8 makes two frames.
    const Case cases[] = {
        {nullptr, 8, kStarted, -96}, {pcm, 0, kListener, -95}, {pcm, -4, kStarted, -95},
        {pcm, 8, kBare, -97},        {pcm, 8, kListener, -71}, {pcm, 6, kStarted, -94},
        {pcm, 2, kStarted, -94},     {pcm, 8, kStarted, 0},
    };
    for (const Case& c : cases) {
        auto engine = Make(10);
        if (c.state != kBare) engine->SetListener(&listener_);
        if (c.state == kStarted) {
            engine->SetAudioParameters(48000, 16, 2);
            ASSERT_EQ(engine->SetEmbedderParameters(GoodRecord()), 0);
            ASSERT_EQ(engine->StartEmbedder(), 0);
        }
        listener_.Clear();
        EXPECT_EQ(engine->ProcessAudioBuffer(c.data, c.bytes, 0), c.code) << c.bytes;
        // Without a listener the refusal cannot be reported, so the bare engine is expected to
        // leave no message.
        EXPECT_EQ(Errors().size(), c.code == 0 || c.state == kBare ? 0u : 1u) << c.bytes;
    }
}

TEST_F(EngineTest, StopTwiceAndNoWorkerAfterStop) {
    auto engine = Make(10);
    engine->SetListener(&listener_);
    // An engine that never started refuses the stop with -71.
    EXPECT_EQ(engine->StopEmbedder(), -71);
    engine = Started(GoodRecord());
    EXPECT_EQ(engine->StopEmbedder(), 0);
    // Stopping again is accepted, unlike stopping before the first start, so cleaning up twice
    // does no harm.
    EXPECT_EQ(engine->StopEmbedder(), 0);
    const uint8_t pcm[16] = {};
    // After a stop the answer is -98 and not -71: the engine counts as started once, but its
    // worker is gone. Restart and bypass need the worker too and give the same code.
    EXPECT_EQ(engine->ProcessAudioBuffer(pcm, 16, 0), -98);
    EXPECT_EQ(engine->RestartEmbedder(), -98);
    EXPECT_EQ(engine->SetBypass(true), -98);
}

TEST_F(EngineTest, CountersWrapBelowTwoToTheSixtyThree) {
    auto engine = Started(GoodRecord());
    // Both counters stand on their last value. They advance by one per buffer, so a single buffer
    // must bring each of them to 0 and not to a negative number.
    engine->SetCountersForTest(AwmSyncEmbedderEngine::kCounterModulus - 1,
                               AwmSyncEmbedderEngine::kCounterModulus - 1);
    const std::vector<uint8_t> pcm = listen::RandomPcm16(512, 2, 3);
    ASSERT_EQ(engine->ProcessAudioBuffer(pcm.data(), int32_t(pcm.size()), 5), 0);
    EXPECT_EQ(engine->InputCounter(), 0);
    // Waits until the output thread has delivered the 2048 bytes, so the buffer goes through the
    // normal output path and not through the flush of the stop.
    listener_.WaitForAudioBytes(pcm.size());
    ASSERT_EQ(engine->StopEmbedder(), 0);
    EXPECT_EQ(engine->OutputCounter(), 0);
    EXPECT_EQ(listener_.AllAudio(), pcm);
    // The division is done in float before widening, as the engine's result has float precision. A
    // division in double would differ by more than this comparison allows.
    EXPECT_DOUBLE_EQ(engine->GetEmbeddedSeconds(), double(512.0f / 48000.0f));
}

}  // namespace
