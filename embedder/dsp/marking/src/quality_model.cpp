/*
 * Computes how far each spectral bin may be changed before the change is likely to be heard. The
 * power spectrum is smoothed over time, raised or lowered at tonal peaks, summed into auditory
 * bands and spread across neighbouring bands. The result becomes a threshold per bin and from that
 * a limit on phase rotation. Set-up derives the bands and constants, and quality can be changed
 * later without a new set-up. Smoothed powers and transient flags persist between calls, so blocks
 * must arrive in order and one object serves one signal.
 */
#include "dsp/quality_model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dsp {

namespace {

constexpr const char* kQualityRange = "Quality level not in allowed range";
constexpr const char* kBandAbove = "Quality model band above the modelled bins";
constexpr const char* kBandEmpty = "Quality model band is empty";

void checkQuality(float q) {
    // Written as a negated range test so that NaN is refused too.
    if (!(q >= 0.0f && q <= 12.0f)) {
        throw std::logic_error(kQualityRange);
    }
}

float pow10f(double exponent) {
    return static_cast<float>(std::pow(10.0, exponent));
}

// Sum over k in [lo, hi - lag) of X[k] * conj(X[k + lag]), in double, k ascending.
struct LagSums {
    double re = 0.0;
    double im = 0.0;
};

// Correlates the spectrum with itself shifted by lag bins. If the range is no longer than the lag,
// the loop does not run and the sums stay 0.
LagSums lagSums(const vec::cfloat* spectrum, int lo, int hi, int lag) {
    LagSums s;
    for (int k = lo; k < hi - lag; ++k) {
        const vec::cfloat a = spectrum[k];
        const vec::cfloat b = spectrum[k + lag];
        s.re += static_cast<double>(a.real()) * b.real() + static_cast<double>(a.imag()) * b.imag();
        s.im += static_cast<double>(a.imag()) * b.real() - static_cast<double>(a.real()) * b.imag();
    }
    return s;
}

// The sums of lag and lag + 1 side by side, one lag a lane: every lane adds the same terms in the
// same order as lagSums, so the results are the same bits.
void lagPairSums(const vec::cfloat* spectrum, int lo, int hi, int lag, LagSums (&out)[2]) {
#if defined(__SSE2__)
    const int common = hi - lag - 1;  // lag + 1 ends here; lag takes one term more
    const auto* x = reinterpret_cast<const float*>(spectrum);
    __m128d re = _mm_setzero_pd();
    __m128d im = _mm_setzero_pd();
    // Each step reads bins k + lag and k + lag + 1; the bound keeps the second of them below hi.
    for (int k = lo; k < common; ++k) {
        const __m128d a =
            _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(x + 2 * k))));
        const __m128 b = _mm_loadu_ps(x + 2 * (k + lag));  // X[k + lag], X[k + lag + 1]
        const __m128d b0 = _mm_cvtps_pd(b);
        const __m128d b1 = _mm_cvtps_pd(_mm_movehl_ps(b, b));
        // Regroups the two bins into one register of real and one of imaginary parts, so that lane
        // 0 serves lag and lane 1 serves lag + 1.
        const __m128d br = _mm_unpacklo_pd(b0, b1);
        const __m128d bi = _mm_unpackhi_pd(b0, b1);
        const __m128d ar = _mm_unpacklo_pd(a, a);
        const __m128d ai = _mm_unpackhi_pd(a, a);
        re = _mm_add_pd(re, _mm_add_pd(_mm_mul_pd(ar, br), _mm_mul_pd(ai, bi)));
        im = _mm_add_pd(im, _mm_sub_pd(_mm_mul_pd(ai, br), _mm_mul_pd(ar, bi)));
    }
    double r[2];
    double i[2];
    _mm_storeu_pd(r, re);
    _mm_storeu_pd(i, im);
    out[0] = {r[0], i[0]};
    out[1] = {r[1], i[1]};
    // The one term that the shorter lag has and the longer lacks; it pairs with bin hi - 1. The
    // test skips it when the range is too short for any term.
    if (common >= lo) {
        const vec::cfloat a = spectrum[common];
        const vec::cfloat b = spectrum[common + lag];
        out[0].re += static_cast<double>(a.real()) * b.real() + static_cast<double>(a.imag()) * b.imag();
        out[0].im += static_cast<double>(a.imag()) * b.real() - static_cast<double>(a.real()) * b.imag();
    }
#else
    out[0] = lagSums(spectrum, lo, hi, lag);
    out[1] = lagSums(spectrum, lo, hi, lag + 1);
#endif
}

}  // namespace

PctPsycho::PctPsycho(int fftSize_, float sampleRate_, float lowFreq_, float highFreq_, bool fillHoles_,
                     float quality_, int modelType_, float maxFreq)
    : sampleRate(sampleRate_),
      fftSize(fftSize_),
      lowFreq(lowFreq_),
      highFreq(highFreq_),
      fillHoles(fillHoles_ ? 1 : 0),
      floorPower(static_cast<float>(std::pow(fftSize_ * 0.5 * std::pow(10.0, -5.5), 2.0))),
      fillLevel(pow10f(-0.3)),
      longTime(0.1f),
      peakRatio(pow10f(-0.7)),
      peakSpan(0),
      modelType(modelType_) {
    peakSpan = bin(100.0f);
    setUp(lowFreq_, highFreq_, fillHoles_, maxFreq, quality_, modelType_);
}

int PctPsycho::bin(float frequency) const noexcept {
    return static_cast<int>(static_cast<float>(fftSize) * frequency / sampleRate + 0.5f);
}

void PctPsycho::setUp(float lowFreq_, float highFreq_, bool fillHoles_, float maxFreq, float quality_,
                      int modelType_) {
    // Everything is checked before anything changes, so a refused set-up
    // leaves a usable record behind.
    checkQuality(quality_);
    const int newBandBins =
        static_cast<int>(static_cast<float>(fftSize) * maxFreq / sampleRate + 0.5f + 1.0f);
    const int newLowBin = bin(lowFreq_);
    const int newHighBin = bin(highFreq_);
    // highBin is an exclusive end, so it may equal these sizes; beyond them the loops in calcSpec
    // would run past the threshold or the spectrum.
    if (newHighBin > newBandBins || newHighBin > fftSize / 2 + 1) {
        throw std::logic_error(kBandAbove);
    }
    if (newLowBin < 0 || newLowBin >= newHighBin) {
        throw std::logic_error(kBandEmpty);
    }

    lowFreq = lowFreq_;
    highFreq = highFreq_;
    fillHoles = fillHoles_ ? 1 : 0;
    modelType = modelType_;
    bandBins = newBandBins;
    lowBin = newLowBin;
    highBin = newHighBin;
    const float regionFreqs[6] = {1000, 2000, 4000, 6000, 8000, 10000};
    // These edges and the periodicity edges are fixed and do not follow maxFreq, so the spectrum
    // has to reach 10000 Hz in any case.
    for (int i = 0; i < 6; ++i) {
        regionBins[i] = bin(regionFreqs[i]);
    }
    std::fill(std::begin(prevRegionEnergy), std::end(prevRegionEnergy), 1.0f);

    const bool type12 = modelType == 1 || modelType == 2;
    transientRatio = type12 ? 7 : 10;
    shortTime = type12 ? 0.012f : 0.008f;
    // Leakage to the next higher band: -20 dB for types 1 and 2, -10 dB for the rest. The downward
    // slope is -20 dB for all.
    upSlope = type12 ? pow10f(-2) : pow10f(-1);
    periodicityFloor = type12 ? 0.25f : 0.15f;
    tonalLevel = modelType == 2 ? pow10f(-1.7) : pow10f(-1.5);
    maskOffsetLevel = modelType == 2 ? pow10f(-0.7) : pow10f(-0.9);
    tonalCounting = modelType == 2 ? 1 : 0;
    downSlope = pow10f(-2);
    prevTransient = 0;
    transient = 0;

    periodicityBins[0] = bin(2000);
    periodicityBins[1] = bin(6000);
    periodicityBins[2] = bin(10000);
    // Sized for the wider of the two periodicity ranges.
    scratch.assign(static_cast<std::size_t>(std::max(periodicityBins[2] - periodicityBins[1],
                                                     periodicityBins[1] - periodicityBins[0])),
                   0.0f);
    maxLag = static_cast<int>(static_cast<float>(fftSize) * 380.0f / sampleRate + 0.5f + 1.0f);

    // ERB-wide bands (Glasberg and Moore), applied to the bins from 0 upward.
    bandWidths.clear();
    bandCentres.clear();
    const double binHz = static_cast<double>(sampleRate) / fftSize;
    // The walk counts from 1 while the bands are laid from bin 0, so a band with bounds w and v
    // covers bins w - 1 to v - 2. This is where the -3 in the centre comes from.
    for (int w = 1; w < bandBins;) {
        const int e = static_cast<int>(((w * binHz) / 9.265 + 24.7) / binHz + 0.5);
        // A width of at least one bin guarantees progress at low frequencies, where an ERB can be
        // narrower than a bin.
        const int v = std::min(bandBins, w + std::max(1, e));
        bandWidths.push_back(v - w);
        bandCentres.push_back(static_cast<float>((v + w - 3) * 0.5 * binHz));
        w = v;
    }
    const std::size_t bands = bandWidths.size();
    invBandWidths.resize(bands);
    quietThreshold.resize(bands);
    erbWeight.resize(bands);
    for (std::size_t j = 0; j < bands; ++j) {
        invBandWidths[j] = 1.0f / static_cast<float>(bandWidths[j]);
        if (j == 0) {
            // The first band can be centred on 0 Hz, where the formula below divides by zero; it
            // gets the 100 dB cap directly.
            quietThreshold[j] = 1e10f;
        } else {
            // Terhardt's threshold in quiet, dB.
            const double f = bandCentres[j] / 1000.0;
            const double t = 3.64 * std::pow(f, -0.8) - 6.5 * std::exp(-0.6 * (f - 3.3) * (f - 3.3)) +
                             0.001 * std::pow(f, 4.0);
            quietThreshold[j] = static_cast<float>(std::pow(10.0, std::min(100.0, t) / 10.0));
        }
        const double erbBins = (bandCentres[j] / 9.265 + 24.7) / binHz;
        // Narrow bands weigh less: an ERB of 1 bin gives -26 dB, 10 bins give -2 dB, and from
        // about 12 bins on there is no reduction.
        const double db = std::clamp(24.0 * std::log10(erbBins) - 26.0, -30.0, 0.0);
        erbWeight[j] = static_cast<float>(std::pow(10.0, db / 10.0));
    }

    // Both followers start at the floor, so a new set-up forgets the earlier signal.
    smoothPower.assign(static_cast<std::size_t>(bandBins), floorPower);
    slowPower.assign(static_cast<std::size_t>(bandBins), floorPower);
    threshold.resize(static_cast<std::size_t>(bandBins), 0.0f);
    phaseLimit.resize(static_cast<std::size_t>(fftSize / 2 + 1), 0.0f);

    power_.assign(static_cast<std::size_t>(fftSize / 2 + 1), 0.0f);
    masker_.assign(static_cast<std::size_t>(bandBins), 0.0f);
    bandSum_.assign(bands, 0.0f);
    bandThreshold_.assign(bands, 0.0f);
    smoothing_.assign(bands, 0.0);
    magnitude_.assign(static_cast<std::size_t>(fftSize / 2 + 1), 0.0f);
    holes_.clear();
    // Room for every bin in range, so collecting holes in calcSpec does not allocate.
    holes_.reserve(static_cast<std::size_t>(highBin - lowBin));

    tonalGain.resize(bands);
    maskOffset.resize(bands);
    // Comes last because it reads erbWeight and the type's levels and writes into the two vectors
    // just sized.
    setQuality(quality_);
}

// Each quality step changes the mask offset by 3 dB: a is 1 at quality 10 and about 7.9 at 7. The
// tonal gain is divided by the same a, so at a tonal peak the product of both does not depend on
// quality.
void PctPsycho::setQuality(float value) {
    checkQuality(value);
    quality = value;
    const float a = pow10f((10.0 - value) * 0.3);
    for (std::size_t j = 0; j < erbWeight.size(); ++j) {
        tonalGain[j] = tonalLevel / (a * erbWeight[j]);
        maskOffset[j] = a * maskOffsetLevel;
    }
}

// Rescales the masker at the strongest bin of each band if it stands out as a tone. Peaks are
// sought in the slow follower, which is steadier than the short-term power, and the changes go to
// the masker copy alone.
void PctPsycho::applyTonalPeaks(std::vector<float>& masker, int channelCount) const {
    const float peakDepth = channelCount <= 2 ? 0.01f : 0.02f;
    const float globalGain = channelCount <= 2 ? 0.1f : 0.01f;
    const int countLow = channelCount <= 2 ? 15 : 10;
    const int countHigh = channelCount <= 2 ? 15 : 16;
    const std::vector<float>& s = slowPower;
    int count = 0;
    int start = 0;
    for (std::size_t j = 0; j < bandWidths.size(); start += bandWidths[j], ++j) {
        // Leaves out bands that begin at the lowest two bins; together with the upper bound this
        // keeps both neighbours of a peak inside the arrays.
        if (start < 2) {
            continue;
        }
        const int hi = std::min(start + bandWidths[j] - 1, bandBins - 4);
        if (hi < start) {
            continue;
        }
        int kStar = start;
        for (int k = start + 1; k <= hi; ++k) {
            if (s[static_cast<std::size_t>(k)] > s[static_cast<std::size_t>(kStar)]) {
                kStar = k;
            }
        }
        const auto ks = static_cast<std::size_t>(kStar);
        const float sStar = s[ks];
        // A peak must lie above the threshold in quiet and be strictly higher than both
        // neighbours, which rejects a maximum that is merely the edge of a slope from the next
        // band.
        const bool peak = masker[ks] * maskOffset[j] > quietThreshold[j] * floorPower && sStar > s[ks - 1] &&
                          sStar > s[ks + 1];
        if (!peak) {
            continue;
        }
        const int lo2 = std::max(0, kStar - peakSpan);
        const int hi2 = std::min(kStar + peakSpan, bandBins - 1);
        float sMin = s[static_cast<std::size_t>(lo2)];
        for (int k = lo2 + 1; k <= hi2; ++k) {
            sMin = std::min(sMin, s[static_cast<std::size_t>(k)]);
        }
        // The peak must exceed the lowest power within about 100 Hz by more than 7 dB. Counting it
        // as strongly tonal takes 20 dB, or about 17 dB with more than two channels.
        if (sStar * peakRatio > sMin) {
            if (tonalCounting != 0 && sStar * peakDepth > sMin) {
                ++count;
            }
            masker[ks - 1] *= tonalGain[j];
            masker[ks] *= tonalGain[j];
            masker[ks + 1] *= tonalGain[j];
        }
    }
    // Many strong tones lower the whole masker. Up to two channels, 15 peaks give a factor of 0.1;
    // with more channels, 10 to 15 give 0.1 and 16 or more give 0.01.
    if (tonalCounting != 0 && count >= countLow) {
        vec::mulConstInPlace(masker.data(), count >= countHigh ? globalGain : 0.1f, masker.size());
    }
}

// Measures how regularly the spectrum repeats along frequency, as harmonics do, and returns a
// lower gain the stronger the pattern. The result runs from 0.5 for full correlation to 0.5 /
// periodicityFloor, which is 2 for a floor of 0.25.
float PctPsycho::periodicityGain(const vec::cfloat* spectrum) const {
    float g = 0.5f / periodicityFloor;
    for (int r = 0; r < 2; ++r) {
        const int lo = periodicityBins[r];
        const int hi = periodicityBins[r + 1];
        double energy = 0.0;
        for (int k = lo; k < hi; ++k) {
            energy += static_cast<double>(std::norm(spectrum[k]));
        }
        double best = -1.0;
        for (int lag = 2; lag <= maxLag; lag += 2) {
            LagSums sums[2];
            // Lags go in pairs; an even maxLag leaves the last one alone, so nothing above maxLag
            // is tested.
            const int lags = lag < maxLag ? 2 : 1;
            if (lags == 2) {
                lagPairSums(spectrum, lo, hi, lag, sums);
            } else {
                sums[0] = lagSums(spectrum, lo, hi, lag);
            }
            for (int i = 0; i < lags; ++i) {
                // Normalising by energy makes the measure independent of level, and the added 1
                // prevents a division by zero in silence.
                const double c = std::hypot(sums[i].re, sums[i].im) / (energy + 1.0);
                if (c > best) {
                    best = c;
                }
            }
        }
        const double v = std::min(1.0, std::max(static_cast<double>(periodicityFloor), best));
        // The smaller gain wins, so one strongly periodic range is enough to lower the result.
        g = std::min(g, static_cast<float>(0.5 / v));
    }
    return g;
}

// Fills thresholdOut with one amplitude per modelled bin and returns the phase limits in radians.
// The returned reference is to a member that the next call overwrites. With fillHoles on, the
// spectrum itself is changed.
const std::vector<float>& PctPsycho::calcSpec(vec::cfloat* spectrum, int channelCount,
                                              std::vector<float>& thresholdOut) {
    const auto bins = static_cast<std::size_t>(fftSize / 2 + 1);
    const auto nb = static_cast<std::size_t>(bandBins);
    const std::size_t bands = bandWidths.size();
    std::vector<float>& p = power_;
    vec::powerSpectrum(spectrum, p.data(), bins);

    // Transients over five regions; floorPower keeps every energy above 0.
    float e[5];
    float total = 0.0f;
    for (int r = 0; r < 5; ++r) {
        e[r] = floorPower + vec::sum(p.data() + regionBins[r],
                                     static_cast<std::size_t>(regionBins[r + 1] - regionBins[r]));
        total += e[r];
    }
    // A small share of the total goes to each region, so a faint change in a nearly silent region
    // beside loud ones does not count as a transient.
    const float spread = 1e-5f * total;
    float maxRatio = 0.0f;
    for (int r = 0; r < 5; ++r) {
        e[r] += spread;
        maxRatio = std::max(maxRatio, e[r] / prevRegionEnergy[r]);
        prevRegionEnergy[r] = e[r];
    }
    prevTransient = transient;
    transient = static_cast<float>(transientRatio) <= maxRatio ? 1 : 0;

    // Power follower: a transient and the block after it decay to the floor.
    const double blocksPerSecond = static_cast<double>(sampleRate) / (fftSize / 2);
    // Smoothing factor for a hop of half a frame: at 48000 Hz and 1024 there are 93.75 blocks per
    // second, so 0.008 s gives exp(-2 / 0.75), about 0.07. The 0.1 s follower gets about 0.81.
    const float a = static_cast<float>(std::exp(-2.0 / (blocksPerSecond * shortTime)));
    const bool decay = prevTransient != 0 || transient != 0;
    for (std::size_t k = 0; k < nb; ++k) {
        // Feeding the floor in place of the input keeps a sudden onset from raising the masking
        // threshold.
        smoothPower[k] = a * smoothPower[k] + (1.0f - a) * (decay ? floorPower : p[k]);
    }
    const float b = static_cast<float>(std::exp(-2.0 / (blocksPerSecond * longTime)));
    for (std::size_t k = 0; k < nb; ++k) {
        slowPower[k] = (1.0f - b) * p[k] + b * slowPower[k];
    }

    std::vector<float>& m = masker_;
    // Works on a copy, since the tonal changes must not feed back into the follower.
    std::copy(smoothPower.begin(), smoothPower.end(), m.begin());
    applyTonalPeaks(m, channelCount);

    std::vector<float>& y = bandSum_;
    std::size_t start = 0;
    for (std::size_t j = 0; j < bands; ++j) {
        y[j] = vec::sum(m.data() + start, static_cast<std::size_t>(bandWidths[j]));
        start += static_cast<std::size_t>(bandWidths[j]);
    }
    for (std::size_t j = 1; j < bands; ++j) {
        // Runs upward in place, so the leakage accumulates: a band receives upSlope squared of the
        // one two below it.
        y[j] = upSlope * y[j - 1] + y[j];
    }
    float carry = 0.0f;
    for (std::size_t j = bands; j-- > 0;) {
        carry *= downSlope;
        // The carry takes in the band after its own leakage was added. A lone 1 in the top band
        // with a slope of 0.01 leaves 0.01 one band down and 0.0002 two down.
        y[j] += carry;
        carry += y[j];
    }

    const float g = periodicityGain(spectrum);
    std::vector<float>& t = bandThreshold_;
    for (std::size_t j = 0; j < bands; ++j) {
        const float masked = g * y[j] * maskOffset[j];
        const float quiet = floorPower * quietThreshold[j];
        // Type 1 takes the larger of the two thresholds, the others their sum. Both forms stay
        // above zero, which the divisions below rely on.
        t[j] = modelType == 1 ? std::max(quiet, masked) : quiet + masked;
    }

    // Harmonic smoothing over eight neighbours each side, then the per-bin amplitude density. Band
    // by band for each neighbour, so that the divisions run side by side while every band still
    // adds its terms upward first, then downward, nearest first.
    constexpr std::size_t kNeighbours = 8;
    double up[kNeighbours + 1];
    double down[kNeighbours + 1];
    up[0] = 1.0;
    // Set by hand because the band itself is counted once, through up[0], and down[0] is never
    // used.
    down[1] = downSlope;
    for (std::size_t d = 1; d <= kNeighbours; ++d) {
        up[d] = up[d - 1] * upSlope;
        if (d > 1) down[d] = down[d - 1] * downSlope;
    }
    std::vector<double>& acc = smoothing_;
    std::fill(acc.begin(), acc.end(), 0.0);
    for (std::size_t d = 0; d <= kNeighbours && d < bands; ++d) {
        for (std::size_t j = 0; j + d < bands; ++j) {
            acc[j] += up[d] / t[j + d];
        }
    }
    for (std::size_t d = 1; d <= kNeighbours && d < bands; ++d) {
        for (std::size_t j = d; j < bands; ++j) {
            acc[j] += down[d] / t[j - d];
        }
    }
    start = 0;
    for (std::size_t j = 0; j < bands; ++j) {
        // Acts as a soft minimum, so a sensitive neighbour pulls a band down: with t = 1, an upper
        // neighbour of 0.01 and a slope of 0.1, the sum is 1 + 10 and the result about 0.09.
        const float smoothed = static_cast<float>(1.0 / acc[j]);
        // Shares the band's power evenly among its bins and takes the root: weight 1, power 400
        // and 4 bins give an amplitude of 10.
        const float density = std::sqrt(erbWeight[j] * smoothed * invBandWidths[j]);
        for (int k = 0; k < bandWidths[j]; ++k) {
            threshold[start + static_cast<std::size_t>(k)] = density;
        }
        start += static_cast<std::size_t>(bandWidths[j]);
    }

    std::vector<float>& mag = magnitude_;
    for (int k = lowBin; k < highBin; ++k) {
        mag[static_cast<std::size_t>(k)] = std::abs(spectrum[k]);
    }
    if (fillHoles != 0) {
        // Collect first, then raise: the test of every bin sees the original spectrum.
        holes_.clear();
        for (int k = lowBin; k < highBin; ++k) {
            if (mag[static_cast<std::size_t>(k)] < fillLevel * threshold[static_cast<std::size_t>(k)]) {
                holes_.push_back(k);
            }
        }
        for (int k : holes_) {
            const auto ku = static_cast<std::size_t>(k);
            const float target = fillLevel * threshold[ku];
            // Scaling keeps the phase of the bin; an exactly zero bin has none and becomes real.
            spectrum[k] = mag[ku] > 0.0f ? spectrum[k] * (target / mag[ku]) : vec::cfloat(target, 0.0f);
            // Refreshed so that the phase limit below is based on the raised magnitude.
            mag[ku] = std::abs(spectrum[k]);
        }
    }

    for (int k = lowBin; k < highBin; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        // Turning a bin by an angle moves it by 2 * mag * sin(angle / 2), and this solves for the
        // angle at which the move equals the threshold. Equal threshold and magnitude give 2 *
        // asin(0.5), about 1.05 rad. If the magnitude is under half the threshold, even a half
        // turn stays within it, hence no limit.
        const double q = 0.5 * threshold[ku] / (static_cast<double>(mag[ku]) + 2.220446e-16);
        // Written every block, so an unlimited bin never keeps an old limit.
        phaseLimit[ku] = q <= 1.0 ? static_cast<float>(2.0 * std::asin(q)) : kUnlimited;
    }

    thresholdOut.assign(threshold.begin(), threshold.end());
    return phaseLimit;
}

}  // namespace dsp
