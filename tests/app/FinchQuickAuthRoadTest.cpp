// Quick authorisation against the development Finch server's endpoint
// (HTTPS, on the sign-in host of the client's Info.plist), with the launched
// client as the host: each outcome of a real delegate-form FNHttpRequest
// whose delegate is an FNQuickAuth reaches the client's delegate by its
// open-URL entry. The request follows the server's 302 itself, so the object
// reads the answer at the redirect's end; the Location the server sends,
// read by a client that stops at redirects, is what the object's redirect
// event reads.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FinchSDK/FNQuickAuth.h"
#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/FinchSDK.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLResponse.h"
#include "tests/app/ShellTestSupport.h"
#include "tools/devserver/DevCertificates.h"
#include "tools/devserver/FinchServer.h"

using namespace platform;
using namespace tovaran;
using namespace shelltest;
using devserver::FinchServer;

namespace {

constexpr const char* kCallbackPath = "/quick_callback";

// The client's application delegate, recording the Finch responses it is
// given before it acts on them.
class RecordingDelegate : public AppDelegate {
public:
    void didReceiveFinchResponse(const std::shared_ptr<finch::FNBaseResponse>& response) override {
        responses.push_back(response);
        AppDelegate::didReceiveFinchResponse(response);
    }
    std::vector<std::shared_ptr<finch::FNBaseResponse>> responses;
};

// A load that stops at the first redirect: the redirect's response is the answer.
class StopAtRedirect : public URLConnectionDelegate {
public:
    std::shared_ptr<const HTTPURLResponse> response;
    bool done = false;
    bool respondsToWillSendRequest() const override { return true; }
    std::optional<URLRequest> willSendRequest(const std::shared_ptr<URLConnection>&, const URLRequest& request,
                                              const std::shared_ptr<const URLResponse>& redirectResponse) override {
        if (redirectResponse) return std::nullopt;
        return request;
    }
    void didReceiveResponse(const std::shared_ptr<URLConnection>&,
                            const std::shared_ptr<const URLResponse>& received) override {
        response = std::dynamic_pointer_cast<const HTTPURLResponse>(received);
    }
    void connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) override { done = true; }
    void didFailWithError(const std::shared_ptr<URLConnection>&, const Error&) override { done = true; }
};

class FinchQuickAuthRoadTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (HasFatalFailure()) return;
        std::string reason;
        auto certificates = devserver::DevCertificates::generate(&reason);
        ASSERT_TRUE(certificates) << reason;
        ServerTrust::setAdditionalSystemAnchors(
            {Certificate::createWithData(Data(certificates->authorityPEM.begin(), certificates->authorityPEM.end()))});
        finch = std::make_unique<FinchServer>(
            FinchServer::Options{certificates->certificatePEM, certificates->keyPEM, "", kFinchAppKey});
        ASSERT_TRUE(finch->start()) << finch->error();
        ASSERT_TRUE(device->installApp(clientBundleInfo(server.hostPort(), std::nullopt,
                                                        FinchServerHosts{finch->hostPort(), finch->httpsHostPort()})));
        ASSERT_TRUE(enterClient(device));
        signedIn("13800000001", "tovaran1", "1");
        recorder = std::make_shared<RecordingDelegate>();
        launch(recorder);
    }

    void TearDown() override {
        ShellTest::TearDown();
        if (finch) finch->stop();
        ServerTrust::setAdditionalSystemAnchors({});
    }

    // The endpoint on the client's sign-in host, with the app's key and the
    // redirect address (a path of the Finch server, so the redirect stays on
    // loopback).
    std::string endpoint() const {
        return "https://" + finch::finchHost(finch::kFinchSignInHostInfoKey) +
               std::string(devserver::kFinchQuickAuthorizePath);
    }
    finch::FNHttpParams params() const {
        return {{"client_id", std::string(kFinchAppKey)}, {"redirect_uri", finch->httpsURL(kCallbackPath)}};
    }

    // Waits for the client's delegate to be handed one more response.
    std::shared_ptr<finch::FNAuthorizeResponse> nextResponse(size_t before) {
        EXPECT_TRUE(runUntil([&] { return recorder->responses.size() > before; }));
        if (recorder->responses.size() <= before) return nullptr;
        EXPECT_EQ(recorder->responses.size(), before + 1);
        return std::dynamic_pointer_cast<finch::FNAuthorizeResponse>(recorder->responses[before]);
    }

    std::unique_ptr<FinchServer> finch;
    std::shared_ptr<RecordingDelegate> recorder;
};

TEST_F(FinchQuickAuthRoadTest, EachAnswerOfTheEndpointReachesTheClientOnce) {
    using End = FinchServer::QuickAuthEnd;
    const struct {
        const char* name;
        End end;
        bool failure;
        // The callback request the followed redirect made, as the server saw
        // its query (the fragment never goes to a server); none: no request.
        std::optional<std::map<std::string, std::string>> followed;
    } cases[] = {
        {"302 with the result in the fragment", End::Fragment, false, std::map<std::string, std::string>{}},
        {"302 with the result in the query", End::Query, false,
         std::map<std::string, std::string>{{"access_token", "2.00FnQu1ckTok3nAbCdEf012345"},
                                            {"expires_in", "3600"},
                                            {"refresh_token", "2.00FnQu1ckRefr3shAbCdEf0123"},
                                            {"uid", "5820000001"}}},
        {"302 with an error", End::Error, false,
         std::map<std::string, std::string>{
             {"error", "access_denied"}, {"error_code", "21330"}, {"error_description", "用户取消授权"}}},
        {"200", End::Page, false, std::nullopt},
        {"dropped connection", End::Drop, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FinchServer::QuickAuthScript script;
        script.end = c.end;
        finch->setQuickAuthScript(script);
        finch->clear();
        const size_t before = recorder->responses.size();
        auto request = finch::FNAuthorizeRequest::request();
        std::weak_ptr<finch::FNQuickAuth> weak;
        {
            auto quickAuth = finch::FNQuickAuth::create(request);
            weak = quickAuth;
            quickAuth->realRequest = finch::FNHttpRequest::create(endpoint(), "GET", params(), quickAuth, std::nullopt);
        }
        auto response = nextResponse(before);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusCode, -3);
        EXPECT_EQ(response->requestID, request->requestID);
        EXPECT_FALSE(response->accessToken);
        const auto info = response->userInfo();
        if (c.failure) {
            ASSERT_TRUE(info);
            const std::string url = info->count("URL") ? info->at("URL").stringValue() : "";
            EXPECT_EQ(url.rfind("didFailWithError :Error Domain=", 0), 0u) << url;
        } else {
            EXPECT_FALSE(info);
        }
        EXPECT_TRUE(weak.expired());

        const auto asked = finch->requestsTo(devserver::kFinchQuickAuthorizePath);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_TRUE(asked[0].https);
        EXPECT_EQ(asked[0].queryValues.at("redirect_uri"), finch->httpsURL(kCallbackPath));
        const auto callbacks = finch->requestsTo(kCallbackPath);
        if (c.followed) {
            ASSERT_EQ(callbacks.size(), 1u);
            EXPECT_EQ(callbacks[0].queryValues, *c.followed);
        } else {
            EXPECT_TRUE(callbacks.empty());
        }
    }
}

TEST_F(FinchQuickAuthRoadTest, TheServersRedirectReadByTheRedirectEventSignsIn) {
    using End = FinchServer::QuickAuthEnd;
    FinchServer::QuickAuthScript script;
    const struct {
        const char* name;
        End end;
        int64_t status;
        std::optional<std::string> userID, token;
    } cases[] = {
        {"fragment", End::Fragment, 0, script.uid, script.accessToken},
        {"query", End::Query, 0, script.uid, script.accessToken},
        {"error", End::Error, -3, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script.end = c.end;
        finch->setQuickAuthScript(script);
        // Where the server sends the client, as a client that stops there sees it.
        const std::string target = finch::FNHttpRequest::serializeURL(endpoint(), params(), "GET");
        auto stop = std::make_shared<StopAtRedirect>();
        auto connection = URLConnection::create(URLRequest(URL::create(target)), stop);
        ASSERT_TRUE(runUntil([&] { return stop->done; }));
        ASSERT_TRUE(stop->response);
        EXPECT_EQ(stop->response->statusCode(), 302);
        const auto location = stop->response->valueForHTTPHeaderField("Location");
        ASSERT_TRUE(location);

        const size_t before = recorder->responses.size();
        auto request = finch::FNAuthorizeRequest::request();
        finch::FNQuickAuth::create(request)->didReciveRedirectResponseWithURI(nullptr, URL::create(*location));
        auto response = nextResponse(before);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusCode, c.status);
        EXPECT_EQ(response->requestID, request->requestID);
        EXPECT_EQ(response->userID, c.userID);
        EXPECT_EQ(response->accessToken, c.token);
        if (c.status == 0) {
            EXPECT_EQ(response->refreshToken, script.refreshToken);
            ASSERT_TRUE(response->expirationDate);
            EXPECT_DOUBLE_EQ(response->expirationDate->timeIntervalSinceDate(clock->now()), 3600);
        } else {
            const auto info = response->userInfo();
            ASSERT_TRUE(info);
            EXPECT_EQ(info->at("error").stringValue(), script.error);
            EXPECT_EQ(info->at("error_code").stringValue(), script.errorCode);
        }
    }
}

}  // namespace
