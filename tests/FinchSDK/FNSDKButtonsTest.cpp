/*
 * Runs the SDK's follow and comment buttons against a local development server and checks their
 * looks, the relationship a follow button shows, and the widget page a tap opens. The fixture
 * points the SDK at the server, puts buttons on the root screen and records closure calls in
 * `calls`. A follow button starts a relationship check when it is made, and a debug trace line
 * signals that a check has answered, so the fixture counts both. A test that starts a check itself
 * must add to `checksStarted`, since TearDown waits until that many have answered.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FinchSDK/FNSDKButtons.h"
#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/FinchSDK.h"
#include "platform/core/Data.h"
#include "platform/core/Log.h"
#include "platform/files/UserDefaults.h"
#include "platform/graphics/Image.h"
#include "platform/core/Crypto.h"
#include "platform/net/ServerTrust.h"
#include "tests/FinchSDK/FNSDKWebPageTestSupport.h"
#include "tools/devserver/DevCertificates.h"
#include "tools/devserver/FinchOpenApi.h"
#include "tools/devserver/FinchServer.h"
#include "tools/devserver/Query.h"

using namespace finch;

using devserver::FinchServer;
using platform::Color;
using platform::Value;
using testsupport::runUntil;

namespace {

constexpr platform::ControlState kNormal = platform::kControlStateNormal;
constexpr platform::ControlState kHighlighted = platform::kControlStateHighlighted;

// One call of a button's closure.
struct Call {
    // The address is only compared, never dereferenced, so a record does not keep a button alive.
    const void* button;
    bool success;
    Value::Dictionary result;
};

using finchtest::texts;

// The log sink and debug mode are global settings, so TearDown has to put them back for the next
// test.
class FNSDKButtonsTest : public ::testing::Test {
protected:
    // A failed ASSERT here ends SetUp early; GoogleTest then skips the test body but still runs
    // TearDown.
    void SetUp() override {
        std::string reason;
        auto certificates = devserver::DevCertificates::generateTrusted(&reason);
        ASSERT_TRUE(certificates) << reason;
        server = std::make_unique<FinchServer>(
            FinchServer::Options{certificates->certificatePEM, certificates->keyPEM, "", ""});
        ASSERT_TRUE(server->start()) << server->error();
        // The widget pages get the plain address and the Open API the HTTPS one, which is why the
        // tests expect `https` to be false for widget requests and true for relationship checks.
        host.configure({{kFinchWidgetHostInfoKey, server->hostPort()},
                        {kFinchOpenApiHostInfoKey, server->httpsHostPort()}});
        // This value comes back as the `aid` parameter of the widget pages.
        platform::UserDefaults::standardUserDefaults()->setObject(Value("AID-7"), "FINCHSDKAID");
        host.root();
        // The relationship checks' answers are traced: the tests wait for them.
        FinchSDK::enableDebugMode(true);
        // The sink captures this fixture, so it must be removed before the fixture goes. The lock
        // lets a line be counted on whichever thread writes it.
        platform::setLogSink([this](std::string_view line) {
            if (line.starts_with("relationship check: ")) {
                std::lock_guard lock(mutex);
                ++checksAnswered;
            }
        });
    }
    void TearDown() override {
        // Every check answered before the next test's server.
        EXPECT_TRUE(checksAnsweredReach(checksStarted)) << answered() << " of " << checksStarted << " answered";
        EXPECT_TRUE(finchtest::drainMainQueue());
        // Comes after the wait above, which counts through this sink; taken out earlier, the last
        // answers would go unseen and the wait would fail.
        platform::setLogSink(nullptr);
        FinchSDK::enableDebugMode(false);
        platform::ServerTrust::setAdditionalSystemAnchors({});
    }

    size_t answered() {
        std::lock_guard lock(mutex);
        return checksAnswered;
    }
    // Runs until `count` relationship checks in all have answered.
    bool checksAnsweredReach(size_t count) { return runUntil([&] { return answered() >= count; }); }

    // The root view holds a second reference to the button, so a test that wants it gone must take
    // it out of its superview as well as drop the returned pointer.
    std::shared_ptr<FNSDKRelationshipButton> followButton(bool withClosure = true) {
        FNSDKRelationshipButton::CompletionHandler handler;
        // Without a closure the handler stays an empty function, which the button has to cope with
        // when its page ends.
        if (withClosure)
            handler = [this](const std::shared_ptr<FNSDKRelationshipButton>& button, bool success,
                             const Value::Dictionary& result) { calls.push_back({button.get(), success, result}); };
        ++checksStarted;
        auto button = std::make_shared<FNSDKRelationshipButton>(platform::Rect{10, 10, 80, 30}, "TOK-1", "5820000001",
                                                                "1001", std::move(handler));
        host.root()->view()->addSubview(button);
        return button;
    }

    // Unlike `followButton`, this leaves `checksStarted` alone, because a comment button sends no
    // request until it is tapped.
    std::shared_ptr<FNSDKCommentButton> commentButton(bool withClosure = true) {
        FNSDKCommentButton::CompletionHandler handler;
        if (withClosure)
            handler = [this](const std::shared_ptr<FNSDKCommentButton>& button, bool success,
                             const Value::Dictionary& result) { calls.push_back({button.get(), success, result}); };
        auto button = std::make_shared<FNSDKCommentButton>(platform::Rect{10, 50, 80, 30}, "TOK-2", "新品 上架",
                                                           "http://shop.example/item?id=9", "商品", std::move(handler));
        host.root()->view()->addSubview(button);
        return button;
    }

    // The browsing page shown over the root screen, once it is there.
    std::shared_ptr<FNSDKNormalWebViewController> shownPage() {
        // The casts give null for a missing or different controller, so callers test the result
        // before using it.
        auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(
            host.root()->presentedViewController());
        if (!navigation) return nullptr;
        return std::dynamic_pointer_cast<FNSDKNormalWebViewController>(navigation->topViewController());
    }

    // An ASSERT in here leaves only this helper; the calling test goes on after the failure.
    void expectLook(const platform::Button& button, const std::string& title, const Color& color,
                    const std::string& icon) {
        EXPECT_EQ(button.titleForState(kNormal), title);
        EXPECT_EQ(button.accessibilityLabel, title);
        EXPECT_EQ(button.titleColorForState(kNormal), color);
        EXPECT_EQ(button.titleShadowColorForState(kNormal), Color::fromWhite(1, 0.75));
        // Icons are compared with the named image by size, not pixel by pixel.
        auto image = platform::Image::imageNamed(icon);
        ASSERT_TRUE(image);
        for (auto state : {kNormal, kHighlighted}) {
            auto shown = button.imageForState(state);
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->size(), image->size());
        }
    }

    finchtest::WebPageHost host;
    std::unique_ptr<FinchServer> server;
    std::vector<Call> calls;
    std::mutex mutex;
    size_t checksAnswered = 0;
    // The checks the test started (each follow button starts one).
    size_t checksStarted = 0;
};

const Color kOrange = Color::fromRGBA8(255, 130, 0);
const Color kGrey = Color::fromRGBA8(120, 120, 120);

// Relationship 0 means followed, and the other values tried look like not followed: 7 keeps its
// number but shows the same title, colour and icon as 1. Nothing here waits for the check the new
// button started; TearDown does.
TEST_F(FNSDKButtonsTest, TheFollowButtonLooksAsItsRelationship) {
    auto button = followButton();
    EXPECT_EQ(button->currentRelationShip(), 1u);
    expectLook(*button, "关注", kOrange, kFNSDKFollowIconName);
    for (auto state : {kNormal, kHighlighted}) {
        auto background = button->backgroundImageForState(state);
        ASSERT_TRUE(background);
        EXPECT_EQ(background->leftCapWidth(), 9);
        EXPECT_EQ(background->topCapHeight(), 20);
    }
    const struct {
        uint64_t relationship;
        const char* title;
        Color color;
        const char* icon;
    } cases[] = {
        {0, "已关注", kGrey, kFNSDKFollowedIconName},
        {1, "关注", kOrange, kFNSDKFollowIconName},
        {0, "已关注", kGrey, kFNSDKFollowedIconName},
        {7, "关注", kOrange, kFNSDKFollowIconName},
    };
    // Starting from 1, the table goes 0, 1, 0, 7, so each look is reached from the other one. A
    // setter that changed only part of the look would leave something of the previous case behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relationship);
        button->setCurrentRelationShip(c.relationship);
        EXPECT_EQ(button->currentRelationShip(), c.relationship);
        expectLook(*button, c.title, c.color, c.icon);
    }
}

TEST_F(FNSDKButtonsTest, TheCommentButtonLooksAsFinchsHotComments) {
    auto button = commentButton();
    expectLook(*button, "雀博热评", Color::fromRGBA8(255, 82, 0), kFNSDKCommentIconName);
    EXPECT_EQ(button->keyWord, "新品 上架");
    EXPECT_EQ(button->urlString, "http://shop.example/item?id=9");
    EXPECT_EQ(button->category, "商品");
    EXPECT_EQ(button->accessToken, "TOK-2");
    // The comment button asks nothing by itself.
    EXPECT_TRUE(finchtest::drainMainQueue());
    // The queue was drained first, so a request started by the constructor would have had its
    // chance to show up.
    EXPECT_TRUE(server->requests().empty());
}

// The relationship check asks the server for the friendship between the
// signed-in user (target) and the account (source), and reads "source".
TEST_F(FNSDKButtonsTest, TheRelationshipFollowsTheServersAnswer) {
    using Friendship = devserver::FinchOpenApi::FriendshipScript;
    const std::string path(devserver::kFinchFriendshipShowPath);
    // A source that reads as followed gives 0. A source dictionary whose `followed_by` is false,
    // missing or no boolean keeps `before`. A failed request or a reply without a source
    // dictionary gives 1. For example, `{"source":{"followed_by":1}}` turns 1 into 0, while
    // `{"source":{"followed_by":[true]}}` leaves 1 as it was.
    const struct {
        const char* name;
        // Where a change is expected, this is the opposite of `after`, so a check that did nothing
        // would fail the case.
        uint64_t before;
        std::optional<Friendship> friendship;  // none: the body below
        std::string body;
        bool fails;
        uint64_t after;
    } cases[] = {
        {"followed", 1, Friendship{false, true, true}, "", false, 0},
        {"not followed keeps following", 0, Friendship{true, false, true}, "", false, 0},
        {"not followed keeps not following", 1, Friendship{true, false, true}, "", false, 1},
        {"no source", 0, Friendship{false, true, false}, "", false, 1},
        {"a failed request", 0, std::nullopt, "", true, 1},
        {"a source that is no dictionary", 0, std::nullopt, R"({"source":"followed","target":{}})", false, 1},
        {"a source that is an array", 0, std::nullopt, R"({"source":[{"followed_by":true}]})", false, 1},
        {"a result that is no dictionary", 0, std::nullopt, R"([{"source":{"followed_by":true}}])", false, 1},
        {"a result that is a text", 0, std::nullopt, R"("source")", false, 1},
        {"followed_by as the text true", 1, std::nullopt, R"({"source":{"followed_by":"true"}})", false, 0},
        {"followed_by as the number 1", 1, std::nullopt, R"({"source":{"followed_by":1}})", false, 0},
        {"followed_by that reads no boolean", 0, std::nullopt, R"({"source":{"followed_by":{"x":1}}})", false, 0},
        {"followed_by as an array", 1, std::nullopt, R"({"source":{"followed_by":[true]}})", false, 1},
        {"followed_by missing", 0, std::nullopt, R"({"source":{"following":true}})", false, 0},
    };
    auto button = followButton();
    // The check sent on creation must be over before the loop, or its answer could overwrite the
    // first case's `before` and be counted as that case's answer.
    ASSERT_TRUE(checksAnsweredReach(1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the replies set for the previous case, so that they cannot answer this one.
        server->openApi().clearScripts();
        if (c.friendship) server->openApi().setFriendshipScript(*c.friendship);
        if (!c.body.empty()) server->openApi().setReplyBody(path, c.body);
        if (c.fails) server->openApi().setFailure(path, "target user does not exist", 20003);
        button->setCurrentRelationShip(c.before);
        // Empties the request log, so that exactly one request can be expected below.
        server->clear();
        const size_t before = answered();
        // This check is started by hand, not by `followButton`, so it has to be added to
        // TearDown's total here.
        ++checksStarted;
        button->checkCurrentRelationship();
        ASSERT_TRUE(checksAnsweredReach(before + 1));
        EXPECT_EQ(button->currentRelationShip(), c.after);
        EXPECT_EQ(button->titleForState(kNormal), c.after == 0 ? "已关注" : "关注");
        EXPECT_EQ(button->titleColorForState(kNormal), c.after == 0 ? kGrey : kOrange);
        const auto seen = server->requestsTo(path);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0].https);
        EXPECT_EQ(seen[0].method, "GET");
        // The signed-in user is the target, so `followed_by` on the source tells whether that user
        // follows the account, which is what the button shows.
        EXPECT_EQ(devserver::valueOf(seen[0].queryValues, "target_id"), "5820000001");
        EXPECT_EQ(devserver::valueOf(seen[0].queryValues, "source_id"), "1001");
        EXPECT_EQ(devserver::valueOf(seen[0].queryValues, "access_token"), "TOK-1");
    }
}

// A follow button made for an account the user follows shows it once its
// check answered.
TEST_F(FNSDKButtonsTest, ANewFollowButtonShowsTheRelationshipItsCheckFinds) {
    // Has to be set before the button is made, because the check goes out on creation.
    server->openApi().setFriendshipScript({false, true, true});
    auto button = followButton();
    // Until the answer is in, the button counts as not followed, whatever the server is going to
    // say.
    EXPECT_EQ(button->currentRelationShip(), 1u);
    ASSERT_TRUE(checksAnsweredReach(1));
    EXPECT_EQ(button->currentRelationShip(), 0u);
    expectLook(*button, "已关注", kGrey, kFNSDKFollowedIconName);
}

// A button that went before its check answered: the answer touches nothing.
TEST_F(FNSDKButtonsTest, AButtonThatWentBeforeItsCheckAnsweredIsNotTouched) {
    // A followed answer would change a living button and a not followed one would leave it, so
    // both are tried with the button gone.
    for (bool followed : {true, false}) {
        SCOPED_TRACE(followed);
        server->openApi().setFriendshipScript({false, followed, true});
        // Taken anew in each round, since the second round starts with one answer already counted.
        const size_t before = answered();
        auto button = followButton();
        std::weak_ptr<FNSDKRelationshipButton> watched = button;
        // The view and the local pointer each hold the button. Once both let go, a weak pointer
        // that has not expired would mean the running check keeps the button alive.
        button->removeFromSuperview();
        button.reset();
        EXPECT_TRUE(watched.expired());
        ASSERT_TRUE(checksAnsweredReach(before + 1));
        EXPECT_TRUE(finchtest::drainMainQueue());
        EXPECT_TRUE(calls.empty());
    }
}

// A tap presents the widget page in a browsing page; the page's result
// reaches the closure, and a follow result "1" turns the button.
TEST_F(FNSDKButtonsTest, ATapPresentsTheWidgetPageAndItsResultReachesTheClosure) {
    // Each entry of `transfers` is one set of pairs the page hands over before it closes with
    // `code=0`, and the closure gets them merged into one dictionary. An `error` makes `success`
    // false even beside code 0, while the relationship follows `result` alone: `result=1` with
    // `error=e` reports failure and still gives 0. For comment cases `relationship` is not read.
    const struct {
        const char* name;
        bool follow;
        std::vector<FinchServer::WidgetPairs> transfers;
        bool success;
        uint64_t relationship;
        std::vector<std::pair<std::string, std::string>> result;
    } cases[] = {
        {"follow: result 1", true, {{{"result", "1"}}}, true, 0, {{"result", "1"}, {"code", "0"}}},
        {"follow: result 0", true, {{{"result", "0"}}}, true, 1, {{"result", "0"}, {"code", "0"}}},
        {"follow: result 1 with an error", true, {{{"result", "1"}}, {{"error", "e"}}}, false, 0,
         {{"result", "1"}, {"error", "e"}, {"code", "0"}}},
        {"follow: an error", true, {{{"error", "denied"}}}, false, 1, {{"error", "denied"}, {"code", "0"}}},
        {"comment: done", false, {{{"result", "1"}}}, true, 0, {{"result", "1"}, {"code", "0"}}},
        {"comment: an error", false, {{{"error", "20003"}}}, false, 0, {{"error", "20003"}, {"code", "0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        server->clear();
        server->setWidgetScript({c.transfers, FinchServer::WidgetPairs{{"code", "0"}}, false});
        std::shared_ptr<FNSDKBasicButton> button;
        std::shared_ptr<FNSDKRelationshipButton> follow;
        // Two pointers to one button: the base pointer serves the steps both kinds share, the
        // typed one gives access to the relationship and `webVC`.
        if (c.follow) {
            button = follow = followButton();
            // Its relationship check answered first.
            ASSERT_TRUE(checksAnsweredReach(checksAnswered + 1));
        } else {
            button = commentButton();
        }
        const std::string path(c.follow ? devserver::kFinchFollowWidgetPath : devserver::kFinchCommentWidgetPath);
        ASSERT_TRUE(button->tap());
        auto page = shownPage();
        ASSERT_TRUE(page);
        EXPECT_EQ(page->navigationItem()->title, c.follow ? "雀博关注" : "雀博热评");
        // The button is cast to the delegate interface before comparing, as a pointer to another
        // base of the same object can hold a different address.
        EXPECT_EQ(page->delegate.lock().get(), dynamic_cast<FNSDKNormalWebRequestDelegate*>(button.get()));
        if (follow) EXPECT_EQ(follow->webVC.lock(), page);

        ASSERT_TRUE(runUntil([&] { return !calls.empty(); }));
        // Runs what is still queued, so that a second call of the closure would show in the count
        // below.
        EXPECT_TRUE(finchtest::drainMainQueue());
        EXPECT_FALSE(host.pageShown());
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].button, button.get());
        EXPECT_EQ(calls[0].success, c.success);
        EXPECT_EQ(Value(calls[0].result), Value(texts(c.result)));
        if (follow) {
            EXPECT_EQ(follow->currentRelationShip(), c.relationship);
            if (c.relationship == 0) expectLook(*follow, "已关注", kGrey, kFNSDKFollowedIconName);
        }

        // The page was given the button's values.
        const auto seen = server->requestsTo(path);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_FALSE(seen[0].https);
        // The whole map is compared, so a parameter too many fails just as a missing one does.
        std::map<std::string, std::string> expected = {
            {"aid", "AID-7"},
            {"key_hash", FinchSDK::hashKey()},
            {"packagename", finchtest::kClientIdentifier},
            {"source", finchtest::kFinchKey},
            {"version", "003013000"},
        };
        if (c.follow) {
            expected["access_token"] = "TOK-1";
            // The follow page is told only the account, as `fuid`; the signed-in user's 5820000001
            // is not among its parameters.
            expected["fuid"] = "1001";
        } else {
            expected["access_token"] = "TOK-2";
            expected["q"] = "新品 上架";
            // This address has its own `?` and `=`, so equality here shows that it survived being
            // placed inside another query.
            expected["url"] = "http://shop.example/item?id=9";
            expected["category"] = "商品";
        }
        EXPECT_EQ(seen[0].queryValues, expected);
        // Takes away the view's reference, so the button does not stay on the root screen during
        // the next case.
        button->removeFromSuperview();
    }
}

// Values the button lacks are left out of the page's parameters.
TEST_F(FNSDKButtonsTest, AbsentValuesAreLeftOutOfThePagesParameters) {
    FinchServer::WidgetScript script;
    script.wait = true;
    server->setWidgetScript(script);
    // Only the search word is given. A missing value must drop its key altogether, because an
    // empty `url=` would still be counted as 1 below.
    auto button = std::make_shared<FNSDKCommentButton>(platform::Rect{0, 0, 80, 30}, std::nullopt, "词", std::nullopt,
                                                       std::nullopt, nullptr);
    host.root()->view()->addSubview(button);
    ASSERT_TRUE(button->tap());
    ASSERT_TRUE(runUntil([&] { return !server->requestsTo(devserver::kFinchCommentWidgetPath).empty(); }));
    const auto seen = server->requestsTo(devserver::kFinchCommentWidgetPath);
    EXPECT_EQ(seen[0].queryValues.count("q"), 1u);
    for (const char* absent : {"access_token", "url", "category"}) EXPECT_EQ(seen[0].queryValues.count(absent), 0u);
}

// A button made without a closure takes its page's result all the same.
TEST_F(FNSDKButtonsTest, AButtonWithoutAClosureHandlesThePagesResult) {
    server->setWidgetScript({{{{"result", "1"}}}, FinchServer::WidgetPairs{{"code", "0"}}, false});
    auto follow = followButton(false);
    // The first check is awaited so that its answer cannot be what sets the relationship tested at
    // the end.
    ASSERT_TRUE(checksAnsweredReach(1));
    auto comment = commentButton(false);
    for (platform::Button* button : {static_cast<platform::Button*>(follow.get()),
                                     static_cast<platform::Button*>(comment.get())}) {
        ASSERT_TRUE(button->tap());
        ASSERT_TRUE(host.pageShown());
        // No closure reports the end, so the page's disappearance is the signal that its result
        // has been handled.
        ASSERT_TRUE(runUntil([&] { return !host.pageShown(); }));
        EXPECT_TRUE(finchtest::drainMainQueue());
    }
    EXPECT_EQ(follow->currentRelationShip(), 0u);
    EXPECT_TRUE(calls.empty());
}

// The page does not keep its button: a button that went before the page
// ended is told nothing, and the page still closes.
TEST_F(FNSDKButtonsTest, APageThatOutlivesItsButtonReportsToNobody) {
    FinchServer::WidgetScript script;
    // Keeps the page from finishing until the test calls `finishWidget()` in it, after the button
    // has gone.
    script.wait = true;
    server->setWidgetScript(script);
    for (bool follow : {true, false}) {
        SCOPED_TRACE(follow ? "follow" : "comment");
        calls.clear();
        std::shared_ptr<FNSDKBasicButton> button;
        if (follow)
            button = followButton();
        else
            button = commentButton();
        ASSERT_TRUE(button->tap());
        auto page = shownPage();
        ASSERT_TRUE(page);
        // The page has to be loaded before the button is dropped, since it must be able to run a
        // script afterwards.
        ASSERT_TRUE(runUntil([&] {
            return page->webView()->request() && !page->webView()->internalWebView()->isLoading() &&
                   !page->webView()->internalWebView()->stringByEvaluatingJavaScriptFromString("typeof finishWidget")
                        .empty();
        }));
        std::weak_ptr<FNSDKBasicButton> watched = button;
        button->removeFromSuperview();
        button.reset();
        ASSERT_TRUE(finchtest::drainMainQueue());
        // The test still holds the page here, so an expired button shows that the page does not
        // own it.
        EXPECT_TRUE(watched.expired());
        EXPECT_TRUE(page->delegate.expired());
        page->webView()->internalWebView()->stringByEvaluatingJavaScriptFromString("finishWidget();");
        ASSERT_TRUE(runUntil([&] { return !host.pageShown(); }));
        EXPECT_TRUE(finchtest::drainMainQueue());
        EXPECT_TRUE(calls.empty());
        // The test's own reference keeps the page readable after it has left the screen.
        EXPECT_TRUE(page->isClosing());
    }
}

}  // namespace
