// Certificates for the development servers' HTTPS listeners, made at run time
// with OpenSSL: a development certificate authority and a server certificate
// it signs for "localhost", 127.0.0.1 and ::1. A client that adds the
// authority to its trust anchors (platform/net/ServerTrust.h,
// setAdditionalSystemAnchors) accepts the server. Keys are EC P-256, valid
// from a day ago for ten years; every call makes new keys.
//
// Thread-safe: no shared state.
#pragma once

#include <optional>
#include <string>

namespace devserver {

struct DevCertificates {
    std::string authorityPEM;    // the authority's certificate: trust this one
    std::string certificatePEM;  // the server's certificate, signed by the authority
    std::string keyPEM;          // the server's private key (PKCS#8, unencrypted)

    // A fresh set; nullopt with the reason when OpenSSL refuses a step.
    static std::optional<DevCertificates> generate(std::string* error = nullptr);
    // A fresh set whose authority this process's platform trusts from now on
    // (its additional anchors are replaced), for clients of an in-process
    // server; nullopt with the reason when the set cannot be made.
    static std::optional<DevCertificates> generateTrusted(std::string* error = nullptr);
};

// The key pair with which the Finch SDK encrypts its device fingerprint: an
// RSA key and a self-signed certificate of its public half, DER, as the SDK
// reads it from its bundle ("FinchSDK.bundle/others/mfp.cer"). The server
// decrypts with the private key. Every call makes a new key.
struct FingerprintKey {
    std::string privateKeyPEM;   // PKCS#8, unencrypted
    std::string certificateDER;  // the certificate's bytes

    // A fresh key of `bits` bits; nullopt with the reason when OpenSSL refuses.
    static std::optional<FingerprintKey> generate(int bits = 1024, std::string* error = nullptr);
};

}  // namespace devserver
