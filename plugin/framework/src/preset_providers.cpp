/*
 * Stores named presets either in a map in memory or as files in a folder, behind the same set of
 * operations. Read and Write hand out streams and return null after recording an error when a
 * stream cannot be opened. A memory entry receives its new text when the write stream is
 * destroyed, while a file write that is not an append goes through CFileWriteStream, which flushes
 * to disk on closing. The folder provider must be given its path by OpenDirectory before use.
 */
#include "framework/preset_providers.h"

#include "log.h"
#include "platform/files.h"
#include "platform/utf8_path.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace framework {

namespace fs = std::filesystem;

const fs::path kDefaultStateName = "state.json";

namespace {

// The whole text replaces the entry when the stream goes. The entry is found again by name,
// so that an entry removed meanwhile is recreated rather than written through a dangling
// reference.
class MemoryWriteStream : public std::ostringstream {
  public:
    // Keeps a reference to the provider's map, so the stream must be destroyed before the
    // provider.
    MemoryWriteStream(std::map<fs::path, std::string>& entries, fs::path name, std::ios_base::openmode mode)
        : std::ostringstream(mode), entries_(entries), name_(std::move(name)) {}
    ~MemoryWriteStream() override { entries_[name_] = str(); }

  private:
    std::map<fs::path, std::string>& entries_;
    fs::path name_;
};

}  // namespace

// ---- memory ------------------------------------------------------------------------------

CPreset_Provider_Memory::~CPreset_Provider_Memory() = default;

bool CPreset_Provider_Memory::Exists(const fs::path& name) {
    return entries_.count(name) != 0;
}

bool CPreset_Provider_Memory::Remove(const fs::path& name) {
    return entries_.erase(name) != 0;
}

bool CPreset_Provider_Memory::Rename(const fs::path& from, const fs::path& to) {
    const auto source = entries_.find(from);
    if (source == entries_.end()) return false;
    if (from == to) return true;  // erasing `from` would lose the entry
    // An existing entry under the new name is overwritten.
    entries_[to] = std::move(source->second);
    entries_.erase(from);
    return true;
}

std::unique_ptr<std::istream> CPreset_Provider_Memory::Read(const fs::path& name,
                                                            std::ios_base::openmode mode) {
    const auto found = entries_.find(name);
    if (found == entries_.end()) {
        SetError(ENOENT);
        return nullptr;
    }
    // The string stream takes its own copy of the text, so later changes to the entry do not
    // affect an open reader.
    return std::make_unique<std::istringstream>(found->second, mode | std::ios_base::in);
}

std::unique_ptr<std::ostream> CPreset_Provider_Memory::Write(const fs::path& name,
                                                             std::ios_base::openmode mode) {
    // The name exists from this moment, empty if it is new; an existing entry keeps its old text
    // until the stream is destroyed.
    entries_.try_emplace(name);
    return std::make_unique<MemoryWriteStream>(entries_, name, mode | std::ios_base::out);
}

std::vector<fs::path> CPreset_Provider_Memory::GetAll() {
    std::vector<fs::path> names;
    names.reserve(entries_.size());
    for (const auto& entry : entries_)
        names.push_back(entry.first);
    return names;
}

// ---- folder ------------------------------------------------------------------------------

CFileWriteStream::CFileWriteStream(std::FILE* file) : std::ostream(nullptr), buffer_(file) {
    // The base class is constructed before buffer_, so it starts with a null buffer. Attaching the
    // real one here also clears the badbit that the null buffer caused.
    rdbuf(&buffer_);
}

CFileWriteStream::~CFileWriteStream() {
    Close();
}

// May be called more than once; later calls do nothing. A caller that needs to know whether the
// data reached the disk must call this and check the stream state, because the destructor has no
// way to report it.
void CFileWriteStream::Close() {
    std::FILE* file = buffer_.file_;
    if (file == nullptr) return;
    buffer_.file_ = nullptr;
    // Flushed to the disk before the rename that follows a save, so that a power cut leaves the
    // old file or the whole new one.
    bool written = platform::flushFileToDisk(file);
    // Saved because fclose may overwrite the errno that explains a failed flush.
    const int error = errno;
    // fclose comes first in the condition, so the file is closed even when the flush has failed.
    written = std::fclose(file) == 0 && written;
    if (!written) {
        if (error != 0) errno = error;
        setstate(std::ios_base::badbit);
    }
}

CFileWriteStream::Buffer::int_type CFileWriteStream::Buffer::overflow(int_type c) {
    // A call with eof carries no character, so it succeeds without writing anything.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (file_ == nullptr || std::fputc(traits_type::to_char_type(c), file_) == EOF) return traits_type::eof();
    return c;
}

std::streamsize CFileWriteStream::Buffer::xsputn(const char* text, std::streamsize count) {
    if (file_ == nullptr) return 0;
    // A short count makes the stream set badbit, which is how a full disk becomes visible to the
    // writer.
    return static_cast<std::streamsize>(std::fwrite(text, 1, static_cast<std::size_t>(count), file_));
}

int CFileWriteStream::Buffer::sync() {
    return file_ != nullptr && std::fflush(file_) == 0 ? 0 : -1;
}

CPreset_Provider_Directory::~CPreset_Provider_Directory() = default;

// Chooses the "state" subfolder only if it holds the default state file and the given folder does
// not. With state.json in both places, the given folder wins.
bool CPreset_Provider_Directory::OpenDirectory(const fs::path& path) {
    folderFound_ = false;
    folder_ = path;
    std::error_code ec;
    if (!fs::exists(folder_ / kDefaultStateName, ec) &&
        fs::exists(folder_ / "state" / kDefaultStateName, ec)) {
        folder_ /= "state";
    }
    if (!fs::exists(folder_, ec)) {
        detail::LogMain(
            logcore::kError,
            "State directory " + platform::utf8FromPath(folder_) + " does not exists, can not start",
            __func__);
    }
    return IsOk();
}

// The missing flag is the result of the last IsOk test, so a folder that could not be found counts
// as read-only.
bool CPreset_Provider_Directory::IsReadOnly() const {
    return folderMissing_ || ReadOnlyFlag();
}

// Success is remembered until OpenDirectory is called again, but a missing folder is tested anew
// on each call, so one that appears later is picked up.
bool CPreset_Provider_Directory::IsOk() {
    if (folderFound_) return true;
    std::error_code ec;
    const bool found = fs::is_directory(folder_, ec);
    folderFound_ = found;
    folderMissing_ = !found;
    return found;
}

bool CPreset_Provider_Directory::Exists(const fs::path& name) {
    std::error_code ec;
    return fs::exists(folder_ / name, ec);
}

bool CPreset_Provider_Directory::Remove(const fs::path& name) {
    std::error_code ec;
    // Removing a name that does not exist sets no error code and so counts as success, unlike in
    // the memory provider.
    fs::remove(folder_ / name, ec);
    if (ec) {
        SetErrorInfo(ec.value(), ec.message());
        return false;
    }
    return true;
}

bool CPreset_Provider_Directory::Rename(const fs::path& from, const fs::path& to) {
    const std::error_code ec = platform::replaceFileDurably(platform::utf8FromPath(folder_ / from).c_str(),
                                                            platform::utf8FromPath(folder_ / to).c_str());
    if (ec) {
        detail::LogMain(logcore::kError,
                        "Rename " + platform::utf8FromPath(folder_ / from) + " to " +
                            platform::utf8FromPath(folder_ / to) + " failed: " + std::to_string(ec.value()) +
                            ": " + ec.message(),
                        __func__);
        SetErrorInfo(ec.value(), ec.message());
        return false;
    }
    return true;
}

std::unique_ptr<std::istream> CPreset_Provider_Directory::Read(const fs::path& name,
                                                               std::ios_base::openmode mode) {
    // Cleared so that an old value is not reported as the cause; the stream need not set errno
    // itself, hence the ENOENT fallback below.
    errno = 0;
    auto stream = std::make_unique<std::ifstream>(folder_ / name, mode | std::ios_base::in);
    if (!stream->is_open()) {
        SetError(errno != 0 ? errno : ENOENT);
        return nullptr;
    }
    return stream;
}

std::unique_ptr<std::ostream> CPreset_Provider_Directory::Write(const fs::path& name,
                                                                std::ios_base::openmode mode) {
    errno = 0;
    // Appending needs the existing content, so the file is opened in place. Other modes remove the
    // old file and create a new one.
    if ((mode & std::ios_base::app) != 0) {
        auto stream = std::make_unique<std::ofstream>(folder_ / name, mode | std::ios_base::out);
        if (!stream->is_open()) {
            SetError(errno != 0 ? errno : EIO);
            return nullptr;
        }
        return stream;
    }
    const fs::path path = folder_ / name;
    std::error_code ec;
    fs::remove(path, ec);  // a link itself goes, never its target
    std::FILE* file = platform::createFileExclusive(platform::utf8FromPath(path).c_str(),
                                                    (mode & std::ios_base::binary) == 0);
    if (file == nullptr) {
        SetError(errno != 0 ? errno : EIO);
        return nullptr;
    }
    return std::make_unique<CFileWriteStream>(file);
}

std::vector<fs::path> CPreset_Provider_Directory::GetAll() {
    std::vector<fs::path> names;
    std::error_code ec;
    fs::directory_iterator it(folder_, fs::directory_options::skip_permission_denied, ec);
    // An iteration error ends the listing, and the names found so far are still returned.
    // Subfolders are not entered.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // Separate from ec, so an entry whose type cannot be read is skipped without ending the
        // loop.
        std::error_code typeError;
        if (it->is_regular_file(typeError)) names.push_back(it->path().lexically_relative(folder_));
    }
    return names;
}

fs::path CPreset_Provider_Directory::GetPath() {
    return IsOk() ? folder_ : fs::path();
}

}  // namespace framework
