// Synthetic lock tests: input built from a detector's own sync references at a known lag.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/band_params.h"
#include "dsp/carrier_filter.h"
#include "dsp/detection_context.h"
#include "dsp/detection_stage.h"
#include "dsp/detector_cyclic.h"
#include "dsp/detector_third_gen.h"
#include "detector_fixtures.h"

using namespace dsp;

namespace {

constexpr float kRate = 48000.0f;

BandParams thirdGenBand() {
    return test::DetectorBand(1000.0f, 10000.0f, 1);
}

// The sync carrier spectra of one key: per symbol, per 512-frame carrier block, `bins` unit
// phasors (what the carrier set-up hands the detector).
struct SyncCarrier {
    std::int32_t bins = 0;
    std::int32_t blocks = 0;
    std::int32_t symbols = 0;
    // Stored symbol by symbol, then block by block, then bin by bin; Symbol and the code that
    // appends spectra rely on this order.
    std::vector<std::complex<float>> spectra;

    // For the 1000 to 10000 Hz band with 16384-sample blocks this gives 213 bins (213.33 rounded)
    // and 32 carrier blocks per symbol.
    SyncCarrier(const BandParams& band, std::int32_t symbolCount, std::uint32_t key)
        : bins(static_cast<std::int32_t>(1024.0f * band.bandHigh / kRate + 0.5f)),
          blocks(2 * band.blockLength / 1024),
          symbols(symbolCount) {
        // The key is the seed: the same key repeats the same phases, and another key gives a
        // carrier of equal magnitude that differs in phase alone.
        std::mt19937 rng(key);
        std::uniform_real_distribution<float> phase(0.0f, 6.2831853f);
        spectra.resize(static_cast<std::size_t>(bins) * blocks * symbols);
        for (auto& v : spectra)
            v = std::polar(1.0f, phase(rng));
    }

    // Returns a view into spectra, valid only while this object lives and the vector is not
    // reallocated. With 213 bins and 32 blocks, symbol 1 starts at element 6816. The index is not
    // checked, so j must lie in 0 to symbols - 1.
    std::span<const std::complex<float>> Symbol(std::int32_t j) const {
        const std::size_t n = static_cast<std::size_t>(bins) * blocks;
        return {spectra.data() + n * static_cast<std::size_t>(j), n};
    }
};

// The full-rate audio of a carrier whose frames cycle through its sync symbols, delayed by lag.
std::vector<float> MarkedInput(const BandParams& band, std::int32_t decimation, const SyncCarrier& carrier,
                               std::int32_t lag, std::size_t length) {
    const std::int32_t n = band.detectionWindow / decimation;
    const std::int32_t c = 1024 / decimation;
    const float decimatedRate = kRate / static_cast<float>(decimation);
    // At decimation 2 the rate is 24000 Hz and c is 512, so the edges fall on bins 213 and 21. Bin
    // spacing is the same as at full rate, which is why the upper edge matches carrier.bins.
    const auto high = static_cast<std::int32_t>(band.bandHigh / decimatedRate * static_cast<float>(c) + 0.5f);
    const auto low = static_cast<std::int32_t>(band.bandLow / decimatedRate * static_cast<float>(c) + 0.5f);
    CarrierFilter filter(n, band.bandLow / kRate, band.bandHigh / kRate, decimation, low, high, decimation,
                         band.blockLength / band.detectionWindow);
    // Each symbol is rendered once, and the loop below repeats the finished frames.
    std::vector<std::vector<float>> frames(static_cast<std::size_t>(carrier.symbols));
    for (std::int32_t j = 0; j < carrier.symbols; ++j)
        filter.BuildReference(frames[static_cast<std::size_t>(j)], carrier.Symbol(j), carrier.bins,
                              carrier.blocks, false, false);
    // Two spare blocks keep the shifted read further down inside the rendered audio for the lags
    // used here.
    std::vector<float> out(length + static_cast<std::size_t>(band.blockLength) * 2, 0.0f);
    for (std::size_t start = 0, m = 0; start < out.size();
         start += static_cast<std::size_t>(band.blockLength), ++m) {
        const std::vector<float>& f = frames[m % frames.size()];
        // Adding instead of assigning lets a frame longer than one block overlap the next one.
        for (std::size_t i = 0; i < f.size() && start + i < out.size(); ++i)
            out[start + i] += f[i];
    }
    // Delay by lag: the carrier starts lag samples into the input.
    std::vector<float> delayed(length, 0.0f);
    for (std::size_t i = 0; i < length; ++i) {
        // Reading starts one block in, so the samples before the lag hold the end of the preceding
        // frame instead of silence. With lag 300, sample 0 reads 16084 and sample 300 reads 16384,
        // where a frame begins. The signed 64-bit index keeps the subtraction from wrapping.
        const std::int64_t src = static_cast<std::int64_t>(i) - lag + band.blockLength;
        if (src >= 0 && src < static_cast<std::int64_t>(out.size()))
            delayed[i] = out[static_cast<std::size_t>(src)];
    }
    return delayed;
}

// Drives a detector the way the core does: one 512-frame block at a time, the buffer sliding so
// that it holds the newest detection window of input.
template <typename D>
struct Harness {
    // Declared before the detector, which receives it in Setup, so it is built earlier and
    // destroyed later.
    DetectionContext context;
    D detector;
    std::vector<float> buffer;
    std::vector<float> history;

    // syncArgument: the sync-symbol count handed to BuildReferences (the cyclic detector counts
    // one stored carrier more than its sync symbols).
    template <typename... Args>
    Harness(const BandParams& band, const SyncCarrier& carrier, std::int32_t syncArgument, Args&&... args)
        : detector(std::forward<Args>(args)...), buffer(static_cast<std::size_t>(band.detectionHop), 0.0f) {
        // Setup comes first, then every symbol's spectra in block order, and BuildReferences last,
        // once all the spectra it works from have been appended.
        detector.Setup(band, kRate, context);
        for (std::int32_t j = 0; j < carrier.symbols; ++j) {
            const auto symbol = carrier.Symbol(j);
            for (std::int32_t b = 0; b < carrier.blocks; ++b)
                detector.AppendSyncSpectrum(symbol.subspan(static_cast<std::size_t>(b) * carrier.bins,
                                                           static_cast<std::size_t>(carrier.bins)));
        }
        detector.BuildReferences(carrier.bins, carrier.blocks, syncArgument);
        // 4096 - 2048 - 512 = 1536. TrimInput keeps the 2048-sample overlap plus this excess, 3584
        // in all, so the next block of 512 brings the buffer to exactly one detection window.
        excess = band.detectionWindow - band.detectionHop - 512;
    }

    void Run(const std::vector<float>& input) {
        // A remainder shorter than 512 samples is not fed.
        for (std::size_t start = 0; start + 512 <= input.size(); start += 512) {
            buffer.insert(buffer.end(), input.begin() + static_cast<std::ptrdiff_t>(start),
                          input.begin() + static_cast<std::ptrdiff_t>(start + 512));
            context.BeginBlock();
            // Readiness is judged after the new block is appended and before detection runs on the
            // buffer.
            detector.UpdateReady(buffer);
            detector.ProcessBlock(0, buffer, history);
            context.EndBlock();
            context.BeginBlock();
            // The samples go before Shift is told about them; TrimInput then sets the length for
            // the next round, padding the short buffer of the opening round.
            buffer.erase(buffer.begin(), buffer.begin() + 512);
            detector.Shift(512, buffer);
            detector.TrimInput(excess, buffer);
            // Counts blocks rather than reading the final state, so a lock that comes and goes is
            // still noticed.
            lockedBlocks += detector.GetSyncingState() ? 1 : 0;
        }
    }

    std::int32_t excess = 0;
    int lockedBlocks = 0;
};

// Maps a difference into -256 to 255, so positions on either side of a block border compare as
// close: 511 becomes -1. The second remainder is needed because % keeps the sign of a negative
// operand.
std::int32_t wrapIntoBlock(std::int32_t x) {
    std::int32_t r = ((x % 512) + 512) % 512;
    return r >= 256 ? r - 512 : r;
}

struct InputCase {
    const char* what;
    std::vector<float> input;
};

// Inputs a detector of `band` must not lock on: seeded noise, silence, and a carrier of another
// key at lag 300.
std::vector<InputCase> UnmarkedInputs(const BandParams& band, const SyncCarrier& otherKey, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> unmarked(24 * 16384);
    for (float& v : unmarked)
        v = noise(rng);
    std::vector<InputCase> cases;
    cases.push_back({"noise", unmarked});
    cases.push_back({"silence", std::vector<float>(24 * 16384, 0.0f)});
    // Built exactly like a matching input, so only the key can keep the detector from locking. The
    // decimation of 2 is fixed here and has to suit the band.
    cases.push_back({"another key", MarkedInput(band, 2, otherKey, 300, 24 * 16384)});
    return cases;
}

}  // namespace

TEST(DetectorThirdGenLock, LocksOntoItsOwnCarrierAtAKnownLag) {
    const BandParams band = thirdGenBand();
    const SyncCarrier carrier(band, 2, 1234);
    // The last two lags exceed one block, and the phase is compared modulo 512: 777 should read as
    // 265 and 5000 as 392, give or take one sample.
    for (std::int32_t lag : {0, 100, 777, 5000}) {
        // The first 2 goes to BuildReferences; the arguments after it are forwarded to the
        // detector's constructor.
        Harness<DetectorThirdGen> h(band, carrier, 2, 2, band.blockLength, band.detectionWindow,
                                    band.detectionHop, false);
        h.Run(MarkedInput(band, 2, carrier, lag, 48 * 16384));
        EXPECT_TRUE(h.detector.GetSyncingState()) << "lag " << lag;
        EXPECT_LE(std::abs(wrapIntoBlock(h.detector.GetPhase() - lag)), 1)
            << "lag " << lag << " phase " << h.detector.GetPhase() << " refined "
            << h.detector.OffsetRefined();
    }
}

TEST(DetectorThirdGenLock, DoesNotLockWithoutItsCarrier) {
    const BandParams band = thirdGenBand();
    const SyncCarrier carrier(band, 2, 1234);
    const SyncCarrier otherKey(band, 2, 99);
    for (const InputCase& c : UnmarkedInputs(band, otherKey, 7)) {
        Harness<DetectorThirdGen> h(band, carrier, 2, 2, band.blockLength, band.detectionWindow,
                                    band.detectionHop, false);
        h.Run(c.input);
        // No block may report a lock, not even briefly.
        EXPECT_EQ(h.lockedBlocks, 0) << c.what;
    }
}

namespace {

BandParams cyclicBand() {
    BandParams b = thirdGenBand();
    b.rateFlag = 2;
    return b;
}

// A carrier that repeats one frame: the sync frame of a single-layer dual-rate layer.
SyncCarrier SyncFrameOnly(const SyncCarrier& all, std::int32_t symbol) {
    SyncCarrier one = all;
    one.symbols = 1;
    // The view points into the source carrier and not into the copy, so assigning to the copy's
    // spectra cannot invalidate it.
    const auto s = all.Symbol(symbol);
    one.spectra.assign(s.begin(), s.end());
    return one;
}

}  // namespace

TEST(DetectorCyclicLock, LocksOntoItsOwnCarrierAtAKnownLag) {
    const BandParams band = cyclicBand();
    const SyncCarrier carrier(band, 3, 4321);  // two sync symbols and the carrier after them
    // The detector is given all three symbols, but the audio repeats only the last, the carrier
    // stored after the two sync symbols.
    const SyncCarrier frame = SyncFrameOnly(carrier, 2);
    for (std::int32_t lag : {0, 100, 777, 5000}) {
        Harness<DetectorCyclic> h(band, carrier, 2, 2, false, 1024, band, 6, 5, 2);
        h.Run(MarkedInput(band, 2, frame, lag, 48 * 16384));
        EXPECT_TRUE(h.detector.GetSyncingState()) << "lag " << lag;
        EXPECT_LE(std::abs(wrapIntoBlock(h.detector.GetPhase() - lag)), 1)
            << "lag " << lag << " phase " << h.detector.GetPhase() << " refined "
            << h.detector.OffsetRefined();
    }
}

TEST(DetectorCyclicLock, DoesNotLockWithoutItsCarrier) {
    const BandParams band = cyclicBand();
    const SyncCarrier carrier(band, 3, 4321);
    // Takes the same symbol position from a carrier with another seed, so the two inputs differ in
    // phases only.
    const SyncCarrier otherKey = SyncFrameOnly(SyncCarrier(band, 3, 55), 2);
    for (const InputCase& c : UnmarkedInputs(band, otherKey, 8)) {
        Harness<DetectorCyclic> h(band, carrier, 2, 2, false, 1024, band, 6, 5, 2);
        h.Run(c.input);
        EXPECT_EQ(h.lockedBlocks, 0) << c.what;
    }
}

TEST(DetectorCyclicLock, SeveralLayersLockThroughTheDetectionStage) {
    // Four time-code layers sharing a 32768-sample carrier (four sync symbols and the carrier
    // after them), fed the way the core feeds its stage, with the history buffer it keeps.
    BandParams band = cyclicBand();
    // The longer block doubles the carrier blocks per symbol to 64, while the window and hop stay
    // as they were.
    band.blockLength = 32768;
    band.layerCount = 4;
    const SyncCarrier carrier(band, 5, 2468);
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    struct Case {
        const char* what;
        bool marked;
    };
    for (const Case& c : {Case{"marked", true}, Case{"noise", false}}) {
        std::vector<float> input = c.marked ? MarkedInput(band, 2, SyncFrameOnly(carrier, 4), 300, 40 * 32768)
                                            : std::vector<float>(40 * 32768);
        // Both inputs get the noise, so the marked case has to lock through it and the other
        // consists of nothing else.
        for (float& v : input)
            v += noise(rng);
        DetectionStage stage;
        stage.CreateDetector(2, false, band, 1024, 10, 9, 1);
        stage.SetUp(band, kRate);
        for (std::int32_t j = 0; j < carrier.symbols; ++j) {
            const auto symbol = carrier.Symbol(j);
            for (std::int32_t b = 0; b < carrier.blocks; ++b)
                stage.AppendSyncSpectrum(symbol.subspan(static_cast<std::size_t>(b) * carrier.bins,
                                                        static_cast<std::size_t>(carrier.bins)));
        }
        // Five carriers are stored, but only the four sync symbols are counted.
        stage.BuildReferences(true, carrier.bins, carrier.blocks, carrier.symbols - 1);
        int locked = 0;
        for (std::size_t start = 0; start + 512 <= input.size(); start += 512) {
            stage.FeedBlock(std::span<const float>(input.data() + start, 512), 1, 512, 1u);
            stage.RunDetection();
            // Again 1536 samples of excess, for the same window and hop as in the harness.
            stage.Consume(512, band.detectionWindow - band.detectionHop - 512);
            locked += stage.SyncingState() ? 1 : 0;
        }
        // The marked input needs time to lock, so only its final state counts; the noise must not
        // lock in any block.
        if (c.marked) {
            EXPECT_TRUE(stage.SyncingState()) << c.what;
            EXPECT_LE(std::abs(wrapIntoBlock(stage.Phase() - 300)), 1)
                << c.what << " phase " << stage.Phase();
        } else {
            EXPECT_EQ(locked, 0) << c.what;
        }
    }
}
