#pragma once
// Pieces both detectors run the same way: reference rows 0 and 1, the correlation input's
// shift, the confirmation mask, the fine-peak class and the single-layer debug columns. Private
// to the detectors; embedding thread only.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "dsp/carrier_filter.h"
#include "dsp/correlator.h"
#include "dsp/detection_context.h"
#include "dsp/detector.h"

namespace dsp::detail {

// Floor modulo: the result lies in [0, m) for m > 0.
inline std::int64_t FloorMod(std::int64_t x, std::int64_t m) {
    const std::int64_t r = x % m;
    return r < 0 ? r + m : r;
}

// A distance between two positions of a frame of f samples, moved once by f towards
// [-f / 2, f / 2].
inline std::int32_t NearestInFrame(std::int32_t d, std::int32_t f) {
    if (d > f / 2) return d - f;
    if (d < -f / 2) return d + f;
    return d;
}

// Rows 0 and 1 of the correlator's references. Row 0: K windows of each of `symbols` symbols,
// symbol-major, each symbol preceded by the last O samples of symbol `tailSymbol`; row 1 (D > 1
// only): the K windows of `tailSymbol` at the full rate. symbol(j) gives symbol j's spectra.
template <typename SymbolSpectra>
void BuildWindowReferences(CarrierFilter& filter, SymbolSpectra symbol, std::int32_t tailSymbol,
                           std::int32_t symbols, std::int32_t a, std::int32_t g, std::int32_t d,
                           std::int32_t n, std::int32_t o, std::int32_t f, std::int32_t k) {
    const std::int32_t step = n - o;
    std::vector<float> built;
    std::vector<float> r;

    filter.BuildReference(built, symbol(tailSymbol), a, g, true, false);
    std::vector<float> tail(static_cast<std::size_t>(o), 0.0f);
    for (std::int32_t i = 0; i < o && f - o + i < static_cast<std::int32_t>(built.size()); ++i)
        tail[static_cast<std::size_t>(i)] = built[static_cast<std::size_t>(f - o + i)];

    for (std::int32_t j = 0; j < symbols; ++j) {
        filter.BuildReference(built, symbol(j), a, g, true, false);
        r = tail;
        r.insert(r.end(), built.begin(), built.end());
        r.resize(static_cast<std::size_t>((k - 1) * step + n), 0.0f);
        for (std::int32_t i = 0; i < k; ++i)
            filter.AddReference(std::span<const float>(r.data() + i * step, static_cast<std::size_t>(n)), 1);
    }
    const double rate0[] = {1.0};
    filter.FinaliseReferences(rate0, 0, false);

    if (d > 1) {
        filter.BuildReference(built, symbol(tailSymbol), a, g, false, false);
        const std::int32_t lead = std::min<std::int32_t>(o * d, static_cast<std::int32_t>(built.size()));
        r.assign(built.end() - lead, built.end());
        r.insert(r.end(), built.begin(), built.end());
        r.resize(std::max(r.size(), static_cast<std::size_t>((k - 1) * d * step + n * d)), 0.0f);
        for (std::int32_t i = 0; i < k; ++i)
            filter.AddReference(
                std::span<const float>(r.data() + i * d * step, static_cast<std::size_t>(n * d)), d);
        const double rates[] = {static_cast<double>(d)};
        filter.FinaliseReferences(rates, 1, false);
    }
}

// The frame-long correlation input after the core consumed `a` full-rate frames: zeroed when a
// is not a whole number of blocks B, else rotated by the consumed blocks and cleared behind the
// first window where the searches of one frame do not reach.
inline void ShiftCorrelationInput(std::vector<float>& input, std::int32_t a, std::int32_t d, std::int32_t b,
                                  std::int32_t frameLength, std::int32_t n, std::uint32_t searchInterval) {
    if (a % b != 0) {
        std::fill(input.begin(), input.end(), 0.0f);
        return;
    }
    if (input.empty()) return;
    const std::int32_t blockLen = 512 / d;
    const auto size = static_cast<std::int64_t>(input.size());
    const std::int64_t by = FloorMod(static_cast<std::int64_t>(blockLen) * ((a / d) / blockLen), size);
    std::rotate(input.begin(), input.begin() + by, input.end());
    const std::int64_t count =
        static_cast<std::int64_t>(frameLength) - static_cast<std::int64_t>(n) * searchInterval;
    if (count > 0 && n < size) std::fill_n(input.begin() + n, std::min(count, size - n), 0.0f);
}

// Zeroes the part of a confirmation buffer that lies before the first full window of the input:
// lin = input length, step = the window step the caller divides by.
inline void MaskBeforeFirstWindow(std::span<float> buffer, std::int32_t lin, std::int32_t step,
                                  std::int32_t s0, std::uint32_t blockNum, std::int32_t n,
                                  std::int32_t blockLen, std::int32_t bps, std::int32_t base) {
    const std::int32_t t = std::max(lin / step, 1);
    const std::int32_t a =
        bps * (s0 % t) + (lin / blockLen) * (s0 / t) + static_cast<std::int32_t>(blockNum) - bps * base;
    const auto h = static_cast<std::uint32_t>((n / blockLen) / 2);
    const std::uint32_t masked =
        (h - std::min(h, static_cast<std::uint32_t>(a))) * static_cast<std::uint32_t>(blockLen);
    std::fill_n(buffer.begin(), std::min<std::size_t>(masked, buffer.size()), 0.0f);
}

// The class of a fine peak of `value` with search energy `energy` over D x N / 2 + 513 lags:
// 0 when not above 5 x rms, 3 when it leads the rest of its excerpt by more than 0.5 x rms, else
// 2 above 6 x rms, else 1. w is value / rms.
inline std::int32_t ClassifyFinePeak(float value, float energy, std::span<const float> excerpt,
                                     std::int32_t d, std::int32_t n, float& w) {
    if (energy == 0.0f) return 0;
    const float rms = std::sqrt(energy / static_cast<float>(d * n / 2 + 513));
    w = value / rms;
    if (std::fabs(w) <= 5.0f) return 0;
    float second = 0.0f;
    const std::size_t middle = excerpt.size() / 2;
    for (std::size_t i = 0; i < excerpt.size(); ++i)
        if (i != middle) second = std::max(second, std::fabs(excerpt[i]));
    return std::fabs(w) - second / rms > 0.5f ? 3 : (std::fabs(w) > 6.0f ? 2 : 1);
}

// The fine search of one window: the input filtered through the context (which analyses it),
// then the peak of `column` in row 1 (row 0 at D = 1) over lags -512 .. D x N / 2, with the
// excerpt around it. Returns its class (ClassifyFinePeak); peak and w are set when it is not 0.
inline std::int32_t SearchFinePeak(CarrierFilter& filter, DetectionContext& context,
                                   const std::vector<float>& input, std::int32_t column, std::int32_t d,
                                   std::int32_t n, std::span<float> excerpt, CorrelationPeak& peak,
                                   float& w) {
    const std::span<const float> f = context.FilteredInput(filter, std::vector<float>(input));
    context.AnalyseInput(filter, f, d);
    float energy = 0.0f;
    PeakSearchExtras extras;
    extras.energy = &energy;
    extras.excerpt = excerpt;
    peak = filter.Correlator().SearchPeak(column, -512, d * n / 2, d > 1 ? 1 : 0, false, extras);
    return ClassifyFinePeak(peak.value, energy, excerpt, d, n, w);
}

// How many offset entries lie on the newest one's position, modulo the frame of f samples.
inline std::int32_t RepeatsOfNewest(const std::vector<Detector::OffsetEntry>& history, std::int32_t f) {
    std::int32_t k = 0;
    if (history.empty()) return k;
    const std::int32_t newest = history.back().position;
    for (const Detector::OffsetEntry& e : history)
        if (FloorMod(static_cast<std::int64_t>(e.position) - newest, f) == 0) ++k;
    return k;
}

// The single-layer debug file's columns, without the line end.
inline constexpr const char* kDebugColumns =
    "SyncingOnGoing\ttestIsValid\tS0\tidToErase\toffset\toffset_refined\tstrength\tblockNum\t"
    "IsPeakPositive\tConfirmOffset\tRefineOffsetCurr";

}  // namespace dsp::detail
