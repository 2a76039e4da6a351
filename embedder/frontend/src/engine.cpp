/*
 * Runs the life cycle of the embedding worker and passes its alarms and payload events on to one
 * listener, in the engine's own codes. A listener, an accepted audio format and accepted embedder
 * parameters must be in place before StartEmbedder, and EnableRecording is refused after it. The
 * worker is torn down under workerMutex_, while listenerMutex_ keeps error and alarm messages from
 * overlapping. Record files are closed only after the worker and its threads have gone.
 */
#include <cstdio>
#include <exception>
#include <new>

#include "engine_impl.h"
#include "frontend/message_texts.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace tresilmedia {

namespace Text = TresilMedia::MessageText;

AwmSyncEmbedderEngine::AwmSyncEmbedderEngine(int32_t layerConfiguration, EmbedCoreFactory coreFactory)
    : coreFactory_(std::move(coreFactory)), layerConfiguration_(layerConfiguration) {}

AwmSyncEmbedderEngine::~AwmSyncEmbedderEngine() {
    {
        std::lock_guard lock(workerMutex_);
        DestroyWorkerLocked();
    }
    // The threads are gone: the writers can be completed from here.
    CloseRecordWriters();
}

// A missing factory, a factory that gives no core and a standard exception all end in null, so a
// caller has one case to test. The engine registers itself as a sink and therefore has to outlive
// the worker.
std::unique_ptr<AudioWM::Hybrid_C_Embedder> AwmSyncEmbedderEngine::MakeWorker() {
    try {
        std::unique_ptr<AudioWM::IEmbedCore> core = coreFactory_ ? coreFactory_() : nullptr;
        if (!core) return nullptr;
        auto worker = std::make_unique<AudioWM::Hybrid_C_Embedder>(std::move(core));
        worker->SetStatusSink(this);
        worker->SetPayloadEventSink(this);
        return worker;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Call with workerMutex_ held. The sample buffer goes back to the worker that lent it, so this
// must happen before the worker is deleted. A second call finds no worker and changes nothing.
void AwmSyncEmbedderEngine::DestroyWorkerLocked() {
    if (worker_ && sampleBuffer_ != nullptr) worker_->ReleaseSampleBuffer(&sampleBuffer_);
    sampleBuffer_ = nullptr;
    bufferCapacity_ = 0;
    // The worker's destructor lets its threads deliver what they hold before they end.
    worker_.reset();
}

// Call after DestroyWorkerLocked, because the ending threads still deliver audio. A writer that
// was never opened is null and gets skipped.
void AwmSyncEmbedderEngine::CloseRecordWriters() {
    for (AudioWM::IWavPcmMuxer** writer : {&inputWriter_, &outputWriter_}) {
        if (*writer != nullptr) {
            (*writer)->Close();
            AudioWM::ReleaseWavPcmMuxer(*writer);
        }
    }
}

// Without a listener the given code is replaced by kEngineListenerNotSet: a wrong sample rate then
// looks like a missing listener. The lock is held while the listener runs, so a slow one delays
// other reports. The message lives on the stack, and the listener must not keep its address.
int32_t AwmSyncEmbedderEngine::ReportError(int32_t code, const char* text) {
    std::lock_guard lock(listenerMutex_);
    AwmSyncEmbedderListener* listener = listener_.load();
    if (listener == nullptr) return kEngineListenerNotSet;
    const TresilMedia::EmbedderMessage message{TresilMedia::kMessageError, code, text};
    listener->OnEngineEvent(&message);
    return code;
}

void AwmSyncEmbedderEngine::SendInfo(const char* text) {
    if (AwmSyncEmbedderListener* listener = listener_.load()) {
        const AwmEngineInfo info{text};
        listener->OnEngineInfo(&info);
    }
}

// Unlike StopEmbedder, this asks for no started engine and leaves record writers and paths alone.
void AwmSyncEmbedderEngine::ReleaseEmbedder() {
    std::lock_guard lock(workerMutex_);
    DestroyWorkerLocked();
}

int32_t AwmSyncEmbedderEngine::SetListener(AwmSyncEmbedderListener* listener) {
    // The earlier listener stays in place, so it can be replaced this way but not removed.
    if (listener == nullptr) return ReportError(kEngineNullPointer, Text::NullPointer);
    listener_.store(listener);
    return 0;
}

int32_t AwmSyncEmbedderEngine::SetAudioParameters(int32_t sampleRate, int32_t bitsPerSample,
                                                  int32_t channels) {
    // All checks come before the first assignment, so a refused call leaves an earlier format
    // whole.
    if (sampleRate != 48000) return ReportError(kEngineSampleRateNotSupported, Text::SampleRateNotSupported);
    if (bitsPerSample != 16 && bitsPerSample != 24 && bitsPerSample != 32)
        return ReportError(kEngineBitsNotSupported, Text::BitsNotSupported);
    if (channels < 1) return ReportError(kEngineInvalidChannels, Text::InvalidChannelToEmbed);
    sampleRate_ = 48000;
    bitsPerSample_ = bitsPerSample;
    channels_ = channels;
    audioFormatSet_ = true;
    return 0;
}

// The record is stored even if it is refused; StartEmbedder goes by parametersAccepted_ and not by
// the stored values.
int32_t AwmSyncEmbedderEngine::SetEmbedderParameters(const AwmEmbedderParameters& parameters) {
    parameters_ = parameters;
    // A refused record must never leave an earlier acceptance standing.
    parametersAccepted_ = false;
    // Returned without a message to the listener, so the caller has to supply the text.
    if (layerConfiguration_ == 13 && parameters_.identifierType != 6 && parameters_.identifierType != 7 &&
        parameters_.identifierType != 8)
        return kEngineIdentifierTypeMissing;
    const int32_t code = CheckLayerParameters();
    if (code == 0) parametersAccepted_ = true;
    return code;
}

int32_t AwmSyncEmbedderEngine::StartEmbedder() {
    // Returned directly, as ReportError could not deliver a text without a listener.
    if (listener_.load() == nullptr) return kEngineListenerNotSet;
    if (!audioFormatSet_) return ReportError(kEngineNoAudioParameters, Text::NoAudioParameters);
    if (!parametersAccepted_) return ReportError(kEngineInvalidParameters, Text::InvalidEmbedderParameters);
    if (!worker_) return ReportError(kEngineNotCreated, Text::EmbedderNotCreated);
    // Sink, format and switches are handed over before the layer starts, so that the first output
    // already finds its receiver.
    worker_->SetOutputSink(this);
    worker_->SetAudioFormat(float(sampleRate_), int16_t(bitsPerSample_), channels_);
    worker_->SetPayloadEvents(parameters_.payloadEvents);
    worker_->SetBypass(parameters_.bypass);
    worker_->SetResyncOff(parameters_.mode == 1);
    if (const int32_t code = ConfigureLayer(); code != 0) return code;
    if (const int32_t code = StartLayer(); code != 0) return code;
    // Set last: after a failed step the engine does not count as started, and StopEmbedder
    // refuses.
    started_ = true;
    return 0;
}

namespace {

// Gives a prefix to which a file name can be added directly: "C:\rec" becomes "C:/rec/". An empty
// directory stays empty, so the files go to the current folder and not to the root.
std::string RecordFolder(const char* directory) {
    std::string folder(directory);
    for (char& c : folder)
        if (c == '\\') c = '/';
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

// Through the link-refusing create, as the record writers open these files later: a link planted
// under the predictable name must not empty the file it points to.
bool CreateEmptyFile(const std::string& path) {
    // Closed again at once: a folder that cannot be written to shows up here, before any audio is
    // processed.
    std::FILE* file = platform::createFileNoFollow(path.c_str());
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

}  // namespace

int32_t AwmSyncEmbedderEngine::EnableRecording(const char* directory, std::string& inputPath,
                                               std::string& outputPath) {
    if (directory == nullptr) return ReportError(kEngineNullPointer, Text::NullPointer);
    if (started_) return ReportError(kEngineAlreadyStarted, Text::AlreadyInitialized);
    const std::string folder = RecordFolder(directory);
    const platform::CalendarTime now = platform::systemClock().localNow();
    char stampText[32];
    // Local time to the second, with a time part such as 14H07M09, as Windows file names cannot
    // hold colons. With a four-digit year the text takes 19 characters and the closing zero, which
    // fits the buffer.
    std::snprintf(stampText, sizeof stampText, "%04d-%02d-%02dT%02dH%02dM%02d", int(now.year), int(now.month),
                  int(now.day), int(now.hour), int(now.minute), int(now.second));
    const std::string input = folder + "input_record_" + stampText + ".wav";
    const std::string output = folder + "output_record_" + stampText + ".wav";
    if (!CreateEmptyFile(input) || !CreateEmptyFile(output))
        return ReportError(kEngineRecordFileFailed, Text::RecordOpenFailed);
    // Members and results are written only when both files exist, so a failure leaves earlier
    // paths as they were.
    inputPath_ = input;
    outputPath_ = output;
    inputPath = input;
    outputPath = output;
    return 0;
}

int32_t AwmSyncEmbedderEngine::StopEmbedder() {
    if (!started_) return ReportError(kEngineNotStarted, Text::InitializationIncomplete);
    // Held until the writers are closed and the paths cleared, so no other holder of the mutex
    // sees a half-finished stop.
    std::lock_guard lock(workerMutex_);
    DestroyWorkerLocked();
    CloseRecordWriters();
    inputPath_.clear();
    outputPath_.clear();
    return 0;
}

int32_t AwmSyncEmbedderEngine::SetBypass(bool bypass) {
    if (!worker_) return ReportError(kEngineNotCreated, Text::EmbedderNotCreated);
    worker_->SetBypass(bypass);
    return 0;
}

// Packets count from zero, and the result is the time at the end of packet n: with a cycle of 0.5,
// packet 4 gives (4 + 1) * 0.5 = 2.5.
int32_t AwmSyncEmbedderEngine::GetPacketDuration(int64_t n, double& seconds) {
    seconds = (double(n) + 1.0) * cycleDuration_;
    return 0;
}

int32_t AwmSyncEmbedderEngine::SetThreadCPUAffinity(uint64_t mask) {
    if (!worker_) return ReportError(kEngineNotCreated, Text::EmbedderNotCreated);
    // The worker's own number is not passed on; a result other than 0 becomes kEngineRefused.
    return worker_->SetThreadCPUAffinity(mask, 1) != 0 ? kEngineRefused : kEngineOk;
}

int32_t AwmSyncEmbedderEngine::SetThreadPriority(int32_t priority) {
    if (!worker_) return ReportError(kEngineNotCreated, Text::EmbedderNotCreated);
    return worker_->SetThreadPriority(priority) != 0 ? kEngineRefused : kEngineOk;
}

// Translates a worker report into an engine message. Kinds 0 and 1 become errors, 2 a warning and
// the rest information; a code without a case of its own goes out as kEngineWorkerReport. Kind 2
// with code 8, for example, is a warning with kEngineWorkerThreadSetting.
int32_t AwmSyncEmbedderEngine::OnAlarm(const AWM_StatusReport* report) {
    if (report == nullptr) return 0;
    int32_t type = TresilMedia::kMessageInfo;
    if (report->kind == 0 || report->kind == 1)
        type = TresilMedia::kMessageError;
    else if (report->kind == 2)
        type = TresilMedia::kMessageWarning;
    int32_t code = kEngineWorkerReport;
    switch (report->code) {
        case 0:
            code = kEngineWorkerCall;
            break;
        case 3:
            code = kEngineWorkerReport3;
            break;
        case 5:
            code = kEngineWorkerSetup;
            break;
        case 6:
            code = kEngineBitsNotSupported;
            break;
        case 8:
            code = kEngineWorkerThreadSetting;
            break;
        case 11:
            code = kEngineOk;
            break;
        default:
            break;
    }
    std::lock_guard lock(listenerMutex_);
    if (AwmSyncEmbedderListener* listener = listener_.load()) {
        const TresilMedia::EmbedderMessage message{type, code, report->text != nullptr ? report->text : ""};
        listener->OnEngineEvent(&message);
    }
    return 0;
}

int32_t AwmSyncEmbedderEngine::OnPayloadEvent(const PayloadEventRecord* event) {
    AwmSyncEmbedderListener* listener = listener_.load();
    if (listener == nullptr || event == nullptr) return -1;
    AwmPayloadEvent record;
    record.layerType = event->layerType;
    record.value = event->time;
    switch (event->kind) {
        // Text goes out as engine information and returns here, so no payload record is sent for
        // it.
        case kPayloadEventText: {
            const AwmEngineInfo info{event->text.c_str()};
            listener->OnEngineInfo(&info);
            return 0;
        }
        case kPayloadEventIdentifier:
            record.identifier = event->value;
            break;
        case kPayloadEventTimecode: {
            const int64_t t = event->value.ToInt64();
            // For layer type 5 a timecode that does not advance counts as wrapped: after 100, both
            // 100 and 20 set the flag, 101 does not. The comparison has to come before the new
            // value is stored.
            if (event->layerType == 5 && lastTimecode_.load() >= t) timecodeWrapped_.store(true);
            lastTimecode_.store(t);
            record.timecode = t;
            break;
        }
        case kPayloadEventTimestamp: {
            const int64_t s = event->value.ToInt64();
            lastTimestamp_.store(s);
            record.timestamp = s;
            break;
        }
        // An unknown kind is refused before the listener sees a half-filled record.
        default:
            return -1;
    }
    listener->OnPayloadEvent(&record);
    return 0;
}

AwmSyncEmbedder* CreateAwmSyncEmbedder(int32_t layerConfiguration) {
    return CreateAwmSyncEmbedder(layerConfiguration, &CreateLibraryEmbedCore);
}

AwmSyncEmbedder* CreateAwmSyncEmbedder(int32_t layerConfiguration, const EmbedCoreFactory& coreFactory) {
    // Null tells the caller that the configuration is not supported. Otherwise the caller owns the
    // new engine.
    if (layerConfiguration != 10 && layerConfiguration != 13 && layerConfiguration != 18) return nullptr;
    return new AwmSyncEmbedderHybrid(layerConfiguration, coreFactory);
}

}  // namespace tresilmedia
