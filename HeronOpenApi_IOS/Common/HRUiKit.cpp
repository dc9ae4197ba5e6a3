/*
 * Shows the head-picture screen, either in a window of its own or as a view controller handed to
 * the caller, and opens web dialogs through a web view kit it holds. Both head-picture routes
 * build the screen the same way and deliver the picture and nick a moment later through a one-shot
 * timer. The window route also remembers the previous key window and a list of windows, which
 * doClose() uses to bring things back. Later data and responses go to the screen in the window
 * first, then to the embedded one.
 */
#include "HeronOpenApi_IOS/Common/HRUiKit.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/Common/HRDataReport.h"
#include "HeronOpenApi_IOS/Common/HRWebViewKit.h"
#include "HeronOpenApi_IOS/Common/HrApiTool.h"
#include "HeronOpenApi_IOS/Common/SetHeadImageViewController.h"
#include "HeronOpenApi_IOS/internal/HRCommonUtil.h"
#include "platform/device/Application.h"
#include "platform/graphics/Image.h"

namespace otter {

HRUiKit::HRUiKit(const std::optional<std::string>& appId) : appId(appId) {}

HRUiKit::~HRUiKit() {
    closeWindow();
    // Needed besides closeWindow(), which returns early when there is no window and so leaves the
    // timer of an embedded screen running.
    if (timer) timer->invalidate();
}

// --- The head-picture screen ------------------------------------------------------------------------

std::shared_ptr<platform::ViewController> HRUiKit::makeHeadImageScreen(
    const std::shared_ptr<setHeadImageDelegate>& delegate, const std::optional<std::string>& fileName,
    const std::optional<std::string>& userNick) {
    auto screen = std::make_shared<SetHeadImageViewController>();
    screen->wantsFullScreenLayout = true;
    // A missing and an empty file name are treated alike: both give the default name.
    screen->fileName = fileName && !fileName->empty() ? *fileName : std::string(kHeronDefaultPicFileName);
    if (userNick) screen->setNick(userNick);
    screen->delegate = delegate;
    screen->appId = appId;
    return screen;
}

void HRUiKit::scheduleHandOver(double interval, const std::shared_ptr<const platform::Image>& image,
                               const std::optional<std::string>& userNick) {
    // There is one timer and one pending hand-over, so a new request replaces the earlier one
    // instead of delivering both.
    if (timer) timer->invalidate();
    timerUserInfo = PicHandOver{image, userNick};
    // The timer holds only a weak reference, so a pending hand-over does not keep this object
    // alive. The object must be owned by a shared_ptr, or the lock fails and the picture is not
    // delivered.
    std::weak_ptr<HRUiKit> weakSelf = weak_from_this();
    timer = platform::Timer::scheduledTimer(interval, false, [weakSelf](platform::Timer&) {
        if (auto kit = weakSelf.lock()) kit->onTimerSetPic();
    });
}

bool HRUiKit::popSetHeadImageViewWnd(const std::shared_ptr<setHeadImageDelegate>& delegate,
                                     const std::shared_ptr<const platform::Image>& image,
                                     const std::optional<std::string>& fileName,
                                     const std::optional<std::string>& userNick) {
    // One window at a time: a second call while one is open changes nothing and returns false.
    if (!image || window) return false;

    keywindow.reset();
    // Must be read before makeKeyAndVisible() below, which makes the new window the key one.
    // closeWindow() gives the key status back to this window.
    keywindow = platform::Application::sharedApplication()->keyWindow();
    // Runs before the new window is created, so that window is not there yet when the others are
    // moved.
    MoveOtherWindowOutOfFrame();

    window = std::make_shared<platform::Window>(platform::Screen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    window->windowLevel = platform::kWindowLevelNormal;

    auto screen = makeHeadImageScreen(delegate, fileName, userNick);
    window->setRootViewController(nullptr);
    window->setRootViewController(screen);

    if (!windowsArray) windowsArray.emplace();
    // Added after the move out, so the list that doClose() passes to the move back includes this
    // window too.
    windowsArray->push_back(window);

    reportUiAction("10653", appId);
    // The picture follows after 0.01 seconds, once this call has returned, not while the screen is
    // being installed. The embedded route waits 0.1 seconds.
    scheduleHandOver(0.01, image, userNick);
    return true;
}

std::shared_ptr<platform::ViewController> HRUiKit::getHeadImageViewController(
    const std::shared_ptr<setHeadImageDelegate>& delegate, const std::shared_ptr<const platform::Image>& image,
    const std::optional<std::string>& fileName, const std::optional<std::string>& userNick) {
    if (!image) return nullptr;
    headImageViewController.reset();
    // Kept here as well as returned, because the timer and the two setViewController methods find
    // the embedded screen through this field.
    headImageViewController = makeHeadImageScreen(delegate, fileName, userNick);
    reportUiAction("10653", appId);
    scheduleHandOver(0.1, image, userNick);
    return headImageViewController;
}

void HRUiKit::onTimerSetPic() {
    if (timerUserInfo) {
        std::shared_ptr<platform::ViewController> target;
        // The window's screen comes first. The embedded one is used when there is no window or its
        // root is of another type.
        if (window) target = std::dynamic_pointer_cast<SetHeadImageViewController>(window->rootViewController());
        if (!target) target = headImageViewController;
        if (!target) return;  // nobody to hand it to: the timer field stays
        if (auto screen = std::dynamic_pointer_cast<SetHeadImageViewController>(target)) {
            // A copy, so the nick and picture stay valid even if a setter leads to closeWindow(),
            // which clears timerUserInfo. The nick is set before the picture.
            const PicHandOver handOver = *timerUserInfo;
            if (handOver.nick) screen->setNick(handOver.nick);
            if (handOver.image) screen->setImage(handOver.image);
        }
    }
    // The timer does not repeat, so after delivery both fields are dropped, which also releases
    // the picture.
    timer.reset();
    timerUserInfo.reset();
}

bool HRUiKit::setViewControllerData(const std::optional<platform::Value::Dictionary>& data) {
    if (!data) return false;
    auto root = window ? std::dynamic_pointer_cast<HRUiViewControllerPro>(window->rootViewController()) : nullptr;
    // The first screen that supports the call gives the final answer: if the window's screen
    // returns false, the embedded one is not tried.
    if (root && root->respondsToSetViewControllerData()) return root->setViewControllerData(*data);
    auto embedded = std::dynamic_pointer_cast<HRUiViewControllerPro>(headImageViewController);
    if (embedded && embedded->respondsToSetViewControllerData()) return embedded->setViewControllerData(*data);
    return false;
}

bool HRUiKit::setViewControllerResponse(const std::shared_ptr<APIResponse>& response) {
    if (!response) return false;
    auto root = window ? std::dynamic_pointer_cast<HRUiViewControllerPro>(window->rootViewController()) : nullptr;
    // Same order as for the data: the embedded screen is asked only when the window's screen is
    // missing or does not support the call.
    if (root && root->respondsToSetViewControllerResponse()) return root->setViewControllerResponse(response);
    auto embedded = std::dynamic_pointer_cast<HRUiViewControllerPro>(headImageViewController);
    if (embedded && embedded->respondsToSetViewControllerResponse())
        return embedded->setViewControllerResponse(response);
    return false;
}

void HRUiKit::doClose() {
    if (window) {
        // Must come before closeWindow(), which clears windowsArray; in the other order the move
        // back would get an empty list.
        MoveOhterWindowIntoFrame();
        closeWindow();
    }
    headImageViewController.reset();
}

void HRUiKit::MoveOtherWindowOutOfFrame() {
    // Collected before the move, while windows that were already outside can still be told from
    // those about to be moved out. They join the list that is later passed to the move back.
    auto outside = HrApiTool::windowsOutsideScreen();
    if (!outside.empty()) {
        if (!windowsArray) windowsArray.emplace();
        windowsArray->insert(windowsArray->end(), outside.begin(), outside.end());
    }
    HrApiTool::MoveAllWindowOutOfScreen(windowsArray.value_or(std::vector<std::shared_ptr<platform::Window>>{}),
                                        false);
}

void HRUiKit::MoveOhterWindowIntoFrame() {
    HrApiTool::MoveAllWindowIntoScreen(windowsArray.value_or(std::vector<std::shared_ptr<platform::Window>>{}),
                                       false);
    // Dropped after use, so the next window starts with a fresh list.
    windowsArray.reset();
}

void HRUiKit::closeWindow() {
    // Makes repeated calls harmless, for example from the destructor after doClose().
    if (!window) return;
    if (auto screen = std::dynamic_pointer_cast<SetHeadImageViewController>(window->rootViewController())) {
        // Read while the screen is still the root, since the root is removed below. A missing and
        // an empty nick both report "10661", any other nick "10659".
        const bool hasNick = screen->nick() && !screen->nick()->empty();
        reportUiAction(hasNick ? "10659" : "10661", appId);
    }
    // Kept until the end: taking the screen out may run code that asks for
    // the window manager's fields.
    auto closing = window;
    closing->setRootViewController(nullptr);
    closing->setHidden(true);
    // Done after hiding the closing window. Without a remembered key window, no other window is
    // made key here.
    if (keywindow) keywindow->makeKeyWindow();
    keywindow.reset();
    window.reset();
    // Cancels a hand-over that has not fired yet, as its target screen is gone.
    if (timer) timer->invalidate();
    timer.reset();
    timerUserInfo.reset();
    windowsArray.reset();
}

void HRUiKit::animationFinished(const std::string& animationID, bool finished, void* context) {
    (void)context;
    // Other animations, and this one when it was interrupted, leave the window open.
    if (animationID == "moveOutOfFrame" && finished) closeWindow();
}

// --- Web dialogs ---------------------------------------------------------------------------------------

bool HRUiKit::popWebViewWnd(const std::optional<std::string>& url, const std::optional<std::string>& webTitle,
                            const std::shared_ptr<HRWebViewKitDelegate>& delegate) {
    if (webViewKit) {
        // An existing kit is reused with the new address, title and delegate; only the first call
        // constructs one and opens it separately.
        webViewKit->openWithUrl(url, webTitle, delegate);
    } else {
        webViewKit = std::make_shared<HRWebViewKit>(url, webTitle, delegate);
        webViewKit->open();
    }
    return true;
}

std::shared_ptr<platform::ViewController> HRUiKit::getWebViewController(
    const std::optional<std::string>& url, const std::optional<std::string>& webTitle,
    const std::shared_ptr<HRWebViewKitDelegate>& delegate) {
    if (webViewKit) {
        // Unlike popWebViewWnd(), this closes any earlier kit and starts a new one, so a dialog
        // that is still open goes away. The new kit is kept in the field and does not depend on
        // the caller to hold it.
        webViewKit->doClose();
        webViewKit.reset();
    }
    webViewKit = std::make_shared<HRWebViewKit>();
    return webViewKit->getViewControllerWithUrl(url, webTitle, delegate);
}

// --- Web sign-in ---------------------------------------------------------------------------------------

std::shared_ptr<platform::ViewController> HRUiKit::getLoginViewController(
    const std::optional<std::string>&, const std::optional<std::vector<std::string>>&,
    const std::optional<std::string>&, const std::optional<platform::Value::Dictionary>&,
    const std::shared_ptr<HeronLoginDelegate>&, const std::shared_ptr<HRLoginViewDelegate>&) {
    return nullptr;
}

bool HRUiKit::popLoginWnd(const std::optional<std::string>&, const std::optional<std::vector<std::string>>&,
                          const std::optional<std::string>&, const std::optional<platform::Value::Dictionary>&,
                          const std::shared_ptr<HeronLoginDelegate>&, const std::shared_ptr<HRLoginViewDelegate>&) {
    return true;
}

}  // namespace otter
