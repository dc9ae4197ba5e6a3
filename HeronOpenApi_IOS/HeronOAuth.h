// HeronOAuth: the Otter sign-in and open-API session object. An application
// makes one with its Otter app id and a session delegate; making it
// registers the app with the Otter messaging half (OtterApi), starts the
// SDK's remote configuration and usage reports, and observes the
// application becoming active. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/URL.h"

namespace otter {

// The answer record of an open-API call.
class APIResponse;

// Results of a sign-in. Every callback is optional: the SDK calls one only
// when the matching responds...() query says the delegate has it.
class HeronLoginDelegate {
public:
    virtual ~HeronLoginDelegate() = default;

    virtual void heronDidLogin() {}
    // `cancelled`: the user cancelled the sign-in.
    virtual void heronDidNotLogin(bool cancelled) { (void)cancelled; }
    virtual void heronDidNotNetWork() {}

    // Whether this delegate implements the callback (false unless overridden).
    virtual bool respondsToHeronDidLogin() const { return false; }
    virtual bool respondsToHeronDidNotLogin() const { return false; }
    virtual bool respondsToHeronDidNotNetWork() const { return false; }
};

// Everything a session object tells its delegate.
class HeronSessionDelegate : public HeronLoginDelegate {
public:
    virtual void heronDidLogout() {}
    // An answer of the Otter open platform and the name of the message it
    // answers.
    virtual void responseDidReceived(const std::shared_ptr<APIResponse>& response,
                                     const std::optional<std::string>& forMessage) {
        (void)response;
        (void)forMessage;
    }

    virtual bool respondsToHeronDidLogout() const { return false; }
    virtual bool respondsToResponseDidReceived() const { return false; }
};

class HeronOAuth {
public:
    // `appId`: the Otter connect app id, up to ten decimal digits. The
    // delegate is held weakly. An invalid id gives an object that is
    // registered nowhere: no delegate, no registration, no configuration
    // requests, no observer.
    HeronOAuth(const std::optional<std::string>& appId, const std::shared_ptr<HeronSessionDelegate>& delegate);
    ~HeronOAuth();
    HeronOAuth(const HeronOAuth&) = delete;
    HeronOAuth& operator=(const HeronOAuth&) = delete;

    // A URL the Otter app or the Otter sign-in page opened in the
    // application: true when one of the SDK's readers took it. The readers
    // (app-to-app messages, single sign-on replies, web sign-in callbacks)
    // are not part of this build yet, so no URL is taken.
    static bool HandleOpenURL(const std::shared_ptr<const platform::URL>& url);

    std::shared_ptr<HeronSessionDelegate> sessionDelegate() const { return sessionDelegate_.lock(); }
    void setSessionDelegate(const std::shared_ptr<HeronSessionDelegate>& delegate);

    // The normalised connect app id; none when the given id was invalid.
    std::optional<std::string> appId;

private:
    // Fetch of the SDK's remote configuration (with the app id as given);
    // not part of this build yet: does nothing.
    void startRemoteConfiguration(const std::string& givenAppId);
    // Start of the SDK's usage reports; not part of this build yet: does
    // nothing.
    void startUsageReports(const std::string& givenAppId);
    // The application became active: ends a single sign-on hand-over that
    // was in progress. Sign-in is not part of this build yet: does nothing.
    void appBecomeActive();

    std::weak_ptr<HeronSessionDelegate> sessionDelegate_;
    bool observing_ = false;
};

}  // namespace otter
