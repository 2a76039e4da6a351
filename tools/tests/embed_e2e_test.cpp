// ctest-labels: e2e
// The embedder library loaded by path and driven through its plain exports, as a caller does:
// the output is as long as the input, differs from it only slightly, and our detector finds the
// mark in it (and not in the input).

#include <gtest/gtest.h>

#include <algorithm>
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
    EXPECT_GT(marked.lockedShare, 0.9);
    EXPECT_EQ(unmarked.lockedShare, 0.0);
    std::printf("SNR %.1f dB, mark found after %.2f s (detector ready after %.2f s)\n", snr, marked.foundSeconds,
                marked.readySeconds);

    // Found means locked for a second on end, or up to the end of a shorter file: marked audio
    // of less than a second between unmarked audio is seen but not found.
    struct Case {
        const char* name;
        double markedFrom, markedTo, fileSeconds;
        bool found;
    };
    const Case cases[] = {
        {"0.6 s marked inside unmarked audio (locked for 0.7 s)", 3.0, 3.6, 8.0, false},
        {"1.6 s marked inside unmarked audio", 3.0, 4.6, 8.0, true},
        {"a marked file of 0.6 s", 0.0, 0.6, 0.6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto at = [](double seconds) { return std::size_t(seconds * 48000.0) * 2; };
        std::vector<int16_t> spliced(input.begin(), input.begin() + std::ptrdiff_t(at(c.fileSeconds)));
        std::copy(run.output.begin() + std::ptrdiff_t(at(c.markedFrom)), run.output.begin() + std::ptrdiff_t(at(c.markedTo)),
                  spliced.begin() + std::ptrdiff_t(at(c.markedFrom)));
        const tools::Detection d = tools::FindMarks(10, kKey, spliced, 2);
        EXPECT_EQ(d.found, c.found);
        EXPECT_GT(d.lockedShare, 0.0);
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
