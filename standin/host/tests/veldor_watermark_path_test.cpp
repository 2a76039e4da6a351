// ctest-labels: e2e
// The whole path as the service drives it: the processing library loaded by path, used through
// its C interface alone, runs an instance with the watermark plug-in beside it, which binds the
// live wrapper, which loads the embedder library and reads the instance folder's
// "embedder.json". Five seconds of a music-like signal go through the library's buffers in
// 32-bit integer chunks; our detector must find the mark in what comes out.
//
// The chunks are handed over as fast as the embedder delivers, never ahead of it (as in the host
// stand-in's own whole-path test), so the run is the same on a loaded machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <vector>

#include "tools/embed_check.h"
#include "veldor_api.h"

namespace {

namespace fs = std::filesystem;
using veldor::testing::Api;
using veldor::testing::Client;
using veldor::testing::Library;
using veldor::testing::Params;

constexpr std::int32_t kKey = 424242;
constexpr std::uint32_t kFrames = 64;
constexpr std::int32_t kDelayFrames = 3136;  // the plug-in's delay with the live wrapper at 64 frames

TEST(VeldorWatermarkPath, FiveSecondsComeOutMarked) {
    testing_support::TempFolder folder("quiral-veldor-path");
    fs::permissions(folder.path(), fs::perms::owner_all);
    std::ofstream(folder.path() / "embedder.json") << R"({
  "watermark": { "layerConfiguration": 10, "watermarkKey": )"
                                                   << kKey << R"(, "quality": 9.0, "modelType": 0,
                 "pilotToneStrength": 0.0 },
  "channels": [ { "name": "Music", "id": 1 }, { "name": "News", "id": 4660 } ]
})";
    fs::permissions(folder.path() / "embedder.json", fs::perms::owner_read | fs::perms::owner_write);

    const Api& api = Library();
    ASSERT_EQ(api.GetChannelCount(), 2u);
    Params params(api);
    params.Set("TRESIL_ChannelName", "News");
    veldor::testing::Instance inst(
        api,
        api.InitProcess3("", "", "", "", host::testing::Utf8(folder.path()).c_str(), params.get(), kFrames));
    ASSERT_NE(inst.get(), nullptr);
    inst.StartUpdate();
    ASSERT_EQ(api.WaitUpdateThreadReady(inst.get(), 5000), 0);
    {
        Client client(api, inst.get());
        ASSERT_EQ(client.Json(R"({"set":{"tresil":{"settings":{"wm":{"on":true}}}}})"),
                  R"({"OK":{"command":"set"}})");
    }
    ASSERT_EQ(api.GetEstimatedDelay(inst.get()), kDelayFrames);

    // The live wrapper that the plug-in bound: its count of delivered frames.
    const platform::LoadResult live = platform::loadLibraryAt(
        host::testing::Utf8(fs::path(VELDOR_LIBRARY_PATH).parent_path() / QUIRAL_LIVE_WRAPPER_NAME));
    ASSERT_TRUE(live);
    auto delivered = live.library.function<std::uint64_t()>("TresilLive_DeliveredFrames");
    auto waitDelivered =
        live.library.function<std::int32_t(std::uint64_t, std::uint32_t)>("TresilLive_WaitDelivered");
    ASSERT_TRUE(delivered && waitDelivered);
    const std::uint64_t base = delivered();

    // The service's chunk: 32-bit integers in, through the library's buffers, 32-bit integers out.
    const std::vector<std::int16_t> pcm = tools::MusicLike(5.0, 2, 7);
    const std::size_t chunkValues = std::size_t(kFrames) * 2;
    const std::size_t chunks = pcm.size() / chunkValues;
    std::vector<std::int32_t> transfer(chunkValues);
    std::vector<std::int32_t> output;
    output.reserve(chunks * chunkValues);
    float* in = api.GetBufferIn(inst.get());
    float* out = api.GetBufferOut(inst.get());
    bool stalled = false;
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::int64_t needed = std::int64_t((c + 1) * kFrames) - kDelayFrames;
        if (!stalled && needed > 0 && waitDelivered(base + std::uint64_t(needed), 20000) == 0) stalled = true;
        for (std::size_t i = 0; i < chunkValues; ++i)
            transfer[i] = std::int32_t(pcm[c * chunkValues + i]) * 65536;
        ASSERT_EQ(api.AudioConvertFrom(transfer.data(), in, std::uint32_t(chunkValues), VELDOR_FORMAT_INT32),
                  0);
        api.ProcessAudio(inst.get(), in, out);
        ASSERT_EQ(api.AudioConvertTo(out, transfer.data(), std::uint32_t(chunkValues), VELDOR_FORMAT_INT32),
                  0);
        output.insert(output.end(), transfer.begin(), transfer.end());
    }
    ASSERT_FALSE(stalled) << "the embedder stopped delivering";

    // Until the embedder has taken the delay's worth of frames, the input passes unchanged; then
    // the marked audio comes out, that delay later than it went in.
    const std::size_t delayValues = std::size_t(kDelayFrames) * 2;
    for (std::size_t i = 0; i < delayValues; ++i)
        ASSERT_EQ(output[i], std::int32_t(pcm[i]) * 65536) << i;
    const std::vector<std::int32_t> marked(output.begin() + std::ptrdiff_t(delayValues), output.end());
    double signal = 0.0, difference = 0.0;
    for (std::size_t i = 0; i < marked.size(); ++i) {
        const double reference = double(pcm[i]) * 65536.0;
        signal += reference * reference;
        difference += (double(marked[i]) - reference) * (double(marked[i]) - reference);
    }
    ASSERT_GT(difference, 0.0) << "the output is marked";
    const double snr = 10.0 * std::log10(signal / difference);
    EXPECT_GT(snr, 15.0);
    EXPECT_LT(snr, 60.0);
    EXPECT_TRUE(tools::FindMarks(10, kKey, marked, 2).found);
    EXPECT_FALSE(tools::FindMarks(10, kKey, pcm, 2).found) << "the input itself carries no mark";
    inst.Close();
}

}  // namespace
