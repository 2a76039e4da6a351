/*
 * Puts the public embedder interface on top of the streaming engine: setters collect the settings,
 * Initialize creates, configures and starts the engine from them, and FinalizeEngine takes it
 * down. Whether engine_ is set tells if the object is initialized, and calls that belong before or
 * after that point test it. Initialize fails unless a layer configuration is set, GetParameters
 * has been called and the selected channel is in the table. Engine messages and output audio come
 * back through the callbacks at the end and go on to the listener.
 */
#include "frontend/embedder_object.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <sstream>

#include "frontend/engine_codes.h"
#include "frontend/message_texts.h"
#include "frontend/status_reports.h"

namespace TresilMedia {

namespace {

constexpr const char* kNullInput = "Null pointer provided as input parameter";
constexpr const char* kNotInitialized = "Embedder has not been initialized yet";
constexpr const char* kAlreadyInitialized = "Embedder has already been initialized";
constexpr const char* kInvalidUtf8 = "Invalid string encoding. UTF8 required";
constexpr const char* kChannelPrefix = "Unable to set Channel Name: ";

// Lower-case digits with neither prefix nor padding: 255 gives "ff".
std::string Hex(uint64_t value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

}  // namespace

// Channel table -------------------------------------------------------------------------------

CDornCommonEmbedderImpl::~CDornCommonEmbedderImpl() {
    // Mirrors LoadTable: one block per name, then the two arrays. They come from malloc and
    // calloc, so they must go back through free and not delete.
    for (uint64_t i = 0; i < count_; ++i)
        std::free(names_[i]);
    std::free(names_);
    std::free(identifiers_);
}

// Builds the table in local arrays and stores the pointers only at the end, so running out of
// memory throws with the members unchanged. Both arrays share one index: identifiers[i] belongs to
// names[i].
void CDornCommonEmbedderImpl::LoadTable(const std::vector<ChannelRow>& rows) {
    const std::size_t n = rows.size();
    // One extra entry, so that an empty table still has arrays.
    auto** names = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
    auto* identifiers = static_cast<int64_t*>(std::calloc(n + 1, sizeof(int64_t)));
    // Either allocation may have failed alone. As free accepts null, both can be released without
    // asking which one it was.
    if (names == nullptr || identifiers == nullptr) {
        std::free(names);
        std::free(identifiers);
        throw std::bad_alloc();
    }
    for (std::size_t i = 0; i < n; ++i) {
        // One byte more than the name for the closing zero, which the memcpy below takes along:
        // "ABC" copies four bytes.
        names[i] = static_cast<char*>(std::malloc(rows[i].name.size() + 1));
        if (names[i] == nullptr) {
            // The names below i are known only to this function so far, and nobody else would
            // release them.
            for (std::size_t j = 0; j < i; ++j)
                std::free(names[j]);
            std::free(names);
            std::free(identifiers);
            throw std::bad_alloc();
        }
        std::memcpy(names[i], rows[i].name.c_str(), rows[i].name.size() + 1);
        identifiers[i] = rows[i].identifier;
    }
    names_ = names;
    identifiers_ = identifiers;
    count_ = n;
    loaded_ = true;
}

// Hands out the table's own array, not a copy: the caller must not free it or use it after this
// object is gone. The pointers are not tested here; the embedder object does that before it calls.
REZUVEVA_Error CDornCommonEmbedderImpl::GetChannelNameList(const char* const** names, uint64_t* count) const {
    *names = names_;
    *count = count_;
    return REZUVEVA_OK;
}

// The same ownership as above. An index is valid for both arrays as long as it is below count.
REZUVEVA_Error CDornCommonEmbedderImpl::GetChannelNameIDList(const char* const** names,
                                                             const int64_t** identifiers,
                                                             uint64_t* count) const {
    *names = names_;
    *identifiers = identifiers_;
    *count = count_;
    return REZUVEVA_OK;
}

// The argument is checked before the table, so an empty name is reported as such even when no
// table is loaded. A refused name leaves the earlier selection in place.
REZUVEVA_Error CDornCommonEmbedderImpl::SetChannelName(IEmbedderListener* listener, const char* name) {
    if (name == nullptr) return ReportError(listener, REZUVEVA_NullPointer, kNullInput);
    if (*name == '\0')
        return ReportError(listener, REZUVEVA_InvalidChannelName,
                           std::string(kChannelPrefix) + "empty channel name");
    if (!loaded_)
        return ReportError(listener, REZUVEVA_NoChannelTable,
                           std::string(kChannelPrefix) + "no channel table loaded");
    if (Find(name) == nullptr)
        return ReportError(listener, REZUVEVA_InvalidChannelName,
                           std::string(kChannelPrefix) + "the name is not in the channel table");
    // Only the name is kept. The identifier is looked up during Initialize, so it comes from the
    // table that is loaded at that time.
    selected_ = name;
    return ReportInfo(listener, "Using channel name: " + selected_);
}

// Turns the selected name into its identifier, which is written only on success. The name is
// searched again because the table may have been loaded anew since it was selected.
REZUVEVA_Error CDornCommonEmbedderImpl::InitAwmEmbedderParameters(IEmbedderListener* listener,
                                                                  const std::string& name,
                                                                  int64_t& identifier) const {
    const int64_t* found = Find(name);
    if (found == nullptr)
        return ReportError(listener, REZUVEVA_InvalidChannelName,
                           std::string(kChannelPrefix) + "the name is not in the channel table");
    identifier = *found;
    return REZUVEVA_OK;
}

// A linear search for the exact text, in which case and blanks count and the first match wins. It
// returns a pointer rather than a value, so that an identifier of 0 differs from "not found".
const int64_t* CDornCommonEmbedderImpl::Find(std::string_view name) const {
    // Table names hold no zero character (the loader refuses them), so whole texts compare.
    for (uint64_t i = 0; i < count_; ++i)
        if (name == names_[i]) return &identifiers_[i];
    return nullptr;
}

// Parameters ----------------------------------------------------------------------------------

REZUVEVA_Error CDornLiveAudioEmbedderImpl::Parameters::SetBitsPerSample(int32_t bits) {
    // The engine's SetAudioParameters accepts the same three widths, so both lists have to change
    // together. A refused value leaves the earlier one standing.
    if (bits != 16 && bits != 24 && bits != 32) return REZUVEVA_InvalidBitsPerSample;
    bitsPerSample = bits;
    return REZUVEVA_OK;
}

REZUVEVA_Error CDornLiveAudioEmbedderImpl::Parameters::SetChannels(int32_t channelCount) {
    // The same lower bound as in the engine; no upper bound is set at this point.
    if (channelCount < 1) return REZUVEVA_InvalidChannelCount;
    channels = channelCount;
    return REZUVEVA_OK;
}

// Embedder object -----------------------------------------------------------------------------

CDornLiveAudioEmbedderImpl::CDornLiveAudioEmbedderImpl(IEmbedderListener* listener)
    : CDornLiveAudioEmbedderImpl(listener, [](int32_t c) { return tresilmedia::CreateAwmSyncEmbedder(c); }) {}

// The constructor above delegates here with CreateAwmSyncEmbedder. Another factory puts another
// engine behind the same object, while an empty one makes Initialize fail with
// REZUVEVA_EngineNotCreated.
CDornLiveAudioEmbedderImpl::CDornLiveAudioEmbedderImpl(IEmbedderListener* listener,
                                                       EngineFactory engineFactory)
    : listener_(listener), engineFactory_(std::move(engineFactory)) {}

// Stops an engine that the caller did not finalize. This can still send messages and flushed
// audio, so the listener has to outlive this object.
CDornLiveAudioEmbedderImpl::~CDornLiveAudioEmbedderImpl() {
    // Without the test, FinalizeEngine would report a not-initialized error for an object that was
    // finalized properly.
    if (engine_) {
        try {
            FinalizeEngine();
        } catch (...) {
            // A destructor lets nothing out; the engine is gone by now in any case.
        }
    }
}

REZUVEVA_Error CDornLiveAudioEmbedderImpl::LoadConfiguration(const std::string& folder,
                                                             const std::string& source) {
    // Loaded into a local first: on failure the earlier settings and channel table stay in use.
    EmbedderConfiguration configuration;
    const ConfigurationResult result = LoadEmbedderConfiguration(folder, source, configuration);
    if (result.code != REZUVEVA_OK) return ReportError(listener_, result.code, result.error);
    // Warnings do not stop the load; the configuration is taken over after they have been passed
    // on.
    for (const std::string& warning : result.warnings)
        ReportWarning(listener_, REZUVEVA_OK, warning);
    SetConfiguration(configuration);
    return REZUVEVA_OK;
}

// Only stores the values. An engine that is already running is not touched; the next Initialize
// reads them.
void CDornLiveAudioEmbedderImpl::SetConfiguration(const EmbedderConfiguration& configuration) {
    settings_ = configuration.settings;
    channels_.LoadTable(configuration.channels);
}

// Takes the engine down, so that the object is uninitialized again and Initialize can be repeated.
// The caller gets the code of the engine's failure, and the result of the teardown is dropped.
REZUVEVA_Error CDornLiveAudioEmbedderImpl::FailEngine(int32_t engineCode) {
    FinalizeEngine();
    return MapEngineError(engineCode);
}

// The order follows the engine's own rules. The listener comes first, as the engine cannot deliver
// errors without one; recording must be enabled before the start; the start needs accepted
// parameters; affinity and priority need a worker. An early return after the engine exists has to
// remove it, or the object would count as initialized.
REZUVEVA_Error CDornLiveAudioEmbedderImpl::Initialize() {
    if (engine_) return ReportError(listener_, REZUVEVA_AlreadyInitialized, kAlreadyInitialized);
    try {
        ReportInfo(listener_, "Embedder Initialization starting ...");
        // A negative value means that no layer was configured. Tested before the engine is
        // created, so there is nothing to undo.
        if (settings_.layerConfiguration < 0)
            return ReportError(listener_, REZUVEVA_InvalidWatermarkSettings,
                               "Embedder watermark settings are missing: no layer configuration");
        // CreateAwmSyncEmbedder returns null for a layer configuration other than 10, 13 or 18, so
        // 12 ends in the error below.
        engine_.reset(engineFactory_ ? engineFactory_(settings_.layerConfiguration) : nullptr);
        if (!engine_)
            return ReportError(listener_, REZUVEVA_EngineNotCreated,
                               "Embedder initialization has failled (wrong settings or init sequence)");
        engine_->SetListener(this);
        // EnableRecord only stored the folder. The engine creates the files now and returns their
        // two paths for the message.
        if (recordRequested_) {
            std::string input;
            std::string output;
            if (const int32_t code = engine_->EnableRecording(recordFolder_.c_str(), input, output);
                code != 0)
                return FailEngine(code);
            ReportInfo(listener_, "Recording enabled - Input: " + input + " - Output: " + output);
        }
        // The code is already a public one, so FailEngine, which maps engine codes, does not fit
        // here.
        if (const REZUVEVA_Error code = InitializeEngine(); code != REZUVEVA_OK) {
            FinalizeEngine();
            return code;
        }
        if (const int32_t code = engine_->StartEmbedder(); code != 0) return FailEngine(code);
        // Set only once the start has succeeded: FinalizeEngine calls StopEmbedder by this flag,
        // and the engine answers a stop without a start with an error.
        engineStarted_ = true;
        // A mask of 0 stands for all CPUs and is still handed to the engine. A mask of 10 shows as
        // 0xa.
        ReportInfo(listener_, cpuMask_ == 0 ? std::string("Applying CPU affinity mask - All CPU(s) selected")
                                            : "Applying CPU affinity mask - Value: 0x" + Hex(cpuMask_));
        if (const int32_t code = engine_->SetThreadCPUAffinity(cpuMask_); code != 0) return FailEngine(code);
        // SetThreadPriority refuses kPriorityNotSet, so this value can only mean that no priority
        // was asked for.
        if (priority_ != kPriorityNotSet) {
            ReportInfo(listener_, "Applying Thread priority " + std::to_string(priority_));
            if (const int32_t code = engine_->SetThreadPriority(priority_); code != 0)
                return FailEngine(code);
        }
        initializationComplete_ = true;
        return ReportInfo(listener_, "Embedder Initialization finished");
    } catch (...) {
        // The code is fixed before the teardown, so a second exception from there cannot replace
        // the first cause.
        const REZUVEVA_Error code = MapException(listener_, REZUVEVA_InitializationFailed);
        if (engine_) {
            try {
                FinalizeEngine();
            } catch (...) {
                // FinalizeEngine can throw before it lets go of the engine. If engine_ stayed set,
                // the next Initialize would be refused as already initialized.
                engine_.reset();
            }
        }
        return code;
    }
}

// Hands format and watermark parameters to the engine, both of which StartEmbedder demands. On
// failure the engine stays in place, and Initialize removes it.
REZUVEVA_Error CDornLiveAudioEmbedderImpl::InitializeEngine() {
    // GetParameters sets this flag, so a caller has to fetch the parameters once even if it
    // changes none of them.
    if (!parametersFetched_)
        return ReportError(listener_, REZUVEVA_AudioParametersNotFetched,
                           "Embedder parameters have not been initialized");
    // 48000 is the only sample rate that the engine accepts, so it is not offered as a parameter.
    if (const int32_t code =
            engine_->SetAudioParameters(48000, parameters_.bitsPerSample, parameters_.channels);
        code != 0)
        return MapEngineError(code);
    // Looked up before the record is filled, so an unknown channel ends here and no parameters
    // reach the engine.
    int64_t identifier = 0;
    if (const REZUVEVA_Error code =
            channels_.InitAwmEmbedderParameters(listener_, channels_.SelectedChannel(), identifier);
        code != REZUVEVA_OK)
        return code;
    tresilmedia::AwmEmbedderParameters record;
    // The engine switches resynchronization off only for mode 1, so it stays on with this value.
    record.mode = 2;
    record.startOffset = -1.0;
    record.duration = -1.0;
    record.bypass = false;
    record.payloadEvents = false;
    record.detectionEnabled = true;
    record.passThroughLayer0 = settings_.passThroughLayer0;
    record.watermarkKey = settings_.watermarkKey;
    record.identifier = Int128(identifier);
    record.quality = settings_.quality;
    record.contentClassifier = settings_.contentClassifier;
    record.pilotToneStrength = settings_.pilotToneStrength;
    record.modelType = settings_.modelType;
    record.timecodeStart = 0;
    record.timecodeLimit = -1;
    // None of the types 6, 7 and 8 that the engine demands for configuration 13, which therefore
    // ends in the branch below.
    record.identifierType = -1;
    record.bandLow = settings_.bandLow;
    record.bandHigh = settings_.bandHigh;
    if (const int32_t code = engine_->SetEmbedderParameters(record); code != 0) {
        // The engine refuses configuration 13 without an identifier type, which this object never
        // sets, and sends nothing for it: the caller still learns why.
        if (code == tresilmedia::kEngineIdentifierTypeMissing)
            return ReportError(listener_, MapEngineError(code), MessageText::IdentifierTypeRequired);
        return MapEngineError(code);
    }
    return ReportInfo(listener_, "Start watermarking using ID " + record.identifier.ToString() + " (DORN)");
}

// The one teardown path, shared by Finalize, FailEngine, Initialize and the destructor. A failed
// stop does not break it off: the code is kept, the engine is released all the same, and the code
// is returned at the end.
REZUVEVA_Error CDornLiveAudioEmbedderImpl::FinalizeEngine() {
    if (!engine_) return ReportError(listener_, REZUVEVA_NotInitialized, kNotInitialized);
    int32_t stopCode = 0;
    // An engine that failed before its start is only deleted. A started one is stopped first, so
    // that audio it still holds reaches the listener.
    if (engineStarted_) {
        ReportInfo(listener_, "Flushing remaining audio data from embedder ...");
        stopCode = engine_->StopEmbedder();
        engineStarted_ = false;
    }
    ReportInfo(listener_, "Embedder uninitialization starting ...");
    engine_.reset();
    initializationComplete_ = false;
    if (stopCode != 0) return MapEngineError(stopCode);
    return ReportInfo(listener_, "Embedder uninitialization finished");
}

// Ignores its argument and answers with a fixed code, whatever state the object is in.
REZUVEVA_Error CDornLiveAudioEmbedderImpl::Reserved(void*) {
    return REZUVEVA_InvalidForEmbedderKind;
}

REZUVEVA_Error CDornLiveAudioEmbedderImpl::Finalize() {
    return FinalizeEngine();
}

// Byte count and stamp go to the engine unchecked. An error is mapped and returned with the engine
// left in place, unlike a failed thread setting, which finalizes it.
REZUVEVA_Error CDornLiveAudioEmbedderImpl::AddAudioBuffer(const void* data, int32_t bytes, int64_t stamp) {
    if (!engine_) return ReportError(listener_, REZUVEVA_NotInitialized, kNotInitialized);
    if (data == nullptr) return ReportError(listener_, REZUVEVA_NullPointer, kNullInput);
    return MapEngineError(engine_->ProcessAudioBuffer(data, bytes, stamp));
}

// Only notes the request, as the files are created by the engine in Initialize; that is why it is
// refused once an engine exists. Finalize does not clear the request, so a later Initialize
// records again.
REZUVEVA_Error CDornLiveAudioEmbedderImpl::EnableRecord(const char* folder) {
    if (folder == nullptr) return ReportError(listener_, REZUVEVA_NullPointer, kNullInput);
    if (engine_) return ReportError(listener_, REZUVEVA_AlreadyInitialized, kAlreadyInitialized);
    if (!IsValidUtf8(folder)) return ReportError(listener_, REZUVEVA_InvalidUtf8, kInvalidUtf8);
    recordFolder_ = folder;
    recordRequested_ = true;
    return REZUVEVA_OK;
}

// The pointer leads to a member of this object, so the caller must not delete it. Values changed
// after Initialize take effect only at the next one.
REZUVEVA_Error CDornLiveAudioEmbedderImpl::GetParameters(IEmbedderParameters** parameters) {
    if (parameters == nullptr) return ReportError(listener_, REZUVEVA_NullPointer, kNullInput);
    *parameters = &parameters_;
    parametersFetched_ = true;
    return REZUVEVA_OK;
}

REZUVEVA_Error CDornLiveAudioEmbedderImpl::SetMetadataFilePath(const char* path) {
    if (path == nullptr) return ReportError(listener_, REZUVEVA_NullPointer, kNullInput);
    if (!IsValidUtf8(path)) return ReportError(listener_, REZUVEVA_InvalidUtf8, kInvalidUtf8);
    if (*path == '\0')
        return ReportError(listener_, REZUVEVA_EmptyText, "An empty parameter has been provided");
    metadataPath_ = path;
    return REZUVEVA_OK;
}

REZUVEVA_Error CDornLiveAudioEmbedderImpl::GetChannelNameList(const char* const** names, uint64_t* count) {
    // The table writes through these pointers without testing them, so the check has to happen
    // here.
    if (names == nullptr || count == nullptr) return ReportError(listener_, REZUVEVA_NullPointer, kNullInput);
    return channels_.GetChannelNameList(names, count);
}

REZUVEVA_Error CDornLiveAudioEmbedderImpl::GetChannelNameIDList(const char* const** names,
                                                                const int64_t** identifiers,
                                                                uint64_t* count) {
    if (names == nullptr || identifiers == nullptr || count == nullptr)
        return ReportError(listener_, REZUVEVA_NullPointer, kNullInput);
    return channels_.GetChannelNameIDList(names, identifiers, count);
}

REZUVEVA_Error CDornLiveAudioEmbedderImpl::SetChannelName(const char* name) {
    // The engine receives the identifier once, during Initialize, so a new name could not reach a
    // running engine.
    if (engine_) return ReportError(listener_, REZUVEVA_AlreadyInitialized, kAlreadyInitialized);
    return channels_.SetChannelName(listener_, name);
}

REZUVEVA_Error CDornLiveAudioEmbedderImpl::ResynchronizeTimecode() {
    if (!engine_) return ReportError(listener_, REZUVEVA_NotInitialized, kNotInitialized);
    ReportInfo(listener_, "Resynchronizing timecode");
    return MapEngineError(engine_->ResynchronizeTimecode());
}

// The mask is stored first, so the call also works before Initialize, which applies it then. If a
// running engine refuses it, that engine is finalized and the caller has to initialize again.
REZUVEVA_Error CDornLiveAudioEmbedderImpl::SetThreadCPUAffinity(uint64_t mask) {
    cpuMask_ = mask;
    if (!engine_) return REZUVEVA_OK;
    ReportInfo(listener_, "Applying CPU affinity mask " + Hex(mask));
    if (const int32_t code = engine_->SetThreadCPUAffinity(mask); code != 0) return FailEngine(code);
    return REZUVEVA_OK;
}

REZUVEVA_Error CDornLiveAudioEmbedderImpl::SetThreadPriority(int32_t priority) {
    // Storing this value would look like no priority at all, and Initialize would skip it without
    // a word.
    if (priority == kPriorityNotSet)
        return ReportError(listener_, REZUVEVA_InvalidThreadPriority,
                           "Invalid thread priority parameter provided");
    priority_ = priority;
    if (!engine_) return REZUVEVA_OK;
    if (const int32_t code = engine_->SetThreadPriority(priority); code != 0) return FailEngine(code);
    return REZUVEVA_OK;
}

// Engine callbacks ----------------------------------------------------------------------------

void CDornLiveAudioEmbedderImpl::OnPayloadEvent(const tresilmedia::AwmPayloadEvent*) {}

// Texts that the engine sends this way end here; the listener gets only those that arrive through
// OnEngineEvent.
void CDornLiveAudioEmbedderImpl::OnEngineInfo(const tresilmedia::AwmEngineInfo*) {}

void CDornLiveAudioEmbedderImpl::OnEngineEvent(const EmbedderMessage* message) {
    if (listener_ == nullptr || message == nullptr) return;
    // A null text becomes an empty one, since a string must not be built from a null pointer.
    const char* text = message->text != nullptr ? message->text : "";
    switch (message->type) {
        case kMessageInfo:
            ReportInfo(listener_, text);
            break;
        case kMessageWarning:
            ReportWarning(listener_, MapEngineError(message->code), text);
            break;
        case kMessageError:
            ReportError(listener_, MapEngineError(message->code), text);
            break;
        // Messages of an unknown type are dropped.
        default:
            break;
    }
}

// Passes the engine's buffer on without a copy and only widens the byte count to the 64 bits of
// the listener's method.
void CDornLiveAudioEmbedderImpl::OnAudioOutput(const void* data, int32_t bytes, int64_t stamp) {
    if (listener_ != nullptr) listener_->OnAudioData(data, int64_t(bytes), stamp);
}

}  // namespace TresilMedia
