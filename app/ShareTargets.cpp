/*
 * Sends a page's link, texts and thumbnail to Pigeon, Otter or Finch, or copies the link, and
 * lists these choices in the table that shareGroups returns. Each table group pairs a readiness
 * check with its share functions, which all take the same ShareContent and ShareContext. The three
 * app targets mark their link through linkWithWay so that it tells which way it was shared. Pigeon
 * and Finch download the thumbnail synchronously, so sharing to them blocks the calling thread
 * meanwhile; Otter is handed the picture's URL instead.
 */
#include "app/ShareTargets.h"

#include "FinchSDK/FinchSDK.h"
#include "OtterApi/OtterApi.h"
#include "OtterApi/OtterApiObject.h"
#include "app/AppDelegate.h"
#include "pigeon/PGApi.h"
#include "platform/core/Log.h"
#include "platform/core/URL.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Bundle.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/Alert.h"

using namespace platform;

using namespace pigeon;
using namespace otter;
using namespace finch;

namespace tovaran {

// --- Pigeon -------------------------------------------------------------------------------------

namespace {

// Scene 0 goes to friends and 1 to moments, while way only marks the link. The two are separate
// numberings, and callers must pass a matching pair.
void shareToPigeon(const ShareContent& content, int32_t scene, int32_t way) {
    log(scene == 0 ? "share to Pigeon friends" : "share to Pigeon moments");
    auto delegate = AppDelegate::shared();
    if (!delegate) return;
    // The scene goes through the delegate: changeScene has to run first, because the send below
    // reads _scene back from it. Without a delegate nothing is sent.
    delegate->changeScene(scene);
    PigeonShare::sendLinkContent(content.title, content.description, linkWithWay(content.link, way),
                                 content.imageLink, delegate->_scene);
}

}  // namespace

// Being installed isn't enough: the installed app must also support the API, or the group counts
// as not ready.
bool PigeonShare::isAppReady() { return PGApi::isPGAppInstalled() && PGApi::isPGAppSupportApi(); }

void PigeonShare::shareToFriends(const ShareContent& content, const ShareContext&) {
    shareToPigeon(content, 0, kWayPigeonFriends);
}

void PigeonShare::shareToMoments(const ShareContent& content, const ShareContext&) {
    shareToPigeon(content, 1, kWayPigeonTimeline);
}

void PigeonShare::sendLinkContent(const std::string& title, const std::string& description,
                                  const std::string& pageurl, const std::string& imgurl, int32_t scene) {
    auto message = PGMediaMessage::message();
    message->title = title;
    message->description = description;
    // A picture that can't be fetched or decoded is no reason to stop: the message goes out with
    // its title, description and link.
    if (auto thumb = shareThumbnail(imgurl)) {
        // Pigeon refuses a message whose thumbnail is too large, so the share
        // goes without one rather than not at all.
        message->thumbData = thumbDataWithImage(thumb);
        if (!message->thumbData) log("share thumbnail too large even at the lowest quality: left out");
    }
    auto webpage = PGWebpageObject::object();
    webpage->webpageUrl = pageurl;
    message->mediaObject = webpage;

    auto req = std::make_shared<SendMessageToPGReq>();
    req->bText = false;
    req->message = message;
    req->scene = scene;
    PGApi::sendReq(req);
}

// --- Otter --------------------------------------------------------------------------------------

namespace {

void shareToOtter(const ShareContent& content, bool otterZone) {
    auto news = OtterApiNewsObject::objectWithURL(
        URL::create(linkWithWay(content.link, otterZone ? kWayOtterZone : kWayOtterFriends)), content.title,
        content.description, URL::create(content.imageLink));
    auto req = SendMessageToOtterReq::reqWithContent(news);
    // The result of the call is handled at once, for friends and zone alike, so a failed hand-over
    // shows an alert.
    OtterShare::handleSendResult(otterZone ? OtterApiInterface::SendReqToOtterZone(req)
                                           : OtterApiInterface::sendReq(req));
}

}  // namespace

bool OtterShare::isAppReady() { return OtterApiInterface::isOtterInstalled(); }

void OtterShare::shareToFriends(const ShareContent& content, const ShareContext&) { shareToOtter(content, false); }

void OtterShare::shareToZone(const ShareContent& content, const ShareContext&) { shareToOtter(content, true); }

// Maps a send result to the text for the user. Three codes about the message's type or content
// share one text, and a code not listed gives none, which handleSendResult takes as nothing to
// show. A new failure code therefore stays silent until it gets a case here.
std::optional<std::string> OtterShare::sendResultMessage(int32_t result) {
    switch (result) {
        case OtterApiSendResultFailed: return "发送失败";
        case OtterApiSendResultOtterNotInstalled: return "未安装手Otter";
        case OtterApiSendResultApiNotSupported: return "API接口不支持";
        case OtterApiSendResultMessageTypeInvalid:
        case OtterApiSendResultContentNull:
        case OtterApiSendResultContentInvalid: return "发送参数错误";
        case OtterApiSendResultAppNotRegistered: return "App未注册";
        default: return std::nullopt;
    }
}

void OtterShare::handleSendResult(int32_t result) {
    auto message = sendResultMessage(result);
    if (!message) return;
    auto alert = std::make_shared<AlertView>("Error", *message, nullptr, "取消");
    alert->show();
}

// --- Finch --------------------------------------------------------------------------------------

bool FinchShare::isAppReady() { return FinchSDK::isFinchAppInstalled(); }

void FinchShare::share(const ShareContent& content, const ShareContext&) {
    // The authorisation request travels inside the message request below and isn't sent by itself.
    auto authRequest = FNAuthorizeRequest::request();
    authRequest->redirectURI = kFinchRedirectURI;
    authRequest->scope = "all";

    // Built once, because the web page and the user info further down must carry the same marked
    // link.
    const std::string link = linkWithWay(content.link, kWayFinch);
    auto message = FNMessageObject::message();
    auto webpage = FNWebpageObject::object();
    webpage->objectID = "identifier1";
    webpage->title = localizedString(content.title);
    // Taken as it stands: a "%" in the page's text stays a "%".
    webpage->description = localizedString(content.description);
    webpage->webpageUrl = link;
    webpage->thumbnailData = thumbnailData(shareThumbnail(content.imageLink));
    message->mediaObject = webpage;

    // Unlike the Pigeon share, this one goes on without a delegate, just with no token.
    auto delegate = AppDelegate::shared();
    auto request = FNSendMessageToFinchRequest::requestWithMessage(message, authRequest,
                                                                   delegate ? delegate->fntoken : std::nullopt);
    Value::Dictionary userInfo;
    userInfo["ShareMessageFrom"] = Value("tovaranseller");
    userInfo["Other_Info_1"] = Value(link);
    userInfo["Other_Info_2"] = Value(Value::Array{Value("obj1"), Value("obj2")});
    Value::Dictionary info3;
    info3["key1"] = Value("obj1");
    info3["key2"] = Value("obj2");
    userInfo["Other_Info_3"] = Value(info3);
    request->setUserInfo(userInfo);
    FinchSDK::sendRequest(request);
}

// Prefers the PNG and turns to JPEG when there is no PNG or it is over kFinchThumbDataLimit. A PNG
// of exactly the limit is still used. The same limit is passed on, so whichever form is returned
// fits it.
std::optional<Data> FinchShare::thumbnailData(const std::shared_ptr<Image>& thumb) {
    if (!thumb) return std::nullopt;
    // Finch refuses a message whose thumbnail is too large, so a picture
    // whose PNG is goes as a JPEG small enough, or without a thumbnail.
    if (auto png = PNGRepresentation(thumb); png && png->size() <= kFinchThumbDataLimit) return png;
    return thumbDataWithImage(thumb, kFinchThumbDataLimit);
}

// --- Copy link ----------------------------------------------------------------------------------

void CopyLinkShare::share(const ShareContent& content, const ShareContext& context) {
    // The link is copied as it stands, without the way parameter the other targets add. The toast
    // is optional and the copy doesn't depend on it.
    Pasteboard::general()->setString(content.link);
    if (context.showToast) context.showToast("复制成功");
}

// --- The panel's table --------------------------------------------------------------------------

namespace {

// Readiness check for copying a link, which needs no other app. It gives that group a function to
// call like the others, next to its null probe.
bool always() { return true; }

}  // namespace

// Built on the first call and then shared, so the returned reference stays valid until the process
// ends. Groups and their entries keep the order written here.
const std::vector<ShareGroup>& shareGroups() {
    // Never destroyed, like every table of the process's lifetime.
    static const auto& groups = *new std::vector<ShareGroup>{
        {PigeonShare::kProbe,
         PigeonShare::isAppReady,
         {{"鸽信好友", "share_platform_pigeon", PigeonShare::shareToFriends},
          {"鸽友圈", "share_platform_pigeontimeline", PigeonShare::shareToMoments}}},
        {OtterShare::kProbe,
         OtterShare::isAppReady,
         {{"Otter好友", "share_platform_otterfriends", OtterShare::shareToFriends},
          {"Otter空间", "share_platform_otterzone", OtterShare::shareToZone}}},
        {FinchShare::kProbe, FinchShare::isAppReady, {{"鸟舍雀博", "share_platform_finch", FinchShare::share}}},
        {nullptr, always, {{"复制链接", "share_platform_copy", CopyLinkShare::share}}},
    };
    return groups;
}

// --- Shared by the units ------------------------------------------------------------------------

std::string linkWithWay(const std::string& link, int32_t way) {
    // Looks for a "?" to choose the joining sign: with way 3, "page" becomes "page?way=3" and
    // "page?id=7" becomes "page?id=7&way=3".
    return link + (link.find('?') == std::string::npos ? "?way=" : "&way=") + std::to_string(way);
}

std::shared_ptr<Image> thumbImageWithImage(const std::shared_ptr<Image>& image, Size limitSize) {
    if (!image) return nullptr;
    const Size size = image->size();
    // A picture that already fits is returned itself, not a copy, and is never enlarged.
    if (size.width <= limitSize.width && size.height <= limitSize.height) return image;
    Size fitted;
    // The side that exceeds its limit by the larger factor sets the scale, which keeps the
    // proportions and both sides within the limit. With a limit of 100 × 100, a 200 × 50 picture
    // has ratio 4 > 1 and becomes 100 × 25; a 50 × 200 one has 0.25 and becomes 25 × 100.
    if (size.width / size.height > limitSize.width / limitSize.height)
        fitted = {limitSize.width, size.height * limitSize.width / size.width};
    else
        fitted = {size.width * limitSize.height / size.height, limitSize.height};
    // Not opaque, so transparent areas survive, and at scale 1 so that the fitted size is also the
    // size in pixels. Each successful begin needs the endImageContext below.
    if (!beginImageContextWithOptions(fitted, false, 1.0)) return nullptr;
    image->drawInRect({0, 0, fitted.width, fitted.height});
    auto thumb = imageFromCurrentImageContext();
    endImageContext();
    return thumb;
}

// Gives nullptr for a text that isn't a URL, for a failed download and for data that yields no
// image, so callers have one case to handle. The download blocks, and nothing is cached here: each
// share asks again.
std::shared_ptr<Image> shareThumbnail(const std::string& imageURL) {
    auto url = URL::create(imageURL);
    if (!url) return nullptr;
    auto data = URLConnection::sendSynchronousRequest(URLRequest(url));
    if (!data) return nullptr;
    return thumbImageWithImage(Image::imageWithData(*data), {kShareThumbSide, kShareThumbSide});
}

// Tries JPEG qualities from 1.0 down to 0.0 in steps of 0.1 and returns the first result within
// maximumBytes, which is the best quality tried that fits. The picture is encoded again at each
// step, up to eleven times, and its pixel size never changes, so a large picture can fail at every
// quality and give none.
std::optional<Data> thumbDataWithImage(const std::shared_ptr<const Image>& image, size_t maximumBytes) {
    if (!image) return std::nullopt;
    // Counting in whole steps makes the last quality exactly 0; repeatedly subtracting 0.1 would
    // gather rounding errors.
    for (int step = 10; step >= 0; --step) {
        auto data = JPEGRepresentation(image, step / 10.0);
        // An image that can't be encoded ends the search at once instead of trying lower
        // qualities.
        if (!data) return std::nullopt;
        if (data->size() <= maximumBytes) return data;
    }
    return std::nullopt;
}

}  // namespace tovaran
