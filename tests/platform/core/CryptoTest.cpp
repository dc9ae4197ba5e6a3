/*
 * Checks digests, AES-128 in CBC mode, RSA encryption, certificates, random numbers and UUIDs
 * against fixed answers, round trips and inputs that must fail. The RSA tests share one key pair
 * and a self-signed certificate, which the suite makes directly with OpenSSL. There the platform
 * code encrypts with the public key and the fixture decrypts with the private one, so the result
 * is judged by a separate implementation. Failing calls return an empty result, and where an Error
 * is passed its code, and often its domain, is checked too.
 */
#include "platform/core/Crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <regex>
#include <set>

using platform::Cipher;
using platform::Data;
using platform::Digest;
using platform::Error;
using platform::PublicKey;
using platform::SecureRandom;
using platform::UUID;
namespace CipherStatus = platform::CipherStatus;

namespace {

// Reads two digits at a time, so "2b7e" becomes the bytes 0x2b and 0x7e. A single digit left at
// the end is ignored.
Data hex(std::string_view text) {
    Data out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(Digest, KnownAnswers) {
    // At 56 bytes the text leaves no room in its 64-byte block for the padding byte and the 8-byte
    // length, so the digest has to run over a second block.
    const std::string longText = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const struct {
        // The pointer's type picks the overload that takes text; the one for Data is compared with
        // it further down.
        Data (*digest)(std::string_view);
        std::string input;
        const char* expected;
    } cases[] = {
        {Digest::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {Digest::md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {Digest::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {Digest::md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {Digest::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {Digest::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {Digest::sha1, longText, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {Digest::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Digest::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Digest::sha256, longText, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Digest::hexString(c.digest(c.input)), c.expected) << c.input;
    }
    // Bytes and text digest the same; a zero byte is just a byte.
    const std::string withZero("a\0b", 3);
    // The string was built with an explicit length of 3, as the literal alone would end at its
    // zero byte. The next check fails if the digest stopped there as well.
    EXPECT_EQ(Digest::md5(Data{'a', 0, 'b'}), Digest::md5(withZero));
    EXPECT_NE(Digest::md5(withZero), Digest::md5("a"));
    EXPECT_EQ(Digest::sha1(Data{'a', 'b', 'c'}).size(), Digest::kSHA1Length);
    EXPECT_EQ(Digest::md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Digest::sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The second argument asks for upper-case digits; without it they are lower case.
    EXPECT_EQ(Digest::hexString(Digest::md5("abc"), true), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(Cipher, AES128CBCMatchesPublishedVectors) {
    // Four blocks in CBC mode with a given IV; the padding adds a fifth block.
    const Data key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Data iv = hex("000102030405060708090a0b0c0d0e0f");
    const Data plain = hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const Data expected = hex(
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    auto encrypted = Cipher::aes128CBCEncrypt(plain, key, iv);
    ASSERT_TRUE(encrypted);
    // The 64 bytes of input are already whole blocks, so the padding takes a block of its own: 64
    // + 16 = 80.
    ASSERT_EQ(encrypted->size(), 80u);
    // The vector covers only the first 64 bytes. The padding block behind them is checked by the
    // decryption on the next line, which must remove it again.
    EXPECT_EQ(Data(encrypted->begin(), encrypted->begin() + 64), expected);
    EXPECT_EQ(Cipher::aes128CBCDecrypt(*encrypted, key, iv), plain);

    // Without an IV the first block is the plain block enciphered alone.
    const Data key2 = hex("000102030405060708090a0b0c0d0e0f");
    auto single = Cipher::aes128CBCEncrypt(hex("00112233445566778899aabbccddeeff"), key2);
    ASSERT_TRUE(single);
    EXPECT_EQ(Data(single->begin(), single->begin() + 16), hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
    // Leaving the IV out has to mean the same as passing 16 zero bytes, for the whole output
    // including the padding block.
    EXPECT_EQ(single, Cipher::aes128CBCEncrypt(hex("00112233445566778899aabbccddeeff"), key2, Data(16, 0)));
}

TEST(Cipher, LengthsRoundUpToWholeBlocksAndRoundTrip) {
    const Data key(16, 0x5a);
    const Data iv = hex("5e2b7d90c4a13f68b1d07e5a92c6f834");
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        Data plain(length);
        for (size_t i = 0; i < length; ++i) plain[i] = uint8_t(i * 7);
        auto encrypted = Cipher::aes128CBCEncrypt(plain, key, iv);
        ASSERT_TRUE(encrypted);
        // Padding is always added, even to whole blocks: 0 and 15 bytes give 16, 16 and 17 give
        // 32, and 1000 gives (62 + 1) * 16 = 1008.
        EXPECT_EQ(encrypted->size(), (length / 16 + 1) * 16) << length;
        EXPECT_EQ(Cipher::aes128CBCDecrypt(*encrypted, key, iv), plain) << length;
    }
}

TEST(Cipher, BadParametersAndDamagedDataAreErrors) {
    const Data key(16, 1);
    // The 15 characters and one byte of padding make a single block, which the long-key and
    // wrong-key cases then try to decrypt.
    const Data encrypted = *Cipher::aes128CBCEncrypt(platform::dataFromString("seller settings"), key);
    const struct {
        const char* what;
        // Chooses the direction of the call: true encrypts the input, false decrypts it.
        bool encrypt;
        Data input, key, iv;
        int64_t status;
    } cases[] = {
        {"short key", true, Data{1}, Data(15, 1), {}, CipherStatus::ParamError},
        {"long key", false, encrypted, Data(32, 1), {}, CipherStatus::ParamError},
        {"short IV", true, Data{1}, key, Data(8, 0), CipherStatus::ParamError},
        {"partial block", false, Data(17, 0), key, {}, CipherStatus::AlignmentError},
        {"nothing to decrypt", false, Data{}, key, {}, CipherStatus::DecodeError},
        {"wrong key", false, encrypted, Data(16, 2), {}, CipherStatus::DecodeError},
    };
    // Sizes of key and IV are judged apart from the data: 17 bytes are not whole blocks and give
    // an alignment error. Empty input is a decode error, because even an empty text encrypts to
    // one block. A wrong key shows up only as padding that does not fit.
    for (const auto& c : cases) {
        // Made anew for each case, so a code left by the case before cannot pass for this one's.
        Error e;
        auto out = c.encrypt ? Cipher::aes128CBCEncrypt(c.input, c.key, c.iv, &e)
                             : Cipher::aes128CBCDecrypt(c.input, c.key, c.iv, &e);
        EXPECT_FALSE(out) << c.what;
        EXPECT_EQ(e.domain, platform::kCryptoErrorDomain) << c.what;
        EXPECT_EQ(e.code, c.status) << c.what;
    }
}

// A key pair and a self-signed certificate made for the tests.
class RSATest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The tests only read the key and the
    // certificate, so their order does not matter.
    static void SetUpTestSuite() {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
        ASSERT_NE(key, nullptr);
        X509* cert = X509_new();
        // X.509 counts versions from zero, so 2 stands for version 3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        // The offsets are seconds from now, which makes the certificate valid for one hour.
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        // This name belongs to the certificate: the entry added below goes straight into it, and
        // it must not be freed separately.
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tovaran Test"),
                                   -1, -1, 0);
        // Using its own subject as the issuer makes the certificate self-signed. It has to happen
        // before the signing, which covers the fields as they stand at that moment.
        X509_set_issuer_name(cert, name);
        ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);

        unsigned char* der = nullptr;
        // Given a null pointer, i2d_X509 allocates the buffer itself, so it is copied and then
        // released with OPENSSL_free.
        int length = i2d_X509(cert, &der);
        certificateDER = Data(der, der + length);
        OPENSSL_free(der);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* pem = nullptr;
        // The pointer leads into the BIO's own memory, so the text has to be copied before
        // BIO_free.
        long pemLength = BIO_get_mem_data(bio, &pem);
        certificatePEM = Data(pem, pem + pemLength);
        BIO_free(bio);
        X509_free(cert);
    }
    static void TearDownTestSuite() { EVP_PKEY_free(key); }

    // Decrypts one block with OpenSSL and the private key. The first call, without an output
    // buffer, only asks for the room needed; the second sets length to the real size. For the
    // 14-byte text in the tests that means a 128-byte buffer cut down to 14.
    static Data decrypt(const Data& block) {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                        EVP_PKEY_CTX_free);
        EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
        size_t length = 0;
        EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), nullptr, &length, block.data(), block.size()), 1);
        Data out(length);
        EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), out.data(), &length, block.data(), block.size()), 1);
        out.resize(length);
        return out;
    }

    static inline EVP_PKEY* key = nullptr;
    static inline Data certificateDER;
    static inline Data certificatePEM;
};

TEST_F(RSATest, EncryptsBlocksThatThePrivateKeyDecrypts) {
    // The same checks run on both encodings, since the key has to come out of DER and PEM data
    // alike.
    for (const Data* certificate : {&certificateDER, &certificatePEM}) {
        auto publicKey = PublicKey::createWithCertificateData(*certificate);
        ASSERT_TRUE(publicKey);
        EXPECT_EQ(publicKey->blockSize(), 128u);
        // A 1024-bit key works on blocks of 128 bytes, and PKCS #1 v1.5 padding needs at least 11
        // of them, which leaves 117.
        EXPECT_EQ(publicKey->maxPlainTextSize(), 117u);

        const Data plain = platform::dataFromString("{\"1\":\"device\"}");
        auto first = publicKey->encrypt(plain);
        auto second = publicKey->encrypt(plain);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->size(), 128u);
        EXPECT_NE(*first, *second) << "the padding is random";
        EXPECT_EQ(decrypt(*first), plain);
        EXPECT_EQ(decrypt(*second), plain);

        // The longest text that fits still works, and one byte more is refused rather than cut
        // short.
        EXPECT_EQ(decrypt(*publicKey->encrypt(Data(117, 'x'))), Data(117, 'x'));
        Error e;
        EXPECT_FALSE(publicKey->encrypt(Data(118, 'x'), &e));
        EXPECT_EQ(e.code, CipherStatus::ParamError);
    }
}

TEST_F(RSATest, LongInputIsEncryptedChunkByChunk) {
    auto publicKey = PublicKey::createWithCertificateData(certificateDER);
    ASSERT_TRUE(publicKey);
    Data plain(300);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i);
    for (size_t chunk : {size_t(0), size_t(116), size_t(50)}) {
        // A chunk size of 0 stands for the largest the key allows, 117 here.
        const size_t effective = chunk ? chunk : 117;
        auto encrypted = publicKey->encryptInChunks(plain, chunk);
        ASSERT_TRUE(encrypted);
        // Rounds up: 300 bytes make 3 blocks with chunks of 117 or 116, and 6 with chunks of 50.
        const size_t blocks = (plain.size() + effective - 1) / effective;
        ASSERT_EQ(encrypted->size(), blocks * 128) << chunk;
        Data joined;
        for (size_t b = 0; b < blocks; ++b) {
            Data part = decrypt(Data(encrypted->begin() + long(b * 128), encrypted->begin() + long((b + 1) * 128)));
            // Every chunk is full except possibly the last, which holds what is left: 300 - 2 *
            // 117 = 66 bytes, or 68 with chunks of 116.
            EXPECT_EQ(part.size(), std::min(effective, plain.size() - b * effective));
            joined.insert(joined.end(), part.begin(), part.end());
        }
        EXPECT_EQ(joined, plain) << chunk;
    }
    // No input gives an empty result, not a failure and not a block of pure padding.
    EXPECT_EQ(publicKey->encryptInChunks({}), Data{});
    Error e;
    // A chunk size above the limit of 117 is an error; it is not lowered to fit.
    EXPECT_FALSE(publicKey->encryptInChunks(plain, 118, &e));
    EXPECT_EQ(e.code, CipherStatus::ParamError);
}

TEST_F(RSATest, CertificateGivesItsDataSubjectAndKey) {
    auto fromPEM = platform::Certificate::createWithData(certificatePEM);
    ASSERT_TRUE(fromPEM);
    // Made from PEM, the certificate still gives back its DER form.
    EXPECT_EQ(fromPEM->data(), certificateDER);
    EXPECT_EQ(fromPEM->subjectSummary(), "Tovaran Test");

    unsigned char* spki = nullptr;
    // Writes the public half as a DER SubjectPublicKeyInfo, the form that createWithKeyData reads
    // and data() returns.
    int length = i2d_PUBKEY(key, &spki);
    const Data keyData(spki, spki + length);
    OPENSSL_free(spki);
    auto direct = PublicKey::createWithKeyData(keyData);
    ASSERT_TRUE(direct);
    auto fromCertificate = fromPEM->publicKey();
    ASSERT_TRUE(fromCertificate);
    EXPECT_TRUE(*fromCertificate == *direct);
    EXPECT_EQ(fromCertificate->data(), keyData);

    // A second, unrelated key shows that the comparison can also say no.
    EVP_PKEY* otherKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
    // Has to be null again, or i2d_PUBKEY would write into the buffer that was freed above instead
    // of allocating a new one.
    spki = nullptr;
    length = i2d_PUBKEY(otherKey, &spki);
    auto other = PublicKey::createWithKeyData(Data(spki, spki + length));
    OPENSSL_free(spki);
    EVP_PKEY_free(otherKey);
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other == *direct);
}

TEST_F(RSATest, WhatIsNotACertificateIsAnError) {
    // The inputs fail at different depths: no data, plain text, a DER certificate cut in half, and
    // a well-formed PEM frame whose content is just three zero bytes.
    const Data inputs[] = {
        Data{},
        platform::dataFromString("not a certificate"),
        Data(certificateDER.begin(), certificateDER.begin() + long(certificateDER.size() / 2)),
        platform::dataFromString("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
    };
    for (const Data& input : inputs) {
        Error e;
        EXPECT_FALSE(platform::Certificate::createWithData(input, &e)) << input.size();
        EXPECT_EQ(e.domain, platform::kCryptoErrorDomain);
        EXPECT_FALSE(PublicKey::createWithCertificateData(input));
        EXPECT_FALSE(PublicKey::createWithKeyData(input));
    }
}

TEST(SecureRandom, GivesFreshBytesAndUnbiasedBoundedNumbers) {
    auto a = SecureRandom::bytes(32);
    auto b = SecureRandom::bytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    // Asking for no bytes succeeds with empty data, which is different from the empty result of a
    // failure.
    EXPECT_EQ(SecureRandom::bytes(0), Data{});

    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        uint32_t r = SecureRandom::uniform(10);
        ASSERT_LT(r, 10u);
        seen.insert(r);
    }
    // With 2000 draws the chance of missing one of the ten values is far too small to matter, so a
    // gap means the range is not fully covered.
    EXPECT_EQ(seen.size(), 10u);
    // A bound of 0 leaves no valid number, and the call answers 0 for it. A bound of 1 leaves only
    // 0.
    EXPECT_EQ(SecureRandom::uniform(0), 0u);
    EXPECT_EQ(SecureRandom::uniform(1), 0u);
}

TEST(UUID, RandomVersion4InUpperCaseText) {
    // The fixed 4 opens the third group as the version, and the fourth group must start with 8, 9,
    // A or B, the variant bits.
    const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        std::string text = UUID().UUIDString();
        ASSERT_TRUE(std::regex_match(text, form)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 500u);
}

TEST(UUID, ParsesItsTextInEitherCase) {
    auto parsed = UUID::fromString("a3c1f0d2-5b7e-4e19-8d2a-9c41b07e36f5");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->UUIDString(), "A3C1F0D2-5B7E-4E19-8D2A-9C41B07E36F5");
    // The bytes follow the order of the text: "a3" comes first and "f5" last.
    EXPECT_EQ(parsed->bytes()[0], 0xa3);
    EXPECT_EQ(parsed->bytes()[15], 0xf5);
    EXPECT_EQ(UUID::fromString(parsed->UUIDString()), parsed);
    UUID fresh;
    EXPECT_EQ(UUID::fromString(fresh.UUIDString()), fresh);

    // One digit short, one too many, a hyphen moved to the end, a letter that is not hex, braces
    // and a space for a hyphen. The last four keep the right length of 36, so a length check alone
    // would let them through.
    for (const char* bad : {"", "A3C1F0D2-5B7E-4E19-8D2A-9C41B07E36F", "A3C1F0D2-5B7E-4E19-8D2A-9C41B07E36F5A",
                            "A3C1F0D25B7E-4E19-8D2A-9C41B07E36F5-", "G3C1F0D2-5B7E-4E19-8D2A-9C41B07E36F5",
                            "{3C1F0D2-5B7E-4E19-8D2A-9C41B07E36F}", "A3C1F0D2 5B7E-4E19-8D2A-9C41B07E36F5"}) {
        EXPECT_FALSE(UUID::fromString(bad)) << bad;
    }
}

}  // namespace
