#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "parameters/file_config.h"
#include "parameters/product_info.h"
#include "tolmserver/router.h"
#include "tolmweb/page_template.h"

// The manager's local HTTP server: its page and files, and the reverse proxy to each instance's
// web server, on 127.0.0.1 at a port the system chooses.
//
// Only requests whose Host is the listener's own address (127.0.0.1:<port> or localhost:<port>)
// are served (421 otherwise), and an upgrade or a state-changing request whose Origin is another
// site gets 403: any web site open in the user's browser could otherwise reach an instance's
// control socket through the manager.

namespace tolm {

// The page data, fixed at start.
using DataProvider = web::PageData;
using DataProviderProcess = web::NamedVersion;
using DataProviderPlugin = web::NamedVersion;

// Fills the page data: processing-library names in upper case and plug-in names without
// "QUIRAL ", each list sorted by name byte by byte; the title's line feeds become blanks, and its
// " - " become "<br>" in TitleAbout.
DataProvider MakeDataProvider(const ProductInfo& product, const UserParameters& window, bool isElevated,
                              std::vector<DataProviderProcess> processes,
                              std::vector<DataProviderPlugin> plugins);

// The same with the catalogue's processing libraries and plug-ins that load, each with its version
// (the first call loads them; a row that does not load is logged and left out). [start-up thread]
DataProvider MakeDataProvider(const ProductInfo& product, const UserParameters& window, bool isElevated);

struct ServerSettings {
    std::chrono::milliseconds readTimeout{10000};   // the whole request, headers included
    std::chrono::milliseconds writeTimeout{10000};  // the whole answer
    std::uint32_t headerLimit = 1048576;            // largest request header block, in bytes
};

// The server object. Serves on threads of its own from construction until Close.
class ServerHandler {
  public:
    // Binds 127.0.0.1 at a port the system chooses and starts serving. Throws std::system_error
    // when the port cannot be bound.
    explicit ServerHandler(Router router, ServerSettings settings = {});
    ~ServerHandler();  // Close
    ServerHandler(const ServerHandler&) = delete;
    ServerHandler& operator=(const ServerHandler&) = delete;

    std::string Address() const;  // "127.0.0.1:<port>"
    std::uint16_t Port() const;

    // Closes the listener and every open connection at once, WebSocket tunnels included, and
    // waits for the server's threads. [any-thread] but not from a request's own handling.
    void Close();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The web interface's zip archive built into the program.
std::span<const std::byte> EmbeddedWebArchive();

// The manager's routes over an archive: a GET route per file of its "static" folder (".html"
// files left out), the instance proxy, "/" rendered from the template "templates/index.html"
// (with the other templates as its partials) and "/index.html" as a 301 to "/". Throws
// std::runtime_error when the archive cannot be unpacked or a template does not parse.
Router BuildRouter(std::span<const std::byte> archive, const devices::DeviceManager& store,
                   const DataProvider& page);

// BuildRouter over the embedded archive, then the server; logs "Start Web Server HTTP running
// at <address>". The store outlives the server.
std::unique_ptr<ServerHandler> runServer(const devices::DeviceManager& store, const DataProvider& page,
                                         ServerSettings settings = {});

}  // namespace tolm
