#include "app/CommonWebviewController.h"

#include <cctype>
#include <set>

#include "FinchSDK/FinchSDK.h"
#include "OtterApi/OtterApiObject.h"
#include "app/AppDelegate.h"
#include "app/CenterPageContentViewController.h"
#include "app/CommonViewController.h"
#include "app/CustomURLCache.h"
#include "app/Endpoints.h"
#include "app/EntranceViewController.h"
#include "app/Util.h"
#include "app/ui/ButtonView.h"
#include "app/ui/ShareActivityView.h"
#include "pigeon/PGApi.h"
#include "platform/core/Files.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/OldStylePlist.h"
#include "platform/core/Text.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Bundle.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLConnection.h"
#include "platform/threads/RunLoop.h"
#include "platform/ui/ImagePicker.h"

using namespace platform;

using namespace pigeon;
using namespace otter;
using namespace finch;

namespace tovaran {

namespace {

std::optional<std::string> valueOf(const BridgeCommand& command, const std::string& key) {
    auto it = command.find(key);
    if (it == command.end()) return std::nullopt;
    return it->second;
}

bool isNonEmpty(const std::optional<std::string>& value) { return value && !value->empty(); }

// A free-text value decoded; the text as received when it doesn't decode.
std::string decodedText(const std::string& text) {
    if (auto decoded = CommonWebviewController::replaceUnicode(text)) return *decoded;
    log(stringWithFormat("text left as received: %@", text));
    return text;
}

std::string decodedText(const std::optional<std::string>& text) { return text ? decodedText(*text) : std::string(); }

// Logs once per process that a command's road isn't open in this build.
void logUnavailableOnce(bool& logged, const char* what) {
    if (logged) return;
    logged = true;
    log(stringWithFormat("%s: not available yet", what));
}

}  // namespace

CommonWebviewController::CommonWebviewController(const Rect& frame) : WebView(frame) {}

CommonWebviewController::~CommonWebviewController() = default;

std::shared_ptr<CommonWebviewController> CommonWebviewController::self() {
    return std::static_pointer_cast<CommonWebviewController>(shared_from_this());
}

std::shared_ptr<NavigationController> CommonWebviewController::hostNavigation() const {
    auto host = presentedViewController.lock();
    return host ? host->navigationController() : nullptr;
}

// --- Web-view delegate ------------------------------------------------------------------------

bool CommonWebviewController::shouldStartLoadWithRequest(const std::shared_ptr<WebView>& webView,
                                                         const URLRequest& request, WebViewNavigationType) {
    if (!request.URL) return true;
    auto command = decodeCommand(request.URL->absoluteString());
    if (!command) return true;
    // The caller holds the web view for the call, whatever the command does
    // to the page's container.
    (void)webView;
    performCommand(*command);
    return false;
}

void CommonWebviewController::webViewDidStartLoad(const std::shared_ptr<WebView>&) { log("webViewDidStartLoad"); }

void CommonWebviewController::webViewDidFinishLoad(const std::shared_ptr<WebView>&) {
    stringByEvaluatingJavaScriptFromString("document.documentElement.style.webkitUserSelect='none';");
    if (auto host = presentedViewController.lock()) host->reloading = false;
}

void CommonWebviewController::didFailLoadWithError(const std::shared_ptr<WebView>&, const Error& error) {
    log(stringWithFormat("didFailLoadWithError: %@", error.localizedDescription()));
}

// --- Decoding -------------------------------------------------------------------------------------

std::optional<BridgeCommand> CommonWebviewController::decodeCommand(const std::string& urlText) {
    const auto parts = split(urlText, "://");
    if (parts.empty() || parts[0] != kBridgeScheme) return std::nullopt;
    BridgeCommand command;
    if (parts.size() < 2) return command;
    for (const auto& piece : split(parts[1], "%26")) {
        const auto pair = split(piece, "%3D");
        if (pair.size() < 2) continue;
        auto key = percentUnescape(pair[0]);
        auto value = percentUnescape(pair[1]);
        if (!key || !value) {
            log(stringWithFormat("bridge piece skipped: %@", piece));
            continue;
        }
        command[*key] = *value;
    }
    return command;
}

std::optional<std::string> CommonWebviewController::replaceUnicode(const std::string& text) {
    // A two-digit escape ("%20", "%2C") becomes the four-digit form the
    // property-list reader takes as one character; "%uXXXX" keeps its digits.
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            escaped += "%u00";
            escaped += text[i + 1];
            escaped += text[i + 2];
            i += 2;
        } else {
            escaped += text[i];
        }
    }
    std::string s = replaceAll(escaped, "%", "\\");
    s = replaceAll(s, "\\u", "\\U");
    s = replaceAll(s, "\"", "\\\"");
    auto parsed = parseOldStylePropertyList("\"" + s + "\"");
    if (!parsed || !parsed->isString()) return std::nullopt;
    log(stringWithFormat("%@", parsed->stringValue()));
    return replaceAll(parsed->stringValue(), "\\r\\n", "\n");
}

// --- Answers to the page --------------------------------------------------------------------------

std::string CommonWebviewController::javaScriptString(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\0': out += "\\x00"; break;
            case '<': out += "\\x3C"; break;
            default:
                // The two line separators of the script language end a literal too.
                if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                    (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
                    out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                    i += 2;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

bool CommonWebviewController::isCallbackName(const std::string& name) {
    if (name.empty()) return false;
    bool atStart = true;
    for (char c : name) {
        const bool letter = std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$';
        const bool digit = std::isdigit(static_cast<unsigned char>(c));
        if (c == '.') {
            if (atStart) return false;
            atStart = true;
            continue;
        }
        if (!letter && !(digit && !atStart)) return false;
        atStart = false;
    }
    return !atStart;
}

bool CommonWebviewController::callBack(const std::string& name,
                                       const std::vector<std::optional<std::string>>& arguments) {
    if (!isCallbackName(name)) {
        log(stringWithFormat("not a page function: %@", name));
        return false;
    }
    std::string script = name + "(";
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i) script += ',';
        script += '\'' + javaScriptString(arguments[i].value_or("(null)")) + '\'';
    }
    script += ')';
    stringByEvaluatingJavaScriptFromString(script);
    return true;
}

// --- Commands ----------------------------------------------------------------------------------------

void CommonWebviewController::performCommand(const BridgeCommand& command) {
    const auto function = valueOf(command, "function");
    if (!function) return;
    const std::string& f = *function;
    auto defaults = UserDefaults::standardUserDefaults();
    if (f == "jump") {
        jump(command);
    } else if (f == "pop") {
        pop(command);
    } else if (f == "getDeviceToken") {
        if (auto callback = valueOf(command, "callbackJS"))
            callBack(*callback, {defaults->stringForKey("username"), defaults->stringForKey("tokenid")});
    } else if (f == "share") {
        const auto link = valueOf(command, "link");
        const auto imglink = valueOf(command, "imglink");
        if (!link || !imglink) {
            log("share without link or imglink ignored");
            return;
        }
        const std::string title = decodedText(valueOf(command, "title"));
        const std::string description = decodedText(valueOf(command, "description"));
        shareTitle = title;
        shareDesc = description;
        shareImgLink = "http://" + *imglink;
        shareLink = "http://" + *link;
        share(title, description, shareLink, shareImgLink);
    } else if (f == "exit") {
        signOut();
    } else if (f == "copy") {
        if (auto title = valueOf(command, "title")) Pasteboard::general()->setString(*title);
    } else if (f == "upload") {
        showUploadSheet();
    } else if (f == "clearcache") {
        URLCache::sharedURLCache()->removeAllCachedResponses();
    } else if (f == "savecontent") {
        saveContent(command);
    } else if (f == "getUrl") {
        const auto url = valueOf(command, "url");
        if (!url) return;
        getUrlResponse(*url, valueOf(command, "callbackJS").value_or(""));
    } else if (f == "getAppVersion") {
        if (auto callback = valueOf(command, "callbackJS")) {
            auto version = Bundle::main()->objectForInfoDictionaryKey(kBundleShortVersionStringKey);
            callBack(*callback, {version && version->isString() ? std::optional(version->stringValue()) : std::nullopt});
        }
    }
}

void CommonWebviewController::jump(const BridgeCommand& command) {
    auto defaults = UserDefaults::standardUserDefaults();
    for (const char* key : {"username", "password", "isHaveShop"}) {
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
        log("jump without url ignored");
        return;
    }
    std::string address = "http://";
    if (auto domain = valueOf(command, "domain"); isNonEmpty(domain)) address += *domain;
    else if (auto delegate = AppDelegate::shared()) address += delegate->serverAddress();
    address += *url;
    if (address.find('?') == std::string::npos) address += "?null=null";

    static const std::set<std::string> notInQuery = {"title", "url", "function", "callbackJS", "to", "domain"};
    for (const auto& [key, value] : command) {
        if (notInQuery.count(key)) continue;
        address += "&" + queryValue(key) + "=" + queryValue(decodedText(value));
    }
    for (const char* key : {"username", "password"}) {
        auto stored = defaults->stringForKey(key);
        if (address.find(std::string(key) + "=") == std::string::npos && isNonEmpty(stored))
            address += "&" + std::string(key) + "=" + queryValue(stored);
    }
    const std::string title = decodedText(valueOf(command, "title"));
    jumpNext(address, title, getSubWebview(to), to, valueOf(command, "hashead"), valueOf(command, "hasLeft"));
}

void CommonWebviewController::jumpNext(const std::string& url, const std::string& title,
                                       const std::shared_ptr<CommonWebviewController>& defaultWebview,
                                       const std::optional<std::string>& to, const std::optional<std::string>& hasHead,
                                       const std::optional<std::string>& hasLeft) {
    (void)to;
    // What is already escaped stays as it is.
    auto escaped = percentEscape(url, "%#");
    auto pageURL = escaped ? URL::create(*escaped) : nullptr;
    if (!pageURL) {
        log(stringWithFormat("jump to an address that isn't a URL ignored: %@", url));
        return;
    }
    auto page = std::make_shared<CommonViewController>();
    page->url = pageURL;
    page->navigationItem()->title = title;
    page->isShowTopBar = isShowTopBar(hasHead);
    page->isShowBackButton = isShowBackButton(hasLeft);
    if (defaultWebview) page->webView = defaultWebview;
    if (auto navigation = hostNavigation()) navigation->pushViewController(page, true);
}

bool CommonWebviewController::isShowTopBar(const std::optional<std::string>& hasHead) { return hasHead != "0"; }

bool CommonWebviewController::isShowBackButton(const std::optional<std::string>&) { return true; }

std::shared_ptr<CommonWebviewController> CommonWebviewController::getSubWebview(const std::optional<std::string>&) {
    return nullptr;
}

void CommonWebviewController::pop(const BridgeCommand& command) {
    auto navigation = hostNavigation();
    if (!navigation) return;
    const auto callback = valueOf(command, "callbackJS");
    if (!isNonEmpty(callback)) {
        navigation->popViewControllerAnimated(true);
        return;
    }
    const auto stack = navigation->viewControllers();
    if (stack.size() < 2) {
        log("pop with a callback on the last page ignored");
        return;
    }
    auto below = stack[stack.size() - 2];
    if (!isCallbackName(*callback)) {
        log(stringWithFormat("not a page function: %@", *callback));
    } else if (auto page = std::dynamic_pointer_cast<CommonViewController>(below); page && page->webView) {
        page->webView->stringByEvaluatingJavaScriptFromString(*callback + "();");
    }
    navigation->popToViewController(below, true);
}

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

void CommonWebviewController::saveContent(const BridgeCommand& command) {
    const auto links = valueOf(command, "links");
    if (!links) {
        log("savecontent without links ignored");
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
            if (auto data = readFile(file)) picture = Image::imageWithData(*data);
        } else if (auto url = URL::create(urlText)) {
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
        writeImageToSavedPhotosAlbum(picture, [weak, picture](const std::optional<Error>& error) {
            if (auto view = weak.lock()) view->didFinishSavingWithError(picture, error);
        });
    }
    if (auto title = valueOf(command, "title")) {
        Pasteboard::general()->setString(decodedText(*title));
        showAlert("复制成功");
    }
}

void CommonWebviewController::didFinishSavingWithError(const std::shared_ptr<const Image>&,
                                                       const std::optional<Error>& error) {
    stringByEvaluatingJavaScriptFromString(error ? "progressRefresh(0);" : "progressRefresh(1);");
}

void CommonWebviewController::showUploadSheet() {
    auto sheet = std::make_shared<ActionSheet>("上传头像", self(), "取消", std::nullopt,
                                               std::vector<std::string>{"拍照", "从相册选择"});
    sheet->actionSheetStyle = ActionSheetStyle::BlackTranslucent;
    sheet->showInView(self());
}

void CommonWebviewController::clickedButtonAtIndex(ActionSheet&, int64_t buttonIndex) {
    static bool logged = false;
    (void)buttonIndex;
    logUnavailableOnce(logged, "photo pick and crop");
}

// --- Share panel --------------------------------------------------------------------------------------

namespace {

// The share targets' "way" values.
constexpr int32_t kWayPigeonFriends = 1;
constexpr int32_t kWayPigeonTimeline = 2;
constexpr int32_t kWayOtterFriends = 3;
constexpr int32_t kWayOtterZone = 4;
constexpr int32_t kWayFinch = 5;

}  // namespace

void CommonWebviewController::share(const std::string&, const std::string&, const std::string&, const std::string&) {
    // The targets read the share values when tapped; the panel holds them,
    // and they hold this view weakly.
    std::weak_ptr<CommonWebviewController> weak = self();
    auto panel = ShareActivityView::create("分享到", self());
    panel->setNumberOfButtonPerLine(6);
    auto add = [&](const char* label, const char* imageName, std::function<void(CommonWebviewController&)> action) {
        panel->addButtonView(ButtonView::create(label, Image::imageNamed(imageName), [weak, action](ButtonView&) {
            if (auto view = weak.lock()) action(*view);
        }));
    };
    // A group the device has no app for is offered when the page asks for it.
    auto pageWants = [this](const std::string& probe) {
        return stringByEvaluatingJavaScriptFromString(stringWithFormat("%@();", probe)) == "1";
    };

    if ((PGApi::isPGAppInstalled() && PGApi::isPGAppSupportApi()) || pageWants("shouldDisplayPigeon")) {
        add("鸽信好友", "share_platform_pigeon",
            [](CommonWebviewController& view) { view.shareToPigeon(0, kWayPigeonFriends); });
        add("鸽友圈", "share_platform_pigeontimeline",
            [](CommonWebviewController& view) { view.shareToPigeon(1, kWayPigeonTimeline); });
    }
    if (OtterApiInterface::isOtterInstalled() || pageWants("shouldDisplayOtter")) {
        add("Otter好友", "share_platform_otterfriends", [](CommonWebviewController& view) { view.shareToOtter(false); });
        add("Otter空间", "share_platform_otterzone", [](CommonWebviewController& view) { view.shareToOtter(true); });
    }
    if (FinchSDK::isFinchAppInstalled() || pageWants("shouldDisplayFinch")) {
        add("鸟舍雀博", "share_platform_finch", [](CommonWebviewController& view) { view.shareToFinch(); });
    }
    add("复制链接", "share_platform_copy", [](CommonWebviewController& view) { view.copyShareLink(); });
    panel->show();
}

std::string CommonWebviewController::linkWithWay(const std::string& link, int32_t way) {
    return link + (link.find('?') == std::string::npos ? "?way=" : "&way=") + std::to_string(way);
}

std::shared_ptr<Image> CommonWebviewController::thumbImageWithImage(const std::shared_ptr<Image>& image,
                                                                   Size limitSize) {
    return AppDelegate::thumbImageWithImage(image, limitSize);
}

void CommonWebviewController::shareToPigeon(int32_t scene, int32_t way) {
    log(scene == 0 ? "share to Pigeon friends" : "share to Pigeon moments");
    auto delegate = AppDelegate::shared();
    if (!delegate) return;
    delegate->changeScene(scene);
    delegate->sendLinkContent(shareTitle, shareDesc, linkWithWay(shareLink, way), shareImgLink);
}

void CommonWebviewController::shareToOtter(bool otterZone) {
    auto news = OtterApiNewsObject::objectWithURL(
        URL::create(linkWithWay(shareLink, otterZone ? kWayOtterZone : kWayOtterFriends)), shareTitle, shareDesc,
        URL::create(shareImgLink));
    auto req = SendMessageToOtterReq::reqWithContent(news);
    handleSendResult(otterZone ? OtterApiInterface::SendReqToOtterZone(req) : OtterApiInterface::sendReq(req));
}

std::optional<std::string> CommonWebviewController::sendResultMessage(int32_t result) {
    switch (result) {
        case OtterApiSendResultFailed: return "发送失败";
        case OtterApiSendResultOtterNotInstalled: return "未安装手Otter";
        case OtterApiSendResultApiNotSupported: return "API接口不支持";
        case OtterApiSendResultMessageTypeInvalid:
        case OtterApiSendResultContentNull:
        case OtterApiSendResultContentInvalid: return "发送参数错误";
        case OtterApiSendResultAppNotRegistered: return "App未注册";
        default: return std::nullopt;
    }
}

void CommonWebviewController::handleSendResult(int32_t result) {
    auto message = sendResultMessage(result);
    if (!message) return;
    auto alert = std::make_shared<AlertView>("Error", *message, nullptr, "取消");
    alert->show();
}

void CommonWebviewController::shareToFinch() {
    auto authRequest = FNAuthorizeRequest::request();
    authRequest->redirectURI = kFinchRedirectURI;
    authRequest->scope = "all";

    const std::string link = linkWithWay(shareLink, kWayFinch);
    auto message = FNMessageObject::message();
    auto webpage = FNWebpageObject::object();
    webpage->objectID = "identifier1";
    webpage->title = localizedString(shareTitle);
    // Taken as it stands: a "%" in the page's text stays a "%".
    webpage->description = localizedString(shareDesc);
    webpage->webpageUrl = link;
    webpage->thumbnailData = finchThumbnailData(AppDelegate::shareThumbnail(shareImgLink));
    message->mediaObject = webpage;

    auto delegate = AppDelegate::shared();
    auto request = FNSendMessageToFinchRequest::requestWithMessage(message, authRequest,
                                                                   delegate ? delegate->fntoken : std::nullopt);
    Value::Dictionary userInfo;
    userInfo["ShareMessageFrom"] = Value("tovaranseller");
    userInfo["Other_Info_1"] = Value(link);
    userInfo["Other_Info_2"] = Value(Value::Array{Value("obj1"), Value("obj2")});
    Value::Dictionary info3;
    info3["key1"] = Value("obj1");
    info3["key2"] = Value("obj2");
    userInfo["Other_Info_3"] = Value(info3);
    request->setUserInfo(userInfo);
    FinchSDK::sendRequest(request);
}

std::optional<Data> CommonWebviewController::finchThumbnailData(const std::shared_ptr<Image>& thumb) {
    if (!thumb) return std::nullopt;
    // Finch refuses a message whose thumbnail is too large, so a picture
    // whose PNG is goes as a JPEG small enough, or without a thumbnail.
    if (auto png = PNGRepresentation(thumb); png && png->size() <= kFinchThumbDataLimit) return png;
    return AppDelegate::thumbDataWithImage(thumb, kFinchThumbDataLimit);
}

void CommonWebviewController::copyShareLink() {
    Pasteboard::general()->setString(shareLink);
    showAlert("复制成功");
}

void CommonWebviewController::getUrlResponse(const std::string&, const std::string&) {
    static bool logged = false;
    logUnavailableOnce(logged, "getUrl");
}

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

}  // namespace tovaran
