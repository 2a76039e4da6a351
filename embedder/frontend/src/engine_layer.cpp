/*
 * Checks the embedding parameters, applies them to the worker for layer configurations 10, 13 and
 * 18, and forwards start, restart and resynchronize requests to it. CheckLayerParameters looks
 * only at the stored parameters, ConfigureLayer picks the band and calls the setup that fits the
 * configuration, and StartLayer sets the identifier and has the worker configure itself. The
 * worker_ pointer is the shared state: the methods that drive the worker answer kEngineNotCreated
 * while it is null.
 */
#include <stdexcept>

#include "engine_impl.h"
#include "frontend/message_texts.h"
#include "frontend/payload_checks.h"

namespace tresilmedia {

namespace Text = TresilMedia::MessageText;

namespace {

bool KnownLayerConfiguration(int32_t c) {
    return c == 10 || c == 13 || c == 18;
}

const char* kInvalidLayerConfiguration = "Invalid layerConfiguration for AwmSyncEmbedderHybrid";

}  // namespace

// For an unknown configuration low and high are left as they were, so callers must test the result
// before using them.
bool DefaultBand(int32_t layerConfiguration, float& low, float& high) {
    switch (layerConfiguration) {
        case 10:
            low = 1969.0f, high = 5015.0f;
            return true;
        case 13:
            low = 4078.0f, high = 8014.0f;
            return true;
        case 18:
            low = 1969.0f, high = 4078.0f;
            return true;
        default:
            return false;
    }
}

AwmSyncEmbedderHybrid::AwmSyncEmbedderHybrid(int32_t layerConfiguration, EmbedCoreFactory coreFactory)
    : AwmSyncEmbedderEngine(layerConfiguration, std::move(coreFactory)) {
    // Without a worker the engine still exists; the operations that need one answer kEngineNotCreated.
    if (KnownLayerConfiguration(layerConfiguration)) worker_ = MakeWorker();
}

// Replaces the current worker, destroying the old one before the new one is made. The engine keeps
// ownership of the returned pointer, which is null if no worker could be made.
AudioWM::AWM_IEmbedder* AwmSyncEmbedderHybrid::CreateLayerEmbedder() {
    if (!KnownLayerConfiguration(layerConfiguration_)) throw std::runtime_error(kInvalidLayerConfiguration);
    {
        std::lock_guard lock(workerMutex_);
        DestroyWorkerLocked();
    }
    worker_ = MakeWorker();
    return worker_.get();
}

int32_t AwmSyncEmbedderHybrid::CheckLayerParameters() {
    // Checks run in a fixed order and the first failure is the one reported. A key of -1 counts as
    // not set.
    if (parameters_.watermarkKey == -1) return ReportError(kEngineKeyNotSet, Text::KeyNotSet);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(parameters_.quality >= 0.0f && parameters_.quality <= 12.0f))
        return ReportError(kEngineInvalidQuality, Text::InvalidQuality);
    if (!(parameters_.pilotToneStrength >= 0.0f && parameters_.pilotToneStrength <= 1.0f))
        return ReportError(kEngineInvalidPilotToneStrength, Text::InvalidPilotToneStrength);
    switch (CheckLayerPayload(layerConfiguration_, parameters_.identifierType, parameters_.identifier,
                              Int128(parameters_.timecodeStart))) {
        case 0:
            return 0;
        case -1:
            return ReportError(kEnginePayloadSizeUnavailable, Text::PayloadSizeUnavailable);
        case -2:
            return ReportError(kEngineInvalidPayloadSize, Text::InvalidPayloadSize);
        case -3:
            return ReportError(kEngineInvalidId, Text::InvalidId);
        case -4:
            return ReportError(kEngineInvalidTimecode, Text::InvalidTimecode);
        case -5:
            return ReportError(kEngineInvalidTimecode, Text::InvalidStrength);
        default:
            return ReportError(kEngineInvalidParameters, Text::InvalidEmbedderParameters);
    }
}

int32_t AwmSyncEmbedderHybrid::ConfigureLayer() {
    if (!worker_) return ReportError(kEngineNotCreated, Text::EmbedderNotCreated);
    AudioWM::Hybrid_C_Embedder& worker = *worker_;
    worker.SetTimelineResyncRequest(false);
    float low = 0.0f;
    float high = 0.0f;
    if (!DefaultBand(layerConfiguration_, low, high))
        return ReportError(kEngineSetParametersFailed, Text::SetParametersFailed);
    // -1 keeps the default edge, and each edge is replaced on its own: configuration 10 with
    // bandHigh 4500 and bandLow -1 uses 1969 to 4500 Hz.
    if (parameters_.bandHigh != -1) high = float(parameters_.bandHigh);
    if (parameters_.bandLow != -1) low = float(parameters_.bandLow);
    const float rate = float(sampleRate_);
    bool failed = false;
    switch (layerConfiguration_) {
        case 10:
            // A negative timecodeLimit switches the limit test off. Otherwise the limit may not
            // lie before the start: limit 100 with start 200 fails, while equal values pass.
            failed =
                worker.SetupLayer10(rate, 0, low, high) != 0 ||
                (parameters_.timecodeLimit >= 0 && parameters_.timecodeLimit < parameters_.timecodeStart);
            worker.SetTimecodeLimit(parameters_.timecodeLimit);
            break;
        case 13:
            failed = worker.SetupLayer13(parameters_.identifierType, rate, low, high) != 0;
            break;
        // Only configuration 18 gets here, since DefaultBand has already turned away unknown ones.
        // It is also the only one that switches the resync request, cleared above, back on.
        default:
            failed = worker.SetupLayer18(rate, low, high) != 0;
            worker.SetTimelineResyncRequest(true);
            worker.SetTimelinePosition(parameters_.timelinePosition);
            break;
    }
    if (!parameters_.detectionEnabled) worker.SetDetectionMode(0);
    // Comes after the detectionEnabled step so that mode 5 wins when both apply.
    if (parameters_.passThroughLayer0) {
        worker.SetDetectionMode(5);
        SendInfo("Passthrough mode activated on layer 0");
    }
    // Tested after the switch, so the calls above have already reached the worker on failure, but
    // the key, quality and remaining settings have not.
    if (failed) return ReportError(kEngineSetParametersFailed, Text::SetParametersFailed);
    worker.SetWatermarkKey(parameters_.watermarkKey);
    worker.SetQuality(parameters_.quality);
    worker.SetPilotToneStrength(parameters_.pilotToneStrength);
    worker.SetContentClassifier(parameters_.contentClassifier);
    worker.SetModelType(parameters_.modelType);
    worker.SetBypass(parameters_.bypass);
    worker.SetTimecodeStart(parameters_.timecodeStart);
    return 0;
}

int32_t AwmSyncEmbedderHybrid::StartLayer() {
    if (!worker_) return ReportError(kEngineNotCreated, Text::EmbedderNotCreated);
    worker_->SetIdentifier(parameters_.identifier);
    if (!worker_->Configure()) return ReportError(kEngineSetupFailed, Text::InternalSetupError);
    // Read only once Configure has succeeded; on failure cycleDuration_ keeps its earlier value.
    cycleDuration_ = worker_->GetCycleDuration();
    return 0;
}

int32_t AwmSyncEmbedderHybrid::RestartEmbedder() {
    if (!worker_) return ReportError(kEngineNotCreated, Text::EmbedderNotCreated);
    // The 0 returned below says only that a worker was there to take the call.
    worker_->RestartEmbedder();
    return 0;
}

int32_t AwmSyncEmbedderHybrid::ResynchronizeTimecode() {
    if (!worker_) return ReportError(kEngineNotCreated, Text::EmbedderNotCreated);
    worker_->ResynchronizeTimecode();
    return 0;
}

}  // namespace tresilmedia
