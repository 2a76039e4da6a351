#include "dsp/fft.h"

#include <fftw3.h>

#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace dsp {

namespace {

// FFTW's planner and plan destruction are not thread-safe; several embedders
// may set up at once, so every planner call in the process goes through here.
std::mutex& plannerMutex() {
    static std::mutex m;
    return m;
}

struct FftwFree {
    void operator()(float* p) const noexcept { fftwf_free(p); }
};
using FftwBuffer = std::unique_ptr<float, FftwFree>;

// The aligned staging arrays are this object's work buffers.
FftwBuffer allocFloats(std::size_t n) {
    FftwBuffer p(fftwf_alloc_real(n));
    if (!p) {
        throw std::logic_error(kSetupNoWorkBuffer);
    }
    return p;
}

}  // namespace

int fftOrder(int length) noexcept {
    if (length < 1) {
        return -1;
    }
    int order = 0;
    while (order < 30 && (2 << order) <= length) {
        ++order;
    }
    return order;
}

struct Fft::Plans {
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
    // Aligned staging: FFTW executes new arrays only with the alignment it was
    // planned for, and the complex-to-real transform overwrites its input.
    FftwBuffer real;
    FftwBuffer spectrum;

    ~Plans() {
        std::lock_guard lock(plannerMutex());
        if (inverse != nullptr) {
            fftwf_destroy_plan(inverse);
        }
        if (forward != nullptr) {
            fftwf_destroy_plan(forward);
        }
    }
};

Fft::Fft(int length) : length_(length) {
    if (length < 1) {
        return;
    }
    const int order = fftOrder(length);
    const int n = 1 << order;
    auto plans = std::make_unique<Plans>();
    plans->real = allocFloats(static_cast<std::size_t>(n) + 2);
    plans->spectrum = allocFloats(static_cast<std::size_t>(n) + 2);
    {
        std::lock_guard lock(plannerMutex());
        auto* spec = reinterpret_cast<fftwf_complex*>(plans->spectrum.get());
        plans->forward = fftwf_plan_dft_r2c_1d(n, plans->real.get(), spec, FFTW_ESTIMATE);
        plans->inverse =
            fftwf_plan_dft_c2r_1d(n, spec, plans->real.get(), FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    }
    if (plans->forward == nullptr || plans->inverse == nullptr) {
        // FFTW reports a failed plan as no plan.
        throw std::logic_error(kSetupNoPlan);
    }
    order_ = order;
    size_ = n;
    workSize_ = 0;  // FFTW keeps its scratch inside the plan: the "no work buffer" path
    plans_ = std::move(plans);
}

Fft::~Fft() = default;

void Fft::forward(const float* in, float* out) {
    if (size_ == 0) {
        throw std::runtime_error(kFftFailed);
    }
    const auto n = static_cast<std::size_t>(size_);
    const std::size_t outFloats = 2 * (n / 2 + 1);
    float* real = plans_->real.get();
    float* spec = plans_->spectrum.get();
    // An out-of-place real-to-complex transform leaves its input alone, so an
    // aligned input is used directly; otherwise it is staged.
    float* src = real;
    if (fftwf_alignment_of(const_cast<float*>(in)) == 0) {
        src = const_cast<float*>(in);
    } else {
        std::memcpy(real, in, n * sizeof(float));
    }
    if (fftwf_alignment_of(out) == 0) {
        fftwf_execute_dft_r2c(plans_->forward, src, reinterpret_cast<fftwf_complex*>(out));
    } else {
        fftwf_execute_dft_r2c(plans_->forward, src, reinterpret_cast<fftwf_complex*>(spec));
        std::memcpy(out, spec, outFloats * sizeof(float));
    }
}

void Fft::inverse(const float* in, float* out) {
    if (size_ == 0) {
        throw std::runtime_error(kFftFailed);
    }
    const auto n = static_cast<std::size_t>(size_);
    float* spec = plans_->spectrum.get();
    // Work on a copy: the complex-to-real transform destroys its input.
    std::memcpy(spec, in, 2 * (n / 2 + 1) * sizeof(float));
    inverseConsuming(spec, out);
}

void Fft::inverseConsuming(float* in, float* out) {
    if (size_ == 0) {
        throw std::runtime_error(kFftFailed);
    }
    const auto n = static_cast<std::size_t>(size_);
    float* spec = in;
    if (fftwf_alignment_of(in) != 0) {
        // The plan runs only on arrays aligned as the ones it was made for.
        spec = plans_->spectrum.get();
        std::memcpy(spec, in, 2 * (n / 2 + 1) * sizeof(float));
    }
    float* real = plans_->real.get();
    float* dst = fftwf_alignment_of(out) == 0 ? out : real;
    fftwf_execute_dft_c2r(plans_->inverse, reinterpret_cast<fftwf_complex*>(spec), dst);
    const float scale = 1.0f / static_cast<float>(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = dst[i] * scale;
    }
}

}  // namespace dsp
