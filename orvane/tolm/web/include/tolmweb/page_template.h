// The page data of the manager's web interface and how the templates receive it.
//
// The manager fills `PageData` once at start and renders "index.html" with it; the templates
// "base.html" and "style.html" are its partials ({{> base}}, {{> style}}). The mustache data that
// `TemplateData` builds holds, besides the fields under their own names (texts as they are, for
// {{x}}, which escapes HTML), an object "Json" with every value the templates put inside <script>
// as a ready JSON literal ("<" written as \u003c) for {{{Json.x}}}. See the web folder's README.
#pragma once

#include <kainjow/mustache.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::web {

// The VU meter scale of the instance cards, in decibels; `Channels` joins the labels with "|".
struct VuInOut {
    std::string Channels;
    std::int64_t Min = 0;
    std::int64_t Max = 0;
    std::int64_t StepMinor = 0;
    std::int64_t StepMajor = 0;
    std::int64_t InValueWarnth = 0;
};

struct NamedVersion {
    std::string Name;
    std::string Version;
};

// The manager's page data, field for field.
struct PageData {
    std::string Product;
    std::string Title;
    std::string TitleAbout;  // HTML: the title with " - " replaced by "<br>"
    std::string Version;
    std::int64_t PortBase = 0;
    web::VuInOut VuInOut;
    std::string Theme;
    std::int64_t RefreshRate = 0;
    bool IsElevated = false;
    bool Castrel = false;
    bool Tresil = false;
    std::vector<NamedVersion> Processes;
    std::vector<NamedVersion> Plugins;
};

// A JSON string literal of `text` that is safe inside a <script> element.
std::string JsonLiteral(std::string_view text);

kainjow::mustache::data TemplateData(const PageData& page);

// Template texts by name, the file name without ".html" ("index", "base", "style").
using TemplateSet = std::map<std::string, std::string>;

// Renders the named template with the others available as partials.
// Throws std::runtime_error with the template engine's message when a template does not parse.
std::string RenderTemplate(const TemplateSet& templates, const std::string& name, const PageData& page);

}  // namespace tolm::web
