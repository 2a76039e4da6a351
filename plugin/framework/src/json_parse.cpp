/*
 * Parses text into a document under a fixed nesting limit and, on request, hands back the parser's
 * error code and offset.
 */
#include "framework/json_parse.h"

#include "json/depth_limited_handler.h"

namespace framework {

bool ParseJsonText(std::string_view text, JsonDocument& doc, JsonParseError* error) {
    const json::OutsideParse outcome = json::ParseOutsideText(text, doc, kJsonMaxNesting);
    if (error != nullptr) *error = {outcome.code, outcome.offset};
    return outcome.Ok();
}

std::string_view SkipByteOrderMark(std::string_view text) {
    // Each byte is dropped only if it leads at its turn, so a partial mark goes too: EF BB {
    // leaves {.
    for (const unsigned char mark : {0xEFu, 0xBBu, 0xBFu}) {
        if (!text.empty() && static_cast<unsigned char>(text.front()) == mark) text.remove_prefix(1);
    }
    return text;
}

}  // namespace framework
