#pragma once
// Fresh folders for tests: made atomically under a unique name, removed with their contents at
// the end.

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace testing_support {

// Makes "<under>/<prefix>-<n><suffix>" for the first n from 0 that is not taken and returns it
// ("" when none could be made). Creating a folder is atomic, so test programs running at the same
// time never share one.
inline std::filesystem::path MakeUniqueFolder(const std::filesystem::path& under, const std::string& prefix,
                                              const std::string& suffix = "") {
    for (unsigned n = 0; n < 100000; ++n) {
        std::filesystem::path candidate = under / (prefix + "-" + std::to_string(n) + suffix);
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) return candidate;
        if (ec) break;
    }
    ADD_FAILURE() << "no folder " << prefix << "-<n>" << suffix << " could be made under " << under;
    return {};
}

// A folder of its own under the system's temporary folder for the lifetime of the object.
class TempFolder {
  public:
    explicit TempFolder(const std::string& prefix = "quiral-test")
        : path_(MakeUniqueFolder(std::filesystem::temp_directory_path(), prefix)) {}
    TempFolder(const std::filesystem::path& under, const std::string& prefix, const std::string& suffix = "")
        : path_(MakeUniqueFolder(under, prefix, suffix)) {}
    ~TempFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace testing_support
