#include "dsp/pcm.h"

#include "dsp/vec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace dsp {

double TriangularDither::next() noexcept {
    // Formed by hand: generate_canonical clamps values that round to 1.0.
    const double r1 = static_cast<double>(generator_());
    const double r2 = static_cast<double>(generator_());
    const double u = (r1 + r2 * 4294967296.0) / 18446744073709551616.0;
    const double t = (high_ - low_) * u + low_;
    if (t < 0.5) {
        return std::sqrt(t * 0.5);
    }
    return 1.0 - std::sqrt((1.0 - t) * 0.5);
}

namespace {

template <class Int>
void meanOfGroups(const Int* in, std::size_t outCount, int group, double scale, float* out) {
    const auto divisor = static_cast<float>(group * scale);
    for (std::size_t i = 0; i < outCount; ++i) {
        std::int64_t sum = 0;
        for (int g = 0; g < group; ++g) {
            sum += in[i * static_cast<std::size_t>(group) + static_cast<std::size_t>(g)];
        }
        out[i] = static_cast<float>(sum) / divisor;
    }
}

template <class Int>
void pairsByVectors(const Int* in, std::size_t outCount, int scaleFactor, float* out) {
    // Separate the two samples of each pair, convert each half at half scale
    // and add the halves.
    std::vector<Int> phase0(outCount);
    std::vector<Int> phase1(outCount);
    for (std::size_t i = 0; i < outCount; ++i) {
        phase0[i] = in[2 * i];
        phase1[i] = in[2 * i + 1];
    }
    std::vector<float> half(outCount);
    vec::convert(phase0.data(), out, outCount, scaleFactor + 1);
    vec::convert(phase1.data(), half.data(), outCount, scaleFactor + 1);
    vec::addInPlace(out, half.data(), outCount);
}

template <class Int>
void toFloat(const Int* in, int frames, float* out, int channels, int group, double scale, int exact,
             int scaleFactor) {
    const std::size_t outCount = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels);
    if (group <= 1) {
        if (exact == 0) {
            vec::convert(in, out, outCount, scaleFactor);
        } else if constexpr (sizeof(Int) == 2) {
            const float reciprocal = 1.0f / static_cast<float>(scale);
            for (std::size_t i = 0; i < outCount; ++i) {
                out[i] = static_cast<float>(in[i]) * reciprocal;
            }
        } else {
            const auto s = static_cast<float>(scale);
            for (std::size_t i = 0; i < outCount; ++i) {
                out[i] = static_cast<float>(in[i]) / s;
            }
        }
        return;
    }
    if (group == 2 && exact == 0 && channels == 1) {
        pairsByVectors(in, outCount, scaleFactor, out);
        return;
    }
    meanOfGroups(in, outCount, group, scale, out);
}

}  // namespace

int convertBuf2Float(const void* src, int frames, float* dst, int containerBytes, int channels, int groupSize,
                     double scale, int exact) {
    if (containerBytes != 2 && containerBytes != 4) {
        return 1;
    }
    if (frames <= 0 || channels <= 0) {
        return 0;
    }
    if (containerBytes == 2) {
        toFloat(static_cast<const std::int16_t*>(src), frames, dst, channels, groupSize, scale, exact, 15);
    } else {
        toFloat(static_cast<const std::int32_t*>(src), frames, dst, channels, groupSize, scale, exact, 31);
    }
    return 0;
}

int convertFloat2Buf(const float* src, int samples, void* dst, int containerBytes, TriangularDither& dither,
                     bool bypass) noexcept {
    if (containerBytes != 2 && containerBytes != 4) {
        return 1;
    }
    if (samples <= 0) {
        return 0;
    }
    const auto n = static_cast<std::size_t>(samples);
    if (bypass) {
        if (containerBytes == 2) {
            vec::convert(src, static_cast<std::int16_t*>(dst), n, -15);
        } else {
            vec::convert(src, static_cast<std::int32_t*>(dst), n, -31);
        }
        return 0;
    }
    // One step of the target resolution in 32-bit units.
    const double amplitude = containerBytes == 2 ? 65536.0 : 1.0;
    auto* out16 = static_cast<std::int16_t*>(dst);
    auto* out32 = static_cast<std::int32_t*>(dst);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = dither.next();
        const float scaled = src[i] * 2147483648.0f;
        const auto v = static_cast<float>(static_cast<double>(scaled) + d * amplitude);
        const float f = std::floor(v);
        std::int64_t w = std::isnan(f) ? 0 : static_cast<std::int64_t>(std::clamp(f, -9.2e18f, 9.2e18f));
        w = std::clamp<std::int64_t>(w, -2147483648LL, 2147483647LL);
        if (containerBytes == 4) {
            out32[i] = static_cast<std::int32_t>(w);
        } else {
            out16[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(w) >> 16);
        }
    }
    return 0;
}

}  // namespace dsp
