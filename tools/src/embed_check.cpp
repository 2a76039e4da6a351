/*
 * Makes a repeatable test signal, sends PCM through a dynamically loaded embedder, and judges from
 * a detecting core whether a recording carries a mark. An embedding run collects the listener's
 * audio and messages under a mutex, then hands them over once the embedder is destroyed. Detection
 * goes another way: samples are scaled to floats and fed to one stateful core in blocks of 512
 * frames, whose lock flag after each block goes into a list. The verdict is computed from that
 * list alone, so it can be tested without audio. Blocks must go in file order, since the core and
 * the packet choice carry state from one to the next.
 */
#include "tools/embed_check.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>

#include "dsp/trov_emb.h"
#include "dsp/trov_embedder.h"
#include "frontend/embedder_interface.h"
#include "frontend/layer_config.h"
#include "platform/dynlib.h"

namespace tools {

namespace {

constexpr float kRate = 48000.0f;
constexpr std::size_t kBlockFrames = 512;

using CreateFn = TresilMedia::REZUVEVA_Error(const char*, const char*, TresilMedia::IEmbedderListener*,
                                             TresilMedia::IDornLiveAudioEmbedder**, const char*);
using DestroyFn = TresilMedia::REZUVEVA_Error(TresilMedia::IDornLiveAudioEmbedder**);

// Each method takes the mutex, so callbacks may come from another thread than the one that
// collects the result. Audio is kept as raw bytes, so one listener serves both sample widths.
class CollectingListener final : public TresilMedia::IEmbedderListener {
  public:
    void OnMessage(const TresilMedia::EmbedderMessage* m) override {
        std::lock_guard lock(mutex_);
        // The type number leads the string, so a reader can tell the message type from the first
        // character.
        messages_.push_back(std::to_string(m->type) + " " + std::to_string(m->code) + " " + m->text);
    }
    void OnAudioData(const void* data, int64_t bytes, int64_t) override {
        std::lock_guard lock(mutex_);
        const auto* p = static_cast<const uint8_t*>(data);
        audio_.insert(audio_.end(), p, p + bytes);
    }
    // The audio as samples of T (the embedder's container of the run).
    template <class Run>
    void MoveInto(Run& run) {
        std::lock_guard lock(mutex_);
        // The division rounds down, so a trailing part of a sample would be dropped. The element
        // type of run.output decides the width: 8 bytes give four 16-bit samples or two 32-bit
        // ones.
        run.output.resize(audio_.size() / sizeof(run.output[0]));
        std::memcpy(run.output.data(), audio_.data(), run.output.size() * sizeof(run.output[0]));
        audio_.clear();
        run.messages = std::move(messages_);
    }

  private:
    std::mutex mutex_;
    std::vector<uint8_t> audio_;
    std::vector<std::string> messages_;
};

// A core set up as the worker sets up its layer, fed the way the worker feeds it; used only for
// its detector.
class Finder {
  public:
    Finder(int32_t layerConfiguration, int32_t key, int32_t channels) : channels_(channels) {
        // Stays -1 for a layer configuration outside the three cases, so the constructor returns
        // early, core_ stays null and Valid() is false.
        int32_t r = -1;
        switch (layerConfiguration) {
            case 10:
                r = layer_.SetupLayer10(kRate, 0, 1969.0f, 5015.0f);
                break;
            case 13:
                r = layer_.SetupLayer13(6, kRate, 4078.0f, 8014.0f);
                break;
            case 18:
                r = layer_.SetupLayer18(kRate, 1969.0f, 4078.0f);
                break;
            default:
                break;
        }
        if (r != 0 || layer_.AdjustQuality() != 0) return;
        layer_.channelCount = channels;
        const auto& base = layer_.base;
        const int32_t id = base.identifierBits;
        const int32_t total = base.totalPayloadBits;
        const int32_t u = base.bitsPerSymbolValue + layer_.cyclicBits;
        const int32_t aligned = AlignPayloadLength(id, base.extraBits, u);
        // With split packets the long packet takes the aligned part and the short one the
        // remainder. If total were 30, aligned 12 and the multiplier 1, they would hold 12 and 18
        // bits; unsplit, the long packet takes all 30.
        const int32_t longBits = (base.splitPackets ? aligned : total) * base.bitMultiplier;
        const int32_t shortBits = (total - aligned) * base.bitMultiplier;
        const uint8_t singleKind = base.splitPackets ? 0 : 1;
        split_ = base.splitPackets;
        PayloadDescriptor* d =
            trov_emb_pld_stacked(base.payloadLayouts, longBits, shortBits, base.symbolValueCount, singleKind,
                                 base.bitsPerSymbolValue, layer_.cyclicBits);
        if (u > 1)
            trov_emb_pld_add_bit2CyclicSymbol(d, base.bitsPerSymbolValue, singleKind, base.subBlockLength,
                                              layer_.band.blockLength);
        if (base.parityCount >= 1)
            trov_emb_pld_add_parity(d, base.parityCount, singleKind, u, id, total - id);
        // Rounds up, so a partly filled symbol still counts: 16 identifier bits at 6 bits a symbol
        // give 3. The test on u avoids a division by zero.
        const float symbols = u != 0 ? std::ceil(float(id) / float(u)) : 0.0f;
        // Adds 2 when packets are split or bits remain beyond the identifier, otherwise 1; the 3
        // symbols above become 5 or 4.
        const auto cyclicSymbols = int32_t(symbols) + ((base.splitPackets || id < total) ? 2 : 1);
        const auto packetBlocks = int32_t(layer_.packetLength / layer_.band.blockLength);
        // The core receives a pointer to layer_.band, a member, so the set-up values live as long
        // as this object does.
        trov_emb_create(d, key, kRate, channels, &layer_.band, 0, &core_, base.subBlockLength, packetBlocks,
                        cyclicSymbols);
        if (core_ != nullptr) {
            trov_emb_start_marking(core_);
            trov_emb_set_peak_detection(core_, layer_.peakDetectionLevel);
        }
    }
    ~Finder() { trov_emb_destroy(core_); }
    // The destructor destroys core_, so a copy would destroy the same core a second time.
    Finder(const Finder&) = delete;
    Finder& operator=(const Finder&) = delete;

    bool Valid() const { return core_ != nullptr; }
    // Reads through core_, as Locked() does, so call either only when Valid() holds.
    bool Ready() const { return core_->detection.IsReady(); }
    bool Locked() const { return core_->detection.SyncingState(); }

    // Handles one block of 512 interleaved frames. The need for payload is read before detection,
    // detection may change which packet is due, and the payload is loaded before the embed call
    // that follows.
    void Block(const float* in) {
        const int32_t need = trov_emb_need_payload(core_);
        // The first block passes 2 into the detector and later ones 0; the call gets the address
        // of kind, and the value left there steers the branches below.
        int32_t kind = first_ ? 2 : 0;
        first_ = false;
        int32_t n = 0, blockOffset = 0, sampleOffset = 0;
        const int32_t samples = channels_ * int32_t(kBlockFrames);
        trov_emb_detect(core_, samples, in, &n, nullptr, &kind, &blockOffset, &sampleOffset);
        if (layer_.band.layerCount <= 1) {
            // A single-layer band loads a packet on request, and with split packets long and short
            // ones alternate, starting with the long.
            if (need == 1) {
                Load(longNext_, false);
                if (split_) longNext_ = !longNext_;
            }
        } else if (kind != 0) {
            // Kinds 1 and 3 flip to the other packet, but for 2 and 3 the position then decides,
            // so the flip lasts only for kind 1. With a symbol count of 10 the limit is 5120:
            // offset 5119 selects the identifier packet, 5120 the other.
            if (split_ && (kind == 1 || kind == 3)) identifierNext_ = !identifierNext_;
            if (kind == 2 || kind == 3)
                identifierNext_ = blockOffset < trov_emb_get_symbol_count(core_) * 512;
            Load(identifierNext_ || !split_, kind == 2 || kind == 3);
        }
        // The embedded audio lands here and is overwritten by the next block; callers read only
        // the detector's state.
        scratch_.resize(std::size_t(samples));
        trov_emb_embed(core_, samples, in, &n, scratch_.data());
    }

  private:
    // Fills the packet with random bits, one per byte, because the payload's content is never read
    // back here. A short packet of size zero is skipped.
    void Load(bool longPacket, bool resync) {
        const int32_t size =
            longPacket ? trov_emb_get_payload_size(core_) : trov_emb_get_short_payload_size(core_);
        if (!longPacket && size == 0) return;
        std::vector<uint8_t> bits(static_cast<std::size_t>(size));
        for (auto& b : bits)
            b = uint8_t(random_() & 1u);
        trov_emb_set_payload_and_resync(core_, size, bits.data(), longPacket ? 1 : 0, resync ? 1 : 0);
    }

    ConfigParamsLayer layer_;
    TrovEmbedder* core_ = nullptr;
    int32_t channels_;
    // The fixed seed gives each Finder the same bit sequence, so a repeated run loads the same
    // payloads.
    std::mt19937 random_{6};
    std::vector<float> scratch_;
    bool first_ = true;
    bool split_ = false;
    bool longNext_ = true;
    bool identifierNext_ = false;
};

}  // namespace

std::vector<int16_t> MusicLike(double seconds, int32_t channels, uint32_t seed) {
    // The fraction of a frame is cut off: 20 s gives 960000 frames, or 1920000 samples in stereo.
    const auto frames = std::size_t(seconds * kRate);
    std::vector<int16_t> x(frames * std::size_t(channels));
    // One generator serves the channels in turn, so each gets different noise while the same
    // arguments reproduce the whole signal.
    std::mt19937 random(seed);
    std::normal_distribution<float> white(0.0f, 1.0f);
    const double partials[] = {220.0, 330.0, 440.0, 554.4, 659.3, 880.0, 1318.5, 1760.0, 2637.0, 3520.0};
    for (int32_t c = 0; c < channels; ++c) {
        float lp1 = 0.0f, lp2 = 0.0f;
        for (std::size_t n = 0; n < frames; ++n) {
            const double t = double(n) / kRate;
            double s = 0.0;
            for (std::size_t k = 0; k < std::size(partials); ++k) {
                // Higher partials are weaker, and each level swings by half around its mean: the
                // first moves between 0.02 and 0.06. Adding c shifts the swing between channels.
                const double level = 0.04 / (1.0 + 0.3 * double(k)) *
                                     (1.0 + 0.5 * std::sin(2 * M_PI * (0.2 + 0.07 * double(k)) * t + c));
                // Each further channel is detuned by 0.1 percent, so 440 Hz becomes 440.44 Hz in
                // the second.
                s += level * std::sin(2 * M_PI * partials[k] * (1.0 + 0.001 * c) * t);
            }
            // Two one-pole low-passes in series; the second smooths the output of the first, so
            // lp1 must be updated before lp2.
            lp1 += 0.2f * (white(random) - lp1);
            lp2 += 0.05f * (lp1 - lp2);
            const double v = (s + 0.05 * lp1 + 0.1 * lp2) * 32767.0;
            // Clamping comes before the narrowing, so a peak saturates instead of wrapping round.
            x[n * std::size_t(channels) + std::size_t(c)] =
                int16_t(std::clamp(std::lround(v), -32768L, 32767L));
        }
    }
    return x;
}

namespace {

// One run at the sample container of Run (2 bytes for 16 bits, 4 above).
template <class Run, class Sample>
Run EmbedSamples(const std::string& libraryPath, const std::string& configFolder, const std::string& channel,
                 const std::vector<Sample>& pcm, int32_t channels, int32_t framesPerBuffer, int32_t bits) {
    Run run;
    // Returns a copy of run, so anything collected must be moved in before this is called. A zero
    // status becomes -1, so a failure never reads as success.
    auto fail = [&](int32_t status, std::string what) {
        run.status = status != 0 ? status : -1;
        run.failure = std::move(what);
        return run;
    };
    // Kept in scope to the end of the function, past the last call through create and destroy.
    const platform::LoadResult loaded = platform::loadLibraryAt(libraryPath);
    if (!loaded) return fail(-1, "loading " + libraryPath + ": " + loaded.error);
    auto* create = loaded.library.function<CreateFn>("TresilMedia_CreateDornLiveAudioEmbedder");
    auto* destroy = loaded.library.function<DestroyFn>("TresilMedia_DestroyDornLiveAudioEmbedder");
    if (create == nullptr || destroy == nullptr) return fail(-1, "the library lacks its exports");

    CollectingListener listener;
    TresilMedia::IDornLiveAudioEmbedder* embedder = nullptr;
    if (int32_t s = create(configFolder.c_str(), "", &listener, &embedder, nullptr); s != 0) {
        listener.MoveInto(run);
        return fail(s, "create");
    }
    TresilMedia::IDornLiveAudioEmbedder::IEmbedderParameters* parameters = nullptr;
    int32_t s = embedder->GetParameters(&parameters);
    // Each step runs only if the ones before it succeeded, so s keeps the first failing status.
    if (s == 0) s = parameters->SetBitsPerSample(bits);
    if (s == 0) s = parameters->SetChannels(channels);
    if (s == 0) s = embedder->SetChannelName(channel.c_str());
    if (s == 0) s = embedder->Initialize();
    std::string what = s != 0 ? "set-up and initialize" : "";
    // Counts samples, not frames: 4799 stereo frames make 9598. Both factors must be at least 1,
    // or the loop would not advance.
    const std::size_t step = std::size_t(framesPerBuffer) * std::size_t(channels);
    for (std::size_t at = 0; s == 0 && at < pcm.size(); at += step) {
        // The last buffer may be shorter: 1920000 samples in steps of 9598 leave 400 for the 201st
        // call.
        const std::size_t n = std::min(step, pcm.size() - at);
        // The size is in bytes and the position in frames, so the second stereo buffer of 4799
        // frames starts at 4799.
        s = embedder->AddAudioBuffer(pcm.data() + at, int32_t(n * sizeof(Sample)),
                                     int64_t(at / std::size_t(channels)));
        if (s != 0) what = "add audio";
    }
    if (s == 0) {
        s = embedder->Finalize();
        if (s != 0) what = "finalize";
    }
    // Runs after a failed step too, and before the listener is emptied, so callbacks during
    // finalizing or destruction are still collected.
    destroy(&embedder);
    listener.MoveInto(run);
    if (s != 0) return fail(s, what);
    return run;
}

}  // namespace

LibraryRun EmbedThroughLibrary(const std::string& libraryPath, const std::string& configFolder,
                               const std::string& channel, const std::vector<int16_t>& pcm, int32_t channels,
                               int32_t framesPerBuffer) {
    return EmbedSamples<LibraryRun>(libraryPath, configFolder, channel, pcm, channels, framesPerBuffer, 16);
}

LibraryRun24 EmbedThroughLibrary24(const std::string& libraryPath, const std::string& configFolder,
                                   const std::string& channel, const std::vector<int32_t>& pcm,
                                   int32_t channels, int32_t framesPerBuffer) {
    // Declares 24 bits, while buffer sizes still count 4 bytes for each sample.
    return EmbedSamples<LibraryRun24>(libraryPath, configFolder, channel, pcm, channels, framesPerBuffer, 24);
}

namespace {

// The detector over the whole file, block by block; `scale` takes a sample to full scale 1.0.
template <class Sample>
Detection FindMarksIn(int32_t layerConfiguration, int32_t key, const std::vector<Sample>& pcm,
                      int32_t channels, float scale) {
    Finder finder(layerConfiguration, key, channels);
    // An unusable set-up yields the default result, which looks the same as a file without a mark.
    if (!finder.Valid()) return {};
    const std::size_t block = kBlockFrames * std::size_t(channels);
    // A tail shorter than a block is ignored: 28800 frames give 56 blocks and leave 128 frames
    // unread.
    const std::size_t blocks = pcm.size() / block;
    std::vector<float> in(block);
    std::vector<bool> locked(blocks, false);
    std::ptrdiff_t ready = -1;
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t i = 0; i < block; ++i)
            in[i] = float(pcm[b * block + i]) * scale;
        finder.Block(in.data());
        if (ready < 0 && finder.Ready()) ready = std::ptrdiff_t(b);
        locked[b] = finder.Locked();
    }
    return JudgeLocks(locked, ready);
}

}  // namespace

Detection JudgeLocks(const std::vector<bool>& locked, std::ptrdiff_t firstReadyBlock) {
    Detection d;
    const double blockSeconds = double(kBlockFrames) / kRate;
    const double fileSeconds = double(locked.size()) * blockSeconds;
    // The state is known only at a block's end, hence the 1: block 3 gives 4 * 512 / 48000, about
    // 0.043 s.
    if (firstReadyBlock >= 0) d.readySeconds = double(firstReadyBlock + 1) * blockSeconds;
    std::size_t count = 0, runStart = 0, runLength = 0;
    for (std::size_t b = 0; b < locked.size(); ++b) {
        if (!locked[b]) {
            // Any unlocked block starts the count again, so separate short locks never add up.
            runLength = 0;
            continue;
        }
        ++count;
        if (runLength++ == 0) runStart = b;
        // 93 blocks hold 0.992 s and fall short; 94 hold 1.003 s and count.
        const double held = double(runLength) * blockSeconds;
        // A file under a second could never reach the limit, so there a lock lasting through the
        // final block suffices.
        const bool toTheEnd = b + 1 == locked.size() && fileSeconds < kMinLockedSeconds;
        // The first run that qualifies fixes foundSeconds; later runs only add to the share.
        if (!d.found && (held >= kMinLockedSeconds || toTheEnd)) {
            d.found = true;
            d.foundSeconds = double(runStart + 1) * blockSeconds;
        }
    }
    d.lockedShare = locked.empty() ? 0.0 : double(count) / double(locked.size());
    return d;
}

Detection FindMarks(int32_t layerConfiguration, int32_t key, const std::vector<int16_t>& pcm,
                    int32_t channels) {
    return FindMarksIn(layerConfiguration, key, pcm, channels, 1.0f / 32768.0f);
}

Detection FindMarks(int32_t layerConfiguration, int32_t key, const std::vector<int32_t>& pcm,
                    int32_t channels) {
    // A left-aligned 24-bit sample has a zero low byte, so it fits a float's 24-bit significand
    // exactly.
    return FindMarksIn(layerConfiguration, key, pcm, channels, 1.0f / 2147483648.0f);
}

namespace {

template <class Sample>
double Snr(const std::vector<Sample>& original, const std::vector<Sample>& marked) {
    // Both sums cover the same samples, so their ratio needs no division by the count. A signal of
    // 1000 with an error of 10 throughout gives 10000, or 40 dB.
    double s = 0.0, e = 0.0;
    for (std::size_t i = 0; i < marked.size() && i < original.size(); ++i) {
        const double x = original[i];
        // Widened before subtracting, since the difference of two 32-bit samples can overflow
        // their type.
        const double diff = double(marked[i]) - x;
        s += x * x;
        e += diff * diff;
    }
    // The floor keeps identical inputs from dividing by zero; they give a very large finite value
    // unless the signal is silent.
    return 10.0 * std::log10(s / std::max(e, 1e-30));
}

}  // namespace

double SnrDb(const std::vector<int16_t>& original, const std::vector<int16_t>& marked) {
    return Snr(original, marked);
}

double SnrDb(const std::vector<int32_t>& original, const std::vector<int32_t>& marked) {
    return Snr(original, marked);
}

}  // namespace tools
