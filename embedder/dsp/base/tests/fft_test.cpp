// ctest-labels: concurrency
#include "dsp/fft.h"
#include "dsp/vec.h"
#include "platform/testing/start_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace {

// The order is the floor of log2 of the length, and the transform size is two to that order.
// Length 48 gives order 5 and size 32, while length() still reports the 48 that was asked for.
TEST(FftOrder, LengthsMapToFloorLog2) {
    struct Case {
        int length;
        int order;
        int size;
    };
    const Case cases[] = {
        {512, 9, 512}, {1024, 10, 1024}, {1, 0, 1}, {48, 5, 32}, {2, 1, 2}, {1023, 9, 512}, {4096, 12, 4096},
    };
    for (const auto& c : cases) {
        dsp::Fft fft(c.length);
        EXPECT_EQ(fft.order(), c.order) << c.length;
        EXPECT_EQ(fft.size(), c.size) << c.length;
        EXPECT_EQ(fft.length(), c.length);
        EXPECT_FALSE(fft.empty());
        EXPECT_EQ(fft.workBufferSize(), 0u);
        EXPECT_EQ(dsp::fftOrder(c.length), c.order);
    }
    // Two to the power 31 does not fit in an int, so the search for the order has to stop at 30
    // without computing it.
    EXPECT_EQ(dsp::fftOrder(2147483647), 30) << "the largest int stays in range";
}

TEST(FftOrder, ZeroAndNegativeLengthsGiveAnEmptyObject) {
    for (int length : {0, -1, -1024}) {
        dsp::Fft fft(length);
        EXPECT_TRUE(fft.empty());
        EXPECT_EQ(fft.length(), length);
        EXPECT_EQ(fft.size(), 0);
        // Real buffers are passed so that the exception can only be due to the empty object, not
        // to bad pointers.
        float in[4] = {};
        float out[4] = {};
        EXPECT_THROW(fft.forward(in, out), std::runtime_error);
        EXPECT_THROW(fft.inverse(in, out), std::runtime_error);
    }
}

// The fixed seed makes each block repeatable, so a failure shows the same samples on the next run.
std::vector<float> randomBlock(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(static_cast<std::size_t>(n));
    for (auto& x : v) {
        x = dist(gen);
    }
    return v;
}

// Packed half spectrum by the definition X[k] = sum x[n] e^{-2 pi i k n / N}.
std::vector<double> naiveDft(const std::vector<float>& x) {
    const auto n = x.size();
    // Holds n/2 + 1 bins as interleaved real and imaginary parts: 10 values for n = 8, and 2 for n
    // = 1.
    std::vector<double> out(2 * (n / 2 + 1));
    for (std::size_t k = 0; k <= n / 2; ++k) {
        double re = 0;
        double im = 0;
        for (std::size_t t = 0; t < n; ++t) {
            // Reducing k * t modulo n keeps the angle within one turn, where sine and cosine lose
            // less precision. The value is unchanged because whole turns cancel: k = 4, t = 6, n =
            // 8 gives 24, which reduces to 0.
            const double a = -2.0 * M_PI * static_cast<double>(k * t % n) / static_cast<double>(n);
            re += x[t] * std::cos(a);
            im += x[t] * std::sin(a);
        }
        out[2 * k] = re;
        out[2 * k + 1] = im;
    }
    return out;
}

TEST(FftTransform, ForwardMatchesNaiveDftAndInverseReturnsTheInput) {
    for (int n : {1, 2, 8, 64, 512, 1024}) {
        dsp::Fft fft(n);
        const auto x = randomBlock(n, static_cast<unsigned>(n));
        const auto ref = naiveDft(x);
        std::vector<float> spec(ref.size());
        fft.forward(x.data(), spec.data());
        // The tolerance grows with the length because each bin sums n terms; at 1024 it is about
        // 0.01.
        const double tol = 1e-5 * n + 1e-5;
        for (std::size_t i = 0; i < ref.size(); ++i) {
            EXPECT_NEAR(spec[i], ref[i], tol) << "n=" << n << " i=" << i;
        }
        // For real input the first and last bins have no imaginary part, and the transform must
        // store exact zeros there: indices 1 and 9 for n = 8. Length 1 is left out because its
        // spectrum has only two values, so index n + 1 would be out of range.
        if (n >= 2) {
            EXPECT_EQ(spec[1], 0.0f);
            EXPECT_EQ(spec[static_cast<std::size_t>(n) + 1], 0.0f);
        }
        const auto specCopy = spec;
        std::vector<float> back(static_cast<std::size_t>(n));
        fft.inverse(spec.data(), back.data());
        EXPECT_EQ(spec, specCopy) << "inverse must not destroy its input";
        // Comparing with x directly also proves that the inverse applies the 1/n scaling itself.
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(back[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(i)], 1e-5f) << n;
        }
    }
}

TEST(FftTransform, NonPowerOfTwoLengthUsesTheShorterTransform) {
    dsp::Fft fft(48);
    auto x = randomBlock(48, 3);
    // Only the first 32 of the 48 samples take part, so the reference is built from those, and the
    // spectrum needs 32 + 2 floats.
    const std::vector<float> head(x.begin(), x.begin() + 32);
    const auto ref = naiveDft(head);
    std::vector<float> spec(34);
    fft.forward(x.data(), spec.data());
    for (std::size_t i = 0; i < ref.size(); ++i) {
        EXPECT_NEAR(spec[i], ref[i], 1e-4);
    }
}

TEST(FftTransform, UnalignedArraysGiveTheSameBits) {
    const int n = 256;
    dsp::Fft fft(n);
    const auto x = randomBlock(n, 11);
    auto alignedIn = dsp::vec::makeAligned<float>(n);
    auto alignedSpec = dsp::vec::makeAligned<float>(n + 2);
    std::copy(x.begin(), x.end(), alignedIn.get());
    fft.forward(alignedIn.get(), alignedSpec.get());

    // One float past a 64-byte boundary is misaligned for the SIMD codelets.
    auto bufIn = dsp::vec::makeAligned<float>(n + 1);
    // The spectrum takes n + 2 floats, and one more makes room for the shift.
    auto bufSpec = dsp::vec::makeAligned<float>(n + 3);
    std::copy(x.begin(), x.end(), bufIn.get() + 1);
    fft.forward(bufIn.get() + 1, bufSpec.get() + 1);
    for (int i = 0; i < n + 2; ++i) {
        // Exact equality is intended here: alignment may change the path taken but not a single
        // bit of the result.
        EXPECT_EQ(bufSpec[i + 1], alignedSpec[i]) << i;
    }

    auto alignedOut = dsp::vec::makeAligned<float>(n);
    auto bufOut = dsp::vec::makeAligned<float>(n + 1);
    fft.inverse(alignedSpec.get(), alignedOut.get());
    fft.inverse(bufSpec.get() + 1, bufOut.get() + 1);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(bufOut[i + 1], alignedOut[i]) << i;
    }
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(bufIn[i + 1], x[static_cast<std::size_t>(i)]) << "forward must not modify its input";
    }

    // The consuming inverse works in its input where it is aligned, on a copy where it is not.
    for (const int offset : {0, 1}) {
        // The spectrum is copied afresh for each offset because the call may overwrite it, while
        // alignedSpec has to survive for the next pass.
        auto spec = dsp::vec::makeAligned<float>(n + 3);
        auto out = dsp::vec::makeAligned<float>(n + 1);
        std::copy_n(alignedSpec.get(), n + 2, spec.get() + offset);
        fft.inverseConsuming(spec.get() + offset, out.get() + offset);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(out[i + offset], alignedOut[i]) << "offset " << offset << ", sample " << i;
        }
    }
}

TEST(FftConcurrency, ObjectsCreatedOnSeveralThreadsAtOnceWork) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    platform::testing::StartGate start(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index t is captured by value because the loop goes on changing it while the thread
        // runs. The other objects are captured by reference and outlive the threads, which are
        // joined below.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r) {
                // Sizes run from 64 to 1024. In any given round the four threads use different
                // sizes, 64, 128, 256 and 512 in round 0, so set-up work for different lengths can
                // overlap.
                const int n = 64 << ((r + t) % 5);
                dsp::Fft fft(n);
                const auto x = randomBlock(n, static_cast<unsigned>(r));
                std::vector<float> spec(static_cast<std::size_t>(n) + 2);
                std::vector<float> back(static_cast<std::size_t>(n));
                fft.forward(x.data(), spec.data());
                fft.inverse(spec.data(), back.data());
                for (int i = 0; i < n; ++i) {
                    if (std::fabs(back[static_cast<std::size_t>(i)] - x[static_cast<std::size_t>(i)]) >
                        1e-5f) {
                        // Each thread writes only its own slot, so no lock is needed, and the
                        // slots are read after the joins. The break counts a bad round once,
                        // however many samples are off.
                        ++failures[static_cast<std::size_t>(t)];
                        break;
                    }
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t;
    }
}

}  // namespace
