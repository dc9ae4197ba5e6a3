/*
 * Exercises the calling side of the Otter API: building requests, sending them, answering the
 * Otter app and taking in the URLs it opens. Nothing leaves the process: a simulated device holds
 * the installed apps, and URLs that would be opened are recorded for the tests to compare.
 * Registration and the opened URLs are static state, so each test starts from SetUp's cleared
 * values and then installs an Otter app and registers as its case needs. The order of those steps
 * matters, because sending checks the app, its API and the registration before it looks at the
 * content.
 */
#include "OtterApi/OtterApi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OtterApi/internal/OtterApiDatastore.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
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
        // Both ids outlive a test, so they are cleared here rather than trusted to be unset. The
        // recorded URLs are cleared for the same reason: later tests compare the whole list.
        OtterApi::registerOtterConnectAppId(std::nullopt);
        OtterApi::registerPluginWithId(std::nullopt);
        Application::clearOpenedURLs();
        // The sink holds a pointer to this fixture. TearDown must remove it before the fixture is
        // destroyed, or a later log line would write into a dead object.
        platform::setLogSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    void TearDown() override {
        platform::setLogSink(nullptr);
    }

    // The schemes decide what the API finds: "motter" alone counts as installed, and "motterapi"
    // adds the messaging API. A second call with other schemes stands for an updated app under the
    // same id.
    void installOtter(std::vector<std::string> schemes) {
        ASSERT_TRUE(app.installApp("com.heron.motter", std::move(schemes)));
    }

    // The app declares the same scheme that the tests register as plugin id, and under which the
    // returning URLs arrive.
    testsupport::AppOnDevice app{"com.tovaran.seller", {"OT46C6BF79"}};
    std::vector<std::string> lines;
};

TEST_F(OtterApiInterfaceTest, TheShellsNewsRequestCarriesItsValues) {
    auto object = news();
    // The maker sets the content type itself; 3 marks news. The preview is given as a URL here, so
    // the preview data must stay unset.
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
    // With the full API installed and the id registered, nothing but the request itself can cause
    // the failures below.
    installOtter({"motter", "motterapi"});
    OtterApi::registerPluginWithId("OT46C6BF79");

    auto wrongType = SendMessageToOtterReq::reqWithContent(news());
    // The class and content are right here and only the type is changed, so this row shows that
    // the type is checked on its own.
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
    auto req = SendMessageToOtterReq::reqWithContent(OtterApiTextObject::objectWithText("hello"));
    auto newsReq = SendMessageToOtterReq::reqWithContent(news());
    // No Otter app: whether registered or not. A link goes to the web share
    // page instead, which needs the app id.
    EXPECT_EQ(OtterApiInterface::sendReq(req), OtterApiSendResultOtterNotInstalled);
    OtterApi::registerPluginWithId("OT46C6BF79");
    EXPECT_EQ(OtterApiInterface::sendReq(req), OtterApiSendResultOtterNotInstalled);
    EXPECT_EQ(OtterApiInterface::SendReqToOtterZone(req), OtterApiSendResultOtterNotInstalled);
    // Only the plugin id is registered at this point; SetUp cleared the connect app id. The link
    // therefore fails with a general error instead of "not installed", which shows that links
    // leave the common path before that check.
    EXPECT_EQ(OtterApiInterface::sendReq(newsReq), OtterApiSendResultFailed);

    // An Otter app without the messaging API.
    installOtter({"motter"});
    EXPECT_TRUE(OtterApiInterface::isOtterInstalled());
    EXPECT_FALSE(OtterApiInterface::isOtterSupportApi());
    // The id is still registered, so the missing "motterapi" scheme is the sole reason for this
    // answer.
    EXPECT_EQ(OtterApiInterface::sendReq(req), OtterApiSendResultApiNotSupported);

    // With the API but without registration.
    installOtter({"motter", "motterapi"});
    OtterApi::registerPluginWithId(std::nullopt);
    EXPECT_EQ(OtterApiInterface::sendReq(req), OtterApiSendResultAppNotRegistered);
    // An empty id counts as no registration, the same as nullopt.
    OtterApi::registerPluginWithId("");
    EXPECT_EQ(OtterApiInterface::SendReqToOtterZone(req), OtterApiSendResultAppNotRegistered);
    // Covers all the sends above: a refused request must not open a URL, and that includes the
    // link that failed.
    EXPECT_TRUE(Application::openedURLs().empty());
}

TEST_F(OtterApiInterfaceTest, ARegisteredAppHandsTheShareToTheOtterApp) {
    installOtter({"motter", "motterapi"});
    OtterApi::registerPluginWithId("OT46C6BF79");
    // Registering stores the id as the scheme in the shared datastore.
    EXPECT_EQ(OtterApiDatastore::instance()->scheme, "OT46C6BF79");

    // App, API and registration all pass here, so the check of the content is reached and gives
    // its own code rather than the general failure.
    EXPECT_EQ(OtterApiInterface::sendReq(SendMessageToOtterReq::reqWithContent(nullptr)),
              OtterApiSendResultContentNull);
    EXPECT_TRUE(Application::openedURLs().empty());

    auto text = SendMessageToOtterReq::reqWithContent(OtterApiTextObject::objectWithText("hello"));
    EXPECT_EQ(OtterApiInterface::sendReq(text), OtterApiSendResultOK);
    ASSERT_EQ(Application::openedURLs().size(), 1u);
    // rfind with position 0 can match only at the very start, so this tests the prefix and leaves
    // the query open.
    EXPECT_EQ(Application::openedURLs()[0].url->absoluteString().rfind("motterapi://share/to_fri?", 0), 0u);
}

// Answers to the Otter app and what its URLs tell the delegate.
class RecordingDelegate : public OtterApiInterfaceDelegate {
public:
    void onReq(const std::shared_ptr<OtterBaseReq>& req) override { reqs.push_back(req); }
    void onResp(const std::shared_ptr<OtterBaseResp>& resp) override { resps.push_back(resp); }
    // Lets a test switch the answer off, to show that the API asks before it calls onResp.
    bool respondsToOnResp() const override { return answersResp; }
    std::vector<std::shared_ptr<OtterBaseReq>> reqs;
    std::vector<std::shared_ptr<OtterBaseResp>> resps;
    bool answersResp = true;
};

TEST_F(OtterApiInterfaceTest, ResponsesAndReturningURLs) {
    installOtter({"motter", "motterapi"});
    OtterApi::registerPluginWithId("OT46C6BF79");

    // sendResp by type and exact class.
    auto show = ShowMessageFromOtterResp::respWithResult("0", "done");
    auto get = GetMessageFromOtterResp::respWithContent(OtterApiTextObject::objectWithText("picked"));
    auto showAsGet = ShowMessageFromOtterResp::respWithResult("0", "done");
    // The class still says "show" while the type now says otherwise. The two have to agree, so the
    // answer is refused although its content is unchanged.
    showAsGet->type = 1;
    auto other = std::make_shared<SendMessageToOtterResp>();
    EXPECT_EQ(OtterApiInterface::sendResp(nullptr), OtterApiSendResultFailed);
    EXPECT_EQ(OtterApiInterface::sendResp(showAsGet), OtterApiSendResultFailed);
    EXPECT_EQ(OtterApiInterface::sendResp(other), OtterApiSendResultFailed);
    EXPECT_EQ(OtterApiInterface::sendResp(get), OtterApiSendResultOK);
    // A result object is no accepted kind of share.
    EXPECT_EQ(OtterApiInterface::sendResp(show), OtterApiSendResultContentInvalid);

    auto delegate = std::make_shared<RecordingDelegate>();
    const std::string scheme = "OT46C6BF79://";
    EXPECT_TRUE(OtterApiInterface::handleOpenURL(URL::create(scheme + "request_from_otter/pick?x=1"), delegate));
    ASSERT_EQ(delegate->reqs.size(), 1u);
    EXPECT_EQ(delegate->reqs[0]->type, 0) << "a get request";
    EXPECT_TRUE(
        OtterApiInterface::handleOpenURL(URL::create(scheme + "response_from_otter?error=-4&error_description=" +
                                                     platform::base64Encode(std::string("cancelled"))),
                                         delegate));
    ASSERT_EQ(delegate->resps.size(), 1u);
    EXPECT_EQ(delegate->resps[0]->type, 2);
    EXPECT_EQ(delegate->resps[0]->result, "-4");
    EXPECT_EQ(delegate->resps[0]->errorDescription, "cancelled");
    delegate->answersResp = false;
    // The result object is still accepted and true comes back, but onResp is not called, so the
    // count stays at the 1 left by the URL above.
    EXPECT_TRUE(OtterApiInterface::responseToSendMessageToOtter(std::make_shared<OtterApiResultObject>(), delegate));
    EXPECT_EQ(delegate->resps.size(), 1u) << "asked first";
    // A text object is not a result, so it is turned down before the delegate matters. The next
    // two lines do the same for a foreign URL and for none.
    EXPECT_FALSE(OtterApiInterface::responseToSendMessageToOtter(OtterApiTextObject::objectWithText("x"), delegate));
    EXPECT_FALSE(OtterApiInterface::handleOpenURL(URL::create("http://shop.example.com/"), delegate));
    EXPECT_FALSE(OtterApiInterface::handleOpenURL(nullptr, delegate));
}

TEST_F(OtterApiInterfaceTest, OpeningTheOtterApp) {
    // Without an Otter app both calls return false and must open nothing; the full list compared
    // at the end would show a stray URL.
    EXPECT_FALSE(OtterApiInterface::openOtter());
    EXPECT_FALSE(OtterApi::joinGroup("123", "k"));
    EXPECT_EQ(OtterApiInterface::getOtterInstallUrl(), "http://127.0.0.1:8086/cn/app/id900000102");
    installOtter({"motter", "motterapi"});
    OtterApi::registerPluginWithId("OT46C6BF79");
    EXPECT_TRUE(OtterApiInterface::openOtter());
    EXPECT_TRUE(OtterApi::joinGroup("123", "k"));
    // An empty group number is accepted, and its "uin" parameter is left out of the URL instead of
    // being sent empty, as the last expected entry shows.
    EXPECT_TRUE(OtterApi::joinGroup("", "k"));
    std::vector<std::string> opened;
    for (const auto& record : Application::openedURLs()) opened.push_back(record.url->absoluteString());
    EXPECT_EQ(
        opened,
        (std::vector<std::string>{
            "motter://sourceScheme=OT46C6BF79",
            "motterapi://card/show_pslcard?src_type=internal&version=1&uin=123&key=k&card_type=group&source=external",
            "motterapi://card/show_pslcard?src_type=internal&version=1&key=k&card_type=group&source=external",
        }));
}

}  // namespace
