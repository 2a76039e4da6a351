#pragma once
// FileMetadata: the texts that file mode hands the wrapper (content identifier, channel name,
// metadata 3 to 8, file offset and duration), their defaults, the readers of a metadata file
// (XML `JobMetadata` or a JSON object, told apart by the first character) and the filling of the
// record from the instance's parameters. All fields are texts as received (UTF-8); offset and
// duration become numbers only when they are handed to the wrapper.
// [config-thread] the record belongs to the processor's controller and is used under its mutex.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/parameters.h"
#include "framework/json_types.h"

namespace watermark {

struct FileMetadata {
    std::string contentId;                // Metadata1, "content_reference"
    std::string channelName;              // Metadata2, "channel_name"
    std::array<std::string, 6> metadata;  // metadata 3 to 8: Metadata3..8, "metadata_3".."metadata_8"
    std::string fileOffset = "0";         // Metadata9, "offset"
    std::string fileDuration = "3600";    // Metadata10, "duration"

    friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

// Eight texts empty, offset "0", duration "3600".
void ResetMetadata(FileMetadata& record);

// Reads an XML text into the record: the first top-level `JobMetadata`, of which the first child
// named exactly `Metadata1`..`Metadata10` gives each field. A UTF-8 byte-order mark is skipped.
// A document without `JobMetadata` is true and changes nothing. A syntax error logs ERROR
// "Parsing XML: <message>" and is false. The text is parsed in a copy: the caller's stays intact.
bool ReadMetadataXML(FileMetadata& record, std::string_view text);

// Parses one JSON value (white space around it only) and reads it with ReadMetadataJSON and the
// flags value 8. A syntax error is false without logging.
bool ParseMetadataJSON(FileMetadata& record, std::string_view text);

// Null: true, no change. Not an object: WARN " JSON is not an object but <value>", false. An
// object: "content_reference", "channel_name", "duration", "offset", "metadata_3".."metadata_8"
// in that order, each a string or absent/null; the first member of another type stops the reading
// (false; the fields read before it keep their new values).
bool ReadMetadataJSON(const framework::JsonValue& value, FileMetadata& record, std::uint32_t flags);

// Reads the metadata file at `path` (UTF-8; a file that cannot be opened reads as empty) into the
// record: "{" JSON only, "<" XML only, anything else XML and, when that fails, JSON.
void ReadMetadataFile(FileMetadata& record, const std::string& path);

// The whole filling, in order: ResetMetadata; `configured_channel` into the channel name; in file
// mode the file named by `TRESIL_MetadataFilePath` when that key is present; then the keys that
// override single fields (a present key also with an empty value): `TRESIL_ChannelName` when not
// empty (both modes); in file mode `TRESIL_UniqueContentId` (else `TRESIL_DummyContentId`),
// `TRESIL_BBis` (else `TRESIL_Metadata3`), `TRESIL_Metadata4`..`8`, `TRESIL_FileOffset`,
// `TRESIL_FileDuration`, else the decimal text of `file_seconds` when it is above 0.
// Returns whether `TRESIL_ChannelName` was present and not empty.
bool FillFileMetadata(FileMetadata& record, const api::CParameters& params, bool file_mode,
                      const std::string& configured_channel, std::int32_t file_seconds);

}  // namespace watermark
