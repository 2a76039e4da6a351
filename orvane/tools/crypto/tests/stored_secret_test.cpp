/*
 * Checks the writing side of stored secrets and the types built on it. Encrypt and Decrypt find
 * their key through the setting the fixture makes, and report failures as an error kind with a
 * message. PasswordEncrypted swallows such failures and gives its value back, while
 * WebPasswordEncryptedHidden shows a marker in place of the secret and encrypts what a page sends.
 * Many expected values are made by calling Encrypt again, which works only because one text and
 * key give one stored text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/secret_block.h"
#include "crypto/secret_text_types.h"
#include "crypto/stored_secret.h"
#include "key_file_fixture.h"
#include "platform/environment.h"
#include "platform/utf8_path.h"
#include "secret_test_support.h"

namespace {

using crypto::SecretErrorKind;
using crypto::testing_support::base64;
using crypto::testing_support::randomBytes;

class StoredSecret : public crypto::testing_support::KeyFileTest {
  protected:
    // Names a file that does not exist inside the test's folder, which makes later key lookups
    // fail. Anything that needs a valid stored text must be encrypted before this call; TearDown
    // restores the setting.
    void withoutKeyFile() {
        platform::setEnvironment(crypto::secretKeyFileSetting,
                                 platform::utf8FromPath(folder_ / "absent.key"));
    }
};

TEST_F(StoredSecret, TextsComeBackAndOneTextAlwaysGivesOneStoredText) {
    for (const std::string& text : crypto::testing_support::sampleTexts()) {
        const crypto::SecretText stored = crypto::Encrypt(text);
        ASSERT_FALSE(stored.error) << stored.error->message;
        // Only the empty text is stored as an empty text, so emptiness alone tells whether there
        // is a secret.
        EXPECT_EQ(stored.text.empty(), text.empty());
        EXPECT_EQ(crypto::Encrypt(text).text, stored.text);
        EXPECT_EQ(stored.text.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        const crypto::SecretText back = crypto::Decrypt(stored.text);
        ASSERT_FALSE(back.error) << back.error->message;
        EXPECT_EQ(back.text, text) << text.size() << " bytes";
    }
}

TEST_F(StoredSecret, StoredTextsHaveTheBlocksSize) {
    // 10 bytes fill one block exactly (24 characters); 11 need a second one (32 bytes, 44 characters).
    EXPECT_EQ(crypto::Encrypt("0123456789").text.size(), 24u);
    EXPECT_EQ(crypto::Encrypt("01234567890").text.size(), 44u);
    // 87360 characters are 65520 bytes, or 4095 blocks of 16. One block more would make 65536
    // bytes, which Decrypt refuses as TooLong.
    EXPECT_EQ(crypto::Encrypt(std::string(crypto::secretTextMaximumSize, 'x')).text.size(), 87360u);
}

TEST_F(StoredSecret, RefusesWhatNoReaderCouldTakeBack) {
    // One byte past the limit, the smallest text that must be refused.
    const crypto::SecretText refused = crypto::Encrypt(std::string(crypto::secretTextMaximumSize + 1, 'x'));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->kind, SecretErrorKind::TooLong);
    EXPECT_EQ(refused.error->message, "string is too long to encrypt/decrypt");
    EXPECT_TRUE(refused.text.empty());
}

TEST_F(StoredSecret, DecryptTellsTheKindOfFailure) {
    struct Case {
        const char* what;
        std::string stored;
        SecretErrorKind kind;
    };
    const std::string fine = crypto::Encrypt("secret").text;
    std::string otherCharacter = fine;
    // Picks a letter that surely differs yet stays in the alphabet, so the text is still good
    // base64 and the failure has to come from the decrypted block.
    otherCharacter[3] = otherCharacter[3] == 'A' ? 'B' : 'A';
    crypto::SecretKey otherKey = key_;
    otherKey.key[0] ^= 0x80;
    // Base64 is strict here: "Zh==" is refused because h is 100001 and its last four bits, 0001,
    // belong to no byte, while in "Zg==" they are zero. A trailing line break is an error too. The
    // last row's block claims a length of 11, but only ten letters follow its six leading bytes.
    const Case cases[] = {
        {"three characters", "abc", SecretErrorKind::Base64},
        {"a password in clear", "hello", SecretErrorKind::Base64},
        {"padding too short", "Zg=", SecretErrorKind::Base64},
        {"padding inside", "Zg==Zg==", SecretErrorKind::Base64},
        {"bits past the last byte", "Zh==", SecretErrorKind::Base64},
        {"a trailing line break", fine + "\n", SecretErrorKind::Base64},
        {"one byte", "Zg==", SecretErrorKind::NotEncrypted},
        {"15 bytes", base64(randomBytes(15, 1)), SecretErrorKind::NotEncrypted},
        {"16 bytes not made by Encrypt", base64(randomBytes(16, 2)), SecretErrorKind::NotEncrypted},
        {"65535 bytes", base64(randomBytes(65535, 3)), SecretErrorKind::NotEncrypted},
        {"65536 bytes", base64(randomBytes(65536, 4)), SecretErrorKind::TooLong},
        {"a corrupted character", otherCharacter, SecretErrorKind::NotEncrypted},
        {"another key's text", crypto::Encrypt("secret", otherKey).text, SecretErrorKind::NotEncrypted},
        {"a length past the block",
         crypto::testing_support::storedBlock(
             key_, {0, 0, 0, 0, 11, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}),
         SecretErrorKind::NotEncrypted},
    };
    for (const Case& c : cases) {
        const crypto::SecretText result = crypto::Decrypt(c.stored);
        ASSERT_TRUE(result.error) << c.what;
        EXPECT_EQ(result.error->kind, c.kind) << c.what << ": " << result.error->message;
        EXPECT_TRUE(result.text.empty()) << c.what;
    }
    // The wording itself is pinned from here on, not just the kind.
    EXPECT_EQ(crypto::Decrypt("abc").error->message, "illegal base64 data at input byte 0");
    EXPECT_EQ(crypto::Decrypt(base64(randomBytes(16, 2))).error->message, "string is not encrypted");
    EXPECT_EQ(crypto::Decrypt(base64(randomBytes(65536, 4))).error->message,
              "string is too long to encrypt/decrypt");
}

TEST_F(StoredSecret, EveryCorruptedByteIsCaughtByTheCheck) {
    const std::string text = "a password of 27 characters";
    const auto cipher = crypto::aesCbc(crypto::CipherDirection::Encrypt, key_, crypto::makeSecretBlock(text));
    // The text has 27 bytes and the block adds six in front, as ten bytes filling a block of 16
    // shows; 33 rounds up to 48.
    ASSERT_EQ(cipher.bytes.size(), 48u);
    ASSERT_EQ(base64(cipher.bytes), crypto::Encrypt(text).text);
    for (std::size_t i = 0; i < cipher.bytes.size(); ++i) {
        std::vector<std::uint8_t> corrupted = cipher.bytes;
        corrupted[i] ^= 0x04;
        // The corrupted bytes are encoded afresh, so base64 is in order and only the check on the
        // decrypted content can object.
        const crypto::SecretText result = crypto::Decrypt(base64(corrupted));
        ASSERT_TRUE(result.error) << "byte " << i << " gave \"" << result.text << "\"";
        EXPECT_EQ(result.error->kind, SecretErrorKind::NotEncrypted) << i;
    }
}

TEST_F(StoredSecret, AMissingKeyFileHasItsOwnError) {
    // Encrypted while the key can still be read, so that Decrypt below fails for want of the key
    // alone.
    const std::string stored = crypto::Encrypt("secret").text;
    withoutKeyFile();
    for (const crypto::SecretText& result : {crypto::Encrypt("secret"), crypto::Decrypt(stored)}) {
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->kind, SecretErrorKind::KeyUnavailable);
        // A missing key must not look like a bad stored text, and the message has to name the file
        // that was looked for.
        EXPECT_NE(result.error->message, "string is not encrypted");
        EXPECT_NE(result.error->message.find("absent.key"), std::string::npos) << result.error->message;
    }
    // What needs no key still answers as before.
    EXPECT_FALSE(crypto::Encrypt("").error);
    EXPECT_FALSE(crypto::Decrypt("").error);
    // Base64 is judged before the key is fetched; loading the key first would change this kind to
    // KeyUnavailable.
    EXPECT_EQ(crypto::Decrypt("abc").error->kind, SecretErrorKind::Base64);
}

TEST_F(StoredSecret, PasswordEncryptedFallsBackToItsValue) {
    const std::string stored = crypto::Encrypt("secret").text;
    EXPECT_EQ(crypto::PasswordEncrypted(stored).Decrypt(), "secret");
    EXPECT_EQ(crypto::PasswordEncrypted("").Decrypt(), "");
    // One value fails as base64, the other decodes to 16 bytes that are not a valid block; both
    // come back unchanged.
    for (const std::string& value : {std::string("hello"), base64(randomBytes(16, 2))})
        EXPECT_EQ(crypto::PasswordEncrypted(value).Decrypt(), value);
    withoutKeyFile();
    // Without the key the caller gets the stored text itself, not an error or an empty string.
    EXPECT_EQ(crypto::PasswordEncrypted(stored).Decrypt(), stored);
}

TEST_F(StoredSecret, ThePageSeesOnlyWhetherASecretExists) {
    // The sign at each end takes three bytes in UTF-8, so 3 + 15 + 3 gives 21. The hex escape ends
    // before the "p", as that is no hex digit.
    const std::string marker = "\xE2\x91\xA3password hidden\xE2\x91\xA3";
    ASSERT_EQ(crypto::hiddenPasswordMarker, marker);
    ASSERT_EQ(marker.size(), 21u);
    const crypto::WebPasswordEncryptedHidden set(crypto::Encrypt("secret").text);
    EXPECT_EQ(set.MarshalText(), marker);
    EXPECT_EQ(set.MarshalJSON(), "\"" + marker + "\"");
    // A field without a secret gives an empty text and no marker, which is how a page tells the
    // two apart.
    const crypto::WebPasswordEncryptedHidden none;
    EXPECT_EQ(none.MarshalText(), "");
    EXPECT_EQ(none.MarshalJSON(), "\"\"");
}

TEST_F(StoredSecret, ThePageHandsInTheMarkerOrAClearText) {
    struct Case {
        const char* json;
        std::string value;  // what the field holds afterwards
    };
    // The marker, raw or written with JSON escapes, is kept as it is and not encrypted, so the
    // field then holds the marker and no longer its earlier value. Only the whole marker counts:
    // without its closing sign it is encrypted like any password.
    const Case cases[] = {
        {"\"\xE2\x91\xA3password hidden\xE2\x91\xA3\"", std::string(crypto::hiddenPasswordMarker)},
        {"\"\\u2463password hidden\\u2463\"", std::string(crypto::hiddenPasswordMarker)},
        {"\"\"", ""},
        {"\"secret\"", crypto::Encrypt("secret").text},
        {"\"p\\u00e9 \\\"q\\\"\"", crypto::Encrypt("p\xC3\xA9 \"q\"").text},
        {"\"\xE2\x91\xA3password hidden\"", crypto::Encrypt("\xE2\x91\xA3password hidden").text},
    };
    for (const Case& c : cases) {
        // Starts from another secret, so a row passes only if the field was really replaced, also
        // by the empty text.
        crypto::WebPasswordEncryptedHidden field(crypto::Encrypt("before").text);
        const auto error = field.UnmarshalJSON(c.json);
        EXPECT_FALSE(error) << c.json << ": " << error->message;
        EXPECT_EQ(field.value(), c.value) << c.json;
    }
    crypto::WebPasswordEncryptedHidden text;
    // Takes the bare text, without the quotes and escapes of JSON.
    EXPECT_FALSE(text.UnmarshalText("secret"));
    EXPECT_EQ(crypto::PasswordEncrypted(text.value()).Decrypt(), "secret");
}

TEST_F(StoredSecret, AFailedUnmarshalLeavesTheValue) {
    struct Case {
        std::string json;
        SecretErrorKind kind;
    };
    // The row of 100000 open brackets must end in an ordinary Json error, however deep the nesting
    // goes. The last row is valid JSON whose text is one byte too long, so it fails only at
    // encryption.
    const Case cases[] = {
        {"42", SecretErrorKind::Json},
        {"\"unterminated", SecretErrorKind::Json},
        {"[\"secret\"]", SecretErrorKind::Json},
        {"\"a\" \"b\"", SecretErrorKind::Json},
        {std::string(100000, '['), SecretErrorKind::Json},
        {"\"" + std::string(crypto::secretTextMaximumSize + 1, 'x') + "\"", SecretErrorKind::TooLong},
    };
    const std::string before = crypto::Encrypt("before").text;
    for (const Case& c : cases) {
        crypto::WebPasswordEncryptedHidden field(before);
        const auto error = field.UnmarshalJSON(c.json);
        // Cut to 20 characters, since two of the rows are very long.
        ASSERT_TRUE(error) << c.json.substr(0, 20);
        EXPECT_EQ(error->kind, c.kind) << c.json.substr(0, 20);
        EXPECT_EQ(field.value(), before);
    }
    withoutKeyFile();
    crypto::WebPasswordEncryptedHidden field(before);
    // The text is fine and only the key is missing, so the field may change only after encryption
    // has succeeded.
    const auto error = field.UnmarshalText("secret");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, SecretErrorKind::KeyUnavailable);
    EXPECT_EQ(field.value(), before);
}

}  // namespace
