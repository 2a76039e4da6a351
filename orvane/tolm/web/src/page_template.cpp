/*
 * Turns a PageData into mustache data and renders one template of a set with it. RenderTemplate
 * finds the template, builds the data with TemplateData and adds the other templates as partials
 * before it renders. Values meant for scripts go in a second time under "Json", where texts pass
 * through ScriptSafe. Nothing is kept between calls.
 */
#include "tolmweb/page_template.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <stdexcept>

namespace tolm::web {
namespace {

using kainjow::mustache::data;

// rapidjson writes "/" and non-ASCII as they are; only "<" can end a <script> element early
// ("</script>", "<!--"), so it alone is written as an escape.
std::string ScriptSafe(std::string json) {
    // Runs on finished JSON, since the writer would double the backslash of an escape put in
    // earlier. Each "<" grows from one character to six, so the reserved size is only a lower
    // bound: "<!--" with its quotes goes from 6 to 11.
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '<') {
            out += "\\u003c";
        } else {
            out += c;
        }
    }
    return out;
}

std::string VuJson(const VuInOut& vu) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("Channels");
    w.String(vu.Channels.c_str(), static_cast<rapidjson::SizeType>(vu.Channels.size()));
    const std::pair<const char*, std::int64_t> numbers[] = {{"Min", vu.Min},
                                                            {"Max", vu.Max},
                                                            {"StepMinor", vu.StepMinor},
                                                            {"StepMajor", vu.StepMajor},
                                                            {"InValueWarnth", vu.InValueWarnth}};
    for (auto& [key, value] : numbers) {
        w.Key(key);
        w.Int64(value);
    }
    w.EndObject();
    return ScriptSafe(buffer.GetString());
}

data VersionList(const std::vector<NamedVersion>& items) {
    data list{data::type::list};
    for (auto& item : items) {
        data entry;
        entry.set("Name", item.Name);
        entry.set("Version", item.Version);
        list.push_back(entry);
    }
    return list;
}

}  // namespace

std::string JsonLiteral(std::string_view text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return ScriptSafe(buffer.GetString());
}

data TemplateData(const PageData& page) {
    data d;
    d.set("Product", page.Product);
    d.set("Title", page.Title);
    d.set("TitleAbout", page.TitleAbout);
    d.set("Version", page.Version);
    // Mustache data has no number type, so 50 goes in as the text "50".
    d.set("PortBase", std::to_string(page.PortBase));
    d.set("Theme", page.Theme);
    d.set("RefreshRate", std::to_string(page.RefreshRate));
    d.set("IsElevated", page.IsElevated);
    d.set("Castrel", page.Castrel);
    d.set("Tresil", page.Tresil);

    data vu;
    vu.set("Channels", page.VuInOut.Channels);
    vu.set("Min", std::to_string(page.VuInOut.Min));
    vu.set("Max", std::to_string(page.VuInOut.Max));
    vu.set("StepMinor", std::to_string(page.VuInOut.StepMinor));
    vu.set("StepMajor", std::to_string(page.VuInOut.StepMajor));
    vu.set("InValueWarnth", std::to_string(page.VuInOut.InValueWarnth));
    d.set("VuInOut", vu);

    d.set("Processes", VersionList(page.Processes));
    d.set("Plugins", VersionList(page.Plugins));
    // A list section repeats for each entry; this flag lets a template print something once, and
    // only when there are plugins.
    d.set("HasPlugins", !page.Plugins.empty());

    data json;
    json.set("Title", JsonLiteral(page.Title));
    json.set("TitleAbout", JsonLiteral(page.TitleAbout));
    json.set("Theme", JsonLiteral(page.Theme));
    json.set("Version", JsonLiteral(page.Version));
    json.set("PortBase", std::to_string(page.PortBase));
    json.set("RefreshRate", std::to_string(page.RefreshRate));
    json.set("VuInOut", VuJson(page.VuInOut));
    // Written as words because {{{Json.IsElevated}}} prints the value; the bool set above serves
    // sections such as {{#IsElevated}}.
    json.set("IsElevated", page.IsElevated ? "true" : "false");
    json.set("Castrel", page.Castrel ? "true" : "false");
    json.set("Tresil", page.Tresil ? "true" : "false");
    d.set("Json", json);
    return d;
}

std::string RenderTemplate(const TemplateSet& templates, const std::string& name, const PageData& page) {
    auto found = templates.find(name);
    if (found == templates.end()) throw std::runtime_error("no template " + name);
    data d = TemplateData(page);
    // Partials share one set of names with the fields, so a template must not be called "Title" or
    // "Json". The lambda refers to the text in `templates`, which outlives the render below.
    for (auto& [partial, text] : templates) {
        if (partial == name) continue;
        d.set(partial, kainjow::mustache::partial([&text = text] { return text; }));
    }
    kainjow::mustache::mustache tmpl{found->second};
    // Checked again after the render: the constructor parses only this template, while a partial
    // is parsed when the render reaches it, so its error shows up later, under the name of the
    // template asked for.
    if (!tmpl.is_valid()) throw std::runtime_error(name + ": " + tmpl.error_message());
    std::string out = tmpl.render(d);
    if (!tmpl.is_valid()) throw std::runtime_error(name + ": " + tmpl.error_message());
    return out;
}

}  // namespace tolm::web
