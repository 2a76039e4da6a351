#pragma once
// Detection context shared by the detectors of one core: every detector registers its carrier
// filter, the context keeps a second filter over the union of the registered bands, filters and
// transforms each block once for all of them, and records per block whether a detector searched.
// The core owns it (it outlives its detectors) and brackets each block with BeginBlock/EndBlock.
//
// Threads: the embedding thread only. Errors: "fft failed" and correlator errors pass through.

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dsp/carrier_filter.h"

namespace dsp {

class DetectionContext {
  public:
    DetectionContext();
    ~DetectionContext();
    DetectionContext(const DetectionContext&) = delete;
    DetectionContext& operator=(const DetectionContext&) = delete;

    // Called by each detector's Setup right after it built `filter`; returns the shared filter.
    // The first registration creates the shared filter and fixes the full-rate window; later ones
    // only widen its band.
    CarrierFilter& Register(std::int32_t decimation, CarrierFilter& filter);

    void BeginBlock();
    // Filters the block once per block (full rate in and out) and returns the cached result;
    // `input` is the caller's copy of the block, consumed here.
    std::span<const float> FilteredInput(CarrierFilter& filter, std::vector<float>&& input);
    // Gives filter's correlator the full-rate spectrum of the filtered block.
    void AnalyseInput(CarrierFilter& filter, std::span<const float> filtered, std::int32_t decimation);
    // One entry per detector call in the current block: 1 when it ran a search.
    void RecordActivity(bool searched) { blockActivity_.push_back(searched ? 1 : 0); }
    void EndBlock();
    // True when the activity history sums to 0 (an empty history is quiet).
    bool IsQuiet() const;

    std::int32_t HistoryLength() const { return historyLength_; }
    CarrierFilter* SharedFilter() { return shared_.get(); }
    std::int32_t FullLength() const { return fullLength_; }
    std::int32_t LoBin() const { return loBin_; }
    std::int32_t HiBin() const { return hiBin_; }
    double LoFull() const { return loFull_; }
    double HiFull() const { return hiFull_; }

  private:
    std::vector<std::complex<float>> spectrumCopy_;
    std::vector<float> filtered_;
    std::unique_ptr<CarrierFilter> shared_;
    std::int32_t fullLength_ = 0;
    std::int32_t loBin_ = 20000;
    std::int32_t hiBin_ = 0;
    double loFull_ = 20000.0;
    double hiFull_ = 0.0;
    std::vector<std::int32_t> blockActivity_;
    std::vector<std::int32_t> activityHistory_;
    std::int32_t historyLength_ = 8;
};

}  // namespace dsp
