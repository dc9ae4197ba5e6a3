/*
 * Makes X.509 certificates and private keys in memory with OpenSSL and returns them as PEM text or
 * DER bytes; nothing is written to disk. The generators share one builder, makeCertificate, which
 * signs either with an issuer's key or with the certificate's own. The helpers report trouble by
 * throwing Failure through check(), the smart pointers release what was built so far, and the
 * generators turn the exception into nullopt and a message naming the step. An authority has to
 * exist before the certificate it signs, because its subject name, key identifier and private key
 * go into that certificate.
 */
#include "tools/devserver/DevCertificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>

#include "platform/core/Data.h"
#include "platform/net/ServerTrust.h"

namespace devserver {

namespace {

// One deleter serves every OpenSSL type used here; the pointer's type selects the matching free
// function.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

// The first step that failed, for the caller's message.
struct Failure {
    // Only the pointer is kept, so a step has to be a string literal or other text that outlives
    // the throw.
    const char* step;
};

// Throws rather than returns, so a failure deep in makeCertificate or pemText ends the whole
// generation at once.
void check(bool ok, const char* step) {
    if (!ok) throw Failure{step};
}

KeyPtr newKey() {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// `value` is in the syntax of OpenSSL's configuration files, such as "critical,CA:TRUE".
// X509_add_ext puts a copy at the end (-1) of the certificate's list, so `ext` still owns its
// object and frees it.
void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
    check(ext != nullptr, "certificate extension");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "certificate extension");
}

// A certificate for `key`, signed by the issuer (by itself without one).
CertPtr makeCertificate(const char* commonName, bool authority, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "X509_new");
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "certificate version");
    std::unique_ptr<BIGNUM, Free> serial(BN_new());
    // The top bit is set, so the serial number is 64 bits long and cannot be zero. Randomness
    // keeps certificates of different runs apart although their issuer names are the same.
    check(serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1, "serial number");
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial number");
    const long day = 24 * 60 * 60;
    // Both times are offsets in seconds from now. The longer one, 3650 * 86400 = 315360000, fits
    // even a 32-bit long. Starting a day back lets a client whose clock runs somewhat behind
    // accept the certificate.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -day) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650 * day) != nullptr,
          "validity");
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Each entry is appended as a name component of its own; the first -1 makes OpenSSL measure
    // the text itself.
    for (const auto& [field, value] : {std::pair{"O", "Tovaran Development"}, std::pair{"CN", commonName}}) {
        check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value),
                                         -1, -1, 0) == 1,
              "subject name");
    }
    // Without an issuer the subject doubles as the issuer name, so this has to follow the loop
    // that fills it.
    check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer name");
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    // The subject identifier is a hash of the public key, so the key must be set by now. It also
    // precedes the authority identifier, which for a self-signed certificate refers back to this
    // same certificate.
    addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    if (authority) {
        addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
        // Clients compare the host they connect to with these names; an address or host name
        // missing here would fail that check.
        addExtension(cert.get(), &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    }
    // Signing comes last because the signature covers all fields and extensions set above.
    // X509_sign returns the signature's size, hence the test for a positive number rather than 1.
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signature");
    return cert;
}

// Runs one of OpenSSL's PEM writers against a memory buffer. The buffer's bytes belong to the BIO,
// so they are copied into the string before it is freed.
std::string pemText(const std::function<int(BIO*)>& write, const char* step) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    check(bio && write(bio.get()) == 1, step);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(size));
}

}  // namespace

std::optional<DevCertificates> DevCertificates::generate(std::string* error) {
    try {
        KeyPtr authorityKey = newKey();
        CertPtr authority = makeCertificate("Tovaran Development CA", true, authorityKey.get(), nullptr, nullptr);
        KeyPtr serverKey = newKey();
        CertPtr server = makeCertificate("localhost", false, serverKey.get(), authority.get(), authorityKey.get());
        DevCertificates out;
        out.authorityPEM = pemText([&](BIO* b) { return PEM_write_bio_X509(b, authority.get()); }, "authority PEM");
        out.certificatePEM = pemText([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); }, "certificate PEM");
        out.keyPEM = pemText(
            [&](BIO* b) { return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr); },
            "key PEM");
        return out;
    } catch (const Failure& failure) {
        // What OpenSSL queued about the failed step is not for later callers.
        ERR_clear_error();
        if (error) *error = std::string("development certificates: ") + failure.step + " failed";
        return std::nullopt;
    }
}

std::optional<FingerprintKey> FingerprintKey::generate(int bits, std::string* error) {
    try {
        // The function is variadic and reads the RSA size as a size_t, so the cast is needed: a
        // plain int would not match what it takes from the arguments.
        KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
        check(key != nullptr, "RSA key generation");
        CertPtr cert = makeCertificate("Finch Fingerprint Development", true, key.get(), nullptr, nullptr);
        FingerprintKey out;
        out.privateKeyPEM = pemText(
            [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); },
            "key PEM");
        // Given a null pointer, i2d_X509 allocates the output itself, which is why the buffer goes
        // back through OPENSSL_free after the copy.
        unsigned char* der = nullptr;
        const int length = i2d_X509(cert.get(), &der);
        check(length > 0, "certificate DER");
        out.certificateDER.assign(reinterpret_cast<const char*>(der), size_t(length));
        OPENSSL_free(der);
        return out;
    } catch (const Failure& failure) {
        ERR_clear_error();
        if (error) *error = std::string("fingerprint key: ") + failure.step + " failed";
        return std::nullopt;
    }
}

// The trust anchors are touched only once a full set exists, so a failed call leaves them as they
// were.
std::optional<DevCertificates> DevCertificates::generateTrusted(std::string* error) {
    auto certificates = generate(error);
    if (!certificates) return std::nullopt;
    const platform::Data authority(certificates->authorityPEM.begin(), certificates->authorityPEM.end());
    platform::ServerTrust::setAdditionalSystemAnchors({platform::Certificate::createWithData(authority)});
    return certificates;
}

}  // namespace devserver
