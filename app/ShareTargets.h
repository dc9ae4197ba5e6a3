// The share panel's targets, one unit per sharing platform: Pigeon (friends
// and moments), Otter (friends and Otter Zone), Finch, and copy link.
//
// A page's "share" command leaves its values on the page's web view; the
// panel over the page (CommonWebviewController::share) offers, in the order
// of shareGroups(), the targets of each platform whose app is on the device
// and takes the SDK's messages, or whose probe function the page answers
// with the text "1" (a page without the function is offered nothing more),
// and "copy link" always. A tap reads the values as they are then
// (ShareContent) and sends them; each target's link carries the target's
// "way" (linkWithWay), except the copied link.
//
// Pictures: a share's picture is downloaded synchronously and fitted into
// kShareThumbSide x kShareThumbSide; the SDKs refuse a message whose
// thumbnail is too large, so it goes as the best JPEG quality that fits (the
// Finch one as PNG while that fits), or the share goes without one.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"

namespace tovaran {

// The share targets' "way" values, appended to the shared link.
inline constexpr int32_t kWayPigeonFriends = 1;
inline constexpr int32_t kWayPigeonTimeline = 2;
inline constexpr int32_t kWayOtterFriends = 3;
inline constexpr int32_t kWayOtterZone = 4;
inline constexpr int32_t kWayFinch = 5;

// The side of the share thumbnails' limit, in points.
inline constexpr double kShareThumbSide = 100;
// The largest thumbnail a Pigeon message may carry, in bytes.
inline constexpr size_t kPigeonThumbDataLimit = 32768;
// The largest thumbnail a Finch media object may carry, in bytes.
inline constexpr size_t kFinchThumbDataLimit = 32768;
// The client's registered Finch sign-in redirect address.
inline constexpr const char* kFinchRedirectURI = "https://api.finch.example/oauth2/default.html";

// What a target shares: the values of the page's last "share" command.
struct ShareContent {
    std::string title;
    std::string description;
    std::string link;       // "http://" + the page's link
    std::string imageLink;  // "http://" + the page's picture link
};

// What a target may use of the page it was offered on.
struct ShareContext {
    // Shows a toast over the page.
    std::function<void(const std::string& text)> showToast;
};

// --- The units -----------------------------------------------------------------------------------

// Pigeon: a web-page message in a friend's chat (scene 0) or moments (1),
// through the Pigeon SDK. The scene is kept as the application delegate's.
class PigeonShare {
public:
    static constexpr const char* kProbe = "shouldDisplayPigeon";
    // The Pigeon app is on the device and takes the SDK's messages.
    static bool isAppReady();
    static void shareToFriends(const ShareContent& content, const ShareContext& context);
    static void shareToMoments(const ShareContent& content, const ShareContext& context);
    // Sends a link share in the scene: a web-page message with the title,
    // the description and a thumbnail of the picture at imgurl (without one
    // when it can't be had or made small enough).
    static void sendLinkContent(const std::string& title, const std::string& description, const std::string& pageurl,
                                const std::string& imgurl, int32_t scene);
};

// Otter: a news message to Otter friends or Otter Zone, through the Otter
// SDK; a result other than success is shown as an "Error" alert.
class OtterShare {
public:
    static constexpr const char* kProbe = "shouldDisplayOtter";
    static bool isAppReady();
    static void shareToFriends(const ShareContent& content, const ShareContext& context);
    static void shareToZone(const ShareContent& content, const ShareContext& context);
    // Tells the user why a share failed; nothing for success and for
    // results it doesn't know.
    static void handleSendResult(int32_t result);
    // The message handleSendResult shows for a result; nullopt for none.
    static std::optional<std::string> sendResultMessage(int32_t result);
};

// Finch: a web-page message through the Finch SDK, with the sign-in request
// it needs and the Finch token the client holds (AppDelegate::fntoken).
class FinchShare {
public:
    static constexpr const char* kProbe = "shouldDisplayFinch";
    static bool isAppReady();
    static void share(const ShareContent& content, const ShareContext& context);
    // The thumbnail's bytes: the PNG encoding, or a JPEG one when the PNG is
    // too large for Finch (the best quality that fits); nullopt when nothing
    // fits or without a thumbnail.
    static std::optional<platform::Data> thumbnailData(const std::shared_ptr<platform::Image>& thumb);
};

// Copy link: the link, without a way, on the general pasteboard, and a toast.
class CopyLinkShare {
public:
    static void share(const ShareContent& content, const ShareContext& context);
};

// --- The panel's table ---------------------------------------------------------------------------

// One widget of the panel: its label, its picture (in the bundle) and what a
// tap does.
struct ShareTarget {
    const char* label;
    const char* imageName;
    void (*send)(const ShareContent& content, const ShareContext& context);
};

// The targets offered together.
struct ShareGroup {
    // The page function asked when the app isn't ready; nullptr for a group
    // always offered.
    const char* probe;
    bool (*isAppReady)();
    std::vector<ShareTarget> targets;
};

// Pigeon, Otter, Finch, copy link: the panel's groups in order.
const std::vector<ShareGroup>& shareGroups();

// --- Shared by the units -------------------------------------------------------------------------

// The link with the target's "way" appended ("?way=N", or "&way=N" when the
// link holds a "?").
std::string linkWithWay(const std::string& link, int32_t way);
// The image fitted into the limit, keeping its proportions (the image itself
// when it fits); nullptr without an image.
std::shared_ptr<platform::Image> thumbImageWithImage(const std::shared_ptr<platform::Image>& image,
                                                     platform::Size limitSize);
// A share's picture, downloaded synchronously and fitted into
// kShareThumbSide x kShareThumbSide; nullptr when it can't be had.
std::shared_ptr<platform::Image> shareThumbnail(const std::string& imageURL);
// The thumbnail's JPEG encoding at the best quality (1.0, then down in steps
// of 0.1) that keeps it within maximumBytes; nullopt when even the lowest
// doesn't, or without an image.
std::optional<platform::Data> thumbDataWithImage(const std::shared_ptr<const platform::Image>& image,
                                                 size_t maximumBytes = kPigeonThumbDataLimit);

}  // namespace tovaran
