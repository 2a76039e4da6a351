// Metadata files in the XML form, read into the record that file mode hands the wrapper.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "watermark/metadata_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    watermark::FileMetadata record;
    watermark::ReadMetadataXML(record, std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
