#include "OtterApi/OtterApi.h"

#include <atomic>
#include <cstdlib>
#include <typeinfo>

#include "OtterApi/OtterOpenApiUtility.h"
#include "OtterApi/internal/OtterApiDatastore.h"
#include "platform/core/Log.h"
#include "platform/threads/RunLoop.h"

namespace otter {

namespace {

constexpr const char* kShareCheckCommand = "SHARE_CHECK_SDK";

bool probe(const char* text) { return OtterOpenApiUtility::canOpenURL(platform::URL::create(text)); }

bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

// Exactly a SendMessageToOtterReq (a subclass does not count).
std::shared_ptr<SendMessageToOtterReq> exactSendMessageReq(const std::shared_ptr<OtterBaseReq>& req) {
    if (!req) return nullptr;
    const OtterBaseReq& object = *req;
    if (typeid(object) != typeid(SendMessageToOtterReq)) return nullptr;
    return std::static_pointer_cast<SendMessageToOtterReq>(req);
}

int32_t sendWithType(const std::shared_ptr<OtterBaseReq>& req, uint64_t type) {
    auto sendReq = exactSendMessageReq(req);
    if (!sendReq) return OtterApiSendResultFailed;
    return OtterApiInterface::SendMessageToOtterRequest(OtterApiMessage::messageWithObject(sendReq->message, type));
}

}  // namespace

// ---------------------------------------------------------------------------
// OtterApi
// ---------------------------------------------------------------------------

void OtterApi::registerOtterConnectAppId(const std::optional<std::string>& appId) {
    OtterApiDatastore::instance()->appId = appId;
}

void OtterApi::registerPluginWithId(const std::optional<std::string>& pluginId) {
    if (pluginId) registerPluginMetadata(*pluginId);
    OtterApiDatastore::instance()->scheme = pluginId;
}

void OtterApi::registerPluginMetadata(const std::string& pluginId) { (void)pluginId; }

bool OtterApi::isOtterInstalled() { return probe("motter://"); }

bool OtterApi::isOtterSupportApi() { return probe("motterapi://"); }

int32_t OtterApi::sendMessage(const std::shared_ptr<OtterApiMessage>& message) {
    if (!platform::RunLoop::isMainThread()) {
        platform::log("HeronOpenApi must be called at main thread");
        std::abort();
    }
    if (!message) return OtterApiSendResultFailed;

    // Where the Otter app cannot take the share, links go to the web share
    // page; until that page is part of this build, the probes answer as the
    // app's absence and its missing API.
    if (!isOtterInstalled()) return OtterApiSendResultOtterNotInstalled;
    if (!isOtterSupportApi()) return OtterApiSendResultApiNotSupported;

    if (isEmpty(OtterApiDatastore::instance()->scheme)) return OtterApiSendResultAppNotRegistered;

    switch (message->type) {
        case 2:
        case 4:
        case 5:
        case 7:
        case 8:
            break;
        default:
            platform::log("parame error: illegal message type");
            return OtterApiSendResultMessageTypeInvalid;
    }
    if (!message->object) {
        platform::log("param error: nil object");
        return OtterApiSendResultContentNull;
    }

    // Checking the object, turning the message into an Otter URL and opening
    // it are not part of this build yet: the message is not sent.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) platform::log("OtterApi: sending messages to the Otter app is not available yet");
    return OtterApiSendResultFailed;
}

// ---------------------------------------------------------------------------
// OtterApiInterface
// ---------------------------------------------------------------------------

int32_t OtterApiInterface::sendReq(const std::shared_ptr<OtterBaseReq>& req) {
    if (!req || req->type != 1) return OtterApiSendResultFailed;
    int32_t code = sendMessageToOtterWithReq(req);
    reportSDKCheck(code, kShareCheckCommand, false);
    return code;
}

int32_t OtterApiInterface::SendReqToOtterZone(const std::shared_ptr<OtterBaseReq>& req) {
    if (!req || req->type != 1) return OtterApiSendResultFailed;
    int32_t code = sendMessageToOtterOtterZoneWithReq(req);
    reportSDKCheck(code, kShareCheckCommand, true);
    return code;
}

int32_t OtterApiInterface::sendMessageToOtterWithReq(const std::shared_ptr<OtterBaseReq>& req) {
    return sendWithType(req, 5);
}

int32_t OtterApiInterface::sendMessageToOtterOtterZoneWithReq(const std::shared_ptr<OtterBaseReq>& req) {
    return sendWithType(req, 7);
}

int32_t OtterApiInterface::SendMessageToOtterRequest(const std::shared_ptr<OtterApiMessage>& message) {
    return OtterApi::sendMessage(message);
}

bool OtterApiInterface::isOtterInstalled() { return OtterApi::isOtterInstalled(); }

bool OtterApiInterface::isOtterSupportApi() { return OtterApi::isOtterSupportApi(); }

void OtterApiInterface::reportSDKCheck(int32_t code, const std::string& cmd, bool isOtterzone) {
    (void)code;
    (void)cmd;
    (void)isOtterzone;
}

}  // namespace otter
