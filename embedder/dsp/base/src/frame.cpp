/*
 * Wraps a real FFT with a sine window. The forward path windows the samples before transforming,
 * and both inverse paths window them again afterwards, so a plain round trip scales each sample by
 * its window value squared. The scratch buffer and FFT staging belong to the object, so two
 * threads must not transform through one frame at once.
 */
#include "dsp/frame.h"

#include <algorithm>
#include <cmath>

namespace dsp {

namespace {

// Symmetric, with no zero at the ends: n = 4 divides by 6 and gives 0.5, 0.866, 0.866, 0.5. An odd
// n leaves the middle entry at 0.
std::vector<float> sineWindow(int n) {
    std::vector<float> w(static_cast<std::size_t>(n), 0.0f);
    constexpr float kPi = 3.1415927f;
    const float denom = static_cast<float>(n + 2);
    for (int i = 0; i < n / 2; ++i) {
        const float v = std::sin(kPi * static_cast<float>(i + 1) / denom);
        w[static_cast<std::size_t>(i)] = v;
        w[static_cast<std::size_t>(n - 1 - i)] = v;
    }
    return w;
}

}  // namespace

WindowedFftFrame::WindowedFftFrame(int decimation)
    : decimation_(decimation),
      window_(sineWindow(frameLength(decimation))),
      fft_(std::make_unique<Fft>(frameLength(decimation))),
      scratch_(window_.size()) {}

// The copy gets its own FFT and an empty scratch buffer, so the two frames share no working state.
WindowedFftFrame::WindowedFftFrame(const WindowedFftFrame& other)
    : decimation_(other.decimation_),
      window_(other.window_),
      fft_(std::make_unique<Fft>(other.length())),
      scratch_(other.window_.size()) {}

WindowedFftFrame& WindowedFftFrame::operator=(const WindowedFftFrame& other) {
    if (this != &other) {
        // Built before any member is touched, so a failed FFT setup leaves this frame as it was.
        auto fft = std::make_unique<Fft>(other.length());
        decimation_ = other.decimation_;
        window_ = other.window_;
        scratch_.assign(other.window_.size(), 0.0f);
        fft_ = std::move(fft);
    }
    return *this;
}

WindowedFftFrame::~WindowedFftFrame() = default;

int WindowedFftFrame::binOf(float sampleRate, int decimation, float frequency, float offset) noexcept {
    const int n = frameLength(decimation);
    const float pos = frequency / sampleRate * static_cast<float>(n) + offset;
    // The cast truncates, so an offset of 0.5 rounds to the nearest bin: with n = 1024, 1000 Hz at
    // a 48000 Hz rate gives 21.33 + 0.5, bin 21. The cap is one past the last bin, n / 2.
    const int bin = static_cast<int>(pos);
    return std::min(n / 2 + 1, bin);
}

int WindowedFftFrame::forward(const float* in, float* out, float* scratch, int scratchLength) {
    const int n = length();
    // The caller's scratch is used only when its length is exactly n; any other length falls back
    // to the member without an error.
    float* buf = (scratch != nullptr && scratchLength == n) ? scratch : scratch_.data();
    for (int i = 0; i < n; ++i) {
        buf[i] = in[i] * window_[static_cast<std::size_t>(i)];
    }
    fft_->forward(buf, out);
    return 0;
}

int WindowedFftFrame::inverse(const float* in, float* out) {
    fft_->inverse(in, out);
    applyWindow(out);
    return 0;
}

// Skips the copy that inverse makes, so the contents of in may be destroyed.
int WindowedFftFrame::inverseConsuming(float* in, float* out) {
    fft_->inverseConsuming(in, out);
    applyWindow(out);
    return 0;
}

void WindowedFftFrame::applyWindow(float* out) const {
    const int n = length();
    for (int i = 0; i < n; ++i) {
        out[i] *= window_[static_cast<std::size_t>(i)];
    }
}

void replaceFrame(std::unique_ptr<WindowedFftFrame>& frame, int decimation) {
    if (frame && frame->length() == WindowedFftFrame::frameLength(decimation)) {
        return;
    }
    // Frees the old frame before building the new one; if that throws, frame stays null.
    frame.reset();
    frame = std::make_unique<WindowedFftFrame>(decimation);
}

}  // namespace dsp
