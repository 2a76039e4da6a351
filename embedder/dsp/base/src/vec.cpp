/*
 * Provides element-wise kernels over plain arrays: conversion between integers and floats, real
 * and complex arithmetic, reductions, and an aligned allocator. The arithmetic loops read both
 * operands of an element before writing that element, which lets the in-place forms simply pass
 * the same array as source and destination. Arrays that overlap at a shifted position do not have
 * that property, since a later read would see an earlier result. Lengths count elements, not
 * bytes, and a length of zero leaves the destination untouched.
 */
#include "dsp/vec.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace dsp::vec {

namespace {

// Rounds half away from zero and saturates; computed in double so that the
// scaled value of every float is exact before rounding.
template <class Int>
Int roundSaturate(float x, double scale) noexcept {
    const double v = static_cast<double>(x) * scale;
    // NaN fails both range comparisons below and would reach the integer cast, whose result is
    // then undefined, so it is mapped to 0 first.
    if (std::isnan(v)) {
        return 0;
    }
    const double r = std::round(v);
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
    // The bounds are tested before the cast because casting an out-of-range double is undefined.
    // Infinities end here too. For 16 bits, 1.0 scaled by 32768 gives 32768 and is stored as
    // 32767, while -2.5 unscaled rounds to -3.
    if (r <= lo) {
        return std::numeric_limits<Int>::min();
    }
    if (r >= hi) {
        return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(r);
}

// Takes its operands by value and computes both parts before returning, so the result may be
// stored over either input. For example, (1+2i)(3+4i) gives -5+10i.
inline cfloat cmul(cfloat a, cfloat b) noexcept {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

}  // namespace

// Divides by two to the power scaleFactor: with 15, the sample 16384 becomes 0.5. A negative
// factor multiplies instead.
void convert(const std::int16_t* src, float* dst, std::size_t n, int scaleFactor) noexcept {
    const double scale = std::ldexp(1.0, -scaleFactor);
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = static_cast<float>(static_cast<double>(src[i]) * scale);
    }
}

void convert(const std::int32_t* src, float* dst, std::size_t n, int scaleFactor) noexcept {
    const double scale = std::ldexp(1.0, -scaleFactor);
    for (std::size_t i = 0; i < n; ++i) {
        // The integer is rounded to float first, as a float conversion would.
        dst[i] = static_cast<float>(static_cast<double>(static_cast<float>(src[i])) * scale);
    }
}

// The sign convention matches the integer-to-float direction, so undoing a conversion made with 15
// takes -15: 0.5 times 32768 gives back 16384.
void convert(const float* src, std::int16_t* dst, std::size_t n, int scaleFactor) noexcept {
    const double scale = std::ldexp(1.0, -scaleFactor);
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = roundSaturate<std::int16_t>(src[i], scale);
    }
}

void convert(const float* src, std::int32_t* dst, std::size_t n, int scaleFactor) noexcept {
    const double scale = std::ldexp(1.0, -scaleFactor);
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = roundSaturate<std::int32_t>(src[i], scale);
    }
}

// Keeps the samples at phase, phase + factor, and so on, and returns how many were written. With 8
// samples, factor 3 and phase 1 it copies indices 1, 4 and 7 and returns 3. A phase at or past the
// end returns 0, as do invalid arguments. The write index never passes the read index, so dst may
// equal src.
std::size_t sampleDown(const float* src, std::size_t srcLen, float* dst, int factor, int phase) noexcept {
    if (factor < 1 || phase < 0) {
        return 0;
    }
    std::size_t k = 0;
    for (std::size_t i = static_cast<std::size_t>(phase); i < srcLen; i += static_cast<std::size_t>(factor)) {
        dst[k++] = src[i];
    }
    return k;
}

// Stores the squared magnitude without a square root, so 3+4i gives 25.
void powerSpectrum(const cfloat* src, float* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const float re = src[i].real();
        const float im = src[i].imag();
        dst[i] = re * re + im * im;
    }
}

void square(const float* src, float* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = src[i] * src[i];
    }
}

// Accumulates in double so that small samples are not lost against a large running total; only the
// final result is rounded to float.
float sum(const float* src, std::size_t n) noexcept {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        s += static_cast<double>(src[i]);
    }
    return static_cast<float>(s);
}

// The strict comparison keeps the first of equal maxima, so {1, 3, 3} returns 1. An empty array
// also returns 0 but leaves *value unwritten, so the caller must check n. A NaN in first place is
// never displaced, because comparisons with it are false; a later NaN is never chosen.
std::size_t maxIndex(const float* src, std::size_t n, float* value) noexcept {
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (src[i] > src[best]) {
            best = i;
        }
    }
    if (value != nullptr && n > 0) {
        *value = src[best];
    }
    return best;
}

// Ties, empty input and NaN behave as in maxIndex, with the comparison reversed.
std::size_t minIndex(const float* src, std::size_t n, float* value) noexcept {
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (src[i] < src[best]) {
            best = i;
        }
    }
    if (value != nullptr && n > 0) {
        *value = src[best];
    }
    return best;
}

void mul(const float* a, const float* b, float* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = a[i] * b[i];
    }
}

void mulConst(const float* a, float c, float* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = a[i] * c;
    }
}

void mulInPlace(float* srcDst, const float* b, std::size_t n) noexcept {
    mul(srcDst, b, srcDst, n);
}
void mulConstInPlace(float* srcDst, float c, std::size_t n) noexcept {
    mulConst(srcDst, c, srcDst, n);
}

void add(const float* a, const float* b, float* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = a[i] + b[i];
    }
}

void addConst(const float* a, float c, float* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = a[i] + c;
    }
}

void addInPlace(float* srcDst, const float* b, std::size_t n) noexcept {
    add(srcDst, b, srcDst, n);
}
void addConstInPlace(float* srcDst, float c, std::size_t n) noexcept {
    addConst(srcDst, c, srcDst, n);
}

void mul(const cfloat* a, const cfloat* b, cfloat* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = cmul(a[i], b[i]);
    }
}

void mulConst(const cfloat* a, cfloat c, cfloat* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = cmul(a[i], c);
    }
}

void mulInPlace(cfloat* srcDst, const cfloat* b, std::size_t n) noexcept {
    mul(srcDst, b, srcDst, n);
}
void mulConstInPlace(cfloat* srcDst, cfloat c, std::size_t n) noexcept {
    mulConst(srcDst, c, srcDst, n);
}

// Scales both parts by one real factor, which changes the magnitude but keeps the phase, apart
// from a sign flip for negative factors.
void mul(const cfloat* a, const float* b, cfloat* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = {a[i].real() * b[i], a[i].imag() * b[i]};
    }
}

void mulInPlace(cfloat* srcDst, const float* b, std::size_t n) noexcept {
    mul(srcDst, b, srcDst, n);
}

void add(const cfloat* a, const cfloat* b, cfloat* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = {a[i].real() + b[i].real(), a[i].imag() + b[i].imag()};
    }
}

void addConst(const cfloat* a, cfloat c, cfloat* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = {a[i].real() + c.real(), a[i].imag() + c.imag()};
    }
}

void addInPlace(cfloat* srcDst, const cfloat* b, std::size_t n) noexcept {
    add(srcDst, b, srcDst, n);
}
void addConstInPlace(cfloat* srcDst, cfloat c, std::size_t n) noexcept {
    addConst(srcDst, c, srcDst, n);
}

void fill(cfloat* dst, cfloat v, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = v;
    }
}

void fill(float* dst, float v, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = v;
    }
}

// Returns zeroed memory that must go back through alignedFree, since it comes from the aligned
// operator new. Null means either a zero-byte request or a failed allocation, so callers that care
// must tell the two apart by the size they asked for.
void* alignedMalloc(std::size_t bytes) noexcept {
    if (bytes == 0) {
        return nullptr;
    }
    // Rounded up to whole alignment units, all of them zeroed.
    const std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    // The aligned operator new rather than aligned_alloc, which the Windows C runtime lacks.
    void* p = ::operator new (rounded, std::align_val_t{kAlignment}, std::nothrow);
    // The nothrow form reports failure as null, which must not reach memset.
    if (p != nullptr) {
        std::memset(p, 0, rounded);
    }
    return p;
}

// Must use the same alignment as the allocation. Null is accepted, so the result of a zero-byte
// request can be passed in.
void alignedFree(void* p) noexcept {
    ::operator delete (p, std::align_val_t{kAlignment});
}

}  // namespace dsp::vec
