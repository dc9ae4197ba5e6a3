/*
 * Provides two buttons that open a web page in a browsing screen and report what the page hands
 * back. A touch leads to didPressButton, which gathers the button's set fields into a request and
 * presents the page with the button as its delegate. The response arrives in
 * didFinishBrowsingWithResultResponse, which calls completeHandler with the button, a success flag
 * and the result. The follow button also tracks a relationship: it asks for it on construction,
 * and both that answer and the page's result go through setCurrentRelationShip, which restyles the
 * button to match.
 */
#include "FinchSDK/FNSDKButtons.h"

#include <utility>

#include "FinchSDK/FNHttpRequest.h"
#include "FinchSDK/FNSDKImageUtils.h"
#include "FinchSDK/FNSDKUtil.h"
#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/internal/FNSDKDebugLog.h"
#include "platform/core/Format.h"
#include "platform/device/Application.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/Image.h"
#include "platform/ui/ViewController.h"

namespace finch {

using platform::Color;
using platform::Value;

namespace {

constexpr platform::ControlState kNormal = platform::kControlStateNormal;
constexpr platform::ControlState kHighlighted = platform::kControlStateHighlighted;

// Host and path are joined without a separator, so the path has to bring its own leading slash.
std::string widgetPageAddress(const char* path) { return "http://" + finchHost(kFinchWidgetHostInfoKey) + path; }

// The look every state of a button shares: title (and accessibility label),
// title colour, a white title shadow at 0.75 and the icon of the normal and
// the highlighted state.
void style(platform::Button& button, const char* title, const Color& color, const char* icon) {
    button.setTitle(std::string(title), kNormal);
    // Set together with the title, so the spoken label follows when the button is restyled.
    button.accessibilityLabel = title;
    button.setTitleColor(color, kNormal);
    button.setTitleShadowColor(Color::fromWhite(1, 0.75), kNormal);
    auto image = platform::Image::imageNamed(icon);
    button.setImage(image, kNormal);
    button.setImage(image, kHighlighted);
}

// Presents the browsing page for the request over the key window's root
// screen, as the root of a new navigation controller, with the title and the
// delegate; answers the page (none when there is no screen to present on).
std::shared_ptr<FNSDKNormalWebViewController> presentBrowsingPage(
    const std::shared_ptr<FNSDKNormalWebRequest>& request, const char* title,
    const std::shared_ptr<FNSDKNormalWebRequestDelegate>& delegate) {
    auto page = std::make_shared<FNSDKNormalWebViewController>(request);
    page->setNavigationBarTitle(title);
    // Title and delegate are in place before the page is presented, so its view set-up finds the
    // title and no response can come before there is a receiver.
    page->delegate = delegate;
    auto window = platform::Application::sharedApplication()->keyWindow();
    auto root = window ? window->rootViewController() : nullptr;
    // Without a root screen the page made above is dropped, the caller's webVC becomes null, and
    // completeHandler is not called for that touch.
    if (!root) {
        FNSDKDebugLog("no screen to show the browsing page on");
        return nullptr;
    }
    // The page needs the navigation controller around it: its set-up colours the bar only when it
    // has one.
    root->presentViewController(std::make_shared<platform::NavigationController>(page), true);
    return page;
}

// The request's parameters: the entries that have a value.
Value::Dictionary presentValues(std::initializer_list<std::pair<const char*, const std::optional<std::string>*>> pairs) {
    // The pairs point at the button's own optionals, so nothing is copied until a value is found.
    // With access_token "t" and fuid unset the result is {access_token: "t"}; a set but empty
    // string still gets its entry.
    Value::Dictionary info;
    for (const auto& [key, value] : pairs)
        if (*value) info[key] = Value(**value);
    return info;
}

// Looks for the key alone, whatever its value, so an empty dictionary counts as having no error.
bool hasNoError(const Value::Dictionary& result) { return result.find("error") == result.end(); }

// Gives the button as its concrete type, which completeHandler and the delegate parameter take.
// Locking the weak pointer yields null while no shared_ptr owns the button, as during
// construction, where shared_from_this would throw.
template <class ButtonType>
std::shared_ptr<ButtonType> sharedSelf(ButtonType& button) {
    return std::static_pointer_cast<ButtonType>(button.weak_from_this().lock());
}

}  // namespace

// --- FNSDKBasicButton ---------------------------------------------------------------------

FNSDKBasicButton::FNSDKBasicButton(const platform::Rect& frame) : platform::Button(frame) {
    // The button's own actions never outlive it, so the address suffices.
    addTarget(this, [this](platform::Control& sender) { didPressButton(sender); },
              platform::kControlEventTouchUpInside);
}

// Does nothing itself; both buttons call it first in their own versions, so work added here runs
// before their page opens.
void FNSDKBasicButton::didPressButton(platform::Control& sender) { (void)sender; }

// --- FNSDKRelationshipButton ----------------------------------------------------------------

FNSDKRelationshipButton::FNSDKRelationshipButton(const platform::Rect& frame, std::optional<std::string> accessToken,
                                                 std::optional<std::string> currentUser,
                                                 std::optional<std::string> followUser,
                                                 CompletionHandler completionHandler)
    : FNSDKBasicButton(frame) {
    setBackgroundImage(fnsdk_stretchableImageByCenter(platform::Image::imageNamed(kFNSDKButtonBackgroundImageName)),
                       kNormal);
    setBackgroundImage(
        fnsdk_stretchableImageByCenter(platform::Image::imageNamed(kFNSDKButtonBackgroundHighlightedImageName)),
        kHighlighted);
    // Gives the button a title and icon at once, before the answer to the check below arrives.
    setCurrentRelationShip(kFNSDKRelationshipNotFollowing);
    currentUserID = std::move(currentUser);
    // The parameter hides the field of the same name, hence the explicit this. After the move the
    // parameter no longer holds the token, so later code has to read the field.
    this->accessToken = std::move(accessToken);
    followUserID = std::move(followUser);
    completeHandler = std::move(completionHandler);
    // Has to stay last: the check reads the three fields filled above.
    checkCurrentRelationship();
}

void FNSDKRelationshipButton::setCurrentRelationShip(uint64_t relationship) {
    currentRelationShip_ = relationship;
    // Any value other than kFNSDKRelationshipFollowing gets the "not following" look, though the
    // value itself is stored as given.
    if (relationship == kFNSDKRelationshipFollowing)
        style(*this, kFNSDKFollowedTitle, Color::fromRGBA8(120, 120, 120), kFNSDKFollowedIconName);
    else
        style(*this, kFNSDKFollowTitle, Color::fromRGBA8(255, 130, 0), kFNSDKFollowIconName);
}

void FNSDKRelationshipButton::checkCurrentRelationship() {
    // The check starts inside the constructor, where weak_from_this() is still empty, so a
    // separate token tells whether the button is alive. The raw pointer may be used only after
    // that token has been tested.
    std::weak_ptr<int> alive = lifetime_;
    FNSDKRelationshipButton* button = this;
    FNHttpRequest::requestForFriendshipDetailBetweenTargetUser(
        currentUserID, followUserID, accessToken, {}, nullptr,
        [alive, button](const std::shared_ptr<FNHttpRequest>&, const std::optional<Value>& result,
                        const std::optional<platform::Error>&) {
            FNSDKDebugLog(platform::stringWithFormat("relationship check: %@", result));
            // The answer may come after the button went: then it goes nowhere.
            if (alive.expired()) return;
            const Value* source = result ? result->find("source") : nullptr;
            // Three outcomes: no "source" dictionary, as when there is no result at all, sets not
            // following; a true "followed_by" sets following; a "source" without a true
            // "followed_by" leaves the current state alone. The error argument is not consulted.
            if (!source || !source->isDictionary())
                button->setCurrentRelationShip(kFNSDKRelationshipNotFollowing);
            else if (finchsdk_boolForKey(*source, "followed_by"))
                button->setCurrentRelationShip(kFNSDKRelationshipFollowing);
        });
}

void FNSDKRelationshipButton::didPressButton(platform::Control& sender) {
    FNSDKBasicButton::didPressButton(sender);
    auto request = FNSDKNormalWebRequest::request();
    // The fields are read at the touch, so a token or user changed since construction is the one
    // sent.
    request->setUserInfo(presentValues({{"access_token", &accessToken}, {"fuid", &followUserID}}));
    request->url = widgetPageAddress(kFNSDKFollowPagePath);
    webVC = presentBrowsingPage(request, kFNSDKFollowPageTitle, sharedSelf(*this));
}

void FNSDKRelationshipButton::didFinishBrowsingWithResultResponse(
    const std::shared_ptr<FNSDKNormalWebResponse>& response) {
    // A missing response or missing user info becomes an empty dictionary, so the code below and
    // the handler need no null case.
    const Value::Dictionary result = response ? response->userInfo().value_or(Value::Dictionary{}) : Value::Dictionary{};
    // The page's result must be the string "1"; a number 1 does not count. Other values leave the
    // relationship as it was.
    if (auto it = result.find("result"); it != result.end() && it->second.isString() && *it->second.asString() == "1")
        setCurrentRelationShip(kFNSDKRelationshipFollowing);
    // Called after the state change, so the handler sees the new relationship. The flag depends on
    // "error" alone: {result: "1"} gives following and true, {result: "0"} gives true with the
    // state unchanged.
    if (completeHandler) completeHandler(sharedSelf(*this), hasNoError(result), result);
}

// --- FNSDKCommentButton ----------------------------------------------------------------------

FNSDKCommentButton::FNSDKCommentButton(const platform::Rect& frame, std::optional<std::string> accessToken,
                                       std::optional<std::string> keyword, std::optional<std::string> urlString,
                                       std::optional<std::string> category, CompletionHandler completionHandler)
    : FNSDKBasicButton(frame) {
    // The look is fixed here and depends on no server answer, so this constructor sends no request
    // and its field order is free.
    style(*this, kFNSDKCommentTitle, Color::fromRGBA8(255, 82, 0), kFNSDKCommentIconName);
    this->category = std::move(category);
    keyWord = std::move(keyword);
    this->accessToken = std::move(accessToken);
    this->urlString = std::move(urlString);
    completeHandler = std::move(completionHandler);
}

void FNSDKCommentButton::didPressButton(platform::Control& sender) {
    FNSDKBasicButton::didPressButton(sender);
    auto request = FNSDKNormalWebRequest::request();
    // Up to four parameters go along; the ones left unset are missing from the request rather than
    // sent empty.
    request->setUserInfo(presentValues(
        {{"access_token", &accessToken}, {"q", &keyWord}, {"url", &urlString}, {"category", &category}}));
    request->url = widgetPageAddress(kFNSDKCommentPagePath);
    webVC = presentBrowsingPage(request, kFNSDKCommentTitle, sharedSelf(*this));
}

void FNSDKCommentButton::didFinishBrowsingWithResultResponse(const std::shared_ptr<FNSDKNormalWebResponse>& response) {
    const Value::Dictionary result = response ? response->userInfo().value_or(Value::Dictionary{}) : Value::Dictionary{};
    // There is no state to update here, so the result goes straight to the handler, with the same
    // "error" rule for the flag as the follow button.
    if (completeHandler) completeHandler(sharedSelf(*this), hasNoError(result), result);
}

}  // namespace finch
