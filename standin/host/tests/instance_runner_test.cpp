/*
 * Tests the path from opening a plug-in instance through running audio to closing it, along with
 * the timing statistics and the WAV files around it. RunnerTest gives each test its own plug-in
 * copy, from which InstanceRunner::Open creates the instance. The remaining tests need no plug-in
 * and use plain values or a temporary folder.
 */
#include "host/instance_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "host/log_sink.h"
#include "host/wav_file.h"
#include "plugin_fixture.h"

namespace {

namespace fs = std::filesystem;

// A repeatable signal that exposes shifted or swapped samples: a slow sine with a small step
// pattern of period 7. None of the chunk sizes tested is a multiple of 7, so the pattern falls
// differently in successive chunks.
std::vector<float> Ramp(std::size_t values) {
    std::vector<float> v(values);
    for (std::size_t i = 0; i < values; ++i)
        v[i] = 0.5f * std::sin(0.001f * float(i)) + 1e-3f * float(i % 7);
    return v;
}

// The storage folder lies inside the folder of the plug-in copy, so one removal clears both. The
// log sink is shared by the process and is emptied first, so a test sees only its own records.
class RunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        copy_ = host::testing::FreshPluginCopy();
        storage_ = copy_.parent_path() / "storage";
        fs::create_directories(storage_);
        host::LogSink::Instance().Clear();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(copy_.parent_path(), ignored);
    }
    // A valid set of options; tests that need a failure change one part of it.
    host::InstanceOptions Options(std::uint32_t frames) const {
        host::InstanceOptions o;
        o.pluginPath = host::testing::Utf8(copy_);
        o.framesPerChunk = frames;
        o.storageFolder = storage_;
        o.parameters = {{"TRESIL_ChannelName", "News"}};
        return o;
    }
    fs::path copy_;
    fs::path storage_;
};

// No wrapper beside this copy of the plug-in: the instance still runs and hands the audio back
// unchanged, for every chunk size the host may ask for and paced or not.
TEST_F(RunnerTest, WithoutWrapperTheAudioComesBackUnchanged) {
    struct Case {
        std::uint32_t frames;
        double speed;
    };
    // Speed 0 runs unpaced; the last case paces the chunks, at speed 8.
    for (const Case c : {Case{8, 0.0}, Case{12, 0.0}, Case{64, 0.0}, Case{240, 0.0}, Case{256, 8.0}}) {
        SCOPED_TRACE(c.frames);
        std::string error;
        auto runner = host::InstanceRunner::Open(Options(c.frames), &error);
        ASSERT_NE(runner, nullptr) << error;
        EXPECT_EQ(runner->staticInitResult(), 0);
        // Two channels and 50 chunks: 8 frames per chunk make 800 values.
        const std::vector<float> in = Ramp(std::size_t(c.frames) * 2 * 50);
        // The input never comes near -9, so an output sample left unwritten fails the comparison.
        std::vector<float> out(in.size(), -9.0f);
        const host::AudioRunResult run = runner->RunAudio(in, out, host::Pacing{c.speed, {}});
        EXPECT_EQ(run.chunks, 50u);
        EXPECT_EQ(run.callNanos.size(), 50u);
        // Compared exactly, without a tolerance: passing the audio through must not alter a single
        // value.
        EXPECT_EQ(out, in);
        EXPECT_EQ(runner->EstimatedDelay(), 0);
        EXPECT_EQ(runner->Terminate(), 0);
        runner->Close();
    }
    // ProcessAudio never saw an unaligned buffer.
    for (const host::LogRecord& r : host::LogSink::Instance().Records())
        EXPECT_EQ(r.text.find("unaligned"), std::string::npos) << r.text;
}

TEST_F(RunnerTest, RefusedCreationReportsAndUndoes) {
    struct Case {
        std::uint32_t frames;
        std::vector<std::pair<std::string, std::string>> parameters;
    };
    // Each case has one fault: a chunk of 96 frames, or an accepted size of 64 with a FILE_MODE
    // value that is not valid.
    const std::vector<Case> cases = {{96, {}}, {64, {{"FILE_MODE", "abc"}}}};
    for (const Case& c : cases) {
        host::InstanceOptions o = Options(c.frames);
        o.parameters = c.parameters;
        std::string error;
        EXPECT_EQ(host::InstanceRunner::Open(o, &error), nullptr);
        // The error has to name the call that refused, which shows that loading the library had
        // succeeded.
        EXPECT_NE(error.find("CreateInstance3"), std::string::npos) << error;
    }
    host::InstanceOptions o = Options(64);
    // A missing library fails before any instance can be created, so only some error text is
    // required.
    o.pluginPath = host::testing::Utf8(copy_.parent_path() / "missing.so");
    std::string error;
    EXPECT_EQ(host::InstanceRunner::Open(o, &error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST_F(RunnerTest, AudioRunsTakeWholeChunks) {
    std::string error;
    auto runner = host::InstanceRunner::Open(Options(64), &error);
    ASSERT_NE(runner, nullptr) << error;
    // 386 values are three chunks of 128 and one stereo frame too many.
    std::vector<float> in(64 * 2 * 3 + 2), out(in.size());
    EXPECT_THROW(runner->StartAudio(in, out, {}), std::invalid_argument);
    // The input is now three whole chunks, 384 values, but the output still has 386, so this throw
    // comes from the differing lengths.
    in.resize(64 * 2 * 3);
    EXPECT_THROW(runner->StartAudio(in, out, {}), std::invalid_argument) << "output of another length";
}

TEST(CallShares, MedianPercentileAndMaximumOverTheChunkDuration) {
    host::AudioRunResult run;
    // 64 frames last 1333333 ns at 48 kHz.
    for (std::uint32_t i = 1; i <= 100; ++i)
        run.callNanos.push_back(i * 13333);
    const host::CallShares s = host::ShareOfChunk(run, 64);
    // The tolerance admits either middle value, 0.50 or 0.51, as well as their mean.
    EXPECT_NEAR(s.median, 0.505, 0.006);
    EXPECT_NEAR(s.p99, 0.99, 0.006);
    EXPECT_NEAR(s.max, 1.0, 0.001);
    // A run without calls has to give 0 and not fail on the empty list.
    EXPECT_EQ(host::ShareOfChunk(host::AudioRunResult{}, 64).max, 0.0);
}

// Writes a file and reads it back in both formats. Float samples must return exactly, while 16-bit
// samples may differ by one quantisation step, 1/32768.
TEST(WavFile, KeepsTheInputFormatOnTheWayOut) {
    const testing_support::TempFolder temp("quiral-wav");
    const fs::path& folder = temp.path();
    struct Case {
        const char* name;
        std::int32_t format;
        float tolerance;
    };
    for (const Case c : {Case{"pcm16.wav", 0x010002, 1.0f / 32768}, Case{"float.wav", 0x010006, 0.0f}}) {
        SCOPED_TRACE(c.name);
        // Three stereo frames, including -1.0 at full scale, where a conversion to integers could
        // wrap.
        host::WavAudio a{{0.25f, -0.5f, 0.75f, -1.0f, 0.0f, 0.125f}, 2, 48000, c.format};
        std::string error;
        ASSERT_TRUE(host::WriteWav((folder / c.name).string(), a, &error)) << error;
        host::WavAudio b;
        ASSERT_TRUE(host::ReadWav((folder / c.name).string(), b, &error)) << error;
        EXPECT_EQ(b.channels, 2);
        EXPECT_EQ(b.sampleRate, 48000);
        EXPECT_EQ(b.format, c.format);
        ASSERT_EQ(b.samples.size(), a.samples.size());
        for (std::size_t i = 0; i < a.samples.size(); ++i)
            EXPECT_NEAR(b.samples[i], a.samples[i], c.tolerance);
    }
    host::WavAudio missing;
    std::string error;
    EXPECT_FALSE(host::ReadWav((folder / "none.wav").string(), missing, &error));
    // The message must contain the file name, so that a user can tell which file failed.
    EXPECT_NE(error.find("none.wav"), std::string::npos);
}

}  // namespace
