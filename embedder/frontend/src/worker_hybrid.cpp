// Life cycle of the layer worker: configuration, thread start and stop, restart, the embedding
// thread's block loop and drain.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "dsp/build_version.h"
#include "dsp/simd_level.h"
#include "frontend/payload_checks.h"
#include "frontend/timecode_period.h"
#include "frontend/worker.h"
#include "worker_queues.h"

namespace AudioWM {

Hybrid_C_Embedder::Hybrid_C_Embedder(std::unique_ptr<IEmbedCore> core, const platform::IClock& clock)
    : AWM_Embedder(std::move(core)), clock_(clock) {
    const char* build = GetBuildString();
    version_ = build != nullptr ? build : "";
    nextPacketLong_ = true;
}

// The threads are joined first because the embedding thread works on core_ until it ends.
Hybrid_C_Embedder::~Hybrid_C_Embedder() {
    StopThreads();
    if (core_ != nullptr) api_->trov_emb_destroy(core_);
    core_ = nullptr;
}

// Setters --------------------------------------------------------------------------------------

void Hybrid_C_Embedder::SetStatusSink(AWM_AlarmManager* sink) {
    config_.statusSink = sink;
}
void Hybrid_C_Embedder::SetPayloadEventSink(PayloadEventManager* sink) {
    config_.payloadEventSink = sink;
}
void Hybrid_C_Embedder::SetAudioFormat(float sampleRate, int16_t bitsPerSample, int32_t channels) {
    config_.sampleRate = sampleRate;
    config_.bitsPerSample = bitsPerSample;
    config_.channelCount = channels;
}
// The output thread and the embedding thread read the two atomics while running, so a change takes
// effect without a restart. The copies in config_ are written under timecodeLock_.
void Hybrid_C_Embedder::SetBypass(bool bypass) {
    bypass_ = bypass;
    noDither_ = bypass;
    std::lock_guard lock(timecodeLock_);
    config_.bypass = bypass;
    config_.noDither = bypass;
}
void Hybrid_C_Embedder::SetPayloadEvents(bool enabled) {
    config_.payloadEvents = enabled;
}
void Hybrid_C_Embedder::SetResyncOff(bool off) {
    config_.resyncOff = off ? 1 : 0;
}
void Hybrid_C_Embedder::SetWatermarkKey(int32_t key) {
    config_.watermarkKey = key;
}
void Hybrid_C_Embedder::SetIdentifier(const Int128& identifier) {
    config_.identifier = identifier;
}
void Hybrid_C_Embedder::SetQuality(float quality) {
    config_.quality = quality;
}
void Hybrid_C_Embedder::SetPilotToneStrength(float strength) {
    config_.band.pilotStrength = strength;
}
void Hybrid_C_Embedder::SetContentClassifier(bool enabled) {
    config_.band.contentClassifier = enabled;
}
void Hybrid_C_Embedder::SetModelType(int32_t modelType) {
    config_.band.modelType = modelType;
}
void Hybrid_C_Embedder::SetDetectionMode(int32_t mode) {
    config_.detectionMode = mode;
}
void Hybrid_C_Embedder::SetTimecodeStart(int64_t start) {
    config_.timecodeStart = start;
}
void Hybrid_C_Embedder::SetTimecodeLimit(int64_t limit) {
    config_.timecodeLimit = limit;
}
// The embedding thread advances the same field under this lock after each block; without it an
// update could be lost.
void Hybrid_C_Embedder::SetTimelinePosition(int64_t position) {
    std::lock_guard lock(timecodeLock_);
    config_.timelinePosition = position;
}
void Hybrid_C_Embedder::SetTimelineResyncRequest(bool request) {
    std::lock_guard lock(timecodeLock_);
    config_.timelineResyncRequest = request;
}
void Hybrid_C_Embedder::SetDebugOutputPath(std::string path) {
    debugOutputPath_ = std::move(path);
}
int32_t Hybrid_C_Embedder::SetupLayer10(float sampleRate, int32_t qualityProfile, float bandLow,
                                        float bandHigh) {
    return config_.SetupLayer10(sampleRate, qualityProfile, bandLow, bandHigh);
}
int32_t Hybrid_C_Embedder::SetupLayer13(int32_t layerType, float sampleRate, float bandLow, float bandHigh) {
    return config_.SetupLayer13(layerType, sampleRate, bandLow, bandHigh);
}
int32_t Hybrid_C_Embedder::SetupLayer18(float sampleRate, float bandLow, float bandHigh) {
    return config_.SetupLayer18(sampleRate, bandLow, bandHigh);
}

// What remains for the timecode once the identifier and the extra bits are taken out: 56 total
// bits with 8 extra and 24 identifier bits leave 24.
int32_t Hybrid_C_Embedder::TimecodeBits() const {
    return config_.base.totalPayloadBits - config_.base.extraBits - config_.base.identifierBits;
}

// Configuration --------------------------------------------------------------------------------

bool Hybrid_C_Embedder::Configure() {
    if (threadsRunning_.load()) return false;
    const auto& base = config_.base;
    identifier_ = base.identifierBits > 0 ? config_.identifier : Int128(0);
    // One entry per bit, lowest first: the identifier 5 in 4 bits becomes 1, 0, 1, 0. Entries past
    // the 128 bits of the identifier keep their 0.
    identifierBits_.assign(std::size_t(std::max(base.identifierBits, 0)), 0);
    for (std::size_t i = 0; i < identifierBits_.size() && i < 128; ++i)
        identifierBits_[i] = ((identifier_ >> int(i)) & Int128(1)) != Int128(0) ? 1 : 0;

    const int32_t check = CheckPayloadBits(base.identifierBits, base.totalPayloadBits - base.identifierBits,
                                           identifier_, Int128(tcCounter_));
    if (check != 0) {
        const std::string text = PayloadCheckText(check);
        Report(0, 5, text.c_str());
        return false;
    }

    // Chooses the container and not the exact depth: 24-bit audio travels in 4 bytes. ConvertInput
    // accepts only buffers with this container size.
    if (config_.bitsPerSample <= 16) {
        containerBytes_ = 2;
        wide_ = 0;
    } else if (config_.bitsPerSample <= 32) {
        containerBytes_ = 4;
        wide_ = 1;
    } else {
        Report(0, 6, "Bits per symbol should be between 16 and 32.");
        return false;
    }

    // Samples for ringDepth units of 512 frames, computed in 64 bits so that the product does not
    // overflow 32.
    const int64_t needed = int64_t(std::max(config_.ringDepth, 0)) * std::max(config_.channelCount, 0) * 512;
    // The need is rounded up to whole blocks. The old count plus 2 is the floor and 5 more are
    // added, so the count rises by at least 7 each time: from 10 and a small need it goes to 12,
    // then 17.
    int64_t blocks = std::max<int64_t>(ringBlockCount_ + 2, (needed + kRingBlockSize - 1) / kRingBlockSize);
    ringBlockCount_ = int32_t(blocks + 5);
    // Resize throws when a ring still holds samples. It is done here because no thread may use the
    // rings while their storage is replaced.
    inputRing_->Resize(std::size_t(ringBlockCount_) * kRingBlockSize);
    outputRing_->Resize(std::size_t(ringBlockCount_) * kRingBlockSize);

    // Follows the container, so samples in 4 bytes are scaled by 2^31 whatever their nominal
    // depth.
    fullScale_ = containerBytes_ == 4 ? 2147483648.0 : 32768.0;

    if (BuildPayloadStructure() != 0) {
        Report(0, 5, "Error during the configuration of the layer 1 Video Sync");
        return false;
    }
    if (UpdateAndCheckSettingsConsistency() != 0) {
        Report(0, 5, "Error during the initialization of the layers");
        return false;
    }

    singleKind_ = !base.splitPackets;
    resyncOff_ = config_.resyncOff != 0;
    if (TimecodeBits() > 0) {
        hasTimecode_ = true;
        // The period fields are written under the lock that guards the timecode state.
        std::lock_guard lock(timecodeLock_);
        RecomputePeriod();
    }

    char simd[16] = {};
    uint32_t simdLength = sizeof simd;
    if (GetSimdLevelName(simd, &simdLength) == 0) {
        char text[256];
        std::snprintf(text, sizeof text, "SIMD level used: %s", simd);
        Report(4, 11, text);
    }

    // Zero means no start value was set and leaves the counter as it is.
    if (config_.timecodeStart != 0) {
        if (config_.timecodeStart < 0) {
            Report(0, 4, "Hybrid_C_Embedder::SetTimecode on layer 1 error: Invalid timecode provided.");
            return false;
        }
        tcCounter_ = config_.timecodeStart;
    }

    // Reopens the queues before the threads exist; a thread that found them closed would end at
    // once.
    queue_->Reset();
    inputRing_->Reset();
    outputRing_->Reset();
    StartThreads();
    threadsRunning_ = true;
    // Set last because AddSampleBuffer turns buffers away until it is true. By then the rings have
    // room and both threads have reported in.
    started_ = true;
    return true;
}

// Takes no lock itself; Configure calls it with timecodeLock_ held.
void Hybrid_C_Embedder::RecomputePeriod() {
    const TimecodePeriod period(TimecodeBits(), config_.cycleLength, config_.band.layerCount, clock_);
    periodSeconds_ = period.GetPeriodInSeconds();
    periodSamples_ = period.GetPeriodInSamples();
    cycleLength_ = period.GetSamplesPerStep();
}

// Threads --------------------------------------------------------------------------------------

void Hybrid_C_Embedder::StartThreads() {
    std::unique_lock lock(startLock_);
    const int32_t signals = startSignals_;
    embeddingThread_ = std::make_unique<AL::Threading::Thread>(&Hybrid_C_Embedder::EmbeddingThreadMain, this);
    // The embedding thread signals after it has read the payload sizes and sent its start event,
    // so both are done before the output thread starts.
    WaitForStart(lock, signals + 1);
    try {
        StartOutputThread();
    } catch (...) {
        // Never leave a started embedding thread behind: release it, stop it and join it.
        lock.unlock();
        {
            std::lock_guard release(releaseLock_);
            releaseFlag_ = true;
            released_.store(true, std::memory_order_release);
            releaseCondition_.notify_all();
        }
        stop_ = true;
        // Closing the input ring makes Pop return short, which ends the block loop.
        inputRing_->Close();
        embeddingThread_->Join();
        embeddingThread_.reset();
        throw;
    }
    WaitForStart(lock, signals + 2);
}

// Both callers hold restartLock_, so two stops cannot join the same thread. Joining lasts until
// the embedding thread has drained the core and the output thread has handled the remaining
// descriptors.
void Hybrid_C_Embedder::ReleaseAndJoinThreads() {
    // The embedding thread may still wait for its first buffer: release it before joining, and
    // never hold the release lock while joining a thread that needs it.
    {
        std::lock_guard release(releaseLock_);
        if (!releaseFlag_) {
            releaseFlag_ = true;
            released_.store(true, std::memory_order_release);
            releaseCondition_.notify_all();
        }
    }
    stop_ = true;
    inputRing_->Close();
    // The embedding thread must be joined first: on its way out it closes the output ring and the
    // descriptor queue, and the output thread ends only after that.
    if (embeddingThread_) embeddingThread_->Join();
    embeddingThread_.reset();
    if (outputThread_) outputThread_->Join();
    outputThread_.reset();
    threadsRunning_ = false;
}

void Hybrid_C_Embedder::StopThreads() {
    std::lock_guard restart(restartLock_);
    if (!threadsRunning_.load()) return;
    ReleaseAndJoinThreads();
}

// Does nothing unless threads run. Otherwise it finishes the current audio, resets the core and
// starts fresh threads on the same configuration and rings.
void Hybrid_C_Embedder::RestartEmbedder() {
    std::lock_guard restart(restartLock_);
    if (!threadsRunning_.load()) return;
    ReleaseAndJoinThreads();

    stop_ = false;
    // Done between the join and the new start, while no embedding thread is using the core.
    api_->trov_emb_reset(core_);
    {
        std::lock_guard release(releaseLock_);
        // Cleared so that the new embedding thread again waits for a first buffer.
        releaseFlag_ = false;
        released_.store(false, std::memory_order_release);
    }
    // What the old output ring still holds is the surplus of a padded last block.
    outputRing_->Discard();
    // Reset throws on a closed queue that is not empty. The output thread leaves only after
    // emptying this one, and Discard has done the same for the output ring.
    queue_->Reset();
    inputRing_->Reset();
    outputRing_->Reset();
    StartThreads();
    threadsRunning_ = true;
}

// Embedding thread -----------------------------------------------------------------------------

void* Hybrid_C_Embedder::EmbeddingThreadMain() {
    const int32_t channels = std::max(config_.channelCount, 1);
    longBits_ = api_->trov_emb_get_payload_size(core_);
    shortBits_ = singleKind_ ? longBits_ : api_->trov_emb_get_short_payload_size(core_);
    // Sized for the longer of the two packet kinds, so either fits.
    packetBits_.assign(std::size_t(std::max({longBits_, shortBits_, 0})), 0);

    SendPayloadEvent(config_.payloadEventSink,
                     MakeTextEvent(kEventTextStart, platform::unixSecondsOf(clock_.unixNow())));
    if (ClockMode() && hasTimecode_) ClockStart();

    {
        std::unique_lock release(releaseLock_);
        // Takes startLock_ while releaseLock_ is held. Code that needs both must keep this order,
        // or the two threads could block each other.
        SignalStart();
        releaseCondition_.wait(release, [&] { return releaseFlag_; });
    }

    std::vector<float> input;
    std::vector<float> output;
    int64_t inputTotal = 0;
    int64_t outputTotal = 0;
    bool firstPass = true;
    bool stopLoop = false;
    while (!stopLoop) {
        bool packetNeeded = api_->trov_emb_need_payload(core_) == 1;
        // PerBlockChecks stands on the left so that it runs for each block; the other way round it
        // would be skipped whenever the core already asks for a packet.
        if (ClockMode()) packetNeeded = PerBlockChecks() || packetNeeded;
        const int32_t n = api_->trov_emb_get_block_length(core_);
        if (n <= 0) break;
        input.resize(std::size_t(n));
        const FloatRing::PopResult popped = inputRing_->Pop(input.data(), std::size_t(n));
        // After a flush the block is abandoned: nothing is embedded, counted or pushed, and the
        // loop asks for a new block.
        if (!popped.abandoned) {
            const auto read = int32_t(popped.count);
            if (read < n) stopLoop = true;  // input ring closed
            if (read > 0) {
                // The core takes whole blocks, so the last, partial one is padded with silence.
                // The output can then exceed the input by up to that padding.
                std::fill(input.begin() + read, input.end(), 0.0f);
                output.resize(std::size_t(n));
                int32_t outputCount = 0;
                if (bypass_.load()) {
                    // Copies only the samples really read, without padding, so bypass adds no
                    // surplus.
                    std::copy_n(input.begin(), read, output.begin());
                    outputCount = read;
                } else {
                    int32_t eventKind = 0;
                    {
                        // Held only to read the timeline state. The core calls run without the
                        // lock, so setters are not kept waiting for a whole block.
                        std::lock_guard lock(timecodeLock_);
                        ApplyTimelineRequest();
                        eventKind = config_.timelineResyncRequest ? 2 : 0;
                    }
                    int32_t blockOffset = 0;
                    int32_t sampleOffset = 0;
                    const int32_t detected =
                        api_->trov_emb_detect(core_, n, input.data(), &outputCount, output.data(), &eventKind,
                                              &blockOffset, &sampleOffset);
                    if (config_.band.layerCount == 1) {
                        // The packet is loaded between detect and embed, so it is in place when
                        // this block is marked.
                        if (packetNeeded) LoadNextPacket();
                    } else if (eventKind != 0) {
                        HandleDetectorEvent(eventKind, blockOffset, sampleOffset);
                    }
                    // A block without output would shift every later buffer and stamp: a failed
                    // detection is reported and the block is still marked.
                    if (detected != 0) Report(0, 0, "Error in method: trov_emb_detect()");
                    if (api_->trov_emb_embed(core_, n, input.data(), &outputCount, output.data()) != 0) {
                        Report(0, 0, "Error in method: trov_emb_embed()");
                        // A full block of silence stands in for the failed one, which keeps the
                        // sample count in step with the descriptors.
                        std::fill(output.begin(), output.end(), 0.0f);
                        outputCount = n;
                    }
                }
                // The count comes from the core; the clamp keeps Push within the n samples that
                // output holds.
                outputCount = std::clamp(outputCount, 0, n);
                {
                    std::lock_guard lock(timecodeLock_);
                    // These counters run in frames: 1024 stereo samples advance them by 512. The
                    // pending count follows the input read, the others the output produced.
                    samplesInPeriod_ += outputCount / channels;
                    if (pendingResync_) pendingSamples_ += read / channels;
                    config_.timelinePosition += outputCount / channels;
                }
                totalSamples_ += outputCount / channels;
                inputTotal += read;
                outputTotal += outputCount;
                outputRing_->Push(output.data(), std::size_t(outputCount));
            }
        }
        if (firstPass) {
            firstPass = false;
            // Runs once, after the first pass, when the thread has stopped waiting for audio to
            // arrive.
            if (ClockMode()) ResynchronizeTimecode();
        }
    }

    // Drain the core's delay so that every input sample has an output sample. Bounded: a core that
    // stops producing output is given a few carrier lengths, then the rest is silence.
    const int32_t idleLimit = 4 * std::max(2 * config_.band.blockLength / 1024, 1) + 8;
    int32_t idlePasses = 0;
    // Feeds silence to push out what the core holds back. It is skipped when padding has already
    // brought the output up to the input.
    while (outputTotal < inputTotal && idlePasses < idleLimit) {
        const int32_t n = api_->trov_emb_get_block_length(core_);
        if (n <= 0) break;
        input.assign(std::size_t(n), 0.0f);
        output.resize(std::size_t(n));
        int32_t outputCount = 0;
        if (bypass_.load()) {
            std::fill(output.begin(), output.end(), 0.0f);
            outputCount = n;
        } else {
            int32_t eventKind = 0;
            int32_t blockOffset = 0;
            int32_t sampleOffset = 0;
            api_->trov_emb_detect(core_, n, input.data(), &outputCount, output.data(), &eventKind,
                                  &blockOffset, &sampleOffset);
            if (api_->trov_emb_embed(core_, n, input.data(), &outputCount, output.data()) != 0) {
                std::fill(output.begin(), output.end(), 0.0f);
                outputCount = n;
            }
        }
        // Cuts the last piece so that the totals meet exactly: with 10000 samples in, 9000 out and
        // 1024 offered, 1000 are taken.
        const auto take = int32_t(std::min<int64_t>(std::clamp(outputCount, 0, n), inputTotal - outputTotal));
        // Only passes without output in a row count towards the limit.
        idlePasses = take == 0 ? idlePasses + 1 : 0;
        outputTotal += take;
        outputRing_->Push(output.data(), std::size_t(take));
    }
    if (outputTotal < inputTotal) {
        // Silence for the rest goes out in pieces of at most 4096: 5000 missing samples become
        // 4096 and 904.
        output.assign(4096, 0.0f);
        while (outputTotal < inputTotal) {
            const auto take = std::size_t(std::min<int64_t>(4096, inputTotal - outputTotal));
            outputTotal += int64_t(take);
            outputRing_->Push(output.data(), take);
        }
    }

    // Lets the output thread finish: Pop returns what is left and then short reads, and Take
    // reports the end once no descriptor remains.
    outputRing_->Close();
    queue_->Close();
    SendPayloadEvent(config_.payloadEventSink,
                     MakeTextEvent(kEventTextEnd, platform::unixSecondsOf(clock_.unixNow())));
    return nullptr;
}

}  // namespace AudioWM
