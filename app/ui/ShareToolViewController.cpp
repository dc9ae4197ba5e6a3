#include "app/ui/ShareToolViewController.h"

#include <vector>

#include "app/ShareTargets.h"
#include "pigeon/PGApi.h"
#include "platform/core/Log.h"
#include "platform/core/URL.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/View.h"

using namespace platform;
using namespace pigeon;

namespace tovaran {

namespace {

// The picture at the address, fitted for the thumbnail; nullptr when it
// can't be downloaded or decoded.
std::shared_ptr<Image> downloadThumbnail(const std::string& address) {
    auto url = URL::create(address);
    if (!url) return nullptr;
    auto data = URLConnection::sendSynchronousRequest(URLRequest(url));
    if (!data) return nullptr;
    return ShareToolViewController::thumbImageWithImage(Image::imageWithData(*data),
                                                        {kShareToolThumbSide, kShareToolThumbSide});
}

}  // namespace

void ShareToolViewController::viewDidLoad() { view()->setFrame(Screen::mainScreen()->bounds()); }

void ShareToolViewController::initWithTitle(const std::string& title, const std::string& detailInfo_,
                                            const std::shared_ptr<Image>& image, const std::string& imageUrl,
                                            const std::string& pageUrl) {
    shareTitle = title;
    detailInfo = detailInfo_;
    shareImage = image;
    shareImageURL = imageUrl;
    sharePageURL = pageUrl;
    auto sheet = std::make_shared<ActionSheet>(
        "", std::static_pointer_cast<ShareToolViewController>(shared_from_this()), "取消", std::nullopt,
        std::vector<std::string>{"通过鸽信好友分享", "通过鸽信鸽友圈分享"});
    sheet->showInView(view());
}

void ShareToolViewController::clickedButtonAtIndex(ActionSheet&, int64_t buttonIndex) {
    if (buttonIndex == 0) shareInformationWithType(0);
    if (buttonIndex == 1) shareInformationWithType(1);
}

void ShareToolViewController::shareInformationWithType(int32_t type) {
    if (type != 0 && type != 1) return;
    auto webpage = PGWebpageObject::object();
    webpage->webpageUrl = sharePageURL;
    auto message = PGMediaMessage::message();
    message->title = shareTitle;
    message->description = detailInfo;
    message->mediaObject = webpage;
    if (auto thumb = downloadThumbnail(shareImageURL)) {
        // At quality 1.0 a 150-point thumbnail can pass Pigeon's limit, and
        // Pigeon then refuses the whole message.
        message->thumbData = thumbDataWithImage(thumb, kPigeonThumbDataLimit);
        if (!message->thumbData) log("share tool: thumbnail too large even at the lowest quality: left out");
    }
    auto req = std::make_shared<SendMessageToPGReq>();
    req->scene = type;
    req->bText = false;
    req->message = message;
    PGApi::sendReq(req);
    shareHasDone();
}

std::shared_ptr<Image> ShareToolViewController::thumbImageWithImage(const std::shared_ptr<Image>& image,
                                                                    Size limitSize) {
    // The same fitting as the share panel's thumbnails.
    return tovaran::thumbImageWithImage(image, limitSize);
}

void ShareToolViewController::shareHasDone() {
    shareImage = nullptr;
    shareTitle.clear();
    shareImageURL.clear();
    detailInfo.clear();
    if (auto shown = viewIfLoaded()) shown->removeFromSuperview();
    removeFromParentViewController();
}

}  // namespace tovaran
