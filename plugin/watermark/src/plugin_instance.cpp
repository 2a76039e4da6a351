/*
 * Creates a plug-in instance from the host's arguments and passes the host's later calls on to its
 * processing object. CreatePluginInstance checks the parameters, builds the instance, and attaches
 * the preset storage before it hands the instance out. StartUpdate sets up the host adapter and
 * the log flush timer that depends on it; StopUpdate ends the timer, and TerminateUpdate also
 * gives up the adapter. PrepareDelete terminates an instance that was not terminated yet and then
 * saves its state.
 */
#include "watermark/plugin_instance.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "api/host_log.h"
#include "api/host_services.h"
#include "api/instance_name.h"
#include "api/library_entries.h"
#include "api/preset_provider.h"
#include "framework/preset_providers.h"
#include "platform/text.h"
#include "platform/utf8_path.h"

namespace watermark {

namespace {

bool ChunkSizeAllowed(std::uint32_t frames) {
    for (const std::int32_t allowed : api::kPossibleChunkSizes) {
        // The 0 that closes the list is skipped, so a request for 0 frames is refused and not
        // matched with the end mark.
        if (allowed != 0 && static_cast<std::uint32_t>(allowed) == frames) return true;
    }
    return false;
}

// The accepted sizes as the refusal lists them: "8,12,...".
std::string ChunkSizesText() {
    std::string text;
    for (const std::int32_t allowed : api::kPossibleChunkSizes) {
        if (allowed == 0) break;
        if (!text.empty()) text += ',';
        text += std::to_string(allowed);
    }
    return text;
}

}  // namespace

FileModeChoice ChooseFileMode(const api::CParameters& parameters) {
    FileModeChoice choice;
    const std::string text = api::GetParameterOr(parameters, "FILE_MODE", "");
    if (text.empty()) return choice;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    // Base 0 accepts prefixes: "0x3C" is 60 and "010" is 8. In "60s" the end pointer stops at the
    // s, so the text is not a whole number and is refused.
    const long long number = std::strtoll(text.c_str(), &end, 0);
    const bool whole = end != text.c_str() && *end == '\0';
    if (!whole || (errno == ERANGE && number > 0) || number > std::numeric_limits<std::int32_t>::max()) {
        PLUGIN_LOG(api::kMainLogger, logcore::kError) << "FILE_MODE needs a number of seconds";
        choice.refused = true;
        return choice;
    }
    if (number < 0) {
        PLUGIN_LOG(api::kMainLogger, logcore::kError) << "FILE_MODE needs a positive number of seconds";
        choice.refused = true;
        return choice;
    }
    // Zero is a valid value: it turns file mode on without giving a length.
    choice.fileMode = true;
    choice.seconds = static_cast<std::int32_t>(number);
    if (choice.seconds > 0) {
        PLUGIN_LOG(api::kMainLogger, logcore::kVerb3) << "FILE_MODE with " << choice.seconds << " seconds";
    }
    return choice;
}

std::int32_t DelayFramesAt48k(std::int32_t frames, std::int32_t rate) {
    if (rate <= 0) return 0;
    if (rate == 48000) return frames;
    if (rate % 48000 == 0) {
        const std::int32_t k = rate / 48000;
        // Rounds up, so a partial frame counts as a whole one: 101 frames at 96000 give k = 2 and
        // (101 + 1) / 2 = 51.
        return (frames + k - 1) / k;
    }
    // The product needs 64 bits, as 44740 frames times 48000 already exceeds a 32-bit integer.
    // Adding rate - 1 rounds up: 442 frames at 44100 are about 481.1 and become 482, while 441 are
    // exactly 480.
    const std::int64_t scaled = static_cast<std::int64_t>(frames) * 48000 + rate - 1;
    return static_cast<std::int32_t>(scaled / rate);
}

std::int32_t DelayFramesAt48k(framework::DelayFraction delay) {
    // A delay fraction is handled as numerator frames at a rate of denominator, so a denominator
    // of zero or less gives a delay of 0.
    return DelayFramesAt48k(framework::DelayNumerator(delay), framework::DelayDenominator(delay));
}

CPluginInstance::CPluginInstance(const HostInfo* host, const api::CParameters& parameters, std::string name,
                                 std::string traceName, const FileModeChoice& fileMode, std::uint32_t frames)
    : host_(host),
      parameters_(api::CParameters::CopyForInstance(parameters)),
      name_(std::move(name)),
      traceName_(std::move(traceName)) {
    // The processing object gets the instance's own copy of the parameters and not the caller's
    // set.
    processing_ = std::make_unique<CWatermarkProcessing>(fileMode.fileMode, *parameters_,
                                                         static_cast<std::int32_t>(frames), fileMode.seconds);
    processing_->SetTraceName(traceName_);
}

CPluginInstance::~CPluginInstance() {
    // The processing object goes first because StartUpdate gave it the adapter, then the timer
    // that the adapter created, and the adapter last.
    processing_.reset();
    logFlushTimer_.reset();
    hostServices_.reset();
}

void CPluginInstance::StartUpdate(void* hostContext) {
    // The old timer's callback runs under the old adapter's name: it goes first.
    logFlushTimer_.reset();
    hostServices_ = std::make_shared<api::CHostServices>(host_, hostContext, name_);
    logFlushTimer_ = hostServices_->CreateTimer([] { api::FlushLogRing(); }, true);
    logFlushTimer_->Start(10);
    processing_->StartUpdate(hostServices_);
}

void CPluginInstance::StopUpdate() {
    // Processing stops before the last flush, so that what it puts in the log ring while stopping
    // is still written; no timer flushes the ring afterwards. The adapter stays until
    // TerminateUpdate.
    processing_->StopUpdate();
    if (hostServices_) {
        logFlushTimer_.reset();
        api::FlushLogRing();
    }
}

void CPluginInstance::TerminateUpdate() {
    if (hostServices_) {
        logFlushTimer_.reset();
        hostServices_.reset();
    }
}

std::int32_t CPluginInstance::TerminateInstance() {
    // Set before the call and whatever it returns, so PrepareDelete does not terminate a second
    // time.
    terminated_ = true;
    return processing_->Terminate();
}

void CPluginInstance::PrepareDelete() {
    if (!terminated_) TerminateInstance();
    api::FlushLogRing();
    processing_->LogProcessingSpeed();
    processing_->SaveState();
}

void CPluginInstance::ProcessAudio(const float* input, float* output) {
    // A null pointer is aligned too.
    if (input == nullptr || output == nullptr) {
        if (api::LogEnabled(api::kAudioLogger, logcore::kError)) {
            api::Log(api::kAudioLogger, logcore::kError, "plugtresil_ProcessAudio with null pointers");
        }
        return;
    }
    // Both buffers must start on a 64-byte boundary, the width of an AVX-512 register. A refused
    // chunk returns without a write to the output, which keeps what it held.
    if (reinterpret_cast<std::uintptr_t>(input) % 64 != 0 ||
        reinterpret_cast<std::uintptr_t>(output) % 64 != 0) {
        if (api::LogEnabled(api::kAudioLogger, logcore::kError)) {
            api::Log(api::kAudioLogger, logcore::kError, "plugtresil_ProcessAudio with unaligned pointers");
        }
        return;
    }
    processing_->ProcessInterleaved(input, output);
}

std::int32_t CPluginInstance::EstimatedDelay(const std::string& auxId) {
    return DelayFramesAt48k(processing_->GetEstimatedDelay(auxId));
}

CPluginInstance* CreatePluginInstance(const HostInfo* host, const char* text2, const char16_t* storagePath,
                                      const api::CParameters& parameters, std::uint32_t frames) {
    const FileModeChoice fileMode = ChooseFileMode(parameters);
    if (fileMode.refused) return nullptr;

    // LOG_HEADER replaces the whole log name, even with an empty value. Otherwise a text2 of "A"
    // gives "[A] " with its trailing blank.
    const api::ParameterText header = api::GetParameterText(parameters, "LOG_HEADER");
    std::string name;
    if (header.found) {
        name = header.value;
    } else if (text2 != nullptr) {
        name = "[" + std::string(text2) + "] ";
    }
    api::ScopedInstanceName scope(name.c_str());
    api::SetupHostLogging();

    // This check comes before the null checks, so a wrong chunk size returns null, while a null
    // name or host record throws.
    if (!ChunkSizeAllowed(frames)) {
        PLUGIN_LOG(api::kMainLogger, logcore::kFatal)
            << "Can not create the process instance with " << frames
            << " frames per chunk (allowed:" << ChunkSizesText() << ")";
        return nullptr;
    }
    PLUGIN_LOG(api::kMainLogger, logcore::kVerb)
        << "QUIRAL Tresil.NX Version 1.2.0 " << (fileMode.fileMode ? " (File mode)" : "");

    if (text2 == nullptr) throw std::invalid_argument("the instance's name (text 2) is null");
    // The record's service entries are what StartUpdate calls.
    if (host == nullptr) throw std::invalid_argument("the host's record is null");
    // The name is copied and not moved, since the scope above was given a pointer to its
    // characters. The unique_ptr frees the instance on each early return below.
    auto instance = std::make_unique<CPluginInstance>(host, parameters, name, text2, fileMode, frames);
    CWatermarkProcessing& processing = instance->Processing();
    processing.SetupAuxOutputs(256, 48000);
    if (!processing.HasStages()) {
        PLUGIN_LOG(api::kMainLogger, logcore::kFatal) << "Error creating the process, aborting";
        return nullptr;
    }

    std::shared_ptr<api::CPreset_Provider> provider = parameters.GetProvider();
    const bool hasStoragePath = storagePath != nullptr && storagePath[0] != u'\0';
    // The wrapper's embedders read their configuration from the instance's storage folder.
    if (hasStoragePath) processing.WatermarkProcessor().SetEmbedderFolder(platform::utf16ToUtf8(storagePath));
    // A provider that came with the parameters wins over the storage path, but the embedder folder
    // above is set from the path in both cases.
    if (!provider) {
        if (!hasStoragePath) {
            PLUGIN_LOG(api::kMainLogger, logcore::kWarn) << "No storage path, will work on volatile memory";
            provider = std::make_shared<framework::CPreset_Provider_Memory>();
        } else {
            auto folder = std::make_shared<framework::CPreset_Provider_Directory>();
            folder->OpenDirectory(platform::pathFromUtf8(platform::utf16ToUtf8(storagePath)));
            if (!folder->IsOk()) {
                PLUGIN_LOG(api::kMainLogger, logcore::kFatal)
                    << "Error accessing the save path directory, aborting";
                return nullptr;
            }
            provider = std::move(folder);
        }
    }
    const api::ParameterBool storageReadOnly = api::GetParameterBool(parameters, "STORAGE_RO");
    // The read-only choice applies to whichever provider was picked and is made before processing
    // receives it.
    if (storageReadOnly.found) provider->SetReadOnly(storageReadOnly.value);
    processing.SetPresetProvider(std::move(provider));
    // From here on the caller owns the instance.
    return instance.release();
}

}  // namespace watermark
