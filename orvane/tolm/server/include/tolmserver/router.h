#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "devices/devices.h"
#include "ginutils/static_files.h"

// The manager's router: four kinds of routes, matched on the request's decoded path. GET routes
// match exactly and case-sensitively; the instance proxy takes every method below
// "/dev/<instance id>/". Every other request gets the router's own 404 ("404 page not found").
// Built on the start-up thread, then only read, from any of the server's threads.

namespace tolm {

class Router : public ginutils::IFileRoutes {
  public:
    // A file of the embedded interface, with a content type from its extension.
    void GET(std::string urlPath, const ginutils::MemFile& file) override;
    // An HTML page, already rendered, answered with 200.
    void Page(std::string urlPath, std::string html);
    // A 301 to `location`.
    void Redirect(std::string urlPath, std::string location);
    // "/dev/:devid/*any": every request forwarded to the instance's web server at its HttpPort,
    // looked up anew in `store` for each request. The store outlives the router.
    void DevProxy(const devices::DeviceManager& store);

    // What a path leads to.
    enum class Kind { kNone, kFixed, kProxy };
    struct Fixed {
        int status = 200;
        std::string contentType;
        std::string location;  // for a redirect
        std::string body;
    };
    struct Match {
        Kind kind = Kind::kNone;
        const Fixed* fixed = nullptr;
        std::string devid;  // the proxy's path parameters, decoded
        std::string any;    // from its leading "/"
    };
    Match Find(bool isGet, std::string_view decodedPath) const;
    const devices::DeviceManager* Store() const { return store_; }

  private:
    std::map<std::string, Fixed, std::less<>> fixed_;
    const devices::DeviceManager* store_ = nullptr;
};

}  // namespace tolm
