/*
 * Flattens a signal's spectrum inside one band and removes the rest. whiten cuts the input into
 * half-overlapping frames, transforms each one, has whitenSpectrum set the bins and adds the
 * windowed inverse transforms into the output. The band edges are fixed as bin numbers at
 * construction, while the analysis frame follows the length asked for in each call.
 */
#include "dsp/whitening.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace dsp {

namespace {

const BandParams& checkedBand(const BandParams& band) {
    if (band.blockLength < 1) {
        throw std::logic_error("Length must be > 1");
    }
    return band;
}

// Rounds to the nearest bin of a 1024-sample frame: 5015 Hz at 48000 Hz is 106.99, so bin 107. The
// cap of 513 is the number of bins, which as an exclusive end still includes the last one.
int bandBin(float frequency, float rate) {
    return std::min(static_cast<int>(frequency / rate * 1024.0f + 0.5f), 513);
}

}  // namespace

// The comma expression calls checkedBand only for its exception; the frame itself is built with 1.
DecPCT::DecPCT(const AnalysisSettings& settings, const BandParams& band)
    : ownFrame_((checkedBand(band), 1)),
      mode_(settings.whiteningMode()),
      lowBin_(bandBin(band.bandLow, static_cast<float>(settings.sampleRate))),
      highBin_(bandBin(band.bandHigh, static_cast<float>(settings.sampleRate))) {}

DecPCT::~DecPCT() = default;

void DecPCT::whitenSpectrum(vec::cfloat* spectrum, int n) {
    const int lo = std::clamp(lowBin_, 0, n);
    const int hi = std::clamp(highBin_, 0, n);
    for (int k = 0; k < lo; ++k) {
        spectrum[k] = {0.0f, 0.0f};
    }
    // Starting at the larger edge keeps the zeroed range within bounds and clears everything when
    // the band is empty or reversed.
    for (int k = std::max(hi, lo); k < n; ++k) {
        spectrum[k] = {0.0f, 0.0f};
    }
    for (int k = lo; k < hi; ++k) {
        const float p = std::norm(spectrum[k]);
        // Empty bins are left at zero, since dividing by their magnitude would give NaN.
        if (p > 0.0f) {
            spectrum[k] /= std::sqrt(p);
        }
    }
    if ((mode_ & 1) != 0) {
        // The ramp k / n is kept until n changes; bin 100 of 513 gets about 0.195. As it follows
        // the normalisation, it becomes the bin's final magnitude.
        if (static_cast<std::uint32_t>(n) != tiltLength_) {
            tilt_.resize(static_cast<std::size_t>(n), 0.0f);
            for (int k = lo; k < hi; ++k) {
                tilt_[static_cast<std::size_t>(k)] = static_cast<float>(k) / static_cast<float>(n);
            }
            tiltLength_ = static_cast<std::uint32_t>(n);
        }
        for (int k = lo; k < hi; ++k) {
            spectrum[k] *= tilt_[static_cast<std::size_t>(k)];
        }
    }
}

void DecPCT::whiten(const std::vector<float>& input, std::vector<float>& output, int frameLength,
                    int totalLength) {
    const int length = std::max(2, frameLength);
    replaceFrame(analysisFrame_, std::max(1, WindowedFftFrame::kBaseLength / length));
    // Resynthesis uses the own 1024-sample frame; another frame length is
    // resynthesised with the analysis frame so both sides match.
    WindowedFftFrame& synth = analysisFrame_->length() == ownFrame_.length() ? ownFrame_ : *analysisFrame_;
    const int l = analysisFrame_->length();
    const int h = l / 2;
    const int total = std::max(0, totalLength);
    // Counts the frames starting at multiples of l and those shifted by h. For l = 1024 and total
    // = 2560 that is 2 + 2, starting at 0, 512, 1024 and 1536.
    const int frames = std::max(0, (total - h) / l + total / l);
    output.assign(static_cast<std::size_t>(h) * static_cast<std::size_t>(frames + 1), 0.0f);
    const int n = h + 1;

    std::vector<float> segment(static_cast<std::size_t>(l));
    std::vector<float> spectrum(static_cast<std::size_t>(l) + 2);
    std::vector<float> frame(static_cast<std::size_t>(l));
    const auto& w = synth.window();
    for (int f = 0; f < frames; ++f) {
        const int s = (f % 2 == 0) ? (f / 2) * l : h + ((f - 1) / 2) * l;
        for (int i = 0; i < l; ++i) {
            const auto idx = static_cast<std::size_t>(s + i);
            segment[static_cast<std::size_t>(i)] = idx < input.size() ? input[idx] : 0.0f;
        }
        analysisFrame_->forward(segment.data(), spectrum.data());
        // The last bin of a real signal's spectrum is real. Its imaginary part is cleared before
        // whitening so that it cannot count towards the magnitude there.
        spectrum[static_cast<std::size_t>(2 * (n - 1) + 1)] = 0.0f;
        whitenSpectrum(vec::asComplex(spectrum.data()), n);
        synth.fft().inverse(spectrum.data(), frame.data());
        for (int i = 0; i < l; ++i) {
            const auto o = static_cast<std::size_t>(s + i);
            if (o < output.size()) {
                // Neighbouring frames overlap by half, so samples are accumulated, which relies on
                // the zeros written by assign.
                output[o] += frame[static_cast<std::size_t>(i)] * w[static_cast<std::size_t>(i)];
            }
        }
    }
}

}  // namespace dsp
