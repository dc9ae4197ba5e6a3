// Server trust: the certificate chain a TLS server presented, the policies to
// judge it by, and its evaluation against trusted anchor certificates.
//
// Evaluation builds a chain from the leaf (the first certificate) through the
// others to an anchor, on OpenSSL: the anchors are the system's certificate
// authorities plus the process's additional anchors, or exactly the anchor
// certificates set on the trust. An SSL policy with a host name also checks
// that the leaf was issued for that host (DNS name or IP address) and for
// server authentication.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Crypto.h"
#include "platform/core/Data.h"
#include "platform/core/Error.h"

namespace platform {

enum class TrustResultType : uint32_t {
    Invalid = 0,
    Proceed = 1,  // the user said to trust it (not produced here)
    Confirm = 2,
    Deny = 3,
    Unspecified = 4,  // trusted through the anchors
    RecoverableTrustFailure = 5,
    FatalTrustFailure = 6,
    OtherError = 7,
};

// Status codes (kOSStatusErrorDomain) of evaluation failures.
namespace TrustStatus {
inline constexpr int64_t Success = 0;
inline constexpr int64_t Param = -50;
inline constexpr int64_t InvalidCertificate = -67712;
}  // namespace TrustStatus

struct TrustPolicy {
    // Server authentication for a host (nullopt: any host).
    static TrustPolicy SSL(std::optional<std::string> hostname) { return TrustPolicy{true, std::move(hostname)}; }
    // A plain X.509 chain check.
    static TrustPolicy basicX509() { return TrustPolicy{false, std::nullopt}; }

    bool ssl = false;
    std::optional<std::string> hostname;
};

class ServerTrust {
public:
    // A trust for the chain (leaf first) under the policies. nullptr (with an
    // error) when there are no certificates.
    static std::shared_ptr<ServerTrust> create(std::vector<std::shared_ptr<Certificate>> certificates,
                                               std::vector<TrustPolicy> policies, Error* error = nullptr);
    // The same from DER certificates under an SSL policy for the host; nullptr
    // when a certificate does not parse.
    static std::shared_ptr<ServerTrust> createWithDERChain(const std::vector<Data>& chain,
                                                           std::optional<std::string> hostname);
    ServerTrust(const ServerTrust&) = delete;
    ServerTrust& operator=(const ServerTrust&) = delete;

    size_t certificateCount() const;
    std::shared_ptr<Certificate> certificateAtIndex(size_t index) const;
    std::vector<std::shared_ptr<Certificate>> certificates() const;

    std::vector<TrustPolicy> policies() const;
    void setPolicies(std::vector<TrustPolicy> policies);
    // Trusts exactly these anchors from now on (see setAnchorCertificatesOnly).
    void setAnchorCertificates(std::vector<std::shared_ptr<Certificate>> anchors);
    // With false, the anchors set are trusted besides the system's.
    void setAnchorCertificatesOnly(bool only);

    // Evaluates the trust: true when the evaluation could be made, with its
    // outcome in *result (Unspecified when trusted, RecoverableTrustFailure
    // when not). False, with an error, when it could not be made.
    bool evaluate(TrustResultType* result, Error* error = nullptr);
    // Whether the trust holds; the error says why not.
    bool evaluateWithError(Error* error = nullptr);
    // Whether an evaluation's result means the trust holds: Proceed and
    // Unspecified do, every other result doesn't.
    static bool isTrustedResult(TrustResultType result) {
        return result == TrustResultType::Proceed || result == TrustResultType::Unspecified;
    }
    // The leaf certificate's public key.
    std::shared_ptr<PublicKey> copyPublicKey() const;

    // Anchors every evaluation against the system's authorities also trusts,
    // for the whole process (a test's own certificate authority).
    static void setAdditionalSystemAnchors(std::vector<std::shared_ptr<Certificate>> anchors);
    static std::vector<std::shared_ptr<Certificate>> additionalSystemAnchors();

private:
    ServerTrust() = default;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Certificate>> certificates_;
    std::vector<TrustPolicy> policies_;
    std::vector<std::shared_ptr<Certificate>> anchors_;
    bool anchorsSet_ = false;
    bool anchorsOnly_ = true;
};

}  // namespace platform
