/*
 * Streams PCM samples into a WAV file whose sizes are known only at the end, and repacks samples
 * into narrower layouts. Open writes a header with provisional sizes, Write appends data and
 * counts it, and Finish patches both sizes and closes the file. Close, the destructor, and a Write
 * that reaches the size limit or comes up short end in Finish. After that file_ is null and Write
 * returns 1 until the next successful Open.
 */
#include "frontend/wav_writer.h"

#include <array>
#include <cstring>
#include <new>

#include "platform/files.h"

namespace AudioWM {

namespace {

constexpr uint32_t kPcmHeaderBytes = 44;
constexpr uint32_t kExtensibleHeaderBytes = 68;

class HeaderBuilder {
  public:
    void Text(const char (&four)[5]) { Bytes(four, 4); }
    void U16(uint32_t v) {
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        Bytes(b, 2);
    }
    void U32(uint32_t v) {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        Bytes(b, 4);
    }
    // Does no bounds check: the calls in Open add up to 44 or 68 bytes, and the array holds 68. A
    // new header field needs a larger array.
    void Bytes(const void* p, std::size_t n) {
        std::memcpy(bytes_.data() + size_, p, n);
        size_ += n;
    }
    const uint8_t* Data() const { return bytes_.data(); }
    std::size_t Size() const { return size_; }

  private:
    std::array<uint8_t, kExtensibleHeaderBytes> bytes_{};
    std::size_t size_ = 0;
};

// Writes the bytes out low first, so the result does not depend on the byte order of the host. The
// file position stays behind the patched field.
bool WriteU32At(std::FILE* file, long offset, uint32_t value) {
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    return std::fseek(file, offset, SEEK_SET) == 0 && std::fwrite(b, 1, 4, file) == 4;
}

// Created or truncated, never through a symbolic link at the final component.
std::FILE* CreateRecordFile(const char* path) {
    std::FILE* file = platform::createFileNoFollow(path);
    if (file == nullptr) return nullptr;
    // Unbuffered, so that a failing write is seen by the Write that made it and the header can
    // be completed with the bytes that really reached the file.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

}  // namespace

CWAVPCMMuxer::~CWAVPCMMuxer() {
    if (file_ != nullptr) Finish();
}

int32_t CWAVPCMMuxer::Open(const char* path, int16_t channels, int32_t sampleRate, int16_t bitsPerSample) {
    dataBytes_ = 0;
    if (path == nullptr) return 1;
    if (file_ != nullptr) Finish();
    headerBytes_ = 0;
    file_ = CreateRecordFile(path);
    if (file_ == nullptr) return 3;

    const uint32_t bits = uint16_t(bitsPerSample);
    const uint32_t channelCount = uint16_t(channels);
    const bool extensible = bitsPerSample > 16;
    // Bytes per frame over all channels, for example 2 channels of 24 bits give 2 * 3 = 6.
    const uint16_t blockAlign = uint16_t(channelCount * (bits / 8));
    HeaderBuilder h;
    h.Text("RIFF");
    // Provisional: Finish overwrites it with the total file size minus the 8 bytes of the RIFF tag
    // and this field.
    h.U32(36);
    h.Text("WAVE");
    h.Text("fmt ");
    // The extensible format chunk adds 24 bytes to the basic 16: two 16-bit fields, a 32-bit mask
    // and the 16-byte subformat.
    h.U32(extensible ? 40 : 16);
    h.U16(extensible ? 0xFFFE : 1);
    h.U16(channelCount);
    h.U32(uint32_t(sampleRate));
    h.U32(uint32_t(sampleRate) * blockAlign);
    h.U16(blockAlign);
    h.U16(bits);
    if (extensible) {
        static constexpr uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                      0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        h.U16(22);
        h.U16(bits);
        // Sets one speaker bit per channel from the lowest up, so 2 channels give 3 and 6 give 63.
        // The modulo keeps the shift below the width of the type.
        h.U32((uint32_t(1) << (channelCount % 32)) - 1);
        h.Bytes(kPcmSubFormat, sizeof kPcmSubFormat);
    }
    h.Text("data");
    h.U32(0);
    static_assert(kPcmHeaderBytes == 44 && kExtensibleHeaderBytes == 68);

    const std::size_t written = std::fwrite(h.Data(), 1, h.Size(), file_);
    headerBytes_ = uint32_t(written);
    if (written != h.Size()) {
        std::fclose(file_);
        file_ = nullptr;
        return 3;
    }
    return 0;
}

int32_t CWAVPCMMuxer::Write(const void* data, int32_t length) {
    if (file_ == nullptr) return 1;
    if (length < 0 || (data == nullptr && length > 0)) return 3;
    // Computed in 64 bits so that the sum cannot wrap before it is compared with the limit.
    const uint64_t riffAfter = uint64_t(headerBytes_) + dataBytes_ + uint64_t(length) - 8;
    if (riffAfter > maxRiffSize_) {
        Finish();
        return 3;
    }
    const std::size_t written = std::fwrite(data, 1, std::size_t(length), file_);
    // Counts what was really written, also after a short write, so that Finish stores sizes that
    // match the file.
    dataBytes_ += uint32_t(written);
    if (written != std::size_t(length)) {
        Finish();
        return 3;
    }
    return 0;
}

int32_t CWAVPCMMuxer::Close() {
    if (file_ == nullptr) {
        dataBytes_ = 0;
        return 0;
    }
    return Finish() ? 0 : 3;
}

bool CWAVPCMMuxer::Finish() {
    bool ok = WriteU32At(file_, 4, dataBytes_ + headerBytes_ - 8);
    // The data size is the last header field, so its offset follows from the header length: 40 for
    // 44 bytes, 64 for 68.
    ok = ok && WriteU32At(file_, long(headerBytes_) - 4, dataBytes_);
    // fclose stands first in the expression so that it runs even when patching has failed.
    ok = (std::fclose(file_) == 0) && ok;
    file_ = nullptr;
    dataBytes_ = 0;
    return ok;
}

IWavPcmMuxer* CreateWavPcmMuxer() noexcept {
    return new (std::nothrow) CWAVPCMMuxer();
}

void ReleaseWavPcmMuxer(IWavPcmMuxer*& muxer) noexcept {
    if (muxer == nullptr) return;
    if (auto* writer = dynamic_cast<CWAVPCMMuxer*>(muxer)) delete writer;
    muxer = nullptr;
}

int32_t PackRecordSamples(int32_t sourceBits, int32_t targetBits, const void* source, uint8_t* destination,
                          int32_t sampleCount) {
    const auto* in = static_cast<const uint8_t*>(source);
    if (sourceBits == 16 && targetBits == 8) {
        for (int32_t i = 0; i < sampleCount; ++i)
            destination[i] = uint8_t(in[2 * i + 1] - 128);  // high byte, signed to offset binary
        return 0;
    }
    if (sourceBits == 32 && targetBits >= 17 && targetBits <= 24) {
        for (int32_t i = 0; i < sampleCount; ++i) {
            // Drops the lowest byte of a little-endian sample: 0x12345678 is stored as 56 34 12.
            // The destination needs 3 bytes per sample.
            destination[3 * i + 0] = in[4 * i + 1];
            destination[3 * i + 1] = in[4 * i + 2];
            destination[3 * i + 2] = in[4 * i + 3];
        }
        return 0;
    }
    return -1;
}

}  // namespace AudioWM
