#pragma once
// Conversion between the caller's interleaved integer PCM and the embedder's
// float samples in [-1, 1), with triangular dither on the way back.

#include <cstddef>
#include <cstdint>

namespace dsp {

// Triangular dither on [0, 1] with its mode at 0.5, from the 32-bit Mersenne
// twister seeded with 0 (the sequence of std::mt19937(0)). One per worker,
// drawn only by its output thread (no lock). Seeded once at construction; the
// sequence of a new object is always the same. The twister's outputs are made
// a whole state (624 words) at a time and turned into dither values in blocks.
class TriangularDither {
  public:
    TriangularDither() noexcept;
    // Two generator draws per value; result in [0, 1].
    double next() noexcept;
    // The next n values, as n calls of next() would give them.
    void fill(double* out, std::size_t n) noexcept;

  private:
    static constexpr std::size_t kStateWords = 624;
    void twist() noexcept;

    std::uint32_t state_[kStateWords];
    std::uint32_t words_[kStateWords];  // tempered outputs of the current state
    std::size_t used_ = kStateWords;    // words_ already drawn; always even
};
// PCM containers: 2 bytes (signed 16-bit) or 4 bytes (signed 32-bit; a 24-bit
// sample arrives left-justified in it). Full scale 1.0 is 2^15 or 2^31.

// src: frames x channels x groupSize interleaved samples; dst: frames x
// channels floats. groupSize > 1 averages that many consecutive samples.
// exact != 0 divides by `scale` instead of the fixed power of two.
// Returns 0, or 1 when the container size is neither 2 nor 4 (nothing written).
// [any thread] stateless; allocates only in the group-size-2 mono path.
int convertBuf2Float(const void* src, int frames, float* dst, int containerBytes, int channels, int groupSize,
                     double scale, int exact);

// src: samples floats; dst: samples containers. Without bypass every sample
// draws one dither value; with bypass the samples are rounded (halves away
// from zero) and saturated and no dither is drawn.
// Returns 0, or 1 when the container size is neither 2 nor 4 (nothing written).
// [output thread] no allocation.
int convertFloat2Buf(const float* src, int samples, void* dst, int containerBytes, TriangularDither& dither,
                     bool bypass) noexcept;

}  // namespace dsp
