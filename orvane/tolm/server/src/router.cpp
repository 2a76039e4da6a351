/*
 * Decides what answers a decoded request path: a response held in memory, or a device instance
 * behind the "/dev/" prefix. GET, Page and Redirect fill one table keyed by the exact path, where
 * a later entry for a path replaces the earlier one, and DevProxy switches the prefix on. Find
 * hands out a pointer into that table, so registration has to be over before matches are in use.
 */
#include "tolmserver/router.h"

namespace tolm {
namespace {

// Content types of the files the interface carries; anything else is served as bytes.
std::string ContentType(std::string_view path) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
        {".xsl", "text/xsl; charset=utf-8"},
    };
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // A dot counts only behind the last slash, so "/a.b/file" has no extension. The comparison is
    // case-sensitive: ".CSS" is served as bytes.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const std::string_view ext = path.substr(dot);
        for (auto& [known, type] : kTypes) {
            if (ext == known) return std::string(type);
        }
    }
    return "application/octet-stream";
}

constexpr std::string_view kDevPrefix = "/dev/";

}  // namespace

void Router::GET(std::string urlPath, const ginutils::MemFile& file) {
    // The type is read from urlPath here, before the next statement moves the string away.
    Fixed route{.status = 200, .contentType = ContentType(urlPath), .location = {}, .body = file.data};
    fixed_[std::move(urlPath)] = std::move(route);
}

void Router::Page(std::string urlPath, std::string html) {
    fixed_[std::move(urlPath)] = Fixed{
        .status = 200, .contentType = "text/html; charset=utf-8", .location = {}, .body = std::move(html)};
}

void Router::Redirect(std::string urlPath, std::string location) {
    fixed_[std::move(urlPath)] =
        Fixed{.status = 301, .contentType = {}, .location = std::move(location), .body = {}};
}

void Router::DevProxy(const devices::DeviceManager& store) {
    // Keeps the address alone, so the store has to outlive the router.
    store_ = &store;
}

Router::Match Router::Find(bool isGet, std::string_view decodedPath) const {
    Match match;
    if (store_ != nullptr && decodedPath.substr(0, kDevPrefix.size()) == kDevPrefix) {
        const std::string_view rest = decodedPath.substr(kDevPrefix.size());
        const std::size_t slash = rest.find('/');
        // Needs a non-empty id with a slash behind it: "/dev/abc/x" gives devid "abc" and any
        // "/x", while "/dev/abc" and "/dev//x" go on to the fixed table. This branch precedes the
        // method check, so the proxy takes other methods than GET too.
        if (slash != 0 && slash != std::string_view::npos) {
            match.kind = Kind::kProxy;
            match.devid = std::string(rest.substr(0, slash));
            match.any = std::string(rest.substr(slash));
            return match;
        }
    }
    if (!isGet) return match;
    auto found = fixed_.find(decodedPath);
    if (found != fixed_.end()) {
        match.kind = Kind::kFixed;
        match.fixed = &found->second;
    }
    return match;
}

}  // namespace tolm
