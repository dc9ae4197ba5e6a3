/*
 * Shows a web page in a window of its own that slides in from the left, or makes the page screen
 * for the app to present. The page screen reports loads, rotation questions and its close back
 * here, and the kit passes them to its own weakly held delegate. Bridge addresses are not loaded
 * but run as calls into a fixed table of kit methods. Closing goes from doClose through the slide
 * to closeWindow, which empties the window state and clears isClosing in one go. A shared pointer
 * must own the kit, or its callbacks cannot reach it.
 */
#include "HeronOpenApi_IOS/Common/HRWebViewKit.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "HeronOpenApi_IOS/Common/HrApiTool.h"
#include "HeronOpenApi_IOS/internal/HRCommonUtil.h"
#include "HeronOpenApi_IOS/internal/HRWebViewKitBridge.h"
#include "platform/core/Log.h"
#include "platform/core/URL.h"
#include "platform/device/Application.h"

namespace otter {

namespace {

// The names tell the slides apart when one ends: animationFinished closes the window only for the
// outward one.
constexpr const char* kMoveIntoFrameAnimation = "moveIntoFrame";
constexpr const char* kMoveOutOfFrameAnimation = "moveOutOfFrame";
constexpr double kWindowSlideDuration = 0.3;
constexpr const char* kCloseButtonTitle = "关闭";
constexpr const char* kCancelButtonTitle = "取消";
constexpr const char* kDoneButtonTitle = "完成";

// A text read as a flag, as the platform's strings answer boolValue: after
// leading blanks, an optional sign and leading zeros, "Y", "y", "T", "t" or a
// digit 1 to 9 is yes; anything else, and no text, is no.
bool flagValue(const std::optional<std::string>& text) {
    // Traced: " +01" skips the blank, the sign and the zero, then meets 1 and is yes. "00" runs
    // off the end and is no, "false" stops at f and is no, and "-5" is yes.
    if (!text) return false;
    size_t i = 0;
    while (i < text->size() && ((*text)[i] == ' ' || (*text)[i] == '\t' || (*text)[i] == '\n' || (*text)[i] == '\r'))
        ++i;
    // One sign at most is skipped, so "--1" stops at the second sign and is no.
    if (i < text->size() && ((*text)[i] == '+' || (*text)[i] == '-')) ++i;
    while (i < text->size() && (*text)[i] == '0') ++i;
    if (i >= text->size()) return false;
    const char c = (*text)[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// No address, or text that does not parse as a URL, counts as not local.
bool isLocalPageAddress(const std::optional<std::string>& address) {
    if (!address) return false;
    auto url = platform::URL::create(*address);
    return url && isHRLocalPage(*url);
}

// A page method whose handler calls a kit method with the arguments in order.
template <class Method>
HRWebViewKitPageMethod pageMethod(std::string name, Method method) {
    // The branch is chosen at compile time from the method's parameters: none, one or two optional
    // strings. at() throws when the argument list is too short, so performPageCall sizes the list
    // before it calls the handler.
    return {std::move(name), [method](HRWebViewKit& kit, const HRWebViewKitPageMethod::Arguments& arguments) {
                if constexpr (std::is_invocable_v<Method, HRWebViewKit&>) {
                    (void)arguments;
                    std::invoke(method, kit);
                } else if constexpr (std::is_invocable_v<Method, HRWebViewKit&, const std::optional<std::string>&>) {
                    std::invoke(method, kit, arguments.at(0));
                } else {
                    std::invoke(method, kit, arguments.at(0), arguments.at(1));
                }
            }};
}

}  // namespace

HRWebViewKit::HRWebViewKit() = default;

// Only stores the page; nothing shows until open or loadReqURL is called.
HRWebViewKit::HRWebViewKit(const std::optional<std::string>& url, const std::optional<std::string>& title,
                           const std::shared_ptr<HRWebViewKitDelegate>& newDelegate)
    : requestUrl(url), webTitle(title), delegate(newDelegate) {}

// The kit's delegate and the page screen's link to the kit are cut before the window closes.
// Closing takes the page screen out, and its report would otherwise come back to a kit that is
// half destroyed.
HRWebViewKit::~HRWebViewKit() {
    requestUrl.reset();
    webTitle.reset();
    delegate.reset();
    isStatusBarHidden = false;
    if (webViewController) webViewController->delegate.reset();
    closeWindow();
    windowsArray.reset();
}

// --- Opening ---------------------------------------------------------------------------

void HRWebViewKit::storePage(const std::optional<std::string>& url, const std::optional<std::string>& title,
                             const std::shared_ptr<HRWebViewKitDelegate>& newDelegate) {
    // The three always change together. The delegate is held weakly, so the caller has to keep it
    // alive.
    requestUrl = url;
    webTitle = title;
    delegate = newDelegate;
}

// Builds the window off the screen, starts its slide, then fills it with the page screen inside a
// navigation controller. The shared pointer taken first keeps the kit alive while closing an
// earlier window runs delegate code.
bool HRWebViewKit::open() {
    const auto me = weak_from_this().lock();
    closeWindow();

    // Must be read before makeKeyAndVisible below, which makes the SDK window the key one;
    // closeWindow gives the key status back to this window.
    keywindow = platform::Application::sharedApplication()->keyWindow();
    // Flag 0 places the window one screen width to the left, so MoveWindowIntoFrame has a distance
    // to slide.
    window = std::make_shared<platform::Window>(calcFrameByOrientation(0));
    window->windowLevel = platform::kWindowLevelNormal;
    window->makeKeyAndVisible();
    MoveWindowIntoFrame();

    // Address, title and delegate are set before the screen becomes part of the window, because
    // loading its view starts the page load and the kit is asked about that request.
    auto page = std::make_shared<HRWebViewController>();
    page->requestURLStr = requestUrl;
    page->webTitle = webTitle;
    page->delegate = me;
    webViewController = page;

    auto navigation = std::make_shared<HRWebNavigationController>(page);
    const auto item = page->navigationItem();
    item->title = webTitle.value_or(std::string());
    item->setLeftBarButtonItem(std::make_shared<platform::BarButtonItem>(
        kCloseButtonTitle, platform::BarButtonItemStyle::Bordered, me, &HRWebViewKit::onClickClose));
    window->setRootViewController(navigation);

    // A page shipped with the app starts without the bar; it can bring the bar back through
    // setNavigationBarHidden:animated:.
    if (isLocalPageAddress(requestUrl)) navigation->setNavigationBarHidden(true, false);

    // The list may already hold windows gathered by MoveOtherWindowOutOfFrame. The kit's own
    // window joins it, so that moving the other windows leaves this one alone.
    if (!windowsArray) windowsArray.emplace();
    windowsArray->push_back(window);
    return true;
}

void HRWebViewKit::openWithUrl(const std::optional<std::string>& url, const std::optional<std::string>& title,
                               const std::shared_ptr<HRWebViewKitDelegate>& newDelegate) {
    storePage(url, title, newDelegate);
    open();
}

// Reuses the page screen when there is one, in the kit's window or presented by the app, and opens
// a window only when there is none.
void HRWebViewKit::loadReqURL(const std::optional<std::string>& url, const std::optional<std::string>& title,
                              const std::shared_ptr<HRWebViewKitDelegate>& newDelegate) {
    storePage(url, title, newDelegate);
    if (!webViewController) {
        open();
        return;
    }
    // The local pointer keeps the screen alive should a callback during the load close the kit.
    const auto page = webViewController;
    page->webTitle = title;
    // Set again because a page screen forgets its delegate once it has reported a close.
    page->delegate = weak_from_this();
    page->requestURLStr = url;
    page->loadReqURL();
}

// Makes no window, so doClose has nothing to slide away for this screen: the kit passes the close
// on to its delegate, and the app removes the screen itself.
std::shared_ptr<HRWebViewController> HRWebViewKit::getViewControllerWithUrl(
    const std::optional<std::string>& url, const std::optional<std::string>& title,
    const std::shared_ptr<HRWebViewKitDelegate>& newDelegate) {
    storePage(url, title, newDelegate);
    // The screen made before reports to nobody: its close is not this page's.
    if (webViewController) webViewController->delegate.reset();
    auto page = std::make_shared<HRWebViewController>();
    page->requestURLStr = requestUrl;
    page->webTitle = webTitle;
    page->delegate = weak_from_this();
    page->wantsFullScreenLayout = true;
    webViewController = page;
    return page;
}

// --- Closing -----------------------------------------------------------------------------

void HRWebViewKit::doClose() {
    // isClosing stays set from here until closeWindow clears it, so repeated close requests during
    // the slide do not start a second one.
    if (!window || isClosing) return;
    isClosing = true;
    MoveWindowOutOfFrame(true);
}

void HRWebViewKit::doCloseWithNotAnimation() {
    // Also ignored while an animated close is under way; that slide runs to its end.
    if (!window || isClosing) return;
    isClosing = true;
    MoveWindowOutOfFrame(false);
}

void HRWebViewKit::closeWindow() {
    if (!window) return;
    // The kit is closed before anything is told: what the page screen's
    // disappearance reports (and what a delegate does then, such as opening
    // the next page) meets a closed kit.
    const auto closing = std::move(window);
    const auto previousKey = std::move(keywindow);
    // Held until the function returns, so the page screen outlives the callbacks that its removal
    // sets off.
    const auto page = std::move(webViewController);
    window = nullptr;
    keywindow = nullptr;
    webViewController = nullptr;
    windowsArray.reset();
    isClosing = false;

    // The earlier window becomes key before the SDK window is hidden, so the key status goes to
    // the window that had it when the kit opened.
    if (previousKey) previousKey->makeKeyWindow();
    // Makes the page screen disappear, which may report its close to the kit. The doClose that
    // follows from it finds no window and returns.
    closing->setRootViewController(nullptr);
    closing->setHidden(true);
}

// The page's doClose reports to didCloseWithLastError, which tells the delegate and starts the
// slide. The second doClose matters when the page has no delegate left to report to; otherwise
// isClosing makes it do nothing. The shared pointer guards against the delegate dropping the kit
// halfway.
void HRWebViewKit::onClickClose() {
    const auto me = weak_from_this().lock();
    if (auto page = webViewController) page->doClose();
    doClose();
}

// --- Navigation bar ------------------------------------------------------------------------

std::shared_ptr<platform::BarButtonItem> HRWebViewKit::createNavigationBarButton(
    const std::optional<std::string>& title, const std::optional<std::string>& bindingJS) {
    // The script travels with the button's action.
    std::weak_ptr<HRWebViewKit> weak = weak_from_this();
    // Holds the kit weakly and the script by value: a button that outlives the kit does nothing,
    // and it does not keep the kit alive.
    platform::BarButtonItem::Action action = [weak, bindingJS](platform::BarButtonItem&) {
        if (auto kit = weak.lock()) kit->onClickBarButton(bindingJS);
    };
    // These two titles become the system's Cancel and Done buttons, which the system words in the
    // user's language. Any other title is shown as given on a bordered button.
    if (title == kCancelButtonTitle)
        return std::make_shared<platform::BarButtonItem>(platform::BarButtonSystemItem::Cancel, this, action);
    if (title == kDoneButtonTitle)
        return std::make_shared<platform::BarButtonItem>(platform::BarButtonSystemItem::Done, this, action);
    return std::make_shared<platform::BarButtonItem>(title.value_or(std::string()),
                                                     platform::BarButtonItemStyle::Bordered, this, action);
}

void HRWebViewKit::setLeftNavigationBarButton(const std::optional<std::string>& title,
                                              const std::optional<std::string>& bindingJS) {
    // Without a page screen there is no bar to change; the other bar methods return in the same
    // way.
    if (!webViewController) return;
    webViewController->navigationItem()->setLeftBarButtonItem(createNavigationBarButton(title, bindingJS));
}

void HRWebViewKit::setRightNavigationBarButton(const std::optional<std::string>& title,
                                               const std::optional<std::string>& bindingJS) {
    if (!webViewController) return;
    webViewController->navigationItem()->setRightBarButtonItem(createNavigationBarButton(title, bindingJS));
}

// Changes only the text in the bar; the stored webTitle stays. No text clears the title.
void HRWebViewKit::setNavigationTitle(const std::optional<std::string>& text) {
    if (!webViewController) return;
    webViewController->navigationItem()->title = text.value_or(std::string());
}

// The flags come as text because pages send their arguments that way: "1" and "0" hide the bar
// without animation. A screen the app presents without a navigation controller has no bar, and the
// call does nothing.
void HRWebViewKit::setNavigationBarHidden(const std::optional<std::string>& hidden,
                                          const std::optional<std::string>& animated) {
    if (!webViewController) return;
    if (auto navigation = webViewController->navigationController())
        navigation->setNavigationBarHidden(flagValue(hidden), flagValue(animated));
}

// Runs the script given when the button was made, inside the page now showing. The local pointer
// keeps that page screen alive if the script ends up closing the kit.
void HRWebViewKit::onClickBarButton(const std::optional<std::string>& bindingJS) {
    if (!bindingJS || !webViewController || !webViewController->webview) return;
    const auto page = webViewController;
    (void)page->webview->stringByEvaluatingJavaScriptFromString(*bindingJS);
}

// --- Geometry and window moves ----------------------------------------------------------------

platform::Rect HRWebViewKit::screenRectOrientationIndependent() const {
    // The shorter side is always returned as the width: bounds of 480 by 320 give 320 by 480.
    platform::Rect bounds = platform::Screen::mainScreen()->bounds();
    if (bounds.size.width > bounds.size.height) std::swap(bounds.size.width, bounds.size.height);
    return bounds;
}

platform::Rect HRWebViewKit::calcFrameByOrientation(int64_t flag) const {
    // Gives the parked place just left of the screen: flag 0 starts from the screen's bounds, any
    // other flag from the window's present frame. A frame at x 0 with width 320 goes to x -320.
    // Without a window a non-zero flag gives the zero rectangle.
    platform::Rect rect = platform::Rect::zero();
    if (flag == 0) {
        rect = platform::Screen::mainScreen()->bounds();
    } else if (window) {
        rect = window->frame();
    }
    rect.origin.x -= rect.size.width;
    return rect;
}

void HRWebViewKit::MoveWindowIntoFrame() {
    // Called by open once the window is visible in its parked place, so the slide can be seen.
    if (!window) return;
    HrApiTool::MoveWindowAnimation(window, 0, platform::Screen::mainScreen()->bounds(), kWindowSlideDuration,
                                   kMoveIntoFrameAnimation, nullptr);
}

void HRWebViewKit::MoveWindowOutOfFrame(bool animated) {
    if (!window) return;
    // Worked out from the window's frame before anything moves, since a second reading after the
    // move would shift it once more.
    const platform::Rect parked = calcFrameByOrientation(1);
    // Without animation there is no end to wait for, so the window is closed before this call
    // returns.
    if (!animated) {
        window->setFrame(parked);
        closeWindow();
        return;
    }
    // The end handler holds both weakly, so a running slide keeps neither the kit nor its window
    // alive.
    std::weak_ptr<HRWebViewKit> weak = weak_from_this();
    std::weak_ptr<platform::Window> sliding = window;
    // The frame change has to stand between begin and commit to be animated, and the duration and
    // end handler apply to this block only.
    platform::View::beginAnimations(kMoveOutOfFrameAnimation, nullptr);
    platform::View::setAnimationDuration(kWindowSlideDuration);
    platform::View::setAnimationDidStopHandler(
        [weak, sliding](const std::string& animationID, bool finished, void* context) {
            auto kit = weak.lock();
            // A slide whose window has gone meanwhile (closed at once, and
            // perhaps replaced by a newly opened one) leaves the kit alone.
            auto slid = sliding.lock();
            if (!kit || !slid || kit->window != slid) return;
            kit->animationFinished(animationID, finished, context);
        });
    window->setFrame(parked);
    platform::View::commitAnimations();
}

void HRWebViewKit::animationFinished(const std::string& animationID, bool finished, void* context) {
    (void)finished, (void)context;
    // An interrupted slide closes the window as well. If it did not, isClosing would stay set and
    // later close requests would be ignored.
    if (animationID == kMoveOutOfFrameAnimation) closeWindow();
}

void HRWebViewKit::MoveOtherWindowOutOfFrame() {
    if (!windowsArray) windowsArray.emplace();
    // Windows already off the screen are listed before the move, so they are neither pushed
    // further out now nor brought in by MoveOhterWindowIntoFrame later.
    auto outside = HrApiTool::windowsOutsideScreen();
    windowsArray->insert(windowsArray->end(), outside.begin(), outside.end());
    HrApiTool::MoveAllWindowOutOfScreen(*windowsArray, true);
}

void HRWebViewKit::MoveOhterWindowIntoFrame(bool animated) {
    // Without a list an empty one is passed, so no window is left out of the move.
    HrApiTool::MoveAllWindowIntoScreen(windowsArray.value_or(std::vector<std::shared_ptr<platform::Window>>{}),
                                       animated);
    windowsArray.reset();
}

// --- Page calls ---------------------------------------------------------------------------------

const HRWebViewKitPageMethods& HRWebViewKit::kitPageMethods() {
    // Only the methods listed here can be called by a page. Each name has one colon per parameter
    // of its method, and a new entry must keep to that, because performPageCall sizes the
    // arguments from the name. The table is never freed, so it stays valid until the process ends.
    static const auto& table = *new HRWebViewKitPageMethods{
        pageMethod("setNavigationTitle:", &HRWebViewKit::setNavigationTitle),
        pageMethod("setLeftNavigationBarButton:bindingJS:", &HRWebViewKit::setLeftNavigationBarButton),
        pageMethod("setRightNavigationBarButton:bindingJS:", &HRWebViewKit::setRightNavigationBarButton),
        pageMethod("setNavigationBarHidden:animated:", &HRWebViewKit::setNavigationBarHidden),
        pageMethod("doClose", &HRWebViewKit::doClose),
        pageMethod("doCloseWithNotAnimation", &HRWebViewKit::doCloseWithNotAnimation),
    };
    return table;
}

const HRWebViewKitPageMethods& HRWebViewKit::pageMethods() const { return kitPageMethods(); }

// Turns a bridge address into a kit method call in steps: parse, look up by exact name, fit the
// arguments, run. An address that does not parse is dropped without a log line; a missing or
// unknown method is logged and dropped.
void HRWebViewKit::performPageCall(const platform::URL& url) {
    auto call = parseHRWebViewKitBridgeCall(url);
    if (!call) return;
    if (call->selector.empty()) {
        platform::logFormat("HRWebViewKit: a page call without a method: %s", url.absoluteString().c_str());
        return;
    }
    const auto& methods = pageMethods();
    const auto method = std::find_if(methods.begin(), methods.end(),
                                     [&](const HRWebViewKitPageMethod& m) { return m.name == call->selector; });
    if (method == methods.end() || !method->handler) {
        platform::logFormat("HRWebViewKit: pages cannot call \"%s\"", call->selector.c_str());
        return;
    }
    // One argument per parameter: further ones are dropped, missing ones are
    // none.
    call->arguments.resize(HRWebViewKitSelectorArgumentCount(call->selector));
    // Copied, so the handler stays valid whatever its call does to the kit.
    const auto handler = method->handler;
    // A standard exception from a handler ends here as a log line and does not pass into the web
    // view's load decision.
    try {
        handler(*this, call->arguments);
    } catch (const std::exception& failure) {
        platform::logFormat("%s", failure.what());
    }
}

// --- The page screen's delegate -----------------------------------------------------------------

void HRWebViewKit::didCloseWithLastError(const std::shared_ptr<HRWebViewController>& controller,
                                         const std::optional<platform::Error>& error) {
    (void)controller;
    // Keeps the kit alive through both steps, as the delegate may let go of it when told. The
    // delegate hears of the close before the window starts to slide away.
    const auto me = weak_from_this().lock();
    if (auto receiver = delegate.lock(); receiver && receiver->respondsToDidFinishedWithError())
        receiver->didFinishedWithError(me, error);
    doClose();
}

void HRWebViewKit::didFailLoadWithError(const std::shared_ptr<HRWebViewController>& controller,
                                        const platform::Error& error) {
    (void)controller;
    const auto me = weak_from_this().lock();
    auto receiver = delegate.lock();
    if (!receiver) return;
    // A cancelled load goes to the delegate as a content error, an interrupted one is dropped, and
    // the rest, such as a time-out, go out as network errors.
    if (error.domain == platform::kURLErrorDomain && error.code == platform::URLError::Cancelled) {
        if (receiver->respondsToDidLoadWithContentError()) receiver->didLoadWithContentError(me, error);
        return;
    }
    // An interrupted load (a refused page call or redirect) is no failure.
    if (error.domain == platform::kWebErrorDomain && error.code == platform::WebError::FrameLoadInterrupted) return;
    if (receiver->respondsToDidLoadWithNetworkError()) receiver->didLoadWithNetworkError(me, error);
}

bool HRWebViewKit::shouldStartLoadWithRequest(const std::shared_ptr<HRWebViewController>& controller,
                                              const platform::URLRequest& request,
                                              platform::WebViewNavigationType navigationType) {
    (void)controller;
    // Held across the page call: a page that calls doCloseWithNotAnimation closes the window
    // inside this method, and the kit may lose its last owner there.
    const auto me = weak_from_this().lock();
    const auto url = request.URL ? request.URL->absoluteURL() : nullptr;
    // Ordinary requests, and those without an address, are for the delegate to decide; without an
    // answer from it they load.
    if (!url || !isHRWebViewKitBridgeURL(*url)) {
        auto receiver = delegate.lock();
        if (receiver && receiver->respondsToWebViewKitShouldStartLoadWithRequest())
            return receiver->shouldStartLoadWithRequest(me, request, navigationType);
        return true;
    }
    // The call runs at once, and false then keeps the web view on its present page. A bridge
    // address is refused even when its method is unknown.
    performPageCall(*url);
    return false;
}

bool HRWebViewKit::shouldAutorotateToInterfaceOrientation(const std::shared_ptr<HRWebViewController>& controller,
                                                          platform::InterfaceOrientation orientation) {
    (void)controller;
    // Like the two queries below, this passes the page screen's question on and names the kit, not
    // the screen, as the one asking. Without an answer rotation is allowed.
    auto receiver = delegate.lock();
    if (receiver && receiver->respondsToWebViewKitShouldAutorotateToInterfaceOrientation())
        return receiver->shouldAutorotateToInterfaceOrientation(weak_from_this().lock(), orientation);
    return true;
}

platform::InterfaceOrientationMask HRWebViewKit::supportedInterfaceOrientationsWithWebVC(
    const std::shared_ptr<HRWebViewController>& controller) {
    (void)controller;
    // Asked anew each time; a delegate that has gone or does not respond means all orientations.
    auto receiver = delegate.lock();
    if (receiver && receiver->respondsToSupportedInterfaceOrientationsWithWebkit())
        return receiver->supportedInterfaceOrientationsWithWebkit(weak_from_this().lock());
    return platform::kInterfaceOrientationMaskAll;
}

bool HRWebViewKit::shouldAutorotateWithWebVC(const std::shared_ptr<HRWebViewController>& controller) {
    (void)controller;
    // The delegate's answer decides for the whole chain, since the navigation controller asks its
    // top screen and that screen asks here.
    auto receiver = delegate.lock();
    if (receiver && receiver->respondsToShouldAutorotateWithWebkit())
        return receiver->shouldAutorotateWithWebkit(weak_from_this().lock());
    return true;
}

}  // namespace otter
