/*
 * Changes the sample rate of interleaved float audio by running it through a chain of one to four
 * filter stages. plan() splits the wanted ratio into simple fractions, one per stage, and may let
 * one fine stage carry whatever the fractions miss. Audio moves in blocks, either through events
 * that the stages raise when they lack input or hold output, or through convert(), which pulls
 * from the last stage back to the caller's buffer. Output that does not fit the caller's buffer
 * waits in outStaging_ for the next convert(). Planning and changes of layout flush the chain, so
 * audio still inside is lost.
 */
#include "dsp/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace VAV {

namespace {

// Each pair is a numerator and a denominator, and {0, 0} means the stage is not used. The row for
// 1.5 holds 16/24, its reciprocal, because plan() works on downsampling factors and inverts them
// for upsampling.
struct RatioRow {
    double r;
    std::pair<int, int> s2;
    std::pair<int, int> s3;
    std::pair<int, int> s4;
};

// For y >= 1; the product of the three factors of each row is 1 / r.
constexpr RatioRow kRatioTable[] = {
    {1.0, {0, 0}, {0, 0}, {0, 0}},
    {1.08843537414966, {0, 0}, {21, 20}, {21, 24}},
    {1.3333333333333333, {18, 24}, {0, 0}, {0, 0}},
    {1.378125, {0, 0}, {16, 21}, {20, 21}},
    {1.4512471655328798, {18, 24}, {21, 20}, {21, 24}},
    {1.5, {16, 24}, {0, 0}, {0, 0}},
    {1.8375, {0, 0}, {24, 21}, {10, 21}},
    {2.0, {12, 24}, {0, 0}, {0, 0}},
    {2.17687074829932, {12, 24}, {21, 20}, {21, 24}},
    {2.75625, {0, 0}, {16, 21}, {10, 21}},
    {3.0, {8, 24}, {0, 0}, {0, 0}},
};

}  // namespace

CResample::CResample() {
    inStaging_.assign(static_cast<std::size_t>(blockSize_ * channels_), 0.0f);
    outStaging_.assign(static_cast<std::size_t>(blockSize_ * channels_), 0.0f);
    for (int k = 0; k < 4; ++k) {
        // Stage ids start at 1, as onEvent() and moveBlock() expect, while stages_ is indexed from
        // 0.
        stages_[k] = std::make_unique<CResamplerKernel>();
        stages_[k]->setId(k + 1);
        stages_[k]->setBlockSize(blockSize_);
        stages_[k]->setChannels(channels_);
    }
    attachStages();
    flush();
    plan();
}

CResample::~CResample() = default;

void CResample::setChannels(int channels) {
    channels_ = std::max(1, channels);
    inStaging_.assign(static_cast<std::size_t>(blockSize_ * channels_), 0.0f);
    outStaging_.assign(static_cast<std::size_t>(blockSize_ * channels_), 0.0f);
    // Held output is laid out for the old channel count, so it is dropped together with the
    // stages' contents.
    flush();
    for (auto& s : stages_) {
        if (s) {
            s->setChannels(channels_);
        }
    }
}

void CResample::setBlockSize(int frames) {
    blockSize_ = std::max(1, frames);
    inStaging_.assign(static_cast<std::size_t>(blockSize_ * channels_), 0.0f);
    outStaging_.assign(static_cast<std::size_t>(blockSize_ * channels_), 0.0f);
    flush();
    for (auto& s : stages_) {
        if (s) {
            s->setBlockSize(blockSize_);
        }
    }
}

// With keep set, the stages are released and none are made. The other methods test stages_[0] for
// this state and then do nothing or report an empty result.
void CResample::createStages(bool keep) {
    for (int k = 0; k < 4; ++k) {
        stages_[k].reset();
        filterEntries_[k] = 0;
    }
    if (keep) {
        return;
    }
    for (int k = 0; k < 4; ++k) {
        stages_[k] = std::make_unique<CResamplerKernel>();
        stages_[k]->setId(k + 1);
        stages_[k]->setBlockSize(blockSize_);
        stages_[k]->setChannels(channels_);
    }
    attachStages();
    plan();
}

void CResample::attachStages() {
    for (auto& s : stages_) {
        if (!s) {
            continue;
        }
        // The stages report to this object, not to the outside source or sink; onEvent() decides
        // what to pass on. With neither attached, they have no controller and raise no events.
        if (pullSource_ != nullptr) {
            s->attachPull(this);
        } else if (pushSink_ != nullptr) {
            s->attachPush(this);
        } else {
            s->attachPush(nullptr);
        }
    }
}

void CResample::attachPull(CEvent* source) {
    // Pull and push exclude each other, so setting one clears the other before the stages are
    // rewired.
    pullSource_ = source;
    pushSink_ = nullptr;
    attachStages();
}

void CResample::attachPush(CEvent* sink) {
    pushSink_ = sink;
    pullSource_ = nullptr;
    attachStages();
}

int CResample::process(int frames) {
    if (!stages_[0]) {
        return kConsumed | kFull;
    }
    CResamplerKernel& first = *stages_[0];
    // A negative count stands for a whole block, and larger counts are cut to one block. Zero is
    // meaningful: it makes the stage hand over its partly filled output.
    const int n = frames < 0 ? blockSize_ : std::min(frames, blockSize_);
    // The first stage hands on a full output before its input is overwritten.
    float* in = first.inputBuffer();
    std::memcpy(
        in, inStaging_.data(),
        static_cast<std::size_t>(std::max(n, 0)) * static_cast<std::size_t>(channels_) * sizeof(float));
    return first.process(n);
}

void CResample::pullUntilFull() {
    if (stages_[0]) {
        stages_[static_cast<std::size_t>(stageCount_ - 1)]->pullUntilFull();
    }
}

void CResample::pushWhileFull() {
    for (int k = 0; k < stageCount_ && stages_[k]; ++k) {
        stages_[k]->pushWhileFull();
    }
}

void CResample::drain() {
    if (!stages_[0]) {
        return;
    }
    // The empty block ends the input and releases what the first stage has gathered; the stages
    // are then emptied in order, so each one's tail can reach the next.
    process(0);
    pushWhileFull();
    for (int k = 0; k < stageCount_; ++k) {
        stages_[k]->drain();
    }
}

float* CResample::output(int& frames) {
    frames = 0;
    if (!stages_[0]) {
        return outStaging_.data();
    }
    CResamplerKernel& last = *stages_[static_cast<std::size_t>(stageCount_ - 1)];
    const float* out = last.output(frames);
    // The copy must come before resume(), which may filter on into the same kernel buffer. The
    // returned pointer refers to outStaging_ and holds until that buffer is next written.
    std::memcpy(outStaging_.data(), out,
                static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_) * sizeof(float));
    last.resume();
    return outStaging_.data();
}

// Takes the 1-based id of the sending stage, so from - 1 is the sender's index and from is the
// receiver's. A block of zero frames is passed on as well, which carries the end of input down the
// chain.
void CResample::moveBlock(int from) {
    CResamplerKernel& src = *stages_[static_cast<std::size_t>(from - 1)];
    CResamplerKernel& dst = *stages_[static_cast<std::size_t>(from)];
    int frames = 0;
    const float* out = src.output(frames);
    float* in = dst.inputBuffer();
    std::memcpy(in, out,
                static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_) * sizeof(float));
    dst.process(frames);
    // The sender may overwrite its output from here on, because the receiver already has its copy.
    src.resume();
}

void CResample::onEvent(int id) {
    if (id < 1 || id > stageCount_ || !stages_[0]) {
        return;
    }
    const bool waiting = (stages_[static_cast<std::size_t>(id - 1)]->flags() & kFull) == 0;
    // With a push sink a waiting stage asks for input: from the stage before
    // it, or for the first stage from the direct input. A full stage asks for
    // nothing here: filling it would overwrite input it has not used.
    if (pushSink_ != nullptr && waiting) {
        if (id > 1) {
            moveBlock(id - 1);
            return;
        }
        if (direct_ != nullptr) {
            // Once the direct input is used up, f is 0 and process(0) flushes the first stage.
            const int f = std::max(0, std::min(blockSize_, directCount_ - directPos_));
            const auto ch = static_cast<std::size_t>(channels_);
            std::memcpy(inStaging_.data(), direct_ + static_cast<std::size_t>(directPos_) * ch,
                        static_cast<std::size_t>(f) * ch * sizeof(float));
            directPos_ += f;
            process(f);
            return;
        }
    }
    // With a pull source a full stage hands its output to the next one.
    if (pullSource_ != nullptr && !waiting && id < stageCount_) {
        moveBlock(id);
        return;
    }
    // Events that the chain can't settle itself go to the enclosing controller under this object's
    // own id.
    if (CEvent* o = outer()) {
        o->onEvent(outerId_);
    }
}

// Works on y >= 1, the ratio or its reciprocal, in steps: take out factors of two, match the rest
// to the nearest table row, put the factors in order, then decide whether a fine stage is needed.
// The result replaces the stage setup and flushes the chain.
void CResample::plan() {
    if (!stages_[0]) {
        return;  // stages destroyed: nothing to plan
    }
    if (ratio_ <= 0.0) {
        ratio_ = 1.0;
    }
    const bool cascadeSet = cascadeRatio_ > 0.0;
    const double x = cascadeSet ? cascadeRatio_ : ratio_;
    if (quality_ == 0) {
        stages_[static_cast<std::size_t>(stageCount_ - 1)]->setRatio(ratio_);
        return;
    }

    double y = x < 1.0 ? 1.0 / x : x;
    std::pair<int, int> s[4] = {{24, 24}, {0, 0}, {0, 0}, {0, 0}};
    // Up to three halvings go into one stage as 12/24, 6/24 or 3/24. For y = 16 or more, the
    // remainder stays at 2 or above, which the last table rows cover.
    for (int t = 0; t < 3 && y >= 2.0; ++t) {
        s[0].first /= 2;
        y /= 2.0;
    }
    const bool halved = s[0].first != 24;
    if (!halved) {
        s[0] = {0, 0};
    }
    std::size_t f = 0;
    for (std::size_t e = 1; e < std::size(kRatioTable); ++e) {
        if (std::fabs(y - kRatioTable[e].r) < std::fabs(y - kRatioTable[f].r)) {
            f = e;
        }
    }
    s[1] = kRatioTable[f].s2;
    s[2] = kRatioTable[f].s3;
    s[3] = kRatioTable[f].s4;
    y /= kRatioTable[f].r;
    // A factor of 1.5 is merged into the halving stage. For a ratio of 1/3, y = 3 halves to 1.5
    // and the stage turns from 12/24 into 8/24, so one stage does the whole job.
    if (f == 5 && halved) {
        s[1] = s[2] = s[3] = {0, 0};
        s[0].first = 2 * s[0].first / 3;
    }
    if (x > 1.0) {
        // Upsampling inverts each fraction and reverses the order. For 44100 to 48000 Hz, the row
        // 21/20, 21/24 becomes 24/21, then 20/21, whose product is 1.088435.
        const std::pair<int, int> r[4] = {{s[3].second, s[3].first},
                                          {s[2].second, s[2].first},
                                          {s[1].second, s[1].first},
                                          {s[0].second, s[0].first}};
        std::copy(std::begin(r), std::end(r), std::begin(s));
    } else {
        // y is now the error left by the fractions; for downsampling it is turned back into the
        // direction of the ratio.
        y = 1.0 / y;
    }
    std::pair<int, int> used[5] = {};
    int n = 0;
    for (const auto& st : s) {
        if (st.first != 0) {
            used[n++] = st;
        }
    }
    if (n == 0) {
        n = 1;
        used[0] = {24, 24};
    }
    // The fine stage is the first one when upsampling and the last one when downsampling.
    int fine = x >= 1.0 ? 1 : n;
    if (cascadeSet || std::fabs(y - 1.0) >= 1e-16) {
        const float factor =
            static_cast<float>(used[fine - 1].first) / static_cast<float>(used[fine - 1].second);
        // With 12/24 as the only stage, for example, a 24/24 stage is added behind it and becomes
        // the fine stage. With four stages there is no room, so the fraction itself is adjusted.
        if (factor < 0.85f && n < 4) {
            // A unity stage after it carries the exact ratio.
            for (int k = n; k > fine; --k) {
                used[k] = used[k - 1];
            }
            used[fine] = {24, 24};
            ++n;
            ++fine;
        }
    } else {
        fine = 0;
    }
    double product = 1.0;
    for (int k = 0; k < n; ++k) {
        product *= static_cast<double>(used[k].first) / used[k].second;
    }
    // The sign records the origin: positive means the caller fixed the cascade, negative means it
    // was derived here. setRatio() replans only in the second case, so users of the size take
    // fabs().
    cascadeRatio_ = cascadeSet ? product : -product;
    stageCount_ = std::clamp(n, 1, 4);
    fineStage_ = fine;
    for (int k = 0; k < 4; ++k) {
        factors_[k] = k < stageCount_ ? used[k] : std::pair<int, int>{0, 0};
    }
    flush();

    double rateBefore = inputRate_ > 0.0 ? inputRate_ : (outputRate_ > 0.0 ? outputRate_ / ratio_ : 0.0);
    for (int k = 1; k <= stageCount_; ++k) {
        CResamplerKernel& st = *stages_[k - 1];
        st.reset();
        const double q = static_cast<double>(factors_[k - 1].first) / factors_[k - 1].second;
        int stageQuality = quality_;
        if (k == fineStage_) {
            fineFactor_ = q;
            // Dividing by the cascade product makes the ratios of all stages multiply to ratio_.
            st.setRatio(q * ratio_ / std::fabs(cascadeRatio_));
            stageQuality = 1;
            st.setInterpolationMode(10);
        } else {
            st.setRatio(q);
            st.setInterpolationMode(1);
        }
        double rate = rateBefore;
        // The filter is chosen by the lower of the stage's input and output rates. Entry 0 has no
        // table filter, so the stage then keeps the one it has.
        if (st.ratio() < 1.0) {
            rate *= st.ratio();
        }
        int entry = 0;
        if (stageQuality == 1 || stageQuality == 2) {
            entry = rate > 38000.0 ? 14 : 12;
        }
        filterEntries_[k - 1] = entry;
        if (const FilterDescriptor* d = filterTableEntry(entry)) {
            st.setFilter(*d);
        }
        rateBefore *= st.ratio();
    }
}

void CResample::updateFineStage() {
    if (fineStage_ != 0 && cascadeRatio_ != 0.0) {
        stages_[static_cast<std::size_t>(fineStage_ - 1)]->setRatio(fineFactor_ * ratio_ /
                                                                    std::fabs(cascadeRatio_));
    }
}

void CResample::setRatio(double r) {
    ratio_ = r;
    // With a fixed cascade, only the fine stage is retuned, so the ratio can change while audio is
    // running. Otherwise the replan flushes the chain.
    if (cascadeRatio_ <= 0.0) {
        plan();
    }
    updateFineStage();
}

void CResample::flush() {
    for (auto& s : stages_) {
        if (s) {
            s->reset();
        }
    }
    std::fill(inStaging_.begin(), inStaging_.end(), 0.0f);
    std::fill(outStaging_.begin(), outStaging_.end(), 0.0f);
    direct_ = nullptr;
    directPos_ = 0;
    directCount_ = 0;
    leftover_ = 0;
}

// Makes stage k (0-based) hold a ready output block, pulling input through
// the stages before it (or from the caller's input for the first stage).
void CResample::fill(int k) {
    CResamplerKernel& st = *stages_[static_cast<std::size_t>(k)];
    const auto ch = static_cast<std::size_t>(channels_);
    while ((st.flags() & CResamplerKernel::kFull) == 0) {
        // Unread input must be filtered before a new block may overwrite it.
        if ((st.flags() & CResamplerKernel::kConsumed) == 0) {
            st.resume();
            continue;
        }
        // Without direct input, or at its end, frames stays 0. The stage then reports full even
        // with nothing to give, so the loop and the recursion end.
        int frames = 0;
        if (k == 0) {
            if (direct_ != nullptr) {
                frames = std::min(blockSize_, directCount_ - directPos_);
                frames = std::max(frames, 0);
                std::memcpy(inStaging_.data(), direct_ + static_cast<std::size_t>(directPos_) * ch,
                            static_cast<std::size_t>(frames) * ch * sizeof(float));
                directPos_ += frames;
                std::memcpy(st.inputBuffer(), inStaging_.data(),
                            static_cast<std::size_t>(frames) * ch * sizeof(float));
            }
        } else {
            fill(k - 1);
            CResamplerKernel& prev = *stages_[static_cast<std::size_t>(k - 1)];
            const float* out = prev.output(frames);
            std::memcpy(st.inputBuffer(), out, static_cast<std::size_t>(frames) * ch * sizeof(float));
            prev.resume();
        }
        st.process(frames);
    }
}

// Returns the frames written, or the negated number of input frames not taken when the output ran
// out first. The caller must then offer those frames again.
int CResample::convert(const float* input, float* output, int inputFrames, int capacity) {
    if (!stages_[0]) {
        return 0;  // stages destroyed: nothing converts
    }
    const auto ch = static_cast<std::size_t>(channels_);
    direct_ = input;
    directPos_ = 0;
    directCount_ = std::max(0, inputFrames);
    int written = 0;
    if (leftover_ > 0) {
        const int k = std::min(std::max(capacity, 0), leftover_);
        std::memcpy(output, outStaging_.data(), static_cast<std::size_t>(k) * ch * sizeof(float));
        written = k;
        // The held output alone fills the buffer, so none of the new input is read and its full
        // count is returned negated.
        if (leftover_ > k) {
            leftover_ -= k;
            std::memmove(outStaging_.data(), outStaging_.data() + static_cast<std::size_t>(k) * ch,
                         static_cast<std::size_t>(leftover_) * ch * sizeof(float));
            direct_ = nullptr;
            return inputFrames < 1 ? capacity : -inputFrames;
        }
        leftover_ = 0;
    }
    CResamplerKernel& last = *stages_[static_cast<std::size_t>(stageCount_ - 1)];
    for (;;) {
        fill(stageCount_ - 1);
        int frames = 0;
        const float* out = last.output(frames);
        // With capacity 100, 64 frames written and a block of 64, 36 frames fit and 28 are held
        // back. An exactly full output does not stop the loop: one more block is made and held,
        // unless it is empty.
        const int fit = std::min(frames, capacity - written);
        std::memcpy(output + static_cast<std::size_t>(written) * ch, out,
                    static_cast<std::size_t>(fit) * ch * sizeof(float));
        written += fit;
        if (fit < frames) {
            leftover_ = frames - fit;
            std::memcpy(outStaging_.data(), out + static_cast<std::size_t>(fit) * ch,
                        static_cast<std::size_t>(leftover_) * ch * sizeof(float));
        }
        last.resume();
        // An empty block appears only after the input has run out and the partial blocks have been
        // flushed.
        if (leftover_ > 0 || frames == 0) {
            break;
        }
    }
    direct_ = nullptr;
    if (leftover_ > 0 && directPos_ < directCount_) {
        return -(directCount_ - directPos_);
    }
    return written;
}

void resampleOneShot(const float* input, float* output, int n, double ratio) {
    if (n <= 0) {
        return;
    }
    CResample r;
    r.setChannels(1);
    r.setBlockSize(1024);
    r.setQuality(1);
    r.setFloatSamples(true);
    r.createStages(false);
    r.plan();
    // Fixing the cascade at 1.0 makes plan() set up a single 24/24 stage as the fine stage, which
    // setRatio() then tunes to the real ratio without replanning.
    r.setCascadeRatio(1.0);
    r.plan();
    r.updateFineStage();
    r.setRatio(ratio);
    r.flush();
    // Frames the conversion does not reach stay zero, as when downsampling yields fewer than n.
    // The output is cleared before the input is read, so the two buffers must not overlap.
    std::fill(output, output + n, 0.0f);
    r.convert(input, output, n, n);
}

}  // namespace VAV
