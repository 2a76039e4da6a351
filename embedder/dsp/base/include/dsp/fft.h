#pragma once
// The one FFT object of the signal processing: a real transform of one length
// with a packed half spectrum. Every frequency-domain step goes through it, so
// the library behind it can be swapped without touching its users.

#include <memory>

namespace dsp {

// The object's set-up texts (std::logic_error) and its transform text
// (std::runtime_error), whatever library is behind it.
inline constexpr const char* kSetupPlanFailed = "Error in setting up FFT: ippsFFTInitAlloc_R_32f failed";
inline constexpr const char* kSetupNoPlan = "Error in setting up FFT: length > 0 && handle == 0";
inline constexpr const char* kSetupSizeFailed = "Error in setting up FFT: ipp_ret != ippStsNoErr";
inline constexpr const char* kSetupNoWorkBuffer = "Error in setting up FFT: m_pFFTWorkBuffer == NULL";
inline constexpr const char* kFftFailed = "fft failed";

// Real FFT of 2^order samples, order = floor(log2(length)).
//
// Packed half spectrum: for a transform of N real samples, N/2 + 1 complex
// values as (real, imaginary) float pairs, bin 0 first; bins 0 and N/2 have
// imaginary part 0. The forward transform is unscaled, the inverse divides by
// N, so forward followed by inverse returns the input.
//
// Threads: creation and destruction may run on any thread at the same time
// (the planner is serialised inside); one object is used by one thread at a
// time. Errors: set-up throws std::logic_error with one of the set-up texts,
// a failing transform throws std::runtime_error("fft failed").
class Fft {
  public:
    // A length below 1 gives an empty object that must not transform.
    explicit Fft(int length);
    ~Fft();
    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;

    // The length passed at construction.
    int length() const noexcept { return length_; }
    // floor(log2(length)), or -1 for an empty object.
    int order() const noexcept { return order_; }
    // Samples per transform, 2^order (0 for an empty object).
    int size() const noexcept { return size_; }
    // Bytes of work buffer the plan needs; 0 with the library used here.
    std::size_t workBufferSize() const noexcept { return workSize_; }
    bool empty() const noexcept { return size_ == 0; }

    // in: size() floats; out: size() + 2 floats (size()/2 + 1 complex bins).
    // in and out must not overlap. in is never modified.
    void forward(const float* in, float* out);
    // in: packed spectrum of size() + 2 floats; out: size() floats, divided by
    // size(). in is never modified.
    void inverse(const float* in, float* out);
    // inverse() for a spectrum the caller no longer needs: the transform works in in, which is
    // left overwritten, so the copy that inverse() makes of it is saved. Same result bits.
    void inverseConsuming(float* in, float* out);

  private:
    struct Plans;
    int length_;
    int order_ = -1;
    int size_ = 0;
    std::size_t workSize_ = 0;
    std::unique_ptr<Plans> plans_;
};

// The floor(log2(length)) rule of Fft, -1 for lengths below 1.
int fftOrder(int length) noexcept;

}  // namespace dsp
