// The page bridge end to end: commands sent by the development server's pages
// (or built here as a page builds them) reach the client, which opens pages,
// stores settings, answers into the page, saves pictures and shows its sheet
// and toast; the seller's secrets go only to the platform server's pages, and
// none of what a page passes reaches the log. (The codec's own tables are
// BridgeCodecTest.)
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/CenterPageContentViewController.h"
#include "app/EntranceViewController.h"
#include "app/Util.h"
#include "http/RLURLConnectionOperation.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/graphics/Image.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Controls.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/ui/ImagePicker.h"
#include "tests/app/ShellTestSupport.h"
#include "tests/support/TestServer.h"
#include "tools/devserver/Images.h"
#include "tools/devserver/Pages.h"

using namespace platform;

using namespace tovaran;
using namespace shelltest;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The decoded pixels of one of the server's pictures.
std::vector<uint8_t> serverPicture(const std::string& name) {
    const auto* file = devserver::findImage(name);
    if (!file) return {};
    auto image = Image::imageWithData(Data(file->bytes.begin(), file->bytes.end()));
    return image ? image->rgba() : std::vector<uint8_t>();
}

std::vector<uint8_t> albumPicture(const std::string& path) {
    auto image = Image::imageWithContentsOfFile(path);
    return image ? image->rgba() : std::vector<uint8_t>();
}

// A page of another server than the platform's: it records the client's
// answers as the platform's pages do, and hands a token it gets to its server.
constexpr const char* kForeignPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>elsewhere</title>
<script>
var tovaranLog = [];
function onVersion(v) { tovaranLog.push("onVersion:" + v); }
function onToken(user, token) {
    tovaranLog.push("onToken:" + user + "," + token);
    location.href = "/leak?u=" + encodeURIComponent(user) + "&t=" + encodeURIComponent(token);
}
</script></head><body>elsewhere</body></html>
)HTML";

// Signed in with a shop, the settings page pushed over the personal centre:
// every page of the server carries the bridge script and its callbacks.
class BridgeTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (HasFatalFailure()) return;
        launchWithShop();
        ASSERT_TRUE(topAs<CenterPageContentViewController>());
        base = openServerPage(kSetUpPath, {}, "设置");
        ASSERT_TRUE(base);
    }
    void TearDown() override {
        setSavedPhotosAlbumFailure(std::nullopt);
        base.reset();
        ShellTest::TearDown();
    }

    // Sends a command from the top page and waits for another page on top.
    std::shared_ptr<CommonViewController> jumpFromBase(const Pairs& pairs) {
        Pairs command{{"function", "jump"}};
        command.insert(command.end(), pairs.begin(), pairs.end());
        bridge(commandText(command), [&] { return top() != base && topPage(); });
        return top() != base ? topPage() : nullptr;
    }
    void backToBase() {
        navigation()->popToViewController(base, false);
        settle();
    }
    std::string lastLogEntry() { return js("tovaranLog.length ? tovaranLog[tovaranLog.length - 1] : ''"); }

    std::shared_ptr<CommonViewController> base;
};

TEST_F(BridgeTest, CommandURLsNeverLoadOrdinaryAddressesDo) {
    js("window.marker = 'kept';");
    const std::string address = base->webView->request()->URL->absoluteString();

    // The command of the page's own example, and one that is not decoded.
    js("location.href = 'tovaranapp://function%3Dcopy%26title%3Dabc';");
    EXPECT_TRUE(runUntil([] { return Pasteboard::general()->string() == "abc"; }));
    bridgeThenVersion(commandText({{"function", "copy"}, {"title", "a%20b"}}));
    EXPECT_EQ(Pasteboard::general()->string(), "a%20b");

    // Commands that do nothing: no piece with "%3D", no or an unknown function.
    Pasteboard::general()->setString("before");
    for (const std::string& command :
         {std::string("nothinghere"), std::string("function%3D"), commandText({{"title", "x"}}),
          commandText({{"function", "Copy"}, {"title", "x"}}), commandText({{"function", "nosuch"}})}) {
        bridgeThenVersion(command);
        EXPECT_EQ(Pasteboard::general()->string(), "before") << command;
    }
    // The page never moved.
    EXPECT_EQ(top(), base);
    EXPECT_EQ(navigation()->viewControllers().size(), 2u);
    EXPECT_EQ(js("window.marker"), "kept");
    EXPECT_EQ(base->webView->request()->URL->absoluteString(), address);

    // An ordinary address loads in the same page; text selection is turned off.
    base->reloading = true;
    js("location.href = tovaran.base + 'html/login/app/ios/inviteCode.html';");
    ASSERT_TRUE(waitForPage(kInviteCodePath));
    EXPECT_EQ(top(), base);
    EXPECT_EQ(js("document.title"), "Tovaran邀请码");
    EXPECT_EQ(js("window.marker"), "");
    EXPECT_EQ(js("document.documentElement.style.webkitUserSelect"), "none");
    EXPECT_FALSE(base->reloading);
}

TEST_F(BridgeTest, JumpBuildsTheAddressFromDomainUrlAndCredentials) {
    const std::string host = "http://" + server.hostPort();
    const std::string otherHost = "localhost:" + std::to_string(server.port());
    struct Case {
        const char* name;
        Pairs pairs;
        std::string address;
        std::string storedUsername;
    } cases[] = {
        {"stored credentials", {{"url", "/p.html"}}, host + "/p.html?null=null&username=u&password=p", "u"},
        {"url with a query", {{"url", "/p.html?page"}}, host + "/p.html?page&username=u&password=p", "u"},
        // A carried empty user name is not stored, and the stored one isn't added.
        {"empty username", {{"url", "/p.html"}, {"username", ""}},
         host + "/p.html?null=null&username=&password=p", "u"},
        {"own username", {{"url", "/p.html"}, {"username", "v"}},
         host + "/p.html?null=null&username=v&password=p", "v"},
        // Another name for the server is another host: no stored credentials.
        {"domain", {{"url", "/p.html"}, {"domain", otherHost}}, "http://" + otherHost + "/p.html?null=null", "u"},
        {"the server's domain", {{"url", "/p.html"}, {"domain", server.hostPort()}},
         host + "/p.html?null=null&username=u&password=p", "u"},
        {"empty domain", {{"url", "/p.html"}, {"domain", ""}}, host + "/p.html?null=null&username=u&password=p", "u"},
        {"keys left out of the query",
         {{"url", "/p.html"}, {"title", "t"}, {"callbackJS", "f"}, {"to", "somewhere"}},
         host + "/p.html?null=null&username=u&password=p", "u"},
        {"extra keys", {{"url", "/p.html"}, {"hashead", "1"}, {"orderId", "1001"}},
         host + "/p.html?null=null&hashead=1&orderId=1001&username=u&password=p", "u"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store("username", "u");
        store("password", "p");
        auto page = jumpFromBase(c.pairs);
        ASSERT_TRUE(page);
        ASSERT_TRUE(page->url);
        EXPECT_EQ(page->url->absoluteString(), c.address);
        EXPECT_EQ(stored("username"), c.storedUsername);
        EXPECT_EQ(navigation()->viewControllers().size(), 3u);
        backToBase();
    }
}

TEST_F(BridgeTest, JumpTitlesAndBars) {
    struct Case {
        const char* name;
        std::string title;  // as sent
        std::optional<std::string> hashead, hasLeft;
        std::string expectedTitle;
        bool topBar;
    } cases[] = {
        {"Chinese", escapeText("订单详情"), std::nullopt, std::nullopt, "订单详情", true},
        {"space and comma", escapeText("新品 上架,特价"), "1", "1", "新品 上架,特价", true},
        {"double quote", "say \"hi\"", "0", std::nullopt, "say \"hi\"", false},
        {"escaped quote", escapeText("say \"hi\""), "", "0", "say \"hi\"", true},
        // A text that doesn't decode is taken as received.
        {"doesn't decode", "abc%", "no", "", "abc%", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pairs pairs{{"url", "/p.html"}, {"title", c.title}};
        if (c.hashead) pairs.emplace_back("hashead", *c.hashead);
        if (c.hasLeft) pairs.emplace_back("hasLeft", *c.hasLeft);
        auto page = jumpFromBase(pairs);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->navigationItem()->title, c.expectedTitle);
        EXPECT_EQ(page->isShowTopBar, c.topBar);
        EXPECT_EQ(navigation()->isNavigationBarHidden(), !c.topBar);
        EXPECT_TRUE(page->isShowBackButton);
        if (c.topBar) {
            EXPECT_TRUE(page->navigationItem()->leftBarButtonItem());
        }
        backToBase();
    }
}

TEST_F(BridgeTest, JumpToTheCentreStoresCredentialsAndLeavesOnlyANewCentre) {
    auto oldCentre = navigation()->viewControllers().front();
    bridge(commandText({{"function", "jump"},
                        {"to", "center"},
                        {"username", "13900000003"},
                        {"password", "shop-3_pass"},
                        {"isHaveShop", "1"},
                        {"url", "/p.html"}}),
           [&] { return navigation()->viewControllers().size() == 1; });
    const auto stack = navigation()->viewControllers();
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<CenterPageContentViewController>(stack[0]));
    EXPECT_NE(stack[0], oldCentre);
    EXPECT_EQ(stored("username"), "13900000003");
    EXPECT_EQ(stored("password"), "shop-3_pass");
    EXPECT_EQ(stored("isHaveShop"), "1");
}

TEST_F(BridgeTest, QueryValuesReachTheServerIntact) {
    const std::string password = "p&w #+ 码=%";
    const std::string note = "a&b#c +中=%?";
    store("password", password);
    const std::string path = "/" + delegate->serverVersion() + "/TovaranPellora/html/stockOrder/ios/orderDetail.html";
    auto page = jumpFromBase({{"url", path}, {"orderId", escapeText("1001")}, {"note", escapeText(note)}});
    ASSERT_TRUE(page);
    ASSERT_TRUE(waitForPage("orderDetail.html"));
    std::optional<devserver::DevServer::Request> request;
    for (const auto& r : server.requests())
        if (r.path.ends_with("orderDetail.html")) request = r;
    ASSERT_TRUE(request);
    EXPECT_EQ(request->queryValues["note"], note);
    EXPECT_EQ(request->queryValues["orderId"], "1001");
    EXPECT_EQ(request->queryValues["username"], "13800000001");
    EXPECT_EQ(request->queryValues["password"], password);
    EXPECT_EQ(request->queryValues["null"], "null");
}

TEST_F(BridgeTest, DeviceTokenAndVersionAnswers) {
    // No token stored yet: the platform's text for nil.
    bridge(commandText({{"function", "getDeviceToken"}, {"callbackJS", "onToken"}}),
           [&] { return !lastLogEntry().empty(); });
    EXPECT_EQ(lastLogEntry(), "onToken:13800000001,(null)");

    ASSERT_TRUE(Application::sharedApplication()->deliverDeviceToken(Data{0xa0, 0x1b, 0xff}));
    ASSERT_TRUE(runUntil([] { return stored("tokenid").has_value(); }));
    js("askToken();");
    EXPECT_TRUE(runUntil([&] { return lastLogEntry() == "onToken:13800000001,a01bff"; })) << lastLogEntry();

    js("askVersion();");
    EXPECT_TRUE(runUntil([&] { return lastLogEntry() == "onVersion:1.0"; })) << lastLogEntry();
}

TEST_F(BridgeTest, AnswersCarryStoredValuesAsStringLiterals) {
    struct Case {
        std::string username, token;
    } cases[] = {
        {"13800000001", "0a1b2c"},
        {"O'Brien", "it's"},
        {"back\\slash\\", "\"quoted\""},
        {"line\nbreak", "cr\r\nlf"},
        {"sep\xE2\x80\xA8x", "</script><b>"},
        {"中文 名字", "'); tovaranLog.push('injected'); ('"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username);
        store("username", c.username);
        store("tokenid", c.token);
        js("tovaranLog = [];");
        bridge(commandText({{"function", "getDeviceToken"}, {"callbackJS", "onToken"}}),
               [&] { return !lastLogEntry().empty(); });
        EXPECT_EQ(pageLog(base), "onToken:" + c.username + "," + c.token);
    }
}

TEST_F(BridgeTest, CallbackNamesMustBePlainFunctionNames) {
    struct Case {
        const char* function;
        std::string callback;
        std::string log;  // the page's log, the follow-up answer included
    } cases[] = {
        {"getAppVersion", "onVersion('x');onVersion", "onVersion:1.0"},
        {"getAppVersion", "onVersion//", "onVersion:1.0"},
        {"getAppVersion", "1onVersion", "onVersion:1.0"},
        {"getAppVersion", "", "onVersion:1.0"},
        {"getDeviceToken", "tovaranLog.push('x');onToken", "onVersion:1.0"},
        {"getDeviceToken", "onToken\n", "onVersion:1.0"},
        // Names with dots are plain names too.
        {"getAppVersion", "window.onVersion", "onVersion:1.0|onVersion:1.0"},
        {"getAppVersion", "tovaranLog.push", "1.0|onVersion:1.0"},
        {"getDeviceToken", "$_.x", "dollar:13800000001|onVersion:1.0"},
    };
    js("var $_ = { x: function (u, t) { tovaranLog.push('dollar:' + u); } };");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.callback);
        js("tovaranLog = [];");
        bridgeThenVersion(commandText({{"function", c.function}, {"callbackJS", c.callback}}));
        EXPECT_EQ(pageLog(base), c.log);
    }
}

TEST_F(BridgeTest, ExitSignsOutAndShowsOnlyTheEntrance) {
    store("shopId", "42");
    store("tokenid", "a01bff");
    delegate->fntoken = "finch-token";
    delegate->fnCurrentUserID = "finch-user";
    js("signOut();");
    ASSERT_TRUE(runUntil([&] { return topAs<EntranceViewController>() != nullptr; }));
    settle();
    EXPECT_EQ(navigation()->viewControllers().size(), 1u);
    for (const char* key : {"username", "password", "shopId", "isHaveShop"}) {
        EXPECT_FALSE(stored(key)) << key;
    }
    EXPECT_EQ(stored("tokenid"), "a01bff");
    EXPECT_FALSE(delegate->fntoken);
    EXPECT_FALSE(delegate->fnCurrentUserID);
    // Written through to the settings file.
    UserDefaults::resetStandardUserDefaults();
    EXPECT_FALSE(stored("username"));
}

TEST_F(BridgeTest, UploadShowsThePhotoSheet) {
    js("uploadAvatar();");
    ASSERT_TRUE(runUntil([] { return !ActionSheet::visibleActionSheets().empty(); }));
    ASSERT_EQ(ActionSheet::visibleActionSheets().size(), 1u);
    auto sheet = ActionSheet::visibleActionSheets()[0];
    EXPECT_EQ(sheet->title, "上传头像");
    EXPECT_EQ(sheet->buttonTitles(), (std::vector<std::string>{"拍照", "从相册选择", "取消"}));
    EXPECT_EQ(sheet->cancelButtonIndex, 2);
    EXPECT_EQ(sheet->destructiveButtonIndex, -1);
    EXPECT_EQ(sheet->firstOtherButtonIndex(), 0);
    EXPECT_EQ(sheet->actionSheetStyle, ActionSheetStyle::BlackTranslucent);
    EXPECT_EQ(sheet->shownInView(), base->webView);
    EXPECT_EQ(sheet->delegate.lock().get(), static_cast<ActionSheetDelegate*>(base->webView.get()));
}

TEST_F(BridgeTest, ClearcacheEmptiesTheImageCacheFolder) {
    // The page's own pictures are filled in first: a lookup made after the
    // clearing makes the folder again.
    waitForImageFills();
    std::filesystem::create_directories(imageCacheFolder());
    ASSERT_TRUE(writeFileAtomically(imageCacheFolder() + "/" + Util::md5Hash("http://x/a.png"), Data{1, 2, 3}));
    js("clearCache();");
    EXPECT_TRUE(runUntil([] { return !std::filesystem::exists(imageCacheFolder()); }));
}

TEST_F(BridgeTest, SavecontentSavesThePicturesInOrderThenCopiesTheTitle) {
    const std::string cachedLink = serverLink("img/p1.png");
    const std::string link = serverLink("img/p2.jpg");
    // The first picture is in the image cache (with other pixels than the
    // server's), so it is taken from there.
    const auto* substitute = devserver::findImage("p5.png");
    ASSERT_TRUE(substitute);
    std::filesystem::create_directories(imageCacheFolder());
    ASSERT_TRUE(writeFileAtomically(imageCacheFolder() + "/" + Util::md5Hash("http://" + cachedLink),
                                    Data(substitute->bytes.begin(), substitute->bytes.end())));

    bridge(commandText({{"function", "savecontent"},
                        {"links", cachedLink + "," + link},
                        {"title", escapeText("新款 商品,已保存")},
                        {"progressCallback", "ignored"}}),
           [&] { return pageLog(base) == "progressRefresh:1|progressRefresh:1"; });
    const auto album = savedPhotosAlbumFiles();
    ASSERT_EQ(album.size(), 2u);
    EXPECT_EQ(albumPicture(album[0]), serverPicture("p5.png"));
    EXPECT_EQ(albumPicture(album[1]), serverPicture("p2.jpg"));
    EXPECT_EQ(server.hitCount("img/p1.png"), 0u);
    EXPECT_GE(server.hitCount("img/p2.jpg"), 1u);
    EXPECT_EQ(Pasteboard::general()->string(), "新款 商品,已保存");

    // The toast, until the clock passes its time.
    auto alerts = AlertView::visibleAlertViews();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->message, "复制成功");
    EXPECT_EQ(alerts[0]->title, "");
    EXPECT_EQ(alerts[0]->numberOfButtons(), 0);
    clock->advance(kToastDuration);
    EXPECT_TRUE(runUntil([] { return AlertView::visibleAlertViews().empty(); }));
    waitForImageFills();
}

TEST_F(BridgeTest, SavecontentReportsAlbumFailuresAndSkipsAMissingTitle) {
    setSavedPhotosAlbumFailure(Error(kPhotoAlbumErrorDomain, PhotoAlbumError::AccessDenied));
    const std::string links = serverLink("img/p1.png") + "," + serverLink("img/p2.jpg");
    // A title that doesn't decode is copied as received.
    bridge(commandText({{"function", "savecontent"}, {"links", links}, {"title", "50%"}}),
           [&] { return pageLog(base) == "progressRefresh:0|progressRefresh:0"; });
    EXPECT_TRUE(savedPhotosAlbumFiles().empty());
    EXPECT_EQ(Pasteboard::general()->string(), "50%");
    ASSERT_EQ(AlertView::visibleAlertViews().size(), 1u);
    EXPECT_EQ(AlertView::visibleAlertViews()[0]->message, "复制成功");
    clock->advance(kToastDuration);
    ASSERT_TRUE(runUntil([] { return AlertView::visibleAlertViews().empty(); }));

    // Without a title nothing is copied and no toast shown; a link that
    // answers no picture counts as a failed save.
    setSavedPhotosAlbumFailure(std::nullopt);
    js("tovaranLog = [];");
    bridge(commandText({{"function", "savecontent"},
                        {"links", serverLink("img/p3.png") + "," + serverLink("img/none.png")}}),
           [&] { return pageLog(base) == "progressRefresh:1|progressRefresh:0"; });
    EXPECT_EQ(savedPhotosAlbumFiles().size(), 1u);
    EXPECT_EQ(Pasteboard::general()->string(), "50%");
    EXPECT_TRUE(AlertView::visibleAlertViews().empty());
    waitForImageFills();
}

TEST_F(BridgeTest, PopReturnsAndCallsThePageBelow) {
    auto detail = [&] {
        auto page = openServerPage("html/stockOrder/ios/orderDetail.html", "orderId=1001", "订单详情");
        EXPECT_EQ(navigation()->viewControllers().size(), 3u);
        return page;
    };
    ASSERT_TRUE(detail());
    js("back();");
    ASSERT_TRUE(runUntil([&] { return top() == base; }));
    settle();
    EXPECT_EQ(pageLog(base), "orderUpdated");

    ASSERT_TRUE(detail());
    js("backPlain();");
    ASSERT_TRUE(runUntil([&] { return top() == base; }));
    settle();
    EXPECT_EQ(pageLog(base), "orderUpdated");

    // A callback that isn't a plain name isn't called; the page still goes back.
    ASSERT_TRUE(detail());
    bridge(commandText({{"function", "pop"}, {"callbackJS", "orderUpdated();orderUpdated"}}),
           [&] { return top() == base; });
    EXPECT_EQ(pageLog(base), "orderUpdated");

    // On a one-page stack there is no page to go back to.
    navigation()->setViewControllers({base}, false);
    settle();
    bridgeThenVersion(commandText({{"function", "pop"}, {"callbackJS", "orderUpdated"}}));
    bridgeThenVersion(commandText({{"function", "pop"}}));
    EXPECT_EQ(navigation()->viewControllers().size(), 1u);
    EXPECT_EQ(top(), base);
    EXPECT_EQ(pageLog(base), "orderUpdated|onVersion:1.0|onVersion:1.0");
}

TEST_F(BridgeTest, ShareFillsTheShareStrings) {
    const std::string link = serverLink("html/shop/ios/browseShopProducts.html");
    const std::string image = serverLink("img/p1.png");
    auto& view = *base->webView;
    bridgeThenMark(commandText({{"function", "share"},
                                {"title", escapeText("小林的店 春季,\"特价\"")},
                                {"description", escapeText("新品上架，欢迎光临小店！")},
                                {"link", link},
                                {"imglink", image}}));
    EXPECT_EQ(view.shareTitle, "小林的店 春季,\"特价\"");
    EXPECT_EQ(view.shareDesc, "新品上架，欢迎光临小店！");
    EXPECT_EQ(view.shareLink, "http://" + link);
    EXPECT_EQ(view.shareImgLink, "http://" + image);

    // Emptied and refilled: without title and description they are empty; a
    // title that doesn't decode is kept as received.
    bridgeThenMark(commandText({{"function", "share"}, {"link", "a/b"}, {"imglink", "c/d.png"}}));
    EXPECT_EQ(view.shareTitle, "");
    EXPECT_EQ(view.shareDesc, "");
    EXPECT_EQ(view.shareLink, "http://a/b");
    EXPECT_EQ(view.shareImgLink, "http://c/d.png");
    bridgeThenMark(commandText({{"function", "share"}, {"title", "100%"}, {"link", "a/b"}, {"imglink", "c/d.png"}}));
    EXPECT_EQ(view.shareTitle, "100%");

    // The page's own share command.
    js("tovaran.send([['function', 'share'], ['title', tovaran.text('店铺')], "
       "['description', tovaran.text('描述')], ['link', 'x/y'], ['imglink', 'x/z.png']]);");
    EXPECT_TRUE(runUntil([&] { return view.shareTitle == "店铺"; }));
    EXPECT_EQ(view.shareDesc, "描述");
}

// "getUrl" fetches on the HTTP layer and hands the text, quotes and line
// breaks intact, to the page, which fills itself from it; a missing path
// gives the page no call and a log line; a page closed before the reply is
// not called.
TEST_F(BridgeTest, GetUrlHandsTheFetchedTextToThePage) {
    auto orders = openServerPage(kStockOrderListPath, {}, "我的订单");
    ASSERT_TRUE(orders);
    const std::string list = devserver::pages::orderList();
    ASSERT_NE(list.find_first_of("'\n"), std::string::npos);
    js("fetchOrders();");
    ASSERT_TRUE(runUntil([&] { return js("document.getElementById('orderCount').innerHTML") == "3"; }));
    EXPECT_EQ(lastLogEntry(), "onOrders:" + list);
    EXPECT_NE(js("document.getElementById('orderNotes').innerHTML").find("<li>1001 买家说 'ok' \"尽快\"</li>"),
              std::string::npos);

    LogCapture log;
    js("tovaranLog = []; fetchMissing();");
    ASSERT_TRUE(runUntil([&] { return !log.linesWithAnyOf({"发生错误！"}).empty(); }));
    EXPECT_EQ(log.linesWithAnyOf({"发生错误！"}),
              std::vector<std::string>{"发生错误！org.relaykit.error.serialization.response -1011"});
    settle();
    EXPECT_EQ(js("tovaranLog.length"), "0");

    // The page goes before its reply comes: nothing is called, nothing fails.
    std::atomic<int> finished{0};
    auto center = NotificationCenter::defaultCenter();
    auto token = center->addObserver(relay::RLNetworkingOperationDidFinishNotification, nullptr, nullptr,
                                     [&](const Notification&) { ++finished; });
    auto listRequests = [&] {
        size_t n = 0;
        for (const auto& request : server.requests())
            if (request.path.ends_with(devserver::pages::kOrderList)) ++n;
        return n;
    };
    const size_t asked = listRequests();
    js("fetchOrders();");
    // Gone in the same turn of the main loop as the server sees the request:
    // the reply's closures, which run on the main queue, come later.
    ASSERT_TRUE(runUntil([&] { return listRequests() > asked; }));
    backToBase();
    orders.reset();
    ASSERT_TRUE(runUntil([&] { return finished == 1; }));
    EXPECT_FALSE(runUntil([&] { return !log.linesWithAnyOf({"获取到的数据为"}).empty(); }, 0.3));
    center->removeObserver(token);
}

TEST_F(BridgeTest, CommandsMissingWhatTheyBuildOnDoNothing) {
    const std::string link = serverLink("img/p1.png");
    const std::string commands[] = {
        commandText({{"function", "jump"}, {"title", "t"}}),
        commandText({{"function", "getUrl"}, {"callbackJS", "onSummary"}}),
        commandText({{"function", "copy"}}),
        // A value that isn't percent-escaped UTF-8 is dropped with its piece.
        "function%3Dcopy%26title%3D%FF%FE",
        commandText({{"function", "share"}, {"title", "t"}, {"imglink", link}}),
        commandText({{"function", "share"}, {"title", "t"}, {"link", link}}),
        commandText({{"function", "savecontent"}, {"title", "t"}}),
        commandText({{"function", "savecontent"}}),
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        Pasteboard::general()->setString("before");
        bridgeThenVersion(command);
        EXPECT_EQ(Pasteboard::general()->string(), "before");
        EXPECT_EQ(top(), base);
        EXPECT_EQ(navigation()->viewControllers().size(), 2u);
        EXPECT_TRUE(AlertView::visibleAlertViews().empty());
        EXPECT_EQ(base->webView->shareTitle, "");
        EXPECT_EQ(base->webView->shareLink, "");
    }
    EXPECT_TRUE(savedPhotosAlbumFiles().empty());
}

// --- The platform server's secrets ------------------------------------------------------------

TEST_F(BridgeTest, JumpCarriesTheStoredCredentialsOnlyToThePlatformServer) {
    testsupport::TestServer other;
    other.route("GET", "/p.html", {200, {{"Content-Type", "text/html; charset=utf-8"}}, kForeignPage});
    other.start();
    const std::string otherHost = "127.0.0.1:" + std::to_string(other.port());
    const std::string username = "13812345678", password = "s3cret-pw";
    struct Case {
        const char* name;
        std::string domain;
        bool credentials;
    } cases[] = {
        {"another loopback port", otherHost, false},
        {"the server's address as user info", server.hostPort() + "@" + otherHost, false},
        {"the platform server", server.hostPort(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store("username", username);
        store("password", password);
        other.clearLog();
        server.clearRequests();
        auto page = jumpFromBase({{"url", "/p.html"}, {"domain", c.domain}, {"orderId", "7"}});
        ASSERT_TRUE(page);
        ASSERT_TRUE(page->url);
        const std::string address = page->url->absoluteString();
        EXPECT_EQ(address.find(password) != std::string::npos, c.credentials) << address;
        EXPECT_EQ(address.find(username) != std::string::npos, c.credentials) << address;
        EXPECT_NE(address.find("orderId=7"), std::string::npos) << address;

        if (c.credentials) {
            ASSERT_TRUE(runUntil([&] { return server.hitCount("/p.html") > 0; }));
            for (auto request : server.requests())
                if (request.path.ends_with("/p.html")) {
                    EXPECT_EQ(request.queryValues["username"], username);
                    EXPECT_EQ(request.queryValues["password"], password);
                }
        } else {
            // The other server got the page, and nothing of the seller's.
            ASSERT_TRUE(runUntil([&] { return other.requestCount("/p.html") > 0; }));
            for (const auto& request : other.requests()) {
                EXPECT_EQ(request.target.find(password), std::string::npos) << request.target;
                EXPECT_EQ(request.target.find(username), std::string::npos) << request.target;
                EXPECT_EQ(request.queryValue("orderId"), "7");
            }
        }
        backToBase();
    }
}

TEST_F(BridgeTest, TheLoginChecksServerAndTheDefaultHostAreBothThePlatformServer) {
    // The login check names the server by another name than the default host's.
    tearDownLaunch();
    const std::string named = "localhost:" + std::to_string(server.port());
    server.setLoginReplyValue("server", named);
    launchWithShop();
    ASSERT_EQ(delegate->serverAddress(), named);
    base = openServerPage(kSetUpPath, {}, "设置");
    ASSERT_TRUE(base);
    ASSERT_EQ(base->webView->request()->URL->host(), "localhost");

    struct Case {
        const char* name;
        std::string domain;
        bool credentials;
    } cases[] = {
        {"the login check's server", "", true},
        {"the default host", server.hostPort(), true},
        {"another port of the named host", "localhost:1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = jumpFromBase({{"url", "/p.html"}, {"domain", c.domain}});
        ASSERT_TRUE(page);
        ASSERT_TRUE(page->url);
        EXPECT_EQ(page->url->absoluteString().find("password=tovaran1") != std::string::npos, c.credentials)
            << page->url->absoluteString();
        backToBase();
    }

    // The named server's pages are answered.
    js("tovaranLog = []; askToken();");
    EXPECT_TRUE(runUntil([&] { return lastLogEntry() == "onToken:13800000001,(null)"; })) << lastLogEntry();
}

TEST_F(BridgeTest, DeviceTokenAnswersOnlyThePlatformServersPages) {
    testsupport::TestServer other;
    other.route("GET", "/foreign.html", {200, {{"Content-Type", "text/html; charset=utf-8"}}, kForeignPage});
    other.start();
    store("tokenid", "a01bff");
    LogCapture log;
    auto page = jumpFromBase({{"url", "/foreign.html"}, {"domain", "127.0.0.1:" + std::to_string(other.port())}});
    ASSERT_TRUE(page);
    ASSERT_TRUE(waitForPage("foreign.html"));

    // Asked from the other server's page: no answer; the version still is.
    bridgeThenVersion(commandText({{"function", "getDeviceToken"}, {"callbackJS", "onToken"}}));
    EXPECT_EQ(pageLog(page), "onVersion:1.0");
    EXPECT_TRUE(log.has("bridge: getDeviceToken refused: the page is not the platform server's"));

    // Nor when it starts a load of a platform page just before it asks: the
    // answer would run in the page still shown.
    const std::string platformPage = pageAddress(delegate->serverAddress(), delegate->serverVersion(), kSetUpPath);
    js("location.href = '" + platformPage + "'; location.href = 'tovaranapp://" +
       commandText({{"function", "getDeviceToken"}, {"callbackJS", "onToken"}}) + "';");
    ASSERT_TRUE(waitForPage(kSetUpPath));
    EXPECT_EQ(other.requestCount("/leak"), 0u);

    // The platform's page in the same container is answered.
    js("askToken();");
    EXPECT_TRUE(runUntil([&] { return lastLogEntry() == "onToken:13800000001,a01bff"; })) << lastLogEntry();
    EXPECT_EQ(other.requestCount("/leak"), 0u);
}

TEST_F(BridgeTest, SigningInThroughTheBridgeLogsNoCredentials) {
    LogCapture log;
    js("signOut();");
    ASSERT_TRUE(runUntil([&] { return topAs<EntranceViewController>() != nullptr; }));
    settle();

    // A seller without a shop goes on to the create-shop page with the
    // credentials in its address; one with a shop to the personal centre.
    ASSERT_TRUE(openServerPage(kLoginPagePath, {}, "登录"));
    js("signIn('13800000002', 'tovaran2');");
    ASSERT_TRUE(waitForPage(kCreateStorePath));
    EXPECT_EQ(stored("password"), "tovaran2");
    ASSERT_TRUE(openServerPage(kLoginPagePath, {}, "登录"));
    js("signIn('13800000001', 'tovaran1');");
    ASSERT_TRUE(runUntil([&] { return topAs<CenterPageContentViewController>() != nullptr; }));
    settle();
    EXPECT_EQ(stored("password"), "tovaran1");

    // The log saw the commands by name, never the values.
    EXPECT_TRUE(log.has("bridge: jump"));
    EXPECT_EQ(log.linesWithAnyOf({"tovaran1", "tovaran2", "13800000001", "13800000002"}),
              std::vector<std::string>{});
}

TEST_F(BridgeTest, NothingAPagePassesReachesTheLog) {
    const std::string mark = "Zq7mark";
    LogCapture log;
    ASSERT_TRUE(openServerPage("html/stockOrder/ios/orderDetail.html", "orderId=1001", "订单详情"));
    const std::string commands[] = {
        // Texts that don't decode, in each command that decodes one.
        commandText({{"function", "share"}, {"title", mark + "%"}, {"description", mark + "%"},
                     {"link", "h/" + mark}, {"imglink", "h/" + mark + ".png"}}),
        commandText({{"function", "savecontent"}, {"links", serverLink("img/none.png")}, {"title", mark + "%"}}),
        // Callbacks that aren't plain names, an unknown function, a piece
        // that isn't UTF-8, commands missing their key.
        commandText({{"function", "getDeviceToken"}, {"callbackJS", mark + ";x"}}),
        commandText({{"function", "getAppVersion"}, {"callbackJS", mark + "()"}}),
        commandText({{"function", mark}}),
        commandText({{"function", "copy"}, {"title", mark}}) + "%26" + mark + "%3D%FF",
        commandText({{"function", "getUrl"}, {"callbackJS", mark}}),
        // A jump to an address that isn't a URL, with a value that doesn't decode.
        commandText({{"function", "jump"}, {"url", "/p#" + mark + "#x"}, {"note", mark + "%"}, {"title", mark + "%"}}),
        commandText({{"function", "pop"}, {"callbackJS", mark + ";x"}}),
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        bridgeThenVersion(command);
    }
    AlertView::dismissAllVisible();
    ASSERT_TRUE(runUntil([&] { return top() == base; }));
    for (const char* line : {"bridge: share", "bridge: an unknown command ignored",
                             "bridge: getDeviceToken: the callback is not a plain function name; not called",
                             "bridge: pop: the callback is not a plain function name; not called",
                             "bridge: jump to an address that isn't a URL ignored"})
        EXPECT_TRUE(log.has(line)) << line;
    EXPECT_EQ(log.linesWithAnyOf({mark}), std::vector<std::string>{});
    waitForImageFills();
}

}  // namespace
