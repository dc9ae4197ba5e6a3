/*
 * Sends shares to the Otter app by opening URLs, and turns URLs received from it into messages or
 * delegate calls. The request and response entries wrap their content in a message with a numeric
 * type and hand it to OtterApi::sendMessage, which picks a road (SDK web page, chat, game binding
 * or main road) and answers a result code; the request entries then report that code.
 * OtterApiInterface::handleOpenURL goes the other way, dispatching a parsed message by its type.
 * The registration calls fill the shared OtterApiDatastore. The main road refuses to send until
 * registerPluginWithId has stored a scheme, and sendMessage works on the main thread only.
 */
#include "OtterApi/OtterApi.h"

#include <typeinfo>
#include <utility>

#include "HeronOpenApi_IOS/Common/ConfigManager.h"
#include "HeronOpenApi_IOS/Common/HRDataReport.h"
#include "HeronOpenApi_IOS/Common/HRWebViewKit.h"
#include "HeronOpenApi_IOS/Common/HrApiTool.h"
#include "OtterApi/OtterApiLog.h"
#include "OtterApi/OtterApiMessageAndUrlConverter.h"
#include "OtterApi/OtterHosts.h"
#include "OtterApi/OtterOpenApiUtility.h"
#include "OtterApi/internal/OtterApiAttachedObject.h"
#include "OtterApi/internal/OtterApiDatastore.h"
#include "OtterApi/internal/OtterApiMessageLimits.h"
#include "OtterApi/internal/OtterApiTask.h"
#include "OtterApi/internal/OtterPluginMetadata.h"
#include "OtterApi/internal/OtterWebViewKit.h"
#include "platform/core/Text.h"
#include "platform/files/Bundle.h"
#include "platform/files/FileManager.h"
#include "platform/threads/RunLoop.h"

// One refusal line in the messaging log.
#define OTTER_LOG(text) OtterApiLog(__FILE__, __LINE__, "%s", text)

namespace otter {

namespace {

constexpr const char* kShareCheckCommand = "SHARE_CHECK_SDK";
constexpr const char* kIllegalObjectParam = "param error: illegal object param";

constexpr const char* kInstallPagePath = "/cn/app/id900000102";
constexpr const char* kFavoriteErrorPagePath = "/favorite/favorite_error.html";
constexpr const char* kShareErrorPagePath = "/favorite/share_error.html";
constexpr const char* kErrorPageTitle = "出错提示";

// Control flags.
constexpr uint64_t kFlagPlainShare = 4;
// The flags are compared with ==, not tested as bits: a cflag of 24 (8 + 16) counts as neither
// favorites nor data line and gets the default report figures.
constexpr uint64_t kFlagFavorites = 8;
constexpr uint64_t kFlagDataLine = 16;

// Report types of the chat and game-binding roads.
constexpr int32_t kChatReportType = 16;
constexpr int32_t kGameBindingReportType = 18;

// A feature of the Otter app is judged by whether a URL of the scheme reserved for it can be
// opened. Nothing is cached here, so each call asks afresh.
bool probe(const char* text) { return OtterOpenApiUtility::canOpenURL(platform::URL::create(text)); }

bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

// Matches the object's own class only: an instance of a subclass of T gives false, and so does
// null. U must be polymorphic, or typeid would see just the static type.
template <class T, class U>
bool isExactly(const std::shared_ptr<U>& object) {
    if (!object) return false;
    const U& value = *object;
    return typeid(value) == typeid(T);
}

// The looser test: subclasses of T match too. A null object gives false, since casting a null
// pointer yields null.
template <class T, class U>
bool isKindOf(const std::shared_ptr<U>& object) {
    return std::dynamic_pointer_cast<T>(object) != nullptr;
}

// The message must not be null. A missing object counts as flag 0, which equals none of the
// control flags, so sendMessage can ask before it has checked the object.
uint64_t controlFlag(const std::shared_ptr<OtterApiMessage>& message) {
    return message->object ? message->object->cflag : 0;
}

// Opens the Otter app's install page.
void openInstallPage() { OtterOpenApiUtility::openURL(platform::URL::create(OtterApi::getOtterInstallURL())); }

// The error page kit stays while its window may show.
std::shared_ptr<HRWebViewKit>& errorPageKit() {
    // Allocated once and not deleted, so no destructor runs for the kit while the process exits.
    static auto& kit = *new std::shared_ptr<HRWebViewKit>;
    return kit;
}

// The messaging web share, or 5 when the message makes no Otter URL.
int32_t webShare(const std::shared_ptr<OtterApiMessage>& message, bool inSDKWindow) {
    // The converted URL is thrown away: the conversion only proves that the message can be
    // expressed as one before a web page is opened for it.
    if (!OtterApiMessageUtil::URLWithMessage(message)) {
        OTTER_LOG(kIllegalObjectParam);
        return OtterApiSendResultContentInvalid;
    }
    auto kit = OtterWebViewKit::instance();
    return inSDKWindow ? kit->openSDKWebOtterShare(message) : kit->openWebOtterShare(message);
}

// The chat and game-binding roads: the URL opened (the install page instead
// when that fails, for chat), a statistic report, 0.
int32_t sendToSpecialRoad(const std::shared_ptr<OtterApiMessage>& message, bool supported, int32_t reportType,
                          bool installPageOnRefusal) {
    if (!supported) {
        // The first argument tells the outcomes apart: 1 when the probe refused, 0 once a URL has
        // been handed over. Content that makes no URL is not reported.
        HRDataReport::cgiStatisticReport(1, reportType);
        if (installPageOnRefusal) openInstallPage();
        return OtterApiSendResultApiNotSupported;
    }
    auto url = OtterApiMessageUtil::URLWithMessage(message);
    if (!url) {
        OTTER_LOG(kIllegalObjectParam);
        return OtterApiSendResultContentInvalid;
    }
    // installPageOnRefusal governs only the refused probe above. An open that fails here leads to
    // the install page on both roads, and the call still answers OK.
    if (OtterOpenApiUtility::openURL(url) != 0) openInstallPage();
    HRDataReport::cgiStatisticReport(0, reportType);
    return OtterApiSendResultOK;
}

// Objects the Otter app takes on the main road.
bool isAcceptedObject(const std::shared_ptr<OtterApiObject>& object) {
    // The first six classes must match exactly, so a subclass of one of them is refused unless it
    // is also of the three kinds at the end. Those three admit subclasses. A null object fails all
    // the tests.
    return isExactly<OtterApiTextObject>(object) || isExactly<OtterApiExtendObject>(object) ||
           isExactly<OtterApiImageObject>(object) || isExactly<OtterApiAddFriendObject>(object) ||
           isExactly<OtterApiFileObject>(object) || isExactly<OtterApiGroupTribeImageObject>(object) ||
           isKindOf<OtterApiURLObject>(object) || isKindOf<OtterApiCommonContentObject>(object) ||
           isKindOf<OtterApiPayObject>(object);
}

// Objects the SDK web share page takes.
bool isWebShareObject(const std::shared_ptr<OtterApiObject>& object) {
    // Unlike isAcceptedObject, subclasses count here. A null object gives false, which sendMessage
    // turns into ApiNotSupported.
    if (isKindOf<OtterApiTextObject>(object) || isKindOf<OtterApiNewsObject>(object) ||
        isKindOf<OtterApiWebImageObject>(object) || isKindOf<OtterApiAudioObject>(object) ||
        isKindOf<OtterApiVideoObject>(object))
        return true;
    // A single image is taken; an image object that carries an imageDataArray is not.
    auto image = std::dynamic_pointer_cast<OtterApiImageObject>(object);
    return image && !image->imageDataArray;
}

// The share usage report's (action type, report type) by control flag.
struct ShareReportFigures {
    // Compared for equality with the object's whole control flag.
    uint64_t cflag;
    int32_t acttype, reporttype;
};
// For example, a favorites share (cflag 8) reports action type 28 and report type 21. The plain
// share row repeats the default figures.
constexpr ShareReportFigures kShareReportFigures[] = {
    {kFlagPlainShare, 3, 10},
    {kFlagFavorites, 28, 21},
    {kFlagDataLine, 28, 22},
};
// Used when no row matches, as for an object with cflag 0.
constexpr ShareReportFigures kDefaultShareReportFigures = {0, 3, 10};

// Codes the check report carries, with their ret.
struct CheckReportCode {
    int32_t code, ret;
};
// Codes without a row are not reported at all, for example Deferred or DataLineNotSupported. A new
// result code needs a row here before reportSDKCheck sends anything for it.
constexpr CheckReportCode kCheckReportCodes[] = {
    {OtterApiSendResultOK, 0},
    {OtterApiSendResultMessageTypeInvalid, 1},
    {OtterApiSendResultContentNull, 1},
    {OtterApiSendResultContentInvalid, 1},
    {OtterApiSendResultAppNotRegistered, 1},
    {OtterApiSendResultOtterZoneTextNotSupported, 1},
    {OtterApiSendResultOtterZoneImageNotSupported, 1},
};

// Share content types of the usage report, by exact class.
int32_t shareContentType(const std::shared_ptr<OtterApiObject>& object) {
    // 0 means "do not report": cgiShareReportWithMessage stops on it. Since the match is exact, a
    // subclass of a listed class also gives 0, as does a null object.
    if (isExactly<OtterApiNewsObject>(object)) return 1;
    if (isExactly<OtterApiImageObject>(object)) return 2;
    if (isExactly<OtterApiAudioObject>(object)) return 3;
    if (isExactly<OtterApiTextObject>(object)) return 5;
    return 0;
}

// The plug-in record's icons: the first non-empty list of icon names of the
// localized, then the main information dictionary.
std::vector<std::string> iconNames(const platform::Bundle& bundle) {
    // Both kinds of key are tried in one dictionary before the next is looked at, so a single icon
    // name in the localized dictionary wins over a list in the main one.
    const platform::Value::Dictionary dictionaries[] = {bundle.localizedInfoDictionary(), bundle.infoDictionary()};
    for (const auto& info : dictionaries) {
        for (const char* key : {"CFBundleIconFiles", "Icon files"}) {
            auto it = info.find(key);
            if (it == info.end() || !it->second.isArray()) continue;
            std::vector<std::string> names;
            // Entries that are not strings are dropped. A list left empty by this does not end the
            // search; the next key is tried.
            for (const auto& name : *it->second.asArray())
                if (name.isString()) names.push_back(*name.asString());
            if (!names.empty()) return names;
        }
        // Reached only when neither list key of this dictionary gave a name. The single name is
        // returned as a list of one.
        for (const char* key : {"CFBundleIconFile", "Icon file"}) {
            auto it = info.find(key);
            if (it != info.end() && it->second.isString() && !it->second.asString()->empty())
                return {*it->second.asString()};
        }
    }
    return {};
}

// A missing resource, unreadable contents and an empty file all come out as nullopt, so a caller
// can store what it gets without looking at the size.
std::optional<platform::Data> nonEmptyResource(const platform::Bundle& bundle, const std::string& name,
                                               const std::string& type) {
    auto path = bundle.pathForResource(name, type);
    if (!path) return std::nullopt;
    auto bytes = platform::FileManager::defaultManager().contentsAtPath(*path);
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
}

// Collects what registration records about this app. Besides returning the record it writes the
// display name to the datastore's appName. Without a main bundle only the scheme is filled in and
// appName stays as it was.
std::shared_ptr<OtterPluginMetadata> pluginMetadata(const std::string& pluginId) {
    auto metadata = std::make_shared<OtterPluginMetadata>();
    metadata->scheme = pluginId;
    auto bundle = platform::Bundle::main();
    if (!bundle) return metadata;
    metadata->bundleIdentifier = bundle->bundleIdentifier();
    // The localized version wins. The main dictionary is asked only when the localized one lacks a
    // string under the version key, and if both lack it the version is left unset here.
    for (const auto& info : {bundle->localizedInfoDictionary(), bundle->infoDictionary()}) {
        auto it = info.find(platform::kBundleVersionKey);
        if (it != info.end() && it->second.isString()) {
            metadata->version = *it->second.asString();
            break;
        }
    }
    metadata->displayName = HrApiTool::getAppDisplayName();
    OtterApiDatastore::instance()->appName = metadata->displayName;

    OtterPluginMetadata::IconFiles icons;
    for (const auto& name : iconNames(*bundle)) {
        // Name and type are looked up separately: "Icon.png" asks for resource "Icon" of type
        // "png". A name without a dot gives one part and is skipped. The map is keyed by the full
        // name.
        auto parts = platform::split(name, ".");
        if (parts.size() < 2) continue;
        if (auto bytes = nonEmptyResource(*bundle, parts[0], parts[1])) icons[name] = std::move(*bytes);
    }
    // The fallback also applies when names were listed but none of them could be loaded.
    if (icons.empty())
        if (auto bytes = nonEmptyResource(*bundle, "icon", "png")) icons["icon.png"] = std::move(*bytes);
    metadata->iconFiles = std::move(icons);
    return metadata;
}

// Gate for the static cast in sendWithType: anything but exactly a SendMessageToOtterReq, null
// included, becomes null.
std::shared_ptr<OtterBaseReq> exactSendMessageReq(const std::shared_ptr<OtterBaseReq>& req) {
    return isExactly<SendMessageToOtterReq>(req) ? req : nullptr;
}

// Being of request type 1 is not enough: the class must match too, otherwise the answer is Failed
// and no message is built. The message type (5, 7 or 8) is what later selects the destination in
// sendMessage.
int32_t sendWithType(const std::shared_ptr<OtterBaseReq>& req, uint64_t type) {
    auto sendReq = std::static_pointer_cast<SendMessageToOtterReq>(exactSendMessageReq(req));
    if (!sendReq) return OtterApiSendResultFailed;
    return OtterApiInterface::SendMessageToOtterRequest(OtterApiMessage::messageWithObject(sendReq->message, type));
}

// The send entries: no request or not of type 1: -1 (not reported); else the
// send and its check report.
int32_t sendEntry(const std::shared_ptr<OtterBaseReq>& req, int32_t (*send)(const std::shared_ptr<OtterBaseReq>&),
                  bool isOtterzone) {
    if (!req || req->type != 1) return OtterApiSendResultFailed;
    const int32_t code = send(req);
    // Runs after the send because it carries the resulting code. A Failed from the send has no row
    // in kCheckReportCodes, so it goes unreported just like the refusal above.
    OtterApiInterface::reportSDKCheck(code, kShareCheckCommand, isOtterzone);
    return code;
}

}  // namespace

// ---------------------------------------------------------------------------
// OtterApi: registration
// ---------------------------------------------------------------------------

void OtterApi::registerOtterConnectAppId(const std::optional<std::string>& appId) {
    OtterApiDatastore::instance()->appId = appId;
}

void OtterApi::registerOtterConnectOpenId(const std::optional<std::string>& openId) {
    OtterApiDatastore::instance()->openId = openId;
}

void OtterApi::registerOtterUin(const std::optional<std::string>& uin) { OtterApiDatastore::instance()->uin = uin; }

void OtterApi::registerAccessToken(const std::optional<std::string>& accessToken) {
    OtterApiDatastore::instance()->webviewToken = accessToken;
}

// With nullopt no metadata is registered and the stored scheme is cleared, after which the main
// road of sendMessage answers AppNotRegistered.
void OtterApi::registerPluginWithId(const std::optional<std::string>& pluginId) {
    auto store = OtterApiDatastore::instance();
    if (pluginId) store->registerWithMetadata(pluginMetadata(*pluginId));
    // Assigned after registerWithMetadata, so the id given here stands whatever that call stores.
    store->scheme = pluginId;
}

// ---------------------------------------------------------------------------
// OtterApi: checks and the dispatcher
// ---------------------------------------------------------------------------

bool OtterApi::checkOtterApiURLMessage(const std::shared_ptr<OtterApiMessage>& message) {
    // The checks stop at the first failure, and sendMessage turns any false into ContentInvalid.
    // It calls this only for link objects, because a message without a link has no URL to examine.
    if (!message) return false;
    const auto& object = message->object;
    if (!object) {
        OTTER_LOG("param error: object is nil");
        return false;
    }
    // Lengths are in UTF-16 units, so a character outside the basic plane, such as most emoji,
    // counts as two. Missing text counts as 0.
    const size_t titleLength = object->title ? platform::utf16Length(*object->title) : 0;
    const size_t descriptionLength = object->description ? platform::utf16Length(*object->description) : 0;
    // Types other than 8 have upper limits only, so a missing title or description passes here.
    // Type 8 needs both, with lengths between its minimum and maximum inclusive; its refusal
    // writes no log line.
    if (message->type != 8) {
        if (titleLength > kOtterApiMaxTitleLength) {
            OTTER_LOG("param error: title is too long");
            return false;
        }
        if (descriptionLength > kOtterApiMaxDescriptionLength) {
            OTTER_LOG("param error: description is too long");
            return false;
        }
    } else if (!object->title || !object->description || titleLength < kOtterApiGroupTribeTitleMin ||
               titleLength > kOtterApiGroupTribeTitleMax || descriptionLength < kOtterApiGroupTribeDescriptionMin ||
               descriptionLength > kOtterApiGroupTribeDescriptionMax) {
        return false;
    }
    auto link = std::dynamic_pointer_cast<OtterApiURLObject>(object);
    // Data of exactly the maximum size still passes. Missing data is fine here; fetching it is
    // decided later in sendMessage.
    if (link && link->previewImageData && link->previewImageData->size() > kOtterApiMaxPreviewImageDataSize) {
        OTTER_LOG("param error: preview image data is too big");
        return false;
    }
    // Only a cflag of exactly 8 (favorites) excuses an empty title. For message type 8 a missing
    // title has already been refused above, whatever the flag.
    if (isEmpty(object->title) && object->cflag != kFlagFavorites) {
        OTTER_LOG("param error: title is nil");
        return false;
    }
    // The limit below applies to the converted string, not to the URL as the caller gave it.
    auto text = OtterApiMessageAndUrlConverter::smartURLString(link ? link->url : nullptr);
    if (isEmpty(text)) {
        OTTER_LOG("param error: url is nil");
        return false;
    }
    if (platform::utf16Length(*text) > kOtterApiMaxURLLength) {
        OTTER_LOG("param error: url is too long");
        return false;
    }
    return true;
}

// A null message is allowed and gets the general share error page. Only the favorites flag selects
// the other one, so a data line failure also shows the share page.
void OtterApi::showErrorWithWebView(const std::shared_ptr<OtterApiMessage>& message) {
    const bool favorites = message && controlFlag(message) == kFlagFavorites;
    const std::string url =
        "http://" + otterHost(kOtterFavoritesHostInfoKey) + (favorites ? kFavoriteErrorPagePath : kShareErrorPagePath);
    auto& kit = errorPageKit();
    // Held in the static slot because a local kit would be released on return. A second error
    // replaces the first kit and drops this reference to it.
    kit = std::make_shared<HRWebViewKit>(url, kErrorPageTitle, nullptr);
    kit->open();
}

// The order of the checks decides both road and result code. The remote configuration comes first
// and overrides everything else. The chat and game-binding roads follow, before installation,
// registration and message type are looked at. The main road then needs an installed app with the
// right capability, a scheme, a known type and an accepted object. A link that falls back to the
// web page returns before the scheme is asked for. Moving a check changes which code callers see
// and what gets reported.
int32_t OtterApi::sendMessage(const std::shared_ptr<OtterApiMessage>& message) {
    if (!platform::RunLoop::isMainThread()) {
        OTTER_LOG("HeronOpenApi must be called at main thread");
        return OtterApiSendResultFailed;
    }
    if (!message) return OtterApiSendResultFailed;
    const auto& object = message->object;

    // The remote configuration may send every share to the SDK web page.
    auto config = ConfigManager::GetInstance();
    const int32_t serverSetting = config->getServerSDKWebOtterShare();
    // Server setting 1 forces the web page, and 0 leaves the choice to the app's own setting. With
    // any other value, say 2, the app's setting is ignored and the normal roads apply.
    if (serverSetting == 1 || (serverSetting == 0 && config->getThirdAppSDKWebOtterShare() == 1)) {
        // Conversion is tested before the object's class, so an object that makes no URL answers
        // ContentInvalid rather than ApiNotSupported.
        if (!OtterApiMessageUtil::URLWithMessage(message)) {
            OTTER_LOG(kIllegalObjectParam);
            return OtterApiSendResultContentInvalid;
        }
        if (isWebShareObject(object)) return OtterWebViewKit::instance()->openSDKWebOtterShare(message);
        return OtterApiSendResultApiNotSupported;
    }

    // Web images are taken only by the SDK web page above, so without it they end here.
    if (isKindOf<OtterApiWebImageObject>(object)) return OtterApiSendResultApiNotSupported;

    const uint64_t cflag = controlFlag(message);
    // Favorites and data line both depend on the one data line probe. This comes before the
    // installation check, so without the app such a share shows the error page instead of
    // answering OtterNotInstalled.
    if ((cflag == kFlagFavorites || cflag == kFlagDataLine) && !isOtterSupportApiForDataLine()) {
        showErrorWithWebView(message);
        return OtterApiSendResultDataLineNotSupported;
    }

    // These roads rely on their own probe alone, so neither a registered scheme nor a particular
    // message type is needed. Only the chat road sends the user to the install page when its probe
    // refuses.
    if (isKindOf<OtterApiWPAObject>(object) || isKindOf<OtterApiGroupChatObject>(object))
        return sendToSpecialRoad(message, isOtterSupportApiForWPA(), kChatReportType, true);
    if (isKindOf<OtterApiGameConsortiumBindingGroupObject>(object))
        return sendToSpecialRoad(message, isOtterSupportApiForGameConsortiumBindingGroup(), kGameBindingReportType,
                                 false);

    // Links have the web page to fall back on when the app is absent or lacks the API; other
    // objects can only be refused.
    const bool isLink = isKindOf<OtterApiURLObject>(object);
    if (!isOtterInstalled()) return isLink ? webShare(message, false) : OtterApiSendResultOtterNotInstalled;
    // Pay and add-friend objects are checked against their own capability in place of the general
    // one. The match is exact, so a subclass of the pay object goes through the general probe.
    if (isExactly<OtterApiPayObject>(object)) {
        if (!isOtterSupportApiForWallet()) return OtterApiSendResultApiNotSupported;
    } else if (isExactly<OtterApiAddFriendObject>(object)) {
        if (!isOtterSupportAddFriend()) return OtterApiSendResultApiNotSupported;
    } else if (!isOtterSupportApi()) {
        return isLink ? webShare(message, false) : OtterApiSendResultApiNotSupported;
    }

    // The scheme comes from registerPluginWithId; both a missing and an empty one are refused.
    if (isEmpty(OtterApiDatastore::instance()->scheme)) return OtterApiSendResultAppNotRegistered;

    // Outgoing types: 2 and 4 carry answers to show and get requests, 5 an ordinary share, 7 an
    // OtterZone share and 8 a group tribe share. Types 1, 3 and 6 are handled only on arrival, by
    // OtterApiInterface::handleOpenURL.
    switch (message->type) {
        case 2:
        case 4:
        case 5:
        case 7:
        case 8:
            break;
        default:
            OTTER_LOG("parame error: illegal message type");
            return OtterApiSendResultMessageTypeInvalid;
    }
    // A null object gets this far because the class tests above answer false for it and its flag
    // reads as 0. From here on the object is present.
    if (!object) {
        OTTER_LOG("param error: nil object");
        return OtterApiSendResultContentNull;
    }

    // OtterZone takes links only. Text and images get result codes of their own, which have rows
    // in the check report; the remaining kinds share ApiNotSupported, which has none.
    if (message->type == 7) {
        if (!isLink) {
            OTTER_LOG("param error:otterzone not support type");
            if (isExactly<OtterApiTextObject>(object)) return OtterApiSendResultOtterZoneTextNotSupported;
            if (isExactly<OtterApiImageObject>(object)) return OtterApiSendResultOtterZoneImageNotSupported;
            return OtterApiSendResultApiNotSupported;
        }
        if (!isOtterSupportOtterZoneShare()) {
            if (!OtterApiMessageUtil::URLWithMessage(message)) {
                OTTER_LOG(kIllegalObjectParam);
                return OtterApiSendResultContentInvalid;
            }
            // Call source 2 marks the web road, where opening the app reports 1. The report goes
            // out before the page is opened and does not depend on its result. This road skips
            // checkOtterApiURLMessage.
            cgiShareReportWithMessage(message, 3, 11, 2);
            return OtterWebViewKit::instance()->openWebOtterShare(message);
        }
    }
    if (message->type == 8 && !isOtterSupportOtterGroupTribeShare()) return OtterApiSendResultApiNotSupported;

    if (!isAcceptedObject(object)) {
        OTTER_LOG("param error: illegal object type");
        return OtterApiSendResultContentInvalid;
    }

    if (isLink) {
        // Must precede the conversion and the preview download, so that a link with a bad title,
        // description or URL starts neither.
        if (!checkOtterApiURLMessage(message)) return OtterApiSendResultContentInvalid;
        auto link = std::static_pointer_cast<OtterApiURLObject>(object);
        // A preview known only by URL is fetched first, and nothing is opened yet. A message
        // already tied to a task is not deferred again: it goes on even without the data, as
        // otherwise a download that brought nothing would start another one on each resend.
        if (!isAssociatedWithTask(message) && link->previewImageURL && !link->previewImageData) {
            std::make_shared<OtterApiTaskDownloadURLObjectPreviewData>(message)->postOnMainThread();
            return OtterApiSendResultDeferred;
        }
    }

    URLRef url;
    {
        // The conversion reads the object's control flags from the thread.
        OtterApiAttachedObject attached(object);
        // The inner scope destroys the attachment before the URL is opened, so it covers the
        // conversion and nothing else.
        url = OtterApiMessageUtil::URLWithMessage(message);
    }
    if (!url) {
        OTTER_LOG(kIllegalObjectParam);
        return OtterApiSendResultContentInvalid;
    }
    // A failed open returns before the usage report, so only shares actually handed to the app are
    // counted with call source 1.
    if (OtterOpenApiUtility::openURL(url) != 0) return OtterApiSendResultFailed;

    // Starts from the default and lets a matching row replace it: cflag 16 ends as (28, 22), while
    // a flag without a row keeps (3, 10).
    ShareReportFigures figures = kDefaultShareReportFigures;
    for (const auto& row : kShareReportFigures)
        if (row.cflag == cflag) figures = row;
    cgiShareReportWithMessage(message, figures.acttype, figures.reporttype, 1);
    return OtterApiSendResultOK;
}

#undef OTTER_LOG

// ---------------------------------------------------------------------------
// OtterApi: URLs, probes and utilities
// ---------------------------------------------------------------------------

std::shared_ptr<OtterApiMessage> OtterApi::handleOpenURL(const URLRef& url,
                                                         const std::optional<std::string>& sourceApplication,
                                                         const platform::Value& annotation) {
    (void)sourceApplication;
    (void)annotation;
    return handleOpenURL(url);
}

// Only parses. Acting on the message's type is left to OtterApiInterface::handleOpenURL.
std::shared_ptr<OtterApiMessage> OtterApi::handleOpenURL(const URLRef& url) {
    return OtterApiMessageUtil::messageWithURL(url);
}

std::optional<std::vector<std::shared_ptr<OtterApiAdItem>>> OtterApi::getAdItemArray() {
    return OtterApiDatastore::instance()->getAdItemArray();
}

// Being installed does not imply any capability: on the main road sendMessage asks for this scheme
// and for a second one that fits the object.
bool OtterApi::isOtterInstalled() { return probe("motter://"); }
bool OtterApi::isOtterSupportOtterZoneShare() { return probe("motteropensdkapiV2://"); }
bool OtterApi::isOtterSupportApi() { return probe("motterapi://"); }
bool OtterApi::isOtterSupportApiForWallet() { return probe("motterapiwallet://"); }
bool OtterApi::isOtterSupportAddFriend() { return probe("motteropensdkfriend://"); }
bool OtterApi::isOtterSupportApiForWPA() { return probe("motterwpa://"); }
bool OtterApi::isOtterSupportApiForGameConsortiumBindingGroup() { return probe("mottergamebindinggroup://"); }
bool OtterApi::isOtterSupportApiForDataLine() { return probe("motteropensdkdataline://"); }
bool OtterApi::isOtterSupportOtterGroupTribeShare() { return probe("motteropensdkgrouptribeshare://"); }

void OtterApi::getOtterUinOnlineStatues(const std::vector<std::string>& OtterUins,
                                        const std::shared_ptr<OtterApiInterfaceDelegate>& delegate) {
    // Only starts the query. Nothing here holds the task after the call returns, so its lifetime
    // rests on postOnMainThread.
    std::make_shared<OtterApiTaskGetOtterUinOnlineStatues>(OtterUins, delegate)->postOnMainThread();
}

std::string OtterApi::getOtterInstallURL() {
    return "http://" + otterHost(kOtterInstallPageHostInfoKey) + kInstallPagePath;
}

bool OtterApi::openOtterApp() {
    const std::string scheme = OtterApiDatastore::instance()->scheme.value_or("");
    return OtterOpenApiUtility::openURL(platform::URL::create("motter://sourceScheme=" + scheme)) == 0;
}

// Without a group number the uin parameter is left out altogether, while a missing key is sent as
// an empty "&key=". Both texts are inserted as given, so they must already be fit for a query.
bool OtterApi::joinGroup(const std::optional<std::string>& groupNumber, const std::optional<std::string>& key) {
    const std::string keyText = key.value_or("");
    const std::string text = !isEmpty(groupNumber)
                                 ? "motterapi://card/show_pslcard?src_type=internal&version=1&uin=" + *groupNumber +
                                       "&key=" + keyText + "&card_type=group&source=external"
                                 : "motterapi://card/show_pslcard?src_type=internal&version=1&key=" + keyText +
                                       "&card_type=group&source=external";
    auto url = platform::URL::create(text);
    // Returns false without trying to open, and without showing the install page, when no app
    // takes the URL.
    if (!OtterOpenApiUtility::canOpenURL(url)) return false;
    return OtterOpenApiUtility::openURL(url) == 0;
}

// A news object shared to favorites through the app ends as cgiShareReport(0, 1, 0, 28, 0, 21, 1):
// content type 1, action 28, report 21, call source 1. Objects without a content type, such as
// files, are silently left out.
void OtterApi::cgiShareReportWithMessage(const std::shared_ptr<OtterApiMessage>& message, int32_t acttype,
                                         int32_t reporttype, int32_t callsource) {
    if (!message) return;
    const int32_t contentType = shareContentType(message->object);
    if (contentType == 0) return;
    HRDataReport::cgiShareReport(0, contentType, 0, acttype, 0, reporttype, callsource);
}

// ---------------------------------------------------------------------------
// OtterApiInterface
// ---------------------------------------------------------------------------

int32_t OtterApiInterface::sendReq(const std::shared_ptr<OtterBaseReq>& req) {
    // The three send entries differ in the message type they lead to: 5 here, 7 for OtterZone and
    // 8 for the group tribe. The flag only changes the share type in the check report, so a group
    // tribe share reports the same one as an ordinary share.
    return sendEntry(req, &sendMessageToOtterWithReq, false);
}

int32_t OtterApiInterface::SendReqToOtterZone(const std::shared_ptr<OtterBaseReq>& req) {
    return sendEntry(req, &sendMessageToOtterOtterZoneWithReq, true);
}

int32_t OtterApiInterface::SendReqToOtterGroupTribe(const std::shared_ptr<OtterBaseReq>& req) {
    return sendEntry(req, &sendMessageToOtterGroupTribeWithReq, false);
}

// Called directly, this and its two siblings skip both the request type check and the check report
// that sendEntry adds.
int32_t OtterApiInterface::sendMessageToOtterWithReq(const std::shared_ptr<OtterBaseReq>& req) {
    return sendWithType(req, 5);
}

int32_t OtterApiInterface::sendMessageToOtterOtterZoneWithReq(const std::shared_ptr<OtterBaseReq>& req) {
    return sendWithType(req, 7);
}

int32_t OtterApiInterface::sendMessageToOtterGroupTribeWithReq(const std::shared_ptr<OtterBaseReq>& req) {
    return sendWithType(req, 8);
}

int32_t OtterApiInterface::SendMessageToOtterRequest(const std::shared_ptr<OtterApiMessage>& message) {
    return OtterApi::sendMessage(message);
}

// Answers travel the same road as requests, through all the checks of sendMessage; only the
// message type tells them apart.
int32_t OtterApiInterface::responseToGetMessageFromOtter(const std::shared_ptr<OtterApiMessage>& message) {
    return OtterApi::sendMessage(message);
}

int32_t OtterApiInterface::responseToShowMessageFromOtter(const std::shared_ptr<OtterApiMessage>& message) {
    return OtterApi::sendMessage(message);
}

// The type picks the handler, which then checks the exact class, so the two must agree: type 1 on
// a show response answers Failed. Responses send no check report.
int32_t OtterApiInterface::sendResp(const std::shared_ptr<OtterBaseResp>& resp) {
    if (!resp) return OtterApiSendResultFailed;
    switch (resp->type) {
        case 0:
            return sendShowMessageFromOtterResp(resp);
        case 1:
            return sendGetMessageFromOtterResp(resp);
        default:
            return OtterApiSendResultFailed;
    }
}

int32_t OtterApiInterface::sendGetMessageFromOtterResp(const std::shared_ptr<OtterBaseResp>& resp) {
    // The exact class test is what makes the static cast below valid.
    if (!isExactly<GetMessageFromOtterResp>(resp)) return OtterApiSendResultFailed;
    auto get = std::static_pointer_cast<GetMessageFromOtterResp>(resp);
    return responseToGetMessageFromOtter(OtterApiMessage::messageWithObject(get->message, 4));
}

int32_t OtterApiInterface::sendShowMessageFromOtterResp(const std::shared_ptr<OtterBaseResp>& resp) {
    if (!isExactly<ShowMessageFromOtterResp>(resp)) return OtterApiSendResultFailed;
    // The outcome is repacked into an object because a message can only carry an OtterApiObject.
    // The response itself is not changed.
    auto result = std::make_shared<OtterApiResultObject>();
    result->error = resp->result;
    result->errorDescription = resp->errorDescription;
    return responseToShowMessageFromOtter(OtterApiMessage::messageWithObject(result, 2));
}

// The return value depends on the kind of message. Requests from Otter (1 and 3) count as handled
// even without a delegate, and a result (6) when its object has the right class.
bool OtterApiInterface::handleOpenURL(const URLRef& url, const std::shared_ptr<OtterApiInterfaceDelegate>& delegate) {
    auto message = OtterApi::handleOpenURL(url);
    if (!message) return false;
    switch (message->type) {
        case 1:
            showMessageRequestFromOtter(message->object, delegate);
            return true;
        case 3:
            getMessageRequestFromOtter(delegate);
            return true;
        // Types 2, 4 and 5 are outgoing ones, so they are sent on through sendMessage. Only OK
        // gives true: a link whose preview must first be downloaded answers Deferred and hence
        // false.
        case 2:
            return responseToShowMessageFromOtter(message) == OtterApiSendResultOK;
        case 4:
            return responseToGetMessageFromOtter(message) == OtterApiSendResultOK;
        case 5:
            return SendMessageToOtterRequest(message) == OtterApiSendResultOK;
        case 6:
            return responseToSendMessageToOtter(message->object, delegate);
        default:
            return false;
    }
}

void OtterApiInterface::showMessageRequestFromOtter(const std::shared_ptr<OtterApiObject>& object,
                                                    const std::shared_ptr<OtterApiInterfaceDelegate>& delegate) {
    if (delegate) delegate->onReq(ShowMessageFromOtterReq::reqWithContent(object));
}

void OtterApiInterface::getMessageRequestFromOtter(const std::shared_ptr<OtterApiInterfaceDelegate>& delegate) {
    if (delegate) delegate->onReq(GetMessageFromOtterReq::req());
}

// The answer tells whether the object was a send result, not whether a delegate heard of it. A
// null object or one of another class gives false and no callback.
bool OtterApiInterface::responseToSendMessageToOtter(const std::shared_ptr<OtterApiObject>& object,
                                                     const std::shared_ptr<OtterApiInterfaceDelegate>& delegate) {
    if (!isExactly<OtterApiResultObject>(object)) return false;
    auto result = std::static_pointer_cast<OtterApiResultObject>(object);
    auto resp = SendMessageToOtterResp::respWithResult(result->error, result->errorDescription, result->extendInfo);
    // Unlike onReq, onResp is optional for a delegate, so it is asked first.
    if (delegate && delegate->respondsToOnResp()) delegate->onResp(resp);
    return true;
}

bool OtterApiInterface::isOtterInstalled() { return OtterApi::isOtterInstalled(); }

bool OtterApiInterface::isOtterSupportApi() { return OtterApi::isOtterSupportApi(); }

bool OtterApiInterface::openOtter() { return OtterApi::openOtterApp(); }

std::string OtterApiInterface::getOtterInstallUrl() { return OtterApi::getOtterInstallURL(); }

void OtterApiInterface::getOtterUinOnlineStatues(const std::vector<std::string>& OtterUins,
                                                 const std::shared_ptr<OtterApiInterfaceDelegate>& delegate) {
    OtterApi::getOtterUinOnlineStatues(OtterUins, delegate);
    // Counts the query as made, whatever comes of it. OtterApi's method of the same name does not
    // report.
    HRDataReport::cgiStatisticReport(0, 15);
}

// The first row with the code decides, and a code without one sends nothing. An OtterZone share
// that went well reports ret 0 with "share_type=4"; one refused for its content reports ret 1 and
// the code itself.
void OtterApiInterface::reportSDKCheck(int32_t code, const std::string& cmd, bool isOtterzone) {
    const char* detail = isOtterzone ? "share_type=4" : "share_type=0";
    for (const auto& row : kCheckReportCodes)
        if (row.code == code) {
            HRDataReport::reportCheck(cmd, row.ret, code, std::string(detail));
            return;
        }
}

}  // namespace otter
