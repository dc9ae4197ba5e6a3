#include "HeronOpenApi_IOS/CGIParamsWrap.h"

#include <any>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/HeronOAuth.h"

namespace otter {

HRAPIRequest::HRAPIRequest(const std::optional<std::string>& url, const std::optional<std::string>& method)
    : apiURL_(url), method_(method) {}

void HRAPIRequest::setParamUserData(const std::shared_ptr<void>& userData) {
    paramUserData_ = userData;
    if (userData)
        params["userData"] = std::any(userData);
    else
        params.erase("userData");
}

bool HRAPIRequest::tryLoad() {
    int32_t expected = kIdle;
    return state_.compare_exchange_strong(expected, kLoading);
}

void HRAPIRequest::cancel() {
    int32_t expected = kIdle;
    if (!state_.compare_exchange_strong(expected, kCancelled)) {
        expected = kLoading;
        if (!state_.compare_exchange_strong(expected, kCancelled)) return;
    }
    auto self = shared_from_this();  // the sign-in object lets the record go
    if (auto oauth = heronOAuth.lock(); oauth && requestKey) oauth->cancelWithRequestKey(*requestKey);
    reset();
}

void HRAPIRequest::reset() {
    heronOAuth.reset();
    requestKey.reset();
    callback.reset();
}

void HRAPIRequest::responseProcess(const std::shared_ptr<APIResponse>& response) {
    // An answer without an earlier one's JSON adds nothing to nest.
    if (response && response_ && response_->jsonResponse) {
        auto nested = response->jsonResponse.value_or(platform::Value::Dictionary{});
        nested["jsonResponse"] = platform::Value(*response_->jsonResponse);
        response->jsonResponse = std::move(nested);
    }
    response_ = response;
}

void HRAPIRequest::didResponse(const std::shared_ptr<APIBase>& apiBase, const std::shared_ptr<APIResponse>& response) {
    (void)apiBase;
    responseProcess(response);
    int32_t expected = kLoading;
    if (!state_.compare_exchange_strong(expected, kAnswered)) return;
    if (auto receiver = callback.lock(); receiver && receiver->respondsToDidResponse())
        receiver->didResponse(shared_from_this(), response);
}

}  // namespace otter
