/*
 * Decides whether to accept a server by running the platform's trust evaluation and, in the
 * pinning modes, comparing the server's certificates or keys with a pinned set.
 * setPinnedCertificates derives the pinned keys ahead of time with the helper that
 * evaluateServerTrust later applies to the server's chain, so both sides of a comparison are
 * obtained alike. Certificates and keys are replaced together under mutex_, and an evaluation
 * works on a snapshot of both. Observers are collected under that lock and called after its
 * release. Decoding goes through the same setter, which rebuilds the keys.
 */
#include "http/RLSecurityPolicy.h"

#include <algorithm>

#include "platform/files/Bundle.h"
#include "platform/files/FileManager.h"

namespace relay {

using platform::Certificate;
using platform::Data;
using platform::PublicKey;
using platform::ServerTrust;
using platform::TrustPolicy;
using platform::TrustResultType;

namespace {

// Registration is a side effect of initialising this constant at program start; nothing reads the
// value, hence maybe_unused.
[[maybe_unused]] const bool securityPolicyRegistered =
    platform::ClassRegistry::registerClass<RLSecurityPolicy>("RLSecurityPolicy");

// Names under which the settings are archived. Changing one makes createWithCoder miss the value
// in archives already written and keep the setting's initial value, without an error.
constexpr std::string_view kSSLPinningModeKey = "SSLPinningMode";
constexpr std::string_view kValidatesCertificateChainKey = "validatesCertificateChain";
constexpr std::string_view kAllowInvalidCertificatesKey = "allowInvalidCertificates";
constexpr std::string_view kValidatesDomainNameKey = "validatesDomainName";

// The evaluation succeeded and its result counts as trusted.
bool serverTrustIsValid(ServerTrust& trust) {
    TrustResultType result = TrustResultType::Invalid;
    if (!trust.evaluate(&result)) return false;
    // A successful evaluation only means that there is a verdict; the verdict itself must still be
    // one of the accepted ones.
    return ServerTrust::isTrustedResult(result);
}

// The key of one certificate, taken from a trust of that certificate alone
// under the basic X.509 policy once it has been evaluated (whatever the
// outcome); nullptr when the trust can't be made or evaluated.
std::shared_ptr<PublicKey> publicKeyForCertificate(const std::shared_ptr<Certificate>& certificate) {
    // Lets callers pass on the outcome of Certificate::createWithData unchecked, nullptr included.
    if (!certificate) return nullptr;
    auto trust = ServerTrust::create({certificate}, {TrustPolicy::basicX509()});
    if (!trust) return nullptr;
    TrustResultType result = TrustResultType::Invalid;
    if (!trust->evaluate(&result)) return nullptr;
    return trust->copyPublicKey();
}

std::shared_ptr<PublicKey> publicKeyForCertificateData(const Data& der) {
    return publicKeyForCertificate(Certificate::createWithData(der));
}

// Without a main bundle the list is empty, and defaultPinnedCertificates keeps that empty list for
// the rest of the process.
RLSecurityPolicy::CertificateList loadDefaultPinnedCertificates() {
    RLSecurityPolicy::CertificateList certificates;
    auto bundle = platform::Bundle::main();
    if (!bundle) return certificates;
    auto& fileManager = platform::FileManager::defaultManager();
    for (const std::string& path : bundle->pathsForResourcesOfType("cer", ".")) {
        if (auto data = fileManager.contentsAtPath(path)) certificates.push_back(std::move(*data));
    }
    return certificates;
}

}  // namespace

// --- Making policies ---------------------------------------------------------

const RLSecurityPolicy::CertificateList& RLSecurityPolicy::defaultPinnedCertificates() {
    // Allocated on first use and not freed, so the reference stays valid even for code that runs
    // while static objects are being destroyed.
    static const auto& certificates = *new CertificateList(loadDefaultPinnedCertificates());
    return certificates;
}

std::shared_ptr<RLSecurityPolicy> RLSecurityPolicy::defaultPolicy() {
    auto policy = std::make_shared<RLSecurityPolicy>();
    policy->SSLPinningMode = RLSSLPinningMode::None;
    return policy;
}

std::shared_ptr<RLSecurityPolicy> RLSecurityPolicy::policyWithPinningMode(RLSSLPinningMode pinningMode) {
    auto policy = std::make_shared<RLSecurityPolicy>();
    policy->SSLPinningMode = pinningMode;
    // With no bundled certificates this pins an empty list, not nullopt. PublicKey mode then
    // refuses every server, as no key can match.
    policy->setPinnedCertificates(defaultPinnedCertificates());
    return policy;
}

// --- Pinned certificates and keys -------------------------------------------

std::optional<RLSecurityPolicy::CertificateList> RLSecurityPolicy::pinnedCertificates() const {
    // A copy leaves the lock, so the caller can go on using it while another thread replaces the
    // list.
    std::lock_guard lock(mutex_);
    return pinnedCertificates_;
}

// The keys are made before the lock is taken, since each one costs a trust evaluation. A
// certificate that yields no key is left out of the key list but stays in the certificate list:
// three certificates with one unreadable give two keys, so the two lists can't be matched by
// index.
void RLSecurityPolicy::setPinnedCertificates(std::optional<CertificateList> pinnedCertificates) {
    std::optional<PublicKeyList> keys;
    if (pinnedCertificates) {
        keys.emplace();
        for (const Data& der : *pinnedCertificates)
            if (auto key = publicKeyForCertificateData(der)) keys->push_back(std::move(key));
    }
    {
        // One lock for both assignments: an evaluation can't pair new certificates with old keys.
        std::lock_guard lock(mutex_);
        pinnedCertificates_ = std::move(pinnedCertificates);
        pinnedPublicKeys_ = std::move(keys);
    }
    // Called after the lock is released. An observer may read pinnedCertificates(), which would
    // deadlock on this non-recursive mutex if it were still held.
    didChangeValueForKey(kPinnedCertificatesKey);
}

std::optional<RLSecurityPolicy::PublicKeyList> RLSecurityPolicy::pinnedPublicKeys() const {
    std::lock_guard lock(mutex_);
    return pinnedPublicKeys_;
}

// --- Evaluation --------------------------------------------------------------

bool RLSecurityPolicy::evaluateServerTrust(const std::shared_ptr<ServerTrust>& serverTrust) {
    return evaluateServerTrust(serverTrust, std::nullopt);
}

bool RLSecurityPolicy::evaluateServerTrust(const std::shared_ptr<ServerTrust>& serverTrust,
                                           const std::optional<std::string>& forDomain) {
    if (!serverTrust) return false;
    // Must precede the evaluations below, which judge the trust by the policies it holds at that
    // moment.
    serverTrust->setPolicies({validatesDomainName ? TrustPolicy::SSL(forDomain) : TrustPolicy::basicX509()});

    if (SSLPinningMode == RLSSLPinningMode::None)
        return allowInvalidCertificates || serverTrustIsValid(*serverTrust);
    // A mode that is none of the three, say 7 cast from an archive, ends here instead of falling
    // through to the public-key branch.
    if (SSLPinningMode != RLSSLPinningMode::PublicKey && SSLPinningMode != RLSSLPinningMode::Certificate) return false;

    // Pinning comes on top of the ordinary evaluation. A server whose chain the platform rejects
    // is refused here even if its certificate is pinned, unless allowInvalidCertificates skips
    // this step.
    if (!allowInvalidCertificates && !serverTrustIsValid(*serverTrust)) return false;

    const std::vector<std::shared_ptr<Certificate>> serverChain = serverTrust->certificates();
    // Both branches below depend on this: serverChain[0] must exist, and an empty chain would pass
    // the certificate count as 0 == 0.
    if (serverChain.empty()) return false;
    std::optional<CertificateList> pinned;
    std::optional<PublicKeyList> pinnedKeys;
    {
        // A snapshot keeps the slow evaluation outside the lock and unaffected by a
        // setPinnedCertificates running at the same time.
        std::lock_guard lock(mutex_);
        pinned = pinnedCertificates_;
        pinnedKeys = pinnedPublicKeys_;
    }

    if (SSLPinningMode == RLSSLPinningMode::Certificate) {
        // The pinned certificates become the only anchors: the chain must
        // reach one of them.
        std::vector<std::shared_ptr<Certificate>> anchors;
        if (pinned) {
            for (const Data& der : *pinned)
                if (auto certificate = Certificate::createWithData(der)) anchors.push_back(std::move(certificate));
        }
        serverTrust->setAnchorCertificates(std::move(anchors));
        // Evaluated again because the anchors changed. allowInvalidCertificates doesn't skip this
        // one, so the chain has to reach a pinned certificate either way.
        if (!serverTrustIsValid(*serverTrust)) return false;
        if (!validatesCertificateChain) return true;
        // Every certificate the server sent must be pinned, byte for byte.
        size_t pinnedCount = 0;
        for (const auto& certificate : serverChain) {
            const Data der = certificate->data();
            if (pinned && std::find(pinned->begin(), pinned->end(), der) != pinned->end()) ++pinnedCount;
        }
        // With a chain of leaf and intermediate and just the leaf pinned, the count is 1 of 2 and
        // the server is refused.
        return pinnedCount == serverChain.size();
    }

    // Public-key pinning. Each server certificate counts once, when its key
    // equals any pinned key: a key pinned twice (a renewed certificate on the
    // same key, one file under two names) must not make up for a certificate
    // of the chain whose key isn't pinned. Without chain validation only the
    // leaf is looked at; a leaf without a key is not replaced by the next
    // certificate's.
    const size_t considered = validatesCertificateChain ? serverChain.size() : 1;
    size_t trustedCount = 0;
    for (size_t i = 0; i < considered; ++i) {
        auto key = publicKeyForCertificate(serverChain[i]);
        // A certificate without a readable key stays uncounted, which makes the full-chain
        // comparison at the end fail.
        if (!key || !pinnedKeys) continue;
        // Compares the keys by value; the pointers differ, as the server's key was made just now.
        bool isPinned = std::any_of(pinnedKeys->begin(), pinnedKeys->end(),
                                    [&](const std::shared_ptr<PublicKey>& p) { return p && *p == *key; });
        if (isPinned) ++trustedCount;
    }
    if (trustedCount == 0) return false;
    // Three certificates with two pinned keys give 2 of 3 and false. With chain validation off
    // only the leaf was considered, so a count of 1 is enough.
    return !validatesCertificateChain || trustedCount == serverChain.size();
}

// --- Key-path observation ----------------------------------------------------

std::vector<std::string_view> RLSecurityPolicy::keyPathsForValuesAffectingValueForKey(std::string_view keyPath) {
    if (keyPath == kPinnedPublicKeysKey) return {kPinnedCertificatesKey};
    return {};
}

// Tokens count up from 1 and are not reused, so a stale token can't remove a later observer. The
// callback sits in a shared_ptr so that didChangeValueForKey can keep it alive outside the lock.
uint64_t RLSecurityPolicy::addObserverForKeyPath(std::string keyPath, KeyPathObserver observer) {
    std::lock_guard lock(mutex_);
    uint64_t token = nextObserverToken_++;
    observers_.push_back({token, std::move(keyPath), std::make_shared<KeyPathObserver>(std::move(observer))});
    return token;
}

// An unknown token changes nothing. A notification already collected on another thread may still
// call the observer after this returns.
void RLSecurityPolicy::removeObserver(uint64_t token) {
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [&](const Observer& o) { return o.token == token; });
}

// Gathers the observers under the lock and calls them without it, so a callback may read the
// policy or add and remove observers.
void RLSecurityPolicy::didChangeValueForKey(std::string_view keyPath) {
    std::vector<std::pair<std::string, std::shared_ptr<KeyPathObserver>>> toTell;
    {
        std::lock_guard lock(mutex_);
        for (const Observer& o : observers_) {
            auto affecting = keyPathsForValuesAffectingValueForKey(o.keyPath);
            if (o.keyPath == keyPath || std::find(affecting.begin(), affecting.end(), keyPath) != affecting.end())
                toTell.emplace_back(o.keyPath, o.callback);
        }
    }
    // An observer is given the path it registered: a change of the certificates reaches an
    // observer of the keys as "pinnedPublicKeys".
    for (const auto& [observed, callback] : toTell)
        if (*callback) (*callback)(*this, observed);
}

// --- Archiving and copying ---------------------------------------------------

void RLSecurityPolicy::encodeWithCoder(platform::KeyedArchiver& coder) const {
    coder.encodeInteger(static_cast<int64_t>(SSLPinningMode), kSSLPinningModeKey);
    coder.encodeBool(validatesCertificateChain, kValidatesCertificateChainKey);
    coder.encodeBool(allowInvalidCertificates, kAllowInvalidCertificatesKey);
    coder.encodeBool(validatesDomainName, kValidatesDomainNameKey);
    // nullopt writes no entry and an empty list writes an empty array, so decoding can tell the
    // two apart.
    if (auto certificates = pinnedCertificates()) {
        platform::Value::Array items;
        items.reserve(certificates->size());
        for (Data& der : *certificates) items.emplace_back(std::move(der));
        coder.encodeObject(platform::Value(std::move(items)), kPinnedCertificatesKey);
    }
}

std::shared_ptr<RLSecurityPolicy> RLSecurityPolicy::createWithCoder(platform::KeyedUnarchiver& coder) {
    auto policy = std::make_shared<RLSecurityPolicy>();
    // A setting missing from the archive keeps its initial value, so an
    // archive without the validation flags doesn't turn validation off.
    if (coder.containsValueForKey(kSSLPinningModeKey))
        policy->SSLPinningMode = static_cast<RLSSLPinningMode>(coder.decodeIntegerForKey(kSSLPinningModeKey));
    if (coder.containsValueForKey(kValidatesCertificateChainKey))
        policy->validatesCertificateChain = coder.decodeBoolForKey(kValidatesCertificateChainKey);
    if (coder.containsValueForKey(kAllowInvalidCertificatesKey))
        policy->allowInvalidCertificates = coder.decodeBoolForKey(kAllowInvalidCertificatesKey);
    if (coder.containsValueForKey(kValidatesDomainNameKey))
        policy->validatesDomainName = coder.decodeBoolForKey(kValidatesDomainNameKey);

    // Both classes are listed because the array's elements are checked as well as the array
    // itself.
    platform::Object object = coder.decodeObjectOfClassesForKey(
        {platform::ArchiveClass::Array, platform::ArchiveClass::Data}, kPinnedCertificatesKey);
    // Tested before isNil(), so that a failed decode isn't taken for an archive without
    // certificates.
    if (coder.error()) return nullptr;
    if (!object.isNil()) {
        const platform::Value* value = object.value();
        const platform::Value::Array* items = value ? value->asArray() : nullptr;
        CertificateList certificates;
        if (items) {
            for (const platform::Value& item : *items) {
                const Data* der = item.asData();
                // One element of another type rejects the whole archive; clearing items leads to
                // the error below.
                if (!der) {
                    items = nullptr;
                    break;
                }
                certificates.push_back(*der);
            }
        }
        if (!items) {
            coder.failWithError(platform::Error::make(platform::kFoundationErrorDomain,
                                                      platform::FoundationError::CoderReadCorrupt,
                                                      "The pinned certificates are not an array of data."));
            return nullptr;
        }
        policy->setPinnedCertificates(std::move(certificates));
    }
    return policy;
}

// Copies the stored keys instead of calling the setter, which would derive them again. The new
// policy isn't shared yet, so locking the source is enough. Observers stay with the original.
std::shared_ptr<RLSecurityPolicy> RLSecurityPolicy::copy() const {
    auto policy = std::make_shared<RLSecurityPolicy>();
    policy->SSLPinningMode = SSLPinningMode;
    policy->validatesCertificateChain = validatesCertificateChain;
    policy->allowInvalidCertificates = allowInvalidCertificates;
    policy->validatesDomainName = validatesDomainName;
    std::lock_guard lock(mutex_);
    policy->pinnedCertificates_ = pinnedCertificates_;
    policy->pinnedPublicKeys_ = pinnedPublicKeys_;  // keys are immutable: shared
    return policy;
}

}  // namespace relay
