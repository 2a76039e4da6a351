/*
 * Owns the mixed-down input buffers and the one active detector, and forwards state queries to it.
 * CreateDetector picks the detector and sizes the buffers, SetUp gives it the shared context and
 * raises active_ and configured_, and BuildReferences needs the sync spectra appended beforehand.
 * For each block FeedBlock appends samples, RunDetection analyses them, and Consume removes them
 * from the front and moves the detector's counters along. Queries made before a detector exists or
 * is set up return fixed defaults.
 */
#include "dsp/detection_stage.h"

#include <algorithm>

#include "dsp/detector_cyclic.h"
#include "dsp/detector_third_gen.h"

namespace dsp {

DetectionStage::DetectionStage() = default;

DetectionStage::~DetectionStage() {
    // The detector goes first, while context_, whose address it can hold, still exists.
    active_detector_.reset();
    active_ = false;
    configured_ = false;
}

Detector& DetectionStage::CreateDetector(std::int32_t decimation, bool debug, const BandParams& band,
                                         std::int32_t cyclicBlockLength, std::int32_t packetBlocks,
                                         std::int32_t cyclicSymbols, std::int32_t channels) {
    detectionLength_ = band.detectionHop;
    detection_.resize(static_cast<std::size_t>(std::max(detectionLength_, 0)), 0.0f);
    // The unsigned comparison makes a negative layer count take the several-layer path. As an
    // example of the length, blocks of 4096, a window of 2048 and a hop of 1024 give 8192 - 2048 +
    // 1024 = 7168 values.
    if (static_cast<std::uint32_t>(band.layerCount) > 1u) {
        historyLength_ = 2 * band.blockLength - band.detectionWindow + band.detectionHop;
        history_.resize(static_cast<std::size_t>(std::max(historyLength_, 0)), 0.0f);
    } else {
        historyLength_ = 0;
    }
    // The raw aliases are cleared together with the owner, so neither can point at the destroyed
    // detector. Both flags stay down until SetUp, which keeps RunDetection from using a detector
    // that has no filter yet. A reference returned earlier ends here.
    active_detector_.reset();
    thirdGen_ = nullptr;
    cyclic_ = nullptr;
    active_ = false;
    configured_ = false;
    if (band.rateFlag == 2) {
        auto detector = std::make_unique<DetectorCyclic>(decimation, debug, cyclicBlockLength, band,
                                                         packetBlocks, cyclicSymbols, channels);
        cyclic_ = detector.get();
        active_detector_ = std::move(detector);
    } else {
        auto detector = std::make_unique<DetectorThirdGen>(decimation, band.blockLength, band.detectionWindow,
                                                           band.detectionHop, debug);
        thirdGen_ = detector.get();
        active_detector_ = std::move(detector);
    }
    return *active_detector_;
}

void DetectionStage::SetUp(const BandParams& band, float sampleRate) {
    if (!active_detector_) return;
    // The context is passed by reference and can be kept by the detector, so it has to live as
    // long as the detector does.
    active_detector_->Setup(band, sampleRate, context_);
    active_ = true;
    configured_ = true;
}

void DetectionStage::Reset() {
    if (active_detector_) active_detector_->Reset();
    detection_.assign(static_cast<std::size_t>(std::max(detectionLength_, 0)), 0.0f);
    history_.assign(static_cast<std::size_t>(std::max(historyLength_, 0)), 0.0f);
}

void DetectionStage::FeedBlock(std::span<const float> interleaved, std::int32_t channels, std::int32_t frames,
                               std::uint32_t mask) {
    if (frames <= 0) return;
    const std::size_t n = static_cast<std::size_t>(frames);
    const std::size_t d0 = detection_.size();
    const std::size_t h0 = history_.size();
    // Both buffers grow by the frame count even if the mask selects no channel, so silence still
    // advances time. Selected channels are summed without scaling.
    detection_.resize(d0 + n, 0.0f);
    history_.resize(h0 + n, 0.0f);
    for (std::int32_t i = 0; i < channels; ++i) {
        // Mask bits repeat after 32 channels: channel 33 is governed by bit 1.
        if ((mask & (1u << (static_cast<std::uint32_t>(i) % 32u))) == 0) continue;
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t at = j * static_cast<std::size_t>(channels) + static_cast<std::size_t>(i);
            const float v = at < interleaved.size() ? interleaved[at] : 0.0f;
            detection_[d0 + j] += v;
            history_[h0 + j] += v;
        }
    }
}

void DetectionStage::AppendSyncSpectrum(std::span<const std::complex<float>> values) {
    if (configured_) active_detector_->AppendSyncSpectrum(values);
}

void DetectionStage::BuildReferences(bool enabled, std::int32_t valuesPerBlock, std::int32_t blocksPerFrame,
                                     std::int32_t syncSymbols) {
    if (enabled && configured_)
        active_detector_->BuildReferences(valuesPerBlock, blocksPerFrame, syncSymbols);
}

void DetectionStage::RunDetection() {
    context_.BeginBlock();
    if (configured_) {
        // UpdateReady must come before ProcessBlock, which reads the readiness flag it sets.
        active_detector_->UpdateReady(detection_);
        if (active_) active_detector_->ProcessBlock(0, detection_, history_);
    }
    context_.EndBlock();
    // The second BeginBlock drops the filtered samples and shared spectrum at once, so nothing
    // from this block can be reused after the buffers shift.
    context_.BeginBlock();
}

void DetectionStage::Consume(std::int32_t frames, std::int32_t lag) {
    // A count larger than the detection buffer leaves both buffers as they are, while a negative
    // count of -64 puts 64 zeros in front of each. The detector is told about the shift in either
    // case.
    if (static_cast<std::int64_t>(frames) <= static_cast<std::int64_t>(detection_.size())) {
        if (frames >= 0) {
            // Each buffer loses what it holds of the m values: the history buffer can be shorter
            // than the detection buffer (it starts empty with one layer).
            const auto drop = [frames](std::vector<float>& b) {
                b.erase(b.begin(),
                        b.begin() + std::min<std::ptrdiff_t>(frames, static_cast<std::ptrdiff_t>(b.size())));
            };
            drop(detection_);
            drop(history_);
        } else {
            detection_.insert(detection_.begin(),
                              static_cast<std::size_t>(-static_cast<std::int64_t>(frames)), 0.0f);
            history_.insert(history_.begin(), static_cast<std::size_t>(-static_cast<std::int64_t>(frames)),
                            0.0f);
        }
    }
    if (configured_) {
        // The counters move before the trim, and both calls see the buffer after the removal
        // above.
        active_detector_->Shift(frames, detection_);
        active_detector_->TrimInput(lag, detection_);
    }
}

std::int32_t DetectionStage::SyncPosition() {
    return configured_ ? active_detector_->GetSyncPosition() : 0;
}

DetectionStage::MarkingInfo DetectionStage::GetMarkingInfo() const {
    MarkingInfo info;
    if (!active_ || !active_detector_) return info;
    info.sync = active_detector_->GetSyncInfo();
    // The probability comes only from the third-generation detector; with the cyclic one the field
    // keeps its default.
    if (thirdGen_ && active_detector_.get() == thirdGen_)
        info.probaEmbedAtLeastQ7 = thirdGen_->Estimator().probaEmbedAtLeastQ7;
    return info;
}

std::vector<bool> DetectionStage::ValidityList() const {
    if (!configured_) return {};
    return {active_detector_->TestIsValid()};
}

bool DetectionStage::IsReady() const {
    return active_detector_ ? active_detector_->IsReady() : true;
}

std::int32_t DetectionStage::LayerCount() const {
    return active_detector_ ? active_detector_->GetLayerCount() : 1;
}

bool DetectionStage::EventPending() const {
    return configured_ ? active_detector_->GetEventPending() : false;
}

void DetectionStage::SetEventPending(bool value) {
    if (configured_) active_detector_->SetEventPending(value);
}

bool DetectionStage::SyncingState() const {
    return active_detector_ ? active_detector_->GetSyncingState() : false;
}

std::int32_t DetectionStage::Phase() const {
    return active_detector_ ? active_detector_->GetPhase() : 0;
}

bool DetectionStage::WatermarkPresent() const {
    return active_ ? active_detector_->IsWatermarkPresent() : false;
}

std::int32_t DetectionStage::LayerToWatermark() const {
    return active_ ? active_detector_->GetLayerToWatermark() : 0;
}

std::int32_t DetectionStage::LayerAtPosition() const {
    return active_ ? active_detector_->GetLayerAtPosition() : 0;
}

bool DetectionStage::WatermarkNowPresent() const {
    // Without an active detector this reports true, unlike WatermarkPresent, which reports false.
    return active_ ? active_detector_->GetWatermarkNowPresence() : true;
}

bool DetectionStage::WatermarkNowPayload() const {
    return active_ ? active_detector_->GetWatermarkNowPayload() : true;
}

std::int32_t DetectionStage::HopSamples() const {
    return active_detector_ ? active_detector_->GetHopSamples() : 0;
}

std::int32_t DetectionStage::BufferedExcess() {
    return active_detector_ ? active_detector_->GetBufferedExcess(detection_) : 0;
}

std::int32_t DetectionStage::ExcessOverHop() const {
    // Negative while fewer samples are buffered than one hop needs.
    return active_detector_ ? static_cast<std::int32_t>(detection_.size()) - active_detector_->GetHopSamples()
                            : 0;
}

}  // namespace dsp
