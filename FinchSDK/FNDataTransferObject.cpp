#include "FinchSDK/FNDataTransferObject.h"

#include "FinchSDK/FinchSDK.h"
#include "platform/core/Crypto.h"

namespace finch {

// ---------------------------------------------------------------------------
// Message and media objects
// ---------------------------------------------------------------------------

std::shared_ptr<FNBaseMediaObject> FNBaseMediaObject::object() { return std::make_shared<FNBaseMediaObject>(); }

std::shared_ptr<FNWebpageObject> FNWebpageObject::object() { return std::make_shared<FNWebpageObject>(); }

std::shared_ptr<FNMessageObject> FNMessageObject::message() { return std::make_shared<FNMessageObject>(); }

// ---------------------------------------------------------------------------
// Transfer objects
// ---------------------------------------------------------------------------

FNDataTransferObject::FNDataTransferObject() : sdkVersion(FinchSDK::getSDKVersion()) {}

std::string FNDataTransferObject::UUID() { return platform::UUID().UUIDString(); }

FNBaseRequest::FNBaseRequest() : requestID(FNDataTransferObject::UUID()) {}

std::shared_ptr<FNBaseRequest> FNBaseRequest::request() { return std::make_shared<FNBaseRequest>(); }

std::shared_ptr<FNAuthorizeRequest> FNAuthorizeRequest::request() { return std::make_shared<FNAuthorizeRequest>(); }

std::shared_ptr<FNSendMessageToFinchRequest> FNSendMessageToFinchRequest::request() {
    return std::make_shared<FNSendMessageToFinchRequest>();
}

std::shared_ptr<FNSendMessageToFinchRequest> FNSendMessageToFinchRequest::requestWithMessage(
    std::shared_ptr<FNMessageObject> message, std::shared_ptr<FNAuthorizeRequest> authInfo,
    std::optional<std::string> access_token) {
    auto request = FNSendMessageToFinchRequest::request();
    request->message = std::move(message);
    request->authRequest = std::move(authInfo);
    request->access_token = std::move(access_token);
    request->shouldShowComposerIfCannotShareInFNApp = true;
    return request;
}

FNBaseResponse::FNBaseResponse() : responseID(FNDataTransferObject::UUID()) {}

std::shared_ptr<FNBaseResponse> FNBaseResponse::response() { return std::make_shared<FNBaseResponse>(); }

std::shared_ptr<FNAuthorizeResponse> FNAuthorizeResponse::response() { return std::make_shared<FNAuthorizeResponse>(); }

std::shared_ptr<FNSendMessageToFinchResponse> FNSendMessageToFinchResponse::response() {
    return std::make_shared<FNSendMessageToFinchResponse>();
}

std::shared_ptr<FNPaymentResponse> FNPaymentResponse::response() { return std::make_shared<FNPaymentResponse>(); }

}  // namespace finch
