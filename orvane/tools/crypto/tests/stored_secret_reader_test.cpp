/*
 * Checks the reading side of stored secrets: a lenient base64 decoder, and a decrypting call that
 * answers with a status, a text and an optional log line. The fixture supplies key_, which read()
 * passes in directly, while Encrypt without a key goes through the key-file setting, so a round
 * trip also shows that both use one key. Messages gather in log_ for the length of a test, which
 * lets a test prove that ordinary refusals log nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/secret_block.h"
#include "crypto/stored_secret.h"
#include "crypto/stored_secret_reader.h"
#include "key_file_fixture.h"
#include "secret_test_support.h"

namespace {

using crypto::StoredSecretStatus;
using crypto::testing_support::base64;
using crypto::testing_support::randomBytes;

class StoredSecretReader : public crypto::testing_support::KeyFileTest {
  protected:
    crypto::StoredSecretResult read(std::string_view stored) {
        // The sink copies each message into log_, so a check can look at it after the call has
        // returned.
        return crypto::DecryptStoredSecret(stored, key_,
                                           [this](std::string_view message) { log_.emplace_back(message); });
    }

    std::vector<std::string> log_;
};

TEST(ServiceBase64, StopsAtTheFirstByteOutsideTheAlphabet) {
    struct Case {
        const char* text;
        std::string bytes;
    };
    // The row "+/+/" covers the last two letters of the alphabet: 62, 63, 62, 63 are the bits
    // 111110 111111 111110 111111, which regroup into FB FF BF.
    const Case cases[] = {
        {"", ""},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYg", "foob"},       // padding is not needed
        {"Zm9vY", "foo"},         // six bits left over are dropped
        {"Zm9v\r\nYmFy", "foo"},  // a line break ends the text
        {"Zm9v YmFy", "foo"},
        {"=Zm9v", ""},
        {"Zg==Zm9v", "f"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"Zm9v\xC3\xA9YmFy", "foo"},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> bytes = crypto::Base64Decode(c.text);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes) << c.text;
    }
}

TEST_F(StoredSecretReader, StatusTable) {
    struct Case {
        const char* what;
        std::string stored;
        StoredSecretStatus status;
        std::string text;
    };
    const std::string longest(crypto::secretTextMaximumSize, 'x');
    const std::string fine = crypto::Encrypt("ten bytes!", key_).text;
    crypto::SecretKey otherKey = key_;
    // In CBC the vector is XORed into the first plain block, so this flips one bit of plain byte
    // 15 and nothing else. Ten letters end exactly there: the block would read "ten bytes " with a
    // space for the "!", and the reader still has to refuse it.
    otherKey.iv[15] ^= 0x01;
    // Rows that decode to no bytes at all count as an empty secret and are Ok. The size rows sit
    // on both sides of the limit: 65535 bytes are merely not a stored secret, from 65536 on the
    // answer is TooLong. The random rows use fixed seeds, so they hold the same bytes in every
    // run.
    const Case cases[] = {
        {"empty", "", StoredSecretStatus::Ok, ""},
        {"starting with padding", "=Zm9vYmFy", StoredSecretStatus::Ok, ""},
        {"a block without filler", fine, StoredSecretStatus::Ok, "ten bytes!"},
        {"followed by a line break", fine + "\r\n", StoredSecretStatus::Ok, "ten bytes!"},
        {"the largest block", crypto::Encrypt(longest, key_).text, StoredSecretStatus::Ok, longest},
        {"a five-letter password in clear", "hello", StoredSecretStatus::NotStoredSecret, ""},
        {"15 bytes", base64(randomBytes(15, 1)), StoredSecretStatus::NotStoredSecret, ""},
        {"16 bytes not made by the writer", base64(randomBytes(16, 2)), StoredSecretStatus::NotStoredSecret,
         ""},
        {"65535 bytes", base64(randomBytes(65535, 3)), StoredSecretStatus::NotStoredSecret, ""},
        {"65536 bytes", base64(randomBytes(65536, 4)), StoredSecretStatus::TooLong, ""},
        {"65552 bytes", base64(randomBytes(65552, 5)), StoredSecretStatus::TooLong, ""},
        {"another vector's text", crypto::Encrypt("ten bytes!", otherKey).text,
         StoredSecretStatus::NotStoredSecret, ""},
        {"a length past the block",
         crypto::testing_support::storedBlock(
             key_, {0, 0, 0, 0, 11, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}),
         StoredSecretStatus::NotStoredSecret, ""},
    };
    for (const Case& c : cases) {
        const crypto::StoredSecretResult result = read(c.stored);
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.text, c.text) << c.what;
    }
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty log.
    EXPECT_TRUE(log_.empty()) << log_.front();
}

TEST_F(StoredSecretReader, AFailingCipherGivesItsOwnStatusAndIsLogged) {
    // A valid stored text is needed here, since a malformed one could be refused for its form and
    // not for the cipher.
    const std::string stored = crypto::Encrypt("secret", key_).text;
    const crypto::CipherProvider empty = crypto::CipherProvider::withoutAlgorithms();
    const crypto::StoredSecretResult result = crypto::DecryptStoredSecret(
        stored, key_, [this](std::string_view message) { log_.emplace_back(message); }, empty);
    EXPECT_EQ(result.status, StoredSecretStatus::DecryptFailed);
    // Pins the number behind the name, so that reordering the enum shows up here.
    EXPECT_EQ(static_cast<int>(result.status), -4);
    EXPECT_TRUE(result.text.empty());
    ASSERT_EQ(log_.size(), 1u);
    const std::string prefix = "BCryptOpenAlgorithmProvider failed with error 0x";
    ASSERT_EQ(log_[0].substr(0, prefix.size()), prefix);
    const std::string code = log_[0].substr(prefix.size());
    // Needed beside the next check, because an empty code would also contain no character outside
    // the hex digits.
    EXPECT_FALSE(code.empty());
    EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << code;
    // Without a sink nothing is logged, and the status is the same.
    EXPECT_EQ(crypto::DecryptStoredSecret(stored, key_, {}, empty).status, StoredSecretStatus::DecryptFailed);
}

TEST_F(StoredSecretReader, ReadsWhatTheManagerWrites) {
    for (const std::string& text : crypto::testing_support::sampleTexts()) {
        // Takes the key from the file, whereas read() below uses key_.
        const crypto::SecretText stored = crypto::Encrypt(text);
        ASSERT_FALSE(stored.error) << stored.error->message;
        const crypto::StoredSecretResult result = read(stored.text);
        EXPECT_EQ(result.status, StoredSecretStatus::Ok) << text.size() << " bytes";
        EXPECT_EQ(result.text, text) << text.size() << " bytes";
    }
    EXPECT_EQ(crypto::Encrypt(std::string(crypto::secretTextMaximumSize + 1, 'x')).error->kind,
              crypto::SecretErrorKind::TooLong);
    EXPECT_TRUE(log_.empty());
}

TEST_F(StoredSecretReader, ACorruptedByteNeverGivesAWrongPassword) {
    const std::string text = "a password of 27 characters";
    const auto cipher = crypto::aesCbc(crypto::CipherDirection::Encrypt, key_, crypto::makeSecretBlock(text));
    // Ties the hand-made cipher bytes to the real output of Encrypt, so the loop corrupts what is
    // really stored.
    ASSERT_EQ(base64(cipher.bytes), crypto::Encrypt(text).text);
    for (std::size_t i = 0; i < cipher.bytes.size(); ++i) {
        std::vector<std::uint8_t> corrupted = cipher.bytes;
        // In CBC a changed cipher byte garbles its own plain block and flips the same bit in the
        // next one. With i = 20, plain bytes 16 to 31 are garbled and byte 36 has one bit flipped.
        corrupted[i] ^= 0x40;
        const crypto::StoredSecretResult result = read(base64(corrupted));
        EXPECT_EQ(result.status, StoredSecretStatus::NotStoredSecret) << "byte " << i;
        EXPECT_TRUE(result.text.empty()) << "byte " << i << " gave \"" << result.text << "\"";
    }
}

}  // namespace
