/*
 * Turns JSON text into the watermark settings and channel rows that the embedder object works
 * with. LoadEmbedderConfiguration resolves the path, reads the whole file and hands its text to
 * ParseEmbedderConfiguration, which checks size, nesting and syntax before it looks at the
 * members. The "watermark" object is optional, the "channels" array is required. The caller's
 * configuration is written only after every check has passed; a failure returns a code and a
 * message that names the origin, and leaves the output untouched.
 */
#include "frontend/embedder_config.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "json/depth_limited_handler.h"
#include "platform/files.h"
#include "platform/utf8_path.h"

namespace TresilMedia {

namespace {

namespace fs = std::filesystem;
using Document = rapidjson::Document;
using Value = rapidjson::Value;

// The origin goes into the message as it stands, so a caller that wants quotes around a path adds
// them itself.
ConfigurationResult Failure(REZUVEVA_Error code, const std::string& origin, const std::string& what) {
    ConfigurationResult r;
    r.code = code;
    r.error = "Unable to load embedder configuration " + origin + ": " + what;
    return r;
}

// Reads one optional watermark member; false (with the message) for a wrong type or range.
// Messages name the member and never the value, so that the key cannot leak through them.
bool ReadInt(const Value& object, const char* name, int32_t& out, std::string& error) {
    auto it = object.FindMember(name);
    // A missing member is no error: out keeps the value it came in with, so the default stands.
    if (it == object.MemberEnd()) return true;
    // False for 3.0 and for 2147483648 alike, so neither a fraction nor a number that is too large
    // gets narrowed silently.
    if (!it->value.IsInt()) {
        error = std::string("\"watermark.") + name + "\" must be a 32-bit integer";
        return false;
    }
    out = it->value.GetInt();
    return true;
}

bool ReadFloat(const Value& object, const char* name, float& out, std::string& error) {
    auto it = object.FindMember(name);
    if (it == object.MemberEnd()) return true;
    // The range is tested on the double, before the cast: 1e39 lies beyond the largest float,
    // about 3.4e38, and converting it would be undefined. Whole numbers such as 1 count as numbers
    // too.
    if (!it->value.IsNumber() || std::fabs(it->value.GetDouble()) > std::numeric_limits<float>::max()) {
        error = std::string("\"watermark.") + name + "\" must be a number";
        return false;
    }
    out = float(it->value.GetDouble());
    return true;
}

bool ReadBool(const Value& object, const char* name, bool& out, std::string& error) {
    auto it = object.FindMember(name);
    if (it == object.MemberEnd()) return true;
    // The numbers 0 and 1 are not taken as booleans.
    if (!it->value.IsBool()) {
        error = std::string("\"watermark.") + name + "\" must be true or false";
        return false;
    }
    out = it->value.GetBool();
    return true;
}

}  // namespace

ConfigurationResult ParseEmbedderConfiguration(const std::string& text, const std::string& origin,
                                               EmbedderConfiguration& out) {
    // Checked here as well as in the loader, since this function also accepts text that never came
    // from a file.
    if (text.size() > kMaxConfigurationBytes)
        return Failure(REZUVEVA_CreationFailed, origin, "the file is larger than 1 MiB");
    Document document;
    // Bounded by the text's length: a text that ends inside a multi-byte sequence is refused, not
    // read past.
    const json::OutsideParse parsed =
        json::ParseOutsideText<rapidjson::kParseIterativeFlag>(text, document, kMaxConfigurationDepth);
    // Tested before the general check, so that excessive nesting gets a message of its own.
    if (parsed.tooDeep)
        return Failure(REZUVEVA_CreationFailed, origin,
                       "nesting deeper than " + std::to_string(kMaxConfigurationDepth) + " levels");
    if (!parsed.Ok())
        return Failure(REZUVEVA_CreationFailed, origin,
                       std::string("not well-formed JSON (") + rapidjson::GetParseError_En(parsed.code) +
                           " at offset " + std::to_string(parsed.offset) + ")");
    // FindMember below may only be called on an object.
    if (!document.IsObject())
        return Failure(REZUVEVA_CreationFailed, origin, "the top level must be an object");

    // Starts from the defaults, so a text without "watermark" still has its default settings
    // checked further down.
    EmbedderConfiguration config;
    std::string error;
    if (auto w = document.FindMember("watermark"); w != document.MemberEnd()) {
        if (!w->value.IsObject())
            return Failure(REZUVEVA_InvalidWatermarkSettings, origin, "\"watermark\" must be an object");
        const Value& v = w->value;
        WatermarkSettings& s = config.settings;
        // The chain stops at the first member that fails, and error then holds the message for
        // that member. Members with other names are ignored, so a misspelt one leaves its default
        // in place.
        if (!ReadInt(v, "layerConfiguration", s.layerConfiguration, error) ||
            !ReadInt(v, "watermarkKey", s.watermarkKey, error) ||
            !ReadFloat(v, "quality", s.quality, error) || !ReadInt(v, "modelType", s.modelType, error) ||
            !ReadFloat(v, "pilotToneStrength", s.pilotToneStrength, error) ||
            !ReadBool(v, "contentClassifier", s.contentClassifier, error) ||
            !ReadInt(v, "bandLow", s.bandLow, error) || !ReadInt(v, "bandHigh", s.bandHigh, error) ||
            !ReadBool(v, "passThroughLayer0", s.passThroughLayer0, error))
            return Failure(REZUVEVA_InvalidWatermarkSettings, origin, error);
    }

    auto c = document.FindMember("channels");
    if (c == document.MemberEnd()) return Failure(REZUVEVA_NoChannelTable, origin, "\"channels\" is missing");
    if (!c->value.IsArray()) return Failure(REZUVEVA_NoChannelTable, origin, "\"channels\" must be an array");
    // An empty array is accepted and gives an empty table, in which no name can be found later.
    for (rapidjson::SizeType i = 0; i < c->value.Size(); ++i) {
        const Value& row = c->value[i];
        // Holds only the opening quote; each message below closes it, as in "channels[2].name".
        const std::string where = "\"channels[" + std::to_string(i) + "]";
        if (!row.IsObject()) return Failure(REZUVEVA_NoChannelTable, origin, where + "\" must be an object");
        auto name = row.FindMember("name");
        if (name == row.MemberEnd() || !name->value.IsString())
            return Failure(REZUVEVA_NoChannelTable, origin, where + ".name\" must be a text");
        // Built with the explicit length, so that a zero character inside the text survives for
        // the next check.
        const std::string nameText(name->value.GetString(), name->value.GetStringLength());
        if (nameText.find('\0') != std::string::npos)
            return Failure(REZUVEVA_NoChannelTable, origin, where + ".name\" must not hold a zero character");
        auto id = row.FindMember("id");
        // IsInt64 is false above 9223372036854775807, hence the second test. The cast below then
        // turns 18446744073709551615 into -1.
        if (id == row.MemberEnd() || !(id->value.IsInt64() || id->value.IsUint64()))
            return Failure(REZUVEVA_NoChannelTable, origin, where + ".id\" must be a 64-bit integer");
        // Identifiers above the signed range keep their 64-bit pattern.
        const int64_t identifier =
            id->value.IsInt64() ? id->value.GetInt64() : static_cast<int64_t>(id->value.GetUint64());
        // Rows keep the order of the array and duplicates are not refused. Lookups by name take
        // the first match.
        config.channels.push_back(ChannelRow{nameText, identifier});
    }
    // Runs after the channel rows, so a fault in the table is reported before one in the
    // combination of settings.
    if (const std::string problem = CheckWatermarkSettings(config.settings); !problem.empty())
        return Failure(REZUVEVA_InvalidWatermarkSettings, origin, problem);
    out = std::move(config);
    return {};
}

ConfigurationResult LoadEmbedderConfiguration(const std::string& folder, const std::string& source,
                                              EmbedderConfiguration& out) {
    // A relative source is resolved against folder, and a directory stands for the embedder.json
    // inside it: folder "/opt/app" and source "conf" give "/opt/app/conf/embedder.json" if conf is
    // a directory.
    fs::path path = platform::pathFromUtf8(source);
    if (path.is_relative()) path = platform::pathFromUtf8(folder) / path;
    std::error_code ec;
    // An error here is not looked at: the path then counts as no directory, and the status check
    // below decides.
    if (fs::is_directory(path, ec)) path /= "embedder.json";
    const std::string utf8Path = platform::utf8FromPath(path);
    const std::string origin = "\"" + utf8Path + "\"";

    const fs::file_status status = fs::status(path, ec);
    // Pipes and devices are refused too, as they have no fixed size to check and could block the
    // read.
    if (ec || !fs::is_regular_file(status)) return Failure(REZUVEVA_CreationFailed, origin, "no such file");
    const uintmax_t size = fs::file_size(path, ec);
    // The limit is applied before the buffer is allocated, so an oversized file costs no memory.
    if (ec || size > kMaxConfigurationBytes)
        return Failure(REZUVEVA_CreationFailed, origin,
                       ec ? "the file size cannot be read" : "the file is larger than 1 MiB");
    std::ifstream file(path, std::ios::binary);
    if (!file) return Failure(REZUVEVA_CreationFailed, origin, "the file cannot be opened");
    std::string text(std::size_t(size), '\0');
    file.read(text.data(), std::streamsize(size));
    // A file that shrank since its size was taken yields fewer bytes and is refused; one that grew
    // is read only up to the size first seen.
    if (file.gcount() != std::streamsize(size))
        return Failure(REZUVEVA_CreationFailed, origin, "the file cannot be read");

    ConfigurationResult result = ParseEmbedderConfiguration(text, origin, out);
    // Rights that cannot be read give no warning: that others can read the key is then not known.
    if (result.code == REZUVEVA_OK && platform::othersCanRead(utf8Path.c_str()).value_or(false))
        result.warnings.push_back("Embedder configuration " + origin +
                                  " holds the watermark key and can be read by other users");
    return result;
}

}  // namespace TresilMedia
