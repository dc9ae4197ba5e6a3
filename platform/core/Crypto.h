// Digests, the AES block cipher, RSA public-key encryption with a
// certificate's key, secure random numbers and UUIDs, on OpenSSL.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Data.h"
#include "platform/core/Error.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace platform {

// Error domain of the cipher and key operations; the codes are the
// CipherStatus values below.
inline constexpr const char* kCryptoErrorDomain = "CryptoErrorDomain";

namespace CipherStatus {
inline constexpr int64_t Success = 0;
inline constexpr int64_t ParamError = -4300;      // bad key, IV or input size
inline constexpr int64_t BufferTooSmall = -4301;
inline constexpr int64_t MemoryFailure = -4302;
inline constexpr int64_t AlignmentError = -4303;  // cipher text not a whole number of blocks
inline constexpr int64_t DecodeError = -4304;     // wrong key or damaged data: the padding doesn't check
inline constexpr int64_t Unimplemented = -4305;
}  // namespace CipherStatus

class Digest {
public:
    static constexpr size_t kMD5Length = 16;
    static constexpr size_t kSHA1Length = 20;
    static constexpr size_t kSHA256Length = 32;

    static Data md5(const Data& bytes);
    static Data md5(std::string_view bytes);
    static Data sha1(const Data& bytes);
    static Data sha1(std::string_view bytes);
    static Data sha256(const Data& bytes);
    static Data sha256(std::string_view bytes);

    // Digests written as two hexadecimal digits per byte ("%02x"; upper case
    // on request), e.g. the 32 digits of an MD5.
    static std::string hexString(const Data& digest, bool upperCase = false);
    static std::string md5Hex(std::string_view bytes) { return hexString(md5(bytes)); }
    static std::string sha1Hex(std::string_view bytes) { return hexString(sha1(bytes)); }
};

class Cipher {
public:
    static constexpr size_t kAESBlockSize = 16;
    static constexpr size_t kAES128KeySize = 16;

    // AES-128 in CBC mode with PKCS#7 padding, in one step. The key has 16
    // bytes; the IV 16 bytes, or none for an IV of zeros. The cipher text is
    // the plain text's length rounded up to the next multiple of 16 (a whole
    // block of padding when it already is one). Decryption of damaged data or
    // with the wrong key fails with DecodeError.
    static std::optional<Data> aes128CBCEncrypt(const Data& plain, const Data& key, const Data& iv = {},
                                                Error* error = nullptr);
    static std::optional<Data> aes128CBCDecrypt(const Data& cipherText, const Data& key, const Data& iv = {},
                                                Error* error = nullptr);
};

class PublicKey;

// An X.509 certificate.
class Certificate {
public:
    // From DER bytes or PEM text; nullptr when it isn't a certificate.
    static std::shared_ptr<Certificate> createWithData(const Data& derOrPem, Error* error = nullptr);
    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // The DER encoding.
    Data data() const;
    // The subject's common name (or the whole subject when it has none).
    std::string subjectSummary() const;
    std::shared_ptr<PublicKey> publicKey(Error* error = nullptr) const;

private:
    explicit Certificate(X509* x509) : x509_(x509) {}
    X509* x509_;
};

// An RSA public key.
class PublicKey {
public:
    // The key of a certificate given as DER bytes or PEM text.
    static std::shared_ptr<PublicKey> createWithCertificateData(const Data& derOrPem, Error* error = nullptr);
    // The key in a DER-encoded SubjectPublicKeyInfo or PEM "PUBLIC KEY" text.
    static std::shared_ptr<PublicKey> createWithKeyData(const Data& derOrPem, Error* error = nullptr);
    ~PublicKey();
    PublicKey(const PublicKey&) = delete;
    PublicKey& operator=(const PublicKey&) = delete;

    // Bytes of one encrypted block: the modulus size (128 for a 1024-bit key).
    size_t blockSize() const;
    // The largest plain text one PKCS#1 v1.5 block holds: blockSize() - 11.
    size_t maxPlainTextSize() const { return blockSize() > 11 ? blockSize() - 11 : 0; }

    // Encrypts one block with PKCS#1 v1.5 padding; the plain text may not be
    // longer than maxPlainTextSize() (ParamError).
    std::optional<Data> encrypt(const Data& plain, Error* error = nullptr) const;
    // Encrypts text of any length: cut into chunks of chunkSize bytes (the last
    // one shorter; 0 means maxPlainTextSize()), each encrypted into one block,
    // the blocks joined. Empty plain text gives no blocks.
    std::optional<Data> encryptInChunks(const Data& plain, size_t chunkSize = 0, Error* error = nullptr) const;

    // The DER-encoded SubjectPublicKeyInfo.
    Data data() const;
    bool operator==(const PublicKey& other) const;

private:
    explicit PublicKey(EVP_PKEY* key) : key_(key) {}
    friend class Certificate;
    EVP_PKEY* key_;
};

class SecureRandom {
public:
    // Bytes from the system's cryptographic random source.
    static std::optional<Data> bytes(size_t count, Error* error = nullptr);
    static bool fill(uint8_t* buffer, size_t count);
    static uint32_t uint32();
    // Uniform in [0, upperBound), without modulo bias; 0 for a bound of 0.
    static uint32_t uniform(uint32_t upperBound);
};

// A universally unique identifier.
class UUID {
public:
    using Bytes = std::array<uint8_t, 16>;

    // A new random (version 4) identifier.
    UUID();
    explicit UUID(const Bytes& bytes) : bytes_(bytes) {}
    // From the 36-character text "A3C1F0D2-5B7E-4E19-8D2A-9C41B07E36F5"
    // (either case); nullopt for anything else.
    static std::optional<UUID> fromString(std::string_view text);

    // The text form: upper-case hexadecimal, 8-4-4-4-12.
    std::string UUIDString() const;
    const Bytes& bytes() const { return bytes_; }

    bool operator==(const UUID&) const = default;
    auto operator<=>(const UUID&) const = default;

private:
    Bytes bytes_{};
};

}  // namespace platform
