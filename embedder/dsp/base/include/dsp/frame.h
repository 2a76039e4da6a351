#pragma once
// The windowed FFT frame: the analysis/synthesis window of one frame length
// (1024 / decimation samples) and the FFT object of that length. Channel
// states, filters, whitening and carrier generation each own one.

#include "dsp/fft.h"

#include <memory>
#include <vector>

namespace dsp {

// Threads: one thread at a time (the FFT object's buffers are shared by all
// transforms). Errors: a failing transform throws std::runtime_error("fft
// failed"); FFT set-up errors propagate from the constructor.
class WindowedFftFrame {
  public:
    static constexpr int kBaseLength = 1024;

    // decimation D >= 1; frame length N = 1024 / D (integer division).
    explicit WindowedFftFrame(int decimation);
    // Copies D and the window and builds a new FFT object (never shared).
    WindowedFftFrame(const WindowedFftFrame& other);
    WindowedFftFrame& operator=(const WindowedFftFrame& other);
    ~WindowedFftFrame();

    static int frameLength(int decimation) noexcept { return kBaseLength / decimation; }
    static int halfFrameLength(int decimation) noexcept { return kBaseLength / decimation / 2; }
    // min(N/2 + 1, trunc(f / R * N + offset)) in single precision, N = 1024 / D.
    // May be N/2 + 1, the bin count of the packed spectrum.
    static int binOf(float sampleRate, int decimation, float frequency, float offset) noexcept;

    int decimation() const noexcept { return decimation_; }
    int length() const noexcept { return static_cast<int>(window_.size()); }
    int halfLength() const noexcept { return length() / 2; }
    // Symmetric sine window: w[i] = w[N-1-i] = sin(pi (i+1) / (N+2)), never 0
    // at the ends; for odd N the middle sample is 0.
    const std::vector<float>& window() const noexcept { return window_; }
    Fft& fft() noexcept { return *fft_; }

    // out (N + 2 floats) = packed spectrum of in[i] x w[i]; in (N floats) is
    // not modified. scratch receives the windowed frame when its length is N;
    // otherwise it is left untouched and an internal array is used. Returns 0.
    int forward(const float* in, float* out, float* scratch = nullptr, int scratchLength = 0);
    // out (N floats) = inverse transform of in (divided by N) x w. Returns 0.
    int inverse(const float* in, float* out);
    // inverse() leaving in overwritten (see Fft::inverseConsuming). Returns 0.
    int inverseConsuming(float* in, float* out);

  private:
    void applyWindow(float* out) const;

    int decimation_;
    std::vector<float> window_;
    std::unique_ptr<Fft> fft_;
    std::vector<float> scratch_;  // sized at construction: no allocation per call
};

// Keeps the held frame when its length is 1024 / decimation, otherwise
// replaces it (or creates one when empty).
void replaceFrame(std::unique_ptr<WindowedFftFrame>& frame, int decimation);

}  // namespace dsp
