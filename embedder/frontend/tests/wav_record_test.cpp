// WAV record writer: golden headers byte for byte, read back with libsndfile, size completion on
// every way a recording can end, and packing of samples for 8- and 24-bit recordings.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frontend/wav_writer.h"
#include "platform/file_size_limit.h"
#include "platform/files.h"
#include "platform/wine.h"

namespace {

namespace fs = std::filesystem;
using AudioWM::CWAVPCMMuxer;
using Bytes = std::vector<uint8_t>;

class WavRecordTest : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("wav_record_" + std::to_string(::getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string PathOf(const char* name) const { return (dir_ / name).string(); }

    static Bytes ReadAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    static uint32_t U32At(const Bytes& b, std::size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
               uint32_t(b[at + 3]) << 24;
    }

    fs::path dir_;
};

void AppendU16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void AppendU32(Bytes& b, uint32_t v) {
    AppendU16(b, v & 0xFFFF);
    AppendU16(b, v >> 16);
}
void AppendText(Bytes& b, const char* t) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(t[i]));
}

// The header as a reader expects it, written out independently of the writer.
Bytes GoldenHeader(uint16_t channels, uint32_t rate, uint16_t bits, uint32_t dataBytes) {
    const bool extensible = bits > 16;
    const uint32_t header = extensible ? 68 : 44;
    const uint16_t blockAlign = uint16_t(channels * (bits / 8));
    Bytes b;
    AppendText(b, "RIFF");
    AppendU32(b, dataBytes + header - 8);
    AppendText(b, "WAVE");
    AppendText(b, "fmt ");
    AppendU32(b, extensible ? 40 : 16);
    AppendU16(b, extensible ? 0xFFFE : 1);
    AppendU16(b, channels);
    AppendU32(b, rate);
    AppendU32(b, rate * blockAlign);
    AppendU16(b, blockAlign);
    AppendU16(b, bits);
    if (extensible) {
        AppendU16(b, 22);
        AppendU16(b, bits);
        AppendU32(b, (1u << channels) - 1);
        const uint8_t pcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        for (uint8_t v : pcm)
            b.push_back(v);
    }
    AppendText(b, "data");
    AppendU32(b, dataBytes);
    return b;
}

Bytes Pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 7 + 3);
    return b;
}

struct SoundInfo {
    bool opened = false;
    SF_INFO info{};
    std::vector<int32_t> samples;  // libsndfile scales every width to the top of 32 bits
};

SoundInfo ReadBack(const std::string& path) {
    SoundInfo s;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &s.info);
    if (f == nullptr) return s;
    s.opened = true;
    s.samples.resize(std::size_t(s.info.frames * s.info.channels));
    sf_readf_int(f, s.samples.data(), s.info.frames);
    sf_close(f);
    return s;
}

TEST_F(WavRecordTest, HeadersMatchGoldenBytesAndReadBack) {
    struct Case {
        int16_t channels;
        int16_t bits;
        uint32_t dataBytes;
        std::size_t headerBytes;
        int subFormat;
    };
    const Case cases[] = {
        {2, 16, 19200, 44, SF_FORMAT_PCM_16}, {1, 16, 9600, 44, SF_FORMAT_PCM_16},
        {2, 8, 9600, 44, SF_FORMAT_PCM_U8},   {2, 24, 28800, 68, SF_FORMAT_PCM_24},
        {2, 32, 38400, 68, SF_FORMAT_PCM_32}, {8, 32, 32 * 100, 68, SF_FORMAT_PCM_32},
    };
    for (const auto& c : cases) {
        const std::string path = PathOf("rec.wav");
        const Bytes data = Pattern(c.dataBytes);
        {
            CWAVPCMMuxer writer;
            ASSERT_EQ(writer.Open(path.c_str(), c.channels, 48000, c.bits), 0);
            // Two writes: the sizes add up across calls.
            ASSERT_EQ(writer.Write(data.data(), int32_t(c.dataBytes / 2)), 0);
            ASSERT_EQ(writer.Write(data.data() + c.dataBytes / 2, int32_t(c.dataBytes - c.dataBytes / 2)), 0);
            ASSERT_EQ(writer.Close(), 0);
        }
        const Bytes file = ReadAll(path);
        const Bytes golden = GoldenHeader(uint16_t(c.channels), 48000, uint16_t(c.bits), c.dataBytes);
        ASSERT_EQ(golden.size(), c.headerBytes);
        ASSERT_EQ(file.size(), c.headerBytes + c.dataBytes) << c.bits;
        EXPECT_EQ(Bytes(file.begin(), file.begin() + long(c.headerBytes)), golden)
            << c.channels << "x" << c.bits;
        EXPECT_EQ(Bytes(file.begin() + long(c.headerBytes), file.end()), data);

        const SoundInfo s = ReadBack(path);
        ASSERT_TRUE(s.opened) << sf_strerror(nullptr);
        EXPECT_EQ(s.info.samplerate, 48000);
        EXPECT_EQ(s.info.channels, c.channels);
        EXPECT_EQ(s.info.frames, int64_t(c.dataBytes / (c.channels * (c.bits / 8))));
        EXPECT_EQ(s.info.format & SF_FORMAT_TYPEMASK, c.bits > 16 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV)
            << c.bits;
        EXPECT_EQ(s.info.format & SF_FORMAT_SUBMASK, c.subFormat) << c.bits;
    }
}

TEST_F(WavRecordTest, PackedTwentyFourBitSamplesReadBackAsWritten) {
    // 4-byte containers with the sample in the upper 24 bits, as 24-bit audio travels.
    const std::vector<int32_t> containers = {
        0x12345600, int32_t(0xFFFFFF00), int32_t(0x80000000), 0x7FFFFF00, 0, 0x100};
    Bytes packed(containers.size() * 3);
    ASSERT_EQ(
        AudioWM::PackRecordSamples(32, 24, containers.data(), packed.data(), int32_t(containers.size())), 0);
    const std::string path = PathOf("packed.wav");
    {
        CWAVPCMMuxer writer;
        ASSERT_EQ(writer.Open(path.c_str(), 2, 48000, 24), 0);
        ASSERT_EQ(writer.Write(packed.data(), int32_t(packed.size())), 0);
    }  // the destructor completes the sizes
    const SoundInfo s = ReadBack(path);
    ASSERT_TRUE(s.opened);
    ASSERT_EQ(s.info.frames, 3);
    EXPECT_EQ(s.samples, containers);
}

TEST_F(WavRecordTest, Packing) {
    const uint8_t container[4] = {0x78, 0x56, 0x34, 0x12};
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(AudioWM::PackRecordSamples(32, 24, container, out, 1), 0);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x56, 0x34, 0x12, 0xEE}));
    ASSERT_EQ(AudioWM::PackRecordSamples(32, 17, container, out, 1), 0);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x56, 0x34, 0x12}));

    const int16_t pcm16[4] = {0, -32768, 32767, 0x0100};
    uint8_t eight[4] = {};
    ASSERT_EQ(AudioWM::PackRecordSamples(16, 8, pcm16, eight, 4), 0);
    EXPECT_EQ(Bytes(eight, eight + 4), (Bytes{0x80, 0x00, 0xFF, 0x81}));

    struct Pair {
        int32_t source, target;
    };
    for (const Pair p : {Pair{32, 16}, Pair{32, 25}, Pair{24, 24}, Pair{16, 16}, Pair{8, 8}}) {
        uint8_t untouched[3] = {0xEE, 0xEE, 0xEE};
        EXPECT_EQ(AudioWM::PackRecordSamples(p.source, p.target, container, untouched, 1), -1);
        EXPECT_EQ(Bytes(untouched, untouched + 3), (Bytes{0xEE, 0xEE, 0xEE}));
    }
}

TEST_F(WavRecordTest, CallOrderResults) {
    const std::string path = PathOf("order.wav");
    CWAVPCMMuxer writer;
    const uint8_t byte = 0;
    EXPECT_EQ(writer.Write(&byte, 1), 1);
    EXPECT_EQ(writer.Close(), 0);
    EXPECT_EQ(writer.Open(nullptr, 2, 48000, 16), 1);
    EXPECT_EQ(writer.Open((dir_ / "missing" / "x.wav").string().c_str(), 2, 48000, 16), 3);
    ASSERT_EQ(writer.Open(path.c_str(), 2, 48000, 16), 0);
    EXPECT_EQ(writer.Close(), 0);
    EXPECT_EQ(writer.Close(), 0);
    EXPECT_EQ(writer.Write(&byte, 1), 1);
    EXPECT_EQ(ReadAll(path), GoldenHeader(2, 48000, 16, 0));
}

TEST_F(WavRecordTest, NeverClosedFileKeepsPlaceholderSizes) {
    const std::string path = PathOf("open.wav");
    CWAVPCMMuxer writer;
    ASSERT_EQ(writer.Open(path.c_str(), 2, 48000, 24), 0);
    const Bytes data = Pattern(600);
    ASSERT_EQ(writer.Write(data.data(), 600), 0);
    const Bytes file = ReadAll(path);  // read while the writer still holds it open
    EXPECT_EQ(U32At(file, 4), 36u);
    EXPECT_EQ(U32At(file, 64), 0u);
}

TEST_F(WavRecordTest, RecordFileIsNotOpenedThroughASymbolicLink) {
    const std::string target = PathOf("target.txt");
    std::ofstream(target) << "keep me";
    const std::string link = PathOf("link.wav");
    if (!platform::createSymbolicLink(target.c_str(), link.c_str()))
        GTEST_SKIP() << (platform::runsUnderWine()
                             ? "Wine makes no symbolic links"
                             : "this system makes no symbolic links here (Windows needs "
                               "a privilege or developer mode for them)");
    CWAVPCMMuxer writer;
    EXPECT_EQ(writer.Open(link.c_str(), 2, 48000, 16), 3);
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST_F(WavRecordTest, SizeLimitCompletesTheHeaderAndCloses) {
    // A RIFF limit of 36 + 1000 bytes stands for the 32-bit one: 1000 data bytes fit, not one more.
    const std::string path = PathOf("limit.wav");
    const Bytes data = Pattern(400);
    CWAVPCMMuxer writer(36 + 1000);
    ASSERT_EQ(writer.Open(path.c_str(), 2, 48000, 16), 0);
    EXPECT_EQ(writer.Write(data.data(), 400), 0);
    EXPECT_EQ(writer.Write(data.data(), 400), 0);
    EXPECT_EQ(writer.Write(data.data(), 200), 0);  // exactly at the limit
    EXPECT_EQ(writer.Write(data.data(), 4), 3);    // would pass it
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_EQ(writer.Write(data.data(), 4), 1);
    EXPECT_EQ(writer.Close(), 0);

    const Bytes file = ReadAll(path);
    ASSERT_EQ(file.size(), 44u + 1000u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 44), GoldenHeader(2, 48000, 16, 1000));
    const SoundInfo s = ReadBack(path);
    ASSERT_TRUE(s.opened);
    EXPECT_EQ(s.info.frames, 250);
}

TEST_F(WavRecordTest, FailedWriteKeepsWhatWasRecordedReadable) {
    // A file-size limit makes the system refuse the bytes past it; the writer must complete the
    // header with the bytes that did reach the file.
    const std::string path = PathOf("short.wav");
    const Bytes data = Pattern(4000);
    CWAVPCMMuxer writer;
    ASSERT_EQ(writer.Open(path.c_str(), 2, 48000, 16), 0);
    ASSERT_EQ(writer.Write(data.data(), 1000), 0);

    int32_t result = 0;
    bool open = true;
    {
        const platform::ScopedFileSizeLimit limit(44 + 2000);
        if (!limit.active())
            GTEST_SKIP() << "this system sets no file-size limit per process (Windows has none)";
        result = writer.Write(data.data(), 4000);
        open = writer.IsOpen();
    }

    EXPECT_EQ(result, 3);
    EXPECT_FALSE(open);
    EXPECT_EQ(writer.Write(data.data(), 4), 1);
    EXPECT_EQ(writer.Close(), 0);
    const Bytes file = ReadAll(path);
    ASSERT_EQ(file.size(), 44u + 2000u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 44), GoldenHeader(2, 48000, 16, 2000));
    const SoundInfo s = ReadBack(path);
    ASSERT_TRUE(s.opened);
    EXPECT_EQ(s.info.frames, 500);
}

TEST(WavFactory, CreateAndRelease) {
    AudioWM::IWavPcmMuxer* writer = AudioWM::CreateWavPcmMuxer();
    ASSERT_NE(writer, nullptr);
    AudioWM::ReleaseWavPcmMuxer(writer);
    EXPECT_EQ(writer, nullptr);
    AudioWM::ReleaseWavPcmMuxer(writer);  // null stays null
    EXPECT_EQ(writer, nullptr);
}

}  // namespace
