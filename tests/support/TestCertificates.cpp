/*
 * Builds a small set of X.509 certificates in memory with OpenSSL and can write them to disk.
 * generate() makes the keys, has makeCertificate() build and sign each certificate from a Profile,
 * and turns each pair into text and DER with encode(). Issuers come before what they sign: first
 * the authority, then its leaf certificates and the intermediate, then the chained pair. OpenSSL
 * objects live only while generate() runs; the result holds plain strings and bytes. OpenSSL
 * failures surface as std::runtime_error through fail().
 */
#include "tests/support/TestCertificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"

namespace testsupport {

namespace {

// One deleter for the OpenSSL types used here; the overload is picked by pointer type, so a thrown
// error still frees what was made so far.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test certificates: ") + what); }

// Only for OpenSSL calls that report success as exactly 1. Those that return a pointer or a length
// are tested where they are called.
void check(int ok, const char* what) {
    if (ok != 1) fail(what);
}

KeyPtr newKey() {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) fail("key generation");
    return key;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // The data still belongs to the BIO, so it is copied out before the caller frees it.
    return std::string(data, static_cast<size_t>(size));
}

std::unique_ptr<BIO, Free> memoryBIO() {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    if (!bio) fail("BIO_new");
    return bio;
}

// What distinguishes the certificates we make.
struct Profile {
    std::string commonName{};
    std::string altNames{};   // subjectAltName value, or empty
    bool authority = false;   // CA:TRUE and may sign certificates
    long notBeforeDays = -1;  // relative to now
    long notAfterDays = 3650;
};

// Parses `value` in the syntax of OpenSSL configuration files, for example "critical,CA:TRUE".
// X509_add_ext stores a copy, so the parsed extension is freed here; -1 appends it after the
// earlier ones.
void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str()));
    if (!ext) fail("certificate extension");
    check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

// Makes a certificate for `key`; signed by the issuer, or by itself when
// there is none.
CertPtr makeCertificate(const Profile& profile, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
    CertPtr cert(X509_new());
    if (!cert) fail("X509_new");
    check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");

    std::unique_ptr<BIGNUM, Free> serial(BN_new());
    if (!serial) fail("BN_new");
    // The top bit is forced to 1, so the serial is never zero and is always 64 bits long. Being
    // random, it also tells apart two certificates with the same issuer, subject and key.
    check(BN_rand(serial.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY), "BN_rand");
    // Writes into the serial number the certificate already owns, so the returned pointer must not
    // be freed.
    if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) fail("serial number");

    const long day = 24 * 60 * 60;
    // Offsets are in seconds from now: -30 and -1 days become -2592000 and -86400, a period that
    // ended yesterday. The default start of -1 day leaves room for a clock that runs a little
    // behind.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), profile.notBeforeDays * day) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), profile.notAfterDays * day)) {
        fail("validity");
    }

    // This points into the certificate, so addName edits the subject in place.
    X509_NAME* name = X509_get_subject_name(cert.get());
    auto addName = [&](const char* field, const std::string& value) {
        check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0),
              "subject name");
    };
    addName("O", "Tovaran Test");
    addName("CN", profile.commonName);
    // The issuer name is copied, so a self-signed certificate must have its complete subject by
    // now.
    check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name), "issuer name");
    check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");

    X509V3_CTX ctx;
    // The extensions below take data from these two certificates: the subject's public key, which
    // must already be set, and the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    // Must come before the authority key identifier: a self-signed certificate is its own issuer,
    // and that extension looks up the subject key identifier.
    addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    if (profile.authority) {
        addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
        // Without keyCertSign, verifiers refuse certificates signed with this key.
        addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    }
    addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    if (!profile.altNames.empty()) addExtension(cert.get(), &ctx, NID_subject_alt_name, profile.altNames);

    // Signing comes last because the signature covers everything set above. X509_sign returns the
    // signature's length, not 1, so check() doesn't fit.
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) fail("X509_sign");
    return cert;
}

TestCertificate encode(X509* cert, EVP_PKEY* key) {
    TestCertificate out;
    auto certBIO = memoryBIO();
    check(PEM_write_bio_X509(certBIO.get(), cert), "PEM_write_bio_X509");
    out.certificatePEM = bioText(certBIO.get());

    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free.
    int length = i2d_X509(cert, &der);
    if (length <= 0) fail("i2d_X509");
    out.certificateDER.assign(der, der + length);
    OPENSSL_free(der);

    auto keyBIO = memoryBIO();
    check(PEM_write_bio_PrivateKey(keyBIO.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "PEM_write_bio_PrivateKey");
    out.keyPEM = bioText(keyBIO.get());
    return out;
}

void writeFile(const std::filesystem::path& path, const void* data, size_t size) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // A failed open or write leaves the stream in a failed state, so this one test catches those
    // as well as a failed flush.
    if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

TestCertificates TestCertificates::generate() {
    // OpenSSL's list syntax is type:value, so "IP:::1" is the type IP followed by the address ::1.
    const std::string localNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
    TestCertificates out;

    KeyPtr caKey = newKey();
    CertPtr caCert =
        makeCertificate({.commonName = "Tovaran Test CA", .authority = true}, caKey.get(), nullptr, nullptr);
    out.ca = encode(caCert.get(), caKey.get());

    // Gives every certificate a key of its own; caCert and caKey are borrowed and must outlive the
    // calls.
    auto signedByCA = [&](const Profile& profile) {
        KeyPtr key = newKey();
        CertPtr cert = makeCertificate(profile, key.get(), caCert.get(), caKey.get());
        return encode(cert.get(), key.get());
    };
    out.server = signedByCA({.commonName = "localhost", .altNames = localNames});
    out.expired =
        signedByCA({.commonName = "localhost", .altNames = localNames, .notBeforeDays = -30, .notAfterDays = -1});
    out.wrongHost = signedByCA({.commonName = "wrong-host.invalid", .altNames = "DNS:wrong-host.invalid"});

    KeyPtr intermediateKey = newKey();
    CertPtr intermediate = makeCertificate({.commonName = "Tovaran Test Intermediate CA", .authority = true},
                                           intermediateKey.get(), caCert.get(), caKey.get());
    out.intermediate = encode(intermediate.get(), intermediateKey.get());
    KeyPtr chainedKey = newKey();
    // Both rounds use the same key and profile, so the renewed certificate keeps its public key
    // while its serial and signature are new.
    for (TestCertificate* chained : {&out.chainedServer, &out.chainedServerRenewed}) {
        CertPtr cert = makeCertificate({.commonName = "localhost", .altNames = localNames}, chainedKey.get(),
                                       intermediate.get(), intermediateKey.get());
        *chained = encode(cert.get(), chainedKey.get());
    }

    // Self-signed, its own authority: trusting this certificate alone is enough.
    KeyPtr otherKey = newKey();
    CertPtr other = makeCertificate({.commonName = "localhost", .altNames = localNames, .authority = true},
                                    otherKey.get(), nullptr, nullptr);
    out.unrelated = encode(other.get(), otherKey.get());
    return out;
}

const TestCertificates& TestCertificates::shared() {
    // C++ runs this initialisation once even when threads race for it. If generate() throws, the
    // next call tries again.
    static const TestCertificates certificates = generate();
    return certificates;
}

TestCertificateFiles TestCertificates::files(const std::filesystem::path& dir, const std::string& name) {
    return {dir / (name + ".pem"), dir / (name + ".der"), dir / (name + "-key.pem")};
}

// `dir` must already exist, since opening a file doesn't create directories. Files of the same
// name are overwritten.
void TestCertificates::writeTo(const std::filesystem::path& dir) const {
    // A certificate added to the struct is written only if it is listed here too.
    const std::pair<const char*, const TestCertificate*> all[] = {
        {"ca", &ca},
        {"server", &server},
        {"unrelated", &unrelated},
        {"expired", &expired},
        {"wrong-host", &wrongHost},
        {"intermediate", &intermediate},
        {"chained-server", &chainedServer},
        {"chained-server-renewed", &chainedServerRenewed}};
    for (const auto& [name, cert] : all) {
        // Taking the paths from files() keeps what is written in step with what callers look up.
        TestCertificateFiles paths = files(dir, name);
        writeFile(paths.certificatePEM, cert->certificatePEM.data(), cert->certificatePEM.size());
        writeFile(paths.certificateDER, cert->certificateDER.data(), cert->certificateDER.size());
        writeFile(paths.keyPEM, cert->keyPEM.data(), cert->keyPEM.size());
    }
}

void TestCertificates::writeTo(const TempDir& dir) const { writeTo(dir.path()); }

}  // namespace testsupport
