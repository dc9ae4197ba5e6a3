/*
 * Runs the web sign-in as a single flow on one process-wide handler, with running_ and
 * webViewController_ deciding what later callbacks may still do. Starting a flow stores the
 * request, app id and uid, and both page addresses are built from these stored values when they
 * are needed. The handler owns the page controller, while the controller reports its loads back
 * through a weak delegate, so neither keeps the other alive in a cycle. Cancelling, restarting and
 * closing all go through endWapAuth, which releases the page before another can be made.
 */
#include "pigeon/WapAuthHandler.h"

#include <cstdlib>
#include <utility>

#include "pigeon/internal/PGApiStringAdditions.h"
#include "platform/core/Text.h"
#include "platform/files/Bundle.h"
#include "platform/threads/Dispatch.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"

namespace pigeon {

using platform::URL;
using platform::Value;

namespace {

constexpr const char* kCancelTitle = "取消";
constexpr const char* kPageTitle = "鸽信登录";
// The first page is loaded this long after the page was presented.
constexpr double kFirstLoadDelay = 0.1;

}  // namespace

// --- PGUIWebViewControll -------------------------------------------------------------

PGUIWebViewControll::PGUIWebViewControll(const std::shared_ptr<PGUIWebViewControllDelegate>& delegate)
    : delegate_(delegate) {}

void PGUIWebViewControll::viewDidLoad() {
    ViewController::viewDidLoad();
    webView_ = std::make_shared<platform::WebView>(platform::Screen::mainScreen()->bounds());
    // shared_from_this() works only while a shared_ptr owns the controller, so it must be created
    // with make_shared, as getWebViewController does. The cast gives the type that also implements
    // the web view's delegate interface.
    webView_->delegate = std::dynamic_pointer_cast<PGUIWebViewControll>(shared_from_this());
    webView_->userInteractionEnabled = true;
    view()->addSubview(webView_);
}

void PGUIWebViewControll::refresh(const std::string& url) {
    // Loading the view runs viewDidLoad, which creates webView_. Without this step, a refresh
    // before the page has been displayed would find no web view and drop the address.
    loadViewIfNeeded();
    auto address = URL::create(url);
    if (!address || !webView_) return;
    webView_->loadRequest(platform::URLRequest(address));
}

bool PGUIWebViewControll::shouldStartLoadWithRequest(const std::shared_ptr<platform::WebView>& webView,
                                                     const platform::URLRequest& request,
                                                     platform::WebViewNavigationType navigationType) {
    (void)webView;
    (void)navigationType;
    auto delegate = delegate_.lock();
    // With the delegate gone the load still goes ahead; only the button update is skipped.
    if (!delegate) return true;
    const bool hide = request.URL && platform::contains(request.URL->absoluteString(), "#hide");
    if (hide) {
        if (delegate->respondsToOnHiddenLeftBar()) delegate->onHiddenLeftBar();
    } else {
        if (delegate->respondsToOnShowLeftBar()) delegate->onShowLeftBar();
    }
    return true;
}

// --- WapAuthHandler --------------------------------------------------------------------

std::shared_ptr<WapAuthHandler> WapAuthHandler::shareWapAuthHandlerInstance() {
    // Never destroyed: the SDK's singletons live for the whole process.
    static auto& instance = *new std::shared_ptr<WapAuthHandler>(std::make_shared<WapAuthHandler>(Private{}));
    return instance;
}

bool WapAuthHandler::beginWapAuth(const std::shared_ptr<SendAuthReq>& req,
                                  const std::shared_ptr<platform::ViewController>& currentVC,
                                  const std::string& appId, const std::shared_ptr<PGApiDelegate>& delegate) {
    // This must come first: getWebViewController returns an existing page, so a new flow would
    // otherwise reuse the one still held by the earlier flow.
    endWapAuth();

    delegate_ = delegate;
    running_ = true;
    // Drawn once per flow and kept, so that the check page and the SMS page carry the same uid.
    // Despite the field's name, it is not a time.
    timeStamp_ = uint64_t(::random());
    sendAuthReq_ = req;
    appId_ = appId;

    auto page = getWebViewController();
    auto navigation = std::make_shared<platform::NavigationController>(page);
    if (currentVC) currentVC->presentViewController(navigation, true);

    // The first load goes to this flow's page only: a flow that ended (or
    // was replaced) within the delay loads nothing.
    std::weak_ptr<WapAuthHandler> weakSelf = shared_from_this();
    // Weak pointers let the delayed block run without keeping a dismissed page alive.
    std::weak_ptr<PGUIWebViewControll> weakPage = page;
    platform::DispatchQueue::main()->asyncAfter(kFirstLoadDelay, [weakSelf, weakPage] {
        auto self = weakSelf.lock();
        auto shown = weakPage.lock();
        // The running_ flag alone is not enough. If flow A starts at 0 s and flow B at 0.05 s, A's
        // block runs at 0.1 s with running_ true again, and only the page comparison stops it.
        if (!self || !shown || !self->running_ || self->webViewController_ != shown) return;
        shown->refresh(self->getMobileCheckUrl());
    });
    return true;
}

bool WapAuthHandler::handleWapOAuthOpenUrl(const std::shared_ptr<const URL>& url) {
    if (!running_ || !url || !webViewController_) return false;
    const std::string prefix = appId_ + "://wapoauth?";
    const std::string& text = url->absoluteString();
    if (text.size() <= prefix.size() || !platform::hasPrefix(text, prefix)) return false;
    webViewController_->refresh(getSmsAuthorizeUrl(text.substr(prefix.size())));
    return true;
}

bool WapAuthHandler::endWapAuth() {
    // Makes repeated calls harmless, which beginWapAuth relies on when no flow is running.
    if (!running_) return false;
    running_ = false;
    // The member is emptied before the dismissal, so code that runs during it finds no current
    // page. The local pointer keeps the controller alive until the function returns.
    auto page = std::exchange(webViewController_, nullptr);
    cancelButton_ = nullptr;
    // A page that was never presented (no view controller to show it from)
    // has nothing to dismiss.
    if (page && page->presentingViewController()) page->dismissViewControllerAnimated(true);
    return true;
}

void WapAuthHandler::cancelWapOAuth() {
    // The delegate is held weakly, so it may have gone by now; the flow is ended below either way.
    auto delegate = delegate_.lock();
    if (delegate && delegate->respondsToOnResp()) {
        auto resp = std::make_shared<SendAuthResp>();
        resp->errCode = -2;
        delegate->onResp(resp);
    }
    endWapAuth();
}

void WapAuthHandler::onCancelOAuthWebView() { endWapAuth(); }

std::string WapAuthHandler::webHost() {
    auto bundle = platform::Bundle::main();
    if (bundle) {
        // A missing entry, one that is not a string, or an empty string falls through to the
        // default host.
        if (auto host = bundle->objectForInfoDictionaryKey(kPGOpenWebHostInfoKey); host && host->isString()) {
            if (!host->asString()->empty()) return *host->asString();
        }
    }
    return kPGOpenWebDefaultHost;
}

std::string WapAuthHandler::getMobileCheckUrl() const {
    return "https://" + webHost() + "/connect/mobilecheck?appid=" + pgApi_stringByEscapingForURLArgument(appId_) +
           "&uid=" + std::to_string(timeStamp_);
}

std::string WapAuthHandler::getSmsAuthorizeUrl(const std::string& remainder) const {
    // The scope and state are the application's free text: escaped as query
    // arguments, so that "&", "=", "#" or blanks in them stay one value.
    std::string scope, state;
    // A null request or a nil field gives an empty value; the scope and state parameters still
    // appear in the address.
    if (sendAuthReq_) {
        scope = sendAuthReq_->scope.value_or("");
        state = sendAuthReq_->state.value_or("");
    }
    const std::string appid = pgApi_stringByEscapingForURLArgument(appId_);
    return "https://" + webHost() + "/connect/smsauthorize?appid=" + appid + "&redirect_uri=" + appid +
           "%3A%2F%2Foauth&response_type=code&scope=" + pgApi_stringByEscapingForURLArgument(scope) +
           "&state=" + pgApi_stringByEscapingForURLArgument(state) + "&uid=" + std::to_string(timeStamp_) + "&" +
           remainder;
}

std::shared_ptr<PGUIWebViewControll> WapAuthHandler::getWebViewController() {
    // Within a flow, later calls get the same page, which the delayed first load depends on when
    // it compares pointers.
    if (webViewController_) return webViewController_;
    webViewController_ = std::make_shared<PGUIWebViewControll>(shared_from_this());
    cancelButton_ = std::make_shared<platform::BarButtonItem>(kCancelTitle, platform::BarButtonItemStyle::Bordered,
                                                              shared_from_this(), &WapAuthHandler::cancelWapOAuth);
    webViewController_->navigationItem()->setLeftBarButtonItem(cancelButton_);
    webViewController_->setTitle(kPageTitle);
    return webViewController_;
}

Value::Dictionary WapAuthHandler::parseURLParams(const std::string& query) {
    Value::Dictionary params;
    for (const auto& piece : platform::split(query, "&")) {
        auto equals = piece.find('=');
        if (equals == std::string::npos) continue;
        // Example: "a=1&b&a=x=y" first stores a as "1", skips b, then replaces a with "x=y", since
        // only the first "=" splits a piece.
        params[piece.substr(0, equals)] = Value(piece.substr(equals + 1));
    }
    return params;
}

void WapAuthHandler::onHiddenLeftBar() {
    // Between flows the page pointer is null, so a late report from a dismissed page does nothing.
    // Only the navigation item lets go of the button; cancelButton_ still holds it for
    // onShowLeftBar.
    if (webViewController_) webViewController_->navigationItem()->setLeftBarButtonItem(nullptr);
}

void WapAuthHandler::onShowLeftBar() {
    if (webViewController_ && cancelButton_) webViewController_->navigationItem()->setLeftBarButtonItem(cancelButton_);
}

}  // namespace pigeon
