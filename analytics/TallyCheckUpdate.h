// The application update check: asks the statistics service whether a newer
// version of the application exists, and either hands the answer to the
// caller's delegate through its selector or, when there is a newer version,
// shows an alert whose store button opens the store page ("path") through
// the device's app registry.
//
// A check posts "content=" + the percent-encoded JSON of the request
// dictionary (synchronously, plain HTTP, "application/x-www-form-urlencoded",
// no local cache) to "/api/check_app_update" on the host of
// kTallyUpdateHostInfoKey, then, when that gives no data, on the host of
// kTallyUpdateFallbackHostInfoKey. A non-2xx status counts as no data. Reply
// values of an unexpected JSON type are ignored ("update_log", "path" and
// "version" are read only as texts).
//
// Threads: checks run on the SDK's configuration queue (otherQueue, two at a
// time); the delegate's call and the alert run on the main thread while the
// worker waits. The texts, updateInfo, appHomeUrl, the delegate, the
// selector and the job flag are guarded by the object's lock. The delegate
// is held weakly and skipped once it is gone. Never destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/TLANJsonValue.h"
#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/ui/Alert.h"

namespace analytics {

// The object an update check's answer is handed to: the selector, given by
// name ("appUpdate:"), names which of its operations takes the answer (the
// reply's dictionary with "current_version" set to the application version).
class TallyUpdateDelegate {
public:
    virtual ~TallyUpdateDelegate() = default;
    virtual void performSelector(const std::string& selector, const TLANJsonDictionary& updateInfo) = 0;
};

class TallyCheckUpdate : public platform::AlertViewDelegate, public std::enable_shared_from_this<TallyCheckUpdate> {
public:
    // Made once; observes "tlGotAppkeyNotification" with gotAppkey; takes
    // the alert's texts from the main bundle's default strings table
    // ("tlUpdateTitle", "tlUpdateCancel", "tlUpdateOK"), with defaults.
    static std::shared_ptr<TallyCheckUpdate> sharedInstance();
    TallyCheckUpdate();

    // checkUpdate(title, cancel, other) with the current texts.
    void checkUpdate();
    // Keeps the texts; with an application key, queues checkAppUpdateResult
    // on the configuration queue; without one, toggles checkUpdateJobFlag (a
    // second request before the key cancels the first).
    void checkUpdate(const std::optional<std::string>& title, const std::optional<std::string>& cancelButtonTitle,
                     const std::optional<std::string>& otherButtonTitles);
    // A selector whose name holds exactly one ":" (one parameter): keeps the
    // delegate (weakly) and the selector and calls checkUpdate(). Otherwise
    // logs that the selector must take one dictionary and does nothing.
    void checkUpdateWithDelegate(const std::shared_ptr<TallyUpdateDelegate>& delegate,
                                 const std::optional<std::string>& selector);
    // The key arrived: runs a remembered checkUpdate once.
    void gotAppkey();
    // The primary endpoint, then the fallback when the primary gave no data.
    void checkAppUpdateResult();
    // One update request to the URL; whether it gave data.
    bool checkAppUpdate(const std::string& url);
    // Sends the update request; its body, or nullopt with the error.
    std::optional<platform::Data> getData(const std::string& url, platform::Error* error = nullptr);
    // Reads an update reply (any bytes; one that is no JSON object reads as
    // one without keys) into updateInfo with "current_version", then calls
    // the delegate's selector (whatever "update" says) when both are there,
    // else shows the alert when "update" is "YES". On the main thread,
    // waiting; the main thread itself runs them at once.
    void excuteUpdate(const platform::Data& data);
    // appHomeUrl becomes the info's "path"; shows the alert: the title text
    // followed by "version", the message "update_log", the cancel button and
    // the store button. Main thread.
    void appUpdateWithAlert(const TLANJsonDictionary& info);
    // Button 1 (the store button) opens appHomeUrl; the others do nothing.
    void clickedButtonAtIndex(platform::AlertView& alertView, int64_t buttonIndex) override;

    // The update request dictionary (the clock's time of day now).
    static TLANJsonDictionary setAppUpdateData();
    // "<TallyCheckUpdate:   appHomeUrl=..., updateTitle=..., ...>".
    std::string description() const;

    // Guarded state.
    std::optional<std::string> appHomeUrl() const;
    std::string updateTitle() const;
    std::string updateCancelButtonTitle() const;
    std::string updateOtherButtonTitles() const;
    std::optional<std::string> appUpdateSelector() const;
    std::shared_ptr<TallyUpdateDelegate> updateDelegate() const;
    std::optional<TLANJsonDictionary> updateInfo() const;
    bool checkUpdateJobFlag() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> appHomeUrl_;
    std::string updateTitle_;
    std::string updateCancelButtonTitle_;
    std::string updateOtherButtonTitles_;
    std::optional<std::string> appUpdateSelector_;
    std::weak_ptr<TallyUpdateDelegate> updateDelegate_;
    std::optional<TLANJsonDictionary> updateInfo_;
    bool checkUpdateJobFlag_ = false;
};

}  // namespace analytics
