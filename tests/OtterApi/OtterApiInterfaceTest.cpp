#include "OtterApi/OtterApi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OtterApi/internal/OtterApiDatastore.h"
#include "platform/core/Log.h"
#include "platform/device/Application.h"
#include "tests/support/AppOnDevice.h"

using namespace otter;

using platform::Application;
using platform::URL;

namespace {

std::shared_ptr<OtterApiNewsObject> news() {
    return OtterApiNewsObject::objectWithURL(URL::create("http://shop.example.com/item?id=7&way=3"), "Title",
                                             "Description", URL::create("http://img.example.com/a.jpg"));
}

// A request kind of the application's own, derived from the send request.
class DerivedReq : public SendMessageToOtterReq {};

class OtterApiInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        OtterApi::registerOtterConnectAppId(std::nullopt);
        OtterApi::registerPluginWithId(std::nullopt);
        platform::setLogSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    void TearDown() override {
        platform::setLogSink(nullptr);
    }

    void installOtter(std::vector<std::string> schemes) {
        ASSERT_TRUE(app.installApp("com.heron.motter", std::move(schemes)));
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {"OT46C6BF79"}};
    std::vector<std::string> lines;
};

TEST_F(OtterApiInterfaceTest, TheShellsNewsRequestCarriesItsValues) {
    auto object = news();
    EXPECT_EQ(object->targetContentType, 3);
    EXPECT_EQ(object->url->absoluteString(), "http://shop.example.com/item?id=7&way=3");
    EXPECT_EQ(object->title, "Title");
    EXPECT_EQ(object->description, "Description");
    EXPECT_EQ(object->previewImageURL->absoluteString(), "http://img.example.com/a.jpg");
    EXPECT_FALSE(object->previewImageData);
    EXPECT_EQ(object->cflag, 0u);

    auto req = SendMessageToOtterReq::reqWithContent(object);
    EXPECT_EQ(req->type, 1);
    EXPECT_EQ(req->message, object);
    EXPECT_TRUE(std::dynamic_pointer_cast<OtterApiURLObject>(req->message)) << "a news object is a link";
}

TEST_F(OtterApiInterfaceTest, RequestsThatCannotBeSentAnswerMinusOne) {
    installOtter({"motter", "motterapi"});
    OtterApi::registerPluginWithId("OT46C6BF79");

    auto wrongType = SendMessageToOtterReq::reqWithContent(news());
    wrongType->type = 2;
    auto derived = std::make_shared<DerivedReq>();
    derived->message = news();
    const struct {
        const char* name;
        std::shared_ptr<OtterBaseReq> req;
    } cases[] = {
        {"no request", nullptr},
        {"type 2", wrongType},
        {"a base request of type 1", [] {
             auto r = std::make_shared<OtterBaseReq>();
             r->type = 1;
             return r;
         }()},
        {"a subclass of the send request", derived},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OtterApiInterface::sendReq(c.req), OtterApiSendResultFailed) << c.name;
        EXPECT_EQ(OtterApiInterface::SendReqToOtterZone(c.req), OtterApiSendResultFailed) << c.name;
    }
}

TEST_F(OtterApiInterfaceTest, TheOtterAppAndTheRegistrationAreCheckedBeforeTheMessage) {
    auto req = SendMessageToOtterReq::reqWithContent(news());
    // No Otter app: whether registered or not.
    EXPECT_EQ(OtterApiInterface::sendReq(req), OtterApiSendResultOtterNotInstalled);
    OtterApi::registerPluginWithId("OT46C6BF79");
    EXPECT_EQ(OtterApiInterface::sendReq(req), OtterApiSendResultOtterNotInstalled);
    EXPECT_EQ(OtterApiInterface::SendReqToOtterZone(req), OtterApiSendResultOtterNotInstalled);

    // An Otter app without the messaging API.
    installOtter({"motter"});
    EXPECT_TRUE(OtterApiInterface::isOtterInstalled());
    EXPECT_FALSE(OtterApiInterface::isOtterSupportApi());
    EXPECT_EQ(OtterApiInterface::sendReq(req), OtterApiSendResultApiNotSupported);

    // With the API but without registration.
    installOtter({"motter", "motterapi"});
    OtterApi::registerPluginWithId(std::nullopt);
    EXPECT_EQ(OtterApiInterface::sendReq(req), OtterApiSendResultAppNotRegistered);
    OtterApi::registerPluginWithId("");
    EXPECT_EQ(OtterApiInterface::SendReqToOtterZone(req), OtterApiSendResultAppNotRegistered);
    EXPECT_TRUE(lines.empty());
}

TEST_F(OtterApiInterfaceTest, ARegisteredAppGetsPastTheChecksButNothingIsHandedOverYet) {
    installOtter({"motter", "motterapi"});
    OtterApi::registerPluginWithId("OT46C6BF79");
    EXPECT_EQ(OtterApiDatastore::instance()->scheme, "OT46C6BF79");

    EXPECT_EQ(OtterApiInterface::sendReq(SendMessageToOtterReq::reqWithContent(nullptr)),
              OtterApiSendResultContentNull);
    EXPECT_EQ(lines, std::vector<std::string>{"param error: nil object"});

    lines.clear();
    auto req = SendMessageToOtterReq::reqWithContent(news());
    EXPECT_EQ(OtterApiInterface::sendReq(req), OtterApiSendResultFailed);
    EXPECT_EQ(OtterApiInterface::SendReqToOtterZone(req), OtterApiSendResultFailed);
    ASSERT_EQ(lines.size(), 1u) << "told once";
    EXPECT_NE(lines[0].find("not available"), std::string::npos) << lines[0];
    EXPECT_TRUE(Application::openedURLs().empty());
}

}  // namespace
