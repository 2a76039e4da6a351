/*
 * Lets several detectors share one band filter and one input transform per block. Registering a
 * filter widens the common band, and the first registration creates the shared filter. While the
 * shared spectrum is empty, FilteredInput filters and AnalyseInput transforms; once it is filled,
 * both reuse the stored result until BeginBlock clears it. EndBlock folds the block's activity
 * into the history that IsQuiet sums.
 */
#include "dsp/detection_context.h"

#include <algorithm>
#include <numeric>

namespace dsp {

DetectionContext::DetectionContext() = default;
DetectionContext::~DetectionContext() = default;

CarrierFilter& DetectionContext::Register(std::int32_t decimation, CarrierFilter& filter) {
    const CircCorrelator& c = filter.Correlator();
    loFull_ = std::min(loFull_, static_cast<double>(c.LoFull()));
    hiFull_ = std::max(hiFull_, static_cast<double>(c.HiFull()));
    historyLength_ = 1;
    loBin_ = std::min(loBin_, filter.LowBin());
    hiBin_ = std::max(hiBin_, filter.HighBin());
    // The first filter fixes fullLength_, and later registrations leave it alone: decimation 4
    // with a correlator length of 1024 gives 4096.
    if (fullLength_ == 0) fullLength_ = decimation * c.GetN();
    if (!shared_) {
        shared_ =
            std::make_unique<CarrierFilter>(fullLength_ / decimation, loFull_ / fullLength_,
                                            hiFull_ / fullLength_, decimation, loBin_, hiBin_, decimation, 1);
    }
    shared_->Correlator().SetFullBand(static_cast<std::int32_t>(loFull_), static_cast<std::int32_t>(hiFull_));
    shared_->SetBins(loBin_, hiBin_);
    return *shared_;
}

void DetectionContext::BeginBlock() {
    filtered_.clear();
    if (shared_) shared_->Correlator().ResetInput();
}

std::span<const float> DetectionContext::FilteredInput(CarrierFilter& filter, std::vector<float>&& input) {
    const std::vector<float> block = std::move(input);
    if (shared_) {
        // An empty shared spectrum stands for "not filtered yet in this block", so a second
        // detector gets the existing samples. The returned view points into filtered_ and ends
        // with the next BeginBlock or refill.
        if (shared_->Correlator().IsInputSpectrumEmpty()) shared_->Filter(filtered_, block, false, false);
    } else {
        filter.Filter(filtered_, block, false, false);
    }
    return filtered_;
}

void DetectionContext::AnalyseInput(CarrierFilter& filter, std::span<const float> filtered,
                                    std::int32_t decimation) {
    CircCorrelator& own = filter.Correlator();
    own.ResetInput();
    if (!shared_) {
        own.ProcessInput(filtered, decimation * own.GetN(), 0, false, false, false);
        return;
    }
    CircCorrelator& shared = shared_->Correlator();
    if (shared.IsInputSpectrumEmpty()) shared.ProcessInput(filtered, fullLength_, 0, false, false, false);
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    const auto spectrum = shared.GetInputSpectrum(lo, hi);
    spectrumCopy_.assign(spectrum.begin(), spectrum.end());
    own.SetInputSpectrum(spectrumCopy_, lo);
}

void DetectionContext::EndBlock() {
    if (!blockActivity_.empty()) {
        // With a shared filter the detectors work on the same input, so the largest entry counts;
        // otherwise the entries add up. Two entries of 1 give 1 when shared and 2 when not.
        const std::int32_t a = shared_ ? *std::max_element(blockActivity_.begin(), blockActivity_.end())
                                       : std::accumulate(blockActivity_.begin(), blockActivity_.end(), 0);
        activityHistory_.push_back(a);
        if (activityHistory_.size() >= static_cast<std::size_t>(std::max(historyLength_, 0)))
            activityHistory_.erase(activityHistory_.begin());
    }
    blockActivity_.clear();
}

bool DetectionContext::IsQuiet() const {
    return std::accumulate(activityHistory_.begin(), activityHistory_.end(), 0) == 0;
}

}  // namespace dsp
