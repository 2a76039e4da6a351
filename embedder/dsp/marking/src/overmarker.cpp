/*
 * Runs the block-by-block marking of one channel: new samples queue up, a frame is transformed,
 * changed within perceptual limits and overlap-added into an output queue. Detection results
 * decide which slots are written, and can shift the frame grid so that it lines up with a mark
 * already in the signal. The per-channel state carries the input queue, the output queue, the
 * overlap tail and the symbol histories between calls. The queues and histories advance together,
 * so the front symbol pair belongs to the front input block.
 */
#include "dsp/overmarker.h"

#include <algorithm>
#include <cmath>

namespace dsp {

namespace {

// Ends the debug line of a call also when the call throws.
struct DebugLine {
    std::ostream* out;
    ~DebugLine() {
        if (out != nullptr) {
            *out << '\n';
        }
    }
};

// Clamps n to the size, so asking for more than is there empties the vector.
void eraseFront(std::vector<float>& v, std::size_t n) {
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
}

}  // namespace

// Returns true when a finished block has replaced the contents of samples. On false samples is
// unchanged, and if the queue or the detector was not ready, sampleAdvance is unchanged as well.
bool Overmarker::markNew(ChannelState& state, DetectionStage& stage, EmbInfo& emb, EmbInfo::SymbolPair pair,
                         std::int32_t& sampleAdvance, float* samples, std::ostream* debug, bool mark,
                         std::int32_t channelCount, std::int32_t layer) {
    DebugLine line{debug};
    Detector* det = stage.ActiveDetector();
    const bool active = stage.Active();
    const bool configured = stage.Configured();
    const std::size_t slots = emb.slotCount();
    const bool syncing = det != nullptr && det->GetSyncingState();
    pairs_.assign(slots, EmbInfo::SymbolPair{0, -1});
    state.detectedLayer = (active && det != nullptr) ? det->GetLayerToWatermark() : 0;

    state.lastIn.insert(state.lastIn.end(), samples, samples + kBlock);
    state.appendHistory(pair, layer);

    // Bit j stands for slot j, hence the bound of 32 in the loops over slots.
    std::uint32_t mask = 0;
    if (emb.markingEnabled != 0 && mark) {
        for (std::size_t j = 0; j < slots && j < 32; ++j) {
            if (emb.slotIsMain[j]) {
                // The oldest pair is used because the frame about to be processed starts at the
                // oldest queued input.
                pairs_[j] = state.blockHistory.front();
                mask |= 1u << j;
            }
        }
    }

    const bool ready =
        state.lastIn.size() >= static_cast<std::size_t>(kFrame) && (det == nullptr || det->IsReady());
    if (debug != nullptr) {
        *debug << " lastIn: " << state.lastIn.size();
    }
    if (!ready) {
        return false;
    }

    if (state.peakGateOn != 0) {
        float peak = 0.0f;
        for (int k = 0; k < kBlock; ++k) {
            // Looks at the front block of the queue, the one due for output next, not at the block
            // that has just arrived.
            peak = std::max(peak, std::fabs(state.lastIn[static_cast<std::size_t>(k)]));
        }
        state.peakVerdict(state.peakLevel > peak);
    }

    sampleAdvance = kBlock;
    // With marking off, the grid still follows the detector if it handles more than one layer.
    const bool follow = syncing && (mark || det->GetLayerCount() > 1);
    if (follow) {
        const std::int32_t o = det->GetPhase();
        if (o > 0) {
            // A phase of o can be met by stepping back kBlock - o samples or forward o. Were
            // kBlock 512 and o 500, stepping back would return 12 samples and advance by 500, and
            // stepping forward would advance by 1012. Back is chosen when the output queue holds
            // more than enough samples.
            const auto back = static_cast<std::size_t>(kBlock - o);
            if (back < state.doneBuffer.size()) {
                if (debug != nullptr) {
                    *debug << " Skipping -" << back;
                }
                sampleAdvance = o;
                // Finished output becomes input again, so these samples pass through the transform
                // a second time. They must be copied before the resize below drops them.
                state.lastIn.insert(state.lastIn.begin(),
                                    state.doneBuffer.end() - static_cast<std::ptrdiff_t>(back),
                                    state.doneBuffer.end());
                state.doneBuffer.resize(state.doneBuffer.size() - back);
            } else {
                if (debug != nullptr) {
                    *debug << " Skipping +" << o;
                }
                sampleAdvance = kBlock + o;
                const auto n = std::min(static_cast<std::size_t>(o), state.lastIn.size());
                // The skipped samples go to the output unprocessed, which keeps the stream free of
                // gaps.
                state.doneBuffer.insert(state.doneBuffer.end(), state.lastIn.begin(),
                                        state.lastIn.begin() + static_cast<std::ptrdiff_t>(n));
                eraseFront(state.lastIn, n);
            }
            // The stored overlap tail belongs to the old grid; once it is empty, blockStep
            // rebuilds it from the input.
            state.clearLastMarked();
            if (configured) {
                det->SetEventPending(true);
            }
        }
    }

    // The detection stage's per-layer lists (one layer).
    present_.clear();
    if (configured && det != nullptr) {
        present_.push_back(det->TestIsValid());
    }
    const DetectionStage::MarkingInfo info = stage.GetMarkingInfo();
    sync_.assign(1, EmbInfo::SymbolPair{info.sync.idToErase, info.sync.candidateId});
    polarity_.assign(1, info.sync.IsPeakPositive);
    levels_.assign(1, info.probaEmbedAtLeastQ7);

    if (follow) {
        const auto len = static_cast<std::int32_t>(emb.carrierLength);
        for (std::size_t j = 0; j < slots && j < 32; ++j) {
            if (emb.slotIsMain[j]) {
                // Main slots already hold their pair from the history; this loop serves the slots
                // that follow a detected layer.
                continue;
            }
            const auto l = static_cast<std::size_t>(emb.slotLayer[j]);
            if (l >= sync_.size()) {
                continue;
            }
            const auto [first, second] = sync_[l];
            if (l < present_.size() && present_[l]) {
                mask |= 1u << j;
                // Ids are scaled by the carrier length, and -1 in the second place means there is
                // no second symbol.
                pairs_[j] = {first * len, emb.dualRate != 0 ? second * len : -1};
            } else if (emb.dualRate != 0 && second != -1) {
                // Stores the second id without setting the mask bit, so the slot is not enabled
                // here.
                pairs_[j].second = second * len;
            }
        }
    }

    const bool presence = active && det != nullptr && det->IsWatermarkPresent();
    int m = 1;
    int o = 0;
    if (det != nullptr && det->GetLayerCount() > 1) {
        const bool nowPresence = det->GetWatermarkNowPresence();
        const bool nowPayload = det->GetWatermarkNowPayload();
        // An active multi-layer detector that asks for neither presence nor payload silences every
        // slot for this block.
        if (active && !nowPresence && !nowPayload) {
            mask = 0;
            m = 0;
        } else {
            m = active ? (nowPresence ? 1 : 0) : 1;
            const bool sameLayer = state.oldestLayer() == state.detectedLayer;
            // Example: active, detectedLayer 1 and oldestLayer 1 give o = 1 while payload is due
            // and 0 otherwise. With detectedLayer 0 the payload state does not matter.
            o = (sameLayer && !(active && !nowPayload && state.detectedLayer != 0)) ? 1 : 0;
        }
    }

    if (debug != nullptr) {
        for (const auto& p : pairs_) {
            *debug << " Marking with " << p.first;
        }
    }

    // A forward grid shift can leave less than a frame of input; the frame
    // waits for the next block rather than read past the buffer.
    if (state.lastIn.size() >= static_cast<std::size_t>(kFrame)) {
        blockStep(state, emb, channelCount, mask, presence, m, o, debug);
    }

    if (debug != nullptr) {
        *debug << " doneBuffer: " << state.doneBuffer.size();
    }
    // Checked even when no frame was processed, since a forward shift can fill the queue by
    // itself.
    if (state.doneBuffer.size() >= static_cast<std::size_t>(kBlock)) {
        std::copy_n(state.doneBuffer.begin(), kBlock, samples);
        eraseFront(state.doneBuffer, kBlock);
        return true;
    }
    return false;
}

// Needs a full frame at the front of lastIn. Appends one block to doneBuffer, then drops one input
// block and one entry of each history, which keeps them in step.
void Overmarker::blockStep(ChannelState& state, EmbInfo& emb, std::int32_t channelCount, std::uint32_t mask,
                           bool presence, int m, int o, std::ostream* debug) {
    const float q = state.psycho.quality;
    gains_.assign(state.slotGains.size(), 0.0f);
    auto* spectrumFloats = reinterpret_cast<float*>(state.spectrum.data());
    state.frame.forward(state.lastIn.data(), spectrumFloats);
    // Yields the per-bin limits for embed and the thresholds for the pilot, so it must run before
    // both.
    const std::vector<float>& limits =
        state.psycho.calcSpec(state.spectrum.data(), channelCount, thresholds_);

    float c = 0.0f;
    if (state.contentGainOn != 0) {
        state.classifier.update(state.spectrum.data());
        c = state.classifier.smoothedGain(state.classifier.classify());
    }

    for (std::size_t i = 0; i < gains_.size(); ++i) {
        // A slot gain of 0 becomes minus infinity dB and comes back as 0 from the power below.
        float u = 20.0f * std::log10(state.slotGains[i]);
        const bool erasing = i < emb.slotIsMain.size() && !emb.slotIsMain[i];
        if (erasing) {
            // Cut of up to 3 dB that fades out as quality rises. At u = 0, a q of 6 gives v = 1
            // and the full 3 dB, 7 gives 0.238 and about 0.7 dB, and 7.5 gives none.
            const float v = std::clamp((u / 3.0f - q) * 0.7619f + 5.5714f, 0.0f, 1.0f);
            u -= 3.0f * v;
            if (!levels_.empty() && i < emb.slotLayer.size()) {
                const auto l = static_cast<std::size_t>(emb.slotLayer[i]);
                u += l < levels_.size() ? levels_[l] : 0.0f;
            }
        }
        // The content gain adds a factor of 1 + c / 2: nothing at c = 0, about 3.5 dB at c = 1.
        gains_[i] = std::pow(10.0f, (20.0f * std::log10(c / 2.0f + 1.0f) + u) / 20.0f);
    }

    if (state.markingAllowed != 0) {
        emb.embed(polarity_, gains_, q, pairs_, mask, state.spectrum.data(), limits, presence, m, o);
    }

    // The spectrum is this block's own: the transform may use it up.
    state.frame.inverseConsuming(spectrumFloats, state.timeBuffer.data());
    if (state.pilotOn != 0) {
        // Called even when nothing is to be added, because apply also advances the tone's frame
        // counters.
        state.pilot.apply(state.timeBuffer.data(), thresholds_,
                          !presence && state.markingAllowed != 0 && mask != 0);
    }

    const std::vector<float>& w = state.frame.window();
    if (state.lastMarked.empty()) {
        if (debug != nullptr) {
            *debug << " lastMarked isEmpty";
        }
        state.lastMarked.resize(kBlock);
        for (int k = 0; k < kBlock; ++k) {
            const float wk = w[static_cast<std::size_t>(kBlock + k)];
            // Stands in for the missing tail of a previous frame: the input under the falling half
            // of the window, squared because the window counts once before and once after the
            // transform.
            state.lastMarked[static_cast<std::size_t>(k)] =
                wk * wk * state.lastIn[static_cast<std::size_t>(k)];
        }
    }
    for (int k = 0; k < kBlock; ++k) {
        state.doneBuffer.push_back(state.lastMarked[static_cast<std::size_t>(k)] +
                                   state.timeBuffer[static_cast<std::size_t>(k)]);
    }
    // The second half waits for the next frame, whose first half completes it.
    state.lastMarked.assign(state.timeBuffer.begin() + kBlock, state.timeBuffer.end());

    eraseFront(state.lastIn, kBlock);
    if (!state.blockHistory.empty()) {
        state.blockHistory.erase(state.blockHistory.begin());
    }
    if (!state.layerHistory.empty()) {
        state.layerHistory.erase(state.layerHistory.begin());
    }
}

}  // namespace dsp
