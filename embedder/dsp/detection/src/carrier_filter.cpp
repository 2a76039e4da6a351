/*
 * Reduces signals to the phase of one frequency band and builds reference signals of the same kind
 * for a correlator. Both paths work on frames that overlap by half: each spectrum is cut to the
 * band, its bins are set to unit magnitude, and the inverse transforms are added up at half-frame
 * steps. Filtering remembers the input and output frames of the previous call, so a frame seen
 * again is copied instead of transformed. References are built, added and then finalised in that
 * order, since finalising turns the pending samples into spectra. Filtering and reference building
 * share the synthesis frame and scratch buffers, and each sets them up for itself.
 */
#include "dsp/carrier_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace dsp {

CarrierFilter::CarrierFilter(std::int32_t n, double fLo, double fHi, std::int32_t d, std::int32_t lowBin,
                             std::int32_t highBin, std::int32_t d2, std::int32_t l)
    : lowBin_(lowBin),
      highBin_(highBin),
      n_(n),
      correlator_(std::make_unique<CircCorrelator>(n, fLo, fHi, 0, d * n, d, d2, l)),
      d_(d) {}

CarrierFilter::~CarrierFilter() = default;

// Clears the bins outside [lowBin_, highBin_) and divides those inside by their magnitude, so
// strong and weak bins count alike. A bin of 0 stays 0, which avoids dividing by it.
void CarrierFilter::BandPhaseOnly(std::span<cfloat> spectrum, bool ramp) const {
    const auto n = static_cast<std::int64_t>(spectrum.size());
    const std::int64_t lo = std::clamp<std::int64_t>(lowBin_, 0, n);
    const std::int64_t hi = std::clamp<std::int64_t>(highBin_, lo, n);
    std::fill(spectrum.begin(), spectrum.begin() + lo, cfloat{});
    std::fill(spectrum.begin() + hi, spectrum.end(), cfloat{});
    for (std::int64_t k = lo; k < hi; ++k) {
        const float re = spectrum[static_cast<std::size_t>(k)].real();
        const float im = spectrum[static_cast<std::size_t>(k)].imag();
        const float mag = std::sqrt(re * re + im * im);
        if (mag > 0.0f) spectrum[static_cast<std::size_t>(k)] = {re / mag, im / mag};
    }
    if (ramp && lowBin_ < highBin_) {
        // Weights k / S add up to 1 over the band.
        const double s =
            (static_cast<double>(highBin_) * (highBin_ - 1) - static_cast<double>(lowBin_) * (lowBin_ - 1)) /
            2.0;
        for (std::int64_t k = lo; k < hi; ++k) {
            const float w = static_cast<float>(static_cast<double>(k) / s);
            spectrum[static_cast<std::size_t>(k)] *= w;
        }
    }
}

// The rates of input and output are chosen separately: b and c are their decimation factors, and a
// frame advances by h samples in the input but by hs in the output.
void CarrierFilter::Filter(std::vector<float>& out, std::span<const float> in, bool decimatedIn,
                           bool decimatedOut) {
    const std::int32_t b = decimatedIn ? d_ : 1;
    const std::int32_t c = decimatedOut ? d_ : 1;
    replaceFrame(analysis_, b);
    replaceFrame(synthesis_, c);
    const std::int64_t t = static_cast<std::int64_t>(in.size());
    const std::int32_t L = WindowedFftFrame::frameLength(b);
    const std::int32_t h = L / 2;
    const std::int32_t Ls = WindowedFftFrame::frameLength(c);
    const std::int32_t hs = Ls / 2;
    // Counts the whole frames at half-frame steps: t / L start at multiples of L, (t - h) / L
    // start half a frame later. With L = 8 and t = 20 that is 2 + 2 = 4 frames, starting at 0, 4,
    // 8 and 12.
    const std::int64_t frames = (t - h) / L + t / L;
    const auto size = static_cast<std::size_t>(static_cast<float>(L) * static_cast<float>(frames + 1) / 2.0f *
                                               (static_cast<float>(b) / static_cast<float>(c)));
    out.assign(size, 0.0f);

    // Spectrum as analysed (h + 1 bins), cut to (h + 1) / c + 1 bins at full-rate input, and always
    // wide enough for the synthesis transform (Ls / 2 + 1 bins); missing bins are 0.
    const std::size_t analysed = static_cast<std::size_t>(h + 1);
    // Keeping fewer bins is what lowers the rate: h = 1024 and c = 4 keep 1025 / 4 + 1 = 257 bins.
    // For c = 1 this is h + 2, one more than was analysed, which is why FilterFrame zero-fills the
    // gap.
    const std::size_t kept = decimatedIn ? analysed : static_cast<std::size_t>((h + 1) / c + 1);
    const std::size_t synthBins = static_cast<std::size_t>(hs + 1);
    frameIn_.resize(static_cast<std::size_t>(L));
    // Two floats for each complex bin.
    spectrum_.resize(2 * std::max({analysed, kept, synthBins}));
    frameOut_.resize(static_cast<std::size_t>(Ls));
    const auto frameCount = static_cast<std::size_t>(std::max<std::int64_t>(frames, 0));
    next_.b = b;
    next_.c = c;
    next_.lowBin = lowBin_;
    next_.highBin = highBin_;
    next_.kept = kept;
    next_.count = frameCount;
    // The buffers only grow; next_.count, not their size, tells how many frames are valid.
    next_.in.resize(std::max(next_.in.size(), frameCount * frameIn_.size()));
    next_.out.resize(std::max(next_.out.size(), frameCount * frameOut_.size()));
    std::ptrdiff_t shift = 1;  // a block's move: frame i was frame i + 1 of the call before

    for (std::int64_t i = 0; i < frames; ++i) {
        const std::int64_t from = i * h;
        const auto present = static_cast<std::size_t>(std::clamp<std::int64_t>(t - from, 0, L));
        if (present > 0) std::copy_n(in.begin() + from, present, frameIn_.begin());
        std::fill(frameIn_.begin() + static_cast<std::ptrdiff_t>(present), frameIn_.end(), 0.0f);
        const auto slot = static_cast<std::size_t>(i);
        // A hit must point into memo_, not next_: memo_ stays untouched until the swap, so the
        // pointer remains valid while this call fills next_.
        if (const float* same = RememberedFrame(next_, i + shift)) {
            // Remembers how far the match was displaced. If frame 0 was found in slot 3, frame 1
            // tries slot 4 first and usually avoids the full scan.
            shift = (same - memo_.out.data()) / static_cast<std::ptrdiff_t>(frameOut_.size()) - i;
            std::copy_n(same, frameOut_.size(), frameOut_.begin());
        } else {
            FilterFrame(analysed, kept, synthBins);
        }
        // Reused frames are stored as well, so that the next call finds this call's complete
        // sequence in order.
        std::copy(frameIn_.begin(), frameIn_.end(),
                  next_.in.begin() + static_cast<std::ptrdiff_t>(slot * frameIn_.size()));
        std::copy(frameOut_.begin(), frameOut_.end(),
                  next_.out.begin() + static_cast<std::ptrdiff_t>(slot * frameOut_.size()));
        const std::int64_t at = i * hs;
        const auto room = static_cast<std::size_t>(
            std::clamp<std::int64_t>(static_cast<std::int64_t>(out.size()) - at, 0, Ls));
        for (std::size_t j = 0; j < room; ++j)
            out[static_cast<std::size_t>(at) + j] += frameOut_[j];
    }
    // This call's frames become the memory for the next one, and the old buffers are recycled.
    std::swap(memo_, next_);
}

// Looks for an earlier frame with the same samples as frameIn_. The settings are compared first
// because they determine both the output and the frame sizes used as strides below.
const float* CarrierFilter::RememberedFrame(const FrameMemo& key, std::ptrdiff_t hint) const {
    if (memo_.b != key.b || memo_.c != key.c || memo_.lowBin != key.lowBin || memo_.highBin != key.highBin ||
        memo_.kept != key.kept)
        return nullptr;
    const std::size_t l = frameIn_.size();
    const std::size_t ls = frameOut_.size();
    const auto equalAt = [&](std::size_t j) {
        // Compares bits, not values: 0.0 and -0.0 count as different, which merely costs a new
        // transform.
        return std::memcmp(memo_.in.data() + j * l, frameIn_.data(), l * sizeof(float)) == 0;
    };
    const auto first = static_cast<std::size_t>(hint);
    // A negative hint is rejected before its converted value is used; the loop below then covers
    // the remembered frames without skipping one.
    if (hint >= 0 && first < memo_.count && equalAt(first)) return memo_.out.data() + first * ls;
    for (std::size_t j = 0; j < memo_.count; ++j)
        if (j != first && equalAt(j)) return memo_.out.data() + j * ls;
    return nullptr;
}

// Expects the samples in frameIn_ and leaves the result in frameOut_. The spectrum is overwritten
// at each step, so the order of transform, band cut and zero-fill matters.
void CarrierFilter::FilterFrame(std::size_t analysed, std::size_t kept, std::size_t synthBins) {
    auto* bins = reinterpret_cast<cfloat*>(spectrum_.data());
    analysis_->forward(frameIn_.data(), spectrum_.data());
    if (kept > analysed) std::fill(bins + analysed, bins + kept, cfloat{});
    BandPhaseOnly(std::span<cfloat>(bins, kept), false);
    if (synthBins > kept) std::fill(bins + kept, bins + synthBins, cfloat{});
    synthesis_->inverseConsuming(spectrum_.data(), frameOut_.data());
}

// Takes perFrame spectrum values for each frame from one flat array and treats those beyond its
// end as 0. The output holds frames + 1 half frames, because the last frame reaches half a frame
// past its neighbour's start plus one step.
void CarrierFilter::BuildReference(std::vector<float>& out, std::span<const cfloat> values,
                                   std::int32_t perFrame, std::int32_t frames, bool decimated, bool ramp) {
    const std::int32_t e = decimated ? d_ : 1;
    const std::int64_t d = decimated ? 1 : d_;
    const std::int32_t L = WindowedFftFrame::frameLength(e);
    const std::int32_t h = L / 2;
    out.assign(static_cast<std::size_t>(h) * static_cast<std::size_t>(std::max(frames, 0) + 1), 0.0f);
    replaceFrame(synthesis_, e);

    std::int64_t g = 1;
    // Rounds up to a power of two, plus one for the closing bin. With perFrame = 100 and d = 2, g
    // goes from 1 to 256 and ends as 257 bins.
    while (g < perFrame * d)
        g *= 2;
    g += 1;
    // The synthesis transform reads L / 2 + 1 bins whatever g is: zero-extend (or cut) to that.
    const auto synthBins = static_cast<std::size_t>(h + 1);
    const auto gBins = static_cast<std::size_t>(g);
    spectrum_.resize(2 * std::max(gBins, synthBins));
    frameOut_.resize(static_cast<std::size_t>(L));
    auto* bins = reinterpret_cast<cfloat*>(spectrum_.data());

    for (std::int32_t i = 0; i < frames; ++i) {
        const std::size_t from = static_cast<std::size_t>(i) * static_cast<std::size_t>(perFrame);
        for (std::size_t k = 0; k < gBins; ++k) {
            const std::size_t src = from + k;
            bins[k] =
                (k < static_cast<std::size_t>(perFrame) && src < values.size()) ? values[src] : cfloat{};
        }
        // The closing bin is cleared before normalisation, so it stays 0 and adds nothing.
        bins[gBins - 1] = cfloat{};
        BandPhaseOnly(std::span<cfloat>(bins, gBins), ramp);
        if (synthBins > gBins) std::fill(bins + gBins, bins + synthBins, cfloat{});
        synthesis_->inverse(spectrum_.data(), frameOut_.data());
        const std::size_t at = static_cast<std::size_t>(i) * static_cast<std::size_t>(h);
        for (std::int32_t j = 0; j < L; ++j)
            out[at + static_cast<std::size_t>(j)] += frameOut_[static_cast<std::size_t>(j)];
    }
}

// Passes on at most count * n_ samples and fewer if the span is shorter; a negative count passes
// none.
void CarrierFilter::AddReference(std::span<const float> samples, std::int32_t count) {
    const auto n = static_cast<std::size_t>(std::max(count, 0)) * static_cast<std::size_t>(n_);
    correlator_->AddReference(samples.first(std::min(n, samples.size())));
}

// The order is essential: SetRates makes room for the pending references, PrepareReferences
// transforms them for this row, and only then may the samples be dropped.
void CarrierFilter::FinaliseReferences(std::span<const double> rates, std::int32_t row, bool mode) {
    correlator_->SetRates(rates);
    correlator_->PrepareReferences(row, true, mode);
    correlator_->ClearPendingReferences();
}

}  // namespace dsp
