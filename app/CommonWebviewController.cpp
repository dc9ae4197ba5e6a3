/*
 * Carries out commands that a page sends as specially formed addresses, and answers by running
 * script in the page. shouldStartLoadWithRequest lets ordinary addresses load and hands a decoded
 * command to performCommand, which finds its handler in one table. Handlers work on the navigation
 * stack, the user defaults, the pasteboard and the network, or open the share and upload panels. A
 * chosen picture goes from picker to crop screen to a PNG file, whose path is given to the page
 * and kept for postData. The container is held weakly and looked up at each use, so steps that
 * need it are skipped once it is gone.
 */
#include "app/CommonWebviewController.h"

#include <algorithm>
#include <set>

#include "app/AppDelegate.h"
#include "app/CenterPageContentViewController.h"
#include "app/CommonViewController.h"
#include "app/CustomURLCache.h"
#include "app/Endpoints.h"
#include "app/EntranceViewController.h"
#include "app/RequestPostUploadHelper.h"
#include "app/Util.h"
#include "app/ui/ButtonView.h"
#include "app/ui/GIFImageView.h"
#include "app/ui/PullRefreshTableHeaderView.h"
#include "app/ui/ShareActivityView.h"
#include "http/RLHTTPRequestOperation.h"
#include "platform/core/Crypto.h"
#include "platform/core/Files.h"
#include "platform/core/Format.h"
#include "platform/core/JSON.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Bundle.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLConnection.h"
#include "platform/threads/RunLoop.h"
#include "platform/ui/ImagePicker.h"

using namespace platform;

namespace tovaran {

namespace {

// Keeps an absent key apart from one sent with empty text. Handlers depend on the difference:
// getUrl is ignored when `url` is absent, but not when it is empty.
std::optional<std::string> valueOf(const BridgeCommand& command, const std::string& key) {
    auto it = command.find(key);
    if (it == command.end()) return std::nullopt;
    return it->second;
}

bool isNonEmpty(const std::optional<std::string>& value) { return value && !value->empty(); }

// A free-text value decoded; the text as received when it doesn't decode.
// `what` names the value in the log; the text itself never goes there.
std::string decodedText(const std::string& text, const char* what) {
    if (auto decoded = replaceUnicode(text)) return *decoded;
    log(stringWithFormat("bridge: %s left as received (it doesn't decode)", what));
    return text;
}

// An absent value becomes empty text and leaves no line in the log.
std::string decodedText(const std::optional<std::string>& text, const char* what) {
    return text ? decodedText(*text, what) : std::string();
}

// A "jump" address as it is opened: escaped the legacy way, leaving what is
// already escaped.
std::shared_ptr<const URL> jumpURL(const std::string& address) {
    // With `%` left alone, "%20" stays "%20" and doesn't turn into "%2520"; with `#` left alone, a
    // fragment still works. The result is null when the text can't be escaped or isn't a URL, and
    // callers must check for that.
    auto escaped = percentEscape(address, "%#");
    return escaped ? URL::create(*escaped) : nullptr;
}

}  // namespace

CommonWebviewController::CommonWebviewController(const Rect& frame) : WebView(frame) {}

CommonWebviewController::~CommonWebviewController() = default;

std::shared_ptr<CommonWebviewController> CommonWebviewController::self() {
    // Works only while a shared_ptr owns the view, so it can't be called from the constructor.
    return std::static_pointer_cast<CommonWebviewController>(shared_from_this());
}

// Null when the container is gone or stands on no navigation stack; callers must check.
std::shared_ptr<NavigationController> CommonWebviewController::hostNavigation() const {
    auto host = presentedViewController.lock();
    return host ? host->navigationController() : nullptr;
}

// --- Web-view delegate ------------------------------------------------------------------------

bool CommonWebviewController::shouldStartLoadWithRequest(const std::shared_ptr<WebView>& webView,
                                                         const URLRequest& request, WebViewNavigationType) {
    // Returning true lets the web view load the address, and false stops it. An address that
    // doesn't decode as a command loads as usual; a command is used up here, even when its handler
    // is unknown or ignores it.
    if (!request.URL) return true;
    size_t skipped = 0;
    auto command = decodeCommand(request.URL->absoluteString(), &skipped);
    if (!command) return true;
    if (skipped) log("bridge: " + std::to_string(skipped) + " piece(s) of a command skipped (not escaped key and value)");
    // The caller holds the web view for the call, whatever the command does
    // to the page's container.
    (void)webView;
    performCommand(*command);
    return false;
}

void CommonWebviewController::webViewDidStartLoad(const std::shared_ptr<WebView>&) { log("webViewDidStartLoad"); }

void CommonWebviewController::webViewDidFinishLoad(const std::shared_ptr<WebView>&) {
    // The style lives in the document, which the next load replaces, so it is set again after
    // every load.
    stringByEvaluatingJavaScriptFromString("document.documentElement.style.webkitUserSelect='none';");
    if (auto host = presentedViewController.lock()) {
        // Cleared before the header is told, so that a header asking its delegate during that call
        // hears that no load is running.
        host->reloading = false;
        // A refresh the header started has finished: the header closes.
        if (host->refreshHeaderView) host->refreshHeaderView->pullRefreshScrollViewDataSourceDidFinishedLoading(*scrollView());
    }
}

void CommonWebviewController::didFailLoadWithError(const std::shared_ptr<WebView>&, const Error& error) {
    // Domain and code only: the failing address may carry the seller's credentials.
    log("didFailLoadWithError: " + error.domain + " " + std::to_string(error.code));
}

// --- The platform server ----------------------------------------------------------------------

bool CommonWebviewController::isPlatformServerURL(const URL& url) {
    // Two hosts count as the platform's: the built-in default and the one the application delegate
    // holds at the moment. Without a delegate only the default counts.
    if (isServerURL(url, defaultServerHost())) return true;
    auto delegate = AppDelegate::shared();
    return delegate && isServerURL(url, delegate->serverAddress());
}

bool CommonWebviewController::showsPlatformPage() {
    // An answer runs in the page shown, while request() names the load under
    // way when there is one (a page may start one to the platform server
    // just before it asks); both must be the server's.
    auto current = request();
    if (!current || !current->URL || !isPlatformServerURL(*current->URL)) return false;
    // If a page of another host has just started a load to the platform server, request() already
    // names the server while location.href still names the other host; this second test then makes
    // the result false.
    auto shown = URL::create(stringByEvaluatingJavaScriptFromString("location.href"));
    return shown && isPlatformServerURL(*shown);
}

// --- Answers to the page --------------------------------------------------------------------------

bool CommonWebviewController::callBack(std::string_view command, const std::string& name,
                                       const std::vector<std::optional<std::string>>& arguments) {
    // callbackScript gives nothing for a name that isn't a plain function name, so such text is
    // not run as script. The result says whether the script was handed to the page, not whether
    // the page has that function.
    auto script = callbackScript(name, arguments);
    if (!script) {
        log(stringWithFormat("bridge: %@: the callback is not a plain function name; not called", command));
        return false;
    }
    stringByEvaluatingJavaScriptFromString(*script);
    return true;
}

// --- Commands ----------------------------------------------------------------------------------------

const CommonWebviewController::CommandEntry CommonWebviewController::kCommandTable[] = {
    {"jump", &CommonWebviewController::jump},
    {"pop", &CommonWebviewController::pop},
    {"getDeviceToken", &CommonWebviewController::getDeviceToken},
    {"share", &CommonWebviewController::shareCommand},
    {"exit", &CommonWebviewController::exitCommand},
    {"copy", &CommonWebviewController::copy},
    {"upload", &CommonWebviewController::upload},
    {"clearcache", &CommonWebviewController::clearCache},
    {"savecontent", &CommonWebviewController::saveContent},
    {"getUrl", &CommonWebviewController::getUrl},
    {"getAppVersion", &CommonWebviewController::getAppVersion},
};

// Finds the handler by an exact match of the `function` value, capitals included: "clearcache"
// runs, "clearCache" is unknown. A new command needs a handler that takes the whole command and an
// entry in the table.
void CommonWebviewController::performCommand(const BridgeCommand& command) {
    const auto function = valueOf(command, "function");
    if (!function) {
        log("bridge: a command without a function ignored");
        return;
    }
    const auto entry = std::find_if(std::begin(kCommandTable), std::end(kCommandTable),
                                    [&](const CommandEntry& e) { return e.function == *function; });
    if (entry == std::end(kCommandTable)) {
        // The unknown name is the page's text: it stays out of the log.
        log("bridge: an unknown command ignored");
        return;
    }
    log(stringWithFormat("bridge: %@", entry->function));
    (this->*entry->handler)(command);
}

// Stores the account values first, so they are kept even when the jump is then ignored for want of
// `url`. A `to` of "center" replaces the whole stack; otherwise an address is put together from
// the command and pushed as a new page.
void CommonWebviewController::jump(const BridgeCommand& command) {
    auto defaults = UserDefaults::standardUserDefaults();
    for (const char* key : {"username", "password", "isHaveShop"}) {
        // Absent and empty values are passed over, so a blank one doesn't wipe out what is stored.
        if (auto value = valueOf(command, key); isNonEmpty(value)) defaults->setObject(Value(*value), key);
    }
    defaults->synchronize();

    const auto to = valueOf(command, "to");
    if (to == "center") {
        if (auto navigation = hostNavigation())
            navigation->setViewControllers({std::make_shared<CenterPageContentViewController>()}, false);
        return;
    }
    const auto url = valueOf(command, "url");
    if (!url) {
        log("bridge: jump without url ignored");
        return;
    }
    std::string address = "http://";
    if (auto domain = valueOf(command, "domain"); isNonEmpty(domain)) address += *domain;
    else if (auto delegate = AppDelegate::shared()) address += delegate->serverAddress();
    address += *url;
    // The dummy pair makes sure there is a `?`, so that everything after can be joined with `&`.
    // With a key `id` of 7, "/a.do" ends as "/a.do?null=null&id=7", and "/a.do?x=1" as
    // "/a.do?x=1&id=7".
    if (address.find('?') == std::string::npos) address += "?null=null";

    static const auto& notInQuery =
        *new std::set<std::string>{"title", "url", "function", "callbackJS", "to", "domain"};  // never destroyed
    for (const auto& [key, value] : command) {
        // Keys that steer the jump itself stay out of the query. `hashead` and `hasLeft` aren't in
        // the set, so they reach the server as well as being passed on for the bar.
        if (notInQuery.count(key)) continue;
        address += "&" + queryValue(key) + "=" + queryValue(decodedText(value, "a jump's query value"));
    }
    // The stored credentials go only to the platform server; the page chose
    // the host.
    auto target = jumpURL(address);
    // The test is made on the finished address after parsing, because `domain` and `url` together
    // shape its host part.
    if (target && isPlatformServerURL(*target)) {
        for (const char* key : {"username", "password"}) {
            auto stored = defaults->stringForKey(key);
            // A name the address already carries is not added a second time, so what the page
            // wrote there stands.
            if (address.find(std::string(key) + "=") == std::string::npos && isNonEmpty(stored))
                address += "&" + std::string(key) + "=" + queryValue(stored);
        }
    } else if (target) {
        log("bridge: jump to another host than the platform server's: no credentials added");
    }
    const std::string title = decodedText(valueOf(command, "title"), "a jump's title");
    // The unescaped address is passed on, since jumpNext does its own escaping; `target` served
    // only for the host test.
    jumpNext(address, title, getSubWebview(to), to, valueOf(command, "hashead"), valueOf(command, "hasLeft"));
}

void CommonWebviewController::jumpNext(const std::string& url, const std::string& title,
                                       const std::shared_ptr<CommonWebviewController>& defaultWebview,
                                       const std::optional<std::string>& to, const std::optional<std::string>& hasHead,
                                       const std::optional<std::string>& hasLeft) {
    (void)to;
    auto pageURL = jumpURL(url);
    if (!pageURL) {
        log("bridge: jump to an address that isn't a URL ignored");
        return;
    }
    auto page = std::make_shared<CommonViewController>();
    page->url = pageURL;
    page->navigationItem()->title = title;
    page->isShowTopBar = isShowTopBar(hasHead);
    page->isShowBackButton = isShowBackButton(hasLeft);
    // getSubWebview gives null for every `to`, so the field stays unset and the new container
    // makes its own web view in viewDidLoad.
    if (defaultWebview) page->webView = defaultWebview;
    // Pushed last, when all fields are filled in, because the container reads them once its view
    // loads. Without a navigation stack the new page is dropped.
    if (auto navigation = hostNavigation()) navigation->pushViewController(page, true);
}

// Only the exact text "0" hides the bar; an absent or empty value, or any other text, shows it.
bool CommonWebviewController::isShowTopBar(const std::optional<std::string>& hasHead) { return hasHead != "0"; }

bool CommonWebviewController::isShowBackButton(const std::optional<std::string>&) { return true; }

std::shared_ptr<CommonWebviewController> CommonWebviewController::getSubWebview(const std::optional<std::string>&) {
    return nullptr;
}

void CommonWebviewController::pop(const BridgeCommand& command) {
    auto navigation = hostNavigation();
    if (!navigation) return;
    const auto callback = valueOf(command, "callbackJS");
    // An absent and an empty callback both mean a plain pop, with nothing run in the page below.
    if (!isNonEmpty(callback)) {
        navigation->popViewControllerAnimated(true);
        return;
    }
    const auto stack = navigation->viewControllers();
    if (stack.size() < 2) {
        log("bridge: pop with a callback on the last page ignored");
        return;
    }
    auto below = stack[stack.size() - 2];
    // A refused name costs only the call; the pop below still takes place.
    if (!isCallbackName(*callback)) {
        log("bridge: pop: the callback is not a plain function name; not called");
    } else if (auto page = std::dynamic_pointer_cast<CommonViewController>(below); page && page->webView) {
        // Runs in the page being returned to, not in the one that sent the command. The name is
        // joined straight into the script here, without callbackScript, which is why it had to
        // pass isCallbackName first.
        page->webView->stringByEvaluatingJavaScriptFromString(*callback + "();");
    }
    navigation->popToViewController(below, true);
}

void CommonWebviewController::getDeviceToken(const BridgeCommand& command) {
    auto callback = valueOf(command, "callbackJS");
    if (!callback) return;
    // The answer carries the user name and the push token.
    if (!showsPlatformPage()) {
        log("bridge: getDeviceToken refused: the page is not the platform server's");
        return;
    }
    auto defaults = UserDefaults::standardUserDefaults();
    // The order is fixed for the page's function: user name first, push token second. Either may
    // be missing.
    callBack("getDeviceToken", *callback, {defaults->stringForKey("username"), defaults->stringForKey("tokenid")});
}

void CommonWebviewController::shareCommand(const BridgeCommand& command) {
    const auto link = valueOf(command, "link");
    const auto imglink = valueOf(command, "imglink");
    if (!link || !imglink) {
        log("bridge: share without link or imglink ignored");
        return;
    }
    const std::string title = decodedText(valueOf(command, "title"), "a share's title");
    const std::string description = decodedText(valueOf(command, "description"), "a share's description");
    // The share buttons read these fields when tapped, so a later share command also changes what
    // a panel still open would send.
    shareTitle = title;
    shareDesc = description;
    // The scheme is put in front here, so the page must send both links without one.
    shareImgLink = "http://" + *imglink;
    shareLink = "http://" + *link;
    share(title, description, shareLink, shareImgLink);
}

void CommonWebviewController::exitCommand(const BridgeCommand&) { signOut(); }

void CommonWebviewController::copy(const BridgeCommand& command) {
    // Copied as received, without the decoding that saveContent gives its title.
    if (auto title = valueOf(command, "title")) Pasteboard::general()->setString(*title);
}

void CommonWebviewController::upload(const BridgeCommand&) { showUploadSheet(); }

void CommonWebviewController::clearCache(const BridgeCommand&) { URLCache::sharedURLCache()->removeAllCachedResponses(); }

void CommonWebviewController::getUrl(const BridgeCommand& command) {
    const auto url = valueOf(command, "url");
    if (!url) {
        log("bridge: getUrl without url ignored");
        return;
    }
    // The request is made even when the page names no callback.
    getUrlResponse(*url, valueOf(command, "callbackJS").value_or(""));
}

void CommonWebviewController::getAppVersion(const BridgeCommand& command) {
    auto callback = valueOf(command, "callbackJS");
    if (!callback) return;
    auto version = Bundle::main()->objectForInfoDictionaryKey(kBundleShortVersionStringKey);
    // A version that is missing from the bundle or isn't text is passed as a missing argument, so
    // the page still gets its answer.
    callBack("getAppVersion", *callback,
             {version && version->isString() ? std::optional(version->stringValue()) : std::nullopt});
}

// Clears the account before the stack is replaced, so the entrance screen starts with none stored.
// The delegate's copies in memory go as well, since removing the defaults doesn't touch them. The
// push token under "tokenid" is not in the list and stays.
void CommonWebviewController::signOut() {
    auto defaults = UserDefaults::standardUserDefaults();
    for (const char* key : {"username", "password", "shopId", "isHaveShop"}) defaults->removeObjectForKey(key);
    defaults->synchronize();
    if (auto delegate = AppDelegate::shared()) {
        delegate->fntoken.reset();
        delegate->fnCurrentUserID.reset();
    }
    if (auto navigation = hostNavigation())
        navigation->setViewControllers({std::make_shared<EntranceViewController>()}, false);
}

// Takes comma-separated links, brings in each picture from the cache folder or the network and
// hands it to the photo album. Links are worked through one after another before the command
// returns; the outcomes reach the page later through didFinishSavingWithError.
void CommonWebviewController::saveContent(const BridgeCommand& command) {
    const auto links = valueOf(command, "links");
    if (!links) {
        log("bridge: savecontent without links ignored");
        return;
    }
    const std::string folder = Sandbox::current()->cachesDirectory() + "/" + CustomURLCache::cacheFolder();
    std::weak_ptr<CommonWebviewController> weak = self();
    for (const auto& link : split(*links, ",")) {
        const std::string urlText = "http://" + link;
        const std::string file = folder + "/" + Util::md5Hash(urlText);
        FileManager::defaultManager().createDirectoryAtPath(folder, true);
        std::shared_ptr<Image> picture;
        if (FileManager::defaultManager().fileExistsAtPath(file)) {
            // A file that is there but doesn't decode is not fetched from the network; it is
            // reported below as a failed save.
            if (auto data = readFile(file)) picture = Image::imageWithData(*data);
        } else if (auto url = URL::create(urlText)) {
            // Waits for the whole reply, so a slow server holds up the remaining links and the
            // caller.
            if (auto data = URLConnection::sendSynchronousRequest(URLRequest(url))) picture = Image::imageWithData(*data);
        }
        if (!picture) {
            // Nothing to save: the page hears of it as of a failed save.
            RunLoop::main()->perform([weak] {
                if (auto view = weak.lock())
                    view->didFinishSavingWithError(nullptr, Error(kPhotoAlbumErrorDomain, PhotoAlbumError::InvalidImage));
            });
            continue;
        }
        // The closure holds the picture until the album reports back, but the view only weakly, so
        // a closed page isn't kept alive by a pending save.
        writeImageToSavedPhotosAlbum(picture, [weak, picture](const std::optional<Error>& error) {
            if (auto view = weak.lock()) view->didFinishSavingWithError(picture, error);
        });
    }
    // Reached without waiting for the album, so the alert confirms the copied title and says
    // nothing about the pictures.
    if (auto title = valueOf(command, "title")) {
        Pasteboard::general()->setString(decodedText(*title, "a savecontent title"));
        showAlert("复制成功");
    }
}

void CommonWebviewController::didFinishSavingWithError(const std::shared_ptr<const Image>&,
                                                       const std::optional<Error>& error) {
    // The page hears once per link, with 1 for saved and 0 for failed: "a,b,c" leads to three
    // calls, from which it can count its progress.
    stringByEvaluatingJavaScriptFromString(error ? "progressRefresh(0);" : "progressRefresh(1);");
}

void CommonWebviewController::showUploadSheet() {
    // clickedButtonAtIndex depends on the order of the two choices: the camera comes first as 0,
    // the library second as 1. Changing the list means changing that method too.
    auto sheet = std::make_shared<ActionSheet>("上传头像", self(), "取消", std::nullopt,
                                               std::vector<std::string>{"拍照", "从相册选择"});
    sheet->actionSheetStyle = ActionSheetStyle::BlackTranslucent;
    sheet->showInView(self());
}

void CommonWebviewController::clickedButtonAtIndex(ActionSheet&, int64_t buttonIndex) {
    if (buttonIndex == 0) snapImage();
    else if (buttonIndex == 1) pickImage();
}

void CommonWebviewController::getUrlResponse(const std::string& url, const std::string& callbackJS) {
    auto address = jumpURL("http://" + url);
    if (!address) {
        log("bridge: getUrl of an address that isn't a URL ignored");
        return;
    }
    auto operation = std::make_shared<relay::RLHTTPRequestOperation>(URLRequest(address));
    // A page closed before the reply hears nothing.
    std::weak_ptr<CommonWebviewController> weak = self();
    operation->setCompletionBlockWithSuccess(
        [weak, callbackJS](const std::shared_ptr<relay::RLHTTPRequestOperation>& done, const std::any&) {
            auto page = weak.lock();
            if (!page) return;
            const auto text = done->responseString();
            // The page gets the reply's text unchanged, whether or not it reads as JSON. A reply
            // without readable text is passed as a missing argument.
            page->callBack("getUrl", callbackJS, {text});
            // The text is read as JSON only to say what came; its values stay out of the log.
            std::optional<Value> json = text ? JSON::read(*text) : std::nullopt;
            const char* kind = !json ? "(null)" : json->isDictionary() ? "a JSON object" : json->isArray() ? "a JSON array" : "a JSON value";
            log(stringWithFormat("获取到的数据为：%s", kind));
        },
        [](const std::shared_ptr<relay::RLHTTPRequestOperation>&, const Error& error) {
            // A failed request is only logged; the page's callback is not called.
            log(stringWithFormat("发生错误！%@ %lld", error.domain, static_cast<long long>(error.code)));
        });
    // Each request gets a queue of its own, so it doesn't wait behind an earlier one.
    std::make_shared<OperationQueue>()->addOperation(operation);
}

// --- Share panel --------------------------------------------------------------------------------------

void CommonWebviewController::share(const std::string&, const std::string&, const std::string&, const std::string&) {
    // The targets read the share values when tapped; the panel holds them,
    // and they hold this view weakly.
    std::weak_ptr<CommonWebviewController> weak = self();
    auto panel = ShareActivityView::create("分享到", self());
    panel->setNumberOfButtonPerLine(6);
    for (const ShareGroup& group : shareGroups()) {
        // A group the device has no app for is offered when the page asks for it.
        const bool offered =
            group.isAppReady() ||
            (group.probe && stringByEvaluatingJavaScriptFromString(stringWithFormat("%s();", group.probe)) == "1");
        // The page's probe function is called only for a group whose app isn't ready, because `||`
        // stops at the first true. An answer other than "1", or a group without a probe, leaves
        // the group out.
        if (!offered) continue;
        for (const ShareTarget& target : group.targets) {
            // A copy, so the button's closure doesn't depend on `target` once the loop has moved
            // on.
            auto send = target.send;
            panel->addButtonView(
                ButtonView::create(target.label, Image::imageNamed(target.imageName), [weak, send](ButtonView&) {
                    auto view = weak.lock();
                    if (!view) return;
                    ShareContext context;
                    // A target may want to show its result after the page has closed, so this
                    // closure looks the view up again instead of holding it.
                    context.showToast = [weak](const std::string& text) {
                        if (auto page = weak.lock()) page->showAlert(text);
                    };
                    send(view->shareContent(), context);
                }));
        }
    }
    panel->show();
}

ShareContent CommonWebviewController::shareContent() const {
    return ShareContent{shareTitle, shareDesc, shareLink, shareImgLink};
}

// Shows a message that has no button and so must close by itself. The timer's closure owns the
// alert and closes it in both cases, through the view or directly when the view is gone; otherwise
// it could stay on screen with no way to dismiss it.
void CommonWebviewController::showAlert(const std::string& text) {
    auto alert = std::make_shared<AlertView>("", text, nullptr, std::nullopt);
    alert->show();
    std::weak_ptr<CommonWebviewController> weak = self();
    Timer::scheduledTimer(kToastDuration, false, [weak, alert](Timer&) {
        if (auto view = weak.lock()) view->timerFireMethod(alert);
        else alert->dismissWithClickedButtonIndex(0, false);
    });
}

void CommonWebviewController::timerFireMethod(const std::shared_ptr<AlertView>& alert) {
    if (alert) alert->dismissWithClickedButtonIndex(0, false);
}

// --- Loading animation --------------------------------------------------------------

namespace {

// Goes through the direct subviews only and removes every match, not just the first.
void removeSubviewsTagged(View& view, int64_t tag) {
    const auto subviews = view.subviews();  // a copy: removing changes the list
    for (const auto& subview : subviews)
        if (subview->tag == tag) subview->removeFromSuperview();
}

}  // namespace

// Takes away a load-error picture but not an animation already running, so two starts in a row
// leave two animations. One stopLoadingAnimation clears both, since removal goes by tag.
void CommonWebviewController::startLoadingAnimation() {
    removeSubviewsTagged(*this, kLoadErrorViewTag);
    auto path = Bundle::main()->pathForResource("loading", "gif");
    auto animation = path ? GIFImageView::createWithGIFFile(*path) : nullptr;
    if (!animation) {
        log("loading animation: the bundle's loading.gif is missing or unreadable");
        return;
    }
    // The centre of what the web view shows (its own coordinates, where the
    // subview lives), not of its frame in the container.
    const Rect shown = bounds();
    animation->setCenter(Point{shown.midX(), shown.midY()});
    animation->tag = kLoadingAnimationViewTag;
    addSubview(animation);
}

void CommonWebviewController::stopLoadingAnimation() {
    removeSubviewsTagged(*this, kLoadingAnimationViewTag);
    removeSubviewsTagged(*this, kLoadErrorViewTag);
}

void CommonWebviewController::stopErrorPage() {
    removeSubviewsTagged(*this, kLoadingAnimationViewTag);
    removeSubviewsTagged(*this, kLoadErrorViewTag);
}

// --- Picture upload -------------------------------------------------------------------

void CommonWebviewController::postData() {
    // Uploads the picture that saveImage wrote last. It needs that path and a stored user name,
    // and gives up with a log line when either is missing or empty.
    static constexpr const char* kFitmentUploadPath = "shopSellerAction!fitmentShopDouble.do";
    if (lastSavedImagePath.empty()) {
        log("postData: no saved picture");
        return;
    }
    const auto userName = UserDefaults::standardUserDefaults()->stringForKey("username");
    if (!userName || userName->empty()) {
        log("postData: no stored user name");
        return;
    }
    auto delegate = AppDelegate::shared();
    // Without an application delegate the built-in server and version are used, so the upload
    // still has an address.
    const std::string address =
        delegate ? pageAddress(delegate->serverAddress(), delegate->serverVersion(), kFitmentUploadPath)
                 : pageAddress(defaultServerHost(), kDefaultServerVersion, kFitmentUploadPath);
    // Takes what follows the last slash: "/docs/x.png" gives "x.png". Without a slash, rfind
    // returns npos, adding 1 wraps it to 0, and the whole text is taken.
    const std::string fileName = lastSavedImagePath.substr(lastSavedImagePath.rfind('/') + 1);
    const auto reply = RequestPostUploadHelper::postRequestWithURL(
        address, Value::Dictionary{{"userName", Value(*userName)}}, lastSavedImagePath, fileName);
    log(reply ? "postData: uploaded" : "postData: the upload failed");
}

// --- The photo road ----------------------------------------------------------------------

namespace {

// The picker presented from the host page container, with this web view as
// its delegate.
void presentPicker(const std::shared_ptr<CommonWebviewController>& webView, ImagePickerControllerSourceType source) {
    auto host = webView->presentedViewController.lock();
    if (!host) {
        log("photo road: no page container to present the picker from");
        return;
    }
    auto picker = std::make_shared<ImagePickerController>();
    if (!picker->setSourceType(source)) return;  // logged by the picker
    // Cropping is done on a screen of its own afterwards, so the picker's editing stays off and
    // the original picture is the one read back.
    picker->allowsEditing = false;
    picker->delegate = std::static_pointer_cast<ImagePickerControllerDelegate>(webView);
    host->presentViewController(picker, true);
}

// Pops the crop screen when it is on top of its stack.
void popCropScreen(ICKImageCropViewController& screen) {
    auto navigation = screen.navigationController();
    // Without this test, a call that comes while another screen is on top would pop that screen
    // instead.
    if (navigation && navigation->topViewController().get() == &screen) navigation->popViewControllerAnimated(true);
}

}  // namespace

void CommonWebviewController::snapImage() {
    if (!ImagePickerController::isSourceTypeAvailable(ImagePickerControllerSourceType::Camera)) {
        // The seller hears why nothing opens, and may choose the library.
        log("photo road: no camera on this device");
        auto alert = std::make_shared<AlertView>("", kNoCameraMessage, nullptr, "确定");
        alert->show();
        return;
    }
    presentPicker(self(), ImagePickerControllerSourceType::Camera);
}

void CommonWebviewController::pickImage() { presentPicker(self(), ImagePickerControllerSourceType::PhotoLibrary); }

void CommonWebviewController::didFinishPickingMediaWithInfo(ImagePickerController& picker, const MediaInfo& info) {
    auto image = info.image(kImagePickerControllerOriginalImage);
    // Dismissed before the checks, so that no early return below leaves the picker open.
    picker.dismissViewControllerAnimated(true);
    if (!image) {
        log("photo road: the picker gave no picture");
        return;
    }
    auto navigation = hostNavigation();
    if (!navigation) {
        log("photo road: no navigation stack for the crop screen");
        return;
    }
    // The crop screen goes on the container's navigation stack, unlike the picker, which is
    // presented over it; that is why it is closed with a pop and not dismissed.
    auto screen = std::make_shared<ICKImageCropViewController>(image);
    screen->delegate = std::static_pointer_cast<ICKImageCropViewControllerDelegate>(self());
    navigation->pushViewController(screen, true);
}

void CommonWebviewController::imageCropViewControllerDidCancelCrop(ICKImageCropViewController& controller) {
    popCropScreen(controller);
}

void CommonWebviewController::didCropImage(ICKImageCropViewController& controller,
                                           const std::shared_ptr<const Image>& croppedImage) {
    // Keeps the screen while its stack lets it go.
    auto keep = controller.shared_from_this();
    // Only the width counts here: imageWithImageSimple works out the height from the picture's own
    // proportions, so the second number is not used.
    auto scaled = croppedImage ? imageWithImageSimple(croppedImage, {kSavedPictureWidth, kSavedPictureWidth}) : nullptr;
    if (!scaled) {
        log("photo road: the crop left no picture; nothing saved");
    } else if (saveImage(scaled, generateUuidString() + ".png")) {
        // The page gets the path as the platform hands it over: spaces as "%20".
        callBack("upload", "previewImage2", {replaceAll(lastSavedImagePath, " ", "%20")});
    }
    // Reached whatever became of the picture, so the crop screen closes after a failed save too.
    popCropScreen(controller);
}

std::shared_ptr<Image> CommonWebviewController::imageWithImageSimple(const std::shared_ptr<const Image>& image,
                                                                     Size size) {
    if (!image) return nullptr;
    const Size original = image->size();
    // Written as "not greater than zero" so that NaN is refused along with zero and negative
    // widths; the division below needs a positive original width.
    if (!(original.width > 0) || !(size.width > 0)) return nullptr;
    // Keeps the proportions: a 1000 x 500 picture brought to a width of 200 becomes 200 x 100.
    // `size.height` plays no part.
    const Size scaled{size.width, original.height * (size.width / original.width)};
    // With a scale of 1, one point is one pixel, so the result has the same pixel size on every
    // screen. Passing false for opaque keeps transparent parts transparent.
    if (!beginImageContextWithOptions(scaled, false, 1)) return nullptr;
    image->drawInRect(Rect(Point::zero(), scaled));
    auto result = imageFromCurrentImageContext();
    // Ended even when no image came out, because a context that was begun must be closed or later
    // drawing would go into it.
    endImageContext();
    return result;
}

// A new name for each crop keeps a picture from overwriting an earlier one whose path the page may
// still be using.
std::string CommonWebviewController::generateUuidString() { return UUID().UUIDString(); }

// Returns true only when the complete PNG is in the documents folder. The encoding comes first, so
// a picture that doesn't encode leaves no file behind.
bool CommonWebviewController::saveImage(const std::shared_ptr<const Image>& image, const std::string& name) {
    const std::string path = Sandbox::current()->documentsDirectory() + "/" + name;
    Error error;
    auto png = PNGRepresentation(image, &error);
    if (!png) {
        log("photo road: the picture doesn't encode: " + error.domain + " " + std::to_string(error.code));
        return false;
    }
    // Whole or not at all: a reader of the path never sees part of a picture.
    if (!writeFileAtomically(path, *png, &error)) {
        log("photo road: the picture couldn't be written: " + error.domain + " " + std::to_string(error.code));
        return false;
    }
    // Changed only after the write has succeeded, so after a failed save it still names the
    // previous picture, and postData would send that one.
    lastSavedImagePath = path;
    return true;
}

}  // namespace tovaran
