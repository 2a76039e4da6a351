// ctest-labels: roundtrip
// The proof that marks are in the output: a core marks a music-like signal
// and a second core with the same key must find them with its own detector.
#include "dsp/trov_emb.h"
#include "dsp/trov_embedder.h"
#include "frontend/layer_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr float kRate = 48000.0f;
constexpr std::int32_t kChannels = 2;
constexpr std::size_t kBlockFrames = 512;

enum class Config { Layer10, Layer13, Layer18 };

const char* nameOf(Config c) {
    switch (c) {
        case Config::Layer10:
            return "layer configuration 10";
        case Config::Layer13:
            return "layer configuration 13";
        case Config::Layer18:
            return "layer configuration 18";
    }
    return "";
}

// Returns void because gtest's ASSERT macros leave the function with a bare return. AdjustQuality
// is called only once the layer setup has returned 0; the channel count and key go in last, before
// the caller reads the layer.
void setUp(ConfigParamsLayer& layer, Config c, std::int32_t key) {
    std::int32_t r = -1;
    switch (c) {
        case Config::Layer10:
            r = layer.SetupLayer10(kRate, 0, 1969.0f, 5015.0f);
            break;
        case Config::Layer13:
            r = layer.SetupLayer13(6, kRate, 1000.0f, 8000.0f);
            break;
        case Config::Layer18:
            r = layer.SetupLayer18(kRate, 1000.0f, 8000.0f);
            break;
    }
    ASSERT_EQ(r, 0) << layer.CheckFailure();
    ASSERT_EQ(layer.AdjustQuality(), 0) << layer.CheckFailure();
    layer.channelCount = kChannels;
    layer.watermarkKey = key;
}

// Drives one core the way the worker does: packet requests, detection, loads, marking.
class Driver {
  public:
    // Builds the core in a fixed order: layer parameters, payload descriptor with its cyclic and
    // parity parts, core creation, then marking and peak detection. The same layer_ object
    // supplies the bit counts here and the band pointer given to the core.
    Driver(Config c, std::int32_t key, unsigned bitsSeed) : rng_(bitsSeed) {
        setUp(layer_, c, key);
        const auto& base = layer_.base;
        const std::int32_t id = base.identifierBits;
        const std::int32_t total = base.totalPayloadBits;
        const std::int32_t u = base.bitsPerSymbolValue + layer_.cyclicBits;
        const std::int32_t aligned = AlignPayloadLength(id, base.extraBits, u);
        // With split packets the long one carries the aligned part and the short one the rest;
        // without splitting, the long one carries the whole payload. For example, total 40,
        // aligned 24 and multiplier 2 give 48 long and 32 short bits when split, and 80 long bits
        // when not.
        const std::int32_t longBits = (base.splitPackets ? aligned : total) * base.bitMultiplier;
        const std::int32_t shortBits = (total - aligned) * base.bitMultiplier;
        const std::uint8_t singleKind = base.splitPackets ? 0 : 1;
        split_ = base.splitPackets;
        PayloadDescriptor* d =
            trov_emb_pld_stacked(base.payloadLayouts, longBits, shortBits, base.symbolValueCount, singleKind,
                                 base.bitsPerSymbolValue, layer_.cyclicBits);
        if (u > 1) {
            trov_emb_pld_add_bit2CyclicSymbol(d, base.bitsPerSymbolValue, singleKind, base.subBlockLength,
                                              layer_.band.blockLength);
        }
        if (base.parityCount >= 1) {
            trov_emb_pld_add_parity(d, base.parityCount, singleKind, u, id, total - id);
        }
        // Symbols needed for the identifier bits, rounded up, with a guard against dividing by
        // zero: 16 bits at 5 per symbol are 3.2, so 4. The count below adds 2 if packets are split
        // or more payload follows the identifier, giving 6, and otherwise 1, giving 5.
        const float symbols = u != 0 ? std::ceil(float(id) / float(u)) : 0.0f;
        const auto cyclicSymbols = std::int32_t(symbols) + ((base.splitPackets || id < total) ? 2 : 1);
        const auto packetBlocks = std::int32_t(layer_.packetLength / layer_.band.blockLength);
        trov_emb_create(d, key, kRate, kChannels, &layer_.band, 0, &core_, base.subBlockLength, packetBlocks,
                        cyclicSymbols);
        if (core_ != nullptr) {
            trov_emb_start_marking(core_);
            trov_emb_set_peak_detection(core_, layer_.peakDetectionLevel);
        }
    }
    ~Driver() { trov_emb_destroy(core_); }
    // The driver owns core_ through a raw pointer; a copy would destroy it twice.
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    TrovEmbedder* core() const { return core_; }
    const ConfigParamsLayer& layer() const { return layer_; }

    // One block of kChannels x 512 samples; appends what the core gives back to out.
    void Block(const float* in, std::vector<float>* out) {
        const std::int32_t need = trov_emb_need_payload(core_);
        // Goes in as 2 on the first block and 0 afterwards, and comes back as an event code:
        // below, 1 stands for a packet event, 2 for a layer event and 3 for both.
        std::int32_t kind = first_ ? 2 : 0;
        first_ = false;
        std::int32_t n = 0, blockOffset = 0, sampleOffset = 0;
        const std::int32_t detected =
            trov_emb_detect(core_, kChannels * 512, in, &n, nullptr, &kind, &blockOffset, &sampleOffset);
        ASSERT_EQ(detected, 0);
        if (layer_.band.layerCount <= 1) {
            // With one layer the core asks for packets itself. A split payload alternates long and
            // short, beginning with long; an unsplit one stays on the long packet.
            if (need == 1) {
                Load(longNext_, false);
                if (split_) {
                    longNext_ = !longNext_;
                }
            }
        } else if (kind != 0) {
            const bool packetEvent = kind == 1 || kind == 3;
            const bool layerEvent = kind == 2 || kind == 3;
            if (split_ && packetEvent) {
                identifierNext_ = !identifierNext_;
            }
            // Comes after the packet flip because a layer event overrides it: here the block
            // offset decides which packet is due. With 4 symbols the limit is 2048, so offset 1500
            // picks the identifier packet and 2048 the other one.
            if (layerEvent) {
                identifierNext_ = blockOffset < trov_emb_get_symbol_count(core_) * 512;
            }
            // An unsplit payload has just the long packet, so it is chosen whatever the toggle
            // says; the layer event doubles as the resync request.
            Load(identifierNext_ || !split_, layerEvent);
        }
        std::vector<float> o(kChannels * kBlockFrames);
        ASSERT_EQ(trov_emb_embed(core_, kChannels * 512, in, &n, o.data()), 0);
        if (out != nullptr && n > 0) {
            out->insert(out->end(), o.begin(), o.end());
        }
    }

  private:
    void Load(bool longPacket, bool resync) {
        const std::int32_t size =
            longPacket ? trov_emb_get_payload_size(core_) : trov_emb_get_short_payload_size(core_);
        // A short packet of size 0 carries nothing, so no load is made. A long packet goes on
        // whatever its size.
        if (!longPacket && size == 0) {
            return;
        }
        std::vector<std::uint8_t> bits(static_cast<std::size_t>(size));
        for (auto& b : bits) {
            b = static_cast<std::uint8_t>(rng_() & 1u);
        }
        EXPECT_EQ(
            trov_emb_set_payload_and_resync(core_, size, bits.data(), longPacket ? 1 : 0, resync ? 1 : 0), 0);
    }

    ConfigParamsLayer layer_;
    TrovEmbedder* core_ = nullptr;
    std::mt19937 rng_;
    bool first_ = true;
    bool split_ = false;
    bool longNext_ = true;
    bool identifierNext_ = false;
};

// Tones with slowly moving levels over low-passed noise, per channel.
std::vector<float> music(double seconds, unsigned seed) {
    // Cuts the length to whole blocks, since the block loops skip a partial tail. 30 s are 1440000
    // frames or 2812.5 blocks, which leaves 2812 blocks and 1439744 frames; 20 s divide evenly
    // into 1875.
    const auto frames = static_cast<std::size_t>(seconds * kRate) / kBlockFrames * kBlockFrames;
    std::vector<float> x(frames * kChannels);
    std::mt19937 rng(seed);
    std::normal_distribution<float> white(0.0f, 1.0f);
    const double partials[] = {220.0, 330.0, 440.0, 554.4, 659.3, 880.0, 1318.5, 1760.0, 2637.0, 3520.0};
    for (std::int32_t c = 0; c < kChannels; ++c) {
        float lp1 = 0.0f, lp2 = 0.0f;
        for (std::size_t n = 0; n < frames; ++n) {
            const double t = static_cast<double>(n) / kRate;
            double s = 0.0;
            for (std::size_t k = 0; k < std::size(partials); ++k) {
                // The level falls from 0.04 for the first partial to about 0.011 for the tenth,
                // then swings between half and one and a half times that, at 0.2 to 0.83 Hz.
                // Adding c shifts the swing between channels.
                const double level =
                    0.04 / (1.0 + 0.3 * static_cast<double>(k)) *
                    (1.0 + 0.5 * std::sin(2 * M_PI * (0.2 + 0.07 * static_cast<double>(k)) * t + c));
                s += level * std::sin(2 * M_PI * partials[k] * (1.0 + 0.001 * c) * t);
            }
            // Shaped noise: two one-pole low-passes, more energy low than high.
            lp1 += 0.2f * (white(rng) - lp1);
            lp2 += 0.05f * (lp1 - lp2);
            x[n * kChannels + static_cast<std::size_t>(c)] = static_cast<float>(s) + 0.05f * lp1 + 0.1f * lp2;
        }
    }
    return x;
}

struct Watch {
    double readySeconds = -1.0;        // first block the detector is ready
    double lockSeconds = -1.0;         // first block the detector is locked
    std::vector<std::int32_t> shifts;  // the marking grid's steps: + forward, - back
};

// Feeds input to a detecting core; records readiness, lock and grid shifts.
Watch watch(Driver& d, const std::vector<float>& input) {
    Watch w;
    std::ostringstream debug;
    // The grid shifts are read only from the core's debug text, so it is captured here and parsed
    // after the run.
    d.core()->debugOutput = &debug;
    d.core()->debugEnabled = 1;
    const std::size_t block = kChannels * kBlockFrames;
    for (std::size_t at = 0, b = 0; at + block <= input.size(); at += block, ++b) {
        d.Block(input.data() + at, nullptr);
        const double t = static_cast<double>((b + 1) * kBlockFrames) / kRate;
        if (w.readySeconds < 0 && d.core()->detection.IsReady()) {
            w.readySeconds = t;
        }
        if (w.lockSeconds < 0 && d.core()->detection.SyncingState()) {
            w.lockSeconds = t;
        }
    }
    // debug is local while the core lives on in the driver, so the pointer must be cleared before
    // returning.
    d.core()->debugOutput = nullptr;
    d.core()->debugEnabled = 0;
    std::istringstream lines(debug.str());
    for (std::string line; std::getline(lines, line);) {
        for (std::size_t p = line.find(" Skipping "); p != std::string::npos;
             p = line.find(" Skipping ", p + 1)) {
            // The search text is 10 characters long with its spaces, so the sign sits at p + 10
            // and the digits follow. " Skipping -435" yields -435; a match without a sign is
            // passed over.
            const char sign = line[p + 10];
            if (sign != '-' && sign != '+') {
                continue;
            }
            const std::int32_t v = std::stoi(line.substr(p + 11));
            w.shifts.push_back(sign == '-' ? -v : v);
        }
    }
    return w;
}

// Signal power over the power of the change, across the shorter of the two lengths. An error power
// of one hundredth gives 20 dB; identical signals would divide by zero without the 1e-30 floor.
double snrDb(const std::vector<float>& original, const std::vector<float>& marked) {
    double s = 0.0, e = 0.0;
    for (std::size_t i = 0; i < marked.size() && i < original.size(); ++i) {
        s += static_cast<double>(original[i]) * original[i];
        e += static_cast<double>(marked[i] - original[i]) * (marked[i] - original[i]);
    }
    return 10.0 * std::log10(s / std::max(e, 1e-30));
}

struct Case {
    Config config;
    double seconds;     // audio marked
    double lockWithin;  // seconds after the detector is ready
};

const Case kCases[] = {
    {Config::Layer10, 30.0, 3.0},
    {Config::Layer13, 20.0, 2.05 + 1.0},
    {Config::Layer18, 30.0, 6.8 + 1.0},
};

constexpr std::int32_t kKey = 1234567;
// Samples of silence before the marked signal reaches the detector.
constexpr std::int32_t kDelays[] = {77, 300};

// Puts whole frames of silence in front, so channels stay interleaved: 77 frames are 154 samples.
// The end is cut by the same amount to keep the input length.
std::vector<float> delayed(const std::vector<float>& x, std::int32_t frames) {
    std::vector<float> y(static_cast<std::size_t>(frames) * kChannels, 0.0f);
    y.insert(y.end(), x.begin(), x.end());
    y.resize(x.size());
    return y;
}

}  // namespace

TEST(CoreRoundTrip, OurDetectorFindsTheMarksAtTheirDelay) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(nameOf(c.config));
        const std::vector<float> original = music(c.seconds, 11);
        Driver marker(c.config, kKey, 5);
        ASSERT_NE(marker.core(), nullptr);
        std::vector<float> marked;
        const std::size_t block = kChannels * kBlockFrames;
        for (std::size_t at = 0; at + block <= original.size(); at += block) {
            marker.Block(original.data() + at, &marked);
        }
        ASSERT_GT(marked.size(), original.size() / 2);
        // The marked stream starts with the first input block: compare it sample for sample.
        const double snr = snrDb(original, marked);

        for (const std::int32_t delay : kDelays) {
            Driver finder(c.config, kKey, 6);
            ASSERT_NE(finder.core(), nullptr);
            const Watch w = watch(finder, delayed(marked, delay));
            std::printf(
                "%s, delay %d: detector ready after %.2f s, locked after %.2f s (%.2f s after ready), "
                "SNR %.1f dB, grid shifts:",
                nameOf(c.config), delay, w.readySeconds, w.lockSeconds, w.lockSeconds - w.readySeconds, snr);
            for (auto s : w.shifts) {
                std::printf(" %+d", s);
            }
            std::printf("\n");
            // The figures are printed first, so a failed assertion still leaves them in the log.
            // Both times are checked before their difference, which means something only when both
            // were reached.
            ASSERT_GE(w.readySeconds, 0.0);
            ASSERT_GE(w.lockSeconds, 0.0) << "no lock, delay " << delay;
            EXPECT_LE(w.lockSeconds - w.readySeconds, c.lockWithin) << delay;
            // The first shift moves the grid onto the marks: forward by the delay (mod 512), or
            // back by its complement.
            ASSERT_FALSE(w.shifts.empty()) << delay;
            const std::int32_t s = w.shifts.front();
            // Two samples of tolerance either way. For delay 77 the shift may be +75 to +79, or
            // -437 to -433 around 77 - 512 = -435; for 300, +298 to +302 or -214 to -210.
            EXPECT_TRUE(std::abs(s - delay) <= 2 || std::abs(s + (512 - delay)) <= 2) << "first shift " << s;
        }
        EXPECT_GT(snr, 12.0);
    }
}

TEST(CoreRoundTrip, NoLockWithoutOurMarks) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(nameOf(c.config));
        const std::vector<float> original = music(c.seconds / 2, 12);
        Driver other(c.config, kKey + 1, 5);
        std::vector<float> otherMarked;
        const std::size_t block = kChannels * kBlockFrames;
        for (std::size_t at = 0; at + block <= original.size(); at += block) {
            other.Block(original.data() + at, &otherMarked);
        }
        struct Input {
            const char* what;
            std::vector<float> samples;
        };
        const Input inputs[] = {
            {"unmarked", original},
            {"silence", std::vector<float>(original.size(), 0.0f)},
            {"another key", otherMarked},
        };
        for (const Input& in : inputs) {
            Driver finder(c.config, kKey, 6);
            ASSERT_NE(finder.core(), nullptr);
            const Watch w = watch(finder, in.samples);
            EXPECT_LT(w.lockSeconds, 0.0) << in.what << " locked after " << w.lockSeconds << " s";
        }
    }
}
