// ctest-labels: e2e
// The embedder library loaded by path and driven through its plain exports, as a caller does:
// the output is as long as the input, differs from it only slightly, and our detector finds the
// mark in it (and not in the input).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>
#include <fstream>

#include "platform/files.h"
#include "tools/embed_check.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kKey = 1234567;

class EmbedE2e : public testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("embed_e2e_" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        std::ofstream(folder_ / "embedder.json")
            << R"({"watermark": {"layerConfiguration": 10, "watermarkKey": 1234567, "quality": 9.0,
                                 "modelType": 0, "pilotToneStrength": 0.0},
                   "channels": [{"name": "Demo", "id": 4660}]})";
        ASSERT_TRUE(platform::setReadableByOthers((folder_ / "embedder.json").string().c_str(), false));
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

TEST_F(EmbedE2e, MarksStereoAudioThatOurDetectorFinds) {
    const std::vector<int16_t> input = tools::MusicLike(20.0, 2, 11);
    // 4799 frames: buffers that do not line up with the core's blocks.
    const tools::LibraryRun run =
        tools::EmbedThroughLibrary(QUIRAL_EMBEDDER_LIBRARY, folder_.string(), "Demo", input, 2, 4799);
    ASSERT_EQ(run.status, 0) << run.failure;
    for (const std::string& m : run.messages)
        EXPECT_NE(m[0], '2') << m;  // no error message
    ASSERT_EQ(run.output.size(), input.size());
    EXPECT_NE(run.output, input);
    const double snr = tools::SnrDb(input, run.output);
    EXPECT_GT(snr, 12.0);
    const tools::Detection marked = tools::FindMarks(10, kKey, run.output, 2);
    EXPECT_TRUE(marked.found);
    const tools::Detection unmarked = tools::FindMarks(10, kKey, input, 2);
    EXPECT_FALSE(unmarked.found);
    EXPECT_GT(marked.lockedShare, 0.9);
    EXPECT_EQ(unmarked.lockedShare, 0.0);
    std::printf("SNR %.1f dB, mark found after %.2f s (detector ready after %.2f s)\n", snr,
                marked.foundSeconds, marked.readySeconds);

    // A marked file shorter than a second: locked up to its end is found.
    const std::vector<int16_t> shortFile(run.output.begin(), run.output.begin() + 2 * 28800);
    EXPECT_TRUE(tools::FindMarks(10, kKey, shortFile, 2).found);
}

// Found means locked for a second on end (94 blocks of 512 frames), or up to the end of a file
// shorter than that; a moment of lock is no mark.
TEST(JudgeLocks, ALockCountsOnceItHeldASecond) {
    struct Case {
        const char* name;
        std::size_t blocks;
        std::vector<std::pair<std::size_t, std::size_t>> runs;  // locked [from, to)
        bool found;
        double foundSeconds;
        double share;
    };
    constexpr double kBlock = 512.0 / 48000.0;
    const Case cases[] = {
        {"never locked", 500, {}, false, -1.0, 0.0},
        {"one locked block", 500, {{100, 101}}, false, -1.0, 1.0 / 500},
        {"locked 93 blocks, twice", 500, {{10, 103}, {200, 293}}, false, -1.0, 186.0 / 500},
        {"locked 94 blocks", 500, {{10, 20}, {200, 294}}, true, 201 * kBlock, 104.0 / 500},
        {"locked to the end of a short file", 60, {{20, 60}}, true, 21 * kBlock, 40.0 / 60},
        {"locked, not to the end of a short file", 60, {{20, 59}}, false, -1.0, 39.0 / 60},
        {"locked to the end of a long file, briefly", 500, {{480, 500}}, false, -1.0, 20.0 / 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bool> locked(c.blocks, false);
        for (const auto& [from, to] : c.runs)
            std::fill(locked.begin() + std::ptrdiff_t(from), locked.begin() + std::ptrdiff_t(to), true);
        const tools::Detection d = tools::JudgeLocks(locked, 3);
        EXPECT_EQ(d.found, c.found);
        EXPECT_NEAR(d.foundSeconds, c.foundSeconds, 1e-9);
        EXPECT_NEAR(d.lockedShare, c.share, 1e-12);
        EXPECT_NEAR(d.readySeconds, 4 * kBlock, 1e-9);
    }
}

TEST_F(EmbedE2e, Marks24BitAudioAt24Bits) {
    const std::vector<int16_t> input16 = tools::MusicLike(6.0, 2, 5);
    std::vector<int32_t> input(input16.size());
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = int32_t(input16[i]) * 65536 + int32_t(i % 251) * 256;  // below the 16-bit step
    const tools::LibraryRun24 run =
        tools::EmbedThroughLibrary24(QUIRAL_EMBEDDER_LIBRARY, folder_.string(), "Demo", input, 2, 4800);
    ASSERT_EQ(run.status, 0) << run.failure;
    ASSERT_EQ(run.output.size(), input.size());
    EXPECT_GT(tools::SnrDb(input, run.output), 12.0);
    EXPECT_TRUE(tools::FindMarks(10, kKey, run.output, 2).found);
    EXPECT_FALSE(tools::FindMarks(10, kKey, input, 2).found);
}

}  // namespace
