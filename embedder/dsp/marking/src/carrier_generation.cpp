/*
 * Synthesises each carrier's noise in the time domain from its own seed, shapes it as rateFlag
 * asks, then cuts it into half-overlapping frames and transforms them. Build works on two copies
 * of the noise: u may be whitened or filtered and ends in the marking table, while v skips both
 * steps and ends in the detection table. Marking and Detection only read what Build has filled, so
 * Build has to run first.
 */
#include "dsp/carrier_generation.h"

#include "dsp/fft.h"
#include "dsp/frame.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace dsp {

namespace {

constexpr std::int32_t kHop = 512;
constexpr double kTwoPi = 6.283185307179586;

// The cap of 513 is the bin count of a 1024-sample real transform, so copying this many bins stays
// within Build's spectrum buffer. At rate 48000, 10000 gives 213.3 + 0.5, truncated to 213; 30000
// gives 640 and is cut to 513.
std::int32_t bandBin(float frequency, float rate) noexcept {
    return std::min(static_cast<std::int32_t>(frequency / rate * 1024.0f + 0.5f), 513);
}

}  // namespace

void RandomPhaseNoise(std::int32_t length, std::int32_t segmentLength, AudioMathTools::Random& generator,
                      float* out) {
    // Testing for values below 1 first keeps the remainder from dividing by zero.
    if (segmentLength < 1 || length % segmentLength != 0) {
        throw std::logic_error("block length has be integer multiple of fft length");
    }
    Fft fft(segmentLength);
    const std::int32_t half = segmentLength / 2;
    std::vector<vec::cfloat> spectrum(static_cast<std::size_t>(half + 1));
    std::vector<float> segment(static_cast<std::size_t>(std::max(fft.size(), segmentLength)), 0.0f);
    for (std::int32_t s = 0; s < length / segmentLength; ++s) {
        for (std::int32_t j = 1; j < half; ++j) {
            // A draw of 0.25 gives phi = -pi/2 and the bin (0, -1). The order of the draws is part
            // of the result, so the loop must not be reordered.
            const double phi = (generator.Next() - 0.5) * kTwoPi;
            spectrum[static_cast<std::size_t>(j)] = {static_cast<float>(std::cos(phi)),
                                                     static_cast<float>(std::sin(phi))};
        }
        spectrum[0] = {0.0f, 0.0f};
        spectrum[static_cast<std::size_t>(half)] = {0.0f, 0.0f};
        fft.inverse(reinterpret_cast<const float*>(spectrum.data()), segment.data());
        std::copy_n(segment.begin(), segmentLength, out + static_cast<std::ptrdiff_t>(s) * segmentLength);
    }
}

CarrierPattern::CarrierPattern() = default;
CarrierPattern::~CarrierPattern() = default;

std::int32_t CarrierPattern::BinCount(float bandHigh, float sampleRate) noexcept {
    return bandBin(bandHigh, sampleRate);
}

void CarrierPattern::Build(const BandParams& band, std::int32_t segmentLength, std::int32_t carrierCount,
                           double sampleRate, AudioMathTools::Random& generator,
                           std::int32_t blocksPerCarrier, std::int32_t rateFlag, std::int32_t specialIndex) {
    blocksPerCarrier_ = blocksPerCarrier;
    carrierCount_ = carrierCount;
    settings_ = AnalysisSettings(true);
    const std::int32_t length = band.blockLength;
    if (length < 1) {
        throw std::logic_error("Length must be > 1");
    }
    whitening_ = std::make_unique<DecPCT>(settings_, band);
    const auto rate = static_cast<float>(sampleRate);
    binCount_ = bandBin(band.bandHigh, rate);
    filter_ =
        std::make_unique<CarrierFilter>(length, band.bandLow / rate, band.bandHigh / rate, 1,
                                        bandBin(band.bandLow, rate), bandBin(band.bandHigh, rate), 1, 1);
    marking_.assign(static_cast<std::size_t>(std::max(carrierCount, 0)), {});
    detection_.assign(static_cast<std::size_t>(std::max(carrierCount, 0)), {});

    // Block i reads 1024 samples from i * 512, so the last one runs 512 past the carrier. With
    // length 8192 and 16 blocks, block 15 covers 7680 to 8703. blocksPerCarrier * 512 must not
    // exceed length.
    const auto extended = static_cast<std::size_t>(length) + kHop;
    const std::int32_t s0 = generator.baseSeed;
    // With s0 = 100 and specialIndex = 3, the common sequence uses seed 103, and carrier 3 later
    // draws the same noise again.
    generator.Seed(s0 + specialIndex);
    std::vector<float> common(extended, 0.0f);
    RandomPhaseNoise(length, segmentLength, generator, common.data());
    std::copy_n(common.begin(), kHop, common.begin() + length);

    const float norm = static_cast<float>(1.0 / std::sqrt(2.0));
    const float root2 = std::sqrt(2.0f);
    WindowedFftFrame frame(1);
    std::vector<float> spectrum(static_cast<std::size_t>(frame.length() + 2));
    std::vector<float> u(extended, 0.0f);
    std::vector<float> v;
    std::vector<float> whitened;
    std::vector<float> y;
    for (std::int32_t k = 0; k < carrierCount; ++k) {
        generator.Seed(s0 + k);
        RandomPhaseNoise(length, segmentLength, generator, u.data());
        v = u;
        if (rateFlag == 2) {
            whitening_->whiten(u, whitened, 1024, length);
            const auto n = std::min(whitened.size(), static_cast<std::size_t>(length));
            std::copy_n(whitened.begin(), n, u.begin());
            std::fill(u.begin() + static_cast<std::ptrdiff_t>(n), u.begin() + length, 0.0f);
        }
        // The special carrier's tail repeats its own start, as if it were played in a loop; the
        // others end in silence. This follows the whitening so that the tail of u copies whitened
        // samples.
        if (rateFlag != 0 && k == specialIndex) {
            std::copy_n(u.begin(), kHop, u.begin() + length);
            std::copy_n(v.begin(), kHop, v.begin() + length);
        } else {
            std::fill(u.begin() + length, u.end(), 0.0f);
            std::fill(v.begin() + length, v.end(), 0.0f);
        }
        if (rateFlag == 1) {
            // The sum of two independent sequences of equal power has twice the power, which norm
            // takes back. For the special carrier both terms are equal, so 0.3 becomes 0.6 * 0.707
            // = 0.424.
            for (std::size_t n = 0; n < extended; ++n) {
                u[n] = (common[n] + u[n]) * norm;
                v[n] = (common[n] + v[n]) * norm;
            }
            filter_->Filter(y, u, true, true);
            if (k == specialIndex) {
                for (float& x : y) {
                    x *= root2;
                }
                std::copy_n(y.begin(), std::min(y.size(), u.size()), u.begin());
            } else {
                std::copy_n(y.begin(), std::min(y.size(), static_cast<std::size_t>(length)), u.begin());
            }
        }
        auto& markRow = marking_[static_cast<std::size_t>(k)];
        auto& detectRow = detection_[static_cast<std::size_t>(k)];
        markRow.assign(static_cast<std::size_t>(std::max(blocksPerCarrier, 0)), {});
        detectRow.assign(static_cast<std::size_t>(std::max(blocksPerCarrier, 0)), {});
        // This points into spectrum, which every forward call overwrites, so each result is copied
        // out before the next transform.
        const auto* bins = vec::asComplex(spectrum.data());
        for (std::int32_t i = 0; i < blocksPerCarrier; ++i) {
            const auto start = static_cast<std::size_t>(i) * kHop;
            frame.forward(u.data() + start, spectrum.data());
            markRow[static_cast<std::size_t>(i)].assign(bins, bins + binCount_);
            frame.forward(v.data() + start, spectrum.data());
            detectRow[static_cast<std::size_t>(i)].assign(bins, bins + binCount_);
        }
    }
    whitening_.reset();
    filter_.reset();
}

// A negative index turns into a huge unsigned one, so at() throws std::out_of_range for it as for
// one past the end.
std::span<const vec::cfloat> CarrierPattern::Marking(std::int32_t k, std::int32_t i) const {
    return marking_.at(static_cast<std::size_t>(k)).at(static_cast<std::size_t>(i));
}

std::span<const vec::cfloat> CarrierPattern::Detection(std::int32_t k, std::int32_t i) const {
    return detection_.at(static_cast<std::size_t>(k)).at(static_cast<std::size_t>(i));
}

}  // namespace dsp
