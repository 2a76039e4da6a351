#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The web interface's zip archive as an in-memory file tree, and one GET route per file of one
// of its folders. Both run once at start-up, on the start-up thread.

namespace ginutils {

// One entry of the archive, uncompressed.
struct MemFile {
    std::string data;
    std::uint32_t mode = 0777;
};

// Entry name as the archive stores it (forward slashes, no leading slash) to its file. Folders
// are only implied by the names.
using MemFs = std::map<std::string, MemFile>;

// The tree, and why it is incomplete (empty when the whole archive was read).
struct ZipFsResult {
    MemFs files;
    std::string error;
};

// Reads the archive from memory. An unreadable archive gives an empty tree; an entry that cannot
// be read ends the reading with the tree built so far. The bytes are not kept.
ZipFsResult Raw_Zip_to_fs(std::span<const std::byte> bytes);

// Where SetupFiles registers its routes (the server's router). The file outlives the router.
class IFileRoutes {
  public:
    virtual ~IFileRoutes() = default;
    virtual void GET(std::string urlPath, const MemFile& file) = 0;
};

enum FilterFlag : unsigned {
    kFilterHTML = 1,  // leave out files whose last extension is exactly ".html"
};

struct filesoptions {
    unsigned flags = 0;
    std::vector<std::string> ignoreext;  // no option fills these
    std::vector<std::string> ignoredir;
};

using FilesOption = std::function<void(filesoptions&)>;

// Sets kFilterHTML.
void FilterRemoveHTML(filesoptions& options);

// Registers a GET route for every file below `folder`, at its path below that folder ("static"
// and "static/js/base.js" give "/js/base.js"). Returns the walk's error, empty on success; a
// folder that the tree does not hold is an error.
std::string SetupFiles(IFileRoutes& router, const MemFs& files, std::string_view folder,
                       std::initializer_list<FilesOption> options = {});

}  // namespace ginutils
