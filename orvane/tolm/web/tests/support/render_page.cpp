// Renders the page template for the browser tests: render_page <templates folder> <page data JSON>
// writes "index.html" rendered with the page data to standard output. The JSON object holds the
// page data's fields under their own names (see the README); missing fields stay empty.
#include "tolmweb/page_template.h"

#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

// Binary mode keeps the template's line endings as they are on disk. A file that cannot be opened
// gives an empty text, since nothing is inserted from its buffer.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Text(const rapidjson::Value& object, const char* key) {
    auto found = object.FindMember(key);
    return found != object.MemberEnd() && found->value.IsString() ? found->value.GetString() : "";
}

// Only whole numbers that fit 64 signed bits are taken: 48000 comes through, while 2.5, 3.0 or "7"
// gives 0.
std::int64_t Number(const rapidjson::Value& object, const char* key) {
    auto found = object.FindMember(key);
    return found != object.MemberEnd() && found->value.IsInt64() ? found->value.GetInt64() : 0;
}

bool Flag(const rapidjson::Value& object, const char* key) {
    auto found = object.FindMember(key);
    return found != object.MemberEnd() && found->value.IsTrue();
}

// Items that are not objects are skipped, but an object without a name or version still gives an
// entry with that text empty, so the list can hold half-filled rows.
std::vector<tolm::web::NamedVersion> Versions(const rapidjson::Value& object, const char* key) {
    std::vector<tolm::web::NamedVersion> out;
    auto found = object.FindMember(key);
    if (found == object.MemberEnd() || !found->value.IsArray()) return out;
    for (auto& item : found->value.GetArray()) {
        if (item.IsObject()) out.push_back({Text(item, "Name"), Text(item, "Version")});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: render_page <templates folder> <page data JSON>\n";
        return 2;
    }
    rapidjson::Document json;
    json.Parse(argv[2]);
    // The field readers used below call FindMember, which RapidJSON allows on objects alone, so an
    // array or a bare number is turned away here.
    if (json.HasParseError() || !json.IsObject()) {
        std::cerr << "render_page: the page data is not a JSON object\n";
        return 2;
    }
    tolm::web::PageData page;
    page.Product = Text(json, "Product");
    page.Title = Text(json, "Title");
    page.TitleAbout = Text(json, "TitleAbout");
    page.Version = Text(json, "Version");
    page.PortBase = Number(json, "PortBase");
    page.Theme = Text(json, "Theme");
    page.RefreshRate = Number(json, "RefreshRate");
    page.IsElevated = Flag(json, "IsElevated");
    page.Castrel = Flag(json, "Castrel");
    page.Tresil = Flag(json, "Tresil");
    page.Processes = Versions(json, "Processes");
    page.Plugins = Versions(json, "Plugins");
    // The nested values are placed by position, so their order must match the members of the
    // target type. When the key is absent or not an object, page.VuInOut keeps its initial value.
    if (auto vu = json.FindMember("VuInOut"); vu != json.MemberEnd() && vu->value.IsObject()) {
        page.VuInOut = {Text(vu->value, "Channels"),    Number(vu->value, "Min"),
                        Number(vu->value, "Max"),       Number(vu->value, "StepMinor"),
                        Number(vu->value, "StepMajor"), Number(vu->value, "InValueWarnth")};
    }

    tolm::web::TemplateSet templates;
    for (auto& entry : std::filesystem::directory_iterator(argv[1])) {
        // The stem becomes the template's name: "index.html" is stored as "index", the name asked
        // for below. Subfolders are not searched.
        if (entry.path().extension() == ".html")
            templates[entry.path().stem().string()] = ReadFile(entry.path());
    }
    try {
        std::cout << tolm::web::RenderTemplate(templates, "index", page);
    } catch (const std::exception& e) {
        // Exit code 1 marks a failed rendering, 2 a bad command line or bad page data.
        std::cerr << "render_page: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
