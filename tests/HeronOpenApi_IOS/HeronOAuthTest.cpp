#include "HeronOpenApi_IOS/HeronOAuth.h"

#include <gtest/gtest.h>

#include "HeronOpenApi_IOS/internal/HRAppidConvert.h"
#include "OtterApi/OtterApi.h"
#include "OtterApi/internal/OtterApiDatastore.h"
#include "platform/core/Log.h"
#include "tests/support/AppOnDevice.h"

using namespace otter;

using platform::URL;

namespace {

constexpr const char* kOtterAppId = "1187430265";

// A page container: every callback empty.
class PageDelegate : public HeronSessionDelegate {};

TEST(HRAppidConvertTest, ValidIdsBecomeConnectionAndPlugInIds) {
    const struct {
        std::optional<std::string> appId;
        std::optional<std::string> connection;
        std::optional<std::string> plugIn;
    } cases[] = {
        {kOtterAppId, "1187430265", "OT46C6BF79"},
        {"0000100", "100", "OT00000064"},
        {"", "0", "OT00000000"},
        // Listed apps have a plug-in id of their own.
        {"100393032", "100393032", "OT25397024"},
        {"4294967295", "4294967295", "OTFFFFFFFF"},
        // Invalid: too long, not digits, missing; ten digits beyond 32 bits.
        {"11874302651", std::nullopt, std::nullopt},
        {"11874a0265", std::nullopt, std::nullopt},
        {" 1187430265", std::nullopt, std::nullopt},
        {std::string("12\0" "34", 5), std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {"4294967296", std::nullopt, std::nullopt},
    };
    HRAppidConvert convert;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appId.value_or("(null)"));
        // A failed conversion also clears what an earlier one left.
        ASSERT_TRUE(convert.InitWithAppId("42"));
        EXPECT_EQ(convert.InitWithAppId(c.appId), c.connection.has_value());
        EXPECT_EQ(convert.GetConnectionAppId(), c.connection);
        EXPECT_EQ(convert.GetMOtterAppId(), c.plugIn);
    }
}

class HeronOAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        OtterApi::registerOtterConnectAppId(std::nullopt);
        OtterApi::registerPluginWithId(std::nullopt);
        platform::setLogSink([](std::string_view) {});
    }
    void TearDown() override {
        platform::setLogSink(nullptr);
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {"heron1187430265"}};
};

TEST_F(HeronOAuthTest, MakingTheSignInObjectRegistersTheAppForOtterShares) {
    ASSERT_TRUE(app.installApp("com.heron.motter", {"motter", "motterapi"}));
    auto req = SendMessageToOtterReq::reqWithContent(OtterApiNewsObject::objectWithURL(
        URL::create("http://shop.example.com/"), "Title", "Description", nullptr));
    ASSERT_EQ(OtterApiInterface::sendReq(req), OtterApiSendResultAppNotRegistered);

    auto delegate = std::make_shared<PageDelegate>();
    HeronOAuth oauth(kOtterAppId, delegate);
    EXPECT_EQ(oauth.appId, "1187430265");
    EXPECT_EQ(oauth.sessionDelegate(), delegate);
    EXPECT_EQ(OtterApiDatastore::instance()->appId, "1187430265");
    EXPECT_EQ(OtterApiDatastore::instance()->scheme, "OT46C6BF79");
    EXPECT_NE(OtterApiInterface::sendReq(req), OtterApiSendResultAppNotRegistered);

    // The delegate is not owned.
    delegate.reset();
    EXPECT_FALSE(oauth.sessionDelegate());
}

TEST_F(HeronOAuthTest, AnInvalidAppIdRegistersNothing) {
    auto delegate = std::make_shared<PageDelegate>();
    for (std::optional<std::string> appId : {std::optional<std::string>("11874302651"), std::optional<std::string>()}) {
        HeronOAuth oauth(appId, delegate);
        EXPECT_FALSE(oauth.appId);
        EXPECT_FALSE(oauth.sessionDelegate());
        EXPECT_FALSE(OtterApiDatastore::instance()->appId);
        EXPECT_FALSE(OtterApiDatastore::instance()->scheme);
    }
}

TEST_F(HeronOAuthTest, NoReturningURLIsTakenYet) {
    HeronOAuth oauth(kOtterAppId, std::make_shared<PageDelegate>());
    for (const char* text : {"com.heron.motter", "heron1187430265://qzapp/mqzone/0?generalpastboard=1"})
        EXPECT_FALSE(HeronOAuth::HandleOpenURL(URL::create(text))) << text;
    EXPECT_FALSE(HeronOAuth::HandleOpenURL(nullptr));
}

}  // namespace
