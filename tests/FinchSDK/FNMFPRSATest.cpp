/*
 * Checks chunked RSA encryption, where the key comes from, and the errors for a missing key or bad
 * input. The public half of a test key goes through a certificate into FNMFPRSA, and the test key
 * itself then decrypts the result block by block, so the encrypting code is not checked against
 * itself. Cases that rely on the default certificate install a main bundle through the fixture
 * before they ask FNMFPRSA for its key.
 */
#include "FinchSDK/FNMFPRSA.h"

#include <gtest/gtest.h>

#include <string>

#include "FinchSDK/FNSDKBase64.h"
#include "platform/core/Crypto.h"
#include "platform/core/Files.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "tests/FinchSDK/FNTestRSAKey.h"
#include "tests/support/AppOnDevice.h"

using namespace finch;
using platform::Data;

using fntest::key1024;
using fntest::key2048;

namespace {

// The blocks decrypted one by one and joined; none when one does not decrypt.
std::optional<Data> decryptBlocks(const fntest::TestRSAKey& key, const Data& encrypted,
                                  std::vector<size_t>* chunkSizes = nullptr) {
    // Expects a whole number of blocks, since the end of a block is computed without looking at
    // the end of the data. Empty input gives an empty Data, which differs from the nullopt of a
    // failed block.
    Data joined;
    for (size_t at = 0; at < encrypted.size(); at += key.blockSize()) {
        const Data block(encrypted.begin() + long(at), encrypted.begin() + long(at + key.blockSize()));
        auto chunk = key.decryptBlock(block);
        if (!chunk) return std::nullopt;
        if (chunkSizes) chunkSizes->push_back(chunk->size());
        joined.insert(joined.end(), chunk->begin(), chunk->end());
    }
    return joined;
}

// Gives a test its own app folder and lets it swap the main bundle while it runs. googletest
// builds a new fixture for each test, so the bundle counter starts at 0 again.
class FNMFPRSATest : public ::testing::Test {
protected:
    // Writes the file into the test's folder and answers its path.
    std::string writeFile(const std::string& name, const Data& contents) {
        const std::string path = (app.folder() / name).string();
        EXPECT_TRUE(platform::writeFileAtomically(path, contents));
        return path;
    }
    // Makes the main bundle one holding the default certificate (none: without it).
    void installBundle(const std::optional<Data>& certificate) {
        auto info = testsupport::appBundleInfo("com.tovaran.seller", {});
        if (certificate) info.resources["FinchSDK.bundle/others/mfp.cer"] = *certificate;
        // The counter gives a new folder per call (bundle0, bundle1 and so on), so a certificate
        // written for one case cannot be found by a later case that should have none.
        auto sandbox = platform::Sandbox::create((app.folder() / ("bundle" + std::to_string(bundles++))).string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {}};
    int bundles = 0;
};

}  // namespace

// Chunks are the block size less 12 bytes: 116 for a 1024-bit key, 244 for a
// 2048-bit one; each limit at N and N + 1.
TEST_F(FNMFPRSATest, TextIsEncryptedInChunksOfTheBlockSizeLessTwelve) {
    // The 300-byte rows show the arithmetic: 300 = 116 + 116 + 68 makes three 128-byte blocks,
    // while 300 = 244 + 56 makes two 256-byte ones. Length 0 expects a present but empty result.
    const struct {
        const fntest::TestRSAKey* key;
        size_t length;
        std::vector<size_t> chunks;
    } cases[] = {
        {&key1024(), 0, {}},
        {&key1024(), 116, {116}},
        {&key1024(), 117, {116, 1}},
        {&key1024(), 300, {116, 116, 68}},
        {&key2048(), 244, {244}},
        {&key2048(), 245, {244, 1}},
        {&key2048(), 300, {244, 56}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.key->blockSize()) + " bytes, " + std::to_string(c.length));
        auto publicKey = platform::PublicKey::createWithCertificateData(c.key->certificateDER);
        ASSERT_TRUE(publicKey);
        std::string text;
        // The letters repeat after 26 and 116 leaves a remainder of 12, so the second chunk starts
        // at 'm', not 'a': chunks joined in the wrong order would not match the text.
        for (size_t i = 0; i < c.length; ++i) text += char('a' + i % 26);
        platform::Error error;
        auto encrypted = FNMFPRSA::encrypt(text, publicKey, &error);
        ASSERT_TRUE(encrypted) << error.description();
        EXPECT_EQ(encrypted->size(), c.chunks.size() * c.key->blockSize());
        std::vector<size_t> sizes;
        EXPECT_EQ(decryptBlocks(*c.key, *encrypted, &sizes), Data(text.begin(), text.end()));
        EXPECT_EQ(sizes, c.chunks);
    }
}

TEST_F(FNMFPRSATest, ThreeHundredBytesWithA1024BitKeyAreThreeBlocks) {
    auto publicKey = platform::PublicKey::createWithCertificateData(key1024().certificateDER);
    ASSERT_TRUE(publicKey);
    auto encrypted = FNMFPRSA::encrypt(std::string(300, 'x'), publicKey);
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(encrypted->size(), 384u);
}

TEST_F(FNMFPRSATest, TheKeyComesFromTheNamedFileOrTheBundlesCertificate) {
    const std::string der = writeFile("mfp.cer", key1024().certificateDER);
    const std::string pem = writeFile("mfp.pem", key1024().certificatePEM);
    const std::string garbage = writeFile("garbage.cer", Data{0x30, 0x82, 0x01, 0x00, 0x01});
    const std::string empty = writeFile("empty.cer", {});
    auto expected = platform::PublicKey::createWithCertificateData(key1024().certificateDER);
    ASSERT_TRUE(expected);

    // The good files are tried without a certificate in the bundle, so their key can come from
    // nowhere else. The bad files are tried with one, which proves that a named file that fails
    // does not fall back to the default.
    const struct {
        const char* name;
        std::optional<std::string> path;  // none: the default certificate
        bool bundleHoldsCertificate;
        bool found;
    } cases[] = {
        {"a DER file", der, false, true},
        {"a PEM file", pem, false, true},
        {"a missing file", (app.folder() / "missing.cer").string(), true, false},
        {"a file that is no certificate", garbage, true, false},
        {"an empty file", empty, true, false},
        {"the default without the bundle's certificate", std::nullopt, false, false},
        {"the default from the bundle", std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installBundle(c.bundleHoldsCertificate ? std::optional<Data>(key1024().certificateDER) : std::nullopt);
        FNMFPRSA rsa(c.path);
        auto key = rsa.getPublicKey();
        EXPECT_EQ(bool(key), c.found);
        if (key) EXPECT_TRUE(*key == *expected);
        // Without a key nothing is encrypted.
        auto text = rsa.encrypt("{\"1\":\"PhoneOS,7.0\"}");
        EXPECT_EQ(bool(text), c.found);
    }
}

TEST_F(FNMFPRSATest, EncryptingATextGivesBase64LinesOfTheBlocks) {
    installBundle(key1024().certificateDER);
    // 200 letters split as 116 + 84, which gives the two blocks.
    const std::string json(200, 'j');
    auto text = FNMFPRSA().encrypt(json);
    ASSERT_TRUE(text);
    // Two 128-byte blocks: 256 bytes, four full lines of 64 characters and a
    // short one.
    EXPECT_EQ(text->find("\r\n"), 64u);
    const Data blocks = fnsdk_dataFromBase64String(*text);
    EXPECT_EQ(blocks.size(), 256u);
    EXPECT_EQ(decryptBlocks(key1024(), blocks), Data(json.begin(), json.end()));
}

TEST_F(FNMFPRSATest, FailuresAreErrorsOfTheErrorDomain) {
    auto publicKey = platform::PublicKey::createWithCertificateData(key1024().certificateDER);
    ASSERT_TRUE(publicKey);
    // The lengths sit around the 128-byte block. 129 bytes with a public key must give ParamError
    // and not Unimplemented, so the length is judged before the kind of key; 128 bytes pass that
    // check and fail on the key.
    const struct {
        const char* name;
        bool encrypt;
        std::string content;
        std::shared_ptr<const platform::PublicKey> key;
        int64_t code;
    } cases[] = {
        {"encrypting without a key", true, "x", nullptr, platform::CipherStatus::ParamError},
        {"decrypting without a key", false, std::string(128, 'x'), nullptr, platform::CipherStatus::ParamError},
        {"decrypting part of a block", false, std::string(129, 'x'), publicKey, platform::CipherStatus::ParamError},
        {"a public key does not decrypt", false, std::string(128, 'x'), publicKey,
         platform::CipherStatus::Unimplemented},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Error error;
        auto out = c.encrypt ? FNMFPRSA::encrypt(c.content, c.key, &error)
                             : FNMFPRSA::decrypt(c.content, c.key, &error);
        EXPECT_FALSE(out);
        EXPECT_EQ(error.domain, "errorDomain");
        EXPECT_EQ(error.code, c.code);
    }
    // Empty input holds no block to decrypt, so even a public key gives an empty result here
    // instead of an error.
    EXPECT_EQ(FNMFPRSA::decrypt("", publicKey), Data{});
}
