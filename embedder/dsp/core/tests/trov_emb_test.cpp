/*
 * Checks the entry points with GoogleTest, going from descriptor building and core creation to
 * whole block cycles. The helpers make a band, a payload descriptor and a repeatable test signal;
 * Core ties a core's life to a test's scope, and runBlocks drives the request, load, detect and
 * embed steps in the order a caller uses. Several tests set or read the core's counters directly,
 * to reach states that would otherwise take many blocks or a real watermark in the input.
 */
#include "dsp/trov_emb.h"
#include "dsp/trov_embedder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace {

constexpr float kRate = 48000.0f;

// A window above 0 also asks for a detector, with a hop of half the window: 4096 gives 2048. The
// block length of 16384 makes 32 blocks per carrier.
BandParams plainBand(std::int32_t detectionWindow = 0) {
    BandParams b;
    b.effectiveQuality = 9.0f;
    b.bandLow = 1000.0f;
    b.bandHigh = 10000.0f;
    b.blockLength = 16384;
    b.rateFlag = 1;
    b.detectionWindow = detectionWindow;
    b.detectionHop = detectionWindow > 0 ? detectionWindow / 2 : 0;
    return b;
}

// A single-kind payload of 16 bits in 2-bit symbols after two sync symbols.
PayloadDescriptor* descriptor(std::int32_t longBits = 16, std::int32_t shortBits = 0,
                              std::uint8_t singleKind = 1) {
    // Two data bits give the values 0 to 3, so the sync symbols use 4 and 5 and the payload has 6
    // symbol values in all.
    const AudioWM::SymbolPair sync[] = {{4, 0}, {5, 0}};
    PayloadDescriptor* d = trov_emb_pld_stacked_pairs(sync, 2, 1, longBits, shortBits, 6, singleKind, 2, 0);
    trov_emb_pld_add_bit2CyclicSymbol(d, 2, singleKind, 16384, 16384);
    return d;
}

// trov_emb_create takes the descriptor over, and the default argument builds a new one for each
// Core. core is null if creation failed, which destruction accepts but which has to be checked
// before other use. Copying is ruled out because two owners would destroy the same core.
struct Core {
    TrovEmbedder* core = nullptr;
    explicit Core(const BandParams& band, std::int32_t channels = 2, std::int32_t key = 1234,
                  PayloadDescriptor* d = descriptor()) {
        trov_emb_create(d, key, kRate, channels, &band, 0, &core, 1024, 6, 10);
    }
    ~Core() { trov_emb_destroy(core); }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
};

// Interleaved tones with a little noise. The first tone is 440 Hz in channel 0 and 880 Hz in
// channel 1, so a mix-up of channels shows. The tones peak at 0.3 in sum, well below the gate
// level of 0.5 used later, and a given seed repeats the signal within a run.
std::vector<float> music(std::size_t frames, std::int32_t channels, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> x(frames * static_cast<std::size_t>(channels));
    for (std::size_t n = 0; n < frames; ++n) {
        for (std::int32_t c = 0; c < channels; ++c) {
            const double t = static_cast<double>(n) / kRate;
            x[n * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<float>(0.2 * std::sin(2 * M_PI * 440.0 * (1 + c) * t) +
                                   0.1 * std::sin(2 * M_PI * 2330.0 * t)) +
                noise(rng);
        }
    }
    return x;
}

}  // namespace

TEST(PayloadDescriptorFunctions, AlignAndDualRate) {
    struct Case {
        std::int32_t a, b, c, expected;
    };
    // The rows cover no addition, a sum cut from 36 to 35, one from 53 to 50, and a negative sum
    // of -6 that is cut towards zero to -4.
    for (const Case c : {Case{20, 0, 4, 20}, Case{20, 16, 5, 35}, Case{32, 21, 5, 50}, Case{-7, 1, 4, -4}}) {
        EXPECT_EQ(AlignPayloadLength(c.a, c.b, c.c), c.expected) << c.a << " " << c.b << " " << c.c;
    }
    EXPECT_FALSE(IsDualRate(1));
    EXPECT_TRUE(IsDualRate(2));
    EXPECT_FALSE(IsDualRate(0));
}

TEST(PayloadDescriptorFunctions, StagesGoToTheChainsTheirPartsNeed) {
    struct Case {
        const char* what;
        std::uint8_t singleKind;
        std::int32_t longBits, shortBits;
        bool cyclicShort, parityLong, parityShort;
    };
    // Columns after the bit counts say which stages are expected. The long chain gets parity
    // without long bits only for a single kind, and a single kind leaves the short chain empty.
    const Case cases[] = {
        {"single kind", 1, 16, 0, false, true, false},
        {"single kind without long bits", 1, 0, 0, false, true, false},
        {"two kinds", 0, 16, 8, true, true, true},
        {"two kinds, no short bits", 0, 16, 0, true, true, false},
        {"two kinds, no long bits", 0, 0, 8, true, false, true},
    };
    for (const Case& c : cases) {
        // The second sync symbol has a shift so that the test sees both halves of a pair arrive.
        const AudioWM::SymbolPair sync[] = {{4, 0}, {5, 512}};
        PayloadDescriptor* d = trov_emb_pld_stacked_pairs(sync, 2, 1, c.longBits + c.shortBits, c.shortBits,
                                                          6, c.singleKind, 2, 4);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->symbolValueCount, 6);
        EXPECT_EQ(d->alphabetSize, 4);
        EXPECT_EQ(d->payload->syncSymbols(), (AudioWM::SymbolList{{4, 0}, {5, 512}}));
        ASSERT_EQ(trov_emb_pld_add_bit2CyclicSymbol(d, 2, c.singleKind, 1024, 16384), 0);
        ASSERT_EQ(trov_emb_pld_add_parity(d, 3, c.singleKind, 99, c.longBits, c.shortBits), 0);
        auto* longCyclic = dynamic_cast<AudioWM::CyclicEncoder*>(d->payload->longChain().get());
        ASSERT_NE(longCyclic, nullptr) << c.what;
        EXPECT_EQ(longCyclic->shiftBits(), 4);
        // A modulus of 16384 in steps of 1024 gives 16 shifts, or 4 bits; the 2 value bits make
        // the width 6.
        EXPECT_EQ(longCyclic->width(), 6);
        EXPECT_EQ(dynamic_cast<AudioWM::ParityEncSymb*>(longCyclic->next()) != nullptr, c.parityLong)
            << c.what;
        // Null for a single kind. dynamic_cast turns a null pointer into null, so the check needs
        // no guard, while the call to next() below does.
        auto* shortHead = d->payload->shortChain().get();
        EXPECT_EQ(dynamic_cast<AudioWM::CyclicEncoder*>(shortHead) != nullptr, c.cyclicShort) << c.what;
        const bool shortParity =
            shortHead != nullptr && dynamic_cast<AudioWM::ParityEncSymb*>(shortHead->next()) != nullptr;
        EXPECT_EQ(shortParity, c.parityShort) << c.what;
        if (auto* p = dynamic_cast<AudioWM::ParityEncSymb*>(longCyclic->next())) {
            EXPECT_TRUE(p->odd());
        }
        TrovEmbedder* core = nullptr;
        const BandParams band = plainBand();
        // Creation is used here to dispose of the descriptor, which it frees whether or not a core
        // is made.
        trov_emb_create(d, 1, kRate, 1, &band, 0, &core, 0, 0, 0);
        trov_emb_destroy(core);
    }
    EXPECT_EQ(trov_emb_pld_add_bit2CyclicSymbol(nullptr, 2, 1, 1024, 16384), -1);
    EXPECT_EQ(trov_emb_pld_add_parity(nullptr, 3, 1, 0, 16, 0), -1);
}

TEST(PayloadDescriptorFunctions, NoLayoutGivesTwoSymbolValues) {
    // The 6 passed as the symbol value count is ignored because there is no layout. No core takes
    // the descriptor over, so the test deletes it.
    PayloadDescriptor* d = trov_emb_pld_stacked_pairs(nullptr, 0, 0, 16, 0, 6, 1, 2, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->symbolValueCount, 2);
    EXPECT_EQ(d->alphabetSize, 0);
    EXPECT_TRUE(d->payload->syncSymbols().empty());
    delete d;
}

TEST(CoreCreation, ACoreIsMadeOrNullIsStored) {
    struct Case {
        const char* what;
        BandParams band;
        std::int32_t channels;
        bool made;
    };
    BandParams zeroLength = plainBand();
    zeroLength.blockLength = 0;
    BandParams uncut = plainBand();
    uncut.blockLength = 3000;
    BandParams badQuality = plainBand();
    badQuality.effectiveQuality = 40.0f;
    // The refused rows take two routes: no channel is turned down before anything is built, while
    // a bad band fails during the build and has its exception turned into null.
    const Case cases[] = {
        {"plain", plainBand(), 2, true},
        {"with detector", plainBand(4096), 1, true},
        {"block length 0", zeroLength, 1, false},
        {"block length not cut into segments", uncut, 1, false},
        {"quality out of range", badQuality, 1, false},
        {"no channel", plainBand(), 0, false},
    };
    for (const Case& c : cases) {
        // Any address other than null will do, as it is never followed; it shows that a failed
        // creation really stores null.
        TrovEmbedder* core = reinterpret_cast<TrovEmbedder*>(&zeroLength);  // must be overwritten
        trov_emb_create(descriptor(), 7, kRate, c.channels, &c.band, 0, &core, 1024, 6, 10);
        EXPECT_EQ(core != nullptr, c.made) << c.what;
        trov_emb_destroy(core);
    }
    TrovEmbedder* core = reinterpret_cast<TrovEmbedder*>(&zeroLength);
    trov_emb_create(nullptr, 7, kRate, 1, &zeroLength, 0, &core, 0, 0, 0);
    EXPECT_EQ(core, nullptr);
}

TEST(CoreCreation, TablesAreIdenticalForTheSameKeyAndDifferForAnother) {
    const BandParams band = plainBand(4096);
    // a and b share a key and c differs in nothing else, so a difference in the tables must come
    // from the key.
    Core a(band, 1, 99), b(band, 1, 99), c(band, 1, 100);
    ASSERT_NE(a.core, nullptr);
    EXPECT_EQ(a.core->blocksPerCarrier, 32);
    // Six symbol values with 32 segments each, 192 carriers; a rateFlag of 1 adds no further set.
    EXPECT_EQ(a.core->embInfo.carrierCount(), 6u * 32u);
    EXPECT_EQ(a.core->embInfo.carrierTables, b.core->embInfo.carrierTables);
    EXPECT_NE(a.core->embInfo.carrierTables, c.core->embInfo.carrierTables);
    EXPECT_TRUE(a.core->detection.Configured());
}

TEST(CoreEntryPoints, NullHandles) {
    // Starting values other than the results show whether a call writes: layer has to keep its 3.
    std::int32_t n = 5, e = 0, bo = 0, so = 0, layer = 3;
    float buf[1024] = {};
    const std::uint8_t bits[16] = {};
    EXPECT_EQ(trov_emb_get_payload_size(nullptr), 0);
    EXPECT_EQ(trov_emb_get_short_payload_size(nullptr), 0);
    EXPECT_EQ(trov_emb_get_encoded_size(nullptr, 16), 0);
    EXPECT_EQ(trov_emb_get_symbol_count(nullptr), 0);
    EXPECT_EQ(trov_emb_get_block_length(nullptr), 0);
    EXPECT_EQ(trov_emb_need_payload(nullptr), 0);
    EXPECT_EQ(trov_emb_get_layer_to_watermark(nullptr, &layer), -1);
    EXPECT_EQ(layer, 3);
    EXPECT_EQ(trov_emb_set_payload_and_resync(nullptr, 16, bits, 1, 0), -1);
    EXPECT_EQ(trov_emb_detect(nullptr, 1024, buf, &n, buf, &e, &bo, &so), -1);
    EXPECT_EQ(trov_emb_embed(nullptr, 1024, buf, &n, buf), -1);
    EXPECT_EQ(trov_emb_reset(nullptr), -1);
    EXPECT_EQ(trov_emb_start_marking(nullptr), -1);
    EXPECT_EQ(trov_emb_set_peak_detection(nullptr, 0.5f), -1);
    EXPECT_EQ(trov_emb_set_debug_output(nullptr, "stdout"), -1);
    EXPECT_EQ(trov_emb_destroy(nullptr), 0);
}

TEST(CoreEntryPoints, SizesAndPayloadRequests) {
    Core c(plainBand());
    ASSERT_NE(c.core, nullptr);
    EXPECT_EQ(trov_emb_get_block_length(c.core), 1024);
    EXPECT_EQ(trov_emb_get_payload_size(c.core), 16);
    EXPECT_EQ(trov_emb_get_short_payload_size(c.core), 0);
    std::int32_t layer = 9;
    EXPECT_EQ(trov_emb_get_layer_to_watermark(c.core, &layer), 0);
    EXPECT_EQ(layer, 0);
    ASSERT_EQ(trov_emb_start_marking(c.core), 0);

    EXPECT_EQ(trov_emb_need_payload(c.core), 1);
    EXPECT_EQ(c.core->payloadRequest & 1, 1);
    // Holds 17 bits so that the row with one too many still points at real memory.
    std::vector<std::uint8_t> bits(17, 1);
    struct Load {
        const char* what;
        std::int32_t count;
        std::uint8_t longPacket;
        std::int32_t result;
    };
    // The payload is single kind, so a short one has 0 bits and any other count is refused. The
    // valid long load comes last and leaves the core ready for the embed below. The packet kind is
    // checked for refused loads as well, since they still set bit 0.
    for (const Load l :
         {Load{"one bit too many", 17, 1, -1}, Load{"one bit too few", 15, 1, -1},
          Load{"short with bits", 3, 0, -1}, Load{"short without bits", 0, 0, 0}, Load{"long", 16, 1, 0}}) {
        EXPECT_EQ(trov_emb_set_payload_and_resync(c.core, l.count, bits.data(), l.longPacket, 0), l.result)
            << l.what;
        EXPECT_EQ(c.core->packetPosition & 1u, l.longPacket != 0 ? 0u : 1u) << l.what;
    }
    EXPECT_EQ(trov_emb_get_symbol_count(c.core), c.core->payload->GetSymbolCount());
    EXPECT_GT(trov_emb_get_symbol_count(c.core), 2);

    const std::vector<float> in = music(512, 2, 1);
    std::vector<float> out(1024);
    std::int32_t n = -1;
    ASSERT_EQ(trov_emb_embed(c.core, 1024, in.data(), &n, out.data()), 0);
    // One embedded block moves blockPhase to 1, so no new packet is due.
    EXPECT_EQ(trov_emb_need_payload(c.core), 0);
}

// Runs blocks through embed only (no detector) and returns the output.
std::vector<float> runBlocks(TrovEmbedder* core, const std::vector<float>& in, std::int32_t channels,
                             bool load = true) {
    const std::size_t block = 512 * static_cast<std::size_t>(channels);
    std::vector<float> out;
    std::vector<float> o(block);
    const std::vector<std::uint8_t> bits(static_cast<std::size_t>(trov_emb_get_payload_size(core)), 1);
    // Steps in whole blocks and drops a rest shorter than one. The load comes before detect and
    // embed see the block, as embedding moves the counters off the packet start. With load false
    // the payload stays and the counters run on.
    for (std::size_t at = 0; at + block <= in.size(); at += block) {
        if (trov_emb_need_payload(core) == 1 && load) {
            EXPECT_EQ(trov_emb_set_payload_and_resync(core, static_cast<std::int32_t>(bits.size()),
                                                      bits.data(), 1, 0),
                      0);
        }
        std::int32_t n = 0, kind = 0, blockOffset = 0, sampleOffset = 0;
        EXPECT_EQ(trov_emb_detect(core, static_cast<std::int32_t>(block), in.data() + at, &n, nullptr, &kind,
                                  &blockOffset, &sampleOffset),
                  0);
        EXPECT_EQ(trov_emb_embed(core, static_cast<std::int32_t>(block), in.data() + at, &n, o.data()), 0);
        if (n > 0) {
            out.insert(out.end(), o.begin(), o.end());
        }
    }
    return out;
}

TEST(CoreBlockCycle, MarkingOffGivesTheInputDelayed) {
    struct Case {
        const char* what;
        BandParams band;
        // A 0 stands for an unknown delay, not for none: the test then only demands that at most
        // 16 blocks are missing.
        std::size_t delayBlocks;
    };
    const Case cases[] = {
        {"no detector: the first block only fills the frame", plainBand(), 1},
        {"detector: input waits for its window, the first block is held", plainBand(4096), 0},
    };
    for (const Case& c : cases) {
        Core core(c.band);
        ASSERT_NE(core.core, nullptr);
        trov_emb_start_marking(core.core);
        // Has to follow trov_emb_start_marking, which turns marking on along with the detection
        // wanted here.
        core.core->embInfo.markingEnabled = 0;
        const std::vector<float> in = music(512 * 40, 2, 3);
        const std::vector<float> out = runBlocks(core.core, in, 2);
        if (c.delayBlocks > 0) {
            EXPECT_EQ(out.size(), in.size() - c.delayBlocks * 1024) << c.what;
        } else {
            EXPECT_GE(out.size(), in.size() - 16 * 1024) << c.what;
        }
        ASSERT_GT(out.size(), 0u) << c.what;
        // The output stream starts with the first input block.
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_NEAR(out[i], in[i], 2e-6f) << c.what << " sample " << i;
        }
    }
}

TEST(CoreBlockCycle, MarkingChangesTheSignalOnlySlightly) {
    Core c(plainBand());
    ASSERT_NE(c.core, nullptr);
    trov_emb_start_marking(c.core);
    const std::vector<float> in = music(512 * 80, 2, 3);
    const std::vector<float> out = runBlocks(c.core, in, 2);
    ASSERT_EQ(out.size(), in.size() - 1024);
    double signal = 0.0, noise = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        signal += static_cast<double>(in[i]) * in[i];
        noise += static_cast<double>(out[i] - in[i]) * (out[i] - in[i]);
    }
    ASSERT_GT(noise, 0.0);
    const double snr = 10.0 * std::log10(signal / noise);
    // Noise at the rounding level of 2e-6 would give about 98 dB, as the signal's effective value
    // is near 0.16. The upper limit of 80 thus asks for a real change, and the lower limit keeps
    // its power below about a thirtieth of the signal's.
    EXPECT_GT(snr, 15.0);
    EXPECT_LT(snr, 80.0);
}

TEST(CoreBlockCycle, PacketPositionAdvancesAfterAWholePacketAndWraps) {
    Core c(plainBand(), 1);
    ASSERT_NE(c.core, nullptr);
    trov_emb_start_marking(c.core);
    const std::int32_t symbols = c.core->payload->GetSymbolCount();
    // Blocks in one whole packet, so the run ends just as symbolIndex wraps. Silence will do,
    // since the counters move whatever the input holds.
    const auto blocks = static_cast<std::size_t>(symbols) * c.core->embInfo.blocksPerSymbol;
    ASSERT_EQ(c.core->embInfo.layerCount, 1u);
    std::vector<float> in(512 * blocks, 0.0f);
    runBlocks(c.core, in, 1);
    EXPECT_EQ(c.core->packetPosition, 1u);
    EXPECT_EQ(c.core->symbolIndex, 0);
    // Without a load in between (a load sets bit 0 to the packet kind), the
    // next packet takes it to 2 x layer count, which is 0 again.
    runBlocks(c.core, in, 1, false);
    EXPECT_EQ(c.core->packetPosition, 0u);
}

TEST(CoreBlockCycle, AnEmptyPacketDoesNotLetTheSymbolIndexRunAway) {
    Core c(plainBand(), 1);
    ASSERT_NE(c.core, nullptr);
    c.core->symbolsInPacket = 0;
    // One step before the end of a symbol, so a single call completes it. The index goes from 0 to
    // 1, which is past a packet of 0 symbols, and so returns to 0 and the position moves on.
    c.core->embInfo.blockPhase = c.core->embInfo.blocksPerSymbol - 1;
    c.core->AdvanceCounters();
    EXPECT_EQ(c.core->symbolIndex, 0);
    EXPECT_EQ(c.core->packetPosition, 1u);
}

TEST(CoreDebugOutput, TargetsAndLines) {
    const auto dir = std::filesystem::temp_directory_path() / "trov_emb_debug_test";
    std::filesystem::create_directories(dir);
    const auto file = dir / "EmbDebug.txt";
    std::filesystem::remove(file);
    Core c(plainBand(), 2);
    ASSERT_NE(c.core, nullptr);
    trov_emb_start_marking(c.core);
    EXPECT_EQ(trov_emb_set_debug_output(c.core, "stderr"), 0);
    EXPECT_EQ(c.core->debugOutput, &std::cerr);
    EXPECT_EQ(trov_emb_set_debug_output(c.core, "stdout"), 0);
    EXPECT_EQ(c.core->debugOutput, &std::cout);
    EXPECT_FALSE(std::filesystem::exists(dir / "stdout"));
    EXPECT_EQ(trov_emb_set_debug_output(c.core, file.string().c_str()), 0);
    runBlocks(c.core, music(512 * 3, 2, 5), 2);
    EXPECT_EQ(trov_emb_set_debug_output(c.core, nullptr), 0);
    runBlocks(c.core, music(512 * 2, 2, 5), 2);
    // Destroyed early to close the file and so flush its lines before reading. The null keeps the
    // destructor from destroying the core a second time.
    trov_emb_destroy(c.core);
    c.core = nullptr;
    std::vector<std::string> lines;
    {
        std::ifstream f(file);  // closed before the folder goes: Windows keeps an open file
        for (std::string l; std::getline(f, l);) {
            lines.push_back(l);
        }
    }
    // Channel 0 only, one line per block; the first block has nothing to give.
    ASSERT_EQ(lines.size(), 4u);
    // Block 1 gives two lines, its input length and the skip notice; blocks 2 and 3 give one each.
    // The two blocks run after debug was turned off add none.
    EXPECT_EQ(lines[0], " lastIn: 512");
    EXPECT_EQ(lines[1], "******* Skipping block **************");
    EXPECT_NE(lines[2].find(" lastIn: 1024"), std::string::npos);
    EXPECT_NE(lines[2].find(" Marking with "), std::string::npos);
    EXPECT_NE(lines[2].find(" lastMarked isEmpty"), std::string::npos);
    EXPECT_NE(lines[2].find(" doneBuffer: 512"), std::string::npos);
    EXPECT_EQ(lines[3].find("lastMarked"), std::string::npos);
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("1234"), std::string::npos) << "the key must not appear: " << l;
    }
    std::filesystem::remove_all(dir);
    EXPECT_EQ(trov_emb_set_debug_output(nullptr, nullptr), -1);
}

TEST(CoreBlockCycle, PeakGateLeavesTheLoudBlockAndTheNextUnmarked) {
    const std::size_t loud = 20;  // input block whose peak exceeds the level
    std::vector<float> in = music(512 * 40, 2, 8);
    // Frame 100 of block 20, with opposite signs in the two channels, so channel 1 reaches the
    // level only by magnitude.
    in[(loud * 512 + 100) * 2] = 0.6f;
    in[(loud * 512 + 100) * 2 + 1] = -0.6f;
    struct Case {
        float level;
        bool gated;
    };
    for (const Case c : {Case{0.5f, true}, Case{1.0f, false}}) {
        Core core(plainBand());
        ASSERT_NE(core.core, nullptr);
        trov_emb_start_marking(core.core);
        trov_emb_set_peak_detection(core.core, c.level);
        const std::vector<float> out = runBlocks(core.core, in, 2);
        // Output block b holds input block b; it is unmarked when the frames of blocks b - 1
        // and b are both unmarked.
        auto unchanged = [&](std::size_t b) {
            for (std::size_t i = b * 1024; i < (b + 1) * 1024; ++i) {
                if (std::fabs(out[i] - in[i]) > 2e-6f) {
                    return false;
                }
            }
            return true;
        };
        // With the gate on, the frames of blocks 20 and 21 are unmarked, and output block 21 rests
        // on just these. Blocks 19 and 23 each rest on frames outside the gated pair and have to
        // show marking at both levels.
        EXPECT_EQ(unchanged(loud + 1), c.gated) << c.level;
        EXPECT_FALSE(unchanged(loud - 1)) << c.level;
        EXPECT_FALSE(unchanged(loud + 3)) << c.level;
    }
}

TEST(CoreBlockCycle, DetectionEventsOfASingleLayer) {
    Core c(plainBand(4096), 2);
    ASSERT_NE(c.core, nullptr);
    trov_emb_start_marking(c.core);
    const std::vector<float> in = music(512 * 8, 2, 9);
    std::int32_t n = 7, kind = 2, blockOffset = -5, sampleOffset = -5;
    // Not ready yet: no event, the request stays latched.
    ASSERT_FALSE(c.core->detection.IsReady());
    ASSERT_EQ(trov_emb_detect(c.core, 1024, in.data(), &n, nullptr, &kind, &blockOffset, &sampleOffset), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(c.core->resyncRequest, 1);
    // The latched request is confirmed by the first block the detector is ready for (the cycle
    // sits at its start): resynchronise now.
    for (std::size_t b = 1; !c.core->detection.IsReady() && b < 8; ++b) {
        // kind is 0 from here on, so an event can only come from the request latched above. It is
        // 2 and not 3 because trov_emb_need_payload has not been called.
        kind = 0;
        ASSERT_EQ(trov_emb_detect(c.core, 1024, in.data() + b * 1024, &n, nullptr, &kind, &blockOffset,
                                  &sampleOffset),
                  0);
        EXPECT_EQ(kind, c.core->detection.IsReady() ? 2 : 0) << b;
    }
    ASSERT_TRUE(c.core->detection.IsReady());
    EXPECT_EQ(c.core->resyncRequest, 0);
    // A packet request without a confirmed position: kind 1, latch cleared. The latched
    // resynchronisation stays unconfirmed while the stage's counters do not sit at the start.
    c.core->embInfo.blockPhase = 3;
    ASSERT_EQ(trov_emb_need_payload(c.core), 0);
    // Set by hand, since trov_emb_need_payload answers 0 at this phase. Nothing is queued, so sync
    // would need phase 0, and phase 3 rules it out.
    c.core->payloadRequest = 1;
    kind = 2;
    ASSERT_EQ(trov_emb_detect(c.core, 1024, in.data(), &n, nullptr, &kind, &blockOffset, &sampleOffset), 0);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(c.core->payloadRequest, 0);
    EXPECT_EQ(c.core->resyncRequest, 1);
    // At the start of the cycle the latched request is confirmed: resynchronise now.
    c.core->embInfo.blockPhase = 0;
    ASSERT_EQ(trov_emb_need_payload(c.core), 1);
    kind = 0;
    ASSERT_EQ(trov_emb_detect(c.core, 1024, in.data(), &n, nullptr, &kind, &blockOffset, &sampleOffset), 0);
    EXPECT_EQ(kind, 3);
    EXPECT_EQ(c.core->resyncRequest, 0);
    EXPECT_EQ(c.core->payloadRequest, 0);
    EXPECT_EQ(c.core->packetPosition, 0u);

    // The sample offset: what channel 0 still has to output (marked samples
    // waiting and the held block) plus its unmarked input beyond the
    // detector's hop (2048) within a block, wrapped into (-256, 256]. Each
    // request at the start of the cycle is an event of its own.
    ASSERT_EQ(c.core->detection.HopSamples(), 2048);
    struct Offset {
        std::size_t lastIn;
        std::size_t done;
        std::int32_t held;
        std::int32_t want;
    };
    const Offset offsets[] = {
        {1300, 512, 512, 1024 - 236},  // 236 samples short of the hop
        {1792, 100, 512, 612 + 256},   // a quarter block beyond it still counts forward
        {1900, 512, 0, 512 - 148},     // beyond a quarter block it wraps to the block before
        {2000, 0, 0, -48},
        {0, 0, 0, 0},  // whole blocks short: on the grid
    };
    auto& ch = c.core->channels.front();
    // The buffers are filled directly, as only their sizes enter the offset. For 1900, 1900 - 2048
    // + 512 is 364, above 256, so 512 is taken off and -148 is left.
    for (const auto& o : offsets) {
        ch.lastIn.assign(o.lastIn, 0.0f);
        ch.doneBuffer.assign(o.done, 0.0f);
        ch.heldCount = o.held;
        kind = 2;
        sampleOffset = -999;
        ASSERT_EQ(trov_emb_detect(c.core, 1024, in.data(), &n, nullptr, &kind, &blockOffset, &sampleOffset),
                  0);
        EXPECT_EQ(kind, 2) << o.lastIn;
        EXPECT_EQ(sampleOffset, o.want) << o.lastIn << " " << o.done << " " << o.held;
    }
}

TEST(CoreBlockCycle, ResynchronisingLoadWithoutSyncPositionRestartsAndReplaysTheQueuedBlocks) {
    for (const std::uint8_t longPacket : {std::uint8_t{1}, std::uint8_t{0}}) {
        Core c(plainBand(), 2, 1234, descriptor(24, 8, 0));
        ASSERT_NE(c.core, nullptr);
        trov_emb_start_marking(c.core);
        const std::vector<float> in = music(512, 2, 4);
        std::vector<float> out(1024);
        std::int32_t n = 0;
        ASSERT_EQ(trov_emb_embed(c.core, 1024, in.data(), &n, out.data()), 0);  // one block queued
        // Position 3 is the short packet of layer turn 1. The load must drop bit 0 and keep the
        // turn, which is the 1 seen in layerHistory at the end.
        c.core->packetPosition = 3;
        c.core->symbolIndex = 2;
        const std::int32_t size =
            longPacket ? trov_emb_get_payload_size(c.core) : trov_emb_get_short_payload_size(c.core);
        const std::vector<std::uint8_t> bits(static_cast<std::size_t>(size), 1);
        EXPECT_EQ(trov_emb_set_payload_and_resync(c.core, size, bits.data(), longPacket, 1), 0);
        EXPECT_EQ(c.core->packetPosition, 2u) << int(longPacket);  // bit 0 cleared without a sync position
        EXPECT_EQ(c.core->symbolIndex, 0);
        EXPECT_EQ(c.core->embInfo.blockPhase, 1u);  // the queued block was replayed
        EXPECT_EQ(c.core->channels[0].blockHistory.size(), 1u);
        EXPECT_EQ(c.core->channels[1].layerHistory, std::vector<std::int32_t>{1});
    }
}
