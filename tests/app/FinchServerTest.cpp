// The development Finch server over loopback HTTP and HTTPS: each route as a
// client sees it, the request log (headers, cookies, body, the signature
// check against values worked out elsewhere), the scripted install-id and
// upload replies, the fingerprint decrypted from what OpenSSL encrypted here
// with the public key, the uploaded photo read back, and the sign-in and share
// pages in the platform's web view, whose navigations are caught and read as
// the SDK reads them.
#include "tools/devserver/FinchServer.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/JSON.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLResponse.h"
#include "platform/threads/RunLoop.h"
#include "platform/web/WebView.h"
#include "tests/app/DevServerTLS.h"
#include "tests/support/TestSupport.h"
#include "tests/support/URLFetch.h"

using namespace platform;
using devserver::FinchServer;

namespace {

// Passed to the server as its app key in SetUp and sent as client_id, source or appkey. The
// expected signatures in SignaturesAreCheckedWithTheAppKey were worked out with this value, and
// two queries spell it out as a literal, so changing it means changing those too.
constexpr const char* kAppKey = "2045436852";
// The SDK's multipart boundary.
constexpr std::string_view kBoundary = "774acpmiupezejlfgoxt58xrgxhw444n27huoqawcpun5so";

using testsupport::Fetched;
using testsupport::fetch;

// Empty when the text doesn't parse, which is how the tests tell a reply that isn't JSON from one
// that is.
std::optional<Value> finchJson(const std::string& text) { return JSON::read(text); }

// Escapes everything outside letters, digits and "-._~", so the "+", "=", "&" and line breaks of a
// wrapped Base64 value stay inside their own query value.
std::string escaped(std::string_view text) {
    // A reference to a heap object that is never deleted: it is built once, on the first call, and
    // no destructor runs at exit.
    static const auto& unreserved = *new CharacterSet(
        CharacterSet::fromRanges({{'0', '9'}, {'A', 'Z'}, {'a', 'z'}, {'-', '-'}, {'.', '.'}, {'_', '_'}, {'~', '~'}}));
    return percentEncode(text, unreserved);
}

// Only values are escaped, keys go in as given. {{"a", "1"}, {"b", "x y"}} gives "?a=1&b=x%20y",
// and an empty list gives an empty string, without the "?".
std::string finchQueryText(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string text;
    for (const auto& [key, value] : pairs) text += (text.empty() ? "?" : "&") + key + "=" + escaped(value);
    return text;
}

// "k=v&..." split at "&" and "=", each side percent-decoded, as the SDK reads a query.
std::map<std::string, std::string> finchPairs(std::string_view text) {
    std::map<std::string, std::string> values;
    for (const std::string& part : split(text, "&")) {
        // Only the first "=" separates, so a value may hold more of them. A part without "="
        // becomes a key with an empty value, since substr(0, npos) is the whole part.
        const size_t eq = part.find('=');
        auto key = percentDecode(part.substr(0, eq));
        auto value = percentDecode(eq == std::string::npos ? "" : part.substr(eq + 1));
        // A part that can't be decoded fails the test but doesn't stop it. The pair is then left
        // out, so the caller's comparison of the map shows what is missing.
        EXPECT_TRUE(key && value) << part;
        // emplace keeps the first value when a key comes twice.
        if (key && value) values.emplace(*key, *value);
    }
    return values;
}

// A form as the SDK writes it: the delimiter line, each text field followed
// by the delimiter line; a file part closes the form, a form of text fields
// ends after its last delimiter line.
std::string sdkForm(const std::vector<std::pair<std::string, std::string>>& fields,
                    std::optional<std::string> file = {}) {
    // The boundary in the body takes two leading dashes that the one in the Content-Type header
    // doesn't have.
    const std::string delimiter = "--" + std::string(kBoundary) + "\r\n";
    std::string body = delimiter;
    for (const auto& [key, value] : fields) {
        // Each field ends with the delimiter line that opens the next part, so a file part can be
        // appended directly. With no file the body stops after that open delimiter and never gets
        // the closing "--" form; the upload test expects closed to be false for it.
        body += "Content-Disposition: form-data; name=\"" + key + "\"\r\n\r\n" + value + "\r\n" + delimiter;
    }
    if (file) {
        // Starts without a delimiter of its own, because the last field, or the initial delimiter
        // when there are no fields, has already written one.
        body += "Content-Disposition: form-data; name=\"pic\"; filename=\"file\"\r\n"
                "Content-Type: content/unknown\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
                *file + "\r\n--" + std::string(kBoundary) + "--\r\n";
    }
    return body;
}
// The boundary here must be the one sdkForm writes into the body, so both are taken from
// kBoundary.
const std::map<std::string, std::string> kSdkFormType = {
    {"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}};

// An RSA key pair made with OpenSSL: the private key as PEM, the public key alone.
struct RSAKeys {
    // Handed to the server as its fingerprint key, so that it can decrypt what encrypt() makes
    // from the other half.
    std::string privatePEM;
    // Owned by this object and freed in the destructor; copying is deleted because two copies
    // would free the same key.
    EVP_PKEY* publicKey = nullptr;
    RSAKeys() {
        // 1024 bits make blocks of 128 bytes. FingerprintIsDecryptedAndLogged counts on that size
        // for its chunk limit, its cut and the byte it damages.
        EVP_PKEY* pair = EVP_RSA_gen(1024);
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(out, pair, nullptr, nullptr, 0, nullptr, nullptr);
        BIO* pub = BIO_new(BIO_s_mem());
        // Writing the public half as PEM and reading it back gives a key object without the
        // private numbers, so the encryption can't lean on them.
        PEM_write_bio_PUBKEY(pub, pair);
        char* bytes = nullptr;
        // bytes points into memory the BIO owns and has no terminating zero, so the text is copied
        // by its length, before BIO_free.
        const long length = BIO_get_mem_data(out, &bytes);
        privatePEM.assign(bytes, size_t(length));
        publicKey = PEM_read_bio_PUBKEY(pub, nullptr, nullptr, nullptr);
        BIO_free(out);
        BIO_free(pub);
        EVP_PKEY_free(pair);
    }
    ~RSAKeys() { EVP_PKEY_free(publicKey); }
    RSAKeys(const RSAKeys&) = delete;
    RSAKeys& operator=(const RSAKeys&) = delete;

    // Chunks of (block size - 12) bytes, each one PKCS#1 v1.5 block.
    std::string encrypt(std::string_view plain) const {
        const size_t block = size_t(EVP_PKEY_get_size(publicKey));
        // PKCS#1 v1.5 padding takes at least 11 bytes of a block. With 128-byte blocks a chunk is
        // 116 bytes, one below the limit of 117.
        const size_t chunk = block - 12;
        std::string out;
        // 250 bytes go out as chunks of 116, 116 and 18, which become three blocks or 384 bytes.
        // Empty input gives an empty result, as the loop doesn't run.
        for (size_t offset = 0; offset < plain.size(); offset += chunk) {
            const std::string_view piece = plain.substr(offset, chunk);
            EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(publicKey, nullptr);
            std::string cipher(block, '\0');
            // In and out: EVP_PKEY_encrypt reads the room in the buffer from it and writes back
            // the size it used, so it has to be set anew for each chunk.
            size_t length = cipher.size();
            // The chain stops at the first step that fails, so no later step sees a null or
            // unprepared context. OpenSSL reports success as 1 and some failures as negative
            // numbers, hence the comparisons with 1.
            const bool ok = context && EVP_PKEY_encrypt_init(context) == 1 &&
                            EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                            EVP_PKEY_encrypt(context, reinterpret_cast<unsigned char*>(cipher.data()), &length,
                                             reinterpret_cast<const unsigned char*>(piece.data()), piece.size()) == 1;
            EVP_PKEY_CTX_free(context);
            // EXPECT and not ASSERT, because a fatal assertion can only return from a void
            // function.
            EXPECT_TRUE(ok);
            EXPECT_EQ(length, block);
            out += cipher;
        }
        return out;
    }
};

// Lets the first navigation (the test's load) go and catches every later one.
class FinchPageWatcher : public WebViewDelegate {
public:
    // Absolute addresses of the refused navigations, oldest first. next() reads the front,
    // navigations() looks for its marker at the back.
    std::vector<std::string> caught;
    // Counts the questions from the view, and with that tells the test's own load from what the
    // page does later. It is never reset, so each load needs a new watcher.
    int asked = 0;
    int finished = 0;
    int failed = 0;

    bool shouldStartLoadWithRequest(const std::shared_ptr<WebView>&, const URLRequest& request,
                                    WebViewNavigationType) override {
        // The old count is compared, so only the first question gets true.
        if (asked++ == 0) return true;
        caught.push_back(request.URL ? request.URL->absoluteString() : "");
        // Refusing keeps the page in place: made-up hosts and the finchapp scheme are never
        // opened, and the test can go on running scripts in the same page.
        return false;
    }
    // Both counters are what load() polls; a failure has to be counted as well, or load() would
    // sit out its whole time limit.
    void webViewDidFinishLoad(const std::shared_ptr<WebView>&) override { ++finished; }
    void didFailLoadWithError(const std::shared_ptr<WebView>&, const Error&) override { ++failed; }
};

// Each test gets a new server, so its logs and scripts start fresh. Tests that use the web view go
// through load(), then next() or navigations(), in that order.
class FinchServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because the server takes its HTTPS certificate and key from the result.
        auto certificates = devservertest::setUpTrustedLoopback();
        ASSERT_TRUE(certificates);
        // The options go by position: certificate, its key, the private key for fingerprints, the
        // app key.
        server = std::make_unique<FinchServer>(
            FinchServer::Options{certificates->certificatePEM, certificates->keyPEM, keys().privatePEM, kAppKey});
        ASSERT_TRUE(server->start()) << server->error();
    }
    void TearDown() override {
        // The view goes before the server stops, so no page is left that could still talk to it.
        webView.reset();
        server->stop();
        devservertest::tearDownTrustedLoopback();
    }

    static const RSAKeys& keys() {
        // One pair for the whole run, since making an RSA key is slow. It is never deleted, so the
        // OpenSSL key isn't freed during exit, when the library may already have cleaned up.
        static const RSAKeys& made = *new RSAKeys();
        return made;
    }

    // Loads the page (a fresh view and watcher) and waits until it loaded.
    void load(const std::string& url, const std::map<std::string, std::string>& headers = {}) {
        // A new watcher starts with asked at 0 and nothing caught, so a loop can load page after
        // page without seeing the navigations of the one before.
        watcher = std::make_shared<FinchPageWatcher>();
        webView = std::make_shared<WebView>(Rect{{0, 0}, {320, 480}});
        // Set before loadRequest, so that the watcher's first question is about this load. Were it
        // set later, the page's own navigation could be the one let through.
        webView->delegate = watcher;
        URLRequest request(URL::create(url));
        for (const auto& [name, value] : headers) request.setValue(value, name);
        webView->loadRequest(request);
        // Ends on success or failure, whichever comes first. The assertions here leave load()
        // only, not the test that called it.
        ASSERT_TRUE(RunLoop::current()->runUntil([&] { return watcher->finished + watcher->failed > 0; }, 30));
        ASSERT_EQ(watcher->failed, 0);
    }
    // The page's first navigation after it loaded.
    std::string next() {
        // Returns at once if the page navigated before the call. The entry stays in the list, so
        // next() gives the same address again and navigations() still counts it.
        if (!RunLoop::current()->runUntil([&] { return !watcher->caught.empty(); }, 30)) {
            // A plain failure and an empty string, as a function returning a string can't use
            // ASSERT. The callers' checks on the prefix then fail too.
            ADD_FAILURE() << "no navigation";
            return {};
        }
        return watcher->caught.front();
    }
    // How many navigations the page started by itself: a marker navigation,
    // queued now, goes after anything it started.
    size_t navigations() {
        // The watcher refuses the marker like any other late navigation, so the page survives it
        // and can be asked again.
        js("setTimeout(function () { location.href = 'marker://end'; }, 0)");
        EXPECT_TRUE(RunLoop::current()->runUntil(
            [&] { return !watcher->caught.empty() && watcher->caught.back() == "marker://end"; }, 30));
        // Taking the marker out leaves only the page's own navigations. The count covers
        // everything since the load, and a later next() can't mistake the marker for a real
        // address.
        if (!watcher->caught.empty()) watcher->caught.pop_back();
        return watcher->caught.size();
    }
    std::string js(const std::string& script) { return webView->stringByEvaluatingJavaScriptFromString(script); }

    std::unique_ptr<FinchServer> server;
    std::shared_ptr<FinchPageWatcher> watcher;
    std::shared_ptr<WebView> webView;
};

// Runs one table over both listeners, then looks closely at a single request. Unknown paths and a
// known path with the wrong method are in the table too, since both have to answer 404 and still
// be logged.
TEST_F(FinchServerTest, EveryRouteAnswersOnBothListenersAndIsLogged) {
    struct Case {
        const char* method;
        std::string pathAndQuery;
        // An empty optional means no body was given; an empty string is a POST with an empty body.
        // The log shows "" for both.
        std::optional<std::string> body;
        int status;
        std::string contentType;  // its start
        std::string contains;     // in the reply
    };
    // The uid is in the query and in the form, because the reply is expected to repeat it and the
    // log to list it among the form fields.
    const std::string inviteForm = sdkForm({{"data", R"({"text":"来雀博"})"}, {"uid", "1001"}});
    const Case cases[] = {
        {"GET", "/oauth2/authorize?client_id=1&redirect_uri=http%3A%2F%2Fcb.test%2F", {}, 200, "text/html", "<title>"},
        {"GET", "/oauth2/getaid.json?appkey=1", {}, 200, "application/json", "\"aid\""},
        {"GET", "/oauth2/revokeoauth2?access_token=T", {}, 200, "application/json", R"({"result":"true"})"},
        {"POST", "/2/messages/invite.json?uid=1001", inviteForm, 200, "application/json", R"("uid":"1001")"},
        {"GET", "/share/mobilesdk.php?title=hi", {}, 200, "text/html", "finchapp://browser/close"},
        {"POST", "/share/mobilesdk_uppic.php", sdkForm({{"img", "AAEC"}}), 200, "application/json", R"({"data":")"},
        {"GET", "/appdetail.php?appID=90104", {}, 200, "text/html", "90104"},
        {"GET", "/cn/app/id900000103?mt=8", {}, 200, "text/html", "<title>"},
        {"GET", "/oauth2/other", {}, 404, "text/html", "Not Found"},
        {"POST", "/oauth2/getaid.json", std::string(), 404, "text/html", "Not Found"},
    };
    for (const bool https : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(https ? "https " : "http ") + c.method + " " + c.pathAndQuery);
            const std::string url = https ? server->httpsURL(c.pathAndQuery) : server->url(c.pathAndQuery);
            // The multipart header goes only with a body that is a form; the empty POST goes
            // without it.
            auto headers = c.body && !c.body->empty() ? kSdkFormType : std::map<std::string, std::string>{};
            const Fetched reply = fetch(url, c.method, c.body, headers);
            ASSERT_TRUE(reply.ok);
            EXPECT_EQ(reply.status, c.status);
            EXPECT_TRUE(reply.contentType.starts_with(c.contentType)) << reply.contentType;
            EXPECT_NE(reply.body.find(c.contains), std::string::npos) << reply.body;
            if (reply.contentType.starts_with("application/json")) EXPECT_TRUE(finchJson(reply.body)) << reply.body;
            // The requests run one at a time, so the last entry belongs to the fetch that just
            // returned.
            const FinchServer::Request logged = server->requests().back();
            EXPECT_EQ(logged.https, https);
            EXPECT_EQ(logged.method, c.method);
            // The target is kept as sent, still percent-encoded:
            // "redirect_uri=http%3A%2F%2Fcb.test%2F" is not decoded here, while queryValues holds
            // decoded text.
            EXPECT_EQ(logged.target, c.pathAndQuery);
            EXPECT_EQ(logged.body, c.body.value_or(""));
        }
    }
    // Ten cases over two listeners give 20 entries, so the 404 replies are counted and nothing is
    // logged twice.
    EXPECT_EQ(server->requests().size(), 2 * std::size(cases));
    EXPECT_EQ(server->requestsTo(devserver::kFinchInvitePath).size(), 2u);
    EXPECT_EQ(server->requestsTo(devserver::kFinchInvitePath)[0].formFields,
              (std::map<std::string, std::string>{{"data", R"({"text":"来雀博"})"}, {"uid", "1001"}}));

    // Everything of one request: decoded query, every header, the cookies, the body.
    server->clear();
    ASSERT_TRUE(fetch(server->httpsURL("/oauth2/revokeoauth2?access_token=2.00%2BT%2F&aid=01A"), "GET", {},
                      {{"User-Agent", "FinchSDK/003013000 (iPhone; iOS 8.1; Scale/2.00)"},
                       {"X-Probe", "1"},
                       {"Cookie", "SUB=2.00Guest; other=x=y"}})
                    .ok);
    const auto requests = server->requests();
    // clear() dropped the 20 earlier entries, so the one left is the request just made.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/oauth2/revokeoauth2");
    // "2.00%2BT%2F" decodes to "2.00+T/": the escaped plus has to come out as a plus, not as a
    // space.
    EXPECT_EQ(requests[0].queryValues,
              (std::map<std::string, std::string>{{"access_token", "2.00+T/"}, {"aid", "01A"}}));
    EXPECT_EQ(requests[0].headers.at("User-Agent"), "FinchSDK/003013000 (iPhone; iOS 8.1; Scale/2.00)");
    EXPECT_EQ(requests[0].headers.at("X-Probe"), "1");
    EXPECT_EQ(requests[0].headers.at("Host"), server->httpsHostPort());
    // A cookie splits at its first "=" only, so "other=x=y" is the value "x=y" under "other", and
    // the space after ";" is not part of the name.
    EXPECT_EQ(requests[0].cookies, (std::map<std::string, std::string>{{"SUB", "2.00Guest"}, {"other", "x=y"}}));
    EXPECT_EQ(server->hostPort(), "127.0.0.1:" + std::to_string(server->port()));
}

TEST_F(FinchServerTest, SignaturesAreCheckedWithTheAppKey) {
    // Expected signatures worked out with Python's hashlib from the signing
    // rule: md5 of aid, token, app key, salt, timestamp; its last six digits,
    // then the last digit of the md5 of those six and their first four.
    EXPECT_EQ(devserver::finchSignature("01AnVh3k", "2.00Tok", kAppKey, "1700000000"), "5bf7a0d");
    // An empty aid adds nothing to the text that is hashed. The "without aid" case, which leaves
    // the parameter out, expects the same signature.
    EXPECT_EQ(devserver::finchSignature("", "2.00Tok", kAppKey, "1700000000"), "2216fef");
    EXPECT_EQ(devserver::finchSignature("01AnVh3k", "2.00Refresh", kAppKey, "1700000000"), "af74afe");

    using S = FinchServer::Signature;
    // method, path and query are put together for the request; appKey is what the server is told
    // to check with, not something the client sends.
    struct Case {
        const char* name;
        std::string method, path, query;
        std::optional<std::string> body;
        std::string appKey;
        S expected;
    };
    // The timestamp is part of the hash, so it has to be the one the expected signatures were
    // worked out with. The "other timestamp" case changes it by one and must fail.
    const std::string ts = "&oauth_timestamp=1700000000";
    const Case cases[] = {
        {"with aid", "GET", "/oauth2/revokeoauth2", "?aid=01AnVh3k&access_token=2.00Tok" + ts + "&oauth_sign=5bf7a0d",
         {}, kAppKey, S::Valid},
        {"without aid", "GET", "/oauth2/revokeoauth2", "?access_token=2.00Tok" + ts + "&oauth_sign=2216fef", {}, kAppKey,
         S::Valid},
        {"refresh token wins", "GET", "/oauth2/revokeoauth2",
         "?aid=01AnVh3k&access_token=2.00Tok&refresh_token=2.00Refresh" + ts + "&oauth_sign=af74afe", {}, kAppKey,
         S::Valid},
        {"signed with the access token despite a refresh token", "GET", "/oauth2/revokeoauth2",
         "?aid=01AnVh3k&access_token=2.00Tok&refresh_token=2.00Refresh" + ts + "&oauth_sign=5bf7a0d", {}, kAppKey,
         S::Invalid},
        {"one digit off", "GET", "/oauth2/revokeoauth2",
         "?aid=01AnVh3k&access_token=2.00Tok" + ts + "&oauth_sign=5bf7a0e", {}, kAppKey, S::Invalid},
        {"other timestamp", "GET", "/oauth2/revokeoauth2",
         "?aid=01AnVh3k&access_token=2.00Tok&oauth_timestamp=1700000001&oauth_sign=5bf7a0d", {}, kAppKey, S::Invalid},
        {"no sign", "GET", "/oauth2/getaid.json", "?appkey=2045436852" + ts, {}, kAppKey, S::Absent},
        {"no app key", "GET", "/oauth2/revokeoauth2", "?aid=01AnVh3k&access_token=2.00Tok" + ts + "&oauth_sign=5bf7a0d",
         {}, "", S::Unchecked},
        {"values in the body only", "POST", "/2/messages/invite.json", "",
         sdkForm({{"access_token", "2.00Tok"}, {"oauth_sign", "2216fef"}, {"oauth_timestamp", "1700000000"}}), kAppKey,
         S::Valid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every case, because "no app key" empties it and the case after it needs it back.
        // With no key the result is Unchecked even though a signature came along.
        server->setAppKey(c.appKey);
        // The last case posts an sdkForm without passing kSdkFormType, and its values must be
        // found all the same. It has no aid, so its signature is 2216fef.
        ASSERT_TRUE(fetch(server->url(c.path + c.query), c.method, c.body).ok);
        EXPECT_EQ(server->requests().back().signature, c.expected);
    }
}

TEST_F(FinchServerTest, AidRepliesAreScripted) {
    using R = FinchServer::AidReply;
    // check gets the parsed reply, empty if it wasn't JSON. An ASSERT inside it leaves only that
    // lambda, and the loop goes on with the log checks.
    struct Case {
        R reply;
        int status;
        std::function<void(const std::optional<Value>&)> check;
    };
    const Case cases[] = {
        {R::AidAndSub, 200,
         [](const std::optional<Value>& v) {
             ASSERT_TRUE(v && v->isDictionary());
             EXPECT_EQ(v->find("aid")->stringValue(), "01AnVh3kMfHq8x2Lw9RcZT4pBe5sYd7uGj6N0oKiCaE1");
             EXPECT_EQ(v->find("sub")->stringValue(), "_2A25fInchSUbValue0Ld8eVp3rQx");
         }},
        {R::Error, 200,
         [](const std::optional<Value>& v) {
             ASSERT_TRUE(v && v->isDictionary());
             EXPECT_EQ(v->find("error")->stringValue(), "invalid_appkey");
             EXPECT_FALSE(v->find("aid"));
         }},
        {R::NeitherKey, 200,
         [](const std::optional<Value>& v) {
             ASSERT_TRUE(v && v->isDictionary());
             EXPECT_FALSE(v->find("aid") || v->find("error"));
         }},
        {R::NotJSON, 200, [](const std::optional<Value>& v) { EXPECT_FALSE(v); }},
        {R::ServerError, 500, [](const std::optional<Value>& v) { EXPECT_FALSE(v); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.reply));
        // A new script for each case, so nothing but the reply kind differs from the defaults.
        FinchServer::AidScript script;
        script.reply = c.reply;
        server->setAidScript(script);
        const Fetched reply = fetch(server->url("/oauth2/getaid.json?appkey=2045436852&packagename=com.tovaran.seller"));
        // ok says that an answer arrived, not that it was a good one: the scripted 500 has to pass
        // here and is told apart by its status.
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.status, c.status);
        c.check(finchJson(reply.body));
        const auto fetches = server->aidFetches();
        // The log keeps the reply text exactly as sent, also when it is an error page or not JSON.
        EXPECT_EQ(fetches.back().reply, reply.body);
        EXPECT_EQ(fetches.back().query.at("packagename"), "com.tovaran.seller");
        // The query has no mfp, and that must show as an empty optional, not as an empty string.
        EXPECT_FALSE(fetches.back().mfp);
    }
}

TEST_F(FinchServerTest, FingerprintIsDecryptedAndLogged) {
    // Over two chunks of 116 bytes: three blocks.
    const std::string fingerprint =
        R"({"1":"iPhone OS,8.1","11":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","12":"6B29FC40-CA47-1067-B31D-00DD010662DA",)"
        R"("14":"iPhone","16":"320*568","18":"小林的 iPhone 6 Plus（店铺专用机）","19":"wifi","8":"0f1e2d3c4b5a69788796a5b4c3d2e1f001234567"})";
    // 232 is two full chunks of 116 bytes. Anything longer needs a third block, so the server has
    // to join several blocks to get the text back.
    ASSERT_GT(fingerprint.size(), 232u);
    // The padding is random: a cipher whose Base64 happens to begin with "01"
    // would still read as prefixed once the prefix is taken off below.
    std::string cipher;
    // Each call pads with new random bytes, so trying again gives another cipher. This is needed
    // for the "without the prefix" case, which must not start with "01" by chance.
    do cipher = keys().encrypt(fingerprint);
    while (base64Encode(cipher).starts_with("01"));
    EXPECT_EQ(cipher.size(), 3u * 128u);
    const std::string mfp = "01" + base64Encode(cipher, Base64LineLength::Length64);
    // Makes sure the wrapped form really has line breaks; otherwise the first two cases below
    // would send the same text.
    ASSERT_NE(mfp.find("\r\n"), std::string::npos);

    std::string damaged = cipher;
    // Blocks are 128 bytes and counted from 0, so byte 200 lies in block 1 (128 to 255), the one
    // the expected error names. An XOR with a value other than zero is sure to change the byte.
    damaged[200] = char(damaged[200] ^ 0x55);
    struct Case {
        const char* name;
        std::string mfp;
        // Empty when decrypting has to fail; error then holds the exact text expected in the log,
        // and is "" on success.
        std::optional<std::string> fingerprint;
        std::string error;
    };
    // 300 bytes are two blocks of 128 and 44 left over, which makes the length wrong before any
    // block is tried.
    const Case cases[] = {
        {"as the SDK sends it", mfp, fingerprint, ""},
        {"on one line", "01" + base64Encode(cipher), fingerprint, ""},
        {"without the prefix", mfp.substr(2), std::nullopt, "no \"01\" prefix"},
        {"not Base64", "01@@@@", std::nullopt, "not Base64"},
        {"a block short", "01" + base64Encode(cipher.substr(0, 300)), std::nullopt, "not whole blocks"},
        {"a damaged block", "01" + base64Encode(damaged), std::nullopt, "block 1 doesn't decrypt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            fetch(server->url("/oauth2/getaid.json" + finchQueryText({{"mfp", c.mfp}, {"appkey", kAppKey}}))).ok);
        const FinchServer::AidFetch logged = server->aidFetches().back();
        // The value is logged as it came, with its line breaks and also when it can't be
        // decrypted; they survive the query because finchQueryText escapes them.
        EXPECT_EQ(logged.mfp, c.mfp);
        EXPECT_EQ(logged.fingerprint, c.fingerprint);
        EXPECT_EQ(logged.fingerprintError, c.error);
        if (c.fingerprint) EXPECT_TRUE(finchJson(*logged.fingerprint));
    }

    // Without the private key the fingerprint is kept as sent.
    FinchServer keyless;
    // A second server made without options, so the fixture's own keeps its key and its log.
    ASSERT_TRUE(keyless.start()) << keyless.error();
    ASSERT_TRUE(fetch(keyless.url("/oauth2/getaid.json" + finchQueryText({{"mfp", mfp}}))).ok);
    EXPECT_EQ(keyless.aidFetches().at(0).mfp, mfp);
    EXPECT_FALSE(keyless.aidFetches().at(0).fingerprint);
    EXPECT_EQ(keyless.aidFetches().at(0).fingerprintError, "no fingerprint key");
}

TEST_F(FinchServerTest, PhotoUploadIsDecodedKeptAndAnswered) {
    std::string photo;
    // 37 is odd, so i * 37 % 256 takes all 256 byte values before it repeats. The photo thus holds
    // zero bytes, CR and LF, which would show up any handling of it as text.
    for (int i = 0; i < 1000; ++i) photo += char(i * 37 % 256);
    // 1000 bytes make 1336 Base64 characters, wrapped into 21 lines of at most 64, so the field
    // value has line breaks that must not be taken for the end of the part.
    const std::string img = base64Encode(photo, Base64LineLength::Length64);
    ASSERT_NE(img.find("\r\n"), std::string::npos);
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"access_token", "2.00Tok"}, {"img", img}, {"key_hash", "7e3c59aa19878833c1f4987add8e60f2"},
        {"title", "今日新闻 & more"}, {"version", "003013000"}};
    const std::string body = sdkForm(fields);

    using U = FinchServer::UploadReply;
    // closed tells whether the form had its final delimiter, picture is the decoded img if there
    // is one, and answersData whether the reply carries a reference.
    struct Case {
        const char* name;
        U reply;
        std::string body;
        int status;
        bool closed;
        std::optional<std::string> picture;
        bool answersData;
    };
    const Case cases[] = {
        {"as the composer sends it", U::Data, body, 200, false, photo, true},
        {"closed by a file part", U::Data, sdkForm(fields, std::string("raw")), 200, true, photo, true},
        {"img not Base64", U::Data, sdkForm({{"img", "@@@"}}), 200, false, std::nullopt, false},
        {"no img", U::Data, sdkForm({{"title", "t"}}), 200, false, std::nullopt, false},
        {"scripted without data", U::NoData, body, 200, false, photo, false},
        {"scripted server error", U::ServerError, body, 500, false, photo, false},
    };
    // Uploads expected in the log so far. Every case in the table adds one, including those whose
    // img can't be decoded and the one answered with 500.
    size_t kept = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->setUploadReply(c.reply);
        const Fetched reply = fetch(server->url("/share/mobilesdk_uppic.php"), "POST", c.body,
                                    {{"Content-Type", kSdkFormType.at("Content-Type")}, {"X-User-Agent", "FinchSDK"}});
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.status, c.status);
        const auto uploads = server->uploads();
        // gtest evaluates its arguments once, so the increment is counted once.
        ASSERT_EQ(uploads.size(), ++kept);
        // Refers into the local copy of the list, which lives until the end of this round.
        const FinchServer::PhotoUpload& upload = uploads.back();
        EXPECT_EQ(upload.body, c.body);
        EXPECT_EQ(upload.contentType, kSdkFormType.at("Content-Type"));
        EXPECT_EQ(upload.closed, c.closed);
        // Compared byte for byte with the photo. Without an img, or with one that isn't Base64,
        // there is no picture at all, not an empty one.
        EXPECT_EQ(upload.picture, c.picture);
        const auto answer = finchJson(reply.body);
        if (c.answersData) {
            ASSERT_TRUE(answer && answer->find("data") && answer->find("data")->isString()) << reply.body;
            // The reference in the log is the one the client was given, so a test can match a
            // later picinfo to its upload. It stays empty when no data was answered.
            EXPECT_EQ(answer->find("data")->stringValue(), upload.reference);
            EXPECT_FALSE(upload.reference.empty());
        } else {
            // Holds for a reply that isn't JSON as well as for JSON without "data", so the server
            // error needs no case of its own.
            EXPECT_FALSE(answer && answer->find("data")) << reply.body;
            EXPECT_TRUE(upload.reference.empty());
        }
    }
    const FinchServer::PhotoUpload first = server->uploads().front();
    // img keeps the text as sent, line breaks included, next to the decoded picture.
    EXPECT_EQ(first.img, img);
    EXPECT_EQ(first.fields.at("title"), "今日新闻 & more");
    EXPECT_EQ(first.fields.size(), fields.size());
    // The first two uploads carry the same photo and still get different references, so a
    // reference stands for the upload and not for its content.
    EXPECT_NE(server->uploads()[0].reference, server->uploads()[1].reference);
    EXPECT_EQ(server->requestsTo(devserver::kFinchPhotoUploadPath).front().headers.at("X-User-Agent"), "FinchSDK");

    // A body that is no form is refused and not kept.
    EXPECT_EQ(fetch(server->url("/share/mobilesdk_uppic.php"), "POST", std::string("img=AAEC"),
                    {{"Content-Type", "application/x-www-form-urlencoded"}})
                  .status,
              400);
    // Still the number from the table: the refused body was not added.
    EXPECT_EQ(server->uploads().size(), kept);
}

TEST_F(FinchServerTest, SignInPageNavigatesAsScripted) {
    using E = FinchServer::SignInEnd;
    // prefix ends with the character that joins the values to the redirect address, "#", "?" or
    // "&", so it also checks which of them the page chose.
    struct Case {
        const char* name;
        E end;
        std::string redirect;
        bool https;
        std::string prefix;                        // of the navigation
        std::map<std::string, std::string> values;  // after the prefix
    };
    const std::map<std::string, std::string> token = {{"access_token", "2.00FnTok3nAbCdEf0123456789"},
                                                      {"expires_in", "157679999"},
                                                      {"uid", "5820000001"},
                                                      {"refresh_token", "2.00FnRefr3shAbCdEf01234567"}};
    // A redirect address that already has "?state=1" must go on with "&", since a second "?" would
    // become part of the state value.
    const Case cases[] = {
        {"fragment", E::Fragment, "http://cb.finch.test/done", false, "http://cb.finch.test/done#", token},
        {"fragment over https", E::Fragment, "http://cb.finch.test/done", true, "http://cb.finch.test/done#", token},
        {"query", E::Query, "http://cb.finch.test/done", false, "http://cb.finch.test/done?", token},
        {"query after the redirect's own", E::Query, "http://cb.finch.test/done?state=1", false,
         "http://cb.finch.test/done?state=1&", token},
        {"error pair", E::Error, "http://cb.finch.test/done", false, "http://cb.finch.test/done?",
         {{"error", "access_denied"}, {"error_code", "21330"}, {"error_description", "用户取消授权"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FinchServer::SignInScript script;
        script.end = c.end;
        // Set before load(), as the page has to be served under the script it is meant to follow.
        server->setSignInScript(script);
        const std::string query = finchQueryText({{"response_type", "code"},
                                                  {"version", "003013000"},
                                                  {"client_id", kAppKey},
                                                  {"redirect_uri", c.redirect},
                                                  {"scope", "all"},
                                                  {"packagename", "com.tovaran.seller"},
                                                  {"key_hash", "7e3c59aa19878833c1f4987add8e60f2"}});
        const std::string path = std::string(devserver::kFinchAuthorizePath) + query;
        load(c.https ? server->httpsURL(path) : server->url(path));
        const std::string target = next();
        ASSERT_TRUE(target.starts_with(c.prefix)) << target;
        // The whole map is compared, so a pair too many fails like a missing one. The view is
        // taken from target, a local that outlives the call.
        EXPECT_EQ(finchPairs(std::string_view(target).substr(c.prefix.size())), c.values);
        // Counts the navigation next() returned, and shows that the page didn't start a second
        // one.
        EXPECT_EQ(navigations(), 1u);
        const auto logged = server->requestsTo(devserver::kFinchAuthorizePath).back();
        EXPECT_EQ(logged.https, c.https);
        EXPECT_EQ(logged.queryValues.at("redirect_uri"), c.redirect);
        EXPECT_EQ(logged.queryValues.at("client_id"), kAppKey);
        EXPECT_EQ(logged.queryValues.at("key_hash"), "7e3c59aa19878833c1f4987add8e60f2");
    }

    // Waiting: nothing until the page function runs; no redirect address: never.
    FinchServer::SignInScript script;
    script.end = E::Wait;
    server->setSignInScript(script);
    load(server->url(std::string(devserver::kFinchAuthorizePath) +
                     finchQueryText({{"client_id", kAppKey}, {"redirect_uri", "http://cb.finch.test/done"}})));
    // Waits for the marker to come through, so zero means that the page had its chance to navigate
    // and didn't. The marker is gone again before next() is used below.
    EXPECT_EQ(navigations(), 0u);
    // Calls a function the page itself defines, which stands in for the user finishing the
    // sign-in.
    js("finishSignIn()");
    EXPECT_TRUE(next().starts_with("http://cb.finch.test/done#access_token="));
    // Puts the default script in place of the waiting one, so the silence that follows is not due
    // to E::Wait.
    server->setSignInScript({});
    load(server->url(std::string(devserver::kFinchAuthorizePath) + finchQueryText({{"client_id", kAppKey}})));
    EXPECT_EQ(navigations(), 0u);
    EXPECT_EQ(js("finchSignIn.error"), "redirect_uri missing");
    js("finishSignIn()");
    // Even the explicit call must not navigate when there is no address to go to.
    EXPECT_EQ(navigations(), 0u);
}

TEST_F(FinchServerTest, SharePageClosesAsScriptedAndRecordsItsRequest) {
    // code is passed on as text, so "abc" reaches the client unchanged, and an empty optional
    // leaves the pair out.
    struct Case {
        const char* name;
        std::optional<std::string> code;
        std::map<std::string, std::string> headers;
    };
    const Case cases[] = {
        {"shared", "0", {{"X-User-Agent", "FinchSDK/003013000 (iPhone; iOS 8.1; Scale/2.00)"}}},
        {"failed", "20019", {}},
        {"no code", std::nullopt, {}},
        {"not a number", "abc", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FinchServer::ShareScript script;
        script.code = c.code;
        server->setShareScript(script);
        load(server->url(std::string(devserver::kFinchSharePagePath) +
                         finchQueryText({{"version", "003013000"},
                                         {"source", kAppKey},
                                         {"access_token", "2.00Tok"},
                                         {"title", "今日新闻 & more"},
                                         {"picinfo", "finchpic_1_0123456789ab"}})),
             c.headers);
        const std::string prefix = "finchapp://browser/close?";
        const std::string target = next();
        ASSERT_TRUE(target.starts_with(prefix)) << target;
        std::map<std::string, std::string> expected = {
            {"uid", "5820000001"}, {"access_token", "2.00FnShar3Tok3nAbCdEf012345"}, {"expires_in", "157679999"}};
        // The other three pairs are expected in every case, the failed one included; only the code
        // varies.
        if (c.code) expected["code"] = *c.code;
        EXPECT_EQ(finchPairs(std::string_view(target).substr(prefix.size())), expected);
        EXPECT_EQ(navigations(), 1u);

        const auto logged = server->requestsTo(devserver::kFinchSharePagePath).back();
        EXPECT_EQ(logged.queryValues.at("title"), "今日新闻 & more");
        EXPECT_EQ(logged.queryValues.at("picinfo"), "finchpic_1_0123456789ab");
        EXPECT_EQ(logged.queryValues.at("access_token"), "2.00Tok");
        // The map holds X-User-Agent or nothing, so its size, 1 or 0, is also the number of such
        // headers that must have arrived. The 0 shows that the view adds none by itself.
        EXPECT_EQ(logged.headers.count("X-User-Agent"), c.headers.size());
    }

    FinchServer::ShareScript script;
    script.wait = true;
    server->setShareScript(script);
    load(server->url(std::string(devserver::kFinchSharePagePath) + "?title=t"));
    EXPECT_EQ(navigations(), 0u);
    js("finishShare()");
    // The script sets only wait, so this also fixes the default code as "0" and its place as the
    // first pair.
    EXPECT_TRUE(next().starts_with("finchapp://browser/close?code=0&"));
}

TEST(FinchServerStartTest, RefusesAnUnreadableKeyAndASecondStart) {
    FinchServer badKey(FinchServer::Options{"", "", "not a key", ""});
    // The key is read when the server starts, so a bad one stops it there with a reason and not at
    // the first fingerprint.
    EXPECT_FALSE(badKey.start());
    EXPECT_EQ(badKey.error(), "unreadable fingerprint key");

    FinchServer running;
    ASSERT_TRUE(running.start()) << running.error();
    // Without a certificate there is no HTTPS listener, and its port reads 0 while the start as a
    // whole succeeds.
    EXPECT_EQ(running.httpsPort(), 0);
    // A server object starts once. The second call has to be refused with a reason of its own.
    EXPECT_FALSE(running.start());
    EXPECT_EQ(running.error(), "the server already ran");
}

// The fingerprint key the demo and the road tests install: a DER certificate
// of the public half of the PEM private key.
TEST(FingerprintKeyTest, TheCertificateCarriesThePublicHalfOfTheKey) {
    for (int bits : {1024, 2048}) {
        std::string reason;
        auto key = devserver::FingerprintKey::generate(bits, &reason);
        ASSERT_TRUE(key) << reason;
        // d2i_X509 moves this pointer past what it read, so it gets a local one and the key's own
        // data pointer isn't touched.
        const auto* der = reinterpret_cast<const unsigned char*>(key->certificateDER.data());
        X509* certificate = d2i_X509(nullptr, &der, long(key->certificateDER.size()));
        ASSERT_NE(certificate, nullptr);
        EVP_PKEY* publicKey = X509_get_pubkey(certificate);
        // The BIO reads straight from the key's string without copying it, so key has to live
        // until the PEM is parsed.
        BIO* pem = BIO_new_mem_buf(key->privateKeyPEM.data(), int(key->privateKeyPEM.size()));
        EVP_PKEY* privateKey = PEM_read_bio_PrivateKey(pem, nullptr, nullptr, nullptr);
        ASSERT_NE(publicKey, nullptr);
        ASSERT_NE(privateKey, nullptr);
        EXPECT_EQ(EVP_PKEY_get_bits(publicKey), bits);
        // Compares the public parts only, which is what a public and a private key have in common.
        // A match is exactly 1; other results are 0 or negative, so a plain truth test would let
        // errors pass.
        EXPECT_EQ(EVP_PKEY_eq(publicKey, privateKey), 1);
        EVP_PKEY_free(privateKey);
        BIO_free(pem);
        // X509_get_pubkey hands out a reference of its own, so the key is freed apart from the
        // certificate.
        EVP_PKEY_free(publicKey);
        X509_free(certificate);
    }
}

}  // namespace
