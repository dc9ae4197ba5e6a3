// Certificates for HTTPS tests, made at run time: a test certificate authority
// and certificates it signs, plus ones a client must refuse. Keys are EC P-256.
#pragma once

#include <filesystem>
#include <string>

#include "platform/core/Data.h"

namespace testsupport {

class TempDir;

// One certificate with its private key.
struct TestCertificate {
    std::string certificatePEM;
    platform::Data certificateDER;
    std::string keyPEM;  // PKCS#8, unencrypted
};

// Where writeTo() put the files of one certificate.
struct TestCertificateFiles {
    std::filesystem::path certificatePEM, certificateDER, keyPEM;
};

struct TestCertificates {
    // The test authority: self-signed, CA:TRUE. Trust this one in clients.
    TestCertificate ca;
    // Signed by `ca` for "localhost" with the alternative names DNS:localhost,
    // IP:127.0.0.1 and IP:::1. What TestServer::https() presents.
    TestCertificate server;
    // Self-signed with the same names as `server` but unrelated to `ca`.
    TestCertificate unrelated;
    // Signed by `ca` with the same names as `server`, but no longer valid.
    TestCertificate expired;
    // Signed by `ca`, valid, but for "wrong-host.invalid" only.
    TestCertificate wrongHost;
    // An intermediate authority signed by `ca` (CA:TRUE).
    TestCertificate intermediate;
    // Signed by `intermediate` with the same names as `server`: a server
    // presents it together with `intermediate` (TestServer(identity, chain)).
    TestCertificate chainedServer;
    // `chainedServer` renewed: another certificate on the same key.
    TestCertificate chainedServerRenewed;

    // A fresh set (new keys every time).
    static TestCertificates generate();
    // One set per process, made on first use; thread-safe.
    static const TestCertificates& shared();

    // Writes every certificate and key into `dir` as <name>.pem, <name>.der and
    // <name>-key.pem, with name one of ca, server, unrelated, expired, wrong-host,
    // intermediate, chained-server, chained-server-renewed.
    // Throws std::runtime_error when a file cannot be written.
    void writeTo(const std::filesystem::path& dir) const;
    void writeTo(const TempDir& dir) const;
    // The file names writeTo() uses for one certificate.
    static TestCertificateFiles files(const std::filesystem::path& dir, const std::string& name);
};

}  // namespace testsupport
