/*
 * Gathers the metadata of one file from three sources, where a later source replaces what an
 * earlier one set. FillFileMetadata empties the record, puts in the configured channel, in file
 * mode lets a metadata file fill it, and finally applies the host's parameters. ReadMetadataFile
 * picks the XML or the JSON reader by the first character of the text. Both readers write straight
 * into the caller's record and leave a field alone when its element is absent from the XML, so
 * values set earlier survive a file that names just some of them.
 */
#include "watermark/metadata_reader.h"

#include <rapidxml/rapidxml.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "api/host_log.h"
#include "framework/json_member.h"
#include "framework/json_parse.h"
#include "framework/json_text.h"

namespace watermark {

namespace {

// The fields in the order of the XML elements Metadata1..Metadata10.
std::array<std::string*, 10> XmlFields(FileMetadata& r) {
    // The index is the element number minus one: Metadata3 is index 2 and lands in metadata[0],
    // Metadata10 is index 9 and lands in fileDuration. Reordering this list changes which element
    // fills which field.
    return {&r.contentId,   &r.channelName, &r.metadata[0], &r.metadata[1], &r.metadata[2],
            &r.metadata[3], &r.metadata[4], &r.metadata[5], &r.fileOffset,  &r.fileDuration};
}

std::string ReadWholeFile(const std::string& path) {
    // The cast to char8_t makes the path constructor read the bytes as UTF-8, whatever the
    // system's code page is. A file that cannot be opened gives the same empty text as an empty
    // file.
    std::ifstream in(std::filesystem::path(reinterpret_cast<const char8_t*>(path.c_str())));
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A present key replaces the field, also with an empty value.
bool Override(const api::CParameters& params, std::string_view key, std::string& field) {
    // The result tells callers whether the key was there, not whether its value was useful: a
    // present but empty key returns true, which also keeps a fallback from being tried.
    api::ParameterText found = api::GetParameterText(params, key);
    if (found.found) field = std::move(found.value);
    return found.found;
}

// The first key present of the two.
void OverrideEither(const api::CParameters& params, std::string_view key, std::string_view fallback,
                    std::string& field) {
    if (!Override(params, key, field)) Override(params, fallback, field);
}

// Whether the elements of an XML text nest at most `limit` deep. rapidxml recurses once per open
// element, so that a file of some thousands of nested elements would exhaust the stack (1 MiB on
// Windows). The scan follows what the parser treats as markup: comments, CDATA sections,
// processing instructions and declarations open no element, quoted attribute values may hold
// '>', and "/>" closes what it opens. A text that the parser would refuse anyway may be counted
// roughly; it is never counted shallower than the parser would go.
bool XmlNestingWithin(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t at = 0;
    // Without an end mark the position goes to the end of the text, where the next search for '<'
    // finds nothing and the scan stops.
    const auto skipPast = [&](std::string_view end) {
        const std::size_t found = text.find(end, at);
        at = found == std::string_view::npos ? text.size() : found + end.size();
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("<!--")) {
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
        } else if (rest.starts_with("<?")) {
            skipPast("?>");
        } else if (rest.starts_with("<!DOCTYPE")) {
            // Its internal subset ([...]) may hold '>'.
            int brackets = 0;
            // Brackets are counted so that a '>' of a declaration inside [...] does not end the
            // DOCTYPE early; the first '>' outside them does.
            for (++at; at < text.size(); ++at) {
                if (text[at] == '[') ++brackets;
                if (text[at] == ']') --brackets;
                if (text[at] == '>' && brackets <= 0) break;
            }
            ++at;
        } else if (rest.starts_with("<!")) {
            skipPast(">");
        } else if (rest.starts_with("</")) {
            // The depth is unsigned, so a stray end tag at depth 0 must not be subtracted; it
            // would wrap to a huge number.
            if (depth > 0) --depth;
            skipPast(">");
        } else {
            char quote = '\0';
            char last = '\0';
            for (++at; at < text.size(); ++at) {
                const char c = text[at];
                if (quote != '\0') {
                    if (c == quote) quote = '\0';
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
                // Characters inside quotes are recorded too, but the closing quote replaces them,
                // so the slash in <a b="/"> is not taken for the end of an empty element.
                last = c;
            }
            ++at;
            // An element that closes itself is not counted. With a limit of 1, <a><b/></a> passes,
            // as a makes the depth 1 and b leaves it there, while <a><b> fails when b makes it 2.
            if (last != '/' && ++depth > limit) return false;
        }
    }
    return true;
}

}  // namespace

void ResetMetadata(FileMetadata& record) {
    record = FileMetadata{};
}

bool ReadMetadataXML(FileMetadata& record, std::string_view text) {
    // rapidxml parses in place and needs a closing zero; the caller's text is kept for the JSON
    // reader that may come next.
    if (!XmlNestingWithin(text, framework::kJsonMaxNesting)) {
        PLUGIN_LOG(api::kMainLogger, logcore::kError)
            << "Parsing XML: elements nested deeper than " << framework::kJsonMaxNesting << " levels";
        return false;
    }
    // The nodes point into this buffer, so it has to live as long as the document is read; assign
    // below copies the values out before both go.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    rapidxml::xml_document<char> document;
    try {
        document.parse<0>(buffer.data());
    } catch (const rapidxml::parse_error& error) {
        PLUGIN_LOG(api::kMainLogger, logcore::kError) << "Parsing XML: " << error.what();
        return false;
    }
    const rapidxml::xml_node<char>* job = document.first_node("JobMetadata");
    // XML without a JobMetadata root is still a success and changes nothing. Empty text ends here
    // as well.
    if (job == nullptr) return true;
    const auto fields = XmlFields(record);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string name = "Metadata" + std::to_string(i + 1);
        if (const rapidxml::xml_node<char>* child = job->first_node(name.c_str())) {
            // An element that is present but empty clears the field, while a missing one keeps the
            // earlier value.
            fields[i]->assign(child->value(), child->value_size());
        }
    }
    return true;
}

bool ParseMetadataJSON(FileMetadata& record, std::string_view text) {
    framework::JsonDocument document;
    if (!framework::ParseJsonText(text, document)) return false;
    return ReadMetadataJSON(document, record, framework::JSON_REQUIRE_OBJECT);
}

bool ReadMetadataJSON(const framework::JsonValue& value, FileMetadata& record, std::uint32_t flags) {
    // A JSON null counts as no metadata: it succeeds and leaves the record as it was.
    if (value.IsNull()) return true;
    if (!value.IsObject()) {
        PLUGIN_LOG(api::kMainLogger, logcore::kWarn)
            << " JSON is not an object but " << framework::JsonValueToText(value);
        return false;
    }
    const std::pair<const char*, std::string*> members[] = {
        {"content_reference", &record.contentId}, {"channel_name", &record.channelName},
        {"duration", &record.fileDuration},       {"offset", &record.fileOffset},
        {"metadata_3", &record.metadata[0]},      {"metadata_4", &record.metadata[1]},
        {"metadata_5", &record.metadata[2]},      {"metadata_6", &record.metadata[3]},
        {"metadata_7", &record.metadata[4]},      {"metadata_8", &record.metadata[5]},
    };
    for (const auto& [name, field] : members) {
        // Reading stops at the first member that fails, and the fields handled before it are not
        // put back. A failure at "offset" can thus leave a new content reference, channel name and
        // duration behind.
        if (!framework::ReadJsonMember(value, flags, name, *field).ok) return false;
    }
    return true;
}

void ReadMetadataFile(FileMetadata& record, const std::string& path) {
    const std::string text = ReadWholeFile(path);
    // Text that starts with neither mark, such as one with leading blanks or a byte order mark,
    // goes to the XML reader first and to the JSON reader when that refuses it. JSON with a
    // leading blank is therefore read, after an XML error has been logged. Empty text is accepted
    // as XML, so the record stays as it is.
    const char first = text.empty() ? '\0' : text.front();
    if (first == '{') {
        ParseMetadataJSON(record, text);
    } else if (first == '<') {
        ReadMetadataXML(record, text);
    } else if (!ReadMetadataXML(record, text)) {
        ParseMetadataJSON(record, text);
    }
}

bool FillFileMetadata(FileMetadata& record, const api::CParameters& params, bool file_mode,
                      const std::string& configured_channel, std::int32_t file_seconds) {
    ResetMetadata(record);
    record.channelName = configured_channel;
    if (file_mode) {
        const api::ParameterText path = api::GetParameterText(params, "TRESIL_MetadataFilePath");
        if (path.found) ReadMetadataFile(record, path.value);
    }
    const api::ParameterText channel = api::GetParameterText(params, "TRESIL_ChannelName");
    // An empty channel key counts as absent, unlike the keys handled by Override below. The
    // returned flag speaks of this parameter alone; a channel taken from the configuration or the
    // metadata file does not set it.
    const bool channel_key = channel.found && !channel.value.empty();
    if (channel_key) record.channelName = channel.value;
    if (!file_mode) return channel_key;

    OverrideEither(params, "TRESIL_UniqueContentId", "TRESIL_DummyContentId", record.contentId);
    OverrideEither(params, "TRESIL_BBis", "TRESIL_Metadata3", record.metadata[0]);
    static constexpr const char* kMetadataKeys[] = {
        "TRESIL_Metadata4", "TRESIL_Metadata5", "TRESIL_Metadata6", "TRESIL_Metadata7", "TRESIL_Metadata8"};
    for (std::size_t i = 0; i < std::size(kMetadataKeys); ++i)
        Override(params, kMetadataKeys[i], record.metadata[i + 1]);
    Override(params, "TRESIL_FileOffset", record.fileOffset);
    // Without a duration key, a positive file_seconds replaces even the duration from the metadata
    // file: "30" in the file and 60 seconds here give "60". A key that is present but empty keeps
    // the field empty.
    if (!Override(params, "TRESIL_FileDuration", record.fileDuration) && file_seconds > 0) {
        record.fileDuration = std::to_string(file_seconds);
    }
    return channel_key;
}

}  // namespace watermark
