/*
 * Turns incoming V1 URLs into request objects, sends answers back to the OtterZone app, and keeps
 * a table that gives requests local numbers. canOpenURL judges a URL by its text alone, while
 * handleOpenURL reads the message behind it and offers a request to the delegate. A refusal flows
 * from there through HeronApiResp::respFromReq into sendRespMessageToHeronApp, which probes the
 * other app before it archives and opens anything. The entry points do not fill the request table:
 * an entry gets in through addReq or seqFromReq and stays until rmReq or rmSeq removes it.
 */
#include "HeronOpenApi_IOS/HeronApiInterface.h"

#include <algorithm>

#include "HeronOpenApi_IOS/internal/HeronMessagePack.h"
#include "OtterApi/OtterOpenApiUtility.h"
#include "platform/device/Application.h"

namespace otter {

namespace {

// Whether some app of the device owns "<scheme>://".
bool canOpenScheme(const char* scheme) {
    auto url = platform::URL::create(std::string(scheme) + "://");
    return url && platform::Application::sharedApplication()->canOpenURL(url);
}

// The probe schemes of the two platforms: {installed, takes V1 messages}.
struct PlatformSchemes {
    const char* installed;
    const char* api;
};
// Indexed directly by platform number, so the order of the rows must follow the kHeronPlatform
// constants.
constexpr PlatformSchemes kPlatformSchemes[] = {
    {"motter", "heronapi.otter.reqContent"},      // kHeronPlatformOtter
    {"motterzone", kHeronV1OtterZoneScheme},      // kHeronPlatformOtterZone
};

// Checks the range before indexing: platform 1 gives the "motterzone" row, while -1 and 2 give
// nullptr, which both probes turn into false.
const PlatformSchemes* schemesOf(int64_t platform) {
    if (platform < 0 || platform >= static_cast<int64_t>(std::size(kPlatformSchemes))) return nullptr;
    return &kPlatformSchemes[platform];
}

}  // namespace

// --- HeronApiInterface -----------------------------------------------------------

bool HeronApiInterface::canOpenURL(const std::shared_ptr<const platform::URL>& url,
                                   const std::shared_ptr<HeronApiInterfaceDelegate>&) {
    auto decoder = HeronUrlDecoder::decoderWithUrl(url);
    if (!decoder || !decoder->scheme || decoder->host != std::optional<std::string>(kHeronV1Host)) return false;
    if (decoder->path != std::optional<std::string>(kHeronV1ReqPath) &&
        decoder->path != std::optional<std::string>(kHeronV1RespPath))
        return false;
    // The app's own schemes come from its URL type entry; when that entry is missing or is not an
    // array, no URL is accepted.
    auto schemes = HeronApiUtil::scheme(kHeronV1SchemeTypeName);
    if (!schemes || !schemes->isArray()) return false;
    const auto& list = *schemes->asArray();
    return std::any_of(list.begin(), list.end(), [&](const platform::Value& s) {
        // Exact, case-sensitive comparison; list entries that are not strings are passed over.
        return s.isString() && *s.asString() == *decoder->scheme;
    });
}

bool HeronApiInterface::handleOpenURL(const std::shared_ptr<const platform::URL>& url,
                                      const std::shared_ptr<HeronApiInterfaceDelegate>& delegate) {
    auto message = HeronMessageParse::parseHeronMessage(url);
    if (!message) return false;
    if (auto req = std::dynamic_pointer_cast<HeronApiReq>(message)) {
        // Only an explicit false from a delegate that responds counts as a refusal. With no
        // delegate, or one that does not implement the method, the request is still reported as
        // handled and no answer goes out.
        if (delegate && delegate->respondsToOnHeronReq() && !delegate->onHeronReq(req)) {
            if (auto resp = HeronApiResp::respFromReq(req)) {
                resp->nRetCode = -1;
                // The result code is dropped, so a failed answer does not change the return value.
                // For a request from platform 0 this call sends nothing.
                sendRespMessageToHeronApp(resp);
            }
        }
        return true;
    }
    if (std::dynamic_pointer_cast<HeronApiResp>(message)) return false;
    return true;
}

int32_t HeronApiInterface::sendRespMessageToHeronApp(const std::shared_ptr<HeronApiResp>& resp) {
    if (!resp) return HeronApiSendRespNoResp;
    // Ok therefore does not prove that an answer was sent: a response without a request, or one to
    // platform 0, also ends here.
    if (!resp->objReq || resp->objReq->nPlatform() != kHeronPlatformOtterZone) return HeronApiSendRespOk;
    if (!installIphoneOtterZone()) return HeronApiSendRespNotInstalled;
    if (!iphoneOtterZoneSupportApi()) return HeronApiSendRespApiNotSupported;
    if (!HeronMessagePack::messageVaild(resp)) return HeronApiSendRespInvalidMessage;
    // An answer that does not archive cannot be sent: refused like an
    // oversized one rather than handing the other app an empty item.
    auto data = HeronMessagePack::dataWithHeronReqMessage(resp);
    // The limit is inclusive: an archive of 10485760 bytes is sent, one of 10485761 is refused.
    if (!data || data->size() > kHeronMaxRespLength) return HeronApiSendRespInvalidMessage;
    // The archive has to be packed before the URL is opened, because the URL tells the other app
    // where to find it.
    auto url = HeronMessagePack::packHeronRespMessage(*data, static_cast<uint64_t>(kHeronPlatformOtterZone));
    if (!url || !platform::Application::sharedApplication()->openURL(url)) return HeronApiSendRespOpenFailed;
    return HeronApiSendRespOk;
}

int32_t HeronApiInterface::sendRespMessaageToThirdApp(const std::shared_ptr<HeronApiResp>&,
                                                      const std::optional<std::string>&) {
    return HeronApiSendRespApiNotSupported;
}

std::shared_ptr<const platform::URL> HeronApiInterface::getHeronAppInstallUrl(int64_t) { return nullptr; }

void HeronApiInterface::registApp(const std::optional<std::string>&) {}

void HeronApiInterface::openThirdApp(const std::optional<std::string>& appId) {
    // A nil app id reads "(null)", as the format would write it; a text that
    // is no URL opens nothing.
    OtterOpenApiUtility::openURL(platform::URL::create("heron" + appId.value_or("(null)") + ".content://"));
}

bool HeronApiInterface::isHeronAppInstall(int64_t platform) {
    const PlatformSchemes* schemes = schemesOf(platform);
    return schemes && canOpenScheme(schemes->installed);
}

bool HeronApiInterface::isHeronAppSupportHeronApi(int64_t platform) {
    const PlatformSchemes* schemes = schemesOf(platform);
    return schemes && canOpenScheme(schemes->api);
}

bool HeronApiInterface::installIphoneOtterZone() { return isHeronAppInstall(kHeronPlatformOtterZone); }

bool HeronApiInterface::iphoneOtterZoneSupportApi() { return isHeronAppSupportHeronApi(kHeronPlatformOtterZone); }

// --- HeronReqMgr -----------------------------------------------------------------

HeronReqMgr& HeronReqMgr::instance() {
    // Allocated once and never deleted, so the table stays usable even while static objects are
    // being destroyed at exit.
    static auto& table = *new HeronReqMgr();
    return table;
}

// Compares nSeq and nPlatform rather than pointers, so a second object decoded from the same
// request matches. Returning 0 for no match works because stored numbers start at 1. The scan is
// linear in the number of entries.
uint64_t HeronReqMgr::find(const HeronApiReq& req) const {
    for (const auto& [seq, stored] : arrReq_)
        if (stored && stored->nSeq() == req.nSeq() && stored->nPlatform() == req.nPlatform()) return seq;
    return 0;
}

int64_t HeronReqMgr::addReq(const std::shared_ptr<HeronApiReq>& req) { return seqFromReq(req); }

int64_t HeronReqMgr::seqFromReq(const std::shared_ptr<HeronApiReq>& req) {
    if (!req) return -1;
    // A match keeps the object stored first; the one passed in is not stored. For example, a first
    // request gets 1, an equal one gets 1 again, and after rmSeq(1) the same request gets 2.
    if (uint64_t seq = find(*req)) return static_cast<int64_t>(seq);
    // A fresh number: never one given before, so a stored entry is never
    // replaced and a removed number never comes back for another request.
    const uint64_t seq = ++lastSeq_;
    arrReq_.emplace(seq, req);
    return static_cast<int64_t>(seq);
}

void HeronReqMgr::rmReq(const std::shared_ptr<HeronApiReq>& req) {
    if (!req) return;
    if (uint64_t seq = find(*req)) arrReq_.erase(seq);
}

void HeronReqMgr::rmSeq(int64_t seq) {
    // Without the sign test a negative number would turn into a huge unsigned key. An unknown
    // number erases nothing.
    if (seq > 0) arrReq_.erase(static_cast<uint64_t>(seq));
}

std::shared_ptr<HeronApiReq> HeronReqMgr::reqFromSeq(int64_t seq) const {
    if (seq <= 0) return nullptr;
    auto it = arrReq_.find(static_cast<uint64_t>(seq));
    return it == arrReq_.end() ? nullptr : it->second;
}

std::shared_ptr<HeronApiResp> HeronReqMgr::respFromSeq(int64_t seq) const {
    auto req = reqFromSeq(seq);
    // Each call builds a new response that shares the stored request, so changes to one response
    // do not show in the next.
    return req ? HeronApiResp::respFromReq(req) : nullptr;
}

std::optional<std::vector<std::shared_ptr<HeronBaseMessageObj>>> HeronReqMgr::heronMessageObjFromSeq(
    int64_t seq) const {
    auto req = reqFromSeq(seq);
    if (!req) return std::nullopt;
    // The caller gets a copy of the array, but its message objects are shared with the stored
    // request.
    return req->arrMessage;
}

std::optional<std::vector<std::shared_ptr<HeronBaseMessageObj>>> HeronReqMgr::heronMessageObjFromMessageType(
    int64_t seq, uint64_t messageType) const {
    // Selects by the object's class, not by its nVersion field, which an archive can set to
    // another number.
    switch (messageType) {
        case 1: return heronMessageObjFromMessageClass<HeronImageMessageObjV1>(seq);
        case 2: return heronMessageObjFromMessageClass<HeronAudioMessageObjV1>(seq);
        default: return std::nullopt;
    }
}

bool HeronReqMgr::isContainMessageType(int64_t seq, uint64_t messageType) const {
    auto messages = heronMessageObjFromMessageType(seq, messageType);
    // False both when no request is stored and when the request holds no message of that type.
    return messages && !messages->empty();
}

}  // namespace otter
