// Server trust: evaluating chains, and TLS loads that ask their delegate or
// fall back to default handling, against a test authority made at run time.
#include "platform/net/ServerTrust.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLSession.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestServer.h"

using namespace platform;
using testsupport::TestCertificates;
using testsupport::TestServer;

namespace {

// An upper limit for each wait. runUntil returns as soon as its condition holds, so a passing test
// doesn't spend this long.
constexpr double kTrustTimeout = 30.0;

std::shared_ptr<Certificate> certificate(const testsupport::TestCertificate& c) {
    return Certificate::createWithData(c.certificateDER);
}

// Installs the test authority as a system anchor while alive.
struct TrustedTestAuthority {
    // Replaces the whole list of additional anchors, for every trust in the process. The
    // destructor empties the list rather than restoring an earlier one, so two of these mustn't
    // overlap.
    TrustedTestAuthority() { ServerTrust::setAdditionalSystemAnchors({certificate(TestCertificates::shared().ca)}); }
    ~TrustedTestAuthority() { ServerTrust::setAdditionalSystemAnchors({}); }
};

TEST(ServerTrustTest, EvaluatesChainsAgainstAnchorsAndHost) {
    const auto& certs = TestCertificates::shared();
    struct Case {
        const char* name;
        const testsupport::TestCertificate* leaf;
        std::string host;
        // False leaves the trust to the device's own anchors, which don't include the test
        // authority.
        bool withAnchor;
        bool trusted;
    } cases[] = {
        {"issued by the anchor", &certs.server, "localhost", true, true},
        {"IP address name", &certs.server, "127.0.0.1", true, true},
        {"no anchor", &certs.server, "localhost", false, false},
        {"unrelated issuer", &certs.unrelated, "localhost", true, false},
        {"expired", &certs.expired, "localhost", true, false},
        {"other host", &certs.wrongHost, "localhost", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto trust = ServerTrust::createWithDERChain({c.leaf->certificateDER}, c.host);
        ASSERT_TRUE(trust);
        if (c.withAnchor) trust->setAnchorCertificates({certificate(certs.ca)});
        // Starts at a value no row expects, so an evaluation that left it unwritten would fail the
        // comparison.
        TrustResultType result = TrustResultType::Invalid;
        // The return value says that an evaluation took place, not that the chain is trusted. It
        // is true for the failing rows too, and the verdict is in result.
        ASSERT_TRUE(trust->evaluate(&result));
        // Unspecified is a success: the chain is valid and no user setting says otherwise.
        EXPECT_EQ(result, c.trusted ? TrustResultType::Unspecified : TrustResultType::RecoverableTrustFailure);
        // The yes-or-no form has to agree with the detailed result on the same trust.
        EXPECT_EQ(trust->evaluateWithError(), c.trusted);
    }

    // A basic X.509 policy doesn't look at the host; the leaf's key is there.
    auto trust = ServerTrust::create({certificate(certs.wrongHost)}, {TrustPolicy::basicX509()});
    trust->setAnchorCertificates({certificate(certs.ca)});
    // The same leaf failed for "localhost" in the table above. It passes here because this policy
    // carries no host to compare.
    EXPECT_TRUE(trust->evaluateWithError());
    EXPECT_TRUE(*trust->copyPublicKey() == *certificate(certs.wrongHost)->publicKey());
    // A trust needs at least one certificate, so an empty chain gives none.
    EXPECT_FALSE(ServerTrust::create({}, {}));
}

// Default handling trusts the system's authorities, which are looked up in
// the system's certificate folder as a chain needs them: each installed root
// is trusted as a chain of its own, an unrelated self-made one isn't.
TEST(ServerTrustTest, TheSystemsAuthoritiesAreFoundInItsCertificateFolder) {
    std::vector<Data> roots;
    std::error_code ec;
    // With an error code passed in, a folder that can't be opened gives an empty walk instead of
    // an exception. roots then stays empty and the test is skipped below.
    for (const auto& entry : std::filesystem::directory_iterator("/etc/ssl/certs", ec)) {
        // Three roots are enough. Directory order is unspecified, so which three are taken can
        // differ between machines.
        if (entry.path().extension() != ".pem" || roots.size() == 3) continue;
        std::ifstream in(entry.path());
        // The extra parentheses around the first iterator keep this from being read as a function
        // declaration.
        const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto begin = pem.find("-----BEGIN CERTIFICATE-----");
        const auto end = pem.find("-----END CERTIFICATE-----");
        // An end marker before the begin marker would make the length below wrap around, as both
        // are unsigned.
        if (begin == std::string::npos || end == std::string::npos || end < begin) continue;
        // Decoding starts behind the begin marker and stops at the end marker. Both are the first
        // in the file, so a file with several certificates gives only its first.
        const size_t body = begin + std::string_view("-----BEGIN CERTIFICATE-----").size();
        // A file that doesn't decode is passed over, and the walk goes on to the next.
        if (auto der = base64Decode(pem.substr(body, end - body), true)) roots.push_back(std::move(*der));
    }
    if (roots.empty()) GTEST_SKIP() << "no system authorities in /etc/ssl/certs";
    for (const auto& der : roots) {
        // The root is the entire chain and no anchors are set, so the verdict can only come from
        // the system's folder. The basic policy is needed because a root isn't issued for a host.
        auto trust = ServerTrust::create({Certificate::createWithData(der)}, {TrustPolicy::basicX509()});
        ASSERT_TRUE(trust);
        EXPECT_TRUE(trust->evaluateWithError());
    }
    auto unrelated = ServerTrust::create({certificate(TestCertificates::shared().ca)}, {TrustPolicy::basicX509()});
    // This holds only while no TrustedTestAuthority is alive, since that would make the same
    // certificate an anchor.
    EXPECT_FALSE(unrelated->evaluateWithError());
}

// What a security policy reads of a trust: results that count as trusted,
// the chain by index, comparable keys, and the device's anchors as the roots
// of an evaluation that sets none of its own.
TEST(ServerTrustTest, ResultsChainKeysAndDeviceAnchors) {
    const struct {
        TrustResultType result;
        bool trusted;
    } results[] = {
        {TrustResultType::Invalid, false},
        {TrustResultType::Proceed, true},
        {TrustResultType::Confirm, false},
        {TrustResultType::Deny, false},
        {TrustResultType::Unspecified, true},
        {TrustResultType::RecoverableTrustFailure, false},
        {TrustResultType::FatalTrustFailure, false},
        {TrustResultType::OtherError, false},
    };
    // The result is printed as a number because a scoped enum has no stream output of its own.
    for (const auto& r : results) EXPECT_EQ(ServerTrust::isTrustedResult(r.result), r.trusted) << int(r.result);

    const auto& certs = TestCertificates::shared();
    // Leaf first, then its issuer. The authority at the top isn't sent along and has to come from
    // the anchors.
    const std::vector<Data> chain = {certs.chainedServer.certificateDER, certs.intermediate.certificateDER};
    auto trust = ServerTrust::createWithDERChain(chain, "127.0.0.1");
    ASSERT_TRUE(trust);
    ASSERT_EQ(trust->certificateCount(), 2u);
    EXPECT_EQ(trust->certificateAtIndex(0)->data(), certs.chainedServer.certificateDER);
    EXPECT_EQ(trust->certificateAtIndex(1)->data(), certs.intermediate.certificateDER);
    // With a count of 2 the last valid index is 1. The one after it gives no certificate instead
    // of failing.
    EXPECT_FALSE(trust->certificateAtIndex(2));

    // A renewed certificate on the same key has an equal key; other certificates don't.
    auto key = trust->copyPublicKey();
    ASSERT_TRUE(key);
    auto renewed = certificate(certs.chainedServerRenewed);
    // Shows first that the two certificates differ, so the equal keys below can't come from
    // comparing a certificate with itself.
    EXPECT_NE(renewed->data(), certs.chainedServer.certificateDER);
    EXPECT_TRUE(*key == *renewed->publicKey());
    EXPECT_EQ(key->data(), renewed->publicKey()->data());
    EXPECT_FALSE(*key == *certificate(certs.intermediate)->publicKey());
    Error error;
    // Three bytes can't hold a certificate. The failure shows both as a null result and as an
    // error in the crypto domain.
    EXPECT_FALSE(Certificate::createWithData(Data{0x30, 0x82, 0x01}, &error));
    EXPECT_EQ(error.domain, kCryptoErrorDomain);
    Data truncated = certs.server.certificateDER;
    // Half a certificate begins correctly but ends too early, so a plausible start isn't enough to
    // be accepted.
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(Certificate::createWithData(truncated));

    // The device's anchors are the roots of a trust without anchors of its own.
    EXPECT_FALSE(trust->evaluateWithError());
    {
        // The block limits how long the authority is installed. The same trust object gives false
        // before it, true inside and false after, so the device's anchors must be looked up at
        // each evaluation and an old verdict must not be kept.
        TrustedTestAuthority trusted;
        EXPECT_TRUE(trust->evaluateWithError());
        auto leafOnly = ServerTrust::createWithDERChain({certs.chainedServer.certificateDER}, "127.0.0.1");
        // Nothing fetches the missing link: the leaf was issued by the intermediate, and the
        // installed root alone doesn't connect to it.
        EXPECT_FALSE(leafOnly->evaluateWithError());  // the intermediate is missing
        // Anchors of its own replace the device's, unless they are only added.
        trust->setAnchorCertificates({certificate(certs.unrelated)});
        // The chain leads to the test authority, which is still installed but no longer consulted.
        EXPECT_FALSE(trust->evaluateWithError());
        trust->setAnchorCertificatesOnly(false);
        // Now both sets count, and the device's anchors complete the chain although the trust's
        // own anchor is unrelated to it.
        EXPECT_TRUE(trust->evaluateWithError());
    }
    // The authority is gone again, and the unrelated anchor still set on this trust can't vouch
    // for the chain.
    EXPECT_FALSE(trust->evaluateWithError());
}

// Answers server-trust challenges: accepts, cancels or leaves them to the default.
class TrustDelegate : public URLConnectionDelegate {
public:
    // Must be set before the connection is created, as the challenge can come at any time after
    // that.
    enum class Answer { Accept, Cancel, Default } answer = Answer::Accept;
    // Kept so the test can inspect it after the load. A null here means no challenge arrived.
    std::shared_ptr<const URLProtectionSpace> space;
    size_t chainLength = 0;
    // Set last in both ways a load can end, so error and body are complete once the test sees it.
    std::atomic<bool> done{false};
    std::optional<Error> error;
    Data body;

    bool respondsToWillSendRequestForAuthenticationChallenge() const override { return true; }
    void willSendRequestForAuthenticationChallenge(const std::shared_ptr<URLConnection>&,
                                                   const std::shared_ptr<URLAuthenticationChallenge>& c) override {
        space = c->protectionSpace();
        chainLength = space->serverTrust()->certificateCount();
        switch (answer) {
            case Answer::Accept:
                // The credential is built from the server's trust as it came, with no evaluation.
                // That is why Accept succeeds although the test authority isn't installed.
                c->sender()->useCredential(URLCredential::credentialForTrust(space->serverTrust()), *c);
                break;
            case Answer::Cancel: c->sender()->cancelAuthenticationChallenge(*c); break;
            case Answer::Default: c->sender()->performDefaultHandlingForAuthenticationChallenge(*c); break;
        }
    }
    void didReceiveData(const std::shared_ptr<URLConnection>&, const Data& d) override {
        // The body can arrive in several pieces, so each is appended.
        body.insert(body.end(), d.begin(), d.end());
    }
    void connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) override { done = true; }
    void didFailWithError(const std::shared_ptr<URLConnection>&, const Error& e) override {
        error = e;
        // A failed load ends the wait as well; otherwise the test would run into its timeout.
        done = true;
    }
};

class TLSLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A cache without room keeps each load going to the server. A stored "secret" could
        // otherwise satisfy a load without any trust decision.
        URLCache::setSharedURLCache(std::make_shared<URLCache>(0, 0));
        server.route("GET", "/secret", TestServer::Response{.body = "secret"});
        server.start();
    }
    void TearDown() override { URLCache::setSharedURLCache(nullptr); }

    TestServer server = TestServer::https(TestCertificates::shared());
};

TEST_F(TLSLoadTest, ConnectionDelegateDecidesBeforeTheRequestIsSent) {
    struct Case {
        TrustDelegate::Answer answer;
        // Empty means that the load is expected to succeed.
        std::optional<int64_t> code;
    } cases[] = {
        {TrustDelegate::Answer::Accept, std::nullopt},
        {TrustDelegate::Answer::Cancel, URLError::UserCancelledAuthentication},
        {TrustDelegate::Answer::Default, URLError::ServerCertificateUntrusted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.answer));
        // The server lives through all three cases. The accepted load leaves a request in its log,
        // which would break the count of 0 expected in the next two.
        server.clearLog();
        auto delegate = std::make_shared<TrustDelegate>();
        delegate->answer = c.answer;
        // Creating the connection also starts it, so there is no separate start call.
        URLConnection::create(URLRequest(URL::create(server.url("/secret"))), delegate);
        ASSERT_TRUE(RunLoop::current()->runUntil([&] { return delegate->done.load(); }, kTrustTimeout));
        ASSERT_TRUE(delegate->space);
        EXPECT_EQ(delegate->space->authenticationMethod(), kURLAuthenticationMethodServerTrust);
        EXPECT_EQ(delegate->space->host(), "127.0.0.1");
        EXPECT_EQ(delegate->space->port(), server.port());
        EXPECT_GE(delegate->chainLength, 1u);
        if (c.code) {
            ASSERT_TRUE(delegate->error);
            // The code tells the two refusals apart: a cancel is the user's choice, while default
            // handling puts the blame on the certificate.
            EXPECT_EQ(delegate->error->code, *c.code);
            EXPECT_EQ(server.requestCount(), 0u);  // nothing went to an untrusted server
        } else {
            EXPECT_FALSE(delegate->error);
            EXPECT_EQ(stringFromData(delegate->body), "secret");
        }
    }
}

TEST_F(TLSLoadTest, DefaultHandlingTrustsOnlyInstalledAnchors) {
    auto request = URLRequest(URL::create(server.url("/secret")));
    Error error;
    // A synchronous load has no delegate to ask, so default handling decides, and the test
    // authority isn't installed yet.
    EXPECT_FALSE(URLConnection::sendSynchronousRequest(request, nullptr, &error));
    EXPECT_EQ(error.code, URLError::ServerCertificateUntrusted);
    EXPECT_NE(error.localizedDescription().find("127.0.0.1"), std::string::npos);

    // Stays installed to the end of the test, so both loads below run with the authority in place.
    TrustedTestAuthority trusted;
    // error still holds the first failure. It is read again only if this load returns nothing.
    auto data = URLConnection::sendSynchronousRequest(request, nullptr, &error);
    ASSERT_TRUE(data) << error.description();
    EXPECT_EQ(stringFromData(*data), "secret");
    // The name must match too: "localhost" is in the certificate, another host isn't.
    auto other = URLRequest(URL::create(server.baseURL("localhost") + "/secret"));
    // This is the same server and port under another name, so the certificate has to be valid for
    // both.
    EXPECT_TRUE(URLConnection::sendSynchronousRequest(other, nullptr, &error)) << error.description();
}

// A session delegate that answers trust at the session level.
class SessionTrust : public URLSessionDelegate {
public:
    URLSessionAuthChallengeDisposition disposition = URLSessionAuthChallengeDisposition::UseCredential;
    // Atomic because the test polls them while the session may be setting them on another thread.
    std::atomic<bool> asked{false}, invalid{false};
    bool respondsToSessionDidReceiveChallenge() const override { return true; }
    void didReceiveChallenge(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLAuthenticationChallenge>& c,
                             ChallengeCompletion completion) override {
        asked = true;
        // The credential goes along whatever the disposition is. With a cancel it must have no
        // effect, which the cancelled case checks.
        completion(disposition, URLCredential::credentialForTrust(c->protectionSpace()->serverTrust()));
    }
    void didBecomeInvalidWithError(const std::shared_ptr<URLSession>&, const std::optional<Error>&) override {
        invalid = true;
    }
};

TEST_F(TLSLoadTest, SessionDelegateAcceptsOrCancels) {
    for (auto disposition : {URLSessionAuthChallengeDisposition::UseCredential,
                             URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge}) {
        auto delegate = std::make_shared<SessionTrust>();
        delegate->disposition = disposition;
        auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(),
                                                            delegate, nullptr);
        std::atomic<bool> done{false};
        std::optional<Data> data;
        std::optional<Error> error;
        // The callback writes to this iteration's locals by reference, so the iteration mustn't
        // end before done is set. done is written last, after the results it announces.
        session->dataTaskWithURL(URL::create(server.url("/secret")), [&](auto d, auto, auto e) {
            data = d;
            error = e;
            done = true;
        })->resume();
        ASSERT_TRUE(RunLoop::current()->runUntil([&] { return done.load(); }, kTrustTimeout));
        // The task has no delegate of its own, so the challenge has to reach the session's.
        EXPECT_TRUE(delegate->asked);
        if (disposition == URLSessionAuthChallengeDisposition::UseCredential) {
            ASSERT_TRUE(data);
            EXPECT_EQ(stringFromData(*data), "secret");
        } else {
            ASSERT_TRUE(error);
            // A cancel at the session level ends as a plain Cancelled, unlike the
            // UserCancelledAuthentication a connection's delegate gets.
            EXPECT_EQ(error->code, URLError::Cancelled);
        }
        session->finishTasksAndInvalidate();
        // Waiting for the invalidation makes sure the session is finished with its delegate before
        // the next round begins or the fixture takes the server down.
        ASSERT_TRUE(RunLoop::current()->runUntil([&] { return delegate->invalid.load(); }, kTrustTimeout));
    }
}

}  // namespace
