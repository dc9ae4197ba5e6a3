/*
 * Wraps OpenSSL for digests, AES-128 in CBC mode, X.509 certificates and RSA encryption, and draws
 * random numbers and UUIDs from its generator. Certificate bytes become a Certificate, which hands
 * out a PublicKey that encrypts; both release their OpenSSL object when destroyed. Failures
 * described by an Error pass through fail(), which also empties the thread's OpenSSL error queue,
 * while digests and the DER exports report failure by an empty result.
 */
#include "platform/core/Crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <limits>
#include <random>

#include "platform/core/Text.h"

namespace platform {

namespace {

// OpenSSL frees its tables (providers, algorithms, locks) from an exit handler
// of its own unless its first initialisation in the process says not to. Pool
// workers hash and the network thread hand-shakes until the process has ended,
// so the tables stay, like every object of the process's lifetime. The call
// sits in the program's pre-initialisation array, which runs before the
// initialisers of the shared libraries, some of which (the HTTP server
// library's) initialise OpenSSL themselves: so it is the first.
void keepCryptoLibraryForTheProcess() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }
// The loader calls the pointers in this section, which the linker accepts only in an executable,
// not in a shared library. Nothing else refers to the variable, so `used` keeps the compiler from
// dropping it.
[[gnu::used, gnu::section(".preinit_array")]] void (*keepCryptoLibrary)() = keepCryptoLibraryForTheProcess;

// The false it returns suits bool functions; callers with an optional or pointer result ignore it
// and return their own empty value.
bool fail(Error* error, int64_t status, std::string description) {
    // Leave no OpenSSL error behind for the next caller to trip over.
    ERR_clear_error();
    if (error) *error = Error::make(kCryptoErrorDomain, status, std::move(description));
    return false;
}

// The buffer starts at the algorithm's size (16 bytes for MD5, 20 for SHA-1, 32 for SHA-256). An
// empty result means the hash failed, since hashing empty input still gives a full digest.
Data digest(const EVP_MD* md, const uint8_t* bytes, size_t size) {
    Data out(size_t(EVP_MD_get_size(md)));
    unsigned int length = 0;
    if (EVP_Digest(bytes, size, out.data(), &length, md, nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    out.resize(length);
    return out;
}

const uint8_t* bytesOf(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct KeyContextDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BIODeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Both directions share this path and differ only in the flag given to OpenSSL and the alignment
// check. OpenSSL's default PKCS#7 padding stays on, so encryption always adds 1 to 16 bytes: 5
// bytes become 16, and 16 become 32.
std::optional<Data> aes128CBC(bool encrypt, const Data& input, const Data& key, const Data& iv, Error* error) {
    if (key.size() != Cipher::kAES128KeySize) {
        fail(error, CipherStatus::ParamError, "The key must have 16 bytes.");
        return std::nullopt;
    }
    if (!iv.empty() && iv.size() != Cipher::kAESBlockSize) {
        fail(error, CipherStatus::ParamError, "The initialisation vector must have 16 bytes.");
        return std::nullopt;
    }
    // Empty cipher text passes this test but fails at the final step, because even an empty plain
    // text encrypts to one block of padding.
    if (!encrypt && input.size() % Cipher::kAESBlockSize != 0) {
        fail(error, CipherStatus::AlignmentError, "The cipher text is not a whole number of blocks.");
        return std::nullopt;
    }
    // OpenSSL takes lengths as int. Keeping one block below the limit lets the padded output
    // length fit as well.
    if (input.size() > size_t(std::numeric_limits<int>::max()) - Cipher::kAESBlockSize) {
        fail(error, CipherStatus::ParamError, "The input is too long.");
        return std::nullopt;
    }
    // An empty vector is replaced by a block of zeros, so text encrypted without one must also be
    // decrypted without one.
    const uint8_t zeros[Cipher::kAESBlockSize] = {};
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        fail(error, CipherStatus::MemoryFailure, "No cipher context.");
        return std::nullopt;
    }
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.empty() ? zeros : iv.data(),
                          encrypt ? 1 : 0) != 1) {
        fail(error, CipherStatus::ParamError, "The cipher could not be set up.");
        return std::nullopt;
    }
    // The extra block leaves room for the padding. Encrypting 20 bytes writes 16 in the update and
    // 16 in the final call, 32 in all, within the 36 reserved; the resize below then trims the
    // rest.
    Data out(input.size() + Cipher::kAESBlockSize);
    int written = 0;
    int finalWritten = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(), int(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &finalWritten) != 1) {
        // Only decryption can fail here: the last block's padding doesn't check.
        fail(error, CipherStatus::DecodeError, "The data could not be decrypted.");
        return std::nullopt;
    }
    out.resize(size_t(written) + size_t(finalWritten));
    return out;
}

// Tries DER first and PEM second. The caller owns the returned certificate; nullptr stands for
// empty, oversized or unreadable input.
X509* readCertificate(const Data& bytes) {
    if (bytes.empty() || bytes.size() > size_t(std::numeric_limits<int>::max())) return nullptr;
    // d2i_X509 moves the pointer it is given, so it gets a separate one and the PEM attempt can
    // start again from the first byte.
    const unsigned char* p = bytes.data();
    if (X509* cert = d2i_X509(nullptr, &p, long(bytes.size()))) return cert;
    ERR_clear_error();
    // The memory BIO reads the bytes in place without copying them, so they must stay valid until
    // it is freed.
    std::unique_ptr<BIO, BIODeleter> bio(BIO_new_mem_buf(bytes.data(), int(bytes.size())));
    X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    ERR_clear_error();
    return cert;
}

}  // namespace

// ---- Digest ----

Data Digest::md5(const Data& bytes) { return digest(EVP_md5(), bytes.data(), bytes.size()); }
Data Digest::md5(std::string_view bytes) { return digest(EVP_md5(), bytesOf(bytes), bytes.size()); }
Data Digest::sha1(const Data& bytes) { return digest(EVP_sha1(), bytes.data(), bytes.size()); }
Data Digest::sha1(std::string_view bytes) { return digest(EVP_sha1(), bytesOf(bytes), bytes.size()); }
Data Digest::sha256(const Data& bytes) { return digest(EVP_sha256(), bytes.data(), bytes.size()); }
Data Digest::sha256(std::string_view bytes) { return digest(EVP_sha256(), bytesOf(bytes), bytes.size()); }

std::string Digest::hexString(const Data& digest, bool upperCase) { return hexEncode(digest, upperCase); }

// ---- Cipher ----

std::optional<Data> Cipher::aes128CBCEncrypt(const Data& plain, const Data& key, const Data& iv, Error* error) {
    return aes128CBC(true, plain, key, iv, error);
}

std::optional<Data> Cipher::aes128CBCDecrypt(const Data& cipherText, const Data& key, const Data& iv,
                                             Error* error) {
    return aes128CBC(false, cipherText, key, iv, error);
}

// ---- Certificate ----

std::shared_ptr<Certificate> Certificate::createWithData(const Data& derOrPem, Error* error) {
    X509* cert = readCertificate(derOrPem);
    if (!cert) {
        fail(error, CipherStatus::DecodeError, "The data is not a certificate.");
        return nullptr;
    }
    // The object takes over the reference from readCertificate, and its destructor releases it.
    return std::shared_ptr<Certificate>(new Certificate(cert));
}

Certificate::~Certificate() { X509_free(x509_); }

Data Certificate::data() const {
    // The first call only measures; the second writes and moves p past the end, which is why
    // out.data() isn't passed directly. The result is DER even when the certificate was read from
    // PEM.
    int length = i2d_X509(x509_, nullptr);
    if (length <= 0) return {};
    Data out(size_t(length), 0);
    unsigned char* p = out.data();
    i2d_X509(x509_, &p);
    return out;
}

// Prefers the subject's common name, and falls back to the whole subject on one line when there is
// none or it can't be converted to UTF-8.
std::string Certificate::subjectSummary() const {
    X509_NAME* subject = X509_get_subject_name(x509_);
    if (!subject) return {};
    // Starting at -1 searches from the beginning, so the first common name wins if there are
    // several.
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index >= 0) {
        ASN1_STRING* text = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        unsigned char* utf8 = nullptr;
        // OpenSSL allocates the buffer here, so it has to be freed once copied. The length is used
        // because the text may contain zero bytes.
        int length = ASN1_STRING_to_UTF8(&utf8, text);
        if (length >= 0) {
            std::string out(reinterpret_cast<char*>(utf8), size_t(length));
            OPENSSL_free(utf8);
            return out;
        }
        ERR_clear_error();
    }
    // With a null buffer OpenSSL allocates the line itself, in a form such as "/C=DE/O=Example".
    char* line = X509_NAME_oneline(subject, nullptr, 0);
    std::string out = line ? line : "";
    OPENSSL_free(line);
    return out;
}

std::shared_ptr<PublicKey> Certificate::publicKey(Error* error) const {
    // X509_get_pubkey returns a reference of its own, so the PublicKey may outlive this
    // certificate.
    EVP_PKEY* key = X509_get_pubkey(x509_);
    if (!key) {
        fail(error, CipherStatus::DecodeError, "The certificate has no usable public key.");
        return nullptr;
    }
    return std::shared_ptr<PublicKey>(new PublicKey(key));
}

// ---- PublicKey ----

std::shared_ptr<PublicKey> PublicKey::createWithCertificateData(const Data& derOrPem, Error* error) {
    // Whichever step fails, reading the certificate or extracting its key, has filled in the
    // error.
    auto cert = Certificate::createWithData(derOrPem, error);
    return cert ? cert->publicKey(error) : nullptr;
}

std::shared_ptr<PublicKey> PublicKey::createWithKeyData(const Data& derOrPem, Error* error) {
    EVP_PKEY* key = nullptr;
    if (!derOrPem.empty() && derOrPem.size() <= size_t(std::numeric_limits<int>::max())) {
        const unsigned char* p = derOrPem.data();
        // Expects the SubjectPublicKeyInfo structure that data() writes, first as DER and then as
        // PEM. Empty or oversized input skips both attempts and ends in the error below.
        key = d2i_PUBKEY(nullptr, &p, long(derOrPem.size()));
        if (!key) {
            ERR_clear_error();
            std::unique_ptr<BIO, BIODeleter> bio(BIO_new_mem_buf(derOrPem.data(), int(derOrPem.size())));
            if (bio) key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
        }
    }
    if (!key) {
        fail(error, CipherStatus::DecodeError, "The data is not a public key.");
        return nullptr;
    }
    return std::shared_ptr<PublicKey>(new PublicKey(key));
}

PublicKey::~PublicKey() { EVP_PKEY_free(key_); }

// For an RSA key this is the modulus length in bytes, 256 for 2048 bits, and also the size of one
// encrypted block.
size_t PublicKey::blockSize() const {
    int size = EVP_PKEY_get_size(key_);
    return size > 0 ? size_t(size) : 0;
}

// Encrypts a single block. PKCS#1 v1.5 padding takes at least 11 bytes, so a 2048-bit key holds up
// to 245 bytes of plain text. The padding is random: the same input gives different output on
// every call.
std::optional<Data> PublicKey::encrypt(const Data& plain, Error* error) const {
    if (!EVP_PKEY_is_a(key_, "RSA")) {
        fail(error, CipherStatus::Unimplemented, "Only RSA keys encrypt.");
        return std::nullopt;
    }
    if (plain.size() > maxPlainTextSize()) {
        fail(error, CipherStatus::ParamError, "The plain text is longer than one block holds.");
        return std::nullopt;
    }
    std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
    size_t length = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plain.data(), plain.size()) != 1) {
        fail(error, CipherStatus::ParamError, "The key could not be used to encrypt.");
        return std::nullopt;
    }
    Data out(length);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plain.data(), plain.size()) != 1) {
        fail(error, CipherStatus::ParamError, "The data could not be encrypted.");
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// Output blocks have the key's size whatever the chunk size: with a 2048-bit key, 250 bytes in
// chunks of 100 are split 100, 100, 50 and give 3 x 256 = 768 bytes. A reader must therefore split
// by block size. Empty input gives empty output, and one failed chunk discards the whole result.
std::optional<Data> PublicKey::encryptInChunks(const Data& plain, size_t chunkSize, Error* error) const {
    if (chunkSize == 0) chunkSize = maxPlainTextSize();
    // Zero is tested again because the key's own maximum may be zero, and a zero step would keep
    // the loop below from advancing.
    if (chunkSize == 0 || chunkSize > maxPlainTextSize()) {
        fail(error, CipherStatus::ParamError, "The chunk size doesn't fit the key.");
        return std::nullopt;
    }
    Data out;
    for (size_t offset = 0; offset < plain.size(); offset += chunkSize) {
        size_t n = std::min(chunkSize, plain.size() - offset);
        auto block = encrypt(Data(plain.begin() + long(offset), plain.begin() + long(offset + n)), error);
        if (!block) return std::nullopt;
        out.insert(out.end(), block->begin(), block->end());
    }
    return out;
}

Data PublicKey::data() const {
    // Measures, then writes, as Certificate::data() does; the result is DER and can be passed to
    // createWithKeyData.
    int length = i2d_PUBKEY(key_, nullptr);
    if (length <= 0) return {};
    Data out(size_t(length), 0);
    unsigned char* p = out.data();
    i2d_PUBKEY(key_, &p);
    return out;
}

bool PublicKey::operator==(const PublicKey& other) const {
    // EVP_PKEY_eq gives negative values for keys of different types or ones it can't compare, so
    // only 1 counts as equal.
    bool equal = EVP_PKEY_eq(key_, other.key_) == 1;
    ERR_clear_error();
    return equal;
}

// ---- SecureRandom ----

bool SecureRandom::fill(uint8_t* buffer, size_t count) {
    while (count > 0) {
        // RAND_bytes takes an int count, so large requests go in pieces of at most 1 MiB. After a
        // failure the earlier pieces are already written, so the buffer must not be used.
        int n = int(std::min(count, size_t(1) << 20));
        if (RAND_bytes(buffer, n) != 1) {
            ERR_clear_error();
            return false;
        }
        buffer += n;
        count -= size_t(n);
    }
    return true;
}

std::optional<Data> SecureRandom::bytes(size_t count, Error* error) {
    Data out(count);
    if (!fill(out.data(), out.size())) {
        fail(error, CipherStatus::Unimplemented, "The random source failed.");
        return std::nullopt;
    }
    return out;
}

// Callers get no sign of a failed generator, as the fallback supplies the value instead.
uint32_t SecureRandom::uint32() {
    uint8_t b[4];
    if (!fill(b, sizeof b)) {
        // The system's source is the fallback when the library's fails.
        static thread_local std::random_device device;
        return device();
    }
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

uint32_t SecureRandom::uniform(uint32_t upperBound) {
    // Bounds 0 and 1 leave 0 as the only answer; returning here also avoids a remainder by zero.
    if (upperBound < 2) return 0;
    // Values below 2^32 mod upperBound would make the low results likelier.
    const uint32_t floor = uint32_t(-upperBound) % upperBound;
    for (;;) {
        uint32_t r = uint32();
        if (r >= floor) return r % upperBound;
    }
}

// ---- UUID ----

UUID::UUID() {
    // If the bulk fill fails, bytes are drawn one by one through uint32(), which has a fallback
    // source.
    if (!SecureRandom::fill(bytes_.data(), bytes_.size()))
        for (auto& b : bytes_) b = uint8_t(SecureRandom::uint32());
    // The masks keep the remaining random bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in
    // byte 8.
    bytes_[6] = uint8_t((bytes_[6] & 0x0f) | 0x40);  // version 4
    bytes_[8] = uint8_t((bytes_[8] & 0x3f) | 0x80);  // the RFC 4122 variant
}

// Accepts only the 36-character form with four dashes, in either letter case. Version and variant
// bits are not checked, so any 16 bytes can be read.
std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes bytes{};
    size_t out = 0;
    for (size_t i = 0; i < text.size();) {
        // The groups between dashes have 8, 4, 4, 4 and 12 digits, all even, so reading in pairs
        // lands exactly on each dash.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = nibble(text[i]);
        int lo = i + 1 < text.size() ? nibble(text[i + 1]) : -1;
        if (hi < 0 || lo < 0 || out >= bytes.size()) return std::nullopt;
        bytes[out++] = uint8_t(hi << 4 | lo);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::UUIDString() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < bytes_.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 fall at text positions 8, 13, 18 and 23, where
        // fromString expects them, so the text reads back to the same UUID.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kDigits[bytes_[i] >> 4];
        out += kDigits[bytes_[i] & 0x0f];
    }
    return out;
}

}  // namespace platform
