// A small full-screen controller that offers a page for sharing to Pigeon
// friends or Pigeon moments through an action sheet and sends the chosen
// share through the Pigeon SDK. Nothing in the client creates it: the share
// panel over the pages (app/ShareTargets.h) does this work in the live road.
//
// The message: a web page (the page address) with the title and the
// description, and a thumbnail of the picture at the image address fitted
// into kShareToolThumbSide x kShareToolThumbSide. The picture is downloaded
// synchronously on the calling thread. Pigeon refuses a message whose
// thumbnail is over its limit, so the thumbnail goes as the best JPEG
// quality that fits it (thumbDataWithImage); a picture that can't be had,
// decoded or made small enough leaves the message without one, and the
// message is sent all the same.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ViewController.h"

namespace tovaran {

// The side of the thumbnail's limit, in points.
inline constexpr double kShareToolThumbSide = 150;

// The share tool's delegate: declares no operations.
class ShareToolViewControllerDelegate {
public:
    virtual ~ShareToolViewControllerDelegate() = default;
};

class ShareToolViewController : public platform::ViewController, public platform::ActionSheetDelegate {
public:
    ShareToolViewController() = default;

    std::string shareTitle;
    // The share's description.
    std::string detailInfo;
    // Kept, not sent.
    std::shared_ptr<platform::Image> shareImage;
    // The thumbnail picture's address.
    std::string shareImageURL;
    // The shared page's address.
    std::string sharePageURL;
    // Not retained.
    std::weak_ptr<ShareToolViewControllerDelegate> delegate;

    // The view takes the main screen's bounds.
    void viewDidLoad() override;

    // Stores the values and shows, in this controller's view, a sheet with
    // "通过鸽信好友分享" (0), "通过鸽信鸽友圈分享" (1) and cancel "取消" (2).
    void initWithTitle(const std::string& title, const std::string& detailInfo,
                       const std::shared_ptr<platform::Image>& image, const std::string& imageUrl,
                       const std::string& pageUrl);

    // 0 shares to friends, 1 to moments; the cancel button does nothing.
    void clickedButtonAtIndex(platform::ActionSheet& actionSheet, int64_t buttonIndex) override;

    // Sends the share: 0 friends, 1 moments; other values do nothing. Then
    // shareHasDone.
    void shareInformationWithType(int32_t type);

    // The image fitted into the limit with its proportions kept (the image
    // itself when it fits), drawn at one pixel per point, so a fractional
    // side rounds out to the next whole pixel; nullptr without an image.
    static std::shared_ptr<platform::Image> thumbImageWithImage(const std::shared_ptr<platform::Image>& image,
                                                                platform::Size limitSize);

    // Clears the image, the title, the image address and the description
    // (the page address stays), and takes the view and the controller out of
    // their parents.
    void shareHasDone();
};

}  // namespace tovaran
