/*
 * Holds a server's certificates, policies and anchors, and judges the chain with OpenSSL each time
 * evaluate() runs; no verdict is kept between calls. An evaluation parses the certificates again,
 * picks a store of anchors, verifies the leaf against it and turns OpenSSL's answer into a result
 * and an error. Per-trust state is guarded by mutex_, while the process-wide additional anchors
 * and the store cached from them are guarded by gAnchorsMutex. Where both locks are needed, mutex_
 * is taken first, and new code must keep that order to avoid a deadlock.
 */
#include "platform/net/ServerTrust.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/net/internal/HostAddress.h"

namespace platform {

namespace {

// The anchors and the store are never destroyed: the network thread checks
// servers' chains until the process has ended. Both guarded by gAnchorsMutex.
std::mutex gAnchorsMutex;
std::vector<std::shared_ptr<Certificate>>& additionalAnchors() {
    static auto& anchors = *new std::vector<std::shared_ptr<Certificate>>;
    return anchors;
}

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Null when the DER does not parse; the caller owns the result. d2i_X509 moves the pointer it is
// given past what it parsed, so it gets the copy p, and der stays in scope until the parse is
// done.
X509Ptr toX509(const Certificate& certificate) {
    Data der = certificate.data();
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, long(der.size())));
}

// The system's authorities are those of its hashed certificate folder
// (SSL_CERT_DIR, else OpenSSL's default), looked up as a chain asks for them.
// The bundle file holding them all is not read: parsing it costs most of a
// second in every process that checks a chain and, in a busy test run, more
// than a server waits for the request.
void addSystemAuthorities(X509_STORE* store) {
    // The store owns the lookup it returns, so nothing is freed here. A null folder with
    // X509_FILETYPE_DEFAULT selects the environment's or the built-in folder.
    if (X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
        X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
}

// The system's authorities plus the process's additional anchors, made again
// when those change. Stores are reference counted and safe to share.
struct StoreDeleter {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
// The cached store; null means it has to be built at the next use.
std::shared_ptr<X509_STORE>& systemStore() {
    static auto& store = *new std::shared_ptr<X509_STORE>;
    return store;
}

// The caller must hold gAnchorsMutex, since this reads the additional anchors and may fill the
// cache. The returned pointer keeps the store alive after the lock is released, even when the
// cache is reset meanwhile.
std::shared_ptr<X509_STORE> systemStoreLocked() {
    auto& store = systemStore();
    if (!store) {
        X509_STORE* s = X509_STORE_new();
        addSystemAuthorities(s);
        // X509_STORE_add_cert takes its own reference, so x may be freed at the end of the step.
        // An anchor that does not parse is skipped and leaves the others usable.
        for (const auto& a : additionalAnchors())
            if (auto x = toX509(*a)) X509_STORE_add_cert(s, x.get());
        store.reset(s, StoreDeleter());
    }
    return store;
}

}  // namespace

std::shared_ptr<ServerTrust> ServerTrust::create(std::vector<std::shared_ptr<Certificate>> certificates,
                                                 std::vector<TrustPolicy> policies, Error* error) {
    // Nulls go before the emptiness check, so a list of nulls counts as empty, and {nullptr, leaf}
    // puts the leaf at index 0. Later code dereferences the entries and takes index 0 as the leaf
    // without checking for null.
    std::erase(certificates, nullptr);
    if (certificates.empty()) {
        if (error) *error = Error::make(kOSStatusErrorDomain, TrustStatus::Param, "No certificates to trust.");
        return nullptr;
    }
    // The constructor is private, which std::make_shared cannot reach, hence the plain new.
    std::shared_ptr<ServerTrust> trust(new ServerTrust());
    trust->certificates_ = std::move(certificates);
    trust->policies_ = std::move(policies);
    return trust;
}

std::shared_ptr<ServerTrust> ServerTrust::createWithDERChain(const std::vector<Data>& chain,
                                                             std::optional<std::string> hostname) {
    std::vector<std::shared_ptr<Certificate>> certificates;
    // One certificate that does not parse rejects the whole chain: dropping it instead would shift
    // the others, and a broken leaf would make the next certificate the leaf.
    for (const auto& der : chain) {
        auto c = Certificate::createWithData(der);
        if (!c) return nullptr;
        certificates.push_back(std::move(c));
    }
    return create(std::move(certificates), {TrustPolicy::SSL(std::move(hostname))});
}

size_t ServerTrust::certificateCount() const {
    std::lock_guard lock(mutex_);
    return certificates_.size();
}

std::shared_ptr<Certificate> ServerTrust::certificateAtIndex(size_t index) const {
    std::lock_guard lock(mutex_);
    // An index past the end gives nullptr rather than an exception.
    return index < certificates_.size() ? certificates_[index] : nullptr;
}

std::vector<std::shared_ptr<Certificate>> ServerTrust::certificates() const {
    std::lock_guard lock(mutex_);
    return certificates_;
}

std::vector<TrustPolicy> ServerTrust::policies() const {
    std::lock_guard lock(mutex_);
    return policies_;
}

// Takes effect at the next evaluate(), which reads the policies afresh; a running one holds the
// lock until it is done.
void ServerTrust::setPolicies(std::vector<TrustPolicy> policies) {
    std::lock_guard lock(mutex_);
    policies_ = std::move(policies);
}

// An empty list counts as set too: with anchorsOnly_ at its default of true, the evaluation then
// uses an empty store and trusts no chain.
void ServerTrust::setAnchorCertificates(std::vector<std::shared_ptr<Certificate>> anchors) {
    std::lock_guard lock(mutex_);
    std::erase(anchors, nullptr);
    anchors_ = std::move(anchors);
    anchorsSet_ = true;
}

void ServerTrust::setAnchorCertificatesOnly(bool only) {
    std::lock_guard lock(mutex_);
    anchorsOnly_ = only;
}

// The lock is held throughout, so the certificates, policies and anchors judged belong together;
// other calls on this trust wait meanwhile.
bool ServerTrust::evaluate(TrustResultType* result, Error* error) {
    std::lock_guard lock(mutex_);
    // For failures before a verdict exists: sets Invalid and returns false, which tells the caller
    // that nothing was judged.
    auto fail = [&](int64_t status, const std::string& text) {
        if (result) *result = TrustResultType::Invalid;
        if (error) *error = Error::make(kOSStatusErrorDomain, status, text);
        return false;
    };
    // Owns the parsed certificates until the function returns; the stack and the context below
    // merely borrow them.
    std::vector<X509Ptr> chain;
    for (const auto& c : certificates_) {
        auto x = toX509(*c);
        if (!x) return fail(TrustStatus::InvalidCertificate, "A certificate of the chain does not parse.");
        chain.push_back(std::move(x));
    }
    if (chain.empty()) return fail(TrustStatus::Param, "No certificates to trust.");

    // Anchors: exactly the trust's own; or the system's (with the process's
    // additional ones), plus the trust's own when they are not exclusive.
    bool useSystem = !anchorsSet_ || !anchorsOnly_;
    // With nothing set, anchorsSet_ is false, so useSystem is true and the cached store serves.
    // After setAnchorCertificates({A}) useSystem is false and a new store holds A alone. After
    // setAnchorCertificatesOnly(false) as well, a new store holds the system's folder, the
    // additional anchors and A. The cached store is shared between trusts, so A must not be added
    // to it.
    std::shared_ptr<X509_STORE> store;
    if (useSystem && anchors_.empty()) {
        std::lock_guard anchorsLock(gAnchorsMutex);
        store = systemStoreLocked();
    } else {
        X509_STORE* s = X509_STORE_new();
        if (useSystem) {
            addSystemAuthorities(s);
            std::lock_guard anchorsLock(gAnchorsMutex);
            for (const auto& a : additionalAnchors())
                if (auto x = toX509(*a)) X509_STORE_add_cert(s, x.get());
        }
        for (const auto& a : anchors_)
            if (auto x = toX509(*a)) X509_STORE_add_cert(s, x.get());
        store.reset(s, StoreDeleter());
    }
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // The leaf at index 0 is passed separately; the rest are candidates for building the path and
    // gain no trust by being here. Pushing takes no reference, so sk_X509_free below frees just
    // the stack.
    for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].get());

    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = false;
    int verifyError = 0;
    if (ctx && X509_STORE_CTX_init(ctx, store.get(), chain[0].get(), untrusted) == 1) {
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        // Lets the path end at a certificate in the store that is not self-signed. Without it, an
        // intermediate or a server's own certificate set as an anchor would not suffice.
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
        for (const auto& p : policies_) {
            if (!p.ssl) continue;
            X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
            if (p.hostname && !p.hostname->empty()) {
                // IP addresses and DNS names are matched against different kinds of entries in the
                // certificate, so each needs its own call.
                if (detail::isIPAddress(*p.hostname))
                    X509_VERIFY_PARAM_set1_ip_asc(param, p.hostname->c_str());
                else
                    X509_VERIFY_PARAM_set1_host(param, p.hostname->c_str(), 0);
            }
        }
        // The call can also return a negative value on an internal failure; comparing with 1
        // counts that as untrusted.
        ok = X509_verify_cert(ctx) == 1;
        // Must be read before the context is freed.
        if (!ok) verifyError = X509_STORE_CTX_get_error(ctx);
    }
    if (ctx) X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    // OpenSSL's error queue belongs to the thread, and entries left by parsing or verifying could
    // be taken for failures of a later TLS call on it.
    ERR_clear_error();

    // An untrusted chain still returns true, because the evaluation was made; the verdict is in
    // *result and the reason in *error.
    if (result) *result = ok ? TrustResultType::Unspecified : TrustResultType::RecoverableTrustFailure;
    if (!ok && error) {
        *error = Error::make(kOSStatusErrorDomain, TrustStatus::InvalidCertificate,
                             std::string("The certificate chain is not trusted: ") +
                                 X509_verify_cert_error_string(verifyError) + ".");
    }
    return true;
}

bool ServerTrust::evaluateWithError(Error* error) {
    TrustResultType result = TrustResultType::Invalid;
    // A local error, so the caller's is written just when the answer is false. For an untrusted
    // chain evaluate() returns true with RecoverableTrustFailure and fills e, which is then passed
    // on below.
    Error e;
    if (!evaluate(&result, &e)) {
        if (error) *error = e;
        return false;
    }
    bool trusted = isTrustedResult(result);
    if (!trusted && error) *error = e;
    return trusted;
}

std::shared_ptr<PublicKey> ServerTrust::copyPublicKey() const {
    std::lock_guard lock(mutex_);
    if (certificates_.empty()) return nullptr;
    return certificates_[0]->publicKey();
}

// Replacing the list and dropping the cached store happen under one lock, so no evaluation can
// pair the new list with the old store. Evaluations already running keep the store they hold.
void ServerTrust::setAdditionalSystemAnchors(std::vector<std::shared_ptr<Certificate>> anchors) {
    std::lock_guard lock(gAnchorsMutex);
    std::erase(anchors, nullptr);
    additionalAnchors() = std::move(anchors);
    systemStore().reset();
}

std::vector<std::shared_ptr<Certificate>> ServerTrust::additionalSystemAnchors() {
    std::lock_guard lock(gAnchorsMutex);
    return additionalAnchors();
}

}  // namespace platform
