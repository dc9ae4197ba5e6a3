#include "HeronOpenApi_IOS/OpenApi.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/HRLoginViewKit.h"
#include "HeronOpenApi_IOS/HeronOAuth.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "tests/support/AppOnDevice.h"

using namespace otter;

using platform::URL;

namespace {

class PageDelegate : public HeronSessionDelegate {};

// A sign-in object registered nowhere (its id is invalid).
std::shared_ptr<HeronOAuth> unregisteredSignIn() { return std::make_shared<HeronOAuth>(std::nullopt, nullptr); }

TEST(OpenApiTest, RegistrationSlots) {
    auto d1 = std::make_shared<PageDelegate>(), d2 = std::make_shared<PageDelegate>();
    auto o1 = unregisteredSignIn(), o2 = unregisteredSignIn();
    struct Slots {
        std::shared_ptr<HeronSessionDelegate> session;
        std::shared_ptr<HeronLoginDelegate> login;
        std::shared_ptr<HeronOAuth> oauth;
    };
    const auto slots = [] { return Slots{OpenApi::sessionDelegate(), OpenApi::loginDelegate(), OpenApi::oldApi()}; };
    const auto expectSlots = [&](const Slots& expected, const char* step) {
        const auto now = slots();
        EXPECT_EQ(now.session, expected.session) << step;
        EXPECT_EQ(now.login, expected.login) << step;
        EXPECT_EQ(now.oauth, expected.oauth) << step;
    };

    EXPECT_TRUE(OpenApi::registerApp("42", d1, o1));
    EXPECT_EQ(OpenApi::ownScheme(), "heron42");
    expectSlots({d1, d1, o1}, "registered");

    // Another object's unregistration changes nothing.
    OpenApi::unRegisterAppSessionDelegate(d2.get());
    OpenApi::unRegisterApp("42", d2, o2.get());
    expectSlots({d1, d1, o1}, "others unregistered");

    // The delegate's: the session and login slots.
    OpenApi::unRegisterApp("42", d1, o2.get());
    expectSlots({nullptr, nullptr, o1}, "delegate unregistered");

    // The sign-in object's: its own slot only.
    OpenApi::registerApp("42", d1, o1);
    OpenApi::unRegisterApp("42", d2, o1.get());
    expectSlots({d1, d1, nullptr}, "sign-in object unregistered");

    OpenApi::registerApp("42", d1, o1);
    OpenApi::unRegisterAppSessionDelegate(d1.get());
    expectSlots({nullptr, d1, o1}, "session delegate unregistered");

    OpenApi::clearParam();
    expectSlots({nullptr, nullptr, nullptr}, "cleared");
    EXPECT_EQ(OpenApi::ownScheme(), "heron42");

    // The slots own nothing.
    OpenApi::registerApp("42", d2, o2);
    EXPECT_EQ(o2.use_count(), 1);
    d2.reset();
    o2.reset();
    expectSlots({nullptr, nullptr, nullptr}, "objects gone");
}

TEST(OpenApiTest, AppLevelsFromTheirSchemes) {
    const struct {
        std::vector<std::string> schemes;
        const char* systemVersion;
        int32_t otter, zone;
        bool otterSSO, zoneSSO;
    } cases[] = {
        {{}, "7.0", 0, 0, false, false},
        {{"motter"}, "7.0", 1, 0, false, false},
        {{"motter", "motterOpensdkSSoLogin"}, "6.1", 2, 0, true, false},
        {{"motter", "motterOpensdkSSoLogin"}, "7.0", 2, 0, false, false},
        {{"motteropensdkapiV2", "motterwpa"}, "7.0", 4, 0, true, false},
        {{"hrloginmotter2", "motter"}, "7.0", 6, 0, true, false},
        {{"motterzone", "motterzoneopensdk"}, "6.1", 0, 2, false, false},
        {{"motterzoneopensdkapi19"}, "7.0", 0, 4, false, false},
        {{"motterzoneopensdkapi19"}, "6.1", 0, 4, false, true},
        {{"motterzoneopensdkapiV2"}, "7.0", 0, 5, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.schemes) + " on " + c.systemVersion);
        testsupport::AppOnDevice app{"com.tovaran.seller", {"heron1187430265"}};
        app.device()->updateFacts([&](platform::DeviceFacts& facts) { facts.systemVersion = c.systemVersion; });
        if (!c.schemes.empty()) ASSERT_TRUE(app.installApp("com.heron.motter", c.schemes));
        EXPECT_EQ(OpenApi::otterVersion(), c.otter);
        EXPECT_EQ(OpenApi::otterzoneVersion(), c.zone);
        EXPECT_EQ(HeronOAuth::iphoneOtterVersion(), c.otter);
        EXPECT_EQ(HeronOAuth::iphoneOtterInstalled(), c.otter != 0);
        EXPECT_EQ(HeronOAuth::iphoneOtterZoneInstalled(), c.zone != 0);
        EXPECT_EQ(HeronOAuth::iphoneOtterSupportSSOLogin(), c.otterSSO);
        EXPECT_EQ(HeronOAuth::iphoneOtterZoneSupportSSOLogin(), c.zoneSSO);
    }
}

// A web sign-in kit that takes the URLs under one prefix.
class TakingKit : public HRLoginViewKit {
public:
    bool canHandleOpenURL(const std::shared_ptr<const URL>& url) override { return takes(url); }
    bool handleOpenURL(const std::shared_ptr<const URL>& url) override {
        if (!takes(url)) return false;
        ++taken;
        return true;
    }
    int taken = 0;

private:
    static bool takes(const std::shared_ptr<const URL>& url) {
        return url && url->absoluteString().starts_with("heron1187430265://portal/");
    }
};

TEST(OpenApiTest, URLsNotForTheSignOnLayerGoToTheSignInObject) {
    testsupport::AppOnDevice app{"com.tovaran.seller", {"heron1187430265"}};
    platform::setLogSink([](std::string_view) {});
    auto oauth = std::make_shared<HeronOAuth>(std::string("1187430265"), std::make_shared<PageDelegate>());
    const auto reply = URL::create("heron1187430265://ozapp/mqzone/0?generalpastboard=1");
    const auto signInAnswer = URL::create("heron1187430265://portal/cb#access_token=x");

    // No kit yet: nothing is taken.
    for (const auto& url : {reply, signInAnswer}) {
        EXPECT_FALSE(HeronOAuth::CanHandleOpenURL(url)) << url->absoluteString();
        EXPECT_FALSE(HeronOAuth::HandleOpenURL(url)) << url->absoluteString();
    }

    auto kit = std::make_shared<TakingKit>();
    oauth->loginViewKit = kit;
    EXPECT_TRUE(HeronOAuth::CanHandleOpenURL(signInAnswer));
    // The kit takes it; the answer stays NO, as the sign-on layer expects.
    EXPECT_FALSE(HeronOAuth::HandleOpenURL(signInAnswer));
    EXPECT_EQ(kit->taken, 1);
    // Replies of the Otter app never reach the kit.
    EXPECT_FALSE(HeronOAuth::HandleOpenURL(reply));
    EXPECT_FALSE(HeronOAuth::CanHandleOpenURL(reply));
    EXPECT_EQ(kit->taken, 1);
    EXPECT_FALSE(HeronOAuth::HandleOpenURL(nullptr));

    oauth.reset();
    EXPECT_FALSE(HeronOAuth::HandleOpenURL(signInAnswer)) << "no sign-in object registered";
    platform::setLogSink(nullptr);
}

}  // namespace
