// An RSA key pair and a self-signed DER certificate made at test time, with
// the private half's decryption, for the tests of the device fingerprint's
// encryption. Nothing of the SDK is used here: blocks are decrypted by
// OpenSSL directly.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/core/Data.h"

namespace fntest {

class TestRSAKey {
public:
    // A fresh key of `bits` bits and a certificate of it, valid for an hour.
    explicit TestRSAKey(size_t bits) : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits), EVP_PKEY_free) {
        if (!key_) throw std::runtime_error("RSA key generation failed");
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
        X509_set_pubkey(cert.get(), key_.get());
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Finch Fingerprint Test"), -1, -1, 0);
        X509_set_issuer_name(cert.get(), name);
        if (X509_sign(cert.get(), key_.get(), EVP_sha256()) <= 0) throw std::runtime_error("X509_sign failed");

        unsigned char* der = nullptr;
        const int length = i2d_X509(cert.get(), &der);
        if (length <= 0) throw std::runtime_error("i2d_X509 failed");
        certificateDER.assign(der, der + length);
        OPENSSL_free(der);

        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
        char* pem = nullptr;
        const long pemLength = BIO_get_mem_data(bio.get(), &pem);
        privateKeyPEM.assign(pem, size_t(pemLength));
        bio.reset(BIO_new(BIO_s_mem()));
        PEM_write_bio_X509(bio.get(), cert.get());
        const long certificateLength = BIO_get_mem_data(bio.get(), &pem);
        certificatePEM.assign(pem, pem + certificateLength);
    }

    size_t blockSize() const { return size_t(EVP_PKEY_get_size(key_.get())); }

    // One PKCS #1 v1.5 block decrypted; none when it does not decrypt.
    std::optional<platform::Data> decryptBlock(const platform::Data& block) const {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
        if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
            return std::nullopt;
        size_t length = 0;
        if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, block.data(), block.size()) != 1) return std::nullopt;
        platform::Data out(length);
        if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, block.data(), block.size()) != 1) return std::nullopt;
        out.resize(length);
        return out;
    }

    platform::Data certificateDER;
    platform::Data certificatePEM;
    std::string privateKeyPEM;

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// The test keys of 1024 and 2048 bits, made once for the program.
inline const TestRSAKey& key1024() {
    static const TestRSAKey key(1024);
    return key;
}
inline const TestRSAKey& key2048() {
    static const TestRSAKey key(2048);
    return key;
}

}  // namespace fntest
