// RLSecurityPolicy decides whether to trust the server of a TLS connection.
//
// The request operation and the session manager hand it the server trust of
// an authentication challenge and the challenge's host; it answers true
// (answer the challenge with a credential for that trust) or false (cancel
// it). Three pinning modes:
//   - None: the platform's ordinary trust evaluation (system anchors and the
//     device's added anchors).
//   - PublicKey: the server's certificates must carry pinned public keys.
//   - Certificate: the server's chain must reach a pinned certificate, and,
//     while validatesCertificateChain is on, consist of pinned certificates
//     only.
// By default the pinned certificates are the ".cer" files of the app bundle.
//
// Failures are never reported: every failure of the platform's certificate
// and trust calls makes the answer false (mode None with
// allowInvalidCertificates answers true without evaluating anything).
//
// Threads: the settings are set on one thread before the policy is used;
// evaluateServerTrust may then run on any thread, several at once. The pinned
// certificates and their keys are guarded and may be replaced at any time.
//
// Archiving: secure keyed coding under the property names (the keys are
// derived and made again on decoding). copy() carries every setting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Crypto.h"
#include "platform/core/Data.h"
#include "platform/core/KeyedArchive.h"
#include "platform/net/ServerTrust.h"

namespace relay {

// An unsigned integer: values other than these can be set (and decoded), and
// are refused by every evaluation.
enum class RLSSLPinningMode : uint64_t {
    None = 0,
    PublicKey = 1,
    Certificate = 2,
};

class RLSecurityPolicy : public platform::Coding {
public:
    using CertificateList = std::vector<platform::Data>;
    using PublicKeyList = std::vector<std::shared_ptr<platform::PublicKey>>;
    // Told after a change of an observed key path (see addObserverForKeyPath).
    using KeyPathObserver = std::function<void(const RLSecurityPolicy& policy, std::string_view keyPath)>;

    // Key paths of the properties.
    static constexpr std::string_view kPinnedCertificatesKey = "pinnedCertificates";
    static constexpr std::string_view kPinnedPublicKeysKey = "pinnedPublicKeys";

    // validatesCertificateChain and validatesDomainName on, everything else off.
    RLSecurityPolicy() = default;
    ~RLSecurityPolicy() override = default;
    RLSecurityPolicy(const RLSecurityPolicy&) = delete;
    RLSecurityPolicy& operator=(const RLSecurityPolicy&) = delete;

    // The DER bytes of every resource of type "cer" in the folder "." of the
    // main bundle, in the order the bundle lists them; read once per process.
    // Files that can't be read contribute nothing.
    static const CertificateList& defaultPinnedCertificates();
    // A policy of mode None without pinned certificates.
    static std::shared_ptr<RLSecurityPolicy> defaultPolicy();
    // A policy of that mode pinning defaultPinnedCertificates().
    static std::shared_ptr<RLSecurityPolicy> policyWithPinningMode(RLSSLPinningMode pinningMode);

    RLSSLPinningMode SSLPinningMode = RLSSLPinningMode::None;
    // In the pinning modes: every certificate of the server's chain must be
    // pinned (Certificate) or carry a pinned key (PublicKey); off, the leaf's
    // key (PublicKey) or reaching a pinned anchor (Certificate) is enough.
    bool validatesCertificateChain = true;
    // Trusts servers whose trust doesn't evaluate as valid: at once in mode
    // None, after the pin checks in the pinning modes.
    bool allowInvalidCertificates = false;
    // Evaluates with the SSL server policy for the challenge's host; off, with
    // the basic X.509 policy.
    bool validatesDomainName = true;

    // Certificates as DER bytes; nullopt for none.
    std::optional<CertificateList> pinnedCertificates() const;
    // Stores them and makes pinnedPublicKeys again: the keys of the
    // certificates that yield one, in order; nullopt with no certificates.
    // Observers of both key paths are told.
    void setPinnedCertificates(std::optional<CertificateList> pinnedCertificates);
    std::optional<PublicKeyList> pinnedPublicKeys() const;

    // Whether to trust the server, without a host to check.
    bool evaluateServerTrust(const std::shared_ptr<platform::ServerTrust>& serverTrust);
    // Whether to trust the server of `domain`. Replaces the trust's policies
    // (and, in mode Certificate, its anchors) as it evaluates.
    bool evaluateServerTrust(const std::shared_ptr<platform::ServerTrust>& serverTrust,
                             const std::optional<std::string>& forDomain);

    // The key paths whose changes are changes of `keyPath` too:
    // "pinnedPublicKeys" depends on "pinnedCertificates".
    static std::vector<std::string_view> keyPathsForValuesAffectingValueForKey(std::string_view keyPath);
    // Observes a key path; returns a token for removeObserver. Observers are
    // called on the thread that made the change, after it.
    uint64_t addObserverForKeyPath(std::string keyPath, KeyPathObserver observer);
    void removeObserver(uint64_t token);

    // Archiving and copying.
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<RLSecurityPolicy> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
    virtual std::shared_ptr<RLSecurityPolicy> copy() const;

private:
    struct Observer {
        uint64_t token;
        std::string keyPath;
        std::shared_ptr<KeyPathObserver> callback;
    };
    void didChangeValueForKey(std::string_view keyPath);

    mutable std::mutex mutex_;
    std::optional<CertificateList> pinnedCertificates_;
    std::optional<PublicKeyList> pinnedPublicKeys_;
    std::vector<Observer> observers_;
    uint64_t nextObserverToken_ = 1;
};

}  // namespace relay
