/*
 * Gives a test its own temporary folder with a key file in it and points the key-file setting at
 * that file. SetUp fills key_, writes it out and only then changes the setting; TearDown puts the
 * setting back and removes the folder. Code that is handed key_ and code that finds the key
 * through the setting therefore work with the same key.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "crypto/secret_key.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/utf8_path.h"

namespace crypto::testing_support {

// A fixed key, written to a key file of the test's own that the key-file setting names; the
// folder and the setting go when the test ends.
class KeyFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test name and process id keep runs that go on side by side out of each other's
        // folder.
        folder_ = std::filesystem::temp_directory_path() /
                  ("crypto_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                   "_" + std::to_string(platform::currentProcessId()));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        for (std::size_t i = 0; i < key_.key.size(); ++i)
            key_.key[i] = static_cast<std::uint8_t>(0x11 * i + 7);
        for (std::size_t i = 0; i < key_.iv.size(); ++i)
            key_.iv[i] = static_cast<std::uint8_t>(0xF0 - 3 * i);
        keyFile_ = folder_ / "stored-secret.key";
        writeKeyFile(keyFile_, key_);
        // Must be read before the next line overwrites the setting, as TearDown restores this
        // value.
        savedSetting_ = platform::getEnvironment(secretKeyFileSetting);
        platform::setEnvironment(secretKeyFileSetting, platform::utf8FromPath(keyFile_));
    }

    void TearDown() override {
        platform::setEnvironment(secretKeyFileSetting, savedSetting_);
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
    }

    static void writeKeyFile(const std::filesystem::path& path, const SecretKey& key) {
        // Binary, since text mode on Windows would turn a 0x0A byte into two. The vector follows
        // the key with nothing between them.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(key.key.data()),
                  static_cast<std::streamsize>(key.key.size()));
        out.write(reinterpret_cast<const char*>(key.iv.data()), static_cast<std::streamsize>(key.iv.size()));
    }

    std::filesystem::path folder_;
    std::filesystem::path keyFile_;
    SecretKey key_;

  private:
    std::optional<std::string> savedSetting_;
};

}  // namespace crypto::testing_support
