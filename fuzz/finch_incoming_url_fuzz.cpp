// URLs that other applications open in this one, handed to the Finch SDK's
// receiving engine (FinchSDK::handleOpenURL) while a response waits on its
// pasteboard, as the Finch app leaves one. The first byte chooses the system
// version (bit 0 set: below 7, named pasteboards; clear: from 7, the general
// one) and the response waiting (bits 1-2: a valid share answer, a sign-in
// answer that fails its checks, a -99 answer, or items naming no transfer
// class); the rest is the URL's text. Checked:
//   - the URL is refused exactly when its text lacks the registered prefix
//     ("fn" + the app key + "://");
//   - at most one object reaches the delegate, never a request, and only the
//     response the URL names (host "response", its "id"), when it passes its
//     checks; a -99 answer asks to update instead;
//   - a response the URL names is removed once handled (delivered or
//     refused), except the -99 one, which stays while its prompt shows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FinchSDK/FNAidManager.h"
#include "FinchSDK/FNDataTransferObject.h"
#include "FinchSDK/FinchSDK.h"
#include "FinchSDK/InstallFinchAppAlert.h"
#include "fuzz/SameValue.h"
#include "fuzz/TemporaryDevice.h"
#include "platform/core/Clock.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/device/Device.h"
#include "platform/device/Pasteboard.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/RunLoop.h"
#include "platform/ui/Alert.h"

namespace {

using finch::FinchSDK;
using fuzzcheck::check;
using platform::Value;

constexpr const char* kKey = "3920175846";
constexpr const char* kID = "R1";

class Recorder : public finch::FinchSDKDelegate {
public:
    std::vector<std::shared_ptr<finch::FNBaseRequest>> requests;
    std::vector<std::shared_ptr<finch::FNBaseResponse>> responses;
    void didReceiveFinchRequest(const std::shared_ptr<finch::FNBaseRequest>& request) override {
        requests.push_back(request);
    }
    void didReceiveFinchResponse(const std::shared_ptr<finch::FNBaseResponse>& response) override {
        responses.push_back(response);
    }
};

std::shared_ptr<platform::ManualClock> harnessClock() {
    static auto made = [] {
        fuzzcheck::useTemporaryDevice();
        auto manual = std::make_shared<platform::ManualClock>(platform::Date{800000000});
        platform::Clock::setCurrent(manual);
        // No install-id fetch: the keeper counts as knowing the aid.
        finch::FNAidManager::sharedInstance()->aidStatus = finch::kFNAidStatusKnown;
        FinchSDK::registerApp(kKey);
        return manual;
    }();
    return made;
}

// Runs what the main queue holds now, timers that are due included.
void drainMainQueue() {
    for (int round = 0; round < 2; ++round) {
        bool ran = false;
        platform::DispatchQueue::main()->async([&] { ran = true; });
        check(platform::RunLoop::current()->runUntil([&] { return ran; }, 10));
    }
}

enum class Waiting { Valid, Refused, Minus99, NoClass };

// Writes the response that waits, as the Finch app writes one.
std::shared_ptr<finch::FNBaseResponse> writeWaiting(Waiting kind) {
    std::shared_ptr<finch::FNBaseResponse> response;
    switch (kind) {
        case Waiting::Valid: {
            auto share = finch::FNSendMessageToFinchResponse::response();
            share->authResponse = finch::FNAuthorizeResponse::response();
            share->authResponse->userID = "42";
            share->authResponse->accessToken = "token";
            response = share;
            break;
        }
        case Waiting::Refused:
            response = finch::FNAuthorizeResponse::response();  // no user id, token or expiry
            break;
        case Waiting::Minus99:
            response = finch::FNSendMessageToFinchResponse::response();
            response->statusCode = -99;
            break;
        case Waiting::NoClass:
            response = finch::FNBaseResponse::response();
            break;
    }
    response->responseID = kID;
    response->app = std::make_shared<finch::FinchSDK3rdApp>();
    response->app->bundleID = "com.rookery.finch";
    response->writeToPasteboard();
    if (kind == Waiting::NoClass) {
        auto board = FinchSDK::pasteboardWithName(response->pasteboardName(), true);
        auto archive = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(
            Value(Value::Dictionary{{"__class", Value("FNNoSuchResponse")}, {"responseID", Value(kID)}})));
        board->setItems({{{"transferObject", Value(*archive)}}, {{"sdkVersion", Value("003013000")}}});
    }
    return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto manual = harnessClock();
    if (size == 0) return 0;
    const bool below7 = data[0] & 1;
    const auto kind = static_cast<Waiting>((data[0] >> 1) & 3);
    platform::Device::current()->updateFacts(
        [below7](platform::DeviceFacts& f) { f.systemVersion = below7 ? "6.1" : "7.0"; });
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto waiting = writeWaiting(kind);

    auto recorder = std::make_shared<Recorder>();
    const auto url = platform::URL::create(text);
    const bool taken = FinchSDK::handleOpenURL(url, recorder);
    const std::string prefix = std::string("fn") + kKey + "://";
    check(taken == (url && platform::hasPrefix(url->absoluteString(), prefix)));

    // Whether the URL names the waiting response.
    const auto id = url && taken ? FinchSDK::queryValueWithName("id", url->absoluteString()) : std::nullopt;
    const bool named = id == kID && url->host() == "response";

    check(recorder->requests.empty());
    check(recorder->responses.size() <= 1);
    check(recorder->responses.size() == ((named && kind == Waiting::Valid) ? 1u : 0u));
    if (!recorder->responses.empty()) {
        const auto& delivered = recorder->responses[0];
        check(delivered->responseID == kID);
        const finch::FNBaseResponse& a = *delivered;
        const finch::FNBaseResponse& b = *waiting;
        check(typeid(a) == typeid(b));
        check(fuzzcheck::same(Value(delivered->dictionary()), Value(waiting->dictionary())));
    }
    const bool prompted = !finch::InstallFinchAppAlert::showingPrompts().empty();
    check(prompted == (named && kind == Waiting::Minus99));
    const bool stays = finch::FNDataTransferObject::objectFromPasteboardWithID<finch::FNBaseResponse>(kID) != nullptr;
    if (named) check(stays == (kind == Waiting::Minus99));

    // What the URL set going (a -99 answer to a request, half a second
    // later; the prompt) is done with before the next input.
    platform::AlertView::dismissAllVisible();
    manual->advance(1);
    drainMainQueue();
    // Every pasteboard but the registered apps' goes (the -99 answers
    // written below 7 leave one each).
    for (const auto& name : platform::Pasteboard::pasteboardNames())
        if (name != FinchSDK::registedAppsPasteboardName()) platform::Pasteboard::removePasteboardWithName(name);
    platform::Pasteboard::general()->setItems({});
    return 0;
}
