// Transfer objects: everything the application and the Finch app (or the
// SDK's own pages) hand to each other is a request (FNBaseRequest) or a
// response (FNBaseResponse), both FNDataTransferObjects. The classes are
// polymorphic: a receiver tells the kinds apart with
// std::dynamic_pointer_cast.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "FinchSDK/FNMessageObject.h"
#include "platform/core/Date.h"
#include "platform/core/Value.h"

namespace finch {

// Root of every request and response.
class FNDataTransferObject {
public:
    FNDataTransferObject();
    virtual ~FNDataTransferObject() = default;

    // The object's identity: requests keep it as their requestID, responses
    // as their responseID; the root itself keeps none (and ignores a set).
    virtual std::optional<std::string> objectID() const { return std::nullopt; }
    virtual void setObjectID(const std::optional<std::string>& objectID) { (void)objectID; }

    // The application's own values, carried with the object (a dictionary of
    // property-list values).
    std::optional<platform::Value::Dictionary> userInfo() const { return userInfo_; }
    void setUserInfo(std::optional<platform::Value::Dictionary> userInfo) { userInfo_ = std::move(userInfo); }

    // The SDK version that made the object ("003013000" for objects made here).
    std::optional<std::string> sdkVersion;
    bool shouldOpenFinchAppInstallPageIfNotInstalled = true;

    // A new identity: the canonical text of a fresh UUID.
    static std::string UUID();

private:
    std::optional<platform::Value::Dictionary> userInfo_;
};

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

class FNBaseRequest : public FNDataTransferObject {
public:
    // A fresh identity in requestID.
    FNBaseRequest();

    // A new request (each request class has its own, giving its own kind).
    static std::shared_ptr<FNBaseRequest> request();

    std::optional<std::string> objectID() const override { return requestID; }
    void setObjectID(const std::optional<std::string>& objectID) override { requestID = objectID; }

    std::optional<std::string> requestID;
};

// Signing the user in to Finch.
class FNAuthorizeRequest : public FNBaseRequest {
public:
    static std::shared_ptr<FNAuthorizeRequest> request();

    std::optional<std::string> redirectURI;
    std::optional<std::string> scope;
    // Without a Finch app that signs in, sign in on the SDK's web page.
    bool shouldShowWebViewForAuthIfCannotSSO = true;
};

// Sharing a message to Finch.
class FNSendMessageToFinchRequest : public FNBaseRequest {
public:
    static std::shared_ptr<FNSendMessageToFinchRequest> request();
    // A share request with the message, the sign-in to do with it and the
    // access token of an earlier sign-in (or none), which shows the SDK's
    // web composer when no Finch app can take the share.
    static std::shared_ptr<FNSendMessageToFinchRequest> requestWithMessage(
        std::shared_ptr<FNMessageObject> message, std::shared_ptr<FNAuthorizeRequest> authInfo,
        std::optional<std::string> access_token);

    std::shared_ptr<FNMessageObject> message;
    std::shared_ptr<FNAuthorizeRequest> authRequest;
    std::optional<std::string> access_token;
    bool shouldShowComposerIfCannotShareInFNApp = false;
};

// ---------------------------------------------------------------------------
// Responses
// ---------------------------------------------------------------------------

class FNBaseResponse : public FNDataTransferObject {
public:
    // A fresh identity in responseID; status 0.
    FNBaseResponse();

    // A new response (each response class has its own, giving its own kind).
    static std::shared_ptr<FNBaseResponse> response();

    std::optional<std::string> objectID() const override { return responseID; }
    void setObjectID(const std::optional<std::string>& objectID) override { responseID = objectID; }

    // The request answered.
    std::optional<std::string> requestID;
    std::optional<std::string> responseID;
    // 0 success; -3 sign-in refused or failed on a web page; -4 install
    // declined; -8 web share or browsing ended without success; -99 not
    // supported.
    int64_t statusCode = 0;
    // The answered request's userInfo, filled when the response is received.
    std::optional<platform::Value::Dictionary> requestUserInfo;
};

class FNAuthorizeResponse : public FNBaseResponse {
public:
    static std::shared_ptr<FNAuthorizeResponse> response();

    std::optional<std::string> userID;
    std::optional<std::string> accessToken;
    std::optional<platform::Date> expirationDate;
    std::optional<std::string> refreshToken;
};

class FNSendMessageToFinchResponse : public FNBaseResponse {
public:
    static std::shared_ptr<FNSendMessageToFinchResponse> response();

    // The sign-in made with the share, when there was one.
    std::shared_ptr<FNAuthorizeResponse> authResponse;
};

class FNPaymentResponse : public FNBaseResponse {
public:
    static std::shared_ptr<FNPaymentResponse> response();

    std::optional<std::string> payStatusCode;
    std::optional<std::string> payStatusMessage;
};

}  // namespace finch
