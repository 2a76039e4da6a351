#pragma once
// What the tests that start other processes share: the test child program, a folder of their own,
// and settings changed for the length of a test.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/child_process.h"
#include "platform/dynlib.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace platform::testing {

// A UTF-8 path as the standard library takes it.
inline std::filesystem::path pathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

#ifdef QUIRAL_TEST_CHILD_NAME
// The test child program, built beside the test programs.
inline std::string testChildPath() {
    const std::filesystem::path self = pathOf(platform::executablePath());
    const std::u8string path = (self.parent_path() / QUIRAL_TEST_CHILD_NAME).u8string();
    return std::string(path.begin(), path.end());
}
#endif

// How the test child writes a list of words ("echo" and "record").
inline std::string listed(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words)
        text += std::to_string(word.size()) + ":" + word + "\n";
    return text;
}

// Reads the child's output until it holds `wanted` or ends; returns all that was read.
inline std::string readUntil(platform::ChildProcess& child, const std::string& wanted) {
    std::string seen;
    while (seen.find(wanted) == std::string::npos) {
        auto part = child.readOutput();
        if (!part) break;
        seen += *part;
    }
    return seen;
}

// Ends the child when the test leaves the scope, also through a failed assertion.
class EndsChild {
  public:
    explicit EndsChild(std::optional<platform::ChildProcess>& child) : child_(child) {}
    ~EndsChild() {
        if (child_) child_->terminate(1);
    }
    EndsChild(const EndsChild&) = delete;
    EndsChild& operator=(const EndsChild&) = delete;

  private:
    std::optional<platform::ChildProcess>& child_;
};

// A fresh folder for one test (ctest runs each test in a process of its own, so the process id
// keeps parallel tests apart), removed with everything in it.
class TestFolder {
  public:
    explicit TestFolder(const std::string& what)
        : path_(std::filesystem::temp_directory_path() /
                ("quiral-" + what + "-" + std::to_string(platform::currentProcessId()))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TestFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // UTF-8, as the layer takes paths.
    std::string text(const std::filesystem::path& below = {}) const {
        const std::u8string utf8 = (below.empty() ? path_ : path_ / below).u8string();
        return std::string(utf8.begin(), utf8.end());
    }

  private:
    std::filesystem::path path_;
};

// A setting changed until the end of the scope (children started meanwhile inherit it).
class ScopedSetting {
  public:
    ScopedSetting(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)), saved_(platform::getEnvironment(name_)) {
        platform::setEnvironment(name_, value);
    }
    ~ScopedSetting() { platform::setEnvironment(name_, saved_); }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace platform::testing
