/*
 * Hands the file-mode settings collected in the controller to a created link, ahead of its
 * Initialize. They go in a fixed order, empty ones are skipped, and the first refusal is logged
 * and returned, which makes StartLink report Configure. Settings accepted before a refusal are not
 * taken back.
 */
#include <stdexcept>

#include "api/host_log.h"
#include "logcore/record.h"
#include "watermark/embedder_controller.h"

namespace watermark {
namespace {

// The wrapper's own codes for a duration and an offset it cannot take.
constexpr REZUVEVA_Error kInvalidDuration = 30;
constexpr REZUVEVA_Error kInvalidOffset = 112;

#define FM_LOG(severity) PLUGIN_LOG(api::kMainLogger, (severity))

}  // namespace

REZUVEVA_Error ApplyFileSettings(EmbedderController& controller, EmbedderState& state) {
    // A missing link is an error in either mode, while live processing with a link has nothing to
    // apply and succeeds.
    if (!state.link) return 1;
    if (!controller.fileMode) return 0;
    EmbedderLink& link = *state.link;
    const FileMetadata& metadata = controller.metadata;

    if (!controller.inputFileName.empty()) {
        FM_LOG(logcore::kVerb2) << "Setting InputFileName: " << controller.inputFileName;
        if (const REZUVEVA_Error code = link.SetInputFileName(controller.inputFileName.c_str()); code != 0) {
            FM_LOG(logcore::kWarn) << "TRESIL failed to set InputFileName";
            return code;
        }
    }
    if (!metadata.contentId.empty()) {
        FM_LOG(logcore::kVerb2) << "Setting UniqueContentId: " << metadata.contentId;
        if (const REZUVEVA_Error code = link.SetUniqueContentId(metadata.contentId.c_str()); code != 0) {
            FM_LOG(logcore::kWarn) << "SetUniqueContentId failed";
            return code;
        }
    }
    // StartLink has already sent this name, so coming from there it is a second call; a refusal
    // here ends as Configure, not BadChannel.
    if (!metadata.channelName.empty()) {
        FM_LOG(logcore::kVerb2) << "Setting ChannelName: " << metadata.channelName;
        if (const REZUVEVA_Error code = link.SetChannelName(metadata.channelName.c_str()); code != 0) {
            FM_LOG(logcore::kWarn) << "SetChannelName failed";
            return code;
        }
    }
    if (!metadata.fileDuration.empty()) {
        FM_LOG(logcore::kVerb2) << "Setting FileDuration: " << metadata.fileDuration;
        // Preset to the refusal, so that a text std::stoll throws on takes the same path as a
        // value the wrapper rejects. Parsing stops at the first character that is no digit: "90.5"
        // passes 90.
        REZUVEVA_Error code = kInvalidDuration;
        try {
            code = link.SetFileDuration(
                static_cast<std::int64_t>(std::stoll(metadata.fileDuration, nullptr, 10)));
        } catch (const std::logic_error&) {
            // Not a number or beyond 64 bits: refused as the wrapper would refuse it.
        }
        if (code != 0) {
            FM_LOG(logcore::kWarn) << "SetFileDuration failed";
            return code;
        }
    }
    if (!metadata.fileOffset.empty()) {
        FM_LOG(logcore::kVerb2) << "Setting FileOffset: " << metadata.fileOffset;
        REZUVEVA_Error code = kInvalidOffset;
        try {
            // Unlike the duration, the offset keeps its fraction: "12.5" passes 12.5.
            code = link.SetFileOffset(std::stod(metadata.fileOffset));
        } catch (const std::logic_error&) {
            // Not a number or out of range: refused as the wrapper would refuse it.
        }
        if (code != 0) {
            FM_LOG(logcore::kWarn) << "SetFileOffset failed";
            return code;
        }
    }
    for (const std::string& text : metadata.metadata) {
        // An empty text ends the list and is not merely skipped: {"a", "", "b"} adds only "a".
        if (text.empty()) break;
        FM_LOG(logcore::kVerb2) << "AddMetadata: " << text;
        if (const REZUVEVA_Error code = link.AddMetadata(text.c_str()); code != 0) {
            FM_LOG(logcore::kWarn) << "AddMetadata failed";
            return code;
        }
    }
    return 0;
}

}  // namespace watermark
