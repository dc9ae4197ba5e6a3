// Cookies: parsing Set-Cookie, matching requests, the store and its policy.
#include "platform/net/HTTPCookieStorage.h"

#include <gtest/gtest.h>

#include "platform/core/URL.h"

using namespace platform;

namespace {

std::shared_ptr<const URL> cookieURL(const char* text) { return URL::create(text); }

TEST(HTTPCookieStorageTest, SetCookieRulesDecideWhereCookiesGo) {
    struct Case {
        const char* header;
        const char* from;
        const char* to;
        bool sent;
    } cases[] = {
        {"a=1", "http://shop.example.com/x/page", "http://shop.example.com/x/other", true},
        {"a=1", "http://shop.example.com/x/page", "http://example.com/x/other", false},  // host-only
        {"a=1", "http://shop.example.com/x/page", "http://shop.example.com/y", false},   // default path /x
        {"a=1; Domain=example.com; Path=/", "http://shop.example.com/", "http://www.example.com/z", true},
        {"a=1; Domain=other.com", "http://shop.example.com/", "http://other.com/", false},  // refused
        {"a=1; Path=/docs", "http://example.com/", "http://example.com/docsearch", false},
        {"a=1; Path=/docs", "http://example.com/", "http://example.com/docs/page", true},
        {"a=1; Secure", "https://example.com/", "http://example.com/", false},
        {"a=1; Secure", "https://example.com/", "https://example.com/", true},
        {"a=1; Max-Age=0", "http://example.com/", "http://example.com/", false},
        {"a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "http://example.com/", "http://example.com/", false},
        {"a=1; Domain=127.0.0.1", "http://127.0.0.1:8080/", "http://127.0.0.1:9090/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header) + " from " + c.from + " to " + c.to);
        // A new store for each row keeps a cookie accepted in one row out of the next row's count,
        // so the size below can only be 0 or 1.
        HTTPCookieStorage store;
        store.setCookies(HTTPCookie::cookiesWithSetCookieValues({c.header}, cookieURL(c.from)), cookieURL(c.from),
                         nullptr);
        // A cookie refused on storing and one that is stored but doesn't match look the same here.
        // Domain=other.com from shop.example.com gives 0, and so does Path=/docs asked for
        // /docsearch.
        EXPECT_EQ(store.cookiesForURL(cookieURL(c.to)).size(), c.sent ? 1u : 0u);
    }
}

TEST(HTTPCookieStorageTest, JoinedHeadersStorePolicyAndDeletion) {
    // The comma in "Wed, 21 Oct" belongs to the date, while those before b and c separate cookies.
    // Splitting at every comma would give four pieces, not the three cookies expected.
    HTTPHeaderFields fields{{"Set-Cookie", "a=1; Expires=Wed, 21 Oct 2099 07:28:00 GMT; Path=/, b=2, c=3; Path=/deep"}};
    auto cookies = HTTPCookie::cookiesWithResponseHeaderFields(fields, cookieURL("http://example.com/"));
    ASSERT_EQ(cookies.size(), 3u);
    EXPECT_FALSE(cookies[0]->isSessionOnly());
    EXPECT_TRUE(cookies[1]->isSessionOnly());

    HTTPCookieStorage store;
    store.setCookies(cookies, cookieURL("http://example.com/"), nullptr);
    // b names no path and came from "/", so it gets "/" like a. Both match /deep/x, as does c with
    // /deep.
    auto sent = store.cookiesForURL(cookieURL("http://example.com/deep/x"));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]->name(), "c");  // the longer path first
    // a and b have equally long paths and keep the order in which they were set.
    EXPECT_EQ(HTTPCookie::requestHeaderFieldsWithCookies(sent)["Cookie"], "c=3; a=1; b=2");

    // The same name, domain and path replaces; deleting removes.
    store.setCookie(HTTPCookie::cookieWithProperties(
        {{kHTTPCookieName, "b"}, {kHTTPCookieValue, "9"}, {kHTTPCookieDomain, "example.com"}, {kHTTPCookiePath, "/"}}));
    // The new b lands on the host-only b from the header, so the count stays at 3 instead of
    // rising to 4.
    EXPECT_EQ(store.cookies().size(), 3u);
    // cookies[0] is a, which leaves b and c. The last count in this test relies on these two.
    store.deleteCookie(cookies[0]);
    EXPECT_EQ(store.cookies().size(), 2u);
    // Without a domain and a path there is nowhere to send the cookie, so none is made.
    EXPECT_FALSE(HTTPCookie::cookieWithProperties({{kHTTPCookieName, "x"}, {kHTTPCookieValue, "1"}}));

    // Policies: never, and only the main document's domain.
    store.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::OnlyFromMainDocumentDomain);
    auto third = HTTPCookie::cookiesWithSetCookieValues({"t=1"}, cookieURL("http://ads.test/"));
    // The third argument is the main document's URL. ads.test isn't within example.com, so t is
    // dropped.
    store.setCookies(third, cookieURL("http://ads.test/"), cookieURL("http://example.com/"));
    EXPECT_TRUE(store.cookiesForURL(cookieURL("http://ads.test/")).empty());
    store.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::Never);
    store.setCookies(HTTPCookie::cookiesWithSetCookieValues({"n=1"}, cookieURL("http://example.com/")),
                     cookieURL("http://example.com/"), nullptr);
    // Neither t nor n was added, and changing the policy left the two stored cookies alone.
    EXPECT_EQ(store.cookies().size(), 2u);
}

}  // namespace
