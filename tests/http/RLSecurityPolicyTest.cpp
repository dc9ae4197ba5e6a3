// The security policy against certificates made at run time: a test
// authority, an intermediate authority, leaves for the loopback address and
// for another host, and a self-signed leaf; evaluated on trusts built here and
// on real TLS handshakes with a loopback server.
#include "http/RLSecurityPolicy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Files.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/URL.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/net/URLAuthenticationChallenge.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLSession.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using relay::RLSecurityPolicy;
using relay::RLSSLPinningMode;
using testsupport::TestCertificate;
using testsupport::TestCertificates;

namespace {

// Upper bound in seconds for each wait in the TLS test. A wait ends as soon as its condition
// holds, so a passing run doesn't take this long; only a handshake or a callback that never comes
// uses it up.
constexpr double kTimeout = 30.0;

// Pinned certificates (a plain std::vector{der} would copy the one Data).
using Pins = std::vector<Data>;

// One set for the whole run. The tests keep references into it and compare the bytes from one call
// with those from another, so a set made anew on every call would break both.
const TestCertificates& certs() { return TestCertificates::shared(); }

std::shared_ptr<Certificate> certificate(const Data& der) { return Certificate::createWithData(der); }

// The chain a server would present, leaf first.
std::shared_ptr<ServerTrust> trustFor(const std::vector<Data>& chain) {
    // The order of the list is kept, and the leaf has to come first. The root isn't added here: a
    // test that leaves the intermediate out gets a chain that ends at the leaf.
    std::vector<std::shared_ptr<Certificate>> certificates;
    for (const Data& der : chain) certificates.push_back(certificate(der));
    // Starts with an SSL policy that names no host. The evaluation under test must put its own
    // policy in place of this one, which EvaluationSetsTheTrustsPolicyAndAnchors checks by the
    // count and the host name.
    return ServerTrust::create(certificates, {TrustPolicy::SSL(std::nullopt)});
}

// The leaf for 127.0.0.1 with the key's algorithm in its key information
// renamed to one nobody knows: it still parses, but has no usable key.
Data leafWithoutKey() {
    // Works on a copy, since the shared certificate must stay as it is for the other tests.
    Data der = certs().chainedServer.certificateDER;
    // The encoded identifier with its tag and length bytes, so the search matches the whole
    // element and not a stretch of other data that happens to hold the same digits.
    const Data ecPublicKeyOID = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    auto at = std::search(der.begin(), der.end(), ecPublicKeyOID.begin(), ecPublicKeyOID.end());
    // Index 8 is the last of the nine bytes. Only a value changes and no length, so the structure
    // around it still parses. The changed bytes no longer fit the issuer's signature, though, so a
    // policy has to allow invalid certificates before the missing key can matter. Were the
    // identifier not found, the leaf would come back unchanged, and the check for a missing key in
    // the public key test would report it.
    if (at != der.end()) at[8] = 0x7F;
    return der;
}

// Trusts the test authority as the device's own anchor while alive; the
// system's authorities know nothing of it.
struct TrustedTestAuthority {
    // The anchors belong to the process, not to a trust or a policy, so this reaches every
    // evaluation while the object lives.
    TrustedTestAuthority() { ServerTrust::setAdditionalSystemAnchors({certificate(certs().ca.certificateDER)}); }
    // Clears the list and doesn't bring back an earlier one. Two of these must not be nested: the
    // end of the inner one would take the authority from the outer one too.
    ~TrustedTestAuthority() { ServerTrust::setAdditionalSystemAnchors({}); }
};

// The switches of a policy with the values a new policy starts with, so a case names only what it
// changes. Designated initializers must keep this order of the fields.
struct Settings {
    bool validatesCertificateChain = true;
    bool allowInvalidCertificates = false;
    bool validatesDomainName = true;
};

// Builds a policy from one row of a table. No pinned list and an empty one are different inputs
// and reach the policy as such: the first leaves it without a list of keys, the second gives it an
// empty one.
std::shared_ptr<RLSecurityPolicy> makePolicy(RLSSLPinningMode mode, std::optional<std::vector<Data>> pinned,
                                             const Settings& settings) {
    auto policy = std::make_shared<RLSecurityPolicy>();
    policy->SSLPinningMode = mode;
    policy->validatesCertificateChain = settings.validatesCertificateChain;
    policy->allowInvalidCertificates = settings.allowInvalidCertificates;
    policy->validatesDomainName = settings.validatesDomainName;
    // The certificates go through a setter, unlike the plain fields above, because the public keys
    // are derived from them there.
    policy->setPinnedCertificates(std::move(pinned));
    return policy;
}

// One evaluation: a chain, a domain, a policy and the expected answer.
struct EvaluationCase {
    // Shown by the trace when the case fails, since all cases share the same two assertions.
    const char* name;
    std::vector<Data> chain;
    // Without a value no host is compared, even if the settings ask for the name check.
    std::optional<std::string> domain;
    // In the tables, {} here means no list at all, while Pins{} means a list with nothing in it.
    std::optional<std::vector<Data>> pinned;
    Settings settings;
    // The expected answer of the policy, which isn't always that of the platform: with invalid
    // certificates allowed, a self-signed leaf can be accepted.
    bool trusted;
};

// Runs every case with a policy of the given mode. The device anchors are left to the caller, so
// the same row can give another answer depending on whether a TrustedTestAuthority is alive.
void expectAnswers(RLSSLPinningMode mode, const std::vector<EvaluationCase>& cases) {
    for (const EvaluationCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new trust for each case: an evaluation writes its policy and anchors into the trust,
        // and the next case would inherit them.
        auto trust = trustFor(c.chain);
        // A failure here leaves this function only. The remaining cases are skipped, but the
        // calling test goes on after the call.
        ASSERT_TRUE(trust);
        auto policy = makePolicy(mode, c.pinned, c.settings);
        EXPECT_EQ(policy->evaluateServerTrust(trust, c.domain), c.trusted);
    }
}

// Settings repeats these initial values, so a change of one here has to be made there as well. A
// policy without pinned certificates has no key list either, which is different from an empty one.
TEST(RLSecurityPolicyTest, StartsValidatingWithoutPinning) {
    RLSecurityPolicy plain;
    EXPECT_EQ(plain.SSLPinningMode, RLSSLPinningMode::None);
    EXPECT_TRUE(plain.validatesCertificateChain);
    EXPECT_TRUE(plain.validatesDomainName);
    EXPECT_FALSE(plain.allowInvalidCertificates);
    EXPECT_FALSE(plain.pinnedCertificates());
    EXPECT_FALSE(plain.pinnedPublicKeys());

    auto policy = RLSecurityPolicy::defaultPolicy();
    EXPECT_EQ(policy->SSLPinningMode, RLSSLPinningMode::None);
    EXPECT_FALSE(policy->pinnedCertificates());
    EXPECT_TRUE(policy->validatesCertificateChain && policy->validatesDomainName);
    // A missing trust is answered with false and is not an error the caller has to rule out first.
    EXPECT_FALSE(policy->evaluateServerTrust(nullptr, "127.0.0.1"));
}

// Without pinning, allowing invalid certificates accepts the self-signed, the expired and the
// unanchored leaf alike. Turning off the name check is narrower: it lets the other host's leaf
// pass, but the self-signed one still fails because its chain reaches no anchor.
TEST(RLSecurityPolicyTest, WithoutPinningTheDeviceAnchorsAndTheHostDecide) {
    const auto& c = certs();
    const Settings lenient{.allowInvalidCertificates = true};
    const Settings anyHost{.validatesDomainName = false};
    {
        // The inner block ends the authority's time as an anchor before the last two cases, which
        // present the same server leaf and expect the opposite answer.
        TrustedTestAuthority trusted;
        expectAnswers(RLSSLPinningMode::None,
                      {
                          {"issued for the address", {c.server.certificateDER}, "127.0.0.1", {}, {}, true},
                          {"issued for the name", {c.server.certificateDER}, "localhost", {}, {}, true},
                          {"through the intermediate",
                           {c.chainedServer.certificateDER, c.intermediate.certificateDER}, "127.0.0.1", {}, {}, true},
                          {"intermediate missing", {c.chainedServer.certificateDER}, "127.0.0.1", {}, {}, false},
                          {"another host's", {c.wrongHost.certificateDER}, "127.0.0.1", {}, {}, false},
                          {"another host's, names not checked", {c.wrongHost.certificateDER}, "127.0.0.1", {}, anyHost,
                           true},
                          {"another host's, no domain given", {c.wrongHost.certificateDER}, std::nullopt, {}, {}, true},
                          {"self-signed", {c.unrelated.certificateDER}, "127.0.0.1", {}, {}, false},
                          {"self-signed, names not checked", {c.unrelated.certificateDER}, "127.0.0.1", {}, anyHost,
                           false},
                          {"self-signed, invalid allowed", {c.unrelated.certificateDER}, "127.0.0.1", {}, lenient,
                           true},
                          {"expired", {c.expired.certificateDER}, "127.0.0.1", {}, {}, false},
                          {"expired, invalid allowed", {c.expired.certificateDER}, "127.0.0.1", {}, lenient, true},
                      });
    }
    // Without the test authority among the device's anchors nothing of it is trusted.
    expectAnswers(RLSSLPinningMode::None, {
                                              {"untrusted authority", {c.server.certificateDER}, "127.0.0.1", {}, {},
                                               false},
                                              {"untrusted, invalid allowed", {c.server.certificateDER}, "127.0.0.1",
                                               {}, lenient, true},
                                          });
}

// Two conditions are tested here. The pinned certificates become the anchors, so the chain must
// lead to one of them; with chain validation, each served certificate must also be among the pins.
// For the served leaf and intermediate, pinning just the root meets the first condition but
// matches 0 of 2 certificates, so it passes only with chain validation off.
TEST(RLSecurityPolicyTest, CertificatePinningNeedsAPinnedAnchorAndWithChainValidationAPinnedChain) {
    TrustedTestAuthority trusted;
    const auto& c = certs();
    // What the server sends, without the root. This is why pinning these two is enough for the
    // whole chain, and why a third pin, such as the renewed leaf, does no harm.
    const std::vector<Data> chain = {c.chainedServer.certificateDER, c.intermediate.certificateDER};
    const Data& leaf = c.chainedServer.certificateDER;
    const Data& intermediate = c.intermediate.certificateDER;
    const Settings noChain{.validatesCertificateChain = false};
    const Settings lenient{.allowInvalidCertificates = true};
    // Both switches are needed for a self-signed leaf under another name: in this mode, allowing
    // invalid certificates alone doesn't waive the name, as the case before the last one shows.
    const Settings lenientAnyHost{.allowInvalidCertificates = true, .validatesDomainName = false};
    // As the only pin, these bytes offer nothing a chain could end at, so the answer is the same
    // as for an empty list.
    const Data junk = {0x30, 0x03, 0x02, 0x01, 0x00};
    expectAnswers(
        RLSSLPinningMode::Certificate,
        {
            {"whole chain pinned", chain, "127.0.0.1", Pins{leaf, intermediate}, {}, true},
            {"whole chain pinned, renewed leaf too", chain, "127.0.0.1",
             Pins{c.chainedServerRenewed.certificateDER, intermediate, leaf}, {}, true},
            {"only the leaf pinned", chain, "127.0.0.1", Pins{leaf}, {}, false},
            {"only the leaf pinned, chain not validated", chain, "127.0.0.1", Pins{leaf}, noChain, true},
            {"only the root pinned", chain, "127.0.0.1", Pins{c.ca.certificateDER}, {}, false},
            {"only the root pinned, chain not validated", chain, "127.0.0.1", Pins{c.ca.certificateDER},
             noChain, true},
            {"the renewed leaf pinned: other bytes", chain, "127.0.0.1",
             Pins{c.chainedServerRenewed.certificateDER}, noChain, false},
            {"another server's certificate pinned", chain, "127.0.0.1", Pins{c.server.certificateDER}, noChain,
             false},
            {"pinned chain for another host", chain, "wrong-host.invalid", Pins{leaf, intermediate}, {}, false},
            {"nothing pinned", chain, "127.0.0.1", std::nullopt, noChain, false},
            {"empty pinned list", chain, "127.0.0.1", Pins{}, noChain, false},
            {"pinned bytes that are no certificate", chain, "127.0.0.1", Pins{junk}, noChain, false},
            // Invalid for the device, so only allowInvalidCertificates lets it reach the pins.
            {"self-signed pinned", {c.unrelated.certificateDER}, "127.0.0.1",
             Pins{c.unrelated.certificateDER}, {}, false},
            {"self-signed pinned, invalid allowed", {c.unrelated.certificateDER}, "127.0.0.1",
             Pins{c.unrelated.certificateDER}, lenient, true},
            {"self-signed not pinned, invalid allowed", {c.unrelated.certificateDER}, "127.0.0.1",
             Pins{leaf, intermediate}, lenient, false},
            {"self-signed pinned, another host", {c.unrelated.certificateDER}, "wrong-host.invalid",
             Pins{c.unrelated.certificateDER}, lenient, false},
            {"self-signed pinned, another host, names not checked", {c.unrelated.certificateDER},
             "wrong-host.invalid", Pins{c.unrelated.certificateDER}, lenientAnyHost, true},
        });
}

// With chain validation, the number of served certificates whose key is pinned must equal the
// length of the chain. Pinning the leaf and its renewal gives two matching pins for one served
// leaf; counted per pin that would be 2 of 2, counted per certificate it is 1 of 2 and refused.
// Without chain validation only the leaf's key is compared, so the intermediate's key alone isn't
// enough.
TEST(RLSecurityPolicyTest, PublicKeyPinningCountsEachServerCertificateOnce) {
    TrustedTestAuthority trusted;
    const auto& c = certs();
    const std::vector<Data> chain = {c.chainedServer.certificateDER, c.intermediate.certificateDER};
    const Data& leaf = c.chainedServer.certificateDER;
    // Another certificate on the leaf's key. Its bytes differ, so it fails as a certificate pin in
    // the test above, but here it stands for the leaf just as well.
    const Data& renewed = c.chainedServerRenewed.certificateDER;
    const Data& intermediate = c.intermediate.certificateDER;
    const Settings noChain{.validatesCertificateChain = false};
    // In this mode, allowing invalid certificates also lets a leaf for another host through if its
    // key is pinned, unlike in certificate mode, where the name still counts.
    const Settings lenient{.allowInvalidCertificates = true};
    // For the leaf without a key. Its changed bytes would already fail the ordinary evaluation, so
    // that has to be allowed for the case to reach the comparison of keys.
    const Settings lenientNoChain{.validatesCertificateChain = false, .allowInvalidCertificates = true};
    expectAnswers(
        RLSSLPinningMode::PublicKey,
        {
            {"both keys pinned", chain, "127.0.0.1", Pins{leaf, intermediate}, {}, true},
            {"both keys pinned, one through the renewed leaf", chain, "127.0.0.1", Pins{intermediate, renewed},
             {}, true},
            {"leaf key pinned, chain not validated", chain, "127.0.0.1", Pins{leaf}, noChain, true},
            {"renewed leaf on the same key, chain not validated", chain, "127.0.0.1", Pins{renewed}, noChain,
             true},
            {"leaf key pinned, chain validated", chain, "127.0.0.1", Pins{leaf}, {}, false},
            // The same key pinned twice must not stand in for the unpinned intermediate.
            {"leaf key pinned twice by a renewal", chain, "127.0.0.1", Pins{leaf, renewed}, {}, false},
            {"leaf file pinned under two names", chain, "127.0.0.1", Pins{leaf, leaf}, {}, false},
            {"only the intermediate's key, chain not validated", chain, "127.0.0.1", Pins{intermediate},
             noChain, false},
            // A leaf without a usable key isn't replaced by the intermediate's key.
            {"leaf without a key, intermediate pinned", {leafWithoutKey(), intermediate}, "127.0.0.1",
             Pins{intermediate}, lenientNoChain, false},
            {"another server's key", chain, "127.0.0.1", Pins{c.server.certificateDER}, noChain, false},
            {"nothing pinned", chain, "127.0.0.1", std::nullopt, noChain, false},
            {"empty pinned list", chain, "127.0.0.1", Pins{}, noChain, false},
            {"untrusted server, key pinned", {c.unrelated.certificateDER}, "127.0.0.1",
             Pins{c.unrelated.certificateDER}, {}, false},
            {"untrusted server, key pinned, invalid allowed", {c.unrelated.certificateDER}, "127.0.0.1",
             Pins{c.unrelated.certificateDER}, lenient, true},
            {"another host's leaf, invalid allowed", {c.wrongHost.certificateDER}, "127.0.0.1",
             Pins{c.wrongHost.certificateDER}, lenient, true},
            {"another host's leaf", {c.wrongHost.certificateDER}, "127.0.0.1",
             Pins{c.wrongHost.certificateDER}, {}, false},
        });

    // The key-less leaf really parses and really has no key.
    auto keyless = certificate(leafWithoutKey());
    // Guards the case in the table above: if the leaf didn't parse, or still had its key, that
    // case would be refused for another reason and prove nothing.
    ASSERT_TRUE(keyless);
    EXPECT_FALSE(keyless->publicKey());
}

// The mode is a number that can also come from an archive, so values without a name are possible.
// All else in this test favours acceptance: the leaf is pinned, it names the host, and chain
// validation is off. Only the mode can be the reason for the refusal.
TEST(RLSecurityPolicyTest, ModesOutsideTheKnownOnesTrustNothing) {
    TrustedTestAuthority trusted;
    const auto& c = certs();
    // The archive tests show 1 for PublicKey and 2 for Certificate, so 3 is the next value up. The
    // other has only its top bit set and would become 0 if the mode were cut to 32 bits on the
    // way.
    for (uint64_t mode : {uint64_t(3), uint64_t(1) << 63}) {
        auto policy = makePolicy(RLSSLPinningMode(mode), Pins{c.server.certificateDER},
                                 {.validatesCertificateChain = false, .allowInvalidCertificates = true});
        EXPECT_FALSE(policy->evaluateServerTrust(trustFor({c.server.certificateDER}), "127.0.0.1")) << mode;
    }
}

// The evaluation changes the trust it is given, and those changes stay. One trust goes through all
// the steps here so that each can be seen to replace what the one before had set.
TEST(RLSecurityPolicyTest, EvaluationSetsTheTrustsPolicyAndAnchors) {
    TrustedTestAuthority trusted;
    const auto& c = certs();
    auto trust = trustFor({c.server.certificateDER});
    RLSecurityPolicy policy;
    EXPECT_TRUE(policy.evaluateServerTrust(trust, "localhost"));
    // Still one policy: the one set by trustFor was replaced, not added to. With two, the platform
    // would have to satisfy both.
    ASSERT_EQ(trust->policies().size(), 1u);
    EXPECT_TRUE(trust->policies()[0].ssl);
    EXPECT_EQ(trust->policies()[0].hostname, "localhost");

    policy.validatesDomainName = false;
    // With the name check off no domain is needed, and the trust gets a policy that isn't for SSL
    // and so carries no host name.
    EXPECT_TRUE(policy.evaluateServerTrust(trust));
    ASSERT_EQ(trust->policies().size(), 1u);
    EXPECT_FALSE(trust->policies()[0].ssl);

    // Certificate pinning leaves the pinned certificates as the only anchors.
    policy.SSLPinningMode = RLSSLPinningMode::Certificate;
    // The server's leaf is issued by this authority directly, so the chain reaches the pinned
    // anchor. Chain validation then asks for the leaf among the pins too and refuses it.
    // Evaluating the trust itself afterwards separates the two: the anchor was fine, the pins were
    // not.
    policy.setPinnedCertificates(Pins{c.ca.certificateDER});
    EXPECT_FALSE(policy.evaluateServerTrust(trust));  // the leaf itself isn't pinned
    EXPECT_TRUE(trust->evaluateWithError());
    // Replaces the anchors from the step before. The authority is still one of the device's
    // anchors at this point, so the failure of the trust itself shows that those no longer count.
    policy.setPinnedCertificates(Pins{c.unrelated.certificateDER});
    EXPECT_FALSE(policy.evaluateServerTrust(trust));
    EXPECT_FALSE(trust->evaluateWithError());  // the test authority is no anchor any more
}

// The key list is derived from the certificates, so one call of the setter has to tell the
// observers of both. The third observer watches a setting that isn't touched and must stay silent.
TEST(RLSecurityPolicyTest, PinnedKeysFollowThePinnedCertificates) {
    const auto& c = certs();
    RLSecurityPolicy policy;
    std::vector<std::string> told;
    // The token is kept to remove this observer alone later on; the other two stay registered
    // until the end of the test.
    uint64_t keysToken = policy.addObserverForKeyPath("pinnedPublicKeys", [&](const RLSecurityPolicy& p, auto key) {
        EXPECT_EQ(&p, &policy);
        told.emplace_back(key);
    });
    policy.addObserverForKeyPath("pinnedCertificates", [&](const RLSecurityPolicy&, auto key) {
        told.emplace_back(key);
    });
    policy.addObserverForKeyPath("validatesDomainName", [&](const RLSecurityPolicy&, auto key) {
        told.emplace_back(key);
    });

    const Data junk = {'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'};
    // The unusable entry sits in the middle on purpose: it must neither stop the reading of the
    // keys nor leave a gap in their list.
    policy.setPinnedCertificates(Pins{c.chainedServer.certificateDER, junk, c.intermediate.certificateDER});
    EXPECT_EQ(told, (std::vector<std::string>{"pinnedPublicKeys", "pinnedCertificates"}));
    ASSERT_EQ(policy.pinnedCertificates()->size(), 3u);
    // Positions in the two lists don't correspond once an entry yields no key: here key 1 belongs
    // to certificate 2.
    auto keys = policy.pinnedPublicKeys();
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 2u);  // the junk yields no key
    // Compares the keys by value. The renewed leaf is a separate certificate on the same key, so
    // equality can't come from comparing certificates or objects.
    EXPECT_TRUE(*(*keys)[0] == *certificate(c.chainedServerRenewed.certificateDER)->publicKey());
    EXPECT_TRUE(*(*keys)[1] == *certificate(c.intermediate.certificateDER)->publicKey());
    EXPECT_FALSE(*(*keys)[0] == *(*keys)[1]);

    policy.removeObserver(keysToken);
    // Emptied so that the next comparison covers the second change alone. Only the certificate
    // observer is left to hear it.
    told.clear();
    policy.setPinnedCertificates(std::nullopt);
    EXPECT_EQ(told, (std::vector<std::string>{"pinnedCertificates"}));
    EXPECT_FALSE(policy.pinnedCertificates());
    EXPECT_FALSE(policy.pinnedPublicKeys());
    // An empty list is a value of its own: the keys are then an empty list as well, where no
    // certificates at all gave no list.
    policy.setPinnedCertificates(Pins{});
    ASSERT_TRUE(policy.pinnedPublicKeys());
    EXPECT_TRUE(policy.pinnedPublicKeys()->empty());

    // The dependency goes one way. An observer of the keys is told when the certificates change,
    // but the certificates depend on nothing.
    EXPECT_EQ(RLSecurityPolicy::keyPathsForValuesAffectingValueForKey("pinnedPublicKeys"),
              (std::vector<std::string_view>{"pinnedCertificates"}));
    EXPECT_TRUE(RLSecurityPolicy::keyPathsForValuesAffectingValueForKey("pinnedCertificates").empty());
}

// Every setting survives a copy and a secure archive; the archive is read by
// an independent reader.
TEST(RLSecurityPolicyTest, CopiesAndArchivesCarryEverySetting) {
    TrustedTestAuthority trusted;
    const auto& c = certs();
    // Every switch differs from its initial value, so a setting lost by the copy or the archive
    // would show up as the default.
    auto policy = makePolicy(RLSSLPinningMode::PublicKey,
                             Pins{c.chainedServer.certificateDER, c.intermediate.certificateDER},
                             {.validatesCertificateChain = false, .allowInvalidCertificates = true,
                              .validatesDomainName = false});
    // Compares against the values written out, not just against the original, which would hide a
    // change that hit both. An ASSERT in here returns from the lambda only, not from the test.
    auto expectSame = [&](const RLSecurityPolicy& other) {
        EXPECT_EQ(other.SSLPinningMode, RLSSLPinningMode::PublicKey);
        EXPECT_FALSE(other.validatesCertificateChain);
        EXPECT_TRUE(other.allowInvalidCertificates);
        EXPECT_FALSE(other.validatesDomainName);
        EXPECT_EQ(other.pinnedCertificates(), policy->pinnedCertificates());
        ASSERT_TRUE(other.pinnedPublicKeys());
        ASSERT_EQ(other.pinnedPublicKeys()->size(), 2u);
        EXPECT_TRUE(*(*other.pinnedPublicKeys())[1] == *(*policy->pinnedPublicKeys())[1]);
    };

    auto copy = policy->copy();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), policy.get());
    expectSame(*copy);
    // The changes go to the copy and the checks to the original: a copy that shared its pinned
    // list would fail here.
    copy->setPinnedCertificates(std::nullopt);
    copy->validatesDomainName = true;
    EXPECT_EQ(policy->pinnedCertificates()->size(), 2u);
    EXPECT_FALSE(policy->validatesDomainName);

    Error error;
    // A policy has to pass both the writer and the typed reader below with nothing but its own
    // fields and plain data in the archive.
    auto archive = KeyedArchiver::archivedDataWithRootObject(policy, true, &error);
    ASSERT_TRUE(archive) << error.description();
    auto decoded = KeyedUnarchiver::unarchivedObjectOfClass<RLSecurityPolicy>(*archive, &error);
    ASSERT_TRUE(decoded) << error.description();
    expectSame(*decoded);
    auto trust = trustFor({c.chainedServer.certificateDER, c.intermediate.certificateDER});
    // Uses the decoded policy, not just its fields. The archive holds no keys, as the listing
    // further down shows, so this works only if decoding derives them from the certificates again.
    EXPECT_TRUE(decoded->evaluateServerTrust(trust, "127.0.0.1"));

    // Only the independent reading is skipped. The checks above have run by then, and their
    // failures still count.
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not installed";
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "policy.archive").string();
    ASSERT_TRUE(writeFileAtomically(path, *archive));
    // Objects in the archive refer to each other by index into $objects, so the script follows
    // each reference and unpacks arrays. The keys are sorted, since their order in the archive
    // carries no meaning and the output is compared as text. Capitals sort first, which puts
    // SSLPinningMode at the top.
    auto result = testsupport::runPython(R"PY(
a = plistlib.load(open(sys.argv[1], 'rb'))
objs = a['$objects']
def resolve(v):
    if isinstance(v, plistlib.UID):
        v = objs[v.data]
        if isinstance(v, dict) and 'NS.objects' in v:
            return [resolve(x) for x in v['NS.objects']]
    return v
root = objs[a['$top']['root'].data]
print(objs[root['$class'].data]['$classname'])
for key in sorted(k for k in root if k != '$class'):
    value = resolve(root[key])
    if isinstance(value, list):
        value = ','.join(x.hex() for x in value)
    print(key, value)
)PY",
                                         {path});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Both certificates in the order they were pinned, which the archive has to keep.
    const std::string hexChain = Digest::hexString(c.chainedServer.certificateDER) + "," +
                                 Digest::hexString(c.intermediate.certificateDER);
    // The listing is complete: a field added to the archive, or one renamed, fails here even if
    // writer and reader still agree with each other.
    EXPECT_EQ(result.out, "RLSecurityPolicy\n"
                          "SSLPinningMode 1\n"
                          "allowInvalidCertificates True\n"
                          "pinnedCertificates " + hexChain + "\n"
                          "validatesCertificateChain False\n"
                          "validatesDomainName False\n");
}

// Archives written by a peer: missing settings keep their initial values;
// pinned certificates that aren't all data are refused.
TEST(RLSecurityPolicyTest, DecodingPeerArchives) {
    // Needs Python for the whole test, because it writes the archives; without it there is nothing
    // to decode.
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not installed";
    testsupport::TempDir dir;
    // U(n) points at entry n of the object list: 0 is the null entry, 1 the policy, 2 and 3 the
    // two classes, so the extra entries begin at 4. There 4 is the array and 5 its single element,
    // a certificate in one archive and a string in the other. Another entry before the extras
    // would shift these numbers.
    const std::string script = R"PY(
U = plistlib.UID
def archive(root, extra):
    objs = ['$null', root, {'$classname': 'RLSecurityPolicy', '$classes': ['RLSecurityPolicy', 'NSObject']},
            {'$classname': 'NSArray', '$classes': ['NSArray', 'NSObject']}] + extra
    return {'$archiver': 'KeyedArchiver', '$version': 100000, '$top': {'root': U(1)}, '$objects': objs}
sparse = archive({'$class': U(2), 'SSLPinningMode': 2, 'pinnedCertificates': U(4)},
                 [{'NS.objects': [U(5)], '$class': U(3)}, bytes.fromhex(sys.argv[3])])
strings = archive({'$class': U(2), 'SSLPinningMode': 1, 'pinnedCertificates': U(4)},
                  [{'NS.objects': [U(5)], '$class': U(3)}, 'not data'])
for path, a in ((sys.argv[1], sparse), (sys.argv[2], strings)):
    with open(path, 'wb') as f:
        plistlib.dump(a, f, fmt=plistlib.FMT_BINARY)
)PY";
    const std::string sparsePath = (dir.path() / "sparse").string();
    const std::string stringsPath = (dir.path() / "strings").string();
    // The script reads these by position: two paths to write to, then the certificate as hex text,
    // since raw bytes can't be passed as an argument.
    auto result = testsupport::runPython(
        script, {sparsePath, stringsPath, Digest::hexString(certs().server.certificateDER)});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    Error error;
    // The archive has just the mode and one certificate. The three absent switches must come out
    // as true, true and false, not all as false, which a plain read of a missing flag would give.
    auto sparse = KeyedUnarchiver::unarchivedObjectOfClass<RLSecurityPolicy>(*readFile(sparsePath), &error);
    ASSERT_TRUE(sparse) << error.description();
    EXPECT_EQ(sparse->SSLPinningMode, RLSSLPinningMode::Certificate);
    EXPECT_TRUE(sparse->validatesCertificateChain);
    EXPECT_TRUE(sparse->validatesDomainName);
    EXPECT_FALSE(sparse->allowInvalidCertificates);
    EXPECT_EQ(sparse->pinnedCertificates(), Pins{certs().server.certificateDER});
    ASSERT_TRUE(sparse->pinnedPublicKeys());
    EXPECT_EQ(sparse->pinnedPublicKeys()->size(), 1u);

    // The whole policy is refused, not only its pinned list. A policy decoded without its pins
    // would differ from the archived one with no sign of it to the caller.
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<RLSecurityPolicy>(*readFile(stringsPath), &error));
    EXPECT_EQ(error.domain, kFoundationErrorDomain);
    EXPECT_EQ(error.code, FoundationError::CoderReadCorrupt);
}

// The default pinned certificates are the ".cer" files of the app bundle,
// read once per process: each bundle is looked at in a process of its own.
TEST(RLSecurityPolicyTest, DefaultPinnedCertificatesAreTheBundlesCerFiles) {
    const auto& c = certs();
    // Runs a check in a child process with the given app bundle in place. The result is 0 if the
    // check held, 1 if it didn't and 2 if the bundle couldn't be set up. The check returns a bool
    // because an EXPECT in the child would record its failure in the child's memory, where this
    // process doesn't see it. Nothing before this test may ask for the default list here: the
    // child would inherit the finished one.
    auto inChild = [](AppBundleInfo app, const std::function<bool()>& check) {
        pid_t pid = testsupport::forkChild([&] {
            testsupport::TempDir tmp;
            auto sandbox = Sandbox::create((tmp.path() / "home").string(), (tmp.path() / "app").string());
            if (!sandbox || !Bundle::writeAppBundle(sandbox->bundlePath(), app)) return 2;
            // Needs no undoing: the setting changes in the child only and ends with it.
            Sandbox::setCurrent(sandbox);
            return check() ? 0 : 1;
        });
        return testsupport::waitChild(pid);
    };
    AppBundleInfo withCertificates;
    withCertificates.identifier = "com.tovaran.seller";
    // Listed out of alphabetical order, so the expected order of the result can't come from this
    // list. The last two hold a real certificate and are left out only for their extension.
    withCertificates.resources = {
        {"b-intermediate.cer", c.intermediate.certificateDER},
        {"a-leaf.cer", c.chainedServer.certificateDER},
        {"c-unreadable.cer", Data{'x'}},
        {"server.der", c.server.certificateDER},
        {"server.pem", Data(c.server.certificatePEM.begin(), c.server.certificatePEM.end())},
    };
    EXPECT_EQ(inChild(withCertificates, [&] {
                  TrustedTestAuthority trusted;
                  // Kept as a reference, so that its address can be compared later with that of a
                  // second call.
                  const auto& pinned = RLSecurityPolicy::defaultPinnedCertificates();
                  // In the bundle's order; the unreadable one is there but yields no key.
                  if (pinned != Pins{c.chainedServer.certificateDER, c.intermediate.certificateDER, Data{'x'}})
                      return false;
                  // This way of making a policy takes the bundle's certificates by itself. Three
                  // are pinned but only two yield a key, so the numbers differ.
                  auto policy = RLSecurityPolicy::policyWithPinningMode(RLSSLPinningMode::Certificate);
                  if (policy->SSLPinningMode != RLSSLPinningMode::Certificate ||
                      policy->pinnedCertificates() != pinned || policy->pinnedPublicKeys()->size() != 2)
                      return false;
                  const Pins served = {c.chainedServer.certificateDER, c.intermediate.certificateDER};
                  // Builds a new trust for each call, because the certificate policy leaves its
                  // anchors behind in the one it evaluated.
                  auto chain = [&] { return trustFor(served); };
                  auto keys = RLSecurityPolicy::policyWithPinningMode(RLSSLPinningMode::PublicKey);
                  // Computed once: the same list after the bundle has gone.
                  Sandbox::setCurrent(nullptr);
                  // Both policies validate the chain, so leaf and intermediate both have to be
                  // found among the three pins. The last line shows that the default policy pins
                  // nothing, even in an app that brings certificates.
                  return policy->evaluateServerTrust(chain(), "127.0.0.1") &&
                         keys->evaluateServerTrust(chain(), "127.0.0.1") &&
                         &RLSecurityPolicy::defaultPinnedCertificates() == &pinned &&
                         RLSecurityPolicy::defaultPolicy()->pinnedCertificates() == std::nullopt;
              }),
              0);

    AppBundleInfo without;
    without.identifier = "com.tovaran.seller";
    without.resources = {{"server.der", c.server.certificateDER}};
    EXPECT_EQ(inChild(without, [&] {
                  TrustedTestAuthority trusted;
                  // No matching file gives an empty list. In a pinning mode that means nothing can
                  // match, and it doesn't fall back to evaluating without pins.
                  if (!RLSecurityPolicy::defaultPinnedCertificates().empty()) return false;
                  auto policy = RLSecurityPolicy::policyWithPinningMode(RLSSLPinningMode::PublicKey);
                  // Turned off so that the refusal can't be put down to the length of the chain:
                  // one match for the leaf would do, and there is none.
                  policy->validatesCertificateChain = false;
                  return policy->pinnedPublicKeys() && policy->pinnedPublicKeys()->empty() &&
                         !policy->evaluateServerTrust(trustFor({c.server.certificateDER}), "127.0.0.1");
              }),
              0);
}

// A session delegate that answers server-trust challenges through a policy.
class PolicySessionDelegate : public URLSessionDelegate {
public:
    explicit PolicySessionDelegate(std::shared_ptr<RLSecurityPolicy> policy) : policy_(std::move(policy)) {}
    // Atomic, like the flag below, since the session may call its delegate on a thread other than
    // the one the test waits on.
    std::atomic<int> asked{0};
    std::atomic<bool> invalid{false};

    bool respondsToSessionDidReceiveChallenge() const override { return true; }
    void didReceiveChallenge(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLAuthenticationChallenge>& c,
                             ChallengeCompletion completion) override {
        // Counts every challenge, including those that aren't about server trust.
        ++asked;
        const auto& space = c->protectionSpace();
        // The policy judges only server trust. Any other challenge goes back to the session's own
        // handling. Each path answers the completion exactly once, which the waiting task depends
        // on.
        if (space->authenticationMethod() != kURLAuthenticationMethodServerTrust) {
            completion(URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
            return;
        }
        // The host comes from the challenge, so the name check is made against the host the
        // session connects to. If the policy agrees, the very trust it evaluated becomes the
        // credential; if not, the cancelled challenge ends the task with the Cancelled error the
        // test looks for.
        if (policy_->evaluateServerTrust(space->serverTrust(), space->host()))
            completion(URLSessionAuthChallengeDisposition::UseCredential,
                       URLCredential::credentialForTrust(space->serverTrust()));
        else
            completion(URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, nullptr);
    }
    void didBecomeInvalidWithError(const std::shared_ptr<URLSession>&, const std::optional<Error>&) override {
        invalid = true;
    }

private:
    std::shared_ptr<RLSecurityPolicy> policy_;
};

class RLSecurityPolicyTLSTest : public ::testing::Test {
protected:
    // A shared cache with no room in memory or on disk, so a stored response can't stand in for a
    // request that has to reach the server.
    void SetUp() override { URLCache::setSharedURLCache(std::make_shared<URLCache>(0, 0)); }
    void TearDown() override { URLCache::setSharedURLCache(nullptr); }
};

// Repeats a choice of the cases above over real connections, to show that the answer of the policy
// decides whether a request is sent at all. One server presents leaf and intermediate, the other a
// lone self-signed leaf.
TEST_F(RLSecurityPolicyTLSTest, SessionTasksRunOnlyWhenThePolicyTrustsTheServer) {
    const auto& c = certs();
    testsupport::TestServer chained(c.chainedServer, {c.intermediate});
    testsupport::TestServer selfSigned(c.unrelated);
    for (auto* server : {&chained, &selfSigned}) {
        server->route("GET", "/secret", {.body = "secret"});
        server->start();
    }
    TrustedTestAuthority trusted;
    const std::vector<Data> chain = {c.chainedServer.certificateDER, c.intermediate.certificateDER};
    struct Case {
        const char* name;
        testsupport::TestServer* server;
        RLSSLPinningMode mode;
        std::optional<std::vector<Data>> pinned;
        Settings settings;
        bool accepted;
    } cases[] = {
        {"no pinning, trusted chain", &chained, RLSSLPinningMode::None, std::nullopt, {}, true},
        {"no pinning, self-signed", &selfSigned, RLSSLPinningMode::None, std::nullopt, {}, false},
        {"certificates pinned", &chained, RLSSLPinningMode::Certificate, chain, {}, true},
        {"only the leaf pinned", &chained, RLSSLPinningMode::Certificate, Pins{chain[0]}, {}, false},
        {"renewed leaf's key pinned", &chained, RLSSLPinningMode::PublicKey,
         Pins{c.chainedServerRenewed.certificateDER}, {.validatesCertificateChain = false}, true},
        {"leaf key pinned twice", &chained, RLSSLPinningMode::PublicKey,
         Pins{chain[0], c.chainedServerRenewed.certificateDER}, {}, false},
        {"self-signed pinned, invalid allowed", &selfSigned, RLSSLPinningMode::Certificate,
         Pins{c.unrelated.certificateDER}, {.allowInvalidCertificates = true}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The servers are shared by the cases, so the log is emptied for the count of requests to
        // speak of this case alone.
        k.server->clearLog();
        // Delegate and session are made anew for each case. A session kept from the case before
        // could reuse its open connection, and then no handshake would ask the new policy.
        auto delegate = std::make_shared<PolicySessionDelegate>(makePolicy(k.mode, k.pinned, k.settings));
        auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(),
                                                            delegate, nullptr);
        // Set last in the completion, after data and error. Once the test sees it as true, it can
        // read the other two without a lock.
        std::atomic<bool> done{false};
        std::optional<Data> data;
        std::optional<Error> error;
        session->dataTaskWithURL(URL::create(k.server->url("/secret")), [&](auto d, auto, auto e) {
            data = d;
            error = e;
            done = true;
        })->resume();
        // Runs the loop while waiting, so that callbacks which need this thread get through.
        ASSERT_TRUE(RunLoop::current()->runUntil([&] { return done.load(); }, kTimeout));
        // At least once, not exactly once: what matters is that the policy was asked, so that a
        // result can't come from a connection made without it.
        EXPECT_GE(delegate->asked.load(), 1);
        if (k.accepted) {
            ASSERT_TRUE(data) << (error ? error->description() : "");
            EXPECT_EQ(stringFromData(*data), "secret");
        } else {
            ASSERT_TRUE(error);
            // The code ties the failure to the delegate's refusal; a server that couldn't be
            // reached would fail with another one.
            EXPECT_EQ(error->code, URLError::Cancelled);
            EXPECT_EQ(k.server->requestCount(), 0u);  // nothing reached a refused server
        }
        // Waits until the session reports itself invalid, so that no late callback of this case
        // falls into the next one.
        session->finishTasksAndInvalidate();
        ASSERT_TRUE(RunLoop::current()->runUntil([&] { return delegate->invalid.load(); }, kTimeout));
    }
}

}  // namespace
