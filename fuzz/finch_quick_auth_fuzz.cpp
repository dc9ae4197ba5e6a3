// Arbitrary URL texts into the Finch SDK's quick authorisation as redirects
// (FNQuickAuth's redirect event), followed by a failure event, with the
// answers taken by the host the way the client takes them (its open-URL
// entry hands the returning URL to FinchSDK::handleOpenURL). Checked, beyond
// surviving the input:
//   - the object answers exactly once (the second event changes nothing)
//     and is gone once the harness lets go of it;
//   - the status is 0 or -3; 0 only with an access token that is the
//     answer's "access_token" and with its "expires_in", and with a real
//     expiry date; -3 without token fields;
//   - no URL gives -3 without userInfo; a URL whose text has no "#" and no
//     "?" gives -3 with only {"URL": that text};
//   - the cut at the last "#" or "?" is there exactly when the marker is,
//     behind the fixed prefix, keeping what followed the marker.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FinchSDK/FNAidManager.h"
#include "FinchSDK/FNQuickAuth.h"
#include "FinchSDK/FNSDKAuthorizeWebViewController.h"
#include "FinchSDK/FinchSDK.h"
#include "fuzz/SameValue.h"
#include "fuzz/TemporaryDevice.h"
#include "platform/core/Clock.h"
#include "platform/core/URL.h"
#include "platform/device/Application.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/RunLoop.h"

namespace {

using finch::FinchSDK;
using finch::FNQuickAuth;
using fuzzcheck::check;
using platform::Value;

const platform::Date kNow{800000000};

class Recorder : public finch::FinchSDKDelegate {
public:
    std::vector<std::shared_ptr<finch::FNBaseResponse>> responses;
    void didReceiveFinchRequest(const std::shared_ptr<finch::FNBaseRequest>&) override {}
    void didReceiveFinchResponse(const std::shared_ptr<finch::FNBaseResponse>& response) override {
        responses.push_back(response);
    }
};

// The client's application delegate: records the answer each returning URL
// names (a success without its user id or token never reaches the Finch
// delegate: it is refused on receipt), then hands the URL to the SDK.
class Host : public platform::ApplicationDelegate {
public:
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::vector<std::shared_ptr<finch::FNBaseResponse>> answers;
    bool respondsToOpenURL() const override { return true; }
    bool openURL(platform::Application&, const std::shared_ptr<const platform::URL>& url,
                 const std::optional<std::string>&, const Value&) override {
        const auto id = FinchSDK::queryValueWithName("id", url->absoluteString());
        check(id.has_value());
        answers.push_back(finch::FNBaseResponse::keptInProcess(*id));
        return FinchSDK::handleOpenURL(url, recorder);
    }
};

Host& host() {
    static Host* made = [] {
        fuzzcheck::useTemporaryDevice();
        platform::Clock::setCurrent(std::make_shared<platform::ManualClock>(kNow));
        // No install-id fetch: the keeper counts as knowing the aid.
        finch::FNAidManager::sharedInstance()->aidStatus = finch::kFNAidStatusKnown;
        FinchSDK::registerApp("3920175846");
        auto* h = new Host;
        platform::Application::sharedApplication()->setDelegate(std::shared_ptr<Host>(h, [](Host*) {}));
        return h;
    }();
    return *made;
}

// Runs the main queue until what is queued now has run.
void drainMainQueue() {
    bool ran = false;
    platform::DispatchQueue::main()->async([&] { ran = true; });
    check(platform::RunLoop::current()->runUntil([&] { return ran; }, 10));
}

void checkCut(const std::string& text, const std::string& marker) {
    const std::string prefix = finch::kFNSDKRedirectCutPrefix;
    const auto cut = FNQuickAuth::fixedUrlStringFromURL(text, marker);
    const size_t last = text.rfind(marker);
    check(cut.has_value() == (last != std::string::npos));
    if (!cut) return;
    check(cut->compare(0, prefix.size(), prefix) == 0);
    check(cut->substr(prefix.size()) == text.substr(last + marker.size()));
}

std::optional<std::string> text(const Value::Dictionary& info, const char* key) {
    auto found = info.find(key);
    if (found == info.end() || !found->second.isString()) return std::nullopt;
    return *found->second.asString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Host& h = host();
    h.recorder->responses.clear();
    h.answers.clear();
    const std::string input(reinterpret_cast<const char*>(data), size);
    checkCut(input, "#");
    checkCut(input, "?");

    auto request = finch::FNAuthorizeRequest::request();
    const auto url = platform::URL::create(input);
    auto quickAuth = FNQuickAuth::create(request);
    std::weak_ptr<FNQuickAuth> weak = quickAuth;
    quickAuth->didReciveRedirectResponseWithURI(nullptr, url);
    check(quickAuth->finished());
    quickAuth->didFailWithError(nullptr, platform::Error("NSURLErrorDomain", -1005));
    quickAuth.reset();
    check(weak.expired());

    drainMainQueue();
    check(h.answers.size() == 1);
    auto response = std::dynamic_pointer_cast<finch::FNAuthorizeResponse>(h.answers[0]);
    check(response != nullptr);
    // Taken back by the SDK, and handed on unless it is refused on receipt.
    check(finch::FNBaseResponse::keptInProcess(*response->responseID) == nullptr);
    check(h.recorder->responses.size() == (response->validateAfterReceive() ? 0u : 1u));
    check(response->requestID == request->requestID);
    const auto info = response->userInfo();
    check(response->statusCode == 0 || response->statusCode == -3);
    if (response->statusCode == 0) {
        check(info.has_value());
        check(response->accessToken.has_value() && response->accessToken == text(*info, "access_token"));
        check(text(*info, "expires_in").has_value());
        check(response->userID == text(*info, "uid"));
        check(response->expirationDate && std::isfinite(response->expirationDate->timeIntervalSinceReferenceDate));
    } else {
        check(!response->accessToken && !response->userID && !response->refreshToken && !response->expirationDate);
    }
    if (!url) {
        check(response->statusCode == -3 && !info);
    } else if (const std::string redirect = url->absoluteString(); redirect.find_first_of("#?") == std::string::npos) {
        check(response->statusCode == -3 && info && info->size() == 1 && text(*info, "URL") == redirect);
    }
    return 0;
}
