/*
 * Turns a share message into a web page address, opens that page and translates what the page
 * reports into a result URL for the app. Both openers reset the share state and fill a local
 * dictionary, stopping at a non-zero code, before a destination method adds its values and builds
 * the address. In the SDK's own window, shouldStartLoadWithRequest sorts navigations: result URLs
 * end the share, bridge URLs run a command, the rest load. isComplete, ret and isClosed carry the
 * outcome to didFinishedWithError, which composes a URL that messageWithSafariUrl can read. The
 * share image must be in the OtterOpenUpload instance before the page opens, because the page asks
 * for it by command.
 */
#include "OtterApi/internal/OtterWebViewKit.h"

#include <cstdint>
#include <functional>
#include <iterator>
#include <typeinfo>
#include <utility>

#include "HeronOpenApi_IOS/Common/API/HROSDKReachability.h"
#include "HeronOpenApi_IOS/Common/ConfigManager.h"
#include "HeronOpenApi_IOS/Common/HrApiTool.h"
#include "OtterApi/OtterApiLog.h"
#include "OtterApi/OtterHosts.h"
#include "OtterApi/internal/OtterApiDatastore.h"
#include "OtterApi/internal/OtterApiUtil.h"
#include "OtterApi/internal/URLEncodingAdditions.h"
#include "OtterApi/internal/URLExtend.h"
#include "platform/core/Format.h"
#include "platform/core/JSON.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/net/URLConnection.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/OperationQueue.h"

namespace otter {

namespace {

constexpr const char* kShareTitle = "分享";
constexpr const char* kNewOtterBrowserURL = "motterbrowser://";
constexpr const char* kOldOtterBrowserURL = "mhrbrowser://";
// Result URLs carry their pairs in the fragment of an empty query, so parsing starts after these
// two characters together, not after a plain "?".
constexpr const char* kResultSeparator = "?#";
constexpr const char* kCancelDescription = "the user give up the current operation";
constexpr const char* kUnknownDescription = "unknown error";

// Texts longer than these (UTF-16 units) are cut to one unit less.
constexpr size_t kTitleLimit = 40;
constexpr size_t kDescriptionLimit = 200;

// The browser's system version from which the older Otter browser takes
// pages.
constexpr double kOldOtterBrowserSystemVersion = 6.0;

using Dictionary = platform::Value::Dictionary;

// A text longer than `limit` cut to its first limit - 1 units; one unit less
// when the cut would fall inside a surrogate pair, so no half character is
// sent.
std::string cutText(const std::string& text, size_t limit) {
    // A text of exactly the limit passes whole: with 40, a title of 40 units stays and one of 41
    // is cut to 39. The limit must be at least 2, since keep - 1 below is used as an index.
    if (platform::utf16Length(text) <= limit) return text;
    size_t keep = limit - 1;
    // 0xD800 to 0xDBFF are the first halves of surrogate pairs. If a 41-unit title has one at
    // index 38, its second half at 39 would be cut off, so keep drops from 39 to 38.
    if (const auto last = platform::utf16CharacterAt(text, keep - 1); last && *last >= 0xD800 && *last <= 0xDBFF)
        --keep;
    return platform::utf16SubstringTo(text, keep);
}

// A null URL and an empty address look the same to callers, which then need a single empty() test.
std::string urlText(const URLRef& url) { return url ? url->absoluteString() : std::string(); }

// The fetch of a share image by URL, on an operation queue of its own. The
// body (of any HTTP status) goes to `done`, once; a failed load gives none,
// and so does a body announced or grown past kOtterWebShareImageMaxFetchSize,
// whose load is cancelled then rather than read on.
class ShareImageFetch : public platform::URLConnectionDelegate {
public:
    using Done = std::function<void(std::optional<platform::Data>)>;

    // No reference to the fetch or the connection is kept here after the return; the outcome comes
    // back through `done` alone. The delegate queue is set before start(), so it is in place for
    // the first callback.
    static void start(const platform::URLRequest& request, Done done) {
        auto fetch = std::make_shared<ShareImageFetch>(std::move(done));
        auto connection = platform::URLConnection::create(request, fetch, false);
        connection->setDelegateQueue(std::make_shared<platform::OperationQueue>());
        connection->start();
    }

    explicit ShareImageFetch(Done done) : done_(std::move(done)) {}

    void didReceiveResponse(const std::shared_ptr<platform::URLConnection>& connection,
                            const std::shared_ptr<const platform::URLResponse>& response) override {
        const int64_t expected = response ? response->expectedContentLength() : -1;
        // The sign is tested before the cast, as a negative length would become a huge unsigned
        // number. A length that is unknown or 0 is not judged here; didReceiveData counts the
        // bytes instead.
        if (expected > 0 && uint64_t(expected) > kOtterWebShareImageMaxFetchSize) giveUp(connection);
    }
    void didReceiveData(const std::shared_ptr<platform::URLConnection>& connection,
                        const platform::Data& data) override {
        // Once the outcome has been given, done_ is empty; data that still arrives after a cancel
        // is dropped instead of being gathered again.
        if (!done_) return;
        // The subtraction can't wrap, because bytes are appended only after this test and the
        // total stays within the maximum. With 8388000 of 8388608 bytes held, a block of 608 is
        // taken and one of 609 ends the fetch.
        if (data.size() > kOtterWebShareImageMaxFetchSize - received_.size()) {
            giveUp(connection);
            return;
        }
        received_.insert(received_.end(), data.begin(), data.end());
    }
    void didFailWithError(const std::shared_ptr<platform::URLConnection>&, const platform::Error&) override {
        end(std::nullopt);
    }
    void connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>&) override {
        // If giveUp() has already ended the fetch, end() finds no callback and these bytes go
        // nowhere.
        end(std::move(received_));
    }

private:
    void giveUp(const std::shared_ptr<platform::URLConnection>& connection) {
        OtterApiLog(__FILE__, __LINE__, "share image fetch stopped past %zu bytes", kOtterWebShareImageMaxFetchSize);
        connection->cancel();
        // Frees what was gathered at once, as the delegate may outlive the cancelled load.
        received_.clear();
        end(std::nullopt);
    }
    void end(std::optional<platform::Data> data) {
        // The callback is taken out of done_ before it runs, so whichever of failure, finish or
        // giving up comes first is the one reported, and the callback's captures are released when
        // this call ends.
        if (auto done = std::exchange(done_, nullptr)) done(std::move(data));
    }

    Done done_;
    platform::Data received_;
};

// The registered app's "heron" + app id scheme; nullopt without an app id.
std::optional<std::string> heronScheme() {
    const auto appId = datastore()->appId;
    // Without an app id there is no scheme of the app's own, so callers treat nullopt as "no
    // result can be addressed to this app".
    if (!isSet(appId)) return std::nullopt;
    return "heron" + *appId;
}

// The sign-in callback host as a URL's host and port.
struct Authority {
    std::optional<std::string> host;
    std::optional<int64_t> port;
};

Authority callbackAuthority() {
    // The configured host text may include a port, so it is wrapped in a throwaway URL and split
    // by the URL parser: "example.com:8080" gives host "example.com" and port 8080. A text that
    // does not parse gives no host, and isShareResultURL then refuses every URL.
    const auto url = platform::URL::create("x://" + otterHost(kOtterSignInCallbackHostInfoKey) + "/");
    if (!url) return {};
    return {url->host(), url->port()};
}

// The host text as configured, with its port if it has one, for building an address;
// callbackAuthority() is the split form for comparing.
std::string callbackHost() { return otterHost(kOtterSignInCallbackHostInfoKey); }

// A result URL: the app's "heron" + app id scheme or its plug-in scheme, and
// the callback host (with its port) as the URL's own host.
bool isShareResultURL(const platform::URL& url) {
    const auto scheme = url.scheme();
    if (!scheme) return false;
    const auto heron = heronScheme();
    const auto plugin = datastore()->scheme;
    // URL schemes are case-insensitive by standard, hence the comparison without case. Either
    // scheme is enough, and one that is not registered can't match.
    const bool ours = (heron && platform::equalsIgnoringCase(*scheme, *heron)) ||
                      (isSet(plugin) && platform::equalsIgnoringCase(*scheme, *plugin));
    if (!ours) return false;
    const Authority expected = callbackAuthority();
    const auto host = url.host();
    // The ports are compared as optionals: two absent ports match, while a port given on one side
    // only does not.
    return host && expected.host && platform::equalsIgnoringCase(*host, *expected.host) &&
           url.port() == expected.port;
}

bool isShareAction(const OtterWebViewKit::Pairs& pairs) {
    const std::string* action = queryValue(pairs, "action");
    // The action is compared with its exact case, unlike the scheme and host.
    return action && (*action == "shareToOtter" || *action == "share");
}

// The "ret" of the JSON object in a result's "response"; nullptr when there
// is none.
std::optional<platform::Value> responseRet(const OtterWebViewKit::Pairs& pairs) {
    const std::string* response = queryValue(pairs, "response");
    // An absent "response" passes through JSONValue as nullopt, so a missing text, bad JSON and a
    // value that is not an object all end at the same return.
    const auto json = OtterWebViewKit::JSONValue(response ? std::optional<std::string>(*response) : std::nullopt);
    if (!json || !json->isDictionary()) return std::nullopt;
    const platform::Value* ret = json->find("ret");
    if (!ret) return std::nullopt;
    return *ret;
}

std::optional<std::string> responseMsg(const OtterWebViewKit::Pairs& pairs) {
    const std::string* response = queryValue(pairs, "response");
    const auto json = OtterWebViewKit::JSONValue(response ? std::optional<std::string>(*response) : std::nullopt);
    if (!json || !json->isDictionary()) return std::nullopt;
    const platform::Value* msg = json->find("msg");
    // A "msg" of another type counts as none, so the result then simply has no description.
    if (!msg || !msg->isString()) return std::nullopt;
    return *msg->asString();
}

std::string pageAddress(const char* hostKey, const char* path) {
    return std::string("http://") + otterHost(hostKey) + path;
}

void addSite(Dictionary& param) {
    // Without an app name the key is left out rather than sent empty.
    if (const auto name = datastore()->appName) param["site"] = platform::Value(*name);
}

void addBundleIdentifier(Dictionary& work) {
    if (auto bundle = platform::Bundle::main())
        if (auto identifier = bundle->bundleIdentifier()) work["bundleid"] = platform::Value(*identifier);
}

// The bridge commands a page may send.
struct BridgeCommand {
    const char* name;
    void (OtterWebViewKit::*handler)(const URLRef& url);
};
// handleOpenJSBridge walks this table and takes the first exact name. A new command needs a row
// here and a public method taking the URL, since the table stands outside the class.
constexpr BridgeCommand kBridgeCommands[] = {
    {"uploadImage", &OtterWebViewKit::doUploadImage},
    {"updateSDKWebShare", &OtterWebViewKit::doUpdateSDKsWebShareEnableConfig},
    {"updateShareResult", &OtterWebViewKit::doUpdateShareResult},
};

}  // namespace

std::shared_ptr<OtterWebViewKit> OtterWebViewKit::instance() {
    // The shared pointer itself lives on the heap and is never deleted, so no destructor runs at
    // exit while callbacks may still arrive. make_shared also matters: shared_from_this() and
    // weak_from_this() work only on an object owned by a shared pointer.
    static auto& kit = *new std::shared_ptr<OtterWebViewKit>(std::make_shared<OtterWebViewKit>());
    return kit;
}

OtterWebViewKit::OtterWebViewKit() : webViewKit(std::make_shared<HRWebViewKit>()) {}

// --- Result URLs ------------------------------------------------------------------------

bool OtterWebViewKit::canHanleOpenUrlFromSafari(const URLRef& url) {
    if (!url) return false;
    const auto absolute = url->absoluteURL();
    return absolute && isShareResultURL(*absolute);
}

std::shared_ptr<OtterApiMessage> OtterWebViewKit::messageWithSafariUrl(const URLRef& url) {
    // The URL's origin is checked before its pairs are read, so the parsing below sees only URLs
    // with the app's scheme and the callback host.
    if (!canHanleOpenUrlFromSafari(url)) return nullptr;
    const Pairs pairs = dictionaryByParseUrlFromSeparator(url->absoluteString(), kResultSeparator);
    if (!isShareAction(pairs)) return nullptr;

    auto result = std::make_shared<OtterApiResultObject>();
    const std::string* outcome = queryValue(pairs, "result");
    const auto ret = responseRet(pairs);
    if (outcome && *outcome == "cancel") {
        result->error = "-4";
        result->errorDescription = kCancelDescription;
    } else if (outcome && *outcome == "complete" && ret && ret->answersNumericValue()) {
        // The number is kept as text, success included:
        // "?#action=share&result=complete&response=%7B%22ret%22%3A0%7D" decodes to {"ret":0} and
        // gives error "0". Readers must compare the text, not test for an absent error.
        result->error = ret->stringValue();
        result->errorDescription = responseMsg(pairs);
    } else {
        result->error = "-5";
        result->errorDescription = kUnknownDescription;
    }
    return OtterApiMessage::messageWithObject(std::move(result), 6);
}

std::optional<platform::Value> OtterWebViewKit::JSONValue(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return platform::JSON::read(platform::dataFromString(*text));
}

OtterWebViewKit::Pairs OtterWebViewKit::dictionaryByParseUrlFromSeparator(std::string_view text,
                                                                          std::string_view separator) {
    // The otter:: qualifier is needed: the bare name would find this member first and call itself
    // without end.
    return otter::dictionaryByParseUrlFromSeparator(text, separator);
}

// --- Page parameters ----------------------------------------------------------------------

int32_t OtterWebViewKit::setSDKWebShareParam(const std::shared_ptr<OtterApiMessage>& message, Dictionary& param) {
    // A null message and a message without an object both give a null object here; all the casts
    // below then fail and the result is 1.
    const auto object = message ? message->object : nullptr;
    const auto text = std::dynamic_pointer_cast<OtterApiTextObject>(object);
    const auto news = std::dynamic_pointer_cast<OtterApiNewsObject>(object);
    const auto image = std::dynamic_pointer_cast<OtterApiImageObject>(object);
    const auto audio = std::dynamic_pointer_cast<OtterApiAudioObject>(object);
    const auto video = std::dynamic_pointer_cast<OtterApiVideoObject>(object);
    const auto webImage = std::dynamic_pointer_cast<OtterApiWebImageObject>(object);
    if (!text && !news && !image && !audio && !video && !webImage) return 1;

    // The upload id is asked for only in the branches that announce an image to upload, so other
    // shares don't call getUploadID().
    const auto uploadNumber = [] { return platform::Value(std::to_string(OtterOpenUpload::instance()->getUploadID())); };
    // Values are gathered here and moved to `param` at the very end, so that every early return
    // leaves the caller's dictionary untouched.
    Dictionary work;
    if (object->title) work["title"] = platform::Value(cutText(*object->title, kTitleLimit));
    if (object->description) work["summary"] = platform::Value(cutText(*object->description, kDescriptionLimit));

    // This branch comes first, so an object that is a link is described by its URL even if it also
    // matches a kind tested further down.
    if (const auto link = std::dynamic_pointer_cast<OtterApiURLObject>(object)) {
        const std::string target = urlText(link->url);
        if (target.empty()) return 5;
        work["targeturl"] = platform::Value(target);
        const bool hasPreviewData = link->previewImageData && !link->previewImageData->empty();
        if (news) {
            // For news a preview URL wins over preview bytes. Bytes without a URL give type "2"
            // and an upload id; a URL, or neither, gives type "3". setUploadImageData uses the
            // same condition when it stores the bytes.
            const bool uploads = !link->previewImageURL && hasPreviewData;
            work["shareType"] = platform::Value(uploads ? "2" : "3");
            if (uploads) work["uploadid"] = uploadNumber();
        } else if (audio) {
            work["shareType"] = platform::Value(hasPreviewData ? "7" : "4");
            if (hasPreviewData) work["uploadid"] = uploadNumber();
        } else if (video) {
            work["shareType"] = platform::Value(hasPreviewData ? "8" : "5");
            if (hasPreviewData) work["uploadid"] = uploadNumber();
        }
        if (const std::string preview = urlText(link->previewImageURL); !preview.empty())
            work["imageUrl"] = platform::Value(preview);
    } else if (image || webImage) {
        work["shareType"] = platform::Value("1");
        work["uploadid"] = uploadNumber();
    } else if (text) {
        work["shareType"] = platform::Value("6");
        if (text->text) work["textData"] = platform::Value(*text->text);
    }

    // The order decides who wins on equal keys: the SDK's values replace the share's own, and the
    // app id and the values set after it replace the SDK's.
    for (auto& [key, value] : HrApiTool::SDKInfo()) work[key] = value;
    const auto appId = datastore()->appId;
    // This comes after the object checks, so an unsupported kind still reports 1 and a link
    // without URL 5 even when no app id is registered.
    if (!isSet(appId)) return -1;
    work["appId"] = platform::Value(*appId);
    work["nobar"] = platform::Value("1");
    work["wifi"] = platform::Value(HROSDKReachability::networkStatus() == kHROSDKReachableViaWiFi ? "1" : "0");
    addBundleIdentifier(work);
    // Merges instead of replacing: keys the caller already had and that this share does not set
    // are kept.
    for (auto& [key, value] : work) param[key] = std::move(value);
    return 0;
}

// The browser form takes links only and sets neither a share type nor an upload id. A preview
// image can travel here only as a URL, so preview bytes are ignored.
int32_t OtterWebViewKit::setShareParam(const std::shared_ptr<OtterApiMessage>& message, Dictionary& param) {
    const auto link = std::dynamic_pointer_cast<OtterApiURLObject>(message ? message->object : nullptr);
    if (!link) return 1;
    // The title is checked before the URL, and it is required here, while setSDKWebShareParam
    // leaves a missing one out. Both failures give 5.
    if (!isSet(link->title)) return 5;

    Dictionary work;
    work["title"] = platform::Value(cutText(*link->title, kTitleLimit));
    if (link->description) work["summary"] = platform::Value(cutText(*link->description, kDescriptionLimit));
    const std::string target = urlText(link->url);
    if (target.empty()) return 5;
    work["targeturl"] = platform::Value(target);
    if (const std::string preview = urlText(link->previewImageURL); !preview.empty())
        work["imageUrl"] = platform::Value(preview);

    for (auto& [key, value] : HrApiTool::SDKInfo()) work[key] = value;
    const auto appId = datastore()->appId;
    if (!isSet(appId)) return -1;
    work["appId"] = platform::Value(*appId);
    addBundleIdentifier(work);
    for (auto& [key, value] : work) param[key] = std::move(value);
    return 0;
}

std::optional<std::string> OtterWebViewKit::webShareToOtterZone(const std::shared_ptr<OtterApiMessage>& message,
                                                                Dictionary& param) {
    (void)message;
    const auto store = datastore();
    // A missing open id or token is sent as an empty value, so the page always gets both keys.
    param["openid"] = platform::Value(store->openId.value_or(""));
    param["access_token"] = platform::Value(store->webviewToken.value_or(""));
    param["page"] = platform::Value("ozshare.html");
    param["loginpage"] = platform::Value("loginindex.html");
    param["logintype"] = platform::Value("otterzone");
    addSite(param);
    // The address is built from the whole dictionary, so the values must have been filled in
    // before this call, and what was added above stays in the caller's `param`.
    return HrApiTool::GetURLWithParam(pageAddress(kOtterSDKWebPageHostInfoKey, kOtterSDKWebOtterZoneSharePath), param);
}

std::optional<std::string> OtterWebViewKit::webShareToFriend(const std::shared_ptr<OtterApiMessage>& message,
                                                             Dictionary& param) {
    (void)message;
    const auto store = datastore();
    param["openid"] = platform::Value(store->openId.value_or(""));
    param["access_token"] = platform::Value(store->webviewToken.value_or(""));
    param["page"] = platform::Value("shareindex.html");
    param["style"] = platform::Value("9");
    addSite(param);
    return HrApiTool::GetURLWithParam(pageAddress(kOtterSDKWebPageHostInfoKey, kOtterSDKWebFriendSharePath), param);
}

std::optional<std::string> OtterWebViewKit::shareToOtterZone(const std::shared_ptr<OtterApiMessage>& message,
                                                             Dictionary& param) {
    (void)message;
    // Unlike webShareToOtterZone, this adds no open id or token to the address, which
    // openWebOtterShare hands to another application.
    param["page"] = platform::Value("ozshare.html");
    param["loginpage"] = platform::Value("loginindex.html");
    param["logintype"] = platform::Value("otterzone");
    addSite(param);
    return HrApiTool::GetURLWithParam(pageAddress(kOtterOpenApiHostInfoKey, kOtterBrowserOtterZoneSharePath), param);
}

std::optional<std::string> OtterWebViewKit::shareToFriend(const std::shared_ptr<OtterApiMessage>& message,
                                                          Dictionary& param) {
    (void)message;
    // The browser counterpart of webShareToFriend, again without open id and token; the page and
    // style values are the same.
    param["page"] = platform::Value("shareindex.html");
    param["style"] = platform::Value("9");
    addSite(param);
    return HrApiTool::GetURLWithParam(pageAddress(kOtterOpenApiHostInfoKey, kOtterBrowserFriendSharePath), param);
}

void OtterWebViewKit::setUploadImageData(const std::shared_ptr<OtterApiMessage>& message) {
    const auto uploader = OtterOpenUpload::instance();
    // Each share starts without an image: an earlier share's image is never
    // uploaded for this one.
    uploader->uploadImageData.reset();
    uploader->uploadImageUrl.reset();
    const auto object = message ? message->object : nullptr;
    if (object) {
        // A reference to the object lets typeid see its real class rather than the declared base.
        const OtterApiObject& kind = *object;
        const auto link = std::dynamic_pointer_cast<OtterApiURLObject>(object);
        if (link && !link->previewImageURL && link->previewImageData && !link->previewImageData->empty()) {
            // Preview bytes are stored only when the link has no preview URL; otherwise the
            // address already carries "imageUrl".
            uploader->uploadImageData = link->previewImageData;
        } else if (typeid(kind) == typeid(OtterApiImageObject)) {
            // typeid matches the exact class, so an object of a derived class is not taken here,
            // though the dynamic casts in setSDKWebShareParam accept it. The exact match is also
            // what makes the static cast valid.
            uploader->uploadImageData = std::static_pointer_cast<OtterApiImageObject>(object)->data;
        } else if (typeid(kind) == typeid(OtterApiWebImageObject)) {
            uploader->uploadImageUrl = std::static_pointer_cast<OtterApiWebImageObject>(object)->previewImageURL;
        }
    }
    uploader->appId = datastore()->appId;
}

void OtterWebViewKit::reset() {
    // All three belong to one share. A value left over from the previous one would report the
    // wrong outcome, or, with isClosed still 1, no outcome at all.
    isComplete = false;
    ret = 0;
    isClosed = 0;
}

bool OtterWebViewKit::isNewOtterBrowserInstall() {
    return platform::Application::sharedApplication()->canOpenURL(platform::URL::create(kNewOtterBrowserURL));
}

bool OtterWebViewKit::isOldOtterBrowserInstall() {
    return platform::Application::sharedApplication()->canOpenURL(platform::URL::create(kOldOtterBrowserURL));
}

void OtterWebViewKit::openWebKit() {
    if (timer) {
        timer->invalidate();
        timer.reset();
    }
    webViewKit->open();
}

// --- Opening the share page ----------------------------------------------------------------

int32_t OtterWebViewKit::openSDKWebOtterShare(const std::shared_ptr<OtterApiMessage>& message) {
    // A page still showing belongs to an earlier share: it ends (and hands
    // back its result) before this share's state is set up.
    if (webViewKit->window) webViewKit->doCloseWithNotAnimation();

    reset();
    Dictionary param;
    // A 0 also means that the message is not null, which the use of message->type on the next line
    // relies on.
    if (const int32_t result = setSDKWebShareParam(message, param); result != 0) return result;
    // Type 7 goes to the zone page; any other type goes to the friend page.
    const auto address = message->type == 7 ? webShareToOtterZone(message, param) : webShareToFriend(message, param);
    // The page's result returns through this scheme, so a share whose answer could not reach the
    // app is refused before the page opens.
    if (!HrApiTool::isRegistSchemeInfoPlistFile(heronScheme())) return 1;

    // Must come before the page opens: the page's uploadImage command reads the stored image, and
    // this call also clears the previous share's.
    setUploadImageData(message);
    webViewKit->openWithUrl(address, kShareTitle, shared_from_this());
    return 0;
}

int32_t OtterWebViewKit::openWebOtterShare(const std::shared_ptr<OtterApiMessage>& message) {
    reset();
    Dictionary param;
    if (const int32_t result = setShareParam(message, param); result != 0) return result;
    const auto address = message->type == 7 ? shareToOtterZone(message, param) : shareToFriend(message, param);
    if (!address) return 1;
    if (!HrApiTool::isRegistSchemeInfoPlistFile(heronScheme())) return 1;
    if (!platform::Device::current()->isMultitaskingSupported()) return 1;

    const auto application = platform::Application::sharedApplication();
    bool opened = false;
    if (isNewOtterBrowserInstall()) {
        opened = application->openURL(platform::URL::create(platform::stringWithFormat("%@url=%@", kNewOtterBrowserURL, *address)));
    } else if (isOldOtterBrowserInstall() && HrApiTool::systemVersion() >= kOldOtterBrowserSystemVersion) {
        opened = application->openURL(platform::URL::create(platform::stringWithFormat("%@url=%@", kOldOtterBrowserURL, *address)));
    } else {
        const auto page = platform::URL::create(*address);
        if (!application->canOpenURL(page)) return 1;
        opened = application->openURL(page);
    }
    return opened ? 0 : 1;
}

// --- Watching the page ----------------------------------------------------------------------

bool OtterWebViewKit::shouldStartLoadWithRequest(const std::shared_ptr<HRWebViewKit>& kit,
                                                 const platform::URLRequest& request,
                                                 platform::WebViewNavigationType navigationType) {
    (void)kit, (void)navigationType;
    // Returning true lets the web view load the request; false stops it. Requests without a usable
    // URL are left to the web view.
    if (!request.URL) return true;
    const auto url = request.URL->absoluteURL();
    if (!url) return true;

    if (isShareResultURL(*url)) {
        const Pairs pairs = dictionaryByParseUrlFromSeparator(url->absoluteString(), kResultSeparator);
        // A result URL with some other action is not a share outcome and loads like an ordinary
        // page.
        if (!isShareAction(pairs)) return true;
        const std::string* outcome = queryValue(pairs, "result");
        if (outcome && *outcome == "cancel") {
            OtterOpenUpload::instance()->cancelUpload();
        } else if (outcome && *outcome == "complete") {
            isComplete = true;
            const auto value = responseRet(pairs);
            // A completed share without a "ret" is stored as 0, that is, as a success. The app
            // still reads the reopened URL itself, and messageWithSafariUrl gives "-5" for that
            // case.
            ret = value ? value->intValue() : 0;
        }
        // Any outcome ends the share, even a missing or unknown one; the branches above only
        // decide what is stored or cancelled first.
        finishWithResultURL(url);
        return false;
    }
    // Bridge URLs are tested after result URLs. The scheme must match in exact case, and a URL
    // without a scheme is simply unequal.
    if (url->scheme() == kOtterShareBridgeScheme) {
        handleOpenJSBridge(request);
        return false;
    }
    return true;
}

void OtterWebViewKit::finishWithResultURL(const URLRef& url) {
    // Set before the page closes, so that a didFinishedWithError caused by the close does not send
    // the app a second result.
    isClosed = 1;
    webViewKit->doClose();
    platform::Application::sharedApplication()->openURL(url);
}

void OtterWebViewKit::didFinishedWithError(const std::shared_ptr<HRWebViewKit>& kit,
                                           const std::optional<platform::Error>& error) {
    (void)kit, (void)error;
    // Stands before the isClosed test on purpose: however the page ended, an upload must not go on
    // after it.
    OtterOpenUpload::instance()->cancelUpload();
    if (isClosed) return;
    // Marked closed before doClose() for the same reason as in finishWithResultURL: a nested call
    // then stops at the test above.
    isClosed = 1;
    webViewKit->doClose();

    const auto scheme = heronScheme();
    // Without an app id there is no address to answer to, so the page closes and the app is told
    // nothing.
    if (!scheme) return;
    std::string address = *scheme + "://" + callbackHost() + "/?#action=shareToOtter&result=";
    if (isComplete) {
        // The JSON is percent-encoded because its quotes and braces don't belong raw in a URL; the
        // pair parser decodes it again.
        address += "complete&response=" + URLEncodedString(platform::stringWithFormat("{\"ret\":%d}", ret));
    } else {
        address += "cancel";
    }
    platform::Application::sharedApplication()->openURL(platform::URL::create(address));
}

// Load errors change nothing in the share state: the window stays, and the outcome is settled when
// it is closed.
void OtterWebViewKit::didLoadWithContentError(const std::shared_ptr<HRWebViewKit>&, const platform::Error&) {}

void OtterWebViewKit::didLoadWithNetworkError(const std::shared_ptr<HRWebViewKit>&, const platform::Error&) {}

bool OtterWebViewKit::shouldAutorotateToInterfaceOrientation(const std::shared_ptr<HRWebViewKit>&,
                                                             platform::InterfaceOrientation) {
    return true;
}

platform::InterfaceOrientationMask OtterWebViewKit::supportedInterfaceOrientationsWithWebkit(
    const std::shared_ptr<HRWebViewKit>&) {
    return platform::kInterfaceOrientationMaskAll;
}

bool OtterWebViewKit::shouldAutorotateWithWebkit(const std::shared_ptr<HRWebViewKit>&) { return true; }

// --- The page bridge --------------------------------------------------------------------------

void OtterWebViewKit::handleOpenJSBridge(const platform::URLRequest& request) {
    if (!request.URL) return;
    const auto command = request.URL->host();
    if (!command) return;
    for (const BridgeCommand& entry : kBridgeCommands) {
        if (*command == entry.name) {
            (this->*entry.handler)(request.URL);
            return;
        }
    }
}

OtterWebViewKit::Pairs OtterWebViewKit::parseJSURLParamter(const URLRef& url) {
    const auto query = url ? url->query() : std::nullopt;
    if (!query) return {};
    return parseQueryPairs(*query, {.exactlyTwoParts = false, .decodeKeys = true});
}

void OtterWebViewKit::doUploadImage(const URLRef& url) {
    const Pairs query = parseJSURLParamter(url);
    const auto uploader = OtterOpenUpload::instance();
    const std::string* openId = queryValue(query, "openid");
    const std::string* token = queryValue(query, "access_token");
    // A key the page did not send clears the uploader's value, so that no identity from an earlier
    // request is reused.
    uploader->openId = openId ? std::optional<std::string>(*openId) : std::nullopt;
    uploader->accessToken = token ? std::optional<std::string>(*token) : std::nullopt;
    // A weak reference, so the uploader does not keep this object alive.
    uploader->uploadDelegate = weak_from_this();
    uploader->uploadDict = query;

    // Stored bytes win over an image URL. They may also come from an earlier fetch, so a repeated
    // uploadImage command in the same share posts them without loading again. Empty bytes count as
    // an image that is there but are not posted.
    if (uploader->uploadImageData) {
        if (!uploader->uploadImageData->empty()) uploader->postUploadImage();
        return;
    }
    // A share without any image ends here; nothing is posted and the page gets no callback.
    if (!uploader->uploadImageUrl) return;

    // The image is fetched on a queue of its own; the uploader is the main
    // thread's, so the bytes are stored and posted there, and only when no
    // cancel (the page's end) and no later fetch came in between.
    const uint64_t fetch = ++imageFetches_;
    // Both numbers are noted on the main thread before the fetch starts, and compared there when
    // it ends.
    const uint64_t cancels = uploader->cancelCount();
    std::weak_ptr<OtterWebViewKit> weak = weak_from_this();
    ShareImageFetch::start(
        platform::URLRequest(uploader->uploadImageUrl), [weak, fetch, cancels](std::optional<platform::Data> data) {
            // The lambda is mutable so that the bytes can be moved out of its capture; otherwise
            // up to 8 MiB would be copied.
            platform::DispatchQueue::main()->async([weak, fetch, cancels, data = std::move(data)]() mutable {
                const auto self = weak.lock();
                const auto uploader = OtterOpenUpload::instance();
                // If the page asks twice, the fetches are numbered 1 and 2; when 1 ends,
                // imageFetches_ is already 2 and its bytes are dropped. A changed cancel count
                // likewise means the page this image was for has ended.
                if (!self || fetch != self->imageFetches_ || cancels != uploader->cancelCount()) return;
                // A failed fetch arrives here too, as nullopt, and the post is still requested.
                uploader->uploadImageData = std::move(data);
                uploader->postUploadImage();
            });
        });
}

void OtterWebViewKit::doUpdateSDKsWebShareEnableConfig(const URLRef& url) {
    const Pairs query = parseJSURLParamter(url);
    const std::string* share = queryValue(query, "sdkWebShare");
    const std::string* appId = queryValue(query, "appid");
    const auto registered = datastore()->appId;
    // The registered id must be there and equal the page's, so a page can't change the switch on
    // behalf of another app.
    if (!share || share->empty() || !appId || !registered || *appId != *registered) return;
    const int32_t value = platform::Value(*share).intValue();
    if (value == 1) {
        ConfigManager::GetInstance()->updateServerSDKWebOtterShare(1);
    } else if (value == 0) {
        // Off is stored as 2, not 0. Numbers other than 0 and 1 leave the configuration as it is.
        ConfigManager::GetInstance()->updateServerSDKWebOtterShare(2);
    }
}

void OtterWebViewKit::doUpdateShareResult(const URLRef& url) {
    const Pairs query = parseJSURLParamter(url);
    // Only a reported result can complete the share.
    const std::string* value = queryValue(query, "ret");
    if (!value) return;
    ret = platform::Value(*value).intValue();
    // A non-zero value is stored but does not complete the share, so closing the page then reports
    // a cancel. isComplete is never taken back here: after a 0, a later non-zero value goes out as
    // "complete" with that number.
    if (ret == 0) isComplete = true;
}

void OtterWebViewKit::returnResultToJs(const std::optional<Dictionary>& result) {
    if (!result) return;
    const auto json = platform::JSON::write(platform::Value(*result));
    if (!json) return;
    // The JSON is placed unquoted in the call, so the page's function receives an object, not a
    // text to parse.
    executeJsScript("uploadImageCallback(" + platform::stringFromData(*json) + ")");
}

void OtterWebViewKit::executeJsScript(const std::string& script) {
    // Held weakly, so a queued script does not prolong this object's life.
    std::weak_ptr<OtterWebViewKit> weak = weak_from_this();
    platform::DispatchQueue::main()->async([weak, script] {
        const auto self = weak.lock();
        if (!self) return;
        // Looked up when the script runs, not when it is queued: the page may have closed in
        // between, and then nothing is evaluated.
        const auto page = self->webViewKit->webViewController;
        if (page && page->webview) (void)page->webview->stringByEvaluatingJavaScriptFromString(script);
    });
}

// The uploader's answer to doUploadImage, passed on unchanged to the page that asked.
void OtterWebViewKit::onOtterOpenUploadResult(const Dictionary& result) { returnResultToJs(result); }

}  // namespace otter
