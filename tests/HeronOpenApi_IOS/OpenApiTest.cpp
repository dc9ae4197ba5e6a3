/*
 * Exercises the sign-on layer from the calling app's side with GoogleTest: registration, detection
 * of the Otter apps by URL scheme, the hand-over of a sign-in and the replies that come back. A
 * reply has two halves: a dictionary saved on a pasteboard, then a URL that says which pasteboard
 * form to read and which answer it is. The outcome shows in the delegate's recorded events, the
 * sign-in object's fields or the web kit. The dictionary has to be in place before the URL is
 * processed, and the sign-in object has to stay alive for replies to arrive.
 */
#include "HeronOpenApi_IOS/OpenApi.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/HRLoginViewKit.h"
#include "HeronOpenApi_IOS/HeronOAuth.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Log.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/device/Pasteboard.h"
#include "tests/support/AppOnDevice.h"
#include "tools/standin/OtterApp.h"

using namespace otter;

using platform::URL;

namespace {

// Overrides nothing: the tests need instances only for their identity, to tell whose pointer sits
// in a slot, or to fill the delegate argument of a sign-in object.
class SignOnPageDelegate : public HeronSessionDelegate {};

// A sign-in object registered nowhere (its id is invalid).
std::shared_ptr<HeronOAuth> unregisteredSignIn() { return std::make_shared<HeronOAuth>(std::nullopt, nullptr); }

// Follows the three slots through registration and removal. Two delegates and two sign-in objects
// are needed to show that a caller who filled no slot can clear none.
TEST(OpenApiTest, RegistrationSlots) {
    auto d1 = std::make_shared<SignOnPageDelegate>(), d2 = std::make_shared<SignOnPageDelegate>();
    auto o1 = unregisteredSignIn(), o2 = unregisteredSignIn();
    struct Slots {
        std::shared_ptr<HeronSessionDelegate> session;
        std::shared_ptr<HeronLoginDelegate> login;
        std::shared_ptr<HeronOAuth> oauth;
    };
    // Reads the slots anew at each call. The shared pointers it returns are extra owners while
    // they live, so they stay inside a lambda or an expression; the use_count check further down
    // relies on that.
    const auto slots = [] { return Slots{OpenApi::sessionDelegate(), OpenApi::loginDelegate(), OpenApi::oldApi()}; };
    const auto expectSlots = [&](const Slots& expected, const char* step) {
        const auto now = slots();
        EXPECT_EQ(now.session, expected.session) << step;
        EXPECT_EQ(now.login, expected.login) << step;
        EXPECT_EQ(now.oauth, expected.oauth) << step;
    };

    // One delegate goes into both the session and the login slot, and the id "42" becomes the
    // scheme "heron42".
    EXPECT_TRUE(OpenApi::registerApp("42", d1, o1));
    EXPECT_EQ(OpenApi::ownScheme(), "heron42");
    expectSlots({d1, d1, o1}, "registered");

    // Another object's unregistration changes nothing.
    OpenApi::unRegisterAppSessionDelegate(d2.get());
    OpenApi::unRegisterApp("42", d2, o2.get());
    expectSlots({d1, d1, o1}, "others unregistered");

    // The delegate's: the session and login slots.
    OpenApi::unRegisterApp("42", d1, o2.get());
    // The call named o2, which fills nothing, so o1 keeps its slot while both slots of d1 are
    // emptied.
    expectSlots({nullptr, nullptr, o1}, "delegate unregistered");

    // The sign-in object's: its own slot and those it filled, whatever
    // delegate it names as it goes.
    OpenApi::registerApp("42", d1, o1);
    // The two arguments are matched separately: d2 sits in no slot, but o1 does, and that match
    // alone empties the delegate slots as well.
    OpenApi::unRegisterApp("42", d2, o1.get());
    expectSlots({nullptr, nullptr, nullptr}, "sign-in object unregistered");

    OpenApi::registerApp("42", d1, o1);
    // This narrower call touches the session slot only; the same d1 stays in the login slot.
    OpenApi::unRegisterAppSessionDelegate(d1.get());
    expectSlots({nullptr, d1, o1}, "session delegate unregistered");

    OpenApi::clearParam();
    expectSlots({nullptr, nullptr, nullptr}, "cleared");
    // Clearing drops the objects but not the app's identity: the scheme of the last registration
    // remains.
    EXPECT_EQ(OpenApi::ownScheme(), "heron42");

    // The slots own nothing.
    OpenApi::registerApp("42", d2, o2);
    // A count of 1 means the local variable is the sole owner even though o2 has just been
    // registered. After the resets the slots must read null without an unregister call.
    EXPECT_EQ(o2.use_count(), 1);
    d2.reset();
    o2.reset();
    expectSlots({nullptr, nullptr, nullptr}, "objects gone");
}

TEST(OpenApiTest, AppLevelsFromTheirSchemes) {
    // Level and single sign-on are separate results: "motter" with "motterOpensdkSSoLogin" is
    // level 2 on both systems, yet supports single sign-on on 6.1 and not on 7.0. Flags that a row
    // leaves out at its end are false through the member initialisers.
    const struct {
        std::vector<std::string> schemes;
        const char* systemVersion;
        int32_t otter, zone;
        bool otterSSO, zoneSSO;
        // The general pasteboard of each app, and OtterZone's sign-on layer
        // being there.
        bool otterGeneral = false, zoneGeneral = false, zoneInstalled = false;
    } cases[] = {
        {{}, "7.0", 0, 0, false, false},
        {{"motter"}, "7.0", 1, 0, false, false},
        {{"motter", "motterOpensdkSSoLogin"}, "6.1", 2, 0, true, false},
        {{"motter", "motterOpensdkSSoLogin"}, "7.0", 2, 0, false, false},
        {{"motteropensdkapiV2", "motterwpa"}, "7.0", 4, 0, true, false, true},
        {{"hrloginmotter2", "motter"}, "7.0", 6, 0, true, false},
        {{"motterzone"}, "6.1", 0, 1, false, false},
        {{"motterzone", "motterzoneopensdk"}, "6.1", 0, 2, false, false, false, false, true},
        {{"motterzoneopensdkapi"}, "7.0", 0, 3, false, false, false, false, true},
        {{"motterzoneopensdkapi19"}, "7.0", 0, 4, false, false},
        {{"motterzoneopensdkapi19"}, "6.1", 0, 4, false, true},
        {{"motterzoneopensdkapiV2"}, "7.0", 0, 5, false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.schemes) + " on " + c.systemVersion);
        // Made inside the loop, so that a row does not start with the app another row installed.
        testsupport::AppOnDevice app{"com.tovaran.seller", {"heron1187430265"}};
        app.device()->updateFacts([&](platform::DeviceFacts& facts) { facts.systemVersion = c.systemVersion; });
        // The row without schemes installs no app at all and expects level 0 for both apps.
        if (!c.schemes.empty()) ASSERT_TRUE(app.installApp("com.heron.motter", c.schemes));
        EXPECT_EQ(OpenApi::otterVersion(), c.otter);
        EXPECT_EQ(OpenApi::otterzoneVersion(), c.zone);
        EXPECT_EQ(HeronOAuth::iphoneOtterVersion(), c.otter);
        // Installed means any level other than 0, so "motter" alone, level 1, is enough.
        EXPECT_EQ(HeronOAuth::iphoneOtterInstalled(), c.otter != 0);
        EXPECT_EQ(HeronOAuth::iphoneOtterZoneInstalled(), c.zone != 0);
        EXPECT_EQ(HeronOAuth::iphoneOtterSupportSSOLogin(), c.otterSSO);
        EXPECT_EQ(HeronOAuth::iphoneOtterZoneSupportSSOLogin(), c.zoneSSO);
        EXPECT_EQ(OpenApi::isSupportGeneralPastboard(), c.otterGeneral);
        EXPECT_EQ(OpenApi::isOtterZoneSupportGeneralPastboard(), c.zoneGeneral);
        // Not the same question as iphoneOtterZoneInstalled above: "motterzone" alone, level 1,
        // counts as installed there but not here. In this table only the rows of levels 2 and 3
        // answer true.
        EXPECT_EQ(OpenApi::isOtterZoneInstalled(), c.zoneInstalled);
    }
}

// A web sign-in kit that takes the URLs under one prefix.
class TakingKit : public HRLoginViewKit {
public:
    bool canHandleOpenURL(const std::shared_ptr<const URL>& url) override { return takes(url); }
    bool handleOpenURL(const std::shared_ptr<const URL>& url) override {
        // A refused URL leaves the counter alone, and asking through canHandleOpenURL never moves
        // it, so the counter shows exactly the URLs that were handed over and accepted.
        if (!takes(url)) return false;
        ++taken;
        return true;
    }
    int taken = 0;

private:
    // The null test comes first because the prefix test dereferences the URL.
    static bool takes(const std::shared_ptr<const URL>& url) {
        return url && url->absoluteString().starts_with("heron1187430265://portal/");
    }
};

// Traces who gets an incoming URL. A reply of the Otter app is taken by the sign-on layer, other
// URLs are offered to the kit of the registered sign-in object. HandleOpenURL answers true only
// for the first kind, so the kit's own counter is needed to see that a URL reached it.
TEST(OpenApiTest, URLsNotForTheSignOnLayerGoToTheSignInObject) {
    testsupport::AppOnDevice app{"com.tovaran.seller", {"heron1187430265"}};
    platform::setLogSink([](std::string_view) {});
    // Constructing the object with a valid id is what registers it; there is no registerApp call,
    // yet the static calls below find this object and its kit.
    auto oauth = std::make_shared<HeronOAuth>(std::string("1187430265"), std::make_shared<SignOnPageDelegate>());
    const auto reply = URL::create("heron1187430265://ozapp/mqzone/0?generalpastboard=1");
    const auto signInAnswer = URL::create("heron1187430265://portal/cb#access_token=x");

    // No kit yet: only the reply of the Otter app is taken (by the sign-on
    // layer itself).
    EXPECT_FALSE(HeronOAuth::CanHandleOpenURL(signInAnswer));
    EXPECT_FALSE(HeronOAuth::HandleOpenURL(signInAnswer));
    EXPECT_TRUE(HeronOAuth::CanHandleOpenURL(reply));
    EXPECT_TRUE(HeronOAuth::HandleOpenURL(reply));

    auto kit = std::make_shared<TakingKit>();
    oauth->loginViewKit = kit;
    EXPECT_TRUE(HeronOAuth::CanHandleOpenURL(signInAnswer));
    // The kit takes it; the answer stays NO, as the sign-on layer expects.
    EXPECT_FALSE(HeronOAuth::HandleOpenURL(signInAnswer));
    EXPECT_EQ(kit->taken, 1);
    // Replies of the Otter app never reach the kit; one whose path is not
    // "/source/answer" does.
    EXPECT_TRUE(HeronOAuth::HandleOpenURL(reply));
    EXPECT_TRUE(HeronOAuth::CanHandleOpenURL(reply));
    EXPECT_EQ(kit->taken, 1);
    // The path has three parts, so this is no reply, and the kit refuses it too, because "ozapp/"
    // and not "portal/" follows the scheme.
    EXPECT_FALSE(OpenApi::processMessage(URL::create("heron1187430265://ozapp/otter/0/more?generalpastboard=1")));
    EXPECT_FALSE(OpenApi::processMessage(URL::create("heron42://ozapp/otter/0?generalpastboard=1")))
        << "another scheme";
    EXPECT_FALSE(HeronOAuth::HandleOpenURL(nullptr));

    // The kit lives on through the local pointer, but with the sign-in object gone there is
    // nothing left that leads to it.
    oauth.reset();
    EXPECT_FALSE(HeronOAuth::HandleOpenURL(signInAnswer)) << "no sign-in object registered";
    platform::setLogSink(nullptr);
}

// ---------------------------------------------------------------------------
// Pasteboards, hand-over refusals and replies
// ---------------------------------------------------------------------------

using platform::Pasteboard;
using platform::Value;

// The type under which this app's item lies on the general pasteboard: "com.heron." followed by
// the own scheme. It has to agree with getGeneralPastboardNameKey, which a test below checks.
constexpr const char* kGeneralKey = "com.heron.heron1187430265";

// A page container that records what the sign-on layer tells it.
class SignOnRecordingDelegate : public HeronSessionDelegate {
public:
    bool respondsToHeronDidLogin() const override { return true; }
    bool respondsToHeronDidNotLogin() const override { return true; }
    bool respondsToResponseDidReceived() const override { return true; }
    // Switchable, because the layer asks this before it picks a callback: when the answer is
    // false, the same record arrives through responseDidReceived instead.
    bool respondsToSendStoryResponse() const override { return offersStory; }
    bool respondsToAddFriendResponse() const override { return offersAddFriend; }
    void heronDidLogin() override { events.push_back("didLogin"); }
    void heronDidNotLogin(bool cancelled) override { events.push_back(cancelled ? "cancelled" : "notLogin"); }
    void responseDidReceived(const std::shared_ptr<APIResponse>& response,
                             const std::optional<std::string>& forMessage) override {
        // The prefix keeps answers delivered by name apart from those with a callback of their
        // own, "response:AddFriend" against "addFriend". An absent name is recorded as "(null)".
        events.push_back("response:" + forMessage.value_or("(null)"));
        records.push_back(response);
    }
    void sendStoryResponse(const std::shared_ptr<APIResponse>& response) override {
        events.push_back("story");
        records.push_back(response);
    }
    void addFriendResponse(const std::shared_ptr<APIResponse>& response) override {
        events.push_back("addFriend");
        records.push_back(response);
    }

    bool offersStory = true;
    bool offersAddFriend = true;
    std::vector<std::string> events;
    // Filled by the three answer callbacks only. Login events add no record, so an index here need
    // not match the index in events.
    std::vector<std::shared_ptr<APIResponse>> records;
};

// Gives a test an app that declares its own scheme and one recording delegate, with log output
// swallowed meanwhile. GoogleTest builds a new fixture object for each test, so the recorded
// events start out empty.
class SignOnTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setLogSink([](std::string_view) {}); }
    void TearDown() override { platform::setLogSink(nullptr); }

    // The caller has to keep the result. The slots own nothing, so dropping the pointer takes the
    // sign-in object out of them and later replies reach no delegate.
    std::shared_ptr<HeronOAuth> registeredSignIn() {
        return std::make_shared<HeronOAuth>(std::string("1187430265"), delegate);
    }
    // Hands a sign-in of the registered sign-in object over to a stand-in
    // Otter app that reads it and answers nothing: the sign-in is pending,
    // and the test places the reply itself. What the hand-over answered.
    bool handOver() {
        // Installed on first use and kept for later calls, since some tests hand over more than
        // once. A test that never calls this does not get the Otter app.
        if (!otter) {
            otter = standin::installOtterApp();
            if (!otter) return false;
            standin::OtterSignOnReply silent;
            silent.answers = false;
            otter->setSignOnReply(silent);
        }
        // The last argument has to be 1; the table of refusals below shows that 0 makes the layer
        // refuse.
        return OpenApi::authorizeWithPermission({"get_user_info"}, delegate, 1);
    }
    static platform::Data archived(const Value::Dictionary& dictionary) {
        return *platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(Value(dictionary)));
    }

    // Declared before the delegate and the Otter app, so it is built before them and destroyed
    // after them.
    testsupport::AppOnDevice app{"com.tovaran.seller", {"heron1187430265"}};
    std::shared_ptr<SignOnRecordingDelegate> delegate = std::make_shared<SignOnRecordingDelegate>();
    std::shared_ptr<standin::OtterApp> otter;
};

TEST_F(SignOnTest, DictionariesTravelInBothPasteboardForms) {
    auto oauth = registeredSignIn();
    // A string, an integer and raw bytes, so that equality after reading shows that value types
    // survive the trip and not just text.
    const Value::Dictionary dictionary{{"scope", Value("a,b")}, {"n", Value(int64_t(7))}, {"d", Value(platform::Data{1, 2})}};

    // Named: a new board of its own, read as often as asked.
    const auto named = OpenApi::saveDictionary(dictionary, std::nullopt);
    ASSERT_TRUE(named);
    EXPECT_EQ(OpenApi::lastPasteboardKey(), named);
    EXPECT_EQ(OpenApi::getDictionaryFromPasteBoard(*named), dictionary);
    EXPECT_EQ(OpenApi::getDictionaryFromPasteBoard(*named), dictionary);
    // A name that is given is used and returned unchanged; only without one does the layer choose
    // its own.
    EXPECT_EQ(OpenApi::saveDictionary(dictionary, std::string("given.board")), "given.board");
    EXPECT_FALSE(OpenApi::getDictionaryFromPasteBoard("no.such.board"));
    EXPECT_FALSE(Pasteboard::pasteboardWithName("no.such.board", false)) << "reading makes no board";

    // General: under the own scheme's type, used once.
    EXPECT_EQ(OpenApi::getGeneralPastboardNameKey(), kGeneralKey);
    EXPECT_EQ(OpenApi::saveDictionaryByGeneralPastboard(dictionary), kGeneralKey);
    EXPECT_EQ(OpenApi::lastPasteboardKey(), kGeneralKey);
    EXPECT_EQ(OpenApi::getDictionaryFromGeneralPasteBoard(kGeneralKey), dictionary);
    // The first read took the item, so the second finds nothing, whereas the named board above
    // answers twice.
    EXPECT_FALSE(OpenApi::getDictionaryFromGeneralPasteBoard(kGeneralKey));

    // Only archived property-list dictionaries read; anything else is none.
    auto record = std::make_shared<APIResponse>();
    // The rows fail at different depths: bytes that are no archive, a well-formed archive whose
    // root is an array, and a well-formed archive of an APIResponse, which is a class the app
    // knows but not a property-list dictionary.
    const struct {
        const char* name;
        std::optional<platform::Data> bytes;
    } unreadable[] = {
        {"not an archive", platform::Data{'j', 'u', 'n', 'k'}},
        {"an array", *platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(Value(Value::Array{})))},
        {"an app's class", platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(record))},
    };
    for (const auto& c : unreadable) {
        SCOPED_TRACE(c.name);
        // Archiving yields an optional, and the dereferences below need it to hold a value.
        ASSERT_TRUE(c.bytes);
        Pasteboard::pasteboardWithName("bad.board", true)->setData(*c.bytes, kOpenApiNamedPasteboardType);
        EXPECT_FALSE(OpenApi::getDictionaryFromPasteBoard("bad.board"));
        Pasteboard::general()->setData(*c.bytes, kGeneralKey);
        EXPECT_FALSE(OpenApi::getDictionaryFromGeneralPasteBoard(kGeneralKey));
    }
}

// A refusal must do more than return false: it leaves its reason as the last error message and
// opens no URL.
TEST_F(SignOnTest, HandOverRefusalsLeaveTheirReason) {
    // Levels 0 and 1 fall at the version check. Level 2 passes it and falls at the missing general
    // pasteboard. The rows with "motteropensdkapiV2" get past both and fail on the sign-in object,
    // the call number or the URL that no app takes.
    const struct {
        const char* name;
        std::vector<std::string> otterSchemes;
        const char* systemVersion;
        bool registered;
        int32_t firstCall;
        const char* error;
    } cases[] = {
        {"no Otter app", {}, "7.0", true, 1, "otterversion < kOtterVersion4_0"},
        {"level 1", {"motter"}, "7.0", true, 1, "otterversion < kOtterVersion4_0"},
        {"level 2 without the general pasteboard", {"motterOpensdkSSoLogin"}, "7.0", true, 1,
         "otterversion not suport opensdkapiV2"},
        {"no sign-in object", {"motterOpensdkSSoLogin", "motteropensdkapiV2"}, "7.0", false, 1,
         "authorizeWithPermission failed"},
        {"not the first call", {"motterOpensdkSSoLogin", "motteropensdkapiV2"}, "7.0", true, 0,
         "openOtterWithCommand failed"},
        // Level 4 by its probe, but no app takes the sign-on URL.
        {"no sign-on scheme", {"motterwpa", "motteropensdkapiV2"}, "7.0", true, 1, "openOtterWithCommand failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A device for this row alone, used in place of the fixture's app, with its system version
        // set before the layer is asked.
        testsupport::AppOnDevice device{"com.tovaran.seller", {"heron1187430265"}};
        device.device()->updateFacts([&](platform::DeviceFacts& facts) { facts.systemVersion = c.systemVersion; });
        if (!c.otterSchemes.empty()) ASSERT_TRUE(device.installApp("com.heron.motter", c.otterSchemes));
        auto oauth = c.registered ? registeredSignIn() : nullptr;
        // Empties the slots, so that nothing registered earlier can serve this row.
        if (!c.registered) OpenApi::clearParam();
        // Cleared right before the call, so that the emptiness check below speaks about this
        // hand-over only.
        platform::Application::clearOpenedURLs();
        EXPECT_FALSE(OpenApi::authorizeWithPermission({"get_user_info"}, delegate, c.firstCall));
        EXPECT_EQ(HeronOAuth::getLastErrorMsg(), c.error);
        EXPECT_TRUE(platform::Application::openedURLs().empty());
    }

    // The own scheme must be declared for the hand-over.
    testsupport::AppOnDevice undeclared{"com.tovaran.seller", {}};
    // These are the Otter schemes of the "not the first call" row, and this time the call is a
    // first one, so what remains to be refused is the app's own undeclared scheme.
    ASSERT_TRUE(undeclared.installApp("com.heron.motter", {"motterOpensdkSSoLogin", "motteropensdkapiV2"}));
    auto oauth = registeredSignIn();
    EXPECT_FALSE(OpenApi::authorizeWithPermission({"get_user_info"}, delegate, 1));
    EXPECT_EQ(HeronOAuth::getLastErrorMsg(), "openOtterWithCommand failed");
}

// Each row hands over a sign-in, places a reply, processes the URL and compares the delegate's
// events with the expiry date that the sign-in object ends up with.
TEST_F(SignOnTest, SignInRepliesFillTheSession) {
    auto oauth = registeredSignIn();
    const Value::Dictionary token{{"access_token", Value("t0k")}, {"openid", Value("0PEN")}};
    // Lays the extra entries over a copy of the token dictionary, so the common entries stay
    // unchanged for the next row. An extra entry with the same key would win.
    const auto with = [&](Value::Dictionary extra) {
        Value::Dictionary d = token;
        for (auto& [k, v] : extra) d[k] = v;
        return d;
    };
    enum class Expiry { Unchanged, Days30, Hour, DistantFuture };
    // Where the reply waits and what has become of it when the URL is processed. The last two
    // differ in outcome: an item that cannot be read counts as cancelled, while no item at all
    // brings no event.
    enum class Board { General, Named, NamedRemoved, GeneralJunk, GeneralEmpty };
    // The row without an open id expects "notLogin" and still a date 30 days ahead: the expiry is
    // set even when the login fails. Cancelled replies leave the date alone.
    const struct {
        const char* name;
        Board board;
        Value::Dictionary reply;
        std::vector<std::string> events;
        Expiry expiry;
    } cases[] = {
        {"no expires_in: 30 days", Board::General, with({{"encrytoken", Value("e")}, {"extra", Value("x")}}),
         {"didLogin"}, Expiry::Days30},
        {"expires_in \"0\": distant future", Board::General, with({{"expires_in", Value("0")}}), {"didLogin"},
         Expiry::DistantFuture},
        {"expires_in 3600 on the named board", Board::Named, with({{"expires_in", Value(int64_t(3600))}}),
         {"didLogin"}, Expiry::Hour},
        {"cancelled", Board::General, {{"user_cancelled", Value("YES")}}, {"cancelled"}, Expiry::Unchanged},
        {"empty named board counts as cancelled", Board::NamedRemoved, token, {"cancelled"}, Expiry::Unchanged},
        {"unreadable general item counts as cancelled", Board::GeneralJunk, token, {"cancelled"}, Expiry::Unchanged},
        {"nothing on the general board", Board::GeneralEmpty, token, {}, Expiry::Unchanged},
        {"no open id", Board::General, {{"access_token", Value("t0k")}}, {"notLogin"}, Expiry::Days30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate->events.clear();
        // One sign-in object serves all the rows. Without this reset, a row that expects no change
        // would see the date of the row before it.
        oauth->expirationDate.reset();
        ASSERT_TRUE(handOver());
        // A state other than 0 before the reply makes it visible that processing the reply sets it
        // back to 0.
        OpenApi::setHeronAuthorizeState(1);
        bool general = true;
        switch (c.board) {
            case Board::General:
                ASSERT_TRUE(OpenApi::saveDictionaryByGeneralPastboard(c.reply));
                break;
            case Board::GeneralJunk:
                ASSERT_TRUE(OpenApi::saveDictionaryByGeneralPastboard(c.reply));
                // Overwrites the saved archive under the same type, so that an item is there but
                // cannot be decoded.
                Pasteboard::general()->setData(platform::Data{'j'}, kGeneralKey);
                break;
            case Board::GeneralEmpty:
                ASSERT_TRUE(OpenApi::saveDictionaryByGeneralPastboard(c.reply));
                Pasteboard::general()->setItems({});
                break;
            case Board::Named:
                general = false;
                ASSERT_TRUE(OpenApi::saveDictionary(c.reply, std::nullopt));
                break;
            case Board::NamedRemoved:
                general = false;
                // Saving leaves the new board's name as the last pasteboard key, and removing the
                // board makes that key lead nowhere. The URL itself carries no board name, only
                // generalpastboard=0.
                Pasteboard::removePasteboardWithName(*OpenApi::saveDictionary(c.reply, std::nullopt));
                break;
        }
        // Taken just before the reply is handled. The relative expiry dates are measured from
        // here, with 5 seconds allowed for the time in between.
        const auto now = platform::Date::now();
        const std::string url = std::string("heron1187430265://ozapp/otter/0?generalpastboard=") + (general ? "1" : "0");
        EXPECT_TRUE(HeronOAuth::HandleOpenURL(URL::create(url)));
        EXPECT_EQ(delegate->events, c.events);
        EXPECT_EQ(HeronOAuth::authorizeState(), c.events.empty() ? 0 : 0);
        // Holds for the unreadable item too: it is removed from the board even though nothing
        // could be decoded from it.
        if (general) EXPECT_FALSE(Pasteboard::general()->dataForPasteboardType(kGeneralKey)) << "used once";
        switch (c.expiry) {
            case Expiry::Unchanged:
                EXPECT_FALSE(oauth->expirationDate);
                break;
            case Expiry::Days30:
                ASSERT_TRUE(oauth->expirationDate);
                // 30 days of 24 hours of 3600 seconds make 2592000, the lifetime assumed when the
                // reply has no "expires_in".
                EXPECT_NEAR(oauth->expirationDate->timeIntervalSinceDate(now), 2592000.0, 5.0);
                break;
            case Expiry::Hour:
                ASSERT_TRUE(oauth->expirationDate);
                EXPECT_NEAR(oauth->expirationDate->timeIntervalSinceDate(now), 3600.0, 5.0);
                break;
            case Expiry::DistantFuture:
                ASSERT_TRUE(oauth->expirationDate);
                // Compared exactly, because this is a fixed date and not an offset from now: 2000
                // Gregorian years, or 730485 days of 86400 seconds, after the reference date.
                EXPECT_EQ(oauth->expirationDate->timeIntervalSinceReferenceDate, 63113904000.0);
                break;
        }
    }
    // The values of the first reply went where they belong, the rest to passData.
    ASSERT_TRUE(handOver());
    // The first row's reply is sent again, because the rows after it have since replied with other
    // dictionaries.
    ASSERT_TRUE(OpenApi::saveDictionaryByGeneralPastboard(with({{"encrytoken", Value("e")}, {"extra", Value("x")}})));
    EXPECT_TRUE(OpenApi::processMessage(URL::create("heron1187430265://ozapp/otter/0?generalpastboard=1")));
    EXPECT_EQ(oauth->accessToken(), "t0k");
    EXPECT_EQ(oauth->openId(), "0PEN");
    EXPECT_EQ(oauth->encryToken(), "e");
    // The three recognised keys must not show up here; only the entry the layer has no field for
    // is passed through.
    EXPECT_EQ(oauth->passData, (Value::Dictionary{{"extra", Value("x")}}));
    EXPECT_TRUE(oauth->isSessionValid());
}

// An object whose making the tests watch for: no reply may make one.
class Probe : public platform::Coding {
public:
    void encodeWithCoder(platform::KeyedArchiver&) const override {}
    // Counts here and not in a constructor, because the tests build Probes themselves in order to
    // archive them, and those must not count. Only decoding comes through this function.
    static std::shared_ptr<Probe> createWithCoder(platform::KeyedUnarchiver&) {
        ++made;
        return std::make_shared<Probe>();
    }
    // A running total for the whole process that is never reset, which is why a later test
    // compares it with a value taken beforehand.
    static inline int made = 0;
};
// Runs during static initialisation, before the tests. As the registry knows the class, a refusal
// to decode it cannot be put down to an unknown name.
[[maybe_unused]] const bool probeRegistered = platform::ClassRegistry::registerClass<Probe>("OpenApiTest.Probe");

// Writes what an answer record holds, but with a Probe in its JSON.
class HostileRecord : public platform::Coding {
public:
    // The three numbers make the record look ordinary; the object under "jsonResponse", where
    // property-list values belong, is the part that must be refused.
    void encodeWithCoder(platform::KeyedArchiver& coder) const override {
        coder.encodeInt(0, "detailRetCode");
        coder.encodeInt(0, "retCode");
        coder.encodeInt(0, "seq");
        coder.encodeObject(platform::Object(std::make_shared<Probe>()), "jsonResponse");
    }
    // Not needed for reading: the test archives this class under the name "APIResponse", so a
    // reader looks up that class instead.
    static std::shared_ptr<HostileRecord> createWithCoder(platform::KeyedUnarchiver&) { return nullptr; }
};
[[maybe_unused]] const bool hostileRegistered =
    platform::ClassRegistry::registerClass<HostileRecord>("OpenApiTest.HostileRecord");

TEST_F(SignOnTest, AnswersReachTheirCallbacksFromAFixedTable) {
    auto oauth = registeredSignIn();
    standin::OtterAnswerRecord answer;
    // 4, 1 and 9 differ from one another, so a mixed-up field would show. A cancelled answer also
    // has retCode 1, so it is detailRetCode, 4 against 2, and the error text that tell the two
    // apart.
    answer.detailRetCode = 4;
    answer.retCode = 1;
    answer.seq = 9;
    answer.errorMsg = "应用没有操作权限";
    answer.jsonResponse = Value::Dictionary{{"a", Value("1")}};
    answer.message = "m";
    const auto record = *standin::archiveAnswerRecord(answer);
    platform::KeyedArchiver hostileArchiver;
    // Writes HostileRecord under the name "APIResponse". The outer class is then one the reader
    // allows, and the test depends on the Probe inside being noticed.
    hostileArchiver.setClassName("APIResponse", "OpenApiTest.HostileRecord");
    hostileArchiver.encodeRootObject(platform::Object(std::make_shared<HostileRecord>()));
    const auto hostile = *hostileArchiver.encodedData();

    enum class Sent { Record, Cancelled, Nothing };
    // The last path part may be a number or a word: "1" and "SendStory" both lead to the story
    // callback. A number without an entry, such as 7, calls nothing, while an unknown word is
    // delivered by name. If the delegate lacks the callback, "/otter/1" arrives as
    // "response:SendStory", under the table's name and not the number.
    const struct {
        const char* path;
        std::optional<Value> responseData;
        bool offersAddFriend, offersStory;
        const char* event;
        Sent sent;
    } cases[] = {
        {"/otter/AddFriend", Value(record), true, true, "addFriend", Sent::Record},
        {"/otter/AddFriend", Value(record), false, true, "response:AddFriend", Sent::Record},
        {"/otter/addFriend", Value(record), true, true, "addFriend", Sent::Record},
        {"/otter/SendStory", Value(record), true, true, "story", Sent::Record},
        {"/otter/1", Value(record), true, true, "story", Sent::Record},
        {"/otter/1", Value(record), true, false, "response:SendStory", Sent::Record},
        // Only the table's callbacks: any other word is an answer by name.
        {"/otter/HeronDidLogout", Value(record), true, true, "response:HeronDidLogout", Sent::Record},
        {"/otter/Unknown", Value(record), true, true, "response:Unknown", Sent::Record},
        {"/otter/7", Value(record), true, true, nullptr, Sent::Nothing},
        // A record that is not one, or holds other classes, counts as cancelled.
        {"/otter/AddFriend", Value(hostile), true, true, "addFriend", Sent::Cancelled},
        {"/otter/AddFriend", Value("text"), true, true, "addFriend", Sent::Cancelled},
        {"/otter/AddFriend", std::nullopt, true, true, "addFriend", Sent::Cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.responseData && c.responseData->isData() ? "" : " (no record)"));
        delegate->events.clear();
        delegate->records.clear();
        delegate->offersAddFriend = c.offersAddFriend;
        delegate->offersStory = c.offersStory;
        Value::Dictionary reply;
        // For the row without a value the key is left out altogether, so an empty dictionary is
        // saved.
        if (c.responseData) reply["response_data"] = *c.responseData;
        ASSERT_TRUE(OpenApi::saveDictionaryByGeneralPastboard(reply));
        // True is expected in all rows, even the one that calls nothing: the URL was recognised as
        // a reply whatever became of its content.
        EXPECT_TRUE(OpenApi::processMessage(
            URL::create(std::string("heron1187430265://ozapp") + c.path + "?generalpastboard=1")));
        // Has to leave the iteration before the comparison below, because event is null in this
        // row and a std::string cannot be built from a null pointer.
        if (c.sent == Sent::Nothing) {
            EXPECT_TRUE(delegate->events.empty());
            continue;
        }
        // Asserted, not just expected: an answer event adds one record, so exactly one event means
        // that the access to element 0 is valid.
        ASSERT_EQ(delegate->events, std::vector<std::string>{c.event});
        const auto& got = delegate->records.at(0);
        ASSERT_TRUE(got);
        if (c.sent == Sent::Record) {
            EXPECT_EQ(got->detailRetCode, 4);
            EXPECT_EQ(got->retCode, 1);
            EXPECT_EQ(got->seq, 9);
            EXPECT_EQ(got->errorMsg, "应用没有操作权限");
            EXPECT_EQ(got->jsonResponse, answer.jsonResponse);
            EXPECT_EQ(got->message, "m");
        } else {
            // The layer makes up this record itself: codes 2 and 1 with a fixed text, and nothing
            // taken over from what was sent.
            EXPECT_EQ(got->detailRetCode, 2);
            EXPECT_EQ(got->retCode, 1);
            EXPECT_EQ(got->errorMsg, "用户取消");
        }
    }
    EXPECT_EQ(Probe::made, 0);
}

// "response_data" is read with its allow-list, the answer record and
// property-list values: an archive of another class that the app knows
// is not decoded at all, and the answer arrives as a cancelled one.
TEST_F(SignOnTest, ResponseDataOfAnotherClassIsNotDecoded) {
    auto oauth = registeredSignIn();
    const auto probe = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(std::make_shared<Probe>()));
    ASSERT_TRUE(probe);
    const int madeBefore = Probe::made;

    // Tried directly first, where the result is empty, and then through a whole reply, where the
    // same refusal turns into a cancelled answer with codes 2 and 1.
    EXPECT_FALSE(OpenApi::responseFromArchive(*probe));
    ASSERT_TRUE(OpenApi::saveDictionaryByGeneralPastboard({{"response_data", Value(*probe)}}));
    EXPECT_TRUE(OpenApi::processMessage(URL::create("heron1187430265://ozapp/otter/AddFriend?generalpastboard=1")));
    ASSERT_EQ(delegate->events, std::vector<std::string>{"addFriend"});
    EXPECT_EQ(delegate->records.at(0)->detailRetCode, 2);
    EXPECT_EQ(delegate->records.at(0)->retCode, 1);
    EXPECT_EQ(Probe::made, madeBefore) << "an object of another class was made from the reply";
}

TEST_F(SignOnTest, ARepliesPathOfOtherLengthGoesToTheSignInObject) {
    class AnyKit : public HRLoginViewKit {
    public:
        // Accepts whatever it is offered and notes the full text, so the list shows exactly which
        // URLs the layer passed on.
        bool handleOpenURL(const std::shared_ptr<const URL>& url) override {
            seen.push_back(url->absoluteString());
            return true;
        }
        std::vector<std::string> seen;
    };
    auto oauth = registeredSignIn();
    auto kit = std::make_shared<AnyKit>();
    oauth->loginViewKit = kit;
    // Three path parts and one part: on either side of the two, source and answer, that a reply
    // has.
    for (const char* text : {"heron1187430265://ozapp/otter/0/more?generalpastboard=1", "heron1187430265://ozapp/otter"})
        OpenApi::processMessage(URL::create(text));
    EXPECT_EQ(kit->seen, (std::vector<std::string>{"heron1187430265://ozapp/otter/0/more?generalpastboard=1",
                                                   "heron1187430265://ozapp/otter"}));
    EXPECT_TRUE(delegate->events.empty());
}

TEST_F(SignOnTest, ATornDownSignInObjectLeavesNoDelegateInTheSlots) {
    // Plays a login reply and then an answer, and returns a copy of the events they caused. The
    // results of the calls are ignored on purpose, because the same steps are run again after the
    // sign-in object is gone, when they must simply have no effect.
    const auto reply = [&] {
        delegate->events.clear();
        // Refused once the sign-in object is gone.
        handOver();
        OpenApi::saveDictionaryByGeneralPastboard({{"access_token", Value("t")}, {"openid", Value("o")}});
        OpenApi::processMessage(URL::create("heron1187430265://ozapp/otter/0?generalpastboard=1"));
        // An empty dictionary is enough here: an answer without "response_data" counts as
        // cancelled but still calls addFriend.
        OpenApi::saveDictionaryByGeneralPastboard({});
        OpenApi::processMessage(URL::create("heron1187430265://ozapp/otter/AddFriend?generalpastboard=1"));
        return delegate->events;
    };
    {
        auto oauth = registeredSignIn();
        EXPECT_EQ(reply(), (std::vector<std::string>{"didLogin", "addFriend"}));
    }
    // The fixture keeps the delegate alive, so a slot that still pointed to it would produce
    // events. Silence shows that destroying the sign-in object cleared the slots, not that the
    // delegate had gone.
    EXPECT_EQ(reply(), std::vector<std::string>{}) << "torn down with its delegate alive";
    EXPECT_FALSE(OpenApi::loginDelegate());
    EXPECT_FALSE(OpenApi::sessionDelegate());

    // Also when the object had let go of its delegate before: the slots it
    // filled are cleared all the same.
    {
        auto oauth = registeredSignIn();
        // Changes only the object's own reference, while the login slot keeps the delegate, as the
        // next check confirms. Clean-up on destruction therefore cannot depend on the delegate the
        // object holds at that moment.
        oauth->setSessionDelegate(nullptr);
        EXPECT_EQ(OpenApi::loginDelegate(), delegate);
    }
    EXPECT_FALSE(OpenApi::loginDelegate());
    EXPECT_EQ(reply(), std::vector<std::string>{});
}

}  // namespace
