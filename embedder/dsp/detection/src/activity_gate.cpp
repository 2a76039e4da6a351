/*
 * Decides whether a band carries enough signal to count as active. Each analysed block is tapered
 * at both ends, transformed, and reduced to one level: the mean magnitude of the band's bins after
 * outliers are clipped. The gate keeps a sliding window of recent levels, and its mean drives both
 * the presence decision and the level class. A separate saturating counter can force presence once
 * it reaches its limit, whatever the levels are. The counter and the mean are read together only
 * in Update, so a count takes effect at the next Update.
 */
#include "dsp/activity_gate.h"

#include <algorithm>
#include <cmath>

namespace dsp {

namespace {

// Four-term Blackman-Harris window, single precision.
float BlackmanHarris(std::uint32_t n, std::uint32_t m) {
    const float x = 2.0f * 3.14159265f * static_cast<float>(n) / static_cast<float>(m);
    // At n = m / 2 the cosines are -1, 1 and -1, so the terms add up to 0.35875 + 0.48829 +
    // 0.14128 + 0.01168 = 1, the peak of the window.
    return 0.35875f - 0.48829f * std::cos(x) + 0.14128f * std::cos(2.0f * x) - 0.01168f * std::cos(3.0f * x);
}

}  // namespace

ActivityAnalyser::ActivityAnalyser(const AnalysisSettings& settings, const BandParams& band, double scale,
                                   std::uint32_t levelDivisor)
    : divisor_(levelDivisor) {
    // Leaving here keeps fft_ null, which is what Analyse tests before it touches any buffer.
    if (!settings.enabled || settings.peakLimit == 0) return;
    const auto step = static_cast<std::uint32_t>(std::max(settings.decimationStep, 1));
    taper_ = 512 / step;
    length_ = static_cast<std::uint32_t>(std::max(settings.transformLength, 0)) / step;
    const double bins = static_cast<double>(length_ / 2 + 1);
    // Turns a band edge into a bin index. With a 48000 sample rate, length 2048, step 1 and scale
    // 1, the factor is 2 / 48000 * 1025 = 0.0427, so an edge at 1000 gives 42.7 and is cut to bin
    // 42.
    const double factor = 2.0 / settings.sampleRate * scale * static_cast<double>(step) * bins;
    lowBin_ = static_cast<std::int32_t>(static_cast<double>(band.bandLow) * factor);
    highBin_ = static_cast<std::int32_t>(static_cast<double>(band.bandHigh) * factor);
    rising_.resize(taper_);
    for (std::uint32_t i = 0; i < taper_; ++i)
        rising_[i] = BlackmanHarris(i, 2 * taper_);
    // Without this table Analyse mirrors rising_ instead. The two differ by one sample: falling_
    // starts exactly at the peak, the mirror one step past it.
    if (band.pilotType != 0) {
        falling_.resize(taper_);
        for (std::uint32_t i = taper_; i < 2 * taper_; ++i)
            falling_[i - taper_] = BlackmanHarris(i, 2 * taper_);
    }
    fft_ = std::make_unique<Fft>(static_cast<int>(length_));
    tapered_.resize(length_);
}

void ActivityAnalyser::Analyse(std::span<const float> block) {
    if (!fft_) return;
    const std::size_t n = length_;
    const std::size_t w = std::min<std::size_t>(taper_, n / 2);  // tapers never overlap
    for (std::size_t j = 0; j < n; ++j)
        tapered_[j] = j < block.size() ? block[j] : 0.0f;
    for (std::size_t j = 0; j < w; ++j) {
        tapered_[j] *= rising_[j];
        tapered_[n - w + j] *= falling_.empty() ? rising_[w - 1 - j] : falling_[j];
    }
    spectrum_.resize(n / 2 + 1);
    fft_->forward(tapered_.data(), reinterpret_cast<float*>(spectrum_.data()));

    const auto bins = static_cast<std::int32_t>(spectrum_.size());
    // The bins searched are [lo, hi); clamping hi against lo makes an inverted band empty instead
    // of negative.
    const std::int32_t lo = std::clamp(lowBin_, 0, bins);
    const std::int32_t hi = std::clamp(highBin_, lo, bins);
    magnitudes_.clear();
    double maxMag = 0.0;
    double power = 0.0;
    double sum = 0.0;
    for (std::int32_t k = lo; k < hi; ++k) {
        const vec::cfloat v = spectrum_[static_cast<std::size_t>(k)];
        const float p = v.real() * v.real() + v.imag() * v.imag();
        const float m = std::sqrt(p);
        magnitudes_.push_back(m);
        maxMag = std::max(maxMag, static_cast<double>(m));
        power += p;
        sum += m;
    }
    // Cleared before the early return, so an empty or silent band does not keep the level of the
    // previous block.
    level_ = 0.0f;
    // A band without bins has no level (and no division by its width).
    const auto count = static_cast<double>(magnitudes_.size());
    if (magnitudes_.empty() || maxMag <= 0.0) return;

    const double mean = sum / count;
    // Rounding can make the variance slightly negative for a flat spectrum.
    const double spread = std::sqrt(std::max(0.0, power / count - mean * mean));
    // Limits what a few strong bins add to the level. For 99 bins of 1 and one of 101, the mean is
    // 2, the spread 9.95 and the clip 31.8, so the level is about 1.31 instead of 2.
    const double clip = 3.0 * spread + mean;
    double clipped = 0.0;
    std::size_t over = 0;
    std::size_t peaks = 0;
    for (std::size_t i = 0; i < magnitudes_.size(); ++i) {
        const double m = magnitudes_[i];
        clipped += std::min(m, clip);
        if (m > clip) ++over;
        // The first bin is compared with 0 below it, while the last bin can't be a peak because it
        // has no upper neighbour.
        const double before = i == 0 ? 0.0 : magnitudes_[i - 1];
        if (i + 1 < magnitudes_.size() && before < m && magnitudes_[i + 1] < m && m / maxMag > 0.1) ++peaks;
    }
    double level = clipped / count;
    if (divisor_ != 1 && divisor_ != 0) level /= static_cast<double>(divisor_);
    // A spectrum full of small peaks and almost without outliers is noise, not programme.
    if (static_cast<double>(peaks) / count > 0.3 && static_cast<double>(over) / count < 0.005)
        level = 0.000005;
    // The noise value 0.000005 lies below the 0.0001 that ActivityGate::Update asks of the mean,
    // so noise blocks alone don't open the gate.
    level_ = static_cast<float>(level);
}

ActivityGate::ActivityGate(const BandParams& band, std::uint32_t levelDivisor)
    : enabled_(band.layerCount > 1),
      settings_(enabled_),
      analyser_(settings_, band, 1.0, levelDivisor),
      window_(static_cast<std::size_t>(std::max<std::int32_t>(
                  band.detectionWindow > 0 ? band.blockLength / band.detectionWindow : 1, 1)),
              0.0f),
      limit_(1440000 / std::max(band.detectionWindow - band.detectionHop, 1)) {}

// A block that isn't analysed still pushes a 0, so skipping analysis pulls the mean down. One
// entry leaves and one enters, which keeps the window length fixed. With four entries, a single
// level of 0.0005 gives a mean of 0.000125 and opens the gate.
bool ActivityGate::Update(std::span<const float> block, bool analyse) {
    if (!enabled_) return present_;
    float v = 0.0f;
    if (analyse) {
        analyser_.Analyse(block);
        v = analyser_.Level();
    }
    window_.erase(window_.begin());
    window_.push_back(v);
    float total = 0.0f;
    for (float x : window_)
        total += x;
    mean_ = total / static_cast<float>(window_.size());
    present_ = static_cast<double>(mean_) > 0.0001 || counter_ >= static_cast<std::uint32_t>(limit_);
    return present_;
}

void ActivityGate::Count() {
    // Stopping at limit_ keeps the counter from wrapping round and dropping below the limit again.
    if (counter_ < static_cast<std::uint32_t>(limit_)) ++counter_;
}

int ActivityGate::LevelClass() const {
    return enabled_ && static_cast<double>(mean_) > 0.00114 ? 2 : 1;
}

}  // namespace dsp
