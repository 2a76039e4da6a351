#pragma once
// The two preset providers of the framework: named texts kept in memory for the life of the
// instance, or kept as files of the instance's storage folder.
//
// Neither provider locks: its users (the state store, the state-file watch, the processor)
// must not use one provider from two threads at once. An operation that fails writes the
// provider's error code (and text where it has one); a success leaves the previous code.

#include "api/preset_provider.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

namespace framework {

// The default state file name; also what OpenDirectory looks for.
extern const std::filesystem::path kDefaultStateName;

class CPreset_Provider_Memory : public api::CPreset_Provider {
  public:
    CPreset_Provider_Memory() = default;
    ~CPreset_Provider_Memory() override;

    bool IsOk() override { return true; }
    bool Exists(const std::filesystem::path& name) override;
    // An absent name answers false and leaves the error code alone.
    bool Remove(const std::filesystem::path& name) override;
    // An absent `from` answers false and leaves the error code alone; `to` is replaced.
    bool Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    // A stream over a copy of the text; an absent name sets error 2 and answers null.
    std::unique_ptr<std::istream> Read(const std::filesystem::path& name,
                                       std::ios_base::openmode mode) override;
    // Creates the entry (empty) when missing. The stream's whole text replaces the entry's
    // when the stream is destroyed; the stream must not outlive the provider.
    std::unique_ptr<std::ostream> Write(const std::filesystem::path& name,
                                        std::ios_base::openmode mode) override;
    // Every name, in path order.
    std::vector<std::filesystem::path> GetAll() override;
    std::filesystem::path GetPath() override { return {}; }

  private:
    std::map<std::filesystem::path, std::string> entries_;
};

// The stream of a folder provider's Write: a file the provider created itself. Close (also run
// by the destructor) puts the text on the disk before it closes the file; a failure there sets
// the stream's bad bit, with errno telling why.
class CFileWriteStream : public std::ostream {
  public:
    explicit CFileWriteStream(std::FILE* file);  // takes the file
    ~CFileWriteStream() override;
    void Close();

  private:
    class Buffer : public std::streambuf {
      public:
        explicit Buffer(std::FILE* file) : file_(file) {}
        std::FILE* file_;

      protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* text, std::streamsize count) override;
        int sync() override;
    };
    Buffer buffer_;
};

class CPreset_Provider_Directory : public api::CPreset_Provider {
  public:
    CPreset_Provider_Directory() = default;
    ~CPreset_Provider_Directory() override;

    // Binds the provider to `path`, or to its "state" sub-folder when only that one holds
    // the default state file, and answers IsOk(). A missing folder is logged at ERROR.
    bool OpenDirectory(const std::filesystem::path& path);

    // True while the last check found no folder, else the read-only flag.
    bool IsReadOnly() const override;
    // Checks for the folder until it has been found once.
    bool IsOk() override;
    bool Exists(const std::filesystem::path& name) override;
    // True when removed or when nothing was there.
    bool Remove(const std::filesystem::path& name) override;
    // Replaces an existing `to`, durably (the folder is synced after it); a failure is logged at
    // ERROR.
    bool Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    std::unique_ptr<std::istream> Read(const std::filesystem::path& name,
                                       std::ios_base::openmode mode) override;
    // A new file on folder / name (a CFileWriteStream): whatever is there, a temporary left by a
    // save that was cut short or a planted symbolic link, is removed first and the file created
    // exclusively, so that nothing is written through a link. Text mode as asked; a mode that
    // appends opens the file as it is (std::ofstream).
    std::unique_ptr<std::ostream> Write(const std::filesystem::path& name,
                                        std::ios_base::openmode mode) override;
    // The regular files directly in the folder (links followed), in listing order; a listing
    // error ends the list silently.
    std::vector<std::filesystem::path> GetAll() override;
    // The folder while IsOk(), else empty.
    std::filesystem::path GetPath() override;

  private:
    std::filesystem::path folder_;
    bool folderFound_ = false;
    bool folderMissing_ = true;
};

}  // namespace framework
