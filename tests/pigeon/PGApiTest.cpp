#include "pigeon/PGApi.h"

#include <gtest/gtest.h>

#include "tests/support/AppOnDevice.h"

using platform::URL;

namespace {

constexpr const char* kPigeonAppId = "lo4q2j49i6z03r5b22";

class RecordingDelegate : public PGApiDelegate {
public:
    int calls = 0;
    void onReq(const std::shared_ptr<BaseReq>&) override { ++calls; }
    void onResp(const std::shared_ptr<BaseResp>&) override { ++calls; }
    bool respondsToOnReq() const override { return true; }
    bool respondsToOnResp() const override { return true; }
};

class PGApiTest : public ::testing::Test {
protected:
    testsupport::AppOnDevice app{"com.tovaran.seller", {kPigeonAppId}};
};

// Kept first: the registered id lives for the whole process.
TEST_F(PGApiTest, PigeonIsNotFoundBeforeRegistrationAndEmptyIdsAreRefused) {
    ASSERT_TRUE(app.installApp("com.pigeon.app", {"pigeon", "pigeonapp"}));
    EXPECT_FALSE(PGApi::isPGAppInstalled()) << "no id, no Pigeon app URL";
    EXPECT_FALSE(PGApi::registerApp(std::nullopt));
    EXPECT_FALSE(PGApi::registerApp(""));
    EXPECT_FALSE(PGApi::isPGAppInstalled());
    EXPECT_TRUE(PGApi::isPGAppSupportApi());
}

TEST_F(PGApiTest, TheRegisteredIdFindsThePigeonApp) {
    EXPECT_TRUE(PGApi::registerApp(kPigeonAppId));
    EXPECT_FALSE(PGApi::isPGAppInstalled()) << "Pigeon is not on this device";
    EXPECT_FALSE(PGApi::isPGAppSupportApi());

    ASSERT_TRUE(app.installApp("com.pigeon.app", {"pigeon"}));
    EXPECT_TRUE(PGApi::isPGAppInstalled());
    EXPECT_FALSE(PGApi::isPGAppSupportApi()) << "this Pigeon takes no API requests";

    // A refused registration leaves the earlier id in place.
    EXPECT_FALSE(PGApi::registerApp(""));
    EXPECT_TRUE(PGApi::isPGAppInstalled());
}

TEST_F(PGApiTest, ReturningURLsAreNotTakenYet) {
    ASSERT_TRUE(PGApi::registerApp(kPigeonAppId));
    auto delegate = std::make_shared<RecordingDelegate>();
    for (const char* text : {"lo4q2j49i6z03r5b22://oauth?code=1&state=s", "lo4q2j49i6z03r5b22://platformId=pigeon",
                             "http://example.com/"}) {
        EXPECT_FALSE(PGApi::handleOpenURL(URL::create(text), delegate)) << text;
        EXPECT_FALSE(PGApi::handleOpenURL(URL::create(text), nullptr)) << text;
    }
    EXPECT_FALSE(PGApi::handleOpenURL(nullptr, delegate));
    EXPECT_EQ(delegate->calls, 0);
}

}  // namespace
