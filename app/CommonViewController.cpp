/*
 * Runs one page screen from set-up to retry. viewDidLoad styles the bars, adopts or makes the web
 * view, gives a subclass its turn and then asks for the page. The appear and disappear methods
 * work in pairs on what the screen shares with its neighbours: the bar, the swipe-back gesture and
 * the page-view report. When a load can't begin, a tappable picture takes the page's place, and
 * its handler goes back into loadPage, so a retry takes the same path as the first load. `url`,
 * the bar flags and a ready-made `webView` must be set before the view loads.
 */
#include "app/CommonViewController.h"

#include "analytics/Tally.h"
#include "app/AppDelegate.h"
#include "app/CommonWebviewController.h"
#include "app/Endpoints.h"
#include "app/PageOpening.h"
#include "platform/core/Log.h"
#include "platform/graphics/Image.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/Controls.h"

using namespace platform;

using namespace otter;
using namespace analytics;

namespace tovaran {

namespace {

// Takes a white level from 0 to 1, which is why callers divide by 255: 248 becomes about 0.973,
// nearly white.
constexpr Color grey(double value) { return Color::fromWhite(value); }

// A 25 x 25 picture button sending `action` to the controller on touch-up-inside.
template <class T>
std::shared_ptr<Button> barButton(const std::string& imageName, const std::shared_ptr<T>& target, void (T::*action)()) {
    auto button = std::make_shared<Button>(Rect{0, 0, 25, 25});
    button->setImage(Image::imageNamed(imageName), kControlStateNormal);
    button->addTarget(target, action, kControlEventTouchUpInside);
    return button;
}

}  // namespace

CommonViewController::~CommonViewController() = default;

void CommonViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    auto navigation = navigationController();

    // The bars' look.
    if (navigation) {
        // The bar belongs to the navigation controller, so this look carries over to the other
        // screens on the same stack.
        auto bar = navigation->navigationBar();
        bar->barTintColor = grey(248.0 / 255);
        TextAttributes attributes;
        attributes.foregroundColor = grey(122.0 / 255);
        attributes.shadow = Shadow{grey(122.0 / 255), Size{0, 0}, 0};
        attributes.font = Font::fontWithName("ArialMT", 20);
        bar->titleTextAttributes = attributes;
        navigation->view()->setBackgroundColor(grey(248.0 / 255));
        navigation->view()->setTintColor(grey(0.6));
    }
    // The next page's back button shows no text.
    navigationItem()->backBarButtonItem = std::make_shared<BarButtonItem>(" ", BarButtonItemStyle::Plain);

    // Left on, this would let the controller inset the scroll view below the bars by itself; off,
    // the content begins where the frame puts it.
    automaticallyAdjustsScrollViewInsets = false;
    if (navigation) {
        if (!isShowTopBar) navigation->setNavigationBarHidden(true);
        navigation->view()->userInteractionEnabled = true;
    }

    // The page web view, its own delegate (the page bridge).
    auto self = std::static_pointer_cast<CommonViewController>(shared_from_this());
    if (!webView) webView = std::make_shared<CommonWebviewController>();
    const Rect bounds = view()->bounds();
    webView->scalesPageToFit = true;
    webView->setFrame({0, 0, bounds.size.width, bounds.size.height});
    webView->autoresizingMask = kViewAutoresizingFlexibleWidth | kViewAutoresizingFlexibleHeight;
    webView->userInteractionEnabled = true;
    webView->delegate = webView;
    // The web view holds its container weakly, so the two don't keep each other alive. It must be
    // set before the page loads, because page commands reach the navigation stack through it.
    webView->presentedViewController = self;
    auto scrollView = webView->scrollView();
    scrollView->decelerationRate = 10.0;
    scrollView->delegate = self;
    scrollView->showsVerticalScrollIndicator = false;
    scrollView->canCancelContentTouches = true;
    scrollView->setBackgroundColor(grey(235.0 / 255));
    for (const auto& subview : webView->subviews()) {
        if (auto scroll = std::dynamic_pointer_cast<ScrollView>(subview)) scroll->bounces = false;
    }
    view()->addSubview(webView);

    // The web view is in place by now and nothing has been requested yet, so a subclass may still
    // change either.
    additionalInitiliaze();
    loadPage();

    heronOAuth = std::make_shared<HeronOAuth>(std::string(kOtterAppId), self);
}

// Sets the bar at every appearance and not just once, because the screen that was on top before
// may have left the shared bar in the other state.
void CommonViewController::viewWillAppear(bool animated) {
    auto navigation = navigationController();
    if (navigation) {
        if (isShowTopBar) {
            navigation->setNavigationBarHidden(false, animated);
            if (isShowBackButton) {
                auto self = std::static_pointer_cast<CommonViewController>(shared_from_this());
                auto button = barButton("back.png", self, &CommonViewController::Back);
                navigationItem()->setLeftBarButtonItem(std::make_shared<BarButtonItem>(button));
            } else {
                // Without this the stack's standard back button would stand where the arrow is
                // left out.
                navigationItem()->setHidesBackButton(true, false);
            }
        } else {
            navigation->setNavigationBarHidden(true, animated);
        }
    }
    ViewController::viewWillAppear(animated);
    Tally::beginLogPageView(kPageViewName);
}

void CommonViewController::viewDidAppear(bool animated) {
    ViewController::viewDidAppear(animated);
    // The gesture recognizer is shared by the whole stack, so it is switched off here and on again
    // when the page leaves. When one container pushes another, the old page's "on" comes before
    // the new page's "off", and the gesture ends up off.
    setInteractivePopEnabled(false);
}

void CommonViewController::viewWillDisappear(bool animated) {
    ViewController::viewWillDisappear(animated);
    setInteractivePopEnabled(true);
    Tally::endLogPageView(kPageViewName);
}

void CommonViewController::setInteractivePopEnabled(bool enabled) {
    if (auto navigation = navigationController()) {
        if (auto gesture = navigation->interactivePopGestureRecognizer()) gesture->setEnabled(enabled);
    }
}

void CommonViewController::loadPage() {
    // A missing `url` is handled like a missing network: the retry picture shows, and tapping it
    // brings the picture back until `url` is set. Without a web view nothing is shown at all.
    if (internetReachable() && url && webView) {
        webView->loadRequest(URLRequest(url));
    } else {
        loadErrorPage();
    }
}

void CommonViewController::loadErrorPage() {
    if (!webView) return;
    auto picture = Image::imageNamed("load-error.png");
    const Size size = picture ? picture->size() : Size{0, 0};
    // Laid out at half the picture's size: 300 x 200 gives a view of 150 x 100. A missing picture
    // gives 0 x 0.
    auto errorView = std::make_shared<ImageView>(Rect{0, 0, size.width / 2, size.height / 2});
    errorView->image = picture;
    // This centre is in the container's coordinates; it fits inside the web view too, because
    // viewDidLoad puts the web view's frame at 0, 0.
    errorView->setCenter(webView->center());
    errorView->tag = kLoadErrorViewTag;
    // Image views ignore touches by default, and the tap would not arrive.
    errorView->userInteractionEnabled = true;
    auto self = std::static_pointer_cast<CommonViewController>(shared_from_this());
    auto tap = std::make_shared<TapGestureRecognizer>(self, &CommonViewController::handleSingleFingerErrorViewEvent);
    tap->numberOfTouchesRequired = 1;
    tap->numberOfTapsRequired = 1;
    tap->delegate = webView;
    errorView->addGestureRecognizer(tap);
    webView->addSubview(errorView);
}

void CommonViewController::handleSingleFingerErrorViewEvent(GestureRecognizer& sender) {
    if (!logTap(sender)) return;
    // The old picture goes first, because loadPage may add a new one under the same tag.
    if (auto errorView = view()->viewWithTag(kLoadErrorViewTag)) errorView->removeFromSuperview();
    loadPage();
}

void CommonViewController::Back() {
    auto navigation = navigationController();
    if (!navigation) return;
    const auto& stack = navigation->viewControllers();
    if (stack.size() < 2) {
        navigation->popViewControllerAnimated(true);
        return;
    }
    // With three screens on the stack the index is 1, the one just under the top. The pointer is
    // copied, so it stays valid while the stack changes.
    auto below = stack[stack.size() - 2];
    if (auto page = std::dynamic_pointer_cast<CommonViewController>(below)) {
        // Run before the pop, so the page below is already refreshing as it slides into view.
        // Screens that aren't page containers are returned to without it.
        if (page->webView) page->webView->stringByEvaluatingJavaScriptFromString("refresh_all();");
    }
    navigation->popToViewController(below, true);
}

void CommonViewController::createHeaderView() {
    if (refreshHeaderView && refreshHeaderView->superview()) refreshHeaderView->removeFromSuperview();
    const Rect bounds = view()->bounds();
    // The header is as high as the view and ends at its top edge: in a view 480 high it spans -480
    // to 0, out of sight at rest.
    refreshHeaderView =
        PullRefreshTableHeaderView::create({0, -bounds.size.height, bounds.size.width, bounds.size.height});
    refreshHeaderView->delegate = std::static_pointer_cast<CommonViewController>(shared_from_this());
    if (webView) webView->addSubview(refreshHeaderView);
    refreshHeaderView->refreshLastUpdatedDate();
}

void CommonViewController::pullRefreshTableHeaderDidTriggerRefresh(PullRefreshTableHeaderView&) {
    reloading = true;
    if (webView) webView->reload();
}

bool CommonViewController::pullRefreshTableHeaderDataSourceIsLoading(PullRefreshTableHeaderView&) {
    return reloading;
}

std::optional<Date> CommonViewController::pullRefreshTableHeaderDataSourceLastUpdated(PullRefreshTableHeaderView&) {
    return Date::now();
}

void CommonViewController::scrollViewDidScroll(ScrollView& scrollView) {
    if (refreshHeaderView) refreshHeaderView->pullRefreshScrollViewDidScroll(scrollView);
}

void CommonViewController::scrollViewDidEndDragging(ScrollView& scrollView, bool) {
    if (refreshHeaderView) refreshHeaderView->pullRefreshScrollViewDidEndDragging(scrollView);
}

bool CommonViewController::shouldAutorotateToInterfaceOrientation(InterfaceOrientation orientation) const {
    return orientation == InterfaceOrientation::Portrait;
}

void ShopViewController::additionalInitiliaze() {
    auto self = std::static_pointer_cast<ShopViewController>(shared_from_this());
    auto button = barButton("shop_menu.png", self, &ShopViewController::GotoCategory);
    navigationItem()->setRightBarButtonItem(std::make_shared<BarButtonItem>(button));
}

// Needs the application delegate for the server address and version, and does nothing without it.
// The page opens in a plain container, so it has no category button of its own.
void ShopViewController::GotoCategory() {
    auto delegate = AppDelegate::shared();
    if (!delegate) return;
    openPage(navigationController(), std::make_shared<CommonViewController>(),
             pageAddress(delegate->serverAddress(), delegate->serverVersion(), kCategoryPath), "商品分类");
}

}  // namespace tovaran
