/*
 * Designs windowed low-pass filters and applies them as one resampling stage. A stage keeps its
 * read position as an input frame, a phase between frames and a fraction of a phase, and moves it
 * by a fixed step for each output frame. process() starts a new input block and resume() goes on
 * with the present one; both report whether the input is used up and whether an output block is
 * ready. The last input frames are kept as history, so the filter runs on smoothly across blocks.
 * Filters are shared tables that the stages only point to.
 */
#include "dsp/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace VAV {

namespace {

// Zeroth-order modified Bessel function, for the Kaiser window.
double besselI0(double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 60; ++k) {
        // Each term of the power series follows from the one before, which avoids factorials; the
        // loop ends once a term is too small to change a double sum.
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < 1e-17 * sum) {
            break;
        }
    }
    return sum;
}

// Kaiser-windowed sinc prototype for `phases` phases whose pass band ends at
// `passEdge` of the Nyquist frequency at the stage's rate and whose stop band
// reaches `attenuationDb`; the transition is as narrow as the tap count
// allows (Kaiser's estimate). Taps are normalised to sum to 1.
FilterDescriptor design(int taps, int phases, float passEdge, float transition, float attenuationDb) {
    FilterDescriptor d{};
    const double atten = -attenuationDb;
    // For 750 taps, 24 phases and 71.8 dB this is 63.85 / 10770 * 48, about 0.285. With a pass
    // edge of 0.833, the cut-off falls in the middle of the transition at about 0.976. The
    // transition argument is only recorded in the header.
    const double width = (atten - 7.95) / (14.36 * taps) * 2.0 * phases;  // fraction of Nyquist
    const double cutoff = passEdge + 0.5 * width;                         // fraction of Nyquist
    const double fc = 0.5 * cutoff / phases;                              // cycles per prototype sample
    const double beta = 0.1102 * (atten - 8.7);
    const double centre = 0.5 * (taps - 1);
    const double i0beta = besselI0(beta);
    std::vector<double> h(static_cast<std::size_t>(taps));
    double sum = 0.0;
    for (int n = 0; n < taps; ++n) {
        const double t = n - centre;
        const double x = 2.0 * M_PI * fc * t;
        // The centre falls on a tap only for an odd tap count, and there the limit 2 * fc replaces
        // 0 / 0.
        const double sinc = t == 0.0 ? 2.0 * fc : std::sin(x) / (M_PI * t);
        const double r = t / centre;
        // The max() keeps rounding at the outermost taps from giving a negative square root.
        const double w = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0beta;
        h[static_cast<std::size_t>(n)] = sinc * w;
        sum += sinc * w;
    }
    d.coefficients.resize(static_cast<std::size_t>(taps));
    // Symmetric by construction: fill from both ends with the same value.
    for (int n = 0; n < taps; ++n) {
        const double v =
            0.5 * (h[static_cast<std::size_t>(n)] + h[static_cast<std::size_t>(taps - 1 - n)]) / sum;
        d.coefficients[static_cast<std::size_t>(n)] = static_cast<float>(v);
    }
    d.header[0] = static_cast<float>(taps);
    d.header[1] = static_cast<float>(phases);
    d.header[2] = passEdge;
    d.header[3] = 1.0f;
    d.header[4] = transition;
    d.header[5] = attenuationDb;
    d.header[6] = static_cast<float>(cutoff);
    d.header[7] = attenuationDb;
    return d;
}

// These filters must outlive the kernels, which keep bare pointers into the coefficient vectors.
struct Table {
    FilterDescriptor builtIn = design(700, 8, 0.833333f, 0.009f, -71.8f);
    FilterDescriptor entries[4] = {
        design(750, 24, 0.833333f, 0.009f, -71.80f),
        design(655, 21, 0.833333f, 0.009f, -71.79f),
        design(300, 24, 0.566893f, 0.01f, -71.33f),
        design(260, 21, 0.566893f, 0.01f, -71.33f),
    };
};

const Table& table() {
    static const Table t;  // thread-safe one-time design
    return t;
}

}  // namespace

const FilterDescriptor* filterTableEntry(int index) noexcept {
    // Only 12 to 15 name a filter. A null result tells the caller to keep the present one.
    if (index < 12 || index > 15) {
        return nullptr;
    }
    return &table().entries[index - 12];
}

const FilterDescriptor& builtInPrototype() noexcept {
    return table().builtIn;
}

CResamplerKernel::CResamplerKernel() {
    restoreDefaults();
}

void CResamplerKernel::setBlockSize(int frames) {
    // This frees and clears all buffers, so a change of block size drops the history and pending
    // output.
    blockSize_ = std::max(1, frames);
    reallocate(false);
}

void CResamplerKernel::attachPull(CEvent* controller) {
    // A stage has one controller, for pulling or for pushing, so setting one clears the other.
    pullController_ = controller;
    pushController_ = nullptr;
}

void CResamplerKernel::attachPush(CEvent* controller) {
    pushController_ = controller;
    pullController_ = nullptr;
}

void CResamplerKernel::pullUntilFull() {
    while ((flags_ & kFull) == 0 && controller() != nullptr) {
        // The counter shows whether the controller really called process() during the event.
        // Without this check, a controller with nothing to give would keep the loop running for
        // ever.
        const unsigned before = processCalls_;
        controller()->onEvent(id_);
        if (processCalls_ == before) {
            return;  // the controller had no block for us
        }
    }
}

void CResamplerKernel::pushWhileFull() {
    while ((flags_ & kFull) != 0 && controller() != nullptr) {
        // Only resume() clears the full flag, or a new process() replaces it, so an unchanged
        // count means that the output is still waiting.
        const unsigned before = resumeCalls_;
        controller()->onEvent(id_);
        if (resumeCalls_ == before) {
            return;  // nobody took the output
        }
    }
}

float* CResamplerKernel::inputBuffer() {
    // Waiting output is offered first, since the process() call that follows the caller's write
    // starts filling output_ from the beginning.
    pushWhileFull();
    return input_.data();
}

float* CResamplerKernel::output(int& frames) {
    pullUntilFull();
    // A pull that got no block leaves nothing to take.
    frames = (flags_ & kFull) != 0 ? outputCount_ : 0;
    return output_.data();
}

void CResamplerKernel::restoreDefaults() {
    pullController_ = nullptr;
    pushController_ = nullptr;
    blockSize_ = 32;
    channels_ = 2;
    const auto& proto = builtInPrototype();
    coefficients_ = proto.coefficients.data();
    taps_ = proto.taps();
    phases_ = proto.phases();
    // The buffer sizes depend on the tap count, block size and channels set above, so those must
    // come first.
    reallocate(false);
    recompute();
    mode_ = 11;
    ratio_ = 1.0;
    recompute();
    extraDelay_ = 0;
    reset();
}

void CResamplerKernel::reset() {
    // Starts as if a block had just been used up, so the stage asks for input first. Ratio, mode
    // and filter are kept.
    flags_ = kConsumed;
    inputIndex_ = 0;
    phase_ = 0;
    fraction_ = 0.0;
    produced_ = 0;
    inputFrames_ = 0;
    std::fill(input_.begin(), input_.end(), 0.0f);
    std::fill(output_.begin(), output_.end(), 0.0f);
    std::fill(history_.begin(), history_.end(), 0.0f);
    // Freed buffers hold no frames.
    outputCount_ = output_.empty() ? 0 : blockSize_;
}

void CResamplerKernel::setChannels(int channels) {
    channels_ = std::max(1, channels);
    reallocate(false);
}

void CResamplerKernel::setInterpolationMode(int mode) {
    mode_ = mode;
    recompute();
}

void CResamplerKernel::setRatio(double ratio) {
    // A ratio of zero or less would break the step calculation, so it counts as 1.0. Buffers and
    // history are kept, which allows changes between blocks.
    ratio_ = ratio > 0.0 ? ratio : 1.0;
    recompute();
}

void CResamplerKernel::setFilter(const FilterDescriptor& filter) {
    // Only the pointer is stored, so the descriptor must outlive its use here. The history length
    // depends on the tap count, hence the new buffers.
    coefficients_ = filter.coefficients.data();
    taps_ = filter.taps();
    phases_ = filter.phases();
    reallocate(false);
    recompute();
}

float CResamplerKernel::delay(bool inOutputFrames) const {
    // Half the filter length, converted from prototype samples to input frames: 750 taps at 24
    // phases give 374.5 / 24, about 15.6 frames.
    const auto d = static_cast<float>((taps_ - 1) * 0.5 / a_ + extraDelay_);
    return inOutputFrames ? static_cast<float>(d * ratio_) : d;
}

float CResamplerKernel::cost() const {
    // Modes 11, 12 and 13 evaluate two, three and four phases per output frame; the others count
    // as one.
    const int factor = mode_ == 11 ? 2 : mode_ == 12 ? 3 : mode_ == 13 ? 4 : 1;
    return static_cast<float>(taps_) / static_cast<float>(phases_) * static_cast<float>(factor);
}

void CResamplerKernel::reallocate(bool keep) {
    for (auto* v :
         {&scratch_[0], &scratch_[1], &scratch_[2], &scratch_[3], &result_, &history_, &input_, &output_}) {
        // Swapping with an empty vector really releases the memory, which clear() need not do.
        // With keep set, the buffers stay empty and process() reports an empty block.
        std::vector<float>().swap(*v);
    }
    // The spare frames cover reads that start before the current block or reach back to an earlier
    // phase.
    historyLength_ = taps_ + 2;
    if (!keep) {
        const auto ch = static_cast<std::size_t>(channels_);
        for (auto& s : scratch_) {
            s.assign(ch, 0.0f);
        }
        result_.assign(ch, 0.0f);
        history_.assign(static_cast<std::size_t>(historyLength_) * ch, 0.0f);
        input_.assign(static_cast<std::size_t>(blockSize_) * ch, 0.0f);
        output_.assign(static_cast<std::size_t>(blockSize_) * ch, 0.0f);
    }
    reset();
}

void CResamplerKernel::recompute() {
    // Downsampling stretches the prototype over fewer phases, which lowers
    // its cut-off by the ratio.
    const int a = std::max(1, std::min(phases_, static_cast<int>(std::floor(phases_ * ratio_ * 1.002))));
    if (a != a_ && a_ > 0) {
        // The position is carried over at the same point in time: phase 12 of 24 becomes phase 8
        // of 16. The limit below catches rounding that would reach the next frame.
        const double p = (phase_ + fraction_) / a_ * a;
        phase_ = static_cast<int>(std::floor(p));
        fraction_ = p - std::floor(p);
        if (phase_ >= a) {
            phase_ = a - 1;
            fraction_ = 0.999999;
        }
    }
    a_ = a;
    // The step per output frame is split into whole input frames, whole phases and a fraction. At
    // 24 phases, 44100 to 48000 Hz gives 22.05: 0 frames, 22 phases and 0.05.
    const double step = a_ / ratio_;
    intAdvance_ = static_cast<int>(std::floor(step)) / a_;
    phaseInc_ = static_cast<int>(std::floor(step - static_cast<double>(intAdvance_) * a_));
    fracInc_ = step - static_cast<double>(intAdvance_) * a_ - phaseInc_;
    // Mode 1 has no fraction, so the step is rounded to whole phases. It is exact for ratios such
    // as 24/21, where 24 phases give a step of 21.
    if (mode_ == 1) {
        if (fracInc_ > 0.5) {
            phaseInc_ += 1;
            if (phaseInc_ >= a_) {
                phaseInc_ = 0;
                intAdvance_ += 1;
            }
        }
        fracInc_ = 0.0;
        fraction_ = 0.0;
    }
    // The taps rarely divide evenly among the phases: 750 over 24 gives 32 taps to phases 0 to 5
    // and 31 to the others.
    tapsPerPhase_ = (taps_ - 1) / a_ + 1;
    lastFullPhase_ = (taps_ - 1) % a_;
}

float CResamplerKernel::frame(int index, int channel, const float* in) const noexcept {
    const auto ch = static_cast<std::size_t>(channels_);
    if (index < 0) {
        // Earlier blocks: the history's last frames, oldest first.
        return history_[static_cast<std::size_t>(historyLength_ + index) * ch +
                        static_cast<std::size_t>(channel)];
    }
    return in[static_cast<std::size_t>(index) * ch + static_cast<std::size_t>(channel)];
}

void CResamplerKernel::evaluate(int i, int p, const float* in, float* result) const {
    // Interpolation asks for phases just outside 0..a_ - 1, which belong to the neighbouring input
    // frame.
    while (p >= a_) {
        p -= a_;
        i += 1;
    }
    while (p < 0) {
        p += a_;
        i -= 1;
    }
    // The newest frame i always meets coefficient taps_ - 1 - p. With 750 taps and 24 phases, p =
    // 6 starts at 23 and runs over 31 taps up to 23 + 30 * 24 = 743.
    const int n = tapsPerPhase_ - (p > lastFullPhase_ ? 1 : 0);
    int c0 = lastFullPhase_ - p;
    if (c0 < 0) {
        c0 += a_;
    }
    const int first = i - n + 1;
    for (int c = 0; c < channels_; ++c) {
        float acc = 0.0f;
        for (int k = 0; k < n; ++k) {
            acc += coefficients_[c0 + k * a_] * frame(first + k, c, in);
        }
        result[c] = acc;
    }
}

int CResamplerKernel::filter(const float* in, int m) {
    const auto ch = static_cast<std::size_t>(channels_);
    int flags = 0;
    // Filtering stops before the last phase of the last frame, because interpolating there would
    // need phase p + 1, which belongs to the next block.
    if (m > 0 && phase_ + a_ * inputIndex_ < a_ * m - 1) {
        float* e0 = scratch_[0].data();
        float* e1 = scratch_[1].data();
        float* e2 = scratch_[2].data();
        float* e3 = scratch_[3].data();
        float* r = result_.data();
        while ((inputIndex_ < m - 1 || phase_ < a_ - 1) && inputIndex_ < m && produced_ < blockSize_) {
            const double h = fraction_;
            const int i = inputIndex_;
            const int p = phase_;
            switch (mode_) {
                case 1:
                case 2:
                    evaluate(i, p, in, r);
                    break;
                case 10:
                    // Uses the nearest phase, at the cost of a single evaluation.
                    evaluate(i, h >= 0.5 ? p + 1 : p, in, r);
                    break;
                case 11:
                    evaluate(i, p, in, e0);
                    evaluate(i, p + 1, in, e1);
                    for (std::size_t c = 0; c < ch; ++c) {
                        r[c] = static_cast<float>((1.0 - h) * e0[c] + h * e1[c]);
                    }
                    break;
                case 12:
                    evaluate(i, p - 1, in, e0);
                    evaluate(i, p, in, e1);
                    evaluate(i, p + 1, in, e2);
                    for (std::size_t c = 0; c < ch; ++c) {
                        // Quadratic B-spline weights over three phases; they sum to 1 for any h.
                        r[c] = static_cast<float>(0.5 * (1.0 - h) * (1.0 - h) * e0[c] +
                                                  (h + 0.5 - h * h) * e1[c] + 0.5 * h * h * e2[c]);
                    }
                    break;
                case 13: {
                    evaluate(i, p - 2, in, e0);
                    evaluate(i, p - 1, in, e1);
                    evaluate(i, p, in, e2);
                    evaluate(i, p + 1, in, e3);
                    const double g = 1.0 - h;
                    // Cubic B-spline weights, which also sum to 1. The phases run from p - 2 to p
                    // + 1, so even this mode stays within the limit of the loop.
                    const double w0 = g * g * g / 6.0;
                    const double w1 = (2.0 - h) * (2.0 - h) * (2.0 - h) / 6.0 - (2.0 / 3.0) * g * g * g;
                    const double w2 = (h + 1.0) * (h + 1.0) * (h + 1.0) / 6.0 - (2.0 / 3.0) * h * h * h;
                    const double w3 = h * h * h / 6.0;
                    for (std::size_t c = 0; c < ch; ++c) {
                        r[c] = static_cast<float>(w0 * e0[c] + w1 * e1[c] + w2 * e2[c] + w3 * e3[c]);
                    }
                    break;
                }
                default:
                    // An unknown mode writes silence, while the position still advances.
                    std::fill(r, r + ch, 0.0f);
                    break;
            }
            // The polyphase decomposition's gain.
            float* out = output_.data() + static_cast<std::size_t>(produced_) * ch;
            for (std::size_t c = 0; c < ch; ++c) {
                // The whole prototype sums to 1, so one phase sums to about 1 / a_; this brings
                // the level back to unity.
                out[c] = static_cast<float>(a_) * r[c];
            }
            ++produced_;
            inputIndex_ += intAdvance_;
            phase_ += phaseInc_;
            if (mode_ != 1) {
                fraction_ += fracInc_;
                if (fraction_ >= 1.0) {
                    phase_ += 1;
                    fraction_ -= 1.0;
                }
            }
            while (phase_ >= a_) {
                phase_ -= a_;
                inputIndex_ += 1;
            }
        }
    }
    if ((inputIndex_ >= m - 1 && phase_ >= a_ - 1) || inputIndex_ >= m) {
        // The position becomes relative to the next block. It can be -1 when the loop stopped at
        // the last phase, and that frame is then read from the history.
        inputIndex_ -= m;
        const auto h = static_cast<std::size_t>(historyLength_);
        const auto mm = static_cast<std::size_t>(std::max(0, m));
        // A block at least as long as the history replaces it; a shorter one slides the old frames
        // down first. With 752 history frames and a block of 256, the newest 496 are kept.
        if (mm >= h) {
            std::memcpy(history_.data(), in + (mm - h) * ch, h * ch * sizeof(float));
        } else if (mm > 0) {
            std::memmove(history_.data(), history_.data() + mm * ch, (h - mm) * ch * sizeof(float));
            std::memcpy(history_.data() + (h - mm) * ch, in, mm * ch * sizeof(float));
        }
        flags |= kConsumed;
    }
    // An empty input block forces out a partly filled output, possibly of zero frames. This is how
    // the end of the input travels through a chain.
    if (produced_ >= blockSize_ || m == 0) {
        outputCount_ = produced_;
        produced_ = 0;
        flags |= kFull;
    }
    return flags;
}

int CResamplerKernel::process(int frames) {
    ++processCalls_;
    if (output_.empty()) {
        // Buffers freed: nothing to filter into; report an empty block.
        inputFrames_ = 0;
        flags_ = kConsumed | kFull;
        return flags_;
    }
    inputFrames_ = frames < 0 ? blockSize_ : std::min(frames, blockSize_);
    flags_ = filter(input_.data(), inputFrames_);
    return flags_;
}

int CResamplerKernel::resume() {
    ++resumeCalls_;
    // Taking the output frees its buffer. If input remains, filtering goes on at once and
    // overwrites it, so callers must copy the block before calling this.
    flags_ &= ~kFull;
    if ((flags_ & kConsumed) == 0) {
        flags_ = filter(input_.data(), inputFrames_);
    }
    return flags_;
}

}  // namespace VAV
