/*
 * Runs the update check from request to answer. checkUpdate stores the alert texts and either
 * queues checkAppUpdateResult or, while the application key is unknown, leaves a flag that
 * gotAppkey later turns back into a checkUpdate call. The queued work posts the request, and
 * excuteUpdate stores the reply and moves to the main thread to call the delegate or show the
 * alert. One non-recursive mutex guards all the fields, so methods copy what they need and release
 * it before calling one another, the delegate or the alert.
 */
#include "analytics/TallyCheckUpdate.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "analytics/TallyHosts.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyFormPost.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallySession.h"
#include "platform/core/Format.h"
#include "platform/core/URL.h"
#include "platform/device/Application.h"
#include "platform/files/Bundle.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"

namespace analytics {

namespace {

constexpr const char* kUpdatePath = "/api/check_app_update";
constexpr const char* kSelectorMessage =
    "[Tally checkUpdate:selector] selector must have one parameter of NSDictionary * !";

// The alert's texts: key of the main bundle's default strings table, and
// the text without an entry.
struct AlertText {
    const char* key;
    const char* fallback;
};
constexpr AlertText kTitleText{"tlUpdateTitle", "有可用的新版本"};
constexpr AlertText kCancelText{"tlUpdateCancel", "忽略此版本"};
constexpr AlertText kOtherText{"tlUpdateOK", "访问 Store"};

// Without a main bundle the built-in text is used directly. Otherwise the same text goes along as
// the lookup's default, so both paths end in the fallback when there is no entry.
std::string localizedText(const AlertText& text) {
    auto bundle = platform::Bundle::main();
    if (!bundle) return text.fallback;
    return bundle->localizedStringForKey(text.key, text.fallback);
}

// The reply's text under the key; nullopt when absent or not a text.
std::optional<std::string> replyText(const TLANJsonDictionary& reply, std::string_view key) {
    // The type is tested as well as the presence, so a reply such as {"version": 3} reads as
    // having no version rather than as "3".
    const TLANJsonValue* value = reply.objectForKey(key);
    if (!value || !value->asString()) return std::nullopt;
    return *value->asString();
}

// Runs the work on the main thread and waits until it returned; at once
// when this is the main thread.
void runOnMainWaiting(const std::function<void()>& work) {
    // A synchronous dispatch to the main queue from the main thread would wait for itself, hence
    // the direct call. Callers must not hold the object's mutex here, because the work takes it on
    // the main thread while the caller is blocked.
    if (platform::RunLoop::isMainThread()) {
        work();
        return;
    }
    platform::DispatchQueue::main()->sync(work);
}

}  // namespace

std::shared_ptr<TallyCheckUpdate> TallyCheckUpdate::sharedInstance() {
    return tallyOnlineService<TallyCheckUpdate>(kTallyGotAppkeyNotification);
}

TallyCheckUpdate::TallyCheckUpdate()
    : updateTitle_(localizedText(kTitleText)),
      updateCancelButtonTitle_(localizedText(kCancelText)),
      updateOtherButtonTitles_(localizedText(kOtherText)) {}

// Returns a copy, as the getters below do: a worker or the main thread may replace the field as
// soon as the lock is released.
std::optional<std::string> TallyCheckUpdate::appHomeUrl() const {
    std::lock_guard lock(mutex_);
    return appHomeUrl_;
}

std::string TallyCheckUpdate::updateTitle() const {
    std::lock_guard lock(mutex_);
    return updateTitle_;
}

std::string TallyCheckUpdate::updateCancelButtonTitle() const {
    std::lock_guard lock(mutex_);
    return updateCancelButtonTitle_;
}

std::string TallyCheckUpdate::updateOtherButtonTitles() const {
    std::lock_guard lock(mutex_);
    return updateOtherButtonTitles_;
}

std::optional<std::string> TallyCheckUpdate::appUpdateSelector() const {
    std::lock_guard lock(mutex_);
    return appUpdateSelector_;
}

// Gives null once the delegate is gone. A non-null result keeps the delegate alive for as long as
// the caller holds it.
std::shared_ptr<TallyUpdateDelegate> TallyCheckUpdate::updateDelegate() const {
    std::lock_guard lock(mutex_);
    return updateDelegate_.lock();
}

// Holds no value until the first reply has been processed. After that it is the latest reply,
// including one that offered no update.
std::optional<TLANJsonDictionary> TallyCheckUpdate::updateInfo() const {
    std::lock_guard lock(mutex_);
    return updateInfo_;
}

bool TallyCheckUpdate::checkUpdateJobFlag() const {
    std::lock_guard lock(mutex_);
    return checkUpdateJobFlag_;
}

// The texts are copied out first because the three-argument overload locks the same mutex; calling
// it from inside the block would deadlock.
void TallyCheckUpdate::checkUpdate() {
    std::string title;
    std::string cancel;
    std::string other;
    {
        std::lock_guard lock(mutex_);
        title = updateTitle_;
        cancel = updateCancelButtonTitle_;
        other = updateOtherButtonTitles_;
    }
    checkUpdate(title, cancel, other);
}

void TallyCheckUpdate::checkUpdate(const std::optional<std::string>& title,
                                   const std::optional<std::string>& cancelButtonTitle,
                                   const std::optional<std::string>& otherButtonTitles) {
    {
        // The key is read under the lock that gotAppkey takes: a key arriving
        // meanwhile either is seen here or finds the flag set.
        std::lock_guard lock(mutex_);
        // An absent text is stored as an empty one, not as the localized default, and stays in
        // force for later calls without arguments.
        updateTitle_ = title.value_or("");
        updateCancelButtonTitle_ = cancelButtonTitle.value_or("");
        updateOtherButtonTitles_ = otherButtonTitles.value_or("");
        if (!appKeyKnown()) {
            // From false, one early request leaves true, a second false and a third true, so
            // gotAppkey starts a check only after an odd number of them.
            checkUpdateJobFlag_ = !checkUpdateJobFlag_;
            return;
        }
    }
    // The block owns a reference, so the object outlives the queued work. This requires that the
    // object is itself held by a shared_ptr.
    auto self = shared_from_this();
    TallyInternal::sharedInstance()->otherQueue->addOperationWithBlock([self] { self->checkAppUpdateResult(); });
}

void TallyCheckUpdate::checkUpdateWithDelegate(const std::shared_ptr<TallyUpdateDelegate>& delegate,
                                               const std::optional<std::string>& selector) {
    // One parameter: the name splits at ":" into exactly two parts.
    if (!selector || std::count(selector->begin(), selector->end(), ':') != 1) {
        TLANLogLineText(kSelectorMessage);
        return;
    }
    {
        // Both are stored under one lock so that excuteUpdate reads a matching pair. They stay set
        // afterwards, so later plain checkUpdate calls answer to the same delegate.
        std::lock_guard lock(mutex_);
        appUpdateSelector_ = selector;
        updateDelegate_ = delegate;
    }
    checkUpdate();
}

void TallyCheckUpdate::gotAppkey() {
    {
        std::lock_guard lock(mutex_);
        if (!checkUpdateJobFlag_) return;
        // Cleared before the check starts, so another key notification does not repeat it. The
        // lock is released first because checkUpdate takes it again.
        checkUpdateJobFlag_ = false;
    }
    checkUpdate();
}

void TallyCheckUpdate::checkAppUpdateResult() {
    // The fallback is tried only when the first post returned no data. A reply that arrives but
    // cannot be read still counts as an answer and ends the check.
    if (!checkAppUpdate(tallyServiceURL(tallyHost(kTallyUpdateHostInfoKey), kUpdatePath))) {
        checkAppUpdate(tallyServiceURL(tallyHost(kTallyUpdateFallbackHostInfoKey), kUpdatePath));
    }
}

bool TallyCheckUpdate::checkAppUpdate(const std::string& url) {
    platform::Error error;
    std::optional<platform::Data> data = getData(url, &error);
    if (!data) {
        TLANLogLine("(Error    checkAppUpdate) %@", error);
        return false;
    }
    // Returns only after the delegate or the alert call has finished on the main thread, so this
    // worker slot stays occupied until then.
    excuteUpdate(*data);
    return true;
}

std::optional<platform::Data> TallyCheckUpdate::getData(const std::string& url, platform::Error* error) {
    const std::string json = tallyRequestJSON(setAppUpdateData());
    TLANLogLine("(Request  checkAppUpdate) %@", json);
    return tallyPostContent(url, json, error);
}

void TallyCheckUpdate::excuteUpdate(const platform::Data& data) {
    const std::optional<TLANJsonValue> reply = tallyReplyJSON(data);
    TLANLogLine("(Response checkAppUpdate) %@", reply ? tallyJSONDescription(*reply) : std::string("(null)"));
    TLANJsonDictionary info;
    // info stays an empty dictionary for an unreadable reply, so the steps below need no separate
    // failure path: a delegate is still called and no alert appears.
    if (reply && reply->isDictionary()) info = *reply->asDictionary();
    // Set after the reply is copied, so the local version replaces any "current_version" the
    // server sent.
    info.setObject(TLANUtil::appVersionString(), std::string("current_version"));
    {
        std::lock_guard lock(mutex_);
        updateInfo_ = info;
    }
    const std::optional<std::string> update = replyText(info, "update");
    // Capturing locals by reference is sound only because runOnMainWaiting returns after the work
    // is done; an asynchronous dispatch would leave them dangling. The work uses its own info
    // rather than updateInfo_, which another check may have replaced meanwhile.
    runOnMainWaiting([this, &info, &update] {
        std::shared_ptr<TallyUpdateDelegate> delegate;
        std::optional<std::string> selector;
        {
            // The weak pointer is locked here, at the time of the call, and the mutex is released
            // before performSelector, so the delegate may use this object's getters or start
            // another check.
            std::lock_guard lock(mutex_);
            delegate = updateDelegate_.lock();
            selector = appUpdateSelector_;
        }
        // A delegate that is gone counts as none.
        if (delegate && selector) {
            delegate->performSelector(*selector, info);
        } else if (update == "YES") {
            appUpdateWithAlert(info);
        }
    });
}

void TallyCheckUpdate::appUpdateWithAlert(const TLANJsonDictionary& info) {
    std::string title;
    std::string cancel;
    std::string other;
    {
        std::lock_guard lock(mutex_);
        // A path that is no text opens nothing.
        appHomeUrl_ = replyText(info, "path");
        title = updateTitle_;
        cancel = updateCancelButtonTitle_;
        other = updateOtherButtonTitles_;
    }
    // Appended without a separator: a title "New version " and a version "2.1" give "New version
    // 2.1". A missing version leaves the title as it is.
    title += replyText(info, "version").value_or("");
    auto alert = std::make_shared<platform::AlertView>(title, replyText(info, "update_log").value_or(""),
                                                       shared_from_this(), cancel, std::vector<std::string>{other});
    alert->show();
}

void TallyCheckUpdate::clickedButtonAtIndex(platform::AlertView&, int64_t buttonIndex) {
    if (buttonIndex != 1) return;
    // The address is read at the time of the tap, so it is the "path" of the most recently shown
    // alert.
    const std::optional<std::string> url = appHomeUrl();
    if (!url) return;
    // Text that does not parse as a URL yields null and opens nothing.
    if (auto parsed = platform::URL::create(*url)) platform::Application::sharedApplication()->openURL(parsed);
}

TLANJsonDictionary TallyCheckUpdate::setAppUpdateData() {
    auto settings = TallyApp::sharedInstance();
    TLANJsonDictionary request;
    request.setObject(TLANUtil::appPackageNameString(), std::string("package"));
    request.setObject(TLANUtil::appVersionString(), std::string("current_version"));
    // The key and the channel are sent as empty texts when unset, so both entries are present in
    // every request.
    request.setObject(settings->appid.get().value_or(""), std::string("appkey"));
    request.setObject(TLANUtil::sdkTypeString(), std::string("sdk_type"));
    request.setObject(TLANUtil::sdkVersionString(), std::string("sdk_version"));
    request.setObject("update", std::string("type"));
    request.setObject(TLANUtil::timeString(), std::string("time"));
    request.setObject(settings->channel.get().value_or(""), std::string("channel"));
    return request;
}

std::string TallyCheckUpdate::description() const {
    // The fields are read directly because the getters would lock this mutex a second time.
    std::lock_guard lock(mutex_);
    std::string out = platform::stringWithFormat("<%@: ", "TallyCheckUpdate");
    out += platform::stringWithFormat("  appHomeUrl=%@", appHomeUrl_);
    out += platform::stringWithFormat(", updateTitle=%@", updateTitle_);
    out += platform::stringWithFormat(", updateCancelButtonTitle=%@", updateCancelButtonTitle_);
    out += platform::stringWithFormat(", updateOtherButtonTitles=%@", updateOtherButtonTitles_);
    const auto delegate = updateDelegate_.lock();
    const std::string delegateText =
        delegate ? platform::stringWithFormat("%p", delegate.get()) : std::string("(null)");
    out += platform::stringWithFormat(", updateDelegate=%@", delegateText);
    // Prints the address of the stored selector text, or null, not the selector's name.
    out += platform::stringWithFormat(", appUpdateSelector=%p",
                                      appUpdateSelector_ ? static_cast<const void*>(appUpdateSelector_->c_str())
                                                         : nullptr);
    return out + ">";
}

}  // namespace analytics
