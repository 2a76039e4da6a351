/*
 * Checks the core pieces from the checksum up to the key file. CRC-32 is compared with zlib and
 * AES-CBC with published vectors, while the block tests look at exact sizes, header bytes and
 * refusals. The key-file tests share a fixture that supplies a folder, a key file and the key
 * expected in it. They steer the code through environment settings, which belong to the whole
 * process, so a test that changes one affects what runs after it until the setting is restored.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes_cbc.h"
#include "crypto/crc32.h"
#include "crypto/secret_block.h"
#include "crypto/secret_key.h"
#include "key_file_fixture.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/utf8_path.h"

namespace {

namespace fs = std::filesystem;
using crypto::testing_support::KeyFileTest;

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    // Digits are taken in pairs, so an odd last one would be ignored; std::stoi throws when a pair
    // does not start with a hex digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

TEST(Crc32, AgreesWithZlib) {
    std::vector<std::uint8_t> everyByte(256);
    std::iota(everyByte.begin(), everyByte.end(), std::uint8_t{0});
    // The standard fixes the output of this generator, so the seed gives the same noise on each
    // run and a failure can be repeated.
    std::mt19937 random(33);
    std::vector<std::uint8_t> noise(70000);
    std::generate(noise.begin(), noise.end(), [&] { return static_cast<std::uint8_t>(random()); });
    const std::vector<std::vector<std::uint8_t>> inputs = {
        {}, bytesOf("a"), bytesOf("123456789"), everyByte, noise};
    for (const auto& input : inputs) {
        // For the empty input zlib answers 0, also when the vector's data pointer is null, and the
        // code under test must agree.
        const auto expected =
            static_cast<std::uint32_t>(::crc32(0L, input.data(), static_cast<uInt>(input.size())));
        EXPECT_EQ(crypto::crc32(input), expected) << input.size() << " bytes";
    }
    EXPECT_EQ(crypto::crc32(bytesOf("123456789")), 0xCBF43926u);  // the published check value
}

TEST(AesCbc, MatchesThePublishedVectorsAndChainsBlocks) {
    // The CBC-AES256 example of NIST SP 800-38A (F.2.5 and F.2.6), two blocks.
    crypto::SecretKey key;
    const auto keyBytes = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    std::copy(keyBytes.begin(), keyBytes.end(), key.key.begin());
    const auto ivBytes = fromHex("000102030405060708090a0b0c0d0e0f");
    std::copy(ivBytes.begin(), ivBytes.end(), key.iv.begin());
    const auto plain = fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const auto cipher = fromHex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");

    // Both directions use the same key object. That works only because aesCbc leaves the vector
    // unchanged; a vector advanced by the encryption would spoil the first decrypted block.
    const crypto::CipherResult encrypted = crypto::aesCbc(crypto::CipherDirection::Encrypt, key, plain);
    ASSERT_TRUE(encrypted.ok());
    EXPECT_EQ(encrypted.bytes, cipher);  // exactly as long as the input: no padding block
    const crypto::CipherResult decrypted = crypto::aesCbc(crypto::CipherDirection::Decrypt, key, cipher);
    ASSERT_TRUE(decrypted.ok());
    EXPECT_EQ(decrypted.bytes, plain);
}

TEST(AesCbc, NamesTheStepThatFails) {
    const crypto::SecretKey key;
    // One byte more than a block: with padding off, the cipher takes whole blocks only, and the
    // size check refuses this before anything is transformed.
    const std::vector<std::uint8_t> partial(17);
    EXPECT_EQ(crypto::aesCbc(crypto::CipherDirection::Decrypt, key, partial).failedStep,
              crypto::CipherStep::SizeQuery);

    const crypto::CipherProvider empty = crypto::CipherProvider::withoutAlgorithms();
    // The input is one whole block, so its size cannot be the reason for the refusal; fetching the
    // algorithm is what fails.
    const crypto::CipherResult refused =
        crypto::aesCbc(crypto::CipherDirection::Decrypt, key, std::vector<std::uint8_t>(16), empty);
    EXPECT_EQ(refused.failedStep, crypto::CipherStep::OpenProvider);
    // The code must be read from the OpenSSL queue before the queue is cleared, otherwise it would
    // be 0 here.
    EXPECT_NE(refused.providerError, 0u);
    EXPECT_TRUE(refused.bytes.empty());
    // The failure stays with its own pass: the default provider still works afterwards.
    EXPECT_TRUE(crypto::aesCbc(crypto::CipherDirection::Decrypt, key, std::vector<std::uint8_t>(16)).ok());
}

TEST(SecretBlock, FillsToWholeBlocksAndReadsBack) {
    struct Case {
        std::size_t textSize;
        std::size_t blockSize;
    };
    // The 6 header bytes count towards the block: 10 + 6 fills 16 exactly, while 11 + 6 = 17
    // spills into a second block. The longest text ends at 65520, the largest multiple of 16 below
    // 65536.
    const Case cases[] = {{1, 16},  {10, 16}, {11, 32},
                          {26, 32}, {27, 48}, {crypto::secretTextMaximumSize, 65520}};
    for (const Case& c : cases) {
        const std::string text(c.textSize, 'p');
        const std::vector<std::uint8_t> block = crypto::makeSecretBlock(text);
        ASSERT_EQ(block.size(), c.blockSize) << c.textSize;
        const auto crc = crypto::crc32(bytesOf(text));
        // The cast keeps the top byte unsigned; as an int, a value of 0x80 or more shifted by 24
        // would turn negative.
        EXPECT_EQ(block[0] | block[1] << 8 | block[2] << 16 | static_cast<std::uint32_t>(block[3]) << 24,
                  crc);
        EXPECT_EQ(block[4] | block[5] << 8, static_cast<int>(c.textSize));
        const std::size_t filler = c.blockSize - 6 - c.textSize;
        // The filler must be the beginning of the fixed pattern: a 1-byte text leaves 16 - 6 - 1 =
        // 9 bytes of it.
        EXPECT_TRUE(std::equal(block.end() - static_cast<std::ptrdiff_t>(filler), block.end(),
                               crypto::secretBlockFiller.begin()));
        EXPECT_EQ(crypto::readSecretBlock(block), text);
    }
}

TEST(SecretBlock, RefusesBrokenHeadersAndIgnoresTheFiller) {
    std::vector<std::uint8_t> block = crypto::makeSecretBlock("eleven byte");
    ASSERT_EQ(block.size(), 32u);
    // The header and 11 text bytes end at index 17, so this overwrites all 15 filler bytes. The
    // block must still read back, because neither the length nor the checksum covers them.
    std::fill(block.begin() + 17, block.end(), std::uint8_t{0xEE});
    EXPECT_EQ(crypto::readSecretBlock(block), "eleven byte");

    auto tooLong = block;
    // 6 + 27 = 33 exceeds the 32 bytes of the block, so the length check must refuse it before the
    // checksum is computed.
    tooLong[4] = 27;  // one byte past the block
    EXPECT_EQ(crypto::readSecretBlock(tooLong), std::nullopt);
    auto changed = block;
    // Index 8 is the third text byte. A CRC detects every single-bit change, so this refusal does
    // not depend on luck.
    changed[8] ^= 0x01;
    EXPECT_EQ(crypto::readSecretBlock(changed), std::nullopt);
    // Five bytes are less than a header, and the reader must notice that before it touches the
    // length bytes at 4 and 5.
    EXPECT_EQ(crypto::readSecretBlock(std::span(block).first(5)), std::nullopt);
}

class SecretKeyFile : public KeyFileTest {};

TEST_F(SecretKeyFile, LoadsTheConfiguredFile) {
    // The fixture's setting takes precedence over the default path, so the load below does not
    // touch the machine's own key file.
    EXPECT_EQ(crypto::secretKeyFilePath(), keyFile_);
    const crypto::SecretKeyLoad load = crypto::loadSecretKey();
    ASSERT_TRUE(load.key) << load.error;
    // Comparing both parts would reveal a key and a vector read from the wrong offsets.
    EXPECT_EQ(load.key->key, key_.key);
    EXPECT_EQ(load.key->iv, key_.iv);
}

TEST_F(SecretKeyFile, ReportsAMissingOrMisshapenFileWithoutItsContent) {
    const fs::path missing = folder_ / "absent.key";
    const crypto::SecretKeyLoad absent = crypto::loadSecretKey(missing);
    EXPECT_FALSE(absent.key);
    EXPECT_NE(absent.error.find(platform::utf8FromPath(missing)), std::string::npos) << absent.error;

    const fs::path shortFile = folder_ / "short.key";
    // The temporary stream closes at the end of this statement, so the 10 bytes are in the file
    // before it is loaded.
    std::ofstream(shortFile, std::ios::binary) << "0123456789";
    const crypto::SecretKeyLoad misshapen = crypto::loadSecretKey(shortFile);
    EXPECT_FALSE(misshapen.key);
    EXPECT_NE(misshapen.error.find("10 bytes"), std::string::npos) << misshapen.error;
    // A file of the wrong size may still hold key material, so the message may give its size but
    // not its bytes.
    EXPECT_EQ(misshapen.error.find("0123456789"), std::string::npos);
}

TEST_F(SecretKeyFile, TheDefaultLiesBelowTheMachineApplicationData) {
    // Without the setting, secretKeyFilePath has to fall back to the default.
    platform::setEnvironment(crypto::secretKeyFileSetting, std::nullopt);
    const fs::path path = crypto::secretKeyFilePath();
    EXPECT_EQ(path, crypto::defaultSecretKeyFilePath());
    EXPECT_EQ(path.filename(), "stored-secret.key");
    EXPECT_EQ(path.parent_path().filename(), "QUIRAL");
#ifndef _WIN32
    // Moving the system root into the test folder shows that the default path is worked out anew
    // on each call.
    platform::setEnvironment(platform::systemRootSetting, platform::utf8FromPath(folder_));
    EXPECT_EQ(crypto::defaultSecretKeyFilePath(), folder_ / "ProgramData" / "QUIRAL" / "stored-secret.key");
    platform::setEnvironment(platform::systemRootSetting, std::nullopt);
#endif
}

TEST_F(SecretKeyFile, OnlyAnElevatedRunCreatesAMissingFileAndNeverReplacesOne) {
    // The test makes neither parent folder itself; that is left to the creation.
    const fs::path path = folder_ / "machine" / "QUIRAL" / "stored-secret.key";
    // The setting decides whether the process counts as elevated, so the result does not depend on
    // the account that runs the tests.
    platform::setEnvironment("QUIRAL_ELEVATED", "0");
    EXPECT_EQ(crypto::createSecretKeyFileIfMissing(path).outcome, crypto::KeyFileCreation::NotElevated);
    EXPECT_FALSE(fs::exists(path));

    platform::setEnvironment("QUIRAL_ELEVATED", "1");
    const crypto::KeyFileCreationResult created = crypto::createSecretKeyFileIfMissing(path);
    EXPECT_EQ(created.outcome, crypto::KeyFileCreation::Created) << created.error;
    const crypto::SecretKeyLoad first = crypto::loadSecretKey(path);
    ASSERT_TRUE(first.key) << first.error;
    // The buffer starts as zeros, so an all-zero key would mean that the random bytes never
    // reached the file.
    EXPECT_NE(first.key->key, decltype(first.key->key){});
#ifndef _WIN32
    // The comparison is exact: the umask must not remove the read bits, and nobody but the owner
    // may write.
    EXPECT_EQ(
        fs::status(path).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif

    // The process is still elevated here, so only the existing file can stop a second creation.
    EXPECT_EQ(crypto::createSecretKeyFileIfMissing(path).outcome, crypto::KeyFileCreation::Existing);
    const crypto::SecretKeyLoad second = crypto::loadSecretKey(path);
    ASSERT_TRUE(second.key);
    // A replaced key would make texts encrypted under the first one unreadable.
    EXPECT_EQ(second.key->key, first.key->key);
    EXPECT_EQ(second.key->iv, first.key->iv);
    platform::setEnvironment("QUIRAL_ELEVATED", std::nullopt);
}

TEST_F(SecretKeyFile, NeverWritesThroughALinkAtItsName) {
    const fs::path target = folder_ / "elsewhere";
    const fs::path link = folder_ / "linked.key";
    // The target is never created, so the link dangles; a lookup that followed it would report the
    // file as missing.
    if (!platform::createSymbolicLink(platform::utf8FromPath(target).c_str(),
                                      platform::utf8FromPath(link).c_str()))
        GTEST_SKIP() << "the system makes no symbolic link here";
    platform::setEnvironment("QUIRAL_ELEVATED", "1");
    // Elevation is on, so the refusal can come only from the link itself being seen as an existing
    // file.
    EXPECT_EQ(crypto::createSecretKeyFileIfMissing(link).outcome, crypto::KeyFileCreation::Existing);
    // Writing through the link would have created the target.
    EXPECT_FALSE(fs::exists(target));
    platform::setEnvironment("QUIRAL_ELEVATED", std::nullopt);
}

}  // namespace
