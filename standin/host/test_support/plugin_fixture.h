#pragma once
// Loads a private copy of the plug-in library for each test: a copy under a new path is a new
// load, so every test starts with the library's state as the host finds it at first load
// (no loggers, no callback, count 0).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/log_sink.h"
#include "host/plugin_library.h"
#include "temp_folder.h"
#include "utf8_path.h"

namespace host::testing {

// In a folder no earlier run left behind (process ids come back, under Wine run after run).
inline std::filesystem::path FreshPluginCopy() {
    const auto folder =
        testing_support::MakeUniqueFolder(std::filesystem::temp_directory_path(), "quiral-plugin");
    const std::filesystem::path source(QUIRAL_PLUGIN_LIBRARY_PATH);
    const auto target = folder / source.filename();
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

class PluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        copy_ = FreshPluginCopy();
        plugin_ = PluginLibrary::Load(Utf8(copy_));
        ASSERT_TRUE(plugin_.valid()) << plugin_.error();
        LogSink::Instance().Clear();
    }
    void TearDown() override {
        // The library stays loaded (libraries are never unloaded); its file can go.
        std::error_code ignored;
        std::filesystem::remove_all(copy_.parent_path(), ignored);
    }

    const PluginFunctionTable& table() const { return plugin_.table(); }
    std::vector<LogRecord> records() const { return LogSink::Instance().Records(); }
    void ConnectLog(int severity) {
        table().SetLogSeverity(severity);
        table().SetLoggerCallback(&LogSink::Callback);
    }

    std::filesystem::path copy_;
    PluginLibrary plugin_;
};

}  // namespace host::testing
