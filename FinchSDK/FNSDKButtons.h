// The ready-made buttons a host application can place in its screens: the
// follow button (FNSDKRelationshipButton), which shows whether the signed-in
// user follows a Finch account and opens Finch's follow page when tapped, and
// the comment button (FNSDKCommentButton), which opens Finch's hot-comments
// page for a keyword and a link. Both show their page in the SDK's browsing
// page (FNSDKNormalWebViewController), as the root of a new navigation
// controller presented (animated) over the key window's root screen, and
// report the page's result to the closure given at creation (when one was):
// success is "the result has no "error" entry".
//
// The pages (plain http on the host of kFinchWidgetHostInfoKey, FinchHosts.h):
//   follow    "/relationship/followsdk.php"           {"access_token", "fuid"}
//   comments  "/distribution/socail_comments_sdk.php" {"access_token", "q", "url", "category"}
// (a parameter without a value is left out).
//
// Ownership: a button does not own the page it presented (webVC is weak) and
// the page does not own the button (its delegate is weak), so either may go
// first; a result of a page whose button went reaches nobody. The follow
// button's relationship check holds the button weakly too: an answer that
// comes after the button went touches nothing.
//
// Main thread only; the buttons are held by std::shared_ptr (as every view)
// so that a tap can make the button its page's delegate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FinchSDK/FNSDKNormalWebViewController.h"
#include "platform/core/Value.h"
#include "platform/ui/Controls.h"

namespace finch {

// The texts and images of the buttons and their pages.
inline constexpr const char* kFNSDKFollowTitle = "关注";
inline constexpr const char* kFNSDKFollowedTitle = "已关注";
inline constexpr const char* kFNSDKFollowPageTitle = "雀博关注";
inline constexpr const char* kFNSDKCommentTitle = "雀博热评";
inline constexpr const char* kFNSDKFollowPagePath = "/relationship/followsdk.php";
inline constexpr const char* kFNSDKCommentPagePath = "/distribution/socail_comments_sdk.php";
inline constexpr const char* kFNSDKButtonBackgroundImageName = "FinchSDK.bundle/images/common_button_white.png";
inline constexpr const char* kFNSDKButtonBackgroundHighlightedImageName =
    "FinchSDK.bundle/images/common_button_white_highlighted.png";
inline constexpr const char* kFNSDKFollowIconName = "FinchSDK.bundle/images/timeline_relationship_icon_addattention.png";
inline constexpr const char* kFNSDKFollowedIconName = "FinchSDK.bundle/images/timeline_relationship_icon_attention.png";
inline constexpr const char* kFNSDKCommentIconName = "FinchSDK.bundle/images/sdk_finch_logo.png";

// The relationship values of the follow button.
inline constexpr uint64_t kFNSDKRelationshipFollowing = 0;
inline constexpr uint64_t kFNSDKRelationshipNotFollowing = 1;

// A button that routes its taps (touch-up-inside) to didPressButton.
class FNSDKBasicButton : public platform::Button {
public:
    explicit FNSDKBasicButton(const platform::Rect& frame = {});
    // Does nothing here; the buttons below call it first.
    virtual void didPressButton(platform::Control& sender);
};

class FNSDKRelationshipButton : public FNSDKBasicButton, public FNSDKNormalWebRequestDelegate {
public:
    // The button, whether the page's result has no "error" entry, the result.
    using CompletionHandler = std::function<void(const std::shared_ptr<FNSDKRelationshipButton>& button, bool success,
                                                 const platform::Value::Dictionary& result)>;

    // The white backgrounds (stretched about their centre), relationship 1,
    // then checkCurrentRelationship().
    FNSDKRelationshipButton(const platform::Rect& frame, std::optional<std::string> accessToken,
                            std::optional<std::string> currentUser, std::optional<std::string> followUser,
                            CompletionHandler completionHandler);

    // 0: the signed-in user follows the account ("已关注", grey 120, the
    // "attention" icon); any other value: not yet ("关注", orange 255/130/0,
    // the "addattention" icon). Title and accessibility label of the normal
    // state, the title shadow white at 0.75.
    uint64_t currentRelationShip() const { return currentRelationShip_; }
    void setCurrentRelationShip(uint64_t relationship);

    // Asks the server (the friendship detail between target currentUserID
    // and source followUserID, with the token) and sets the relationship
    // from the answer's "source" dictionary: 1 when there is none (a failed
    // request, a result or "source" that is no dictionary), 0 when its
    // "followed_by" reads true, no change otherwise. The answer is traced
    // ("relationship check: " and the result) whether or not the button is
    // still there.
    void checkCurrentRelationship();

    // Opens the follow page in a browsing page titled "雀博关注".
    void didPressButton(platform::Control& sender) override;
    // "result" "1": relationship 0; then the closure.
    void didFinishBrowsingWithResultResponse(const std::shared_ptr<FNSDKNormalWebResponse>& response) override;
    bool respondsToDidFinishBrowsingWithResultResponse() const override { return true; }

    // The page last presented; not owned.
    std::weak_ptr<FNSDKNormalWebViewController> webVC;
    CompletionHandler completeHandler;
    std::optional<std::string> accessToken;
    std::optional<std::string> currentUserID;
    std::optional<std::string> followUserID;

private:
    uint64_t currentRelationShip_ = kFNSDKRelationshipNotFollowing;
    // Lives as long as the button: the relationship check's answer holds it
    // weakly and touches the button only while it is there.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

class FNSDKCommentButton : public FNSDKBasicButton, public FNSDKNormalWebRequestDelegate {
public:
    using CompletionHandler = std::function<void(const std::shared_ptr<FNSDKCommentButton>& button, bool success,
                                                 const platform::Value::Dictionary& result)>;

    // "雀博热评" (title and accessibility label), orange 255/82/0 with a white
    // shadow at 0.75, the Finch logo; no request is made.
    FNSDKCommentButton(const platform::Rect& frame, std::optional<std::string> accessToken,
                       std::optional<std::string> keyword, std::optional<std::string> urlString,
                       std::optional<std::string> category, CompletionHandler completionHandler);

    // Opens the hot-comments page in a browsing page titled "雀博热评".
    void didPressButton(platform::Control& sender) override;
    void didFinishBrowsingWithResultResponse(const std::shared_ptr<FNSDKNormalWebResponse>& response) override;
    bool respondsToDidFinishBrowsingWithResultResponse() const override { return true; }

    std::weak_ptr<FNSDKNormalWebViewController> webVC;
    CompletionHandler completeHandler;
    std::optional<std::string> keyWord;
    std::optional<std::string> accessToken;
    std::optional<std::string> urlString;
    std::optional<std::string> category;
};

}  // namespace finch
