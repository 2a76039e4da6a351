#include "dsp/overmarker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using dsp::ChannelState;
using dsp::DetectionStage;
using dsp::Detector;
using dsp::EmbInfo;
using dsp::Overmarker;

constexpr float kRate = 48000.0f;

// One layer with a detector; no pilot, no hole filling, so that an unmarked
// block passes analysis and resynthesis unchanged.
BandParams detectorBand() {
    BandParams b;
    b.effectiveQuality = 9.0f;
    b.bandLow = 1000.0f;
    b.bandHigh = 10000.0f;
    b.blockLength = 16384;
    b.rateFlag = 1;
    b.detectionWindow = 4096;
    b.detectionHop = 2048;
    return b;
}

// The detector's syncing flag is its own; the test sets it as a lock would.
struct SyncingFlag : Detector {
    static constexpr auto member = &SyncingFlag::SyncingOnGoing;
};

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (auto& x : v) {
        x = d(gen);
    }
    return v;
}

// A channel of a core with a detector that is set up and ready, marking off.
struct Marking {
    BandParams band = detectorBand();
    ChannelState state{kRate, band};
    DetectionStage stage;
    EmbInfo emb;
    Overmarker marker;
    Detector* det = nullptr;

    Marking() {
        stage.CreateDetector(dsp::SelectDecimation(kRate, band.bandHigh, band.rateFlag), false, band, 0, 0, 0,
                             1);
        stage.SetUp(band, kRate);
        det = stage.ActiveDetector();
        emb.addLayer(2 * 32, 214, 32, band.effectiveQuality, 214, 21, 214, true, false, band);
        emb.markingEnabled = 0;
        // Ready once its buffer (at the full rate) holds a window of decimated samples.
        det->UpdateReady(
            std::vector<float>(static_cast<std::size_t>(det->Window() * det->GetDecimation()), 0.0f));
        det->SetEventPending(false);  // as after the core handled the set-up's event
    }

    void lockAt(std::int32_t phase, bool syncing) {
        (det->*SyncingFlag::member) = syncing;
        det->offset_refined = phase;
    }

    bool markNew(std::vector<float>& block, std::int32_t& advance, std::string& debug) {
        std::ostringstream out;
        const bool done = marker.markNew(state, stage, emb, {0, -1}, advance, block.data(), &out, true, 1, 0);
        debug = out.str();
        return done;
    }
};

void expectSamples(const float* got, const float* want, std::size_t n, const char* what) {
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_NEAR(got[i], want[i], 2e-6f) << what << " sample " << i;
    }
}

// A detector phase o moves the marking grid onto the detected one: back by
// 512 - o samples when that many marked samples are waiting (they are
// analysed again), otherwise forward by o (those samples pass unmarked).
// Either way the output stream goes on without a gap or a repeat.
TEST(OvermarkerGridShift, BackwardWhenMarkedSamplesWaitForwardOtherwise) {
    const auto old = noise(512, 1);   // input the last frame left in lastIn
    const auto done = noise(512, 2);  // marked samples waiting in doneBuffer
    const auto fresh = noise(512, 3);

    {
        Marking m;
        m.lockAt(100, true);
        m.state.lastIn = old;
        m.state.doneBuffer = done;
        m.state.lastMarked.assign(512, 0.25f);
        std::vector<float> block = fresh;
        std::int32_t advance = -1;
        std::string debug;
        ASSERT_TRUE(m.markNew(block, advance, debug)) << debug;
        EXPECT_NE(debug.find(" Skipping -412"), std::string::npos) << debug;
        EXPECT_EQ(debug.find(" Skipping +"), std::string::npos) << debug;
        EXPECT_NE(debug.find(" lastMarked isEmpty"), std::string::npos)
            << "a shift forgets the last frame's half";
        EXPECT_EQ(advance, 100);
        EXPECT_TRUE(m.det->GetEventPending());
        // The 100 samples that stayed, then the 412 moved back, analysed again.
        expectSamples(block.data(), done.data(), 512, "backward");
        // The frame started 412 samples early: it took only 100 of the old input.
        ASSERT_EQ(m.state.doneBuffer.size(), 100u);
        expectSamples(m.state.doneBuffer.data(), old.data(), 100, "backward, next out");
        ASSERT_EQ(m.state.lastIn.size(), 412u + 512u);
        EXPECT_EQ(m.state.lastIn.front(), old[100]);
        EXPECT_EQ(m.state.lastIn.back(), fresh.back());
    }
    {
        Marking m;
        m.lockAt(100, true);
        m.state.lastIn = old;
        std::vector<float> block = fresh;
        std::int32_t advance = -1;
        std::string debug;
        EXPECT_FALSE(m.markNew(block, advance, debug)) << "less than a block is marked or passed";
        EXPECT_NE(debug.find(" Skipping +100"), std::string::npos) << debug;
        EXPECT_EQ(advance, 612);
        EXPECT_EQ(block, fresh) << "a call that returns nothing leaves the samples";
        EXPECT_EQ(m.state.doneBuffer, std::vector<float>(old.begin(), old.begin() + 100))
            << "passed unmarked";
        EXPECT_EQ(m.state.lastIn.size(), 412u + 512u);

        // The grid holds: the next block completes the frame after the skipped samples.
        m.lockAt(100, false);
        const auto next = noise(512, 4);
        block = next;
        ASSERT_TRUE(m.markNew(block, advance, debug));
        EXPECT_EQ(advance, 512);
        expectSamples(block.data(), old.data(), 512, "forward");
    }
}

TEST(OvermarkerGridShift, NoShiftWithoutSyncingOrAtPhaseZero) {
    struct Case {
        const char* what;
        std::int32_t phase;
        bool syncing;
    };
    const Case cases[] = {{"phase 0", 0, true}, {"not syncing", 100, false}};
    const auto old = noise(512, 5);
    const auto done = noise(512, 6);
    for (const auto& c : cases) {
        Marking m;
        m.lockAt(c.phase, c.syncing);
        m.state.lastIn = old;
        m.state.doneBuffer = done;
        std::vector<float> block = noise(512, 7);
        std::int32_t advance = -1;
        std::string debug;
        ASSERT_TRUE(m.markNew(block, advance, debug)) << c.what;
        EXPECT_EQ(debug.find(" Skipping"), std::string::npos) << c.what;
        EXPECT_EQ(advance, 512) << c.what;
        EXPECT_FALSE(m.det->GetEventPending()) << c.what;
        EXPECT_EQ(block, done) << c.what;
    }
}

}  // namespace
