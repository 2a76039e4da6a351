// ctest-labels: e2e
// The embedder library loaded by path and driven through its plain exports, as a caller does:
// the output is as long as the input, differs from it only slightly, and our detector finds the
// mark in it (and not in the input).

#include <gtest/gtest.h>

#include <filesystem>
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
    std::printf("SNR %.1f dB, mark found after %.2f s (detector ready after %.2f s)\n", snr, marked.foundSeconds,
                marked.readySeconds);
}

}  // namespace
