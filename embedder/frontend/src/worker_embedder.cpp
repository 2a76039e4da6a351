// Queues, input operations and the output thread of the worker.

#include <algorithm>
#include <cstring>
#include <exception>

#include "frontend/worker.h"
#include "worker_queues.h"

namespace AudioWM {

AWM_Embedder::AWM_Embedder(std::unique_ptr<IEmbedCore> core)
    : api_(std::move(core)),
      inputRing_(std::make_unique<FloatRing>()),
      outputRing_(std::make_unique<FloatRing>()),
      queue_(std::make_unique<DescriptorQueue>()) {}

AWM_Embedder::~AWM_Embedder() = default;

// Returns -1 without a sink; otherwise the sink's own answer is passed on.
int32_t AWM_Embedder::Report(int32_t kind, int32_t code, const char* text) {
    if (config_.statusSink == nullptr) return -1;
    const AWM_StatusReport report{kind, code, text};
    return config_.statusSink->OnAlarm(&report);
}

// Leaves exactly the requested number of samples in scratch_. When conversion fails they are
// silence, so the sample count still agrees with the descriptor that AddSampleBuffer queues.
void AWM_Embedder::ConvertInput(AWM_SampleBuffer* buffer, std::size_t samples) {
    // Grows only, so after the largest buffer has been seen no further allocation is needed.
    if (scratch_.size() < samples) scratch_.resize(samples);
    const int32_t frames = buffer->GetFrameCount();
    // A buffer whose layout differs from the configured format would be read past its end.
    const bool matches =
        buffer->GetBytesPerSample() == containerBytes_ && buffer->GetChannelCount() == config_.channelCount;
    const int result = matches
                           ? dsp::convertBuf2Float(buffer->GetData(), frames, scratch_.data(),
                                                   containerBytes_, config_.channelCount, 1, fullScale_, 0)
                           : 1;
    if (result != 0) {
        Report(0, 2, "Case not Treated convertBuf2Float()");
        std::fill_n(scratch_.begin(), samples, 0.0f);
    }
}

void AWM_Embedder::AddSampleBuffer(AWM_SampleBuffer* buffer) {
    std::lock_guard input(inputLock_);
    // Before Configure the rings have no room: a buffer then would block for ever.
    if (buffer == nullptr || stop_.load() || !started_.load()) return;
    // The first buffer lets the embedding thread out of its wait. The atomic spares later buffers
    // the lock; the flag is tested again under the lock because the waiting thread's condition
    // reads it there.
    if (!released_.load(std::memory_order_acquire)) {
        std::lock_guard release(releaseLock_);
        if (!releaseFlag_) {
            releaseFlag_ = true;
            released_.store(true, std::memory_order_release);
            releaseCondition_.notify_all();
        }
    }
    const int32_t frames = std::max(buffer->GetFrameCount(), 0);
    const std::size_t samples = std::size_t(frames) * std::size_t(std::max(config_.channelCount, 0));
    ConvertInput(buffer, samples);
    // The descriptor goes in before the samples because Push can block on a full ring. The output
    // thread can then already drain what the embedding thread produces, which in turn makes room
    // for the rest of this buffer.
    queue_->Append(OutputDescriptor{frames, buffer->GetStamp(), wide_ != 0 ? 4 : 2, wide_});
    inputRing_->Push(scratch_.data(), samples);
}

void AWM_Embedder::AddNoiseBuffer(AWM_SampleBuffer* buffer, dsp::GaussianNoise* noise) {
    if (buffer == nullptr || noise == nullptr || stop_.load() || !started_.load()) return;
    const int32_t frames = std::max(buffer->GetFrameCount(), 0);
    const std::size_t samples = std::size_t(frames) * std::size_t(std::max(config_.channelCount, 0));
    if (scratch_.size() < samples) scratch_.resize(samples);
    for (std::size_t i = 0; i < samples; ++i)
        scratch_[i] = noise->next();
    inputRing_->Push(scratch_.data(), samples);
    queue_->Append(OutputDescriptor{frames, buffer->GetStamp(), wide_ != 0 ? 4 : 2, wide_});
}

// Returns 0 in every case, so the caller must test the pointer: it is null after an unknown type
// or a failed allocation.
int32_t AWM_Embedder::CreateSampleBuffer(AWM_SampleBuffer** buffer, int32_t frames, int32_t type) {
    if (buffer == nullptr) return 0;
    *buffer = nullptr;
    if (type != 0 && type != 1) return 0;
    try {
        *buffer = new AWM_SampleBufferAlloc(type, frames, config_.channelCount);
    } catch (const std::exception&) {
        *buffer = nullptr;  // the caller sees the missing buffer
    }
    return 0;
}

void AWM_Embedder::ReleaseSampleBuffer(AWM_SampleBuffer** buffer) {
    if (buffer == nullptr || *buffer == nullptr) return;
    delete *buffer;
    *buffer = nullptr;
}

int32_t AWM_Embedder::GetInputQueueState(int32_t* state) {
    const std::size_t count = inputRing_->Count();
    const std::size_t capacity = inputRing_->Capacity();
    // The nearly full mark lies 4 blocks below the top: with 20 blocks it is reached at 16. The
    // state is 2 when full, 1 from the mark on, and 0 below it.
    const std::size_t nearlyFull = std::size_t(std::max(ringBlockCount_ - 4, 0)) * kRingBlockSize;
    const int32_t value = count >= capacity ? 2 : count >= nearlyFull ? 1 : 0;
    if (state != nullptr) *state = value;
    return 0;
}

int32_t AWM_Embedder::IsStopped(int32_t* stopped) {
    const int32_t value = started_.load() ? 0 : 1;
    if (stopped != nullptr) *stopped = value;
    return value;
}

// The output thread reads the pointer afresh for each buffer, so the sink can be changed while it
// runs. With null, samples are still taken from the ring but delivered nowhere.
int32_t AWM_Embedder::SetOutputSink(AWM_Box* sink) {
    outputSink_.store(sink);
    return 0;
}

// A thread waiting in Pop on the input ring or in Take is woken and told of the interruption, and
// its loop goes on with the next request.
void AWM_Embedder::FlushQueues() {
    inputRing_->Flush();
    queue_->Flush();
    Report(0, 2, "The queue has been flushed");
}

void AWM_Embedder::SignalStart() {
    std::lock_guard lock(startLock_);
    ++startSignals_;
    startCondition_.notify_all();
}

// The caller must hold startLock_. The wait gives it up while sleeping, which lets SignalStart in.
// The counter only rises, so callers pass a target relative to the value they read before starting
// a thread.
void AWM_Embedder::WaitForStart(std::unique_lock<std::mutex>& lock, int32_t signals) {
    startCondition_.wait(lock, [&] { return startSignals_ >= signals; });
}

void AWM_Embedder::StartOutputThread() {
    outputThread_ = std::make_unique<AL::Threading::Thread>(&AWM_Embedder::OutputThreadMain, this);
}

// Pairs each descriptor with as many samples from the output ring, so an input buffer's frame
// count and stamp reappear on the output. The loop ends once the descriptor queue is closed and
// empty.
void* AWM_Embedder::OutputThreadMain() {
    SignalStart();
    const int32_t channels = std::max(config_.channelCount, 1);
    std::vector<float> floats;
    AWM_SampleBuffer* buffer = nullptr;
    int64_t capacityFrames = 0;
    for (;;) {
        OutputDescriptor descriptor;
        const auto taken = queue_->Take(descriptor);
        if (taken == DescriptorQueue::kInterrupted) continue;
        if (taken == DescriptorQueue::kClosed) break;
        const std::size_t wanted =
            std::size_t(std::max<int64_t>(descriptor.frames, 0)) * std::size_t(channels);
        if (floats.size() < wanted) floats.resize(wanted);
        const FloatRing::PopResult popped = outputRing_->Pop(floats.data(), wanted);
        // Also skips descriptors without frames, for which Pop returns a count of 0.
        if (popped.abandoned || popped.count == 0) continue;
        // A short read (output ring closed) still yields the whole buffer: silence for the rest.
        std::fill(floats.begin() + long(popped.count), floats.begin() + long(wanted), 0.0f);
        // One buffer serves many passes and is replaced only when it is too small or its container
        // size differs.
        if (buffer == nullptr || capacityFrames < descriptor.frames ||
            buffer->GetBytesPerSample() != descriptor.containerBytes) {
            ReleaseSampleBuffer(&buffer);
            CreateSampleBuffer(&buffer, int32_t(descriptor.frames), descriptor.wide);
            // Zero after a failed allocation. The samples have already left the ring, so the next
            // descriptor still meets its own samples.
            capacityFrames = buffer != nullptr ? descriptor.frames : 0;
            if (buffer == nullptr) continue;  // out of memory: this buffer is lost
        }
        buffer->SetFrameCount(int32_t(descriptor.frames));
        buffer->SetStamp(descriptor.stamp);
        if (dsp::convertFloat2Buf(floats.data(), int(wanted), buffer->GetData(), descriptor.containerBytes,
                                  dither_, noDither_.load()) != 0)
            Report(0, 2, "Case not Treated convertFloat2Buf()");
        // The same buffer is refilled on a later pass, so a sink that needs the samples after
        // returning must copy them.
        if (AWM_Box* sink = outputSink_.load()) sink->OnOutputBuffer(buffer);
    }
    ReleaseSampleBuffer(&buffer);
    return nullptr;
}

}  // namespace AudioWM
