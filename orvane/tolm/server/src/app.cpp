/*
 * Turns the embedded web archive into a running server. EmbeddedWebArchive gives a view of the
 * built-in bytes, BuildRouter unpacks them and fills a router with the files, the proxy and the
 * rendered page, and runServer hands that router to a ServerHandler, which is already serving when
 * runServer returns. A broken archive or template throws before a port is bound.
 */
#include <stdexcept>

#include "plog/plog.h"
#include "tolmserver/http_server.h"

extern "C" const unsigned char tolm_web_archive_begin[];
extern "C" const unsigned char tolm_web_archive_end[];

namespace tolm {

std::span<const std::byte> EmbeddedWebArchive() {
    return {reinterpret_cast<const std::byte*>(tolm_web_archive_begin),
            static_cast<std::size_t>(tolm_web_archive_end - tolm_web_archive_begin)};
}

Router BuildRouter(std::span<const std::byte> archive, const devices::DeviceManager& store,
                   const DataProvider& page) {
    ginutils::ZipFsResult unpacked = ginutils::Raw_Zip_to_fs(archive);
    if (!unpacked.error.empty()) throw std::runtime_error("web archive: " + unpacked.error);
    Router router;
    if (std::string error =
            ginutils::SetupFiles(router, unpacked.files, "static", {ginutils::FilterRemoveHTML});
        !error.empty())
        throw std::runtime_error("web archive: " + error);

    // Every template is parsed now: one that does not parse is a fault of the program itself.
    constexpr std::string_view kFolder = "templates/";
    constexpr std::string_view kExtension = ".html";
    web::TemplateSet templates;
    for (auto& [name, file] : unpacked.files) {
        if (!name.starts_with(kFolder) || !name.ends_with(kExtension)) continue;
        // "templates/index.html" has 20 characters; less 10 for the folder and 5 for the
        // extension, 5 remain from offset 10: "index", the key the page is rendered by.
        std::string key = name.substr(kFolder.size(), name.size() - kFolder.size() - kExtension.size());
        // Parsed just to surface a syntax error here; the set keeps the source text, which
        // RenderTemplate takes.
        kainjow::mustache::mustache parsed{file.data};
        if (!parsed.is_valid()) throw std::runtime_error(name + ": " + parsed.error_message());
        templates[key] = file.data;
    }

    router.DevProxy(store);
    // The page data never changes after start, so the page is rendered once.
    router.Page("/", web::RenderTemplate(templates, "index", page));
    router.Redirect("/index.html", "/");
    return router;
}

std::unique_ptr<ServerHandler> runServer(const devices::DeviceManager& store, const DataProvider& page,
                                         ServerSettings settings) {
    auto server = std::make_unique<ServerHandler>(BuildRouter(EmbeddedWebArchive(), store, page), settings);
    plog::Level(logcore::kInfo, "Start Web Server HTTP running at %s", server->Address().c_str());
    return server;
}

}  // namespace tolm
