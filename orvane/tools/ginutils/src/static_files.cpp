/*
 * Turns the bytes of a zip archive into an in-memory tree keyed by entry name, and registers part
 * of such a tree as GET routes. Raw_Zip_to_fs reads the entries in archive order through libzip
 * and stops at the first failure, with the files read so far still in the result. SetupFiles works
 * on a finished tree: it applies the options, walks the names below one folder and hands each kept
 * file to the router under a cleaned path. Errors travel as strings, empty for success.
 */
#include "ginutils/static_files.h"

#include <zip.h>

#include <memory>
#include <vector>

namespace ginutils {
namespace {

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct ZipSourceFreer {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
// The error struct itself sits on the stack, so this releases what libzip holds inside it and does
// not free the pointer.
struct ZipErrorFini {
    void operator()(zip_error_t* error) const { zip_error_fini(error); }
};

std::string ErrorText(zip_error_t* error) {
    return zip_error_strerror(error);
}

// Appends the entry's content to `data` and returns an empty string, or returns the error text;
// after a failure `data` may hold a part of the content.
std::string ReadEntry(zip_t* archive, zip_uint64_t index, std::string& data) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) return zip_strerror(archive);
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
    if (!file) return zip_strerror(archive);
    if (stat.valid & ZIP_STAT_SIZE) data.reserve(static_cast<std::size_t>(stat.size));
    char chunk[16384];
    for (;;) {
        // Reading on until 0 matters: libzip checks the CRC at the end of the entry and reports a
        // mismatch as a negative count.
        const zip_int64_t n = zip_fread(file.get(), chunk, sizeof chunk);
        if (n < 0) return zip_file_strerror(file.get());
        if (n == 0) return {};
        data.append(chunk, static_cast<std::size_t>(n));
    }
}

// path.Clean of an absolute path: no empty, "." or ".." elements, no trailing "/".
std::string CleanUrlPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            // A ".." with nothing before it is dropped, so "/../a" gives "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

bool LastExtensionIsHtml(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder name: "a.html/b" has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
    return path.substr(dot) == ".html";
}

}  // namespace

ZipFsResult Raw_Zip_to_fs(std::span<const std::byte> bytes) {
    ZipFsResult result;
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_error_t, ZipErrorFini> errorHolder(&error);
    std::unique_ptr<zip_source_t, ZipSourceFreer> source(
        zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error));
    if (!source) {
        result.error = ErrorText(&error);
        return result;
    }
    // When opening fails the source still belongs to its holder, which frees it; only success
    // hands it over.
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source.get(), ZIP_RDONLY, &error));
    if (!archive) {
        result.error = ErrorText(&error);
        return result;
    }
    source.release();  // the archive owns it now
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(archive.get(), index, 0);
        if (name == nullptr) {
            result.error = zip_strerror(archive.get());
            return result;
        }
        std::string entry = name;
        MemFile file;
        if (std::string failure = ReadEntry(archive.get(), index, file.data); !failure.empty()) {
            result.error = "open " + entry + ": " + failure;
            return result;
        }
        // A folder entry adds nothing reachable: folders exist through the names below them.
        if (!entry.empty() && entry.back() == '/') continue;
        result.files[entry] = std::move(file);
    }
    return result;
}

void FilterRemoveHTML(filesoptions& options) {
    options.flags |= kFilterHTML;
}

std::string SetupFiles(IFileRoutes& router, const MemFs& files, std::string_view folder,
                       std::initializer_list<FilesOption> options) {
    filesoptions settings;
    for (auto& option : options)
        option(settings);
    std::string root(folder);
    if (!root.empty() && root.back() == '/') root.pop_back();
    const std::string prefix = root + "/";
    // The names are sorted, so those with the prefix form one run that starts here.
    auto first = files.lower_bound(prefix);
    // Tested before the filter, so a folder whose files are all filtered out is not an error.
    if (first == files.end() || first->first.compare(0, prefix.size(), prefix) != 0)
        return "open " + root + ": file does not exist";
    for (auto it = first; it != files.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        const std::string& path = it->first;
        if ((settings.flags & kFilterHTML) && LastExtensionIsHtml(path)) continue;
        router.GET(CleanUrlPath("/" + path.substr(prefix.size())), it->second);
    }
    return {};
}

}  // namespace ginutils
