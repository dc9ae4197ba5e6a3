/*
 * Takes the client from process start to its first screen, then answers the system and the share
 * SDKs. The launch runs top to bottom on one thread: the hold, the image cache, the SDKs, a
 * blocking login check whose reply may replace the default host and version, then a screen chosen
 * from the stored credentials. The host, version and share flag settled there are what the later
 * share report depends on. Returning URLs pass through one router, which gives the Finch and
 * Pigeon SDKs this object as their delegate, so their answers come back in the response callbacks.
 * Both server requests use one synchronous helper and hold up their caller.
 */
#include "app/AppDelegate.h"

#include "HeronOpenApi_IOS/HeronOAuth.h"
#include "analytics/Tally.h"
#include "app/CenterPageContentViewController.h"
#include "app/CommonViewController.h"
#include "app/CustomURLCache.h"
#include "app/Endpoints.h"
#include "app/EntranceViewController.h"
#include "platform/core/Format.h"
#include "platform/core/JSON.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/files/Bundle.h"
#include "platform/files/UserDefaults.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/threads/RunLoop.h"
#include "platform/ui/ViewController.h"

using namespace platform;

using namespace pigeon;
using namespace otter;
using namespace finch;
using namespace analytics;

namespace tovaran {

namespace {

// The image cache's sizes: 20 MiB in memory, 200 MiB on disk; entries never expire.
constexpr uint64_t kImageCacheMemoryCapacity = 0x1400000;
constexpr uint64_t kImageCacheDiskCapacity = 0xC800000;

// Gives nullopt both when the bundle has no version entry and when the entry is not text, so
// callers handle a single case.
std::optional<std::string> shortVersion() {
    auto version = Bundle::main()->objectForInfoDictionaryKey(kBundleShortVersionStringKey);
    if (version && version->isString()) return version->stringValue();
    return std::nullopt;
}

// Treats a missing text and an empty one alike; the launch uses it for stored credentials and for
// the values of the login reply.
bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

// A synchronous GET that ignores cached data, with the server requests' time-outs
// and reply bound; nullopt with the error when the load failed.
std::optional<Data> fetchFromServer(const std::string& address, Error* error) {
    // An address that gives no URL ends here without a request, and the caller's error object
    // stays as it was passed in.
    auto url = urlForAddress(address);
    if (!url) return std::nullopt;
    URLRequest request(url, URLRequestCachePolicy::ReloadIgnoringLocalCacheData, kServerRequestTimeout);
    // Two limits work together: the request's own time-out of 10 seconds, and this bound of 30
    // seconds on the whole exchange. The second ends a reply that keeps arriving in small pieces.
    request.totalTimeoutInterval = kServerRequestTotalTimeout;
    request.maximumBodySize = kServerReplyMaxSize;
    request.HTTPMethod = "GET";
    // The response object is not asked for (nullptr), so callers judge the outcome by the body
    // alone. The error pointer is handed straight on and may be null, as it is for the share
    // report.
    return URLConnection::sendSynchronousRequest(request, nullptr, error);
}

}  // namespace

AppDelegate::~AppDelegate() = default;

std::shared_ptr<AppDelegate> AppDelegate::shared() {
    return std::dynamic_pointer_cast<AppDelegate>(Application::sharedApplication()->delegate());
}

std::string AppDelegate::serverAddress() const {
    // The lock covers the copy made for the return value, so the caller holds its own string and a
    // later set on another thread cannot change it under the caller's hands.
    std::lock_guard lock(mutex_);
    return serverAddress_;
}

void AppDelegate::setServerAddress(std::string serverAddress) {
    std::lock_guard lock(mutex_);
    // The argument was already copied or moved in by the caller, so only a move happens while the
    // lock is held.
    serverAddress_ = std::move(serverAddress);
}

std::string AppDelegate::serverVersion() const {
    std::lock_guard lock(mutex_);
    return serverVersion_;
}

void AppDelegate::setServerVersion(std::string serverVersion) {
    std::lock_guard lock(mutex_);
    serverVersion_ = std::move(serverVersion);
}

// --- Launch -----------------------------------------------------------------------------------

bool AppDelegate::didFinishLaunchingWithOptions(Application& application, const Value&) {
    // 1. Hold the launch for about a second, serving the run loop meanwhile.
    done = false;
    // The delegate must already be owned by a shared_ptr, or shared_from_this throws. The timer's
    // block keeps only a weak reference, so the timer stored in connectionTimer and the delegate
    // do not keep each other alive.
    auto self = shared_from_this();
    connectionTimer = Timer::create(kLaunchHoldSeconds, false, [weak = std::weak_ptr(self)](Timer& timer) {
        if (auto delegate = weak.lock()) delegate->timerFired(timer);
    });
    auto runLoop = RunLoop::current();
    runLoop->addTimer(connectionTimer, kRunLoopDefaultMode);
    do {
        // Running the loop, rather than sleeping, is what lets the timer fire, since it was added
        // to this same run loop. The timer and this deadline are both one second away, so a pass
        // can end before the timer has fired; the test of done then starts another pass.
        runLoop->runUntilDate(Date::now().addingTimeInterval(kLaunchHoldSeconds));
    } while (!done);

    // 2. The image cache answers every load from now on.
    URLCache::setSharedURLCache(
        std::make_shared<CustomURLCache>(kImageCacheMemoryCapacity, kImageCacheDiskCapacity, std::nullopt, 0));

    // 3.-5. The SDKs.
    PGApi::registerApp(std::string(kPigeonAppId));
    Tally::startWithAppkey(kTallyAppKey, kTallyReportPolicy, "");
    Tally::setLogSendInterval(90.0);
    Tally::setAppVersion(shortVersion().value_or(""));
    FinchSDK::enableDebugMode(true);
    FinchSDK::registerApp(std::string(kFinchAppKey));

    // 6.-7. The seller's credentials and the login check.
    auto defaults = UserDefaults::standardUserDefaults();
    const auto username = defaults->stringForKey("username");
    const auto password = defaults->stringForKey("password");
    // Share reporting starts switched off and is switched on only by a reply whose statistic is
    // "1"; a failed check therefore leaves it off.
    setStatisticShare(false);
    // The defaults are in place before the check, and the reply replaces them one by one. A reply
    // with a server but an empty version gives the new host with the default version.
    std::string server = defaultServerHost(), version = kDefaultServerVersion;
    if (auto reply = getInitialConfig(username, password)) {
        auto text = [&](const char* key) -> std::optional<std::string> {
            auto it = reply->find(key);
            if (it == reply->end()) return std::nullopt;
            // Reading the value as text relies on getInitialConfig having refused replies in which
            // one of these four keys holds something else. A new key read through this helper must
            // be added to the list there as well.
            return it->second.stringValue();
        };
        if (auto value = text("server"); !isEmpty(value)) server = *value;
        if (auto value = text("version"); !isEmpty(value)) version = *value;
        // This empties the shared cache, so it has to come after the image cache was installed
        // above; before that it would clear a different cache. A missing key compares unequal to
        // "1" and clears nothing.
        if (text("clearcache") == "1") URLCache::sharedURLCache()->removeAllCachedResponses();
        if (text("statistic") == "1") setStatisticShare(true);
    }
    // Both settings are stored once the check is over, whether or not it succeeded, so pages and
    // share reports opened later find a value here.
    setServerAddress(server);
    setServerVersion(version);

    // 8. The first screen.
    const auto isHaveShop = defaults->stringForKey("isHaveShop");
    auto navigation = std::make_shared<NavigationController>();
    std::shared_ptr<ViewController> first;
    // Credentials are tested before the shop mark, so a stored isHaveShop of "1" without a user
    // name or password still leads to the entrance screen. With both present, "1" opens the centre
    // page and "0" the page for creating a shop; a missing mark or another value falls through to
    // the entrance.
    if (isEmpty(username) || isEmpty(password)) {
        first = std::make_shared<EntranceViewController>();
    } else if (isHaveShop == "1") {
        first = std::make_shared<CenterPageContentViewController>();
    } else if (isHaveShop == "0") {
        auto page = std::make_shared<CommonViewController>();
        // The address is put together from the local server and version, the same values just
        // stored in the delegate, and carries the stored credentials in its query.
        page->url = urlForAddress(pageAddress(server, version, kCreateStorePath, credentialsQuery(username, password)));
        page->navigationItem()->title = "创建店铺";
        page->isShowBackButton = true;
        page->isShowTopBar = true;
        first = page;
    } else {
        first = std::make_shared<EntranceViewController>();
    }
    navigation->pushViewController(first, true);

    // 9. The window.
    window = std::make_shared<Window>(Screen::mainScreen()->bounds());
    window->setBackgroundColor(Color::blackColor());
    window->setRootViewController(navigation);
    window->makeKeyAndVisible();

    // 10. Push notifications.
    application.registerUserNotificationSettings(UserNotificationSettings::settingsForTypes(
        kUserNotificationTypeBadge | kUserNotificationTypeSound | kUserNotificationTypeAlert));
    // The call returns without a token; the system delivers it later to
    // didRegisterForRemoteNotificationsWithDeviceToken, which stores it.
    application.registerForRemoteNotifications();
    return true;
}

// Called from inside the run loop that the launch is turning, on the same thread, so a plain bool
// is enough to end the hold.
void AppDelegate::timerFired(Timer&) { done = true; }

std::optional<Value::Dictionary> AppDelegate::getInitialConfig(const std::optional<std::string>& phone,
                                                               const std::optional<std::string>& password) {
    Error failure;
    // Blocks the launch until the server answers or a limit is reached. Missing credentials do not
    // stop the request; they are passed on as they are, and the reply's host and version still
    // count.
    auto body = fetchFromServer(loginCheckAddress(phone, password, shortVersion()), &failure);
    if (!body) {
        // The client goes on with its defaults; the log says why.
        log("login check: the server was not reached: " + failure.localizedDescription());
        return std::nullopt;
    }
    // An empty body counts as no answer and, unlike the other failures, leaves no log line.
    if (body->empty()) return std::nullopt;
    JSONReadingOptions options;
    options.mutableLeaves = true;
    auto reply = JSON::read(*body, options);
    if (!reply || !reply->isDictionary()) {
        log("login check: the reply is not a JSON object");
        return std::nullopt;
    }
    for (const char* key : {"server", "version", "statistic", "clearcache"}) {
        // A missing key is accepted, but one value of another type rejects the whole reply. With
        // {"server": "a.example", "version": 2} the host is not used either, and the launch keeps
        // both defaults.
        if (const Value* value = reply->find(key); value && !value->isString()) {
            log(stringWithFormat("login check: \"%s\" is not a text", key));
            return std::nullopt;
        }
    }
    // The dictionary is copied out because the parsed reply ends with this method; the
    // isDictionary test above is what allows the dereference.
    return *reply->asDictionary();
}

void AppDelegate::applicationWillEnterForeground(Application&) { clearBadge(); }

// --- Push notifications -------------------------------------------------------------------------

void AppDelegate::didRegisterForRemoteNotificationsWithDeviceToken(Application&, const Data& deviceToken) {
    // The token's text is taken from the printed form of the data and stripped of its brackets and
    // spaces: "<0a1b2c3d 4e5f6071>" becomes "0a1b2c3d4e5f6071". The result depends on how the
    // platform prints data.
    const std::string description = Value(deviceToken).description();
    log(stringWithFormat("regisger success:%@", description));
    std::string token = replaceAll(description, "<", "");
    token = replaceAll(token, ">", "");
    token = replaceAll(token, " ", "");
    auto defaults = UserDefaults::standardUserDefaults();
    defaults->setObject(Value(token), "tokenid");
    log(stringWithFormat("device token string:%@", token));
    defaults->synchronize();
}

void AppDelegate::didReceiveRemoteNotification(Application&, const Value& userInfo) {
    log(stringWithFormat("userInfo == %@", userInfo));
    std::optional<std::string> message;
    // The alert may be plain text or a dictionary with a body. Both {"aps": {"alert": "Hi"}} and
    // {"aps": {"alert": {"body": "Hi"}}} show "Hi"; with neither form the alert still appears,
    // with an empty message.
    const Value& alertValue = userInfo["aps"]["alert"];
    if (alertValue.isString()) message = alertValue.stringValue();
    // The alert's richer form: its body is the text.
    else if (alertValue["body"].isString()) message = alertValue["body"].stringValue();
    auto alert = std::make_shared<AlertView>("提示", message.value_or(""), shared_from_this(), "取消",
                                             std::vector<std::string>{"确认"});
    alert->show();
}

// --- Badge ------------------------------------------------------------------------------------------

void AppDelegate::clearBadge() {
    auto application = Application::sharedApplication();
    // Passing through 1 makes the write of 0 a real change even when the badge already stood at 0,
    // so keep both writes and their order.
    application->applicationIconBadgeNumber = 1;
    application->applicationIconBadgeNumber = 0;
}

void AppDelegate::countDownBadge() {
    auto application = Application::sharedApplication();
    // The test keeps the count from going below zero: 3 becomes 2, while 0 stays 0.
    if (application->applicationIconBadgeNumber >= 1) application->applicationIconBadgeNumber -= 1;
}

void AppDelegate::setBadge(int64_t number) { Application::sharedApplication()->applicationIconBadgeNumber = number; }

// --- Returning URLs -----------------------------------------------------------------------------------

bool AppDelegate::handleOpenURL(Application&, const std::shared_ptr<const URL>& url) { return routeOpenURL(url); }

bool AppDelegate::openURL(Application&, const std::shared_ptr<const URL>& url, const std::optional<std::string>&,
                          const Value&) {
    return routeOpenURL(url);
}

// The order of the tests matters. The Otter test compares the whole scheme without regard to case,
// while the Finch test looks for its mark anywhere in the address, so it comes second. Whatever
// matches neither goes to the Pigeon SDK, whose answer then tells whether the URL was handled. A
// null URL is refused before any SDK sees it.
bool AppDelegate::routeOpenURL(const std::shared_ptr<const URL>& url) {
    if (!url) return false;
    const std::string& text = url->absoluteString();
    // The Otter sign-in SDK answers on the scheme "heron" + the Otter app id.
    if (auto scheme = url->scheme(); scheme && equalsIgnoringCase(*scheme, std::string("heron") + kOtterAppId))
        return HeronOAuth::HandleOpenURL(url);
    if (contains(text, std::string("fn") + kFinchAppKey)) return FinchSDK::handleOpenURL(url, shared_from_this());
    return PGApi::handleOpenURL(url, shared_from_this());
}

// --- Sharing -------------------------------------------------------------------------------------------

void AppDelegate::changeScene(int32_t scene) {
    if (scene >= 0 && scene <= 2) _scene = scene;
}

bool AppDelegate::sendShareResult(int32_t code) {
    auto defaults = UserDefaults::standardUserDefaults();
    // The request is synchronous, so the calling thread waits for up to the total time-out of 30
    // seconds. No error object is passed, so a failure shows only in the returned false. The
    // body's presence is the whole test; its contents are not read.
    auto body = fetchFromServer(shareResultAddress(serverAddress(), serverVersion(), defaults->stringForKey("username"),
                                                   defaults->stringForKey("password"), code),
                                nullptr);
    return body.has_value();
}

// --- The SDKs' callbacks ------------------------------------------------------------------------------

void AppDelegate::onReq(const std::shared_ptr<BaseReq>&) {
    // Content requests, show requests and launches from Pigeon: the client
    // offers no content and shows nothing for them.
}

void AppDelegate::onResp(const std::shared_ptr<BaseResp>& resp) {
    // The cast gives null for a null response as well as for other kinds of answer, so one test
    // covers both.
    auto share = std::dynamic_pointer_cast<SendMessageToPGResp>(resp);
    if (!share) return;
    // The condition lets only errCode 0 through, so 0 is the code that reaches the server. The
    // report's own result is dropped, and a failed report is not repeated.
    if (statisticShare() && share->errCode == 0) sendShareResult(share->errCode);
}

void AppDelegate::didReceiveFinchRequest(const std::shared_ptr<FNBaseRequest>&) {
    // The client takes no requests from the Finch app.
}

void AppDelegate::didReceiveFinchResponse(const std::shared_ptr<FNBaseResponse>& response) {
    auto share = std::dynamic_pointer_cast<FNSendMessageToFinchResponse>(response);
    // A response without authorisation data, or of another kind, leaves the stored token and user
    // id untouched.
    if (!share || !share->authResponse) return;
    // The token and the user id are replaced separately, each only when the response carries it,
    // so a response with just a token keeps the earlier user id.
    if (share->authResponse->accessToken) fntoken = share->authResponse->accessToken;
    if (share->authResponse->userID) fnCurrentUserID = share->authResponse->userID;
}

}  // namespace tovaran
