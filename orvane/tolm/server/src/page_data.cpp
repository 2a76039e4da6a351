/*
 * Builds the record that the page templates are filled from: product facts and window settings are
 * copied in, while the process and plug-in lists have their names reshaped and are then sorted.
 * The three-argument overload collects names and versions from the catalogue and passes them to
 * the five-argument one, which does the shaping. A caller with lists of its own can enter there
 * without touching the catalogue.
 */
#include <algorithm>

#include "parameters/catalogue.h"
#include "tolmserver/http_server.h"

namespace tolm {
namespace {

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains the pattern is
    // not replaced again. The pattern must not be empty, because an empty one is found at each
    // position.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

void SortByName(std::vector<web::NamedVersion>& list) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
}

}  // namespace

DataProvider MakeDataProvider(const ProductInfo& product, const UserParameters& window, bool isElevated,
                              std::vector<DataProviderProcess> processes,
                              std::vector<DataProviderPlugin> plugins) {
    // Raises ASCII letters alone, whatever the locale, and leaves the bytes of UTF-8 characters as
    // they are. It comes before the sort, which compares bytes: "beta" would otherwise land behind
    // "QUIRAL.VELDOR.NX".
    for (auto& p : processes)
        std::transform(p.Name.begin(), p.Name.end(), p.Name.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    SortByName(processes);
    // Drops the word wherever it stands, not just in front: "QUIRAL Castrel QUIRAL Live" becomes
    // "Castrel Live".
    for (auto& p : plugins)
        p.Name = ReplaceAll(std::move(p.Name), "QUIRAL ", "");
    SortByName(plugins);

    DataProvider page;
    page.Product = product.AppName;
    page.Title = ReplaceAll(product.Title, "\n", " ");
    // Starts from the product's own title, so line breaks stay here although page.Title has spaces
    // for them. The result holds markup, which a template has to insert unescaped.
    page.TitleAbout = ReplaceAll(product.Title, " - ", "<br>");
    page.Version = product.Version;
    page.PortBase = product.PortBase;
    page.VuInOut = web::VuInOut{.Channels = product.VuInOut.Channels,
                                .Min = product.VuInOut.Min,
                                .Max = product.VuInOut.Max,
                                .StepMinor = product.VuInOut.StepMinor,
                                .StepMajor = product.VuInOut.StepMajor,
                                .InValueWarnth = product.VuInOut.InValueWarnth};
    page.Theme = window.Theme;
    page.RefreshRate = window.RefreshRate;
    page.IsElevated = isElevated;
    page.Castrel = product.Castrel;
    page.Tresil = product.Tresil;
    page.Processes = std::move(processes);
    page.Plugins = std::move(plugins);
    return page;
}

DataProvider MakeDataProvider(const ProductInfo& product, const UserParameters& window, bool isElevated) {
    std::vector<DataProviderProcess> processes;
    for (const auto& process : parameters::GetProcessList())
        processes.push_back({process->GetName(), process->GetVersion()});
    std::vector<DataProviderPlugin> plugins;
    for (const auto& plugin : parameters::GetPluginList())
        plugins.push_back({plugin->GetName(), plugin->GetVersion()});
    return MakeDataProvider(product, window, isElevated, std::move(processes), std::move(plugins));
}

}  // namespace tolm
