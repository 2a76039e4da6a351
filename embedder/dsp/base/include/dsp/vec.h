#pragma once
// Vector primitives of the signal processing: plain loops standing in for the
// platform's vector library. Every function works on raw arrays of n elements
// owned by the caller, allocates nothing (except the aligned allocators) and
// is safe to call from the audio threads. In-place forms are the ones whose
// names end in InPlace; out-of-place forms allow dst to alias an input only
// where it says so.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace dsp::vec {

using cfloat = std::complex<float>;

// A packed half spectrum (float pairs) seen as complex values; the layout of
// std::complex<float> is two floats by the standard's array rule.
inline cfloat* asComplex(float* p) noexcept {
    return reinterpret_cast<cfloat*>(p);
}
inline const cfloat* asComplex(const float* p) noexcept {
    return reinterpret_cast<const cfloat*>(p);
}

// ---- integer <-> float with a scale factor: value x 2^-scaleFactor ----

// dst[i] = src[i] x 2^-scaleFactor.
void convert(const std::int16_t* src, float* dst, std::size_t n, int scaleFactor) noexcept;
void convert(const std::int32_t* src, float* dst, std::size_t n, int scaleFactor) noexcept;
// dst[i] = src[i] x 2^-scaleFactor rounded to the nearest integer, halves
// away from zero, saturated to the destination's range (NaN gives 0).
void convert(const float* src, std::int16_t* dst, std::size_t n, int scaleFactor) noexcept;
void convert(const float* src, std::int32_t* dst, std::size_t n, int scaleFactor) noexcept;

// ---- down-sampling ----

// dst[k] = src[phase + k x factor] for every such index below srcLen; returns
// the number of values written. factor >= 1, 0 <= phase < factor.
std::size_t sampleDown(const float* src, std::size_t srcLen, float* dst, int factor, int phase) noexcept;

// ---- reductions and element-wise real operations ----

// dst[i] = re^2 + im^2 of src[i].
void powerSpectrum(const cfloat* src, float* dst, std::size_t n) noexcept;
// dst[i] = src[i]^2 (dst may be src).
void square(const float* src, float* dst, std::size_t n) noexcept;
// Sum in index order, accumulated in double precision; 0 for n = 0.
float sum(const float* src, std::size_t n) noexcept;
// Index of the first largest / smallest value (value stored in *value when
// given); n must be at least 1.
std::size_t maxIndex(const float* src, std::size_t n, float* value = nullptr) noexcept;
std::size_t minIndex(const float* src, std::size_t n, float* value = nullptr) noexcept;

// dst[i] = a[i] x b[i]; dst[i] = a[i] x c; srcDst[i] *= b[i]; srcDst[i] *= c.
void mul(const float* a, const float* b, float* dst, std::size_t n) noexcept;
void mulConst(const float* a, float c, float* dst, std::size_t n) noexcept;
void mulInPlace(float* srcDst, const float* b, std::size_t n) noexcept;
void mulConstInPlace(float* srcDst, float c, std::size_t n) noexcept;
// dst[i] = a[i] + b[i]; dst[i] = a[i] + c; srcDst[i] += b[i]; srcDst[i] += c.
void add(const float* a, const float* b, float* dst, std::size_t n) noexcept;
void addConst(const float* a, float c, float* dst, std::size_t n) noexcept;
void addInPlace(float* srcDst, const float* b, std::size_t n) noexcept;
void addConstInPlace(float* srcDst, float c, std::size_t n) noexcept;

// ---- complex operations ----
// Products are (ar br - ai bi, ar bi + ai br), without the library's
// infinity/NaN recovery, so every platform gives the same bits.

void mul(const cfloat* a, const cfloat* b, cfloat* dst, std::size_t n) noexcept;
void mulConst(const cfloat* a, cfloat c, cfloat* dst, std::size_t n) noexcept;
void mulInPlace(cfloat* srcDst, const cfloat* b, std::size_t n) noexcept;
void mulConstInPlace(cfloat* srcDst, cfloat c, std::size_t n) noexcept;
// Complex by real: dst[i] = a[i] x b[i]; srcDst[i] *= b[i].
void mul(const cfloat* a, const float* b, cfloat* dst, std::size_t n) noexcept;
void mulInPlace(cfloat* srcDst, const float* b, std::size_t n) noexcept;
void add(const cfloat* a, const cfloat* b, cfloat* dst, std::size_t n) noexcept;
void addConst(const cfloat* a, cfloat c, cfloat* dst, std::size_t n) noexcept;
void addInPlace(cfloat* srcDst, const cfloat* b, std::size_t n) noexcept;
void addConstInPlace(cfloat* srcDst, cfloat c, std::size_t n) noexcept;
// dst[i] = v.
void fill(cfloat* dst, cfloat v, std::size_t n) noexcept;
void fill(float* dst, float v, std::size_t n) noexcept;

// ---- 64-byte aligned allocation ----

inline constexpr std::size_t kAlignment = 64;

// Returns zeroed memory of at least `bytes` bytes aligned to kAlignment, or
// nullptr when out of memory (or bytes is 0). Release with alignedFree.
void* alignedMalloc(std::size_t bytes) noexcept;
void alignedFree(void* p) noexcept;

struct AlignedDeleter {
    void operator()(void* p) const noexcept { alignedFree(p); }
};
// Owning, zero-initialised aligned array of trivially copyable T.
template <class T>
using AlignedArray = std::unique_ptr<T[], AlignedDeleter>;

// Throws std::bad_alloc when out of memory; n = 0 gives an empty pointer.
template <class T>
AlignedArray<T> makeAligned(std::size_t n) {
    if (n == 0) {
        return AlignedArray<T>();
    }
    void* p = alignedMalloc(n * sizeof(T));
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return AlignedArray<T>(static_cast<T*>(p));
}

}  // namespace dsp::vec
