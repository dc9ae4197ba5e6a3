// The sign-in flows of HeronOAuth: single sign-on through the Otter app,
// the web sign-in kit as the fallback, incremental and repeated sign-in, the
// network watch of a web sign-in, and the object's answers as the login
// delegate of its own sign-ins.
#include <utility>

#include "HeronOpenApi_IOS/Common/API/HROSDKReachability.h"
#include "HeronOpenApi_IOS/Common/HRDataReport.h"
#include "HeronOpenApi_IOS/Common/HrApiTool.h"
#include "HeronOpenApi_IOS/HeronIncrAuthLogic.h"
#include "HeronOpenApi_IOS/HeronOAuth.h"
#include "HeronOpenApi_IOS/OpenApi.h"
#include "OtterApi/OtterApiLog.h"
#include "OtterApi/OtterHosts.h"
#include "platform/core/Format.h"
#include "platform/threads/RunLoop.h"

namespace otter {

namespace {

constexpr const char* kAlertButton = "我知道啦";

void showAlert(const std::string& title, const std::string& message) {
    auto alert = std::make_shared<platform::AlertView>(title, message, nullptr, kAlertButton);
    alert->show();
}

// How a web sign-in's delegate waits: the incremental and repeated sign-in
// logic is owned (nobody else holds it), any other delegate is only referred to.
HeronOAuth::LoginWaiter waiterFor(const std::shared_ptr<HeronLoginDelegate>& delegate) {
    // Exactly one of the two references is filled. If the logic were only referred to, it could be
    // gone before the answer; if any other delegate were owned, a pending sign-in would prolong
    // its life.
    HeronOAuth::LoginWaiter waiter;
    if (auto logic = std::dynamic_pointer_cast<HeronIncrAuthLogic>(delegate))
        waiter.owned = std::move(logic);
    else
        waiter.weak = delegate;
    return waiter;
}

}  // namespace

// ---------------------------------------------------------------------------
// Authorising
// ---------------------------------------------------------------------------

bool HeronOAuth::authorize(const std::vector<std::string>& permissions) { return authorize(permissions, false); }

// Off the main thread nothing is started or changed: the call is logged and refused.
bool HeronOAuth::authorize(const std::vector<std::string>& permissions, bool inSafari) {
    if (!platform::RunLoop::isMainThread()) {
        OtterApiLog(__FILE__, __LINE__, "HeronOpenApi must be called at main thread");
        return false;
    }
    return authorize(permissions, std::nullopt, inSafari);
}

bool HeronOAuth::authorize(const std::vector<std::string>& permissions_,
                           const std::optional<std::string>& localAppId_, bool inSafari) {
    // Remembers what was asked for and forgets the nick name, so that the head-picture screen asks
    // for it again after a new sign-in. This object is its own login delegate and passes the
    // outcome on to the session delegate.
    localAppId = localAppId_;
    permissions = permissions_;
    userNick.reset();
    return authorizeWithPermissions(permissions_, std::nullopt, self(), inSafari);
}

bool HeronOAuth::authorizeWithPermissions(const std::vector<std::string>& permissions_,
                                          const std::optional<platform::Value::Dictionary>& andExtraParams,
                                          const std::shared_ptr<HeronLoginDelegate>& delegate, bool inSafari) {
    (void)inSafari;
    // The result of the start is not passed on: the caller gets true in any case and learns the
    // outcome through the delegate.
    startSignIn(permissions_, andExtraParams, delegate);
    return true;
}

bool HeronOAuth::startSignIn(const std::vector<std::string>& permissions_,
                             const std::optional<platform::Value::Dictionary>& extraParams,
                             const std::shared_ptr<HeronLoginDelegate>& delegate) {
    // A delegate told at once may let this object go.
    auto keepAlive = weak_from_this().lock();
    // The delegate may replace the list, for instance to add to it; none leaves the caller's list
    // as it was.
    std::vector<std::string> asked = permissions_;
    if (delegate && delegate->respondsToGetAuthorizedPermissions())
        if (auto replaced = delegate->getAuthorizedPermissions(permissions_, extraParams)) asked = std::move(*replaced);
    // Added after the delegate's turn, so that a replaced list contains it too.
    if (authMode == 1) asked.push_back("server_side");

    bool started = false;
    // The app comes first, and the web kit is tried only if the app did not take the request. The
    // authorize state tells the two apart, 1 for the app and 2 for the web, and stays as it was
    // when neither opened.
    if (OpenApi::authorizeWithPermission(asked, delegate, 1)) {
        HRDataReport::reportData(0, platform::Value("10786"), appId, std::nullopt);
        HRDataReport::cgiLoginReport(0, 0);
        OpenApi::setHeronAuthorizeState(1);
        started = true;
    } else {
        // The web path clears the delegate's report action, such as the one
        // incrAuthWithPermissions sets on its logic.
        if (delegate && delegate->respondsToSetReportAction()) delegate->setReportAction(std::nullopt);
        if (authorizeWithHeronAppAuthInSafari(false, asked, extraParams, delegate)) {
            HRDataReport::cgiLoginReport(0, 1);
            OpenApi::setHeronAuthorizeState(2);
            started = true;
        }
    }
    HRDataReport::reportCheck("LOGIN_CHECK_SDK", 0, 0, std::nullopt);
    return started;
}

// Asks for further permissions on top of an existing sign-in, so it needs a token and at least one
// permission. Unlike reauthorizeWithPermissions it leaves the stored permissions alone.
bool HeronOAuth::incrAuthWithPermissions(const std::vector<std::string>& permissions_) {
    if (permissions_.empty() || !accessToken_ || accessToken_->empty()) return false;
    auto logic = std::make_shared<HeronIncrAuthLogic>(self());
    logic->reportAction = "10788";
    // This member keeps the logic alive while the answer is pending; heronDidUpdate and
    // heronFailedUpdate release it.
    incrAuthLogic_ = logic;
    const platform::Value::Dictionary extraParams{{"isadd", platform::Value("1")},
                                                  {"access_token", platform::Value(*accessToken_)}};
    // A sign-in that opened nothing will never answer: its logic goes now.
    if (!startSignIn(permissions_, extraParams, logic) && incrAuthLogic_ == logic) incrAuthLogic_.reset();
    return true;
}

// Signs in again from the start: the stored permissions are replaced, and neither a token nor a
// non-empty list is required.
bool HeronOAuth::reauthorizeWithPermissions(const std::vector<std::string>& permissions_) {
    permissions = permissions_;
    userNick.reset();
    auto logic = std::make_shared<HeronIncrAuthLogic>(self());
    incrAuthLogic_ = logic;
    // The comparison matters because startSignIn calls out to delegates: if one of them began
    // another sign-in, the member holds that one's logic and must be kept.
    if (!startSignIn(permissions_, std::nullopt, logic) && incrAuthLogic_ == logic) incrAuthLogic_.reset();
    return true;
}

// ---------------------------------------------------------------------------
// Web sign-in
// ---------------------------------------------------------------------------

bool HeronOAuth::authorizeWithHeronAppAuthInSafari(bool inSafari, const std::vector<std::string>& permissions_,
                                                   const std::shared_ptr<HeronLoginDelegate>& delegate) {
    return authorizeWithHeronAppAuthInSafari(inSafari, permissions_, std::nullopt, delegate);
}

bool HeronOAuth::authorizeWithHeronAppAuthInSafari(bool inSafari, const std::vector<std::string>& permissions_,
                                                   const std::optional<platform::Value::Dictionary>& andExtraParams,
                                                   const std::shared_ptr<HeronLoginDelegate>& delegate) {
    (void)inSafari;
    auto keepAlive = weak_from_this().lock();
    // With the app id "100" the application has to register the scheme "heron100" in its
    // Info.plist; otherwise the user gets the alert and nothing is opened.
    const std::string scheme = "heron" + appId.value_or("");
    if (!HrApiTool::isRegistSchemeInfoPlistFile(scheme)) {
        showAlert("配置错误", platform::stringWithFormat(
                                  "应用工程配置错误，scheme(%@)没有配置，请检查appid并参考SDK使用文档", scheme));
        return false;
    }
    // The watch starts before the kit opens, and its start doubles as the test for a connection. A
    // false result is reported to the delegate as a missing network.
    if (!StartNotifyNetWork()) {
        if (delegate && delegate->respondsToHeronDidNotNetWork()) delegate->heronDidNotNetWork();
        return false;
    }

    // There is one kit per sign-in object. A later sign-in empties it before filling in the new
    // values, so results of the last one are not carried over.
    if (!loginViewKit) {
        loginViewKit = std::make_shared<HRLoginViewKit>(appId, redirectURI, permissions_, self());
    } else {
        loginViewKit->clearData();
        loginViewKit->setAuthorData(appId, redirectURI, permissions_);
    }
    auto kit = loginViewKit;
    // Each web sign-in gets its own serial. The kit hands it back with the result, and loginDict
    // finds the waiting delegate by it; as the kit is reused, the kit alone could not tell two
    // sign-ins apart.
    const std::string serial = std::to_string(APIBase::getApiBaseSeq());
    kit->serial = serial;
    kit->setNewloginDelegate(delegate);
    kit->extraParams = andExtraParams;
    kit->authMode = authMode;
    // The delegate waits before the kit opens, so that a result the kit
    // gives while opening finds it.
    if (delegate) loginDict[serial] = waiterFor(delegate);
    const bool opened = kit->openWithExtraParams(andExtraParams);
    // A failure reported while opening may already have removed the entry; erasing an absent key
    // does nothing.
    if (!opened) {
        loginDict.erase(serial);
        // Nothing opened: nothing to watch for.
        StopNotifyNetWork();
    }
    return opened;
}

void HeronOAuth::loginViewKitDidSucceedLogin(const std::shared_ptr<HRLoginViewKit>& kit,
                                             const std::optional<std::string>& serial) {
    auto keepAlive = weak_from_this().lock();
    // The watch ends with any result, including one that the tests below ignore.
    StopNotifyNetWork();
    // Results from a kit other than the present one, or without a serial, are dropped before
    // anything is stored.
    if (!serial || !kit || kit != loginViewKit) return;
    auto found = loginDict.find(*serial);
    if (found == loginDict.end()) return;
    auto waiter = found->second.lock();
    // The delegate was only referred to and has gone since: the entry is removed, and the tokens
    // are not taken over.
    if (!waiter) {
        loginDict.erase(found);
        return;
    }

    // The values are stored before the waiter is told, because it may read them from this object
    // in its callback.
    setAccessToken(kit->accessToken());
    expirationDate = kit->expirationDate();
    setEncryToken(kit->encryToken());
    passData = kit->passData();
    const auto kitOpenId = kit->openId();
    // In mode 1 a missing open id is accepted and the waiter is told of success at once; in the
    // other modes the id has to be fetched first.
    if ((!kitOpenId || kitOpenId->empty()) && authMode != 1) {
        // The open id answer tells the waiter, which stays filed until then.
        if (getOpenId(*serial)) return;
        // The request for the open id could not be started, so no answer will come: the waiter is
        // told now, with false because the user did not cancel.
        loginDict.erase(*serial);
        if (waiter->respondsToHeronDidNotLogin()) waiter->heronDidNotLogin(false);
        return;
    }
    setOpenId(kitOpenId);
    // The result is delivered: the waiter goes.
    loginDict.erase(*serial);
    // The local reference keeps the waiter alive here although its entry, possibly the only owner,
    // has just been erased.
    if (waiter->respondsToHeronDidLogin()) waiter->heronDidLogin();
}

void HeronOAuth::didFailuredWithError(const std::shared_ptr<HRLoginViewKit>& kit,
                                      const std::optional<platform::Error>& error,
                                      const std::optional<std::string>& serial) {
    auto keepAlive = weak_from_this().lock();
    StopNotifyNetWork();
    // Taken out of the dictionary before the kit is compared, so the entry goes even when the
    // failure is then ignored. The lock has to come before the erase, which would otherwise
    // destroy an owned logic.
    std::shared_ptr<HeronLoginDelegate> waiter;
    if (serial) {
        if (auto found = loginDict.find(*serial); found != loginDict.end()) {
            waiter = found->second.lock();
            loginDict.erase(found);
        }
    }
    if (!waiter || !kit || kit != loginViewKit) return;
    // No error means that the user cancelled, hence true. The code below is treated as a missing
    // network and also brings up the alert; any other error is a failure that was not a
    // cancellation.
    if (!error) {
        if (waiter->respondsToHeronDidNotLogin()) waiter->heronDidNotLogin(true);
    } else if (error->code == -1009) {
        if (waiter->respondsToHeronDidNotNetWork()) {
            waiter->heronDidNotNetWork();
            showNetworkAlert();
        }
    } else if (waiter->respondsToHeronDidNotLogin()) {
        waiter->heronDidNotLogin(false);
    }
}

void HeronOAuth::heronDialogLogin(const std::optional<std::string>& token,
                                  const std::optional<platform::Date>& expirationDate_) {
    setAccessToken(token);
    expirationDate = expirationDate_;
    // The token is sent along explicitly, and this object receives the answer as the request's
    // delegate.
    HeronParams params;
    if (token) params["access_token"] = *token;
    requestWithGraphPath("m_me", params, self());
}

// ---------------------------------------------------------------------------
// Network watch
// ---------------------------------------------------------------------------

bool HeronOAuth::StartNotifyNetWork() {
    // Ends an earlier watch first, so there is at most one timer, one observer and one host at a
    // time.
    StopNotifyNetWork();
    reachHost = HROSDKReachability::reachabilityWithHostName(otterHostName(kOtterPortalWebHostInfoKey));
    // Nothing has been installed yet at this point, so dropping the host is all the cleaning up
    // there is.
    if (!reachHost || !reachHost->isReachable()) {
        reachHost.reset();
        return false;
    }

    std::weak_ptr<HeronOAuth> weakSelf = self();
    // Two signals feed the watch: this check every second and the notification of a change. Both
    // callbacks hold the object weakly, so a forgotten watch does not keep it alive.
    timer_ = platform::Timer::scheduledTimer(1.0, true, [weakSelf](platform::Timer&) {
        if (auto oauth = weakSelf.lock()) oauth->onTimer();
    });
    reachObserver_ = platform::NotificationCenter::defaultCenter()->addObserver(
        kHROSDKReachabilityChangedNotification, reachHost.get(),
        [weakSelf](const platform::Notification& notification) {
            if (auto oauth = weakSelf.lock()) oauth->reachabilityChanged(notification);
        },
        this);
    return reachHost->startNotifier();
}

// May be called at any time and repeatedly: each part is tested and cleared by itself. As timer_
// is shared, a pending close of the head-picture window is cancelled too.
void HeronOAuth::StopNotifyNetWork() {
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
    // The observer was registered for this very host object, so it is removed before the host is
    // released.
    if (reachObserver_) {
        platform::NotificationCenter::defaultCenter()->removeObserver(reachObserver_);
        reachObserver_ = {};
    }
    if (reachHost) {
        reachHost->stopNotifier();
        reachHost.reset();
    }
}

void HeronOAuth::reachabilityChanged(const platform::Notification& notification) {
    auto watcher = notification.objectAs<HROSDKReachability>();
    // Ignores notifications from a host that has been replaced and changes that leave the host
    // reachable.
    if (!watcher || watcher != reachHost || watcher->isReachable()) return;
    // A reported loss ends the watch and alerts once, whereas onTimer alerts and lets the watch go
    // on.
    StopNotifyNetWork();
    showNetworkAlert();
}

void HeronOAuth::onTimer() {
    if (reachHost && !reachHost->isReachable()) showNetworkAlert();
}

void HeronOAuth::showNetworkAlert() {
    // One alert at a time: the check repeats every second while the host
    // stays unreachable.
    if (auto shown = networkAlert_.lock(); shown && shown->isVisible()) return;
    auto alert = std::make_shared<platform::AlertView>("网络错误", "网络连接不可用。", nullptr, kAlertButton);
    alert->show();
    // Held weakly: once the alert is dismissed or gone, the next check may show a new one.
    networkAlert_ = alert;
}

// ---------------------------------------------------------------------------
// The object as the login delegate of its own sign-ins
// ---------------------------------------------------------------------------

void HeronOAuth::heronDidLogin() {
    auto keepAlive = weak_from_this().lock();
    // The account is set for the reports only if there is an open id, which a sign-in in mode 1
    // may lack.
    if (openId_ && !openId_->empty()) HRDataReport::hsaSetAccount(openId_);
    // Reset before the delegate is told: if the delegate starts another sign-in from its callback,
    // the state that one sets would otherwise be overwritten.
    OpenApi::setHeronAuthorizeState(0);
    if (auto session = sessionDelegate(); session && session->respondsToHeronDidLogin()) session->heronDidLogin();
}

void HeronOAuth::heronDidNotLogin(bool cancelled) {
    auto keepAlive = weak_from_this().lock();
    // The state returns to 0 even without a session delegate, so a failed sign-in does not remain
    // marked as running.
    OpenApi::setHeronAuthorizeState(0);
    if (auto session = sessionDelegate(); session && session->respondsToHeronDidNotLogin())
        session->heronDidNotLogin(cancelled);
}

void HeronOAuth::heronDidNotNetWork() {
    auto keepAlive = weak_from_this().lock();
    OpenApi::setHeronAuthorizeState(0);
    if (auto session = sessionDelegate(); session && session->respondsToHeronDidNotNetWork())
        session->heronDidNotNetWork();
}

void HeronOAuth::heronDidUpdate(const std::shared_ptr<HeronOAuth>& oauth) {
    auto keepAlive = weak_from_this().lock();
    // The incremental or repeated sign-in has delivered its result.
    auto finished = std::move(incrAuthLogic_);
    OpenApi::setHeronAuthorizeState(0);
    if (auto session = sessionDelegate(); session && session->respondsToHeronDidUpdate()) session->heronDidUpdate(oauth);
}

void HeronOAuth::heronFailedUpdate(int32_t reason) {
    auto keepAlive = weak_from_this().lock();
    // Moved into a local, the logic leaves the member at once but lives until this method returns,
    // even if it is the caller. The delegate can start a new sign-in meanwhile without its logic
    // being cleared.
    auto finished = std::move(incrAuthLogic_);
    if (auto session = sessionDelegate(); session && session->respondsToHeronFailedUpdate())
        session->heronFailedUpdate(reason);
}

bool HeronOAuth::heronNeedPerformIncrAuth(const std::shared_ptr<HeronOAuth>& oauth,
                                          const std::vector<std::string>& withPermissions) {
    // With no permissions to add there is nothing to ask the delegate about.
    if (withPermissions.empty()) return true;
    auto session = sessionDelegate();
    // The delegate is asked only if it also takes heronDidUpdate, the callback that would bring it
    // the result. Otherwise the answer is yes without asking.
    if (session && session->respondsToHeronNeedPerformIncrAuth() && session->respondsToHeronDidUpdate())
        return session->heronNeedPerformIncrAuth(oauth, withPermissions);
    return true;
}

bool HeronOAuth::heronNeedPerformReAuth(const std::shared_ptr<HeronOAuth>& oauth) {
    // The same rule as for the incremental sign-in: a delegate decides only if it can also receive
    // the update.
    auto session = sessionDelegate();
    if (session && session->respondsToHeronNeedPerformReAuth() && session->respondsToHeronDidUpdate())
        return session->heronNeedPerformReAuth(oauth);
    return true;
}

}  // namespace otter
