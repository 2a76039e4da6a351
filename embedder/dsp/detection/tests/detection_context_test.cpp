/*
 * Checks how several detectors share one filtering and one transform per audio block through a
 * common context. Each detector registers its carrier filter first, which widens the shared band.
 * Between BeginBlock and EndBlock the first detector's filtering and spectrum are kept and handed
 * to the next, which takes its own bins from them. The context also keeps a short history of
 * recent searches, whose length depends on registration and which decides whether it counts as
 * quiet.
 */
#include "dsp/detection_context.h"

#include "detector_fixtures.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace dsp {
namespace {

using test::Noise;

// A detector's filter as its set-up builds it: window 4096 / D, bins of a 1024 / D frame.
std::unique_ptr<CarrierFilter> DetectorFilter(double low, double high, int d) {
    const double rate = 48000.0;
    const int c = 1024 / d;
    const int lowBin = int(low / (rate / d) * c + 0.5);
    const int highBin = int(high / (rate / d) * c + 0.5);
    return std::make_unique<CarrierFilter>(4096 / d, low / rate, high / rate, d, lowBin, highBin, d, 4);
}

// The second band, 1000 to 6000 Hz, encloses the first, so the union must equal the second
// filter's bins. The reference returned by the first call has to stay usable, as the filter is
// widened in place.
TEST(DetectionContext, RegistrationWidensTheSharedBand) {
    DetectionContext ctx;
    EXPECT_EQ(ctx.HistoryLength(), 8);
    EXPECT_EQ(ctx.SharedFilter(), nullptr);
    auto a = DetectorFilter(1969, 5015, 2);
    auto b = DetectorFilter(1000, 6000, 2);
    CarrierFilter& shared = ctx.Register(2, *a);
    EXPECT_EQ(ctx.FullLength(), 4096);
    EXPECT_EQ(ctx.HistoryLength(), 1);
    EXPECT_EQ(shared.Window(), 2048);
    EXPECT_EQ(shared.Correlator().LoFull(), a->Correlator().LoFull());
    EXPECT_EQ(shared.LowBin(), a->LowBin());
    CarrierFilter& again = ctx.Register(2, *b);
    EXPECT_EQ(&again, &shared);  // not rebuilt
    EXPECT_EQ(shared.Correlator().LoFull(), b->Correlator().LoFull());
    EXPECT_EQ(shared.Correlator().HiFull(), b->Correlator().HiFull());
    EXPECT_EQ(shared.LowBin(), b->LowBin());
    EXPECT_EQ(shared.HighBin(), b->HighBin());
}

TEST(DetectionContext, SharedSpectrumEqualsTheDirectOne) {
    DetectionContext ctx;
    auto a = DetectorFilter(1969, 5015, 2);
    auto b = DetectorFilter(1000, 6000, 2);
    ctx.Register(2, *a);
    ctx.Register(2, *b);
    const auto block = Noise(4096, 1);

    // The second round shows that a new block gets its own single transform after EndBlock.
    for (int round = 0; round < 2; ++round) {
        ctx.BeginBlock();
        const auto filtered = ctx.FilteredInput(*a, std::vector<float>(block));
        const std::vector<float> kept(filtered.begin(), filtered.end());
        ctx.AnalyseInput(*a, filtered, 2);
        // The second detector gets the cached filtering and the cached transform.
        const auto again = ctx.FilteredInput(*b, std::vector<float>(Noise(4096, 99)));
        EXPECT_EQ(std::vector<float>(again.begin(), again.end()), kept);
        ctx.AnalyseInput(*b, again, 2);
        EXPECT_EQ(ctx.SharedFilter()->Correlator().FftCount(), 1);

        for (CarrierFilter* f : {a.get(), b.get()}) {
            CarrierFilter& own = *f;
            int lo = 0, hi = 0;
            const auto viaContext = own.Correlator().GetInputSpectrum(lo, hi);
            // Copied before the reset below, because the span only views storage that the
            // correlator is about to refill.
            const std::vector<std::complex<float>> got(viaContext.begin(), viaContext.end());
            own.Correlator().ResetInput();
            own.Correlator().ProcessInput(kept, 4096, 0, false, false, false);
            const auto mine = own.Correlator().GetInputSpectrum(lo, hi);
            ASSERT_EQ(got.size(), mine.size());
            ASSERT_EQ(got.size(), std::size_t(hi - lo));
            // Exact equality is intended: the shared path must give the same floats as the
            // filter's own transform, not merely close ones.
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], mine[i]) << i;
        }
        ctx.EndBlock();
    }
}

// With no shared filter to lean on, the spectrum is computed in the detector's own correlator,
// which therefore counts one transform.
TEST(DetectionContext, WithoutRegistrationEachFilterWorksAlone) {
    DetectionContext ctx;
    auto a = DetectorFilter(1969, 5015, 2);
    ctx.BeginBlock();
    const auto filtered = ctx.FilteredInput(*a, Noise(4096, 2));
    EXPECT_EQ(filtered.size(), 4096u);
    ctx.AnalyseInput(*a, filtered, 2);
    EXPECT_FALSE(a->Correlator().IsInputSpectrumEmpty());
    EXPECT_EQ(a->Correlator().FftCount(), 1);
}

// Quiet means that no search is left in the history. At length 8 a search still shows after seven
// blocks but is gone after eight, so one entry fewer than the length survives EndBlock. A block
// without any recorded call adds no entry, which is why a search followed by eight such blocks is
// still remembered.
TEST(DetectionContext, ActivityHistory) {
    struct Case {
        const char* name;
        bool registered;
        std::vector<std::vector<bool>> blocks;  // activity recorded per block
        bool quiet;
    };
    const Case cases[] = {
        // One registration sets the history length to 1: every block leaves it empty again.
        {"registered, searches every block", true, {{true}, {true, false}, {true}}, true},
        {"unregistered, no search", false, {{false}, {false, false}}, true},
        {"unregistered, one search seven blocks back",
         false,
         {{true}, {false}, {false}, {false}, {false}, {false}, {false}},
         false},
        {"unregistered, the search has left the history",
         false,
         {{true}, {false}, {false}, {false}, {false}, {false}, {false}, {false}},
         true},
        {"unregistered, blocks without detector calls",
         false,
         {{true}, {}, {}, {}, {}, {}, {}, {}, {}},
         false},
        {"nothing yet", false, {}, true},
    };
    for (const auto& c : cases) {
        // A fresh context for each case keeps one history from leaking into the next.
        DetectionContext ctx;
        auto a = DetectorFilter(1969, 5015, 2);
        if (c.registered) ctx.Register(2, *a);
        for (const auto& block : c.blocks) {
            ctx.BeginBlock();
            for (bool searched : block)
                ctx.RecordActivity(searched);
            ctx.EndBlock();
        }
        EXPECT_EQ(ctx.IsQuiet(), c.quiet) << c.name;
    }
}

}  // namespace
}  // namespace dsp
