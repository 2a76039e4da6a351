/*
 * Checks how CSecretReader decodes stored secrets with a key read from a file. The fixture writes
 * a known key to a folder of its own, encrypts texts with that key or another, and collects what
 * the reader logs. The tests then separate three outcomes: a status for each kind of stored text
 * without any logging, a logged cipher failure, and no result at all when the key file is absent.
 */
#include "audioservice/secret_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/secret_block.h"
#include "crypto/stored_secret.h"
#include "platform/process.h"
#include "platform/utf8_path.h"

namespace {

namespace fs = std::filesystem;
using crypto::StoredSecretStatus;

// Gives a repeatable key that differs with start: for 3 the key bytes run 3, 10, 17 and the iv
// bytes 3, 28, 61, each cut to eight bits.
crypto::SecretKey numberedKey(std::uint8_t start) {
    crypto::SecretKey key;
    for (std::size_t i = 0; i < key.key.size(); ++i)
        key.key[i] = static_cast<std::uint8_t>(start + 7 * i);
    for (std::size_t i = 0; i < key.iv.size(); ++i)
        key.iv[i] = static_cast<std::uint8_t>(start ^ (31 * i));
    return key;
}

// The key file of the test's own, and the records the reader logs.
class SecretReader : public testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep tests that run side by side apart; the removal below
        // clears what an earlier process with the same id may have left.
        folder_ =
            fs::temp_directory_path() / ("svcconfig-" + std::to_string(platform::currentProcessId()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        keyFile_ = folder_ / "stored-secret.key";
        // The file is the raw key followed directly by the iv. The stream closes when SetUp
        // returns, so the bytes are written out before a test opens the file.
        std::ofstream out(keyFile_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(key_.key.data()),
                  static_cast<std::streamsize>(key_.key.size()));
        out.write(reinterpret_cast<const char*>(key_.iv.data()),
                  static_cast<std::streamsize>(key_.iv.size()));
    }

    void TearDown() override {
        // With an error code, a failed removal doesn't throw out of TearDown.
        std::error_code error;
        fs::remove_all(folder_, error);
    }

    audioservice::SecretLogSink sink() {
        // Captures the fixture, so a reader holding this sink must not outlive the test.
        return [this](std::string_view message) { log_.emplace_back(message); };
    }

    std::string stored(std::string_view text, const crypto::SecretKey& key) const {
        const crypto::SecretText made = crypto::Encrypt(text, key);
        EXPECT_FALSE(made.error);
        return made.text;
    }

    const crypto::SecretKey key_ = numberedKey(3);
    fs::path folder_;
    fs::path keyFile_;
    std::vector<std::string> log_;
};

TEST_F(SecretReader, StatusOfEachKindOfStoredText) {
    struct Case {
        const char* what;
        std::string storedText;
        StoredSecretStatus status;
        std::string text;
    };
    const std::string longest(crypto::secretTextMaximumSize, 'x');
    const Case cases[] = {
        {"empty", "", StoredSecretStatus::Ok, ""},
        {"outside the alphabet from the start", "=c2VjcmV0", StoredSecretStatus::Ok, ""},
        {"a password kept in clear", "hello", StoredSecretStatus::NotStoredSecret, ""},
        {"a stored secret", stored("Mot de passe \xC3\xA9t\xC3\xA9", key_), StoredSecretStatus::Ok,
         "Mot de passe \xC3\xA9t\xC3\xA9"},
        {"followed by a line break", stored("secret", key_) + "\r\n", StoredSecretStatus::Ok, "secret"},
        {"the longest text", stored(longest, key_), StoredSecretStatus::Ok, longest},
        {"under another key", stored("secret", numberedKey(90)), StoredSecretStatus::NotStoredSecret, ""},
        {"65536 decoded bytes", std::string(87384, 'A'), StoredSecretStatus::TooLong, ""},
    };
    const audioservice::CSecretReader reader(sink(), keyFile_);
    ASSERT_TRUE(reader.HasKey());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = reader.DecryptStoredSecret(c.storedText);
        // Having a key means there is a result for every row, including the refused ones; the
        // status tells them apart.
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->text, c.text);
    }
    // A refused text is an ordinary answer: neither NotStoredSecret nor TooLong may write to the
    // log.
    EXPECT_TRUE(log_.empty());
}

TEST_F(SecretReader, ACipherFailureIsLoggedWithItsStep) {
    const audioservice::CSecretReader reader(sink(), keyFile_, crypto::CipherProvider::withoutAlgorithms());
    // stored encrypts without the reader's empty provider, so the input is valid and only the
    // decryption can fail.
    const auto result = reader.DecryptStoredSecret(stored("secret", key_));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, StoredSecretStatus::DecryptFailed);
    EXPECT_EQ(result->text, "");
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_TRUE(log_[0].starts_with("BCryptOpenAlgorithmProvider failed with error 0x")) << log_[0];
}

TEST_F(SecretReader, AMissingKeyFileIsLoggedOnceAndDecodesNothing) {
    const fs::path missing = folder_ / "absent.key";
    const audioservice::CSecretReader reader(sink(), missing);
    EXPECT_FALSE(reader.HasKey());
    // The line comes from the constructor, before anything is decoded, and names the file.
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find(platform::utf8FromPath(missing)), std::string::npos) << log_[0];
    // Even the empty text, which gives Ok when a key is loaded, has no result here.
    for (const std::string& text : {std::string(), stored("secret", key_)})
        EXPECT_EQ(reader.DecryptStoredSecret(text), std::nullopt);
    // Still one line: the two attempts above must not repeat the message.
    EXPECT_EQ(log_.size(), 1u);
}

}  // namespace
