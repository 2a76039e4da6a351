/*
 * Splits incoming PCM between the worker and the listener so that only the time window set by
 * startOffset and duration is embedded. ProcessAudioBuffer places each buffer on a running
 * timeline and cuts one that straddles a window edge: the inside goes through HandOver to the
 * worker, the outside waits in head_ or tail_. OnOutputBuffer receives the worker's result and
 * joins the waiting bytes to it, finding the tail's place by comparing input and output counters.
 * WriteRecord can save both streams on the way.
 */
#include <cstring>
#include <exception>

#include "engine_impl.h"
#include "frontend/message_texts.h"

namespace tresilmedia {

namespace Text = TresilMedia::MessageText;

namespace {

// Counters run from 0 to kCounterModulus - 1 and then restart at 0, so they never overflow and
// never reach -1, the value tailIndex_ holds when no tail is waiting.
int64_t NextCounter(int64_t counter) {
    return counter >= AwmSyncEmbedderEngine::kCounterModulus - 1 ? 0 : counter + 1;
}

}  // namespace

int32_t AwmSyncEmbedderEngine::ProcessAudioBuffer(const void* data, int32_t bytes, int64_t stamp) {
    if (data == nullptr) return ReportError(kEngineNullPointer, Text::NullPointer);
    if (bytes < 1) return ReportError(kEngineEmptyBuffer, Text::EmptyBuffer);
    AwmSyncEmbedderListener* listener = listener_.load();
    if (listener == nullptr) return ReportError(kEngineListenerNotSet, Text::ListenerNotSet);
    if (!started_) return ReportError(kEngineNotStarted, Text::InitializationIncomplete);
    if (bitsPerSample_ > 32) return ReportError(kEngineBitsNotSupported, Text::BitsNotSupported);
    // Samples above 16 bits, 24-bit ones included, occupy 4 bytes each, so a 24-bit stereo frame
    // is 8 bytes, not 6.
    const int64_t sampleBytes = bitsPerSample_ <= 16 ? 2 : 4;
    const int64_t frameBytes = sampleBytes * channels_;
    if (bytes % frameBytes != 0) return ReportError(kEngineInvalidBufferSize, Text::InvalidBufferSize);

    if (!inputPath_.empty()) WriteRecord(inputPath_, inputWriter_, data, bytes);

    const auto* pcm = static_cast<const uint8_t*>(data);
    const int64_t frames = bytes / frameBytes;
    const double seconds = double(frames) / double(sampleRate_);
    inputSeconds_ += seconds;
    const double end = inputSeconds_;
    const double begin = end - seconds;
    const double startOffset = parameters_.startOffset;
    const double duration = parameters_.duration;

    if (end <= startOffset) {
        listener->OnAudioOutput(data, bytes, stamp);
        return 0;
    }
    // A duration of -1 means the window has no end. A buffer ending exactly on the edge is not cut
    // here.
    if (duration != -1.0 && end > startOffset + duration) {
        const double windowEnd = startOffset + duration;
        const int64_t marked = windowEnd <= begin ? 0 : int64_t(double(sampleRate_) * (windowEnd - begin));
        if (marked <= 0) {
            // Past the window: the worker's queued audio reaches the listener while it is destroyed,
            // so this buffer follows it in order.
            std::lock_guard lock(workerMutex_);
            DestroyWorkerLocked();
            listener->OnAudioOutput(data, bytes, stamp);
            return 0;
        }
        const int64_t markedBytes = marked * frameBytes;
        tail_.assign(pcm + markedBytes, pcm + bytes);
        tailLength_ = bytes - markedBytes;
        // inputCounter_ is still the number of the buffer HandOver is about to pass on, so the
        // tail must be published before that call. The release store follows the writes to tail_
        // and tailLength_, so the output thread can read both once it sees the index.
        tailIndex_.store(inputCounter_, std::memory_order_release);
        if (!worker_) return ReportError(kEngineNotCreated, Text::EmbedderNotCreated);
        return HandOver(pcm, 0, int32_t(marked), stamp);
    }
    int64_t held = 0;
    if (begin < startOffset) {
        // At 48000 Hz, with startOffset 1.0 and a buffer covering 0.75 to 1.25 s, held is 48000 *
        // 0.25 = 12000 frames and the remaining 12000 go to the worker.
        held = int64_t(double(sampleRate_) * (startOffset - begin));
        const int64_t headBytes = held * frameBytes;
        head_.assign(pcm, pcm + headBytes);
        headLength_.store(headBytes, std::memory_order_release);
    }
    if (!worker_) return ReportError(kEngineNotCreated, Text::EmbedderNotCreated);
    return HandOver(pcm, held * frameBytes, int32_t(frames - held), stamp);
}

int32_t AwmSyncEmbedderEngine::HandOver(const uint8_t* data, int64_t offset, int32_t frames, int64_t stamp) {
    int32_t stopped = 0;
    worker_->IsStopped(&stopped);
    if (stopped != 0) return 0;
    // A shorter buffer reuses the existing allocation, and SetFrameCount marks how much of it is
    // valid; only a longer one forces a new allocation.
    if (sampleBuffer_ != nullptr && bufferCapacity_ < frames) {
        worker_->ReleaseSampleBuffer(&sampleBuffer_);
        sampleBuffer_ = nullptr;
    }
    const int32_t sampleBytes = bitsPerSample_ <= 16 ? 2 : 4;
    if (sampleBuffer_ == nullptr) {
        worker_->CreateSampleBuffer(&sampleBuffer_, frames, sampleBytes == 2 ? 0 : 1);
        if (sampleBuffer_ == nullptr)
            return ReportError(kEngineRefused, "Unable to allocate sample buffer memory.");
        bufferCapacity_ = frames;
    }
    sampleBuffer_->SetStamp(stamp);
    sampleBuffer_->SetFrameCount(frames);
    std::memcpy(sampleBuffer_->GetData(), data + offset,
                std::size_t(frames) * std::size_t(channels_) * sampleBytes);
    worker_->AddSampleBuffer(sampleBuffer_);
    // Advances only after a hand-over, because OnOutputBuffer counts worker output and the tail is
    // matched by equal counters.
    inputCounter_ = NextCounter(inputCounter_);
    embeddedSeconds_.store(embeddedSeconds_.load() + double(float(frames) / float(sampleRate_)));
    return 0;
}

void AwmSyncEmbedderEngine::OnOutputBuffer(AudioWM::AWM_SampleBuffer* buffer) {
    AwmSyncEmbedderListener* listener = listener_.load();
    if (listener == nullptr || buffer == nullptr) return;
    const int64_t bytes =
        int64_t(buffer->GetBytesPerSample()) * buffer->GetChannelCount() * buffer->GetFrameCount();
    const auto* data = static_cast<const uint8_t*>(buffer->GetData());
    if (!outputPath_.empty()) WriteRecord(outputPath_, outputWriter_, data, int32_t(bytes));

    const int64_t counter = outputCounter_.load(std::memory_order_relaxed);
    const int64_t headBytes = headLength_.load(std::memory_order_acquire);
    // A waiting head goes in front of the next worker output. The acquire load makes the bytes of
    // head_ visible to this thread, and resetting the length to -1 keeps them from being sent
    // twice.
    if (headBytes != -1) {
        std::vector<uint8_t> joined(head_);
        joined.insert(joined.end(), data, data + bytes);
        head_.clear();
        head_.shrink_to_fit();
        headLength_.store(-1, std::memory_order_relaxed);
        listener->OnAudioOutput(joined.data(), int32_t(joined.size()), buffer->GetStamp());
    } else if (tailIndex_.load(std::memory_order_acquire) == counter && tailLength_ != -1) {
        // The condition compares the index before it reads tailLength_, since the acquire load is
        // what makes the tail's plain fields visible here.
        std::vector<uint8_t> joined(data, data + bytes);
        joined.insert(joined.end(), tail_.begin(), tail_.end());
        tail_.clear();
        tail_.shrink_to_fit();
        tailLength_ = -1;
        tailIndex_.store(-1, std::memory_order_relaxed);
        listener->OnAudioOutput(joined.data(), int32_t(joined.size()), buffer->GetStamp());
    } else {
        listener->OnAudioOutput(data, int32_t(bytes), buffer->GetStamp());
    }
    outputCounter_.store(NextCounter(counter), std::memory_order_relaxed);
}

void AwmSyncEmbedderEngine::WriteRecord(std::string& path, AudioWM::IWavPcmMuxer*& writer, const void* data,
                                        int32_t bytes) {
    bool ok = true;
    try {
        if (writer == nullptr) {
            writer = AudioWM::CreateWavPcmMuxer();
            ok = writer != nullptr &&
                 writer->Open(path.c_str(), int16_t(channels_), sampleRate_, int16_t(bitsPerSample_)) == 0;
        }
        if (ok && bitsPerSample_ == 24) {
            // Packs 4-byte samples down to 3 bytes for the file: 4800 bytes are 1200 samples and
            // become 3600 bytes.
            const int32_t samples = bytes / 4;
            std::vector<uint8_t> packed(std::size_t(samples) * 3, 0);
            ok = AudioWM::PackRecordSamples(32, 24, data, packed.data(), samples) == 0 &&
                 writer->Write(packed.data(), int32_t(packed.size())) == 0;
        } else if (ok) {
            ok = writer->Write(data, bytes) == 0;
        }
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        // Both callers test the path for empty before calling, so clearing it is what ends the
        // recording; the audio itself carries on.
        path.clear();
        ReportError(kEngineRecordFileFailed, Text::RecordWriteFailed);
    }
}

}  // namespace tresilmedia
