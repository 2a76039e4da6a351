// Metadata files in the JSON form; every text taken into the record is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/depth_limited_handler.h"
#include "watermark/metadata_reader.h"

// Parses the input into a fresh record and aborts on the first ill-formed text; the parse's
// outcome is not consulted, so whatever a refused input left behind is checked too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    watermark::FileMetadata record;
    watermark::ParseMetadataJSON(record, std::string_view(reinterpret_cast<const char*>(data), size));
    // Pointers avoid copying the strings; a field left empty passes, since IsValidUtf8 accepts
    // length zero.
    for (const std::string* field :
         {&record.contentId, &record.channelName, &record.fileOffset, &record.fileDuration}) {
        fuzz::Require(json::IsValidUtf8(field->data(), field->size()), "metadata texts are UTF-8");
    }
    for (const std::string& field : record.metadata) {
        fuzz::Require(json::IsValidUtf8(field.data(), field.size()), "metadata texts are UTF-8");
    }
    return 0;
}
