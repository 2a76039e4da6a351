// ctest-labels: e2e
// The whole watermark path as deployed: the stand-in host runs an instance of the plug-in, which
// binds the live wrapper beside it, which loads the embedder library beside itself and reads the
// instance folder's "embedder.json". Ten seconds of a music-like signal go through; our detector
// must find the mark in what comes out.
//
// The audio thread runs free but never ahead of the embedder: before each chunk it waits until
// the embedder has delivered what the plug-in will take from its ring, so the run is the same on
// a loaded machine and under the sanitizers (the real-time behaviour is the benchmark's).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/instance_runner.h"
#include "platform/dynlib.h"
#include "temp_folder.h"
#include "utf8_path.h"
#include "host/log_sink.h"
#include "tools/embed_check.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kKey = 424242;
constexpr std::int64_t kChannelId = 4660;

std::vector<float> ToFloat(const std::vector<std::int16_t>& pcm) {
    std::vector<float> out(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i)
        out[i] = float(pcm[i]) / 32768.0f;
    return out;
}

std::vector<std::int16_t> ToPcm(const float* samples, std::size_t count) {
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = std::int16_t(std::clamp(std::lround(samples[i] * 32768.0f), -32768L, 32767L));
    return out;
}

// 10 log10 of the signal's power over the power of the difference.
double SnrDb(const float* reference, const float* marked, std::size_t count) {
    double s = 0.0, e = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        s += double(reference[i]) * reference[i];
        const double d = double(marked[i]) - reference[i];
        e += d * d;
    }
    return e > 0.0 ? 10.0 * std::log10(s / e) : INFINITY;
}

// The live wrapper's count of delivered frames, from the copy the plug-in bound.
struct Deliveries {
    std::uint64_t (*frames)() = nullptr;
    std::int32_t (*wait)(std::uint64_t, std::uint32_t) = nullptr;
};

Deliveries LiveWrapperDeliveries() {
    const fs::path beside = fs::path(QUIRAL_PLUGIN_LIBRARY_PATH).parent_path() / QUIRAL_LIVE_WRAPPER_NAME;
    const platform::LoadResult lib = platform::loadLibraryAt(host::testing::Utf8(beside));
    Deliveries d;
    if (!lib) return d;
    d.frames = lib.library.function<std::uint64_t()>("TresilLive_DeliveredFrames");
    d.wait = lib.library.function<std::int32_t(std::uint64_t, std::uint32_t)>("TresilLive_WaitDelivered");
    return d;
}

bool LogHas(const std::string& part) {
    for (const host::LogRecord& r : host::LogSink::Instance().Records())
        if (r.text.find(part) != std::string::npos) return true;
    return false;
}

struct Case {
    std::uint32_t frames;
    std::int32_t delayFrames;  // the live output threshold 2560 + frames x (ceil(512 / frames) + 1)
    bool terminateFirst;       // else DeleteInstance terminates the instance itself
};

class WatermarkPath : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        folder_ = testing_support::MakeUniqueFolder(fs::temp_directory_path(), "quiral-path",
                                                    "-" + std::to_string(GetParam().frames));
        ASSERT_FALSE(folder_.empty());
        fs::permissions(folder_, fs::perms::owner_all);
        std::ofstream(folder_ / "embedder.json") << R"({
  "watermark": { "layerConfiguration": 10, "watermarkKey": )"
                                                 << kKey << R"(, "quality": 9.0, "modelType": 0,
                 "pilotToneStrength": 0.0 },
  "channels": [ { "name": "Music", "id": 1 }, { "name": "News", "id": )"
                                                 << kChannelId << R"( } ]
})";
        fs::permissions(folder_ / "embedder.json", fs::perms::owner_read | fs::perms::owner_write);
        host::LogSink::Instance().Clear();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    fs::path folder_;
};

TEST_P(WatermarkPath, TenSecondsComeOutMarked) {
    const Case c = GetParam();
    host::InstanceOptions options;
    options.pluginPath = QUIRAL_PLUGIN_LIBRARY_PATH;  // beside the live wrapper and the embedder library
    options.framesPerChunk = c.frames;
    options.storageFolder = folder_;
    options.parameters = {{"TRESIL_ChannelName", "News"}};
    std::string error;
    auto runner = host::InstanceRunner::Open(options, &error);
    ASSERT_NE(runner, nullptr) << error;
    ASSERT_EQ(runner->staticInitResult(), 1) << "the live wrapper beside the plug-in binds";
    ASSERT_TRUE(runner->SetOn(true));
    std::optional<host::WatermarkStatus> status = runner->Status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, "Starting");
    EXPECT_EQ(runner->EstimatedDelay(), c.delayFrames);

    const std::vector<std::int16_t> pcm = tools::MusicLike(10.0, 2, 7);
    std::vector<float> in = ToFloat(pcm);
    const std::size_t chunkValues = std::size_t(c.frames) * 2;
    in.resize(in.size() / chunkValues * chunkValues);
    std::vector<float> out(in.size(), 0.0f);

    const Deliveries deliveries = LiveWrapperDeliveries();
    ASSERT_TRUE(deliveries.frames && deliveries.wait);
    const std::uint64_t base = deliveries.frames();
    std::atomic<bool> stalled{false};
    host::Pacing gate{
        0.0, [&](std::uint64_t chunk) {
            // From the chunk at the delay on, the plug-in takes one chunk from its ring per chunk.
            // Once the embedder has stalled, the rest runs without waiting, so a fault fails in seconds.
            const std::int64_t needed = std::int64_t((chunk + 1) * c.frames) - c.delayFrames;
            if (!stalled && needed > 0 && deliveries.wait(base + std::uint64_t(needed), 20000) == 0)
                stalled = true;
        }};
    const host::AudioRunResult run = runner->RunAudio(in, out, gate);
    ASSERT_EQ(run.chunks, in.size() / chunkValues);
    ASSERT_FALSE(stalled) << "the embedder stopped delivering";

    status = runner->Status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, "Running");
    EXPECT_EQ(status->curId, kChannelId);
    EXPECT_EQ(status->curChannel, "News");
    EXPECT_EQ(status->channels, (std::vector<std::string>{"Music", "News"}));
    EXPECT_EQ(runner->EstimatedDelay(), c.delayFrames);

    // Until the embedder has taken the delay's worth of frames, the input passes unchanged.
    const std::size_t delayValues = std::size_t(c.delayFrames) * 2;
    ASSERT_GT(in.size(), 2 * delayValues);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + std::ptrdiff_t(delayValues), out.begin()));
    // From then on the marked audio comes out, that delay later than it went in.
    const std::size_t marked = in.size() - delayValues;
    const double snr = SnrDb(in.data(), out.data() + delayValues, marked);
    std::printf("%u frames per chunk: SNR of the marked output %.1f dB\n", c.frames, snr);
    RecordProperty("snr_db", std::to_string(snr));
    EXPECT_GT(snr, 15.0) << "close to the input";
    EXPECT_LT(snr, 60.0) << "and yet marked";

    const std::vector<std::int16_t> result = ToPcm(out.data() + delayValues, marked);
    const tools::Detection found = tools::FindMarks(10, kKey, result, 2);
    EXPECT_TRUE(found.found);
    EXPECT_FALSE(tools::FindMarks(10, kKey, pcm, 2).found) << "the input itself carries no mark";

    EXPECT_FALSE(LogHas("Embedder uninitialization finished"));
    if (c.terminateFirst) {
        EXPECT_EQ(runner->Terminate(), 0);
    }
    runner->Close();
    EXPECT_TRUE(LogHas("Embedder uninitialization finished"));
    EXPECT_FALSE(LogHas("Tresil underrun"));
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, WatermarkPath,
                         ::testing::Values(Case{8, 3080, true}, Case{64, 3136, false}, Case{256, 3328, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::to_string(info.param.frames) + "Frames";
                         });

}  // namespace
