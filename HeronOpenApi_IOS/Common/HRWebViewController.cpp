/*
 * Loads one web page into a web view with a busy spinner over it, paints the bar of the navigation
 * controller around it, and draws a white outline view. Control starts at viewDidLoad, which makes
 * the views and then calls loadReqURL; after that the web view calls back with load decisions,
 * starts, finishes and failures. Decisions, failures and the close go on to a weakly held
 * delegate, with default answers when it is gone or does not respond. The screen must be owned by
 * a shared pointer, because it hands itself out through self().
 */
#include "HeronOpenApi_IOS/Common/HRWebViewController.h"

#include "HeronOpenApi_IOS/Common/HrApiTool.h"
#include "HeronOpenApi_IOS/internal/HRCommonUtil.h"
#include "OtterApi/OtterHosts.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/core/URL.h"
#include "platform/files/Bundle.h"
#include "platform/files/FileManager.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Image.h"

namespace otter {

namespace {

using platform::ViewAutoresizing;

// With every margin and both sizes flexible, the web view and the spinner follow the root view
// when it is resized, as on rotation.
constexpr ViewAutoresizing kFlexibleEverywhere =
    platform::kViewAutoresizingFlexibleLeftMargin | platform::kViewAutoresizingFlexibleWidth |
    platform::kViewAutoresizingFlexibleRightMargin | platform::kViewAutoresizingFlexibleTopMargin |
    platform::kViewAutoresizingFlexibleHeight | platform::kViewAutoresizingFlexibleBottomMargin;

constexpr double kPageRequestTimeout = 30;
// The first system version whose navigation bar takes a background image.
constexpr double kBarBackgroundImageVersion = 5.0;

// The navigation bar image's file, as the app's SDK resource settings name it;
// nullopt when they name it with something that is not a string.
std::optional<std::string> navigationBarImagePath() {
    const auto bundle = platform::Bundle::main();
    std::optional<platform::Value> entry;
    // Without settings, or without this entry in them, `entry` stays empty and the SDK bundle's
    // own image is used below.
    if (auto resources = HrApiTool::getAppDefinePath()) {
        if (auto it = resources->find(std::string_view("NavigationBar")); it != resources->end()) entry = it->second;
    }
    if (!entry) return bundle->resourcePath() + "/" + kHeronSDKNavigationBarImagePath;
    const std::string* name = entry->asString();
    if (!name) return std::nullopt;
    // A name such as "Skin.bundle/bar.png" is joined to the resource path as it stands; a name
    // without ".bundle" is looked up by the bundle instead, which may find nothing.
    if (name->find(".bundle") != std::string::npos) return bundle->resourcePath() + "/" + *name;
    return bundle->pathForResource(*name, "");
}

}  // namespace

// --- HRWebViewController --------------------------------------------------------------

HRWebViewController::HRWebViewController() = default;

// Both links are cut first, so tearing down the views reports no close and the web view, if held
// elsewhere, has no delegate left to call.
HRWebViewController::~HRWebViewController() {
    delegate.reset();
    if (webview) webview->delegate.reset();
}

// The const cast lets the const rotation queries pass the delegate a non-const pointer. The result
// is null when no shared pointer owns the screen, which includes the time its destructor runs.
std::shared_ptr<HRWebViewController> HRWebViewController::self() const {
    auto me = weak_from_this().lock();
    return std::static_pointer_cast<HRWebViewController>(std::const_pointer_cast<platform::ViewController>(me));
}

void HRWebViewController::viewDidLoad() {
    nloadCount = 0;
    platform::ViewController::viewDidLoad();
    const auto root = view();

    webview = std::make_shared<platform::WebView>(root->bounds());
    webview->autoresizingMask = kFlexibleEverywhere;
    // Needs the shared pointer to exist already, so this could not be done in the constructor.
    webview->delegate = std::static_pointer_cast<platform::WebViewDelegate>(self());
    root->addSubview(webview);

    // Added after the web view, so that the spinner lies above the page.
    activityIndicatorView = std::make_shared<platform::ActivityIndicatorView>(platform::ActivityIndicatorViewStyle::Gray);
    activityIndicatorView->autoresizingMask = kFlexibleEverywhere;
    activityIndicatorView->setCenter(webview->center());
    activityIndicatorView->setHidesWhenStopped(true);
    root->addSubview(activityIndicatorView);

    // Comes last: loadReqURL does nothing without a web view, and its callbacks use the spinner.
    loadReqURL();
}

void HRWebViewController::loadReqURL() {
    // An address set this early is not lost, since viewDidLoad calls this method again once the
    // web view exists.
    if (!webview) return;
    const auto url = requestURLStr ? platform::URL::create(*requestURLStr) : nullptr;
    if (!url) {
        platform::logFormat("HRWebViewController: no page to load at \"%s\"", requestURLStr.value_or("(null)").c_str());
        return;
    }
    if (isHRLocalPage(*url)) {
        // Only a file can be a page shipped with the app; anything else, or a
        // file that cannot be read, gives an empty page.
        std::optional<platform::Data> page;
        if (url->isFileURL()) {
            if (auto path = url->path()) page = platform::readFile(*path);
        }
        std::string base = "http://" + otterHost(kOtterSDKWebPageHostInfoKey) + "/";
        if (auto query = url->query()) base += "?" + *query;
        webview->loadData(page.value_or(platform::Data{}), "text/html", "utf-8", platform::URL::create(base));
        return;
    }
    webview->loadRequest(
        platform::URLRequest(url, platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, kPageRequestTimeout));
}

void HRWebViewController::stopLoad() {
    if (webview) webview->stopLoading();
}

// The delegate is forgotten before it is told. If its answer closes the screen again, or the view
// disappears later, the second pass finds no receiver and the close is reported once. From then on
// the rotation and load questions get their default answers too.
void HRWebViewController::reportClose() {
    auto receiver = delegate.lock();
    delegate.reset();
    if (receiver && receiver->respondsToDidCloseWithLastError()) receiver->didCloseWithLastError(self(), error);
}

void HRWebViewController::doClose() {
    nloadCount = 0;
    finished = true;
    reportClose();
}

// Covers a screen that leaves without doClose, for instance when its window drops the root
// controller. Any disappearance counts as the close; after doClose this reports nothing more.
void HRWebViewController::viewDidDisappear(bool animated) {
    reportClose();
    platform::ViewController::viewDidDisappear(animated);
}

// The three rotation queries ask the delegate each time, so its answer may change while the page
// shows.
bool HRWebViewController::shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation orientation) const {
    auto receiver = delegate.lock();
    if (receiver && receiver->respondsToWebViewControllerShouldAutorotateToInterfaceOrientation())
        return receiver->shouldAutorotateToInterfaceOrientation(self(), orientation);
    return true;
}

platform::InterfaceOrientationMask HRWebViewController::supportedInterfaceOrientations() const {
    auto receiver = delegate.lock();
    if (receiver && receiver->respondsToSupportedInterfaceOrientationsWithWebVC())
        return receiver->supportedInterfaceOrientationsWithWebVC(self());
    return platform::kInterfaceOrientationMaskAll;
}

bool HRWebViewController::shouldAutorotate() const {
    auto receiver = delegate.lock();
    if (receiver && receiver->respondsToShouldAutorotateWithWebVC()) return receiver->shouldAutorotateWithWebVC(self());
    return true;
}

// Runs before the web view loads a request, and false stops that load. HRWebViewKit uses this to
// catch the calls a page makes into it.
bool HRWebViewController::shouldStartLoadWithRequest(const std::shared_ptr<platform::WebView>& webView,
                                                     const platform::URLRequest& request,
                                                     platform::WebViewNavigationType navigationType) {
    (void)webView;
    auto receiver = delegate.lock();
    if (receiver && receiver->respondsToWebViewControllerShouldStartLoadWithRequest())
        return receiver->shouldStartLoadWithRequest(self(), request, navigationType);
    return true;
}

void HRWebViewController::webViewDidStartLoad(const std::shared_ptr<platform::WebView>& webView) {
    (void)webView;
    if (activityIndicatorView) activityIndicatorView->startAnimating();
}

void HRWebViewController::webViewDidFinishLoad(const std::shared_ptr<platform::WebView>& webView) {
    if (activityIndicatorView) activityIndicatorView->stopAnimating();
    // Only fills a missing title: one given by the kit, or taken from an earlier page, stays when
    // further pages finish loading.
    if (!webTitle && webView) webTitle = webView->stringByEvaluatingJavaScriptFromString("document.title");
}

void HRWebViewController::didFailLoadWithError(const std::shared_ptr<platform::WebView>& webView,
                                               const platform::Error& loadError) {
    (void)webView;
    if (activityIndicatorView) activityIndicatorView->stopAnimating();
    // Kept for the close report. A later load that succeeds does not clear it, so
    // didCloseWithLastError can still carry it.
    error = loadError;
    auto receiver = delegate.lock();
    if (receiver && receiver->respondsToDidFailLoadWithError()) receiver->didFailLoadWithError(self(), loadError);
}

// --- HRWebNavigationController ----------------------------------------------------------

void HRWebNavigationController::viewDidLoad() {
    platform::NavigationController::viewDidLoad();
    const auto path = navigationBarImagePath();
    // Each way out from here on leaves the bar with its standard look.
    if (!path || !platform::FileManager::defaultManager().fileExistsAtPath(*path)) return;
    auto image = platform::Image::imageWithContentsOfFile(*path);
    if (!image) return;
    const auto bar = navigationBar();
    const platform::Size barSize = bar->frame().size;
    // The bar's size, cut to whole points, sets the caps of the stretchable image, so a height of
    // 44.5 counts as 44.
    auto stretched = image->stretchableImage(int64_t(barSize.width), int64_t(barSize.height));
    if (HrApiTool::systemVersion() >= kBarBackgroundImageVersion) {
        bar->setBackgroundImage(stretched, platform::BarMetrics::Default);
    } else {
        // Older systems have no background image setter, so the image goes in as the bar's lowest
        // subview, behind the title and buttons.
        auto imageView = std::make_shared<platform::ImageView>(std::move(stretched));
        bar->insertSubview(imageView, 0);
    }
}

// Rotation questions travel from here to the page screen, then to its delegate, the kit, and at
// last to the kit's own delegate.
platform::InterfaceOrientationMask HRWebNavigationController::supportedInterfaceOrientations() const {
    if (auto top = topViewController()) return top->supportedInterfaceOrientations();
    return platform::NavigationController::supportedInterfaceOrientations();
}

bool HRWebNavigationController::shouldAutorotate() const {
    if (auto top = topViewController()) return top->shouldAutorotate();
    return platform::NavigationController::shouldAutorotate();
}

// --- DestRectView -------------------------------------------------------------------------

void DestRectView::drawRect(const platform::Rect& rect) {
    platform::View::drawRect(rect);
    auto context = platform::currentContext();
    if (!context) return;
    // Only the size is used: the frame's origin is in the parent's coordinates, while drawing
    // starts at the view's own corner. A frame of {10, 20, 100, 50} gives the outline {0, 0, 100,
    // 50}.
    const platform::Rect own = frame();
    platform::Path outline;
    outline.addRect({0, 0, own.size.width, own.size.height});
    outline.closeSubpath();
    context->setStrokeColor(platform::Color(1.0, 1.0, 1.0, 1.0));
    context->setLineWidth(1.0);
    context->strokePath(outline);
}

}  // namespace otter
