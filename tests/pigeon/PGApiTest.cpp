#include "pigeon/PGApi.h"

#include <gtest/gtest.h>

#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Device.h"
#include "platform/Sandbox.h"
#include "tests/support/TestSupport.h"

using platform::AppBundleInfo;
using platform::Application;
using platform::Device;
using platform::Sandbox;
using platform::URL;

namespace {

constexpr const char* kPigeonAppId = "lo4q2j49i6z03r5b22";

AppBundleInfo appInfo(std::string identifier, std::vector<std::string> schemes) {
    AppBundleInfo info;
    info.identifier = std::move(identifier);
    info.name = "App";
    info.urlTypes.push_back({"", std::move(schemes)});
    return info;
}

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
    void SetUp() override {
        auto sandbox = Sandbox::create((tmp.path() / "client").string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(),
                                                     appInfo("com.tovaran.seller", {kPigeonAppId})));
        Sandbox::setCurrent(sandbox);
        device = Device::create((tmp.path() / "device").string());
        ASSERT_TRUE(device);
        Device::setCurrent(device);
        Application::resetSharedApplication();
    }
    void TearDown() override {
        Application::resetSharedApplication();
        Device::setCurrent(nullptr);
        Sandbox::setCurrent(nullptr);
    }

    testsupport::TempDir tmp;
    std::shared_ptr<Device> device;
};

// Kept first: the registered id lives for the whole process.
TEST_F(PGApiTest, PigeonIsNotFoundBeforeRegistrationAndEmptyIdsAreRefused) {
    ASSERT_TRUE(device->installApp(appInfo("com.pigeon.app", {"pigeon", "pigeonapp"})));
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

    ASSERT_TRUE(device->installApp(appInfo("com.pigeon.app", {"pigeon"})));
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
