/*
 * Generates repeatable Gaussian noise by the Box-Muller method, spending two accepted uniform
 * draws on each value. The generator starts from seed 0, and restart returns to that seed.
 */
#include "dsp/noise.h"

#include <cmath>

namespace dsp {

GaussianNoise::GaussianNoise(float mean, float deviation) : rand_(0), mean_(mean), deviation_(deviation) {
    uniform_.reserve(4);
    output_.reserve(2);
}

void GaussianNoise::restart() {
    rand_.seed(0);
    // Leftover draws must go too, or they would shift the replayed sequence.
    uniform_.clear();
    output_.clear();
    pi_ = 3.141592653589793;
}

float GaussianNoise::next() {
    if (output_.empty()) {
        while (uniform_.size() < 2) {
            const float x = static_cast<float>(rand_.next()) / 32767.0f;
            // The draws 0 and 32767 would make the logarithm infinite or the
            // value degenerate.
            if (x > 0.0f && x < 1.0f) {
                uniform_.push_back(x);
            }
        }
        const float u1 = uniform_[0];
        const float u2 = uniform_[1];
        // For u1 = u2 = 0.5, r is 1.177 and the cosine is -1, giving mean - 1.177 x deviation. The
        // matching sine value is not produced.
        const float r = std::sqrt(static_cast<float>(-2.0 * std::log(static_cast<double>(u1))));
        const double c = std::cos(static_cast<double>(u2) * 2.0 * pi_);
        const float z = static_cast<float>(static_cast<double>(r) * c) * deviation_ + mean_;
        output_.push_back(z);
        uniform_.erase(uniform_.begin(), uniform_.begin() + 2);
    }
    const float value = output_.front();
    output_.erase(output_.begin());
    return value;
}

}  // namespace dsp
