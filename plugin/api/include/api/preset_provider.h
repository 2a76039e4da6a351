#pragma once
// CPreset_Provider: the storage interface through which an instance keeps its presets and its
// state file as named texts. Three classes implement it: CPreset_Provider_Custom (the host's
// preset manager, api/preset_provider_custom.h) and the memory and folder providers of the
// framework.
//
// Providers are shared between their users through std::shared_ptr. Names are file-system
// paths. A provider has no lock of its own unless a class says so; the error code and text are
// plain members: a caller reads them right after its own failed call, on the same thread.

#include <filesystem>
#include <ios>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace api {

// Error codes of GetError besides 0 (none) and positive system error numbers.
inline constexpr int kPresetErrorJsonOther = -10;    // second root value, encoding, number range, ...
inline constexpr int kPresetErrorEmpty = -11;        // the text is empty
inline constexpr int kPresetErrorJsonStopped = -12;  // handler stopped parsing, unspecific syntax error
inline constexpr int kPresetErrorJsonSyntax = -13;   // JSON syntax error

class CPreset_Provider : public std::enable_shared_from_this<CPreset_Provider> {
  public:
    CPreset_Provider() = default;
    virtual ~CPreset_Provider() = default;
    CPreset_Provider(const CPreset_Provider&) = delete;
    CPreset_Provider& operator=(const CPreset_Provider&) = delete;

    virtual bool IsReadOnly() const;
    // Whether the storage can be used.
    virtual bool IsOk() = 0;
    virtual bool Exists(const std::filesystem::path& name) = 0;
    // True on success.
    virtual bool Remove(const std::filesystem::path& name) = 0;
    // True on success; replaces an existing new_name where the storage allows it.
    virtual bool Rename(const std::filesystem::path& old_name, const std::filesystem::path& new_name) = 0;
    // A stream over the named text, or null. The default sets error 2 and answers null.
    virtual std::unique_ptr<std::istream> Read(const std::filesystem::path& name,
                                               std::ios_base::openmode mode);
    // A stream whose text replaces the named text, or null. The default sets error 2 and answers
    // null. Where the text reaches the storage only when the stream is destroyed, a failure shows
    // in the provider's error and in the next Rename of that name (see the class).
    virtual std::unique_ptr<std::ostream> Write(const std::filesystem::path& name,
                                                std::ios_base::openmode mode);
    virtual std::vector<std::filesystem::path> GetAll() = 0;
    // The storage location; empty when there is none.
    virtual std::filesystem::path GetPath() = 0;

    void SetReadOnly(bool read_only) { readOnly_ = read_only; }
    int GetError() const { return error_; }
    // -13, -12, -10: the message, else "JSON Parsing error"; -11 "File is empty"; any other code
    // (0 included) the C runtime's strerror text.
    std::string GetErrorText() const;

    // From a system error number: 0 stores nothing and answers true; any other number stores it
    // with its strerror text and answers false.
    bool SetError(int system_error);
    // Stores any code with its message (the state store's JSON codes, a failed host write).
    void SetErrorInfo(int code, std::string message);
    void ClearError() { SetErrorInfo(0, std::string()); }
    const std::string& GetErrorMessage() const { return errorMessage_; }

  protected:
    bool ReadOnlyFlag() const { return readOnly_; }

  private:
    bool readOnly_ = false;
    int error_ = 0;
    std::string errorMessage_;
};

}  // namespace api
