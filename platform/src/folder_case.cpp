// The same on both systems: on Windows the file system matches without regard to case already,
// and this lists the folder just the same.
#include <algorithm>
#include <string>
#include <system_error>

#include "platform/known_folders.h"
#include "platform/utf8_path.h"

namespace platform {

namespace {

// Only a to z are folded; other bytes, those of non-ASCII UTF-8 letters included, must match
// exactly.
bool equalIgnoringAsciiCase(const std::string& a, const std::string& b) {
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

}  // namespace

// Lists parent once and returns the child folder with the exact name, or else one that differs
// only in ASCII case. An empty name or an unreadable parent gives nullopt.
std::optional<std::filesystem::path> findChildFolder(const std::filesystem::path& parent,
                                                     const std::filesystem::path& name) {
    const std::string wanted = utf8FromPath(name);
    if (wanted.empty()) return std::nullopt;
    std::error_code error;
    std::filesystem::directory_iterator it(parent, error);
    if (error) return std::nullopt;
    std::optional<std::string> best;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) return std::nullopt;
        std::error_code typeError;
        if (!it->is_directory(typeError)) continue;
        const std::string found = utf8FromPath(it->path().filename());
        if (found == wanted) return it->path();
        // Among several inexact matches the smallest in byte order wins, whatever order the
        // listing has: for "data", "DATA" is chosen over "Data".
        if (equalIgnoringAsciiCase(found, wanted) && (!best || found < *best)) best = found;
    }
    if (!best) return std::nullopt;
    return parent / pathFromUtf8(*best);
}

}  // namespace platform
