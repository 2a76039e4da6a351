#include "framework/json_parse.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "json/depth_limited_handler.h"

namespace framework {

bool ParseJsonText(std::string_view text, JsonDocument& doc, JsonParseError* error) {
    bool parsed = false;
    JsonParseError failure;
    auto generator = [&](JsonDocument& target) {
        rapidjson::MemoryStream stream(text.data(), text.size());
        rapidjson::GenericReader<JsonEncoding, JsonEncoding, JsonAllocator> reader;
        json::DepthLimitedHandler<JsonDocument> handler(target, kJsonMaxNesting);
        const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseDefaultFlags>(stream, handler);
        if (result.IsError()) {
            failure = {result.Code(), result.Offset()};
        } else if (stream.Tell() != text.size()) {
            // The stream reads a zero byte as its end; the document is the whole text.
            failure = {rapidjson::kParseErrorDocumentRootNotSingular, stream.Tell()};
        } else {
            parsed = true;
        }
        return parsed;
    };
    doc.Populate(generator);
    if (error != nullptr) *error = failure;
    return parsed;
}

}  // namespace framework
