// ctest-labels: concurrency
#include "audioservice/instance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "audioservice/configuration.h"
#include "audioservice/instance_watcher.h"
#include "audioservice/text.h"
#include "platform/wine.h"
#include "service_fixture.h"
#include "vdriver/stream.h"

namespace {

using audioservice::CInstance;
using Event = WaitingTraceSink::Event;
namespace keyword = audioservice::trace_keyword;

constexpr std::uint32_t kFrames = 64;  // the stand-in library's chunk
// Opcodes as the trace events carry them. Plain events, which neither start nor stop a stage, have
// opcode 0, so the waits for "Opening driver failed" below pass 0.
constexpr std::uint8_t kStart = 1;
constexpr std::uint8_t kStop = 2;

// One device of the stand-in driver and the instance that runs it, named "Studio".
class InstanceTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function. It has to
        // be asked for here, before the fixture touches the driver and the configuration.
        if (IsSkipped() || HasFatalFailure()) return;
        device_ = addDevice();
        path_ = interfacePath(device_);
        configuration_.emplace(location_);
        // The id is taken from the same path the instance is later built with, so the
        // configuration and the device belong together.
        config_ = configuration_->GetInstanceConfig(audioservice::InstanceIdFromInterfacePath(path_));
        ASSERT_NE(config_, nullptr);
        ASSERT_EQ(config_->Key().IsOpen() ? 0u : 1u, 0u);
        // The name is in place before a test starts an instance, so the first cycle already finds
        // "Studio".
        WriteName(u"Studio");
        secrets_.emplace();
    }
    // The instance goes first because it was built with config_. The base TearDown runs last, when
    // nothing of this class uses the driver or the hive through these members.
    void TearDown() override {
        instance_.reset();
        config_.reset();
        configuration_.reset();
        ServiceTest::TearDown();
    }

    // Writes the Name value under the instance's own key. Called while an instance runs, it acts
    // as a rename, which AChannelThatCannotBeOpenedIsRetriedUntilStop uses. The assertions return
    // only from this helper, not from the test that calls it.
    void WriteName(const std::u16string& name) {
        auto key =
            hive().create(location_.companyKey + u"\\VELDOR.NX.drv\\instances\\" + config_->InstanceId(),
                          platform::registry_access::kAllAccess);
        ASSERT_TRUE(key);
        ASSERT_EQ(key.value.setString(u"Name", name), 0u);
    }

    // The instance is built in place and its thread starts separately with StartThread. The
    // returned reference is valid until instance_ is reset.
    CInstance& Start() {
        instance_.emplace(loader_, *secrets_, path_, config_);
        instance_->StartThread();
        return *instance_;
    }

    // The lambda copies stage and counter, so it may outlive the arguments. An event without a
    // counter does not match, since an empty optional is unequal to a number.
    static std::function<bool(const Event&)> StageStart(const std::string& stage, std::uint64_t counter) {
        return [=](const Event& e) { return e.name == stage && e.opcode == kStart && e.counter == counter; };
    }

    // What the stand-in library makes of one driver sample: through its own conversions, negated.
    std::int32_t Processed(std::int32_t sample) const {
        float value = 0;
        // Going through the library's conversions in both directions puts their rounding into the
        // expected value too, so the samples can be compared exactly.
        loader_.AudioConvertFrom(&sample, &value, 1, 5);
        value = -value;
        std::int32_t out = 0;
        loader_.AudioConvertTo(&value, &out, 1, 5);
        return out;
    }

    std::string device_;
    std::u16string path_;
    std::optional<audioservice::CConfiguration> configuration_;
    std::shared_ptr<audioservice::CConfigInstance> config_;
    std::optional<audioservice::CSecretReader> secrets_;
    std::optional<CInstance> instance_;
};

TEST_F(InstanceTest, EachChunkWrittenIsThePreviousChunkReadProcessed) {
    constexpr std::uint64_t kSeed = 11;
    constexpr std::uint32_t kChunks = 8;
    Trace(keyword::kLifeCycle | keyword::kAudio);
    ASSERT_EQ(control().setSource(device_, "", kSeed), 0u);
    // Every transfer after the first kChunks writes and reads waits until it is cancelled.
    ASSERT_EQ(control().injectFault(device_, vdriver::Fault::kStall, 2 * kChunks), 0u);
    CInstance& instance = Start();
    // Counters start at 0, so cycles 0 to 7 make eight writes and eight reads, the 16 transfers
    // let through. The write with counter 8 is the first one held, and its start shows that all
    // eight chunks are in the sink.
    ASSERT_TRUE(trace_sink_.WaitFor(StageStart("Writing audio", kChunks)));
    // Taken while the ninth write is held, so the contents cannot grow between this call and the
    // checks.
    const vdriver::SinkContents sink = control().sink(device_);
    instance.Stop();  // the held write is cancelled: no failure line follows
    // The instance is destroyed before the log ring is flushed, so that what it logs while it ends
    // is in log_ when the lines are searched below.
    instance_.reset();
    audioservice::FlushLogRing();

    // Two channels are interleaved: 8 chunks of 64 frames make 1024 samples.
    ASSERT_EQ(sink.samples.size(), std::size_t{kChunks} * kFrames * 2);
    for (std::uint32_t f = 0; f < kFrames * 2; ++f)
        ASSERT_EQ(sink.samples[f], 0) << "the first write sends zeros";
    for (std::uint32_t chunk = 1; chunk < kChunks; ++chunk) {
        for (std::uint32_t f = 0; f < kFrames; ++f) {
            for (std::uint32_t c = 0; c < 2; ++c) {
                // The input frame lies one chunk behind the output. For chunk 3, frame 5, channel
                // 1 the input frame is 2 * 64 + 5 = 133, and the output sample is at (3 * 64 + 5)
                // * 2 + 1 = 395.
                const std::uint64_t inFrame = std::uint64_t{chunk - 1} * kFrames + f;
                const std::size_t at = (std::size_t{chunk} * kFrames + f) * 2 + c;
                ASSERT_EQ(sink.samples[at], Processed(vdriver::patternSample(kSeed, inFrame, c)))
                    << "chunk " << chunk << " frame " << f << " channel " << c;
            }
        }
    }
    for (const auto& line : log_->Lines()) {
        EXPECT_EQ(line.message.find("Failed to write audio"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("Failed to read audio"), std::string::npos) << line.message;
    }

    // The stages of the first two cycles, in order, and the cycle's end after the stop.
    std::vector<std::string> seen;
    for (const auto& e : trace_sink_.Events()) {
        // Events without a counter stay in the list, so the life cycle stages and the two
        // automatic stops at the end are kept, while the starts they belong to, with counters
        // above 1, are dropped.
        if (e.counter && *e.counter > 1) continue;
        seen.push_back((e.opcode == kStart ? "+" : e.opcode == kStop ? "-" : "") + e.name);
    }
    // The order matters as much as the names: converting out comes before the write and converting
    // in after the read, which is why a chunk leaves one cycle after it came in.
    const std::vector<std::string> expected = {
        "+WDM thread", "+Loop", "+Creating instance", "-Creating instance", "+Opening driver",
        "-Opening driver",
        // cycle 0: nothing to process yet
        "+Audio Loop", "+Writing audio", "-Writing audio", "+Reading audio", "-Reading audio",
        "+Converting audio in", "-Converting audio in", "-Audio Loop",
        // cycle 1
        "+Audio Loop", "+Processing audio", "-Processing audio", "+Converting audio out",
        "-Converting audio out", "+Writing audio", "-Writing audio", "+Reading audio", "-Reading audio",
        "+Converting audio in", "-Converting audio in", "-Audio Loop",
        // the held write of the last cycle and its cycle stop automatically
        "-ActivityStoppedAutomatically", "-ActivityStoppedAutomatically", "Closing driver", "Closed driver",
        "Stopping instance", "Stopped instance", "-Loop", "-WDM thread"};
    EXPECT_EQ(seen, expected);
    // The thread and its first cycle start before the cycle has read the name: they carry the id.
    for (const auto& e : trace_sink_.Events()) {
        const bool beforeName = e.opcode == kStart && (e.name == "WDM thread" || e.name == "Loop");
        if (e.instName && !beforeName) {
            EXPECT_EQ(*e.instName, "Studio") << e.name;
        }
    }
}

TEST_F(InstanceTest, AStartedThreadIsNotStartedAgain) {
    Trace(keyword::kLifeCycle);
    CInstance& instance = Start();
    instance.StartThread();
    // The second call may come before or after the thread has read its name, so the line carries
    // either the id or the name. The two counts together must be one.
    EXPECT_EQ(log_->Count("Thread already running for " + audioservice::ToUtf8(config_->InstanceId())) +
                  log_->Count("Thread already running for Studio"),
              1u);
    // Once the driver is open under the name, the thread's start is surely in the trace. It is
    // counted by the id, because the thread starts before the name is read.
    ASSERT_TRUE(trace_sink_.WaitFor("Opening driver", kStop, "Studio"));
    EXPECT_EQ(trace_sink_.CountOf("WDM thread", kStart, audioservice::ToUtf8(config_->InstanceId())), 1u);
}

TEST_F(InstanceTest, AChannelThatCannotBeOpenedIsRetriedUntilStop) {
    Trace(keyword::kLifeCycle);
    ASSERT_EQ(control().removeDevice(device_), 0u);  // the path names no device any more
    CInstance& instance = Start();
    ASSERT_TRUE(trace_sink_.WaitFor("Opening driver failed, waiting before retry", 0, "Studio"));
    // A change while no audio loop runs: the next try finds it and the cycle starts again with it.
    WriteName(u"Booth");
    ASSERT_TRUE(log_->WaitFor("Creating process for Booth"));
    ASSERT_TRUE(trace_sink_.WaitFor("Opening driver failed, waiting before retry", 0, "Booth"));
    instance.Stop();  // ends the second's wait
    instance_.reset();
    // How many tries fit in before the rename is a matter of timing, so only a lower bound is
    // checked.
    EXPECT_GE(log_->Count("Failed to open audio driver for Studio"), 1u);
    // When Stop is called the name is already "Booth", so the one line for "Studio" comes from the
    // restart after the rename.
    EXPECT_EQ(log_->Count("Instance stopping for Studio"), 1u);
    EXPECT_EQ(trace_sink_.CountOf("Audio Loop", kStart, "Studio"), 0u);
}

TEST_F(InstanceTest, AnInstanceWhoseKeyGoesStopsForGood) {
    if (platform::runsUnderWine())
        GTEST_SKIP() << "Wine signals no registration of a key when the key is deleted";
    Trace(keyword::kLifeCycle | keyword::kRegistry);
    CInstance& instance = Start();
    // The key may be deleted only after the watch has started; otherwise the test would not show
    // that the watch notices the loss.
    ASSERT_TRUE(trace_sink_.WaitFor("registry watch", kStart, "Studio"));
    ASSERT_EQ(
        hive().deleteTree(location_.companyKey + u"\\VELDOR.NX.drv\\instances\\" + config_->InstanceId()),
        0u);
    ASSERT_TRUE(log_->WaitFor("Registry lost for Studio"));
    ASSERT_TRUE(trace_sink_.WaitFor("WDM thread", kStop, "Studio"));
    // Nobody has called Stop at this point: the instance set its own stopping state when the key
    // went.
    EXPECT_TRUE(instance.Stopping());
    // A count of one shows that no further cycle was begun after the loss.
    EXPECT_EQ(log_->Count("Creating process for Studio"), 1u);
}

TEST_F(InstanceTest, ALostChannelIsReportedAndTriedAgain) {
    Trace(keyword::kLifeCycle | keyword::kAudio);
    CInstance& instance = Start();
    // The start of cycle 2 means that cycles 0 and 1 have run, so the channel is open and in use
    // when the device is removed.
    ASSERT_TRUE(trace_sink_.WaitFor(StageStart("Audio Loop", 2)));
    // The removal waits until the instance lets the handle go.
    bool restart = true;
    std::thread remover([&] { control().removeDevice(device_, &restart); });
    // The join also makes it sure that restart has been written before it is read. It begins as
    // true, so a false can only come from the removal.
    remover.join();
    EXPECT_FALSE(restart);
    ASSERT_TRUE(log_->WaitFor("Audio driver has been removed for Studio"));
    ASSERT_TRUE(trace_sink_.WaitFor("Opening driver failed", 0, "Studio"));
    // The first opening after the loss fails; later retries come each retry wait.
    EXPECT_GE(trace_sink_.CountOf("Opening driver", kStart, "Studio"), 2u);
    instance.Stop();
}

TEST(InstanceNameSlots, ReadersSeeWholeNamesWhileRenamesRace) {
    audioservice::CInstanceNameSlots slots("first");
    audioservice::CInstanceNameSlots::Copy copy;
    ASSERT_TRUE(slots.Read(copy));
    EXPECT_EQ(copy.View(), "first");

    // The names differ in both length and letter, so a mixture of two writes would show as a wrong
    // size or a foreign letter.
    const std::string a(200, 'a');
    const std::string b(120, 'b');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int k = 0; k < 20000; ++k)
            slots.Publish(k % 2 == 0 ? a : b);
        // Set after the last Publish, so the reader below keeps reading for as long as the writer
        // is renaming.
        done = true;
    });
    while (!done) {
        // A read may fail while a rename is going on. It is simply tried again, and the content of
        // copy is not looked at.
        if (!slots.Read(copy)) continue;
        const std::string_view seen = copy.View();
        ASSERT_TRUE(seen == a || seen == b || seen == "first") << seen.size();
    }
    writer.join();

    // A name longer than a slot is cut at a whole character.
    const std::string longName = std::string(255, 'x') + "\xC3\xA9";
    slots.Publish(longName);
    ASSERT_TRUE(slots.Read(copy));
    EXPECT_EQ(copy.View(), std::string(255, 'x'));
}

}  // namespace
