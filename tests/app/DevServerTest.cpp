// The development platform server over loopback HTTP: the login check and its
// reply knobs, the request log, the images, and its pages in a real web view
// whose bridge commands are caught and decoded as the client decodes them.
#include "tools/devserver/DevServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/core/JSON.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/Image.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLResponse.h"
#include "platform/threads/RunLoop.h"
#include "platform/web/WebView.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/Images.h"

using namespace platform;
using devserver::Account;
using devserver::DevServer;

namespace {

constexpr double kDevServerTimeout = 30.0;

struct ConnectionReply {
    int64_t status = 0;
    std::string contentType;
    std::string body;
    bool ok = false;
};

ConnectionReply fetchByConnection(const std::string& url) {
    ConnectionReply result;
    auto u = URL::create(url);
    EXPECT_TRUE(u) << url;
    if (!u) return result;
    std::shared_ptr<const URLResponse> response;
    Error error;
    auto body = URLConnection::sendSynchronousRequest(
        URLRequest(u, URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 10), &response, &error);
    if (!body) return result;
    result.ok = true;
    result.body = stringFromData(*body);
    if (auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(response)) {
        result.status = http->statusCode();
        result.contentType = http->valueForHTTPHeaderField("Content-Type").value_or("");
    }
    return result;
}

std::map<std::string, std::string> jsonObject(const std::string& text) {
    std::map<std::string, std::string> values;
    auto parsed = JSON::read(text);
    EXPECT_TRUE(parsed && parsed->isDictionary()) << text;
    if (!parsed || !parsed->isDictionary()) return values;
    for (const auto& [key, value] : *parsed->asDictionary()) {
        EXPECT_TRUE(value.isString()) << key;
        values[key] = value.stringValue();
    }
    return values;
}

// A command URL decoded as the client's bridge does: split on "%26", then on
// "%3D", each part percent-unescaped once.
std::map<std::string, std::string> commandFields(const std::string& url) {
    std::map<std::string, std::string> fields;
    const size_t scheme = url.find("://");
    EXPECT_EQ(url.substr(0, scheme), "tovaranapp");
    for (const std::string& piece : split(url.substr(scheme + 3), "%26")) {
        const std::vector<std::string> parts = split(piece, "%3D");
        EXPECT_EQ(parts.size(), 2u) << piece;
        if (parts.size() < 2) continue;
        auto key = percentUnescape(parts[0]);
        auto value = percentUnescape(parts[1]);
        EXPECT_TRUE(key && value) << piece;
        if (key && value) fields[*key] = *value;
    }
    return fields;
}

// Undoes JavaScript's escape() of free text ("%uXXXX" and "%XX").
std::string unescapeText(const std::string& s) {
    std::u16string units;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '%' && i + 5 < s.size() && s[i + 1] == 'u') {
            units += char16_t(std::stoi(s.substr(i + 2, 4), nullptr, 16));
            i += 6;
        } else if (s[i] == '%' && i + 2 < s.size()) {
            units += char16_t(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 3;
        } else {
            units += char16_t(static_cast<unsigned char>(s[i]));
            ++i;
        }
    }
    return fromUTF16(units);
}

// Lets pages load and catches the bridge's command URLs (which never load).
class Bridge : public WebViewDelegate {
public:
    std::vector<std::string> commands;
    int finished = 0;
    int failed = 0;

    bool shouldStartLoadWithRequest(const std::shared_ptr<WebView>&, const URLRequest& request,
                                    WebViewNavigationType) override {
        if (request.URL && request.URL->scheme() == std::optional<std::string>("tovaranapp")) {
            commands.push_back(request.URL->absoluteString());
            return false;
        }
        return true;
    }
    void webViewDidFinishLoad(const std::shared_ptr<WebView>&) override { ++finished; }
    void didFailLoadWithError(const std::shared_ptr<WebView>&, const Error&) override { ++failed; }
};

class DevServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        URLCache::setSharedURLCache(std::make_shared<URLCache>(0, 0));
        Sandbox::setCurrent(Sandbox::createTemporary());
        ASSERT_TRUE(server.start()) << server.error();
    }
    void TearDown() override {
        webView.reset();
        server.stop();
        URLCache::setSharedURLCache(nullptr);
        Sandbox::setCurrent(nullptr);
    }

    std::string base(const std::string& version = "102") { return server.url("/" + version + "/TovaranPellora/"); }

    // Loads the page in the web view and waits for it (or a failure).
    bool load(const std::string& url) {
        if (!webView) {
            webView = std::make_shared<WebView>(Rect{{0, 0}, {320, 480}});
            webView->delegate = bridge;
        }
        const int ends = bridge->finished + bridge->failed;
        webView->loadRequest(URLRequest(URL::create(url)));
        return RunLoop::current()->runUntil([&] { return bridge->finished + bridge->failed > ends; },
                                            kDevServerTimeout) &&
               bridge->failed == 0;
    }
    std::string js(const std::string& script) { return webView->stringByEvaluatingJavaScriptFromString(script); }
    // Waits for the next bridge command and decodes it.
    std::map<std::string, std::string> nextCommand() {
        const size_t seen = taken;
        if (!RunLoop::current()->runUntil([&] { return bridge->commands.size() > seen; }, kDevServerTimeout)) return {};
        return commandFields(bridge->commands[taken++]);
    }

    DevServer server;
    std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>();
    std::shared_ptr<WebView> webView;
    size_t taken = 0;
};

TEST_F(DevServerTest, LoginCheckAnswersTheConfiguredReplyAndRecordsTheCheck) {
    const std::string check = "sellerLoginAction!checkLogin_App.do";
    ConnectionReply reply = fetchByConnection(base() + check + "?phoneNum=13800000001&password=tovaran1&ver=1.0");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.contentType.starts_with("application/json")) << reply.contentType;
    EXPECT_EQ(jsonObject(reply.body), (std::map<std::string, std::string>{{"server", server.hostPort()},
                                                                          {"version", "102"},
                                                                          {"statistic", "0"},
                                                                          {"clearcache", "0"}}));
    EXPECT_EQ(server.hostPort(), "127.0.0.1:" + std::to_string(server.port()));

    // A wrong password and another version get the same reply; both checks are recorded.
    ASSERT_TRUE(fetchByConnection(base("205") + check + "?phoneNum=13800000001&password=wrong&ver=1.0").ok);
    ASSERT_TRUE(fetchByConnection(base() + check + "?phoneNum=(null)&password=(null)&ver=1.0").ok);
    const auto checks = server.loginChecks();
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_TRUE(checks[0].matched);
    EXPECT_EQ(checks[0].clientVersion, "1.0");
    EXPECT_EQ(checks[0].version, "102");
    EXPECT_FALSE(checks[1].matched);
    EXPECT_EQ(checks[1].version, "205");
    EXPECT_EQ(checks[1].password, "wrong");
    EXPECT_FALSE(checks[2].matched);
    EXPECT_EQ(checks[2].phone, "(null)");

    server.setLoginReplyValue("server", "other.test:81");
    server.setLoginReplyValue("statistic", "1");
    server.setLoginReplyValue("clearcache", std::nullopt);
    EXPECT_EQ(jsonObject(fetchByConnection(base() + check).body),
              (std::map<std::string, std::string>{{"server", "other.test:81"}, {"version", "102"}, {"statistic", "1"}}));

    for (const std::string raw : {"", "not json", R"(["server","version"])", R"({"server":1,"version":102})"}) {
        server.setLoginReplyBody(raw);
        reply = fetchByConnection(base() + check);
        EXPECT_EQ(reply.status, 200) << raw;
        EXPECT_EQ(reply.body, raw);
    }
    server.setLoginReplyBody(std::nullopt);
    EXPECT_EQ(jsonObject(fetchByConnection(base() + check).body).at("statistic"), "1");
    server.resetLoginReply();
    EXPECT_EQ(jsonObject(fetchByConnection(base() + check).body).at("server"), server.hostPort());
}

TEST_F(DevServerTest, RequestLogKeepsTheTargetAndDecodesTheQuery) {
    std::atomic<int> observed{0};
    server.setRequestObserver([&](const DevServer::Request&) { ++observed; });
    const std::string target = "/102/TovaranPellora/shareAction!shareResult.do"
                               "?phoneNum=13800000001&password=a%26b%23c&code=0&note=a+b%20c&name=%E5%B0%8F%E6%9E%97"
                               "&notUTF8=%FF&empty=&flag&phoneNum=second";
    ConnectionReply reply = fetchByConnection(server.url(target));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "ok");
    EXPECT_EQ(fetchByConnection(server.url("/m/205/iphone/about.php")).status, 200);
    EXPECT_EQ(fetchByConnection(server.url("/favicon.ico")).status, 404);
    EXPECT_EQ(fetchByConnection(server.url("/102/TovaranPellora/html/none.html")).status, 404);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(observed, 4);
    const DevServer::Request& share = requests[0];
    EXPECT_EQ(share.method, "GET");
    EXPECT_EQ(share.target, target);
    EXPECT_EQ(share.path, "/102/TovaranPellora/shareAction!shareResult.do");
    EXPECT_EQ(share.query, target.substr(target.find('?') + 1));
    EXPECT_EQ(share.version, "102");
    EXPECT_EQ(share.queryValues, (std::map<std::string, std::string>{{"phoneNum", "13800000001"},
                                                                     {"password", "a&b#c"},
                                                                     {"code", "0"},
                                                                     {"note", "a+b c"},
                                                                     {"name", "小林"},
                                                                     {"notUTF8", "\xEF\xBF\xBD"},
                                                                     {"empty", ""},
                                                                     {"flag", ""}}));
    EXPECT_EQ(requests[1].version, "205");
    EXPECT_EQ(requests[2].version, "");
    EXPECT_EQ(requests[3].version, "102");

    EXPECT_EQ(server.hitCount("shareAction!shareResult.do"), 1u);
    EXPECT_EQ(server.hitCount("/102/TovaranPellora/shareAction!shareResult.do"), 1u);
    EXPECT_EQ(server.hitCount("/205/TovaranPellora/shareAction!shareResult.do"), 0u);
    EXPECT_EQ(server.hitCount("about.php"), 1u);
    server.clearRequests();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.hitCount("about.php"), 0u);

    server.stop();
    EXPECT_FALSE(server.isRunning());
    EXPECT_FALSE(fetchByConnection(server.url(target)).ok);
}

TEST_F(DevServerTest, ImagesAreRealPNGAndJPEGFilesWithTheirTypes) {
    std::vector<std::string> names;
    for (int n = 1; n <= devserver::kProductImageCount; ++n) names.push_back(devserver::productImageName(n));
    for (const char* other : {"avatar.png", "banner.jpg", "logo.png"}) names.push_back(other);
    for (const std::string& name : names) {
        const ConnectionReply reply = fetchByConnection(base("310") + "img/" + name);
        EXPECT_EQ(reply.status, 200) << name;
        EXPECT_EQ(reply.contentType, name.ends_with(".png") ? "image/png" : "image/jpeg") << name;
        const Data bytes = dataFromString(reply.body);
        const std::string magic = name.ends_with(".png") ? "\x89PNG" : "\xFF\xD8\xFF";
        EXPECT_TRUE(reply.body.starts_with(magic)) << name;
        auto image = Image::imageWithData(bytes);
        ASSERT_TRUE(image) << name;
        EXPECT_GT(image->pixelWidth(), 10) << name;
    }
    EXPECT_EQ(devserver::productImageName(1), "p1.png");
    EXPECT_EQ(devserver::productImageName(20), "p20.jpg");
    EXPECT_EQ(fetchByConnection(base() + "img/p21.png").status, 404);
    EXPECT_EQ(fetchByConnection(base() + "img/").status, 404);
}

TEST_F(DevServerTest, TheOrdersPageShowsTwentyImagesAndSendsItsCommands) {
    const std::string host = server.hostPort();
    ASSERT_TRUE(load(base("205") + "html/stockOrder/ios/stockOrderList.html?username=13800000001&password=tovaran1"));
    EXPECT_EQ(js("document.title"), "我的订单");
    const std::vector<std::string> images = webView->loadedImageURLs();
    ASSERT_EQ(images.size(), 20u);
    size_t png = 0;
    for (const std::string& image : images) {
        EXPECT_TRUE(image.starts_with(base("205") + "img/")) << image;
        png += image.ends_with(".png");
    }
    EXPECT_EQ(png, 10u);
    EXPECT_EQ(js("shouldDisplayPigeon() + shouldDisplayOtter() + shouldDisplayFinch()"), "111");

    struct Case {
        std::string script;
        std::map<std::string, std::string> fields;  // as the client decodes them
        std::set<std::string> freeText;             // fields that are escaped once more
    };
    const std::string shop = host + "/205/TovaranPellora/html/shop/ios/browseShopProducts.html";
    const std::string images205 = host + "/205/TovaranPellora/img/";
    for (const Case& c : std::vector<Case>{
             {"openOrder(1003)",
              {{"function", "jump"},
               {"url", "/205/TovaranPellora/html/stockOrder/ios/orderDetail.html"},
               {"title", "订单详情"},
               {"hashead", "1"},
               {"hasLeft", "1"},
               {"orderId", "1003"}},
              {"title", "orderId"}},
             {"copyLink()", {{"function", "copy"}, {"title", "http://" + shop}}, {}},
             {"savePictures()",
              {{"function", "savecontent"},
               {"links", images205 + "p1.png," + images205 + "p2.jpg," + images205 + "p3.png"},
               {"title", "新款商品图片已保存"}},
              {"title"}},
             {"share()",
              {{"function", "share"},
               {"title", "小林的店"},
               {"description", "新品上架，欢迎光临小店！"},
               {"link", shop},
               {"imglink", images205 + "p1.png"}},
              {"title", "description"}},
             {"toCenter()", {{"function", "jump"}, {"to", "center"}}, {}},
         }) {
        const std::string sent = js(c.script);
        std::map<std::string, std::string> fields = nextCommand();
        EXPECT_EQ(bridge->commands.back(), sent) << c.script;
        for (const std::string& key : c.freeText) {
            // Escaped inside: "%u" escapes only, which the client's text decoding reads.
            EXPECT_EQ(fields[key].find("%2"), std::string::npos) << c.script << " " << fields[key];
            fields[key] = unescapeText(fields[key]);
        }
        EXPECT_EQ(fields, c.fields) << c.script;
    }
    // The page stayed where it was.
    EXPECT_EQ(js("document.title"), "我的订单");

    ASSERT_TRUE(load(base() + "html/stockOrder/ios/stockOrderList.html?showPigeon=0&showFinch="));
    EXPECT_EQ(js("shouldDisplayPigeon() + '|' + shouldDisplayOtter() + '|' + shouldDisplayFinch()"), "0|1|");
}

TEST_F(DevServerTest, PagesOfferTheirActionsAndRecordTheClientsCallbacks) {
    struct Case {
        std::string page;
        std::string script;
        std::map<std::string, std::string> fields;
    };
    const std::string host = server.hostPort();
    for (const Case& c : std::vector<Case>{
             {"html/personalCenter/ios/setUp.html", "signOut()", {{"function", "exit"}}},
             {"html/personalCenter/ios/setUp.html", "clearCache()", {{"function", "clearcache"}}},
             {"html/personalCenter/ios/setUp.html", "askVersion()",
              {{"function", "getAppVersion"}, {"callbackJS", "onVersion"}}},
             {"html/personalCenter/ios/setUp.html", "askToken()",
              {{"function", "getDeviceToken"}, {"callbackJS", "onToken"}}},
             {"html/personalCenter/ios/setUp.html", "uploadAvatar()", {{"function", "upload"}}},
             {"html/stockOrder/ios/orderDetail.html?orderId=1003", "back()",
              {{"function", "pop"}, {"callbackJS", "orderUpdated"}}},
             {"html/stockOrder/ios/orderDetail.html?orderId=1003", "backPlain()", {{"function", "pop"}}},
             {"html/shop/ios/productDetail.html?productId=2", "backPlain()", {{"function", "pop"}}},
             {"html/shop/ios/browseShopProducts.html?username=13800000001&password=tovaran1&searchType=0",
              "openProduct(2)",
              {{"function", "jump"},
               {"url", "/102/TovaranPellora/html/shop/ios/productDetail.html"},
               {"title", "%u5546%u54C1%u8BE6%u60C5"},
               {"hashead", "1"},
               {"hasLeft", "1"},
               {"productId", "2"}}},
             {"html/pay/ios/myIncome.html?username=13800000001&password=tovaran1", "fetchSummary()",
              {{"function", "getUrl"},
               {"url", host + "/102/TovaranPellora/payAction!incomeSummary.do"},
               {"callbackJS", "onSummary"}}},
         }) {
        ASSERT_TRUE(load(base() + c.page)) << c.page;
        js(c.script);
        EXPECT_EQ(nextCommand(), c.fields) << c.page << " " << c.script;
    }
    // The order detail page shows that order's picture.
    ASSERT_TRUE(load(base() + "html/stockOrder/ios/orderDetail.html?orderId=1004"));
    EXPECT_EQ(webView->loadedImageURLs(), std::vector<std::string>{base() + "img/p4.jpg"});

    // What "getUrl" fetches is text the client can put between single quotes.
    const ConnectionReply summary = fetchByConnection(base() + "payAction!incomeSummary.do");
    EXPECT_EQ(summary.status, 200);
    EXPECT_EQ(summary.body.find_first_of("'\\\n"), std::string::npos);
    ASSERT_TRUE(load(base() + "html/pay/ios/myIncome.html"));
    js("onSummary('" + summary.body + "')");

    js("refresh_all(); progressRefresh(1); progressRefresh(0); previewImage2('/docs/A%20B.png');"
       "onVersion('1.0'); onToken('13800000001', 'ab12'); orderUpdated();");
    EXPECT_EQ(js("tovaranLog.join('|')"), "onSummary:" + summary.body +
                                              "|refresh_all|progressRefresh:1|progressRefresh:0"
                                              "|previewImage2:/docs/A%20B.png|onVersion:1.0"
                                              "|onToken:13800000001,ab12|orderUpdated");

    for (const char* page : {"html/login/app/ios/inviteCode.html", "html/stockOrder/ios/optionFeedback.html",
                             "html/shop/ios/category.html", "html/shop/ios/createStore.html"}) {
        EXPECT_TRUE(load(base() + page)) << page;
        EXPECT_EQ(js("typeof refresh_all + typeof toCenter"), "functionfunction") << page;
    }
    ASSERT_TRUE(load(server.url("/m/102/iphone/about.php")));
    EXPECT_EQ(js("document.title"), "关于Tovaran");
}

TEST_F(DevServerTest, TheSignInRoadSignsInThroughTheBridge) {
    const std::string login = base() + "html/login/app/ios/login.html";
    struct Refusal {
        std::string phone, password, title;
    };
    for (const Refusal& r : std::vector<Refusal>{{"13800000001", "nope", "密码错误"},
                                                 {"13800000009", "tovaran1", "账号不存在"}}) {
        ASSERT_TRUE(load(login));
        const int before = bridge->finished;
        js("signIn('" + r.phone + "', '" + r.password + "')");
        ASSERT_TRUE(RunLoop::current()->runUntil([&] { return bridge->finished > before; }, kDevServerTimeout));
        EXPECT_EQ(js("document.title"), r.title);
        EXPECT_TRUE(bridge->commands.empty());
    }
    const auto attempt = server.requests().back();
    EXPECT_EQ(attempt.path, "/102/TovaranPellora/sellerLoginAction!signIn_App.do");
    EXPECT_EQ(attempt.queryValues.at("phoneNum"), "13800000009");

    // A seller with a shop goes to the personal centre.
    ASSERT_TRUE(load(login));
    js("signIn('13800000001', 'tovaran1')");
    EXPECT_EQ(nextCommand(), (std::map<std::string, std::string>{{"function", "jump"},
                                                                 {"to", "center"},
                                                                 {"username", "13800000001"},
                                                                 {"password", "tovaran1"},
                                                                 {"isHaveShop", "1"}}));

    // One without goes to the create-shop page, and comes back with a shop.
    ASSERT_TRUE(load(login));
    js("document.getElementById('phone').value = '13800000002';"
       "document.getElementById('password').value = 'tovaran2'; signIn()");
    std::map<std::string, std::string> jump = nextCommand();
    EXPECT_EQ(unescapeText(jump["title"]), "创建店铺");
    jump.erase("title");
    EXPECT_EQ(jump, (std::map<std::string, std::string>{{"function", "jump"},
                                                        {"url", "/102/TovaranPellora/html/shop/ios/createStore.html"},
                                                        {"hashead", "1"},
                                                        {"hasLeft", "1"},
                                                        {"username", "13800000002"},
                                                        {"password", "tovaran2"},
                                                        {"isHaveShop", "0"}}));

    const std::string createStore = base() + "html/shop/ios/createStore.html?null=null&username=13800000002";
    ASSERT_TRUE(load(createStore + "&password=wrong"));
    int before = bridge->finished;
    js("createShop('新店')");
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return bridge->finished > before; }, kDevServerTimeout));
    EXPECT_EQ(js("document.title"), "创建店铺失败");
    EXPECT_EQ(bridge->commands.size(), taken);
    EXPECT_FALSE(server.account("13800000002")->hasShop);

    ASSERT_TRUE(load(createStore + "&password=tovaran2&isHaveShop=0"));
    js("createShop('新店 & \"好\"')");
    EXPECT_EQ(nextCommand(), (std::map<std::string, std::string>{{"function", "jump"},
                                                                 {"to", "center"},
                                                                 {"username", "13800000002"},
                                                                 {"password", "tovaran2"},
                                                                 {"isHaveShop", "1"}}));
    const std::optional<Account> seller = server.account("13800000002");
    ASSERT_TRUE(seller);
    EXPECT_TRUE(seller->hasShop);
    EXPECT_EQ(seller->shopName, "新店 & \"好\"");
    ASSERT_TRUE(load(base() + "html/shop/ios/browseShopProducts.html?username=13800000002&password=tovaran2"));
    EXPECT_EQ(js("document.getElementById('shopName').textContent"), "新店 & \"好\"");
}

TEST_F(DevServerTest, AccountsComeFromTheCommittedFileOrAnother) {
    const std::string committed = (testsupport::sourceDir() / "tools/devserver/accounts.json").string();
    std::ifstream in(committed);
    ASSERT_TRUE(in) << committed;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto accounts = DevServer::parseAccounts(text);
    ASSERT_TRUE(accounts);
    EXPECT_EQ(*accounts, DevServer::defaultAccounts());
    EXPECT_EQ(server.accounts(), DevServer::defaultAccounts());
    EXPECT_TRUE(std::any_of(accounts->begin(), accounts->end(), [](const Account& a) { return a.hasShop; }));
    EXPECT_TRUE(std::any_of(accounts->begin(), accounts->end(), [](const Account& a) { return !a.hasShop; }));

    for (const std::string bad : {
             "not json",
             R"({"phone":"13800000001"})",
             R"([{"phone":"1380000000","password":"p","isHaveShop":"1"}])",
             R"([{"phone":"1380000000a","password":"p","isHaveShop":"1"}])",
             R"([{"phone":"13800000001","password":"a&b","isHaveShop":"1"}])",
             R"([{"phone":"13800000001","password":"","isHaveShop":"1"}])",
             R"([{"phone":"13800000001","password":"p","isHaveShop":1}])",
             R"([{"phone":"13800000001","password":"p","isHaveShop":"1","shopName":2}])",
             R"([{"phone":"13800000001","password":"p","isHaveShop":"0"},)"
             R"( {"phone":"13800000001","password":"q","isHaveShop":"1"}])",
         }) {
        std::string error;
        EXPECT_FALSE(DevServer::parseAccounts(bad, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }

    testsupport::TempDir dir;
    const std::string file = (dir.path() / "accounts.json").string();
    std::ofstream(file) << R"([{"phone":"18600000000","password":"x#y%z","isHaveShop":"0"}])";
    DevServer other(DevServer::Options{file});
    ASSERT_TRUE(other.start()) << other.error();
    EXPECT_EQ(other.accounts().size(), 1u);
    EXPECT_FALSE(other.account("13800000001"));
    ASSERT_TRUE(other.account("18600000000"));
    EXPECT_EQ(other.account("18600000000")->password, "x#y%z");

    std::ofstream(file) << "[";
    DevServer broken(DevServer::Options{file});
    EXPECT_FALSE(broken.start());
    EXPECT_NE(broken.error().find(file), std::string::npos) << broken.error();
    DevServer missing(DevServer::Options{(dir.path() / "none.json").string()});
    EXPECT_FALSE(missing.start());
    EXPECT_FALSE(missing.error().empty());
}

}  // namespace
