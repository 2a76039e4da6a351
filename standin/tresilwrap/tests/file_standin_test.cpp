// The file stand-in: its checks with the wrapper's codes, the values it records, and the audio
// it hands back after its latency.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "fake_fixture.h"

namespace {

using testing_support::RecordingEmbedder;
using watermark::WrapperEmbedder;

class FileStandin : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(slot_.BindWrapperLibrary(platform::utf8ToUtf16(TRESILWRAP_FILE_DIR)));
        embedder_ = std::make_unique<RecordingEmbedder>(slot_);
        ASSERT_EQ(embedder_->CreateFileEmbedder("/inst", "/inst"), 0);
    }
    void TearDown() override {
        // The embedder's destructor may still call into the library, so it runs before the slot
        // lets the library go.
        embedder_.reset();
        slot_.FreeWrapperLibrary();
    }
    RecordingEmbedder& e() { return *embedder_; }
    // Copies the report into a string, so callers hold no pointer into the library; a null report
    // becomes an empty string.
    std::string Finalize() {
        const char* report = nullptr;
        EXPECT_EQ(e().Finalize(&report), 0);
        return report != nullptr ? report : "";
    }

    watermark::WrapperSlot slot_;
    std::unique_ptr<RecordingEmbedder> embedder_;
};

TEST_F(FileStandin, ChecksEachValueWithTheWrapperCodes) {
    struct Case {
        const char* what;
        std::function<REZUVEVA_Error(WrapperEmbedder&)> call;
        REZUVEVA_Error code;
    };
    // The byte strings each break one UTF-8 rule: c3 opens a two-byte sequence that never ends, c0
    // af spells a slash in two bytes instead of one, and ed a0 80 encodes the surrogate U+D800.
    // The valid case mixes a two-byte and a four-byte character.
    const Case cases[] = {
        {"empty input file", [](WrapperEmbedder& w) { return w.SetInputFileName(""); }, 3},
        {"empty content id", [](WrapperEmbedder& w) { return w.SetUniqueContentId(""); }, 3},
        {"empty channel", [](WrapperEmbedder& w) { return w.SetChannelName(""); }, 3},
        {"truncated UTF-8", [](WrapperEmbedder& w) { return w.SetInputFileName("a\xc3"); }, 31},
        {"overlong UTF-8", [](WrapperEmbedder& w) { return w.SetUniqueContentId("\xc0\xaf"); }, 31},
        {"encoded surrogate", [](WrapperEmbedder& w) { return w.SetChannelName("\xed\xa0\x80"); }, 31},
        {"valid UTF-8", [](WrapperEmbedder& w) { return w.SetChannelName("Caf\xc3\xa9 \xf0\x9f\x8e\xb5"); },
         0},
        {"duration 0", [](WrapperEmbedder& w) { return w.SetFileDuration(0); }, 30},
        {"duration -5", [](WrapperEmbedder& w) { return w.SetFileDuration(-5); }, 30},
        {"duration 1", [](WrapperEmbedder& w) { return w.SetFileDuration(1); }, 0},
        {"offset below 0", [](WrapperEmbedder& w) { return w.SetFileOffset(-0.5); }, 112},
        {"offset not a number", [](WrapperEmbedder& w) { return w.SetFileOffset(std::nan("")); }, 112},
        {"offset 0", [](WrapperEmbedder& w) { return w.SetFileOffset(0.0); }, 0},
        {"bits 20", [](WrapperEmbedder& w) { return w.SetBitsPerSample(20); }, 25},
        {"channels 0", [](WrapperEmbedder& w) { return w.SetChannels(0); }, 26},
        {"audio before initialise",
         [](WrapperEmbedder& w) {
             // Eight bytes are one whole stereo frame, so the size is acceptable and the missing
             // Initialize is the only reason to refuse.
             const std::int32_t s[2] = {};
             return w.AddAudioBuffer(s, 8, 0);
         },
         21},
        {"no resynchronisation", [](WrapperEmbedder& w) { return w.ResynchronizeTimecode(); }, 81},
    };
    // All cases share one embedder, which stays uninitialised throughout; the audio case depends
    // on that.
    for (const Case& c : cases)
        EXPECT_EQ(c.call(e()), c.code) << c.what;
}

TEST_F(FileStandin, MetadataThreeIsABroadcastDateAndAtMostSevenAreTaken) {
    struct Case {
        const char* date;
        REZUVEVA_Error code;
    };
    // The first accepted moment is the start of 2006, one second after the refused first case. 29
    // February passes in 2024 but not in 2023. A space or a T may separate date and time, while
    // hour 24 and a time without seconds are refused.
    const Case dates[] = {
        {"2005-12-31 23:59:59", 111}, {"2006-01-01 00:00:00", 0}, {"2006-01-01", 0},
        {"2024-02-29T12:30:00", 0},   {"2023-02-29", 111},        {"2024-13-01", 111},
        {"2024-01-01 24:00:00", 111}, {"yesterday", 111},         {"2024-01-01 10:00", 111},
    };
    for (const Case& c : dates) {
        // Only the first metadata entry is checked as a date, so every case needs a fresh
        // embedder. After an accepted date, "yesterday" would pass as plain text.
        TearDown();
        SetUp();
        EXPECT_EQ(e().AddMetadata(c.date), c.code) << c.date;
    }
    TearDown();
    SetUp();
    ASSERT_EQ(e().AddMetadata("2020-05-01 10:00:00"), 0);
    // The date and m4 to m9 make seven entries, which fills the list.
    for (int i = 4; i <= 9; ++i)
        EXPECT_EQ(e().AddMetadata(("m" + std::to_string(i)).c_str()), 0) << i;
    EXPECT_EQ(e().AddMetadata("m10"), 115);
    // An empty entry gets its own code even when the list is full, so that check comes before the
    // count.
    EXPECT_EQ(e().AddMetadata(""), 3);
}

TEST_F(FileStandin, RecordsTheFileValuesAndHandsEveryBufferBack) {
    ASSERT_EQ(e().SetReportPath("/reports"), 0);
    ASSERT_EQ(e().SetBitsPerSample(32), 0);
    ASSERT_EQ(e().SetChannels(2), 0);
    ASSERT_EQ(e().SetInputFileName("show.wav"), 0);
    ASSERT_EQ(e().SetUniqueContentId("CID-1"), 0);
    ASSERT_EQ(e().SetChannelName("File Channel"), 0);
    ASSERT_EQ(e().SetFileDuration(90), 0);
    ASSERT_EQ(e().SetFileOffset(12.5), 0);
    ASSERT_EQ(e().AddMetadata("2020-05-01 10:00:00"), 0);
    ASSERT_EQ(e().AddMetadata("four"), 0);
    ASSERT_EQ(e().Initialize(), 0);

    // 64-frame chunks; the stand-in holds back 512 frames, Finalize hands back the rest.
    std::vector<std::int32_t> chunk(128);
    // Twelve chunks of 64 frames are 768 frames, so with 512 held back only the first four chunks
    // can return before Finalize.
    for (std::uint64_t context = 1; context <= 12; ++context) {
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<std::int32_t>(context * 1000 + i);
        // The 512 here is a size in bytes, 128 samples of four bytes, and not the latency in
        // frames.
        WrapperEmbedder::AudioCall call(e());
        ASSERT_EQ(e().AddAudioBuffer(chunk.data(), 512, context), 0);
    }
    // Twelve bytes are one and a half stereo frames. The refused buffer must not turn up among the
    // twelve handed back later.
    const std::int32_t odd[3] = {};
    EXPECT_EQ(e().AddAudioBuffer(odd, 12, 99), 27);
    ASSERT_EQ(e().SetReportStatus(1, 1), 0);
    const std::string report = Finalize();
    EXPECT_EQ(
        report,
        "report_path=/reports\ninput_file=show.wav\ncontent_id=CID-1\nchannel=File Channel\nduration=90\n"
        "offset=12.5\nmetadata=2020-05-01 10:00:00\nmetadata=four\nstatus=completed sent\n");
    // Read only after Finalize, because the held-back chunks arrive during that call.
    const auto audio = e().AudioReceived();
    ASSERT_EQ(audio.size(), 12u);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        // Chunk 1 began with 1000 and chunk 12 with 12000, so the first sample and the context
        // together prove order and content.
        EXPECT_EQ(audio[i].context, i + 1);
        EXPECT_EQ(audio[i].samples.front(), static_cast<std::int32_t>((i + 1) * 1000)) << "unchanged";
    }
    const char* again = nullptr;
    // A finished embedder answers with the same code as one that was not initialised.
    EXPECT_EQ(e().Finalize(&again), 21);
}

TEST_F(FileStandin, RefusesTheLiveEmbedder) {
    // The refused creation leaves no handle, so this object's destructor makes no Destroy call.
    RecordingEmbedder live(slot_);
    EXPECT_EQ(live.CreateLiveEmbedder("/a", "/a"), 10);
    EXPECT_FALSE(live.HasHandle());
}

}  // namespace
