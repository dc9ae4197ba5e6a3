// HRLoginViewKit: the web sign-in kit. It signs the user in to the Otter
// open platform with OAuth 2.0, either in the platform's authorise page shown
// in an SDK web window (it is a HRWebViewKit and its own web view kit
// delegate) or in a browser (an Otter browser, else the system's), and hands
// the access token, open id and expiry to its login delegate (the sign-in
// object).
//
// Web view sign-in (openWithExtraParams): the authorise page
// "https://<OAuth host>/oauth2.0/m_authorize" (host: the Info.plist key
// kOtterOpenApiHostInfoKey) ends by navigating to "auth://<redirect>" with
// the token in its fragment (or query), to "heron<app id>://cancel", or to
// "auth://browser?..." to move the sign-in to a browser. The kit reads the
// token, closes its window and reports when the window has closed.
//
// Browser sign-in (openWithSafariAndExtraParams): the page is opened in a
// browser with a fresh token key and the sign-in's serial; the browser
// comes back by opening "heron<app id>://<sign-in callback host>..." in the
// app with the token scrambled by that key, which the app hands to
// handleOpenURL. Each pending browser sign-in takes exactly one answer.
//
// A browser answer may name a page function ("cb") that gets the answer's
// values as a JSON object; only a plain script name (letters, digits, "_",
// "$", dots between names) is called, and the JSON is written so that no
// character of it can end the script's line.
//
// Failures are reported, never thrown: false from the openers and URL
// readers, and the login delegate's didFailuredWithError (no error for a
// cancel).
//
// Make kits with std::make_shared (as every HRWebViewKit). Main thread only;
// the "cb" script runs on the main queue after the answer was taken.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/Common/HRWebViewKit.h"
#include "platform/core/Date.h"
#include "platform/core/Error.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"
#include "platform/net/URLRequest.h"

namespace otter {

class HRLoginViewKit;
class HeronLoginDelegate;

// What the kit tells the sign-in object. Every method is optional: the kit
// asks the responds...() query before each call and uses the stated default
// without it.
class HRLoginViewDelegate {
public:
    virtual ~HRLoginViewDelegate() = default;

    // The kit holds a token and an expiry for the sign-in `serial`.
    virtual void loginViewKitDidSucceedLogin(const std::shared_ptr<HRLoginViewKit>& kit,
                                             const std::optional<std::string>& serial) {
        (void)kit, (void)serial;
    }
    // The sign-in failed; no error means the user cancelled.
    virtual void didFailuredWithError(const std::shared_ptr<HRLoginViewKit>& kit,
                                      const std::optional<platform::Error>& error,
                                      const std::optional<std::string>& serial) {
        (void)kit, (void)error, (void)serial;
    }
    // Rotation of the sign-in page (yes, all four orientations, yes).
    virtual bool shouldAutorotateToInterfaceOrientation(const std::shared_ptr<HRLoginViewKit>& kit,
                                                        platform::InterfaceOrientation orientation) {
        (void)kit, (void)orientation;
        return true;
    }
    virtual platform::InterfaceOrientationMask supportedInterfaceOrientationsWithLoginWebkit(
        const std::shared_ptr<HRLoginViewKit>& kit) {
        (void)kit;
        return platform::kInterfaceOrientationMaskAll;
    }
    virtual bool shouldAutorotateWithLoginWebkit(const std::shared_ptr<HRLoginViewKit>& kit) {
        (void)kit;
        return true;
    }

    // Whether this delegate implements the method (false unless overridden).
    virtual bool respondsToLoginViewKitDidSucceedLogin() const { return false; }
    virtual bool respondsToDidFailuredWithError() const { return false; }
    virtual bool respondsToLoginViewKitShouldAutorotateToInterfaceOrientation() const { return false; }
    virtual bool respondsToSupportedInterfaceOrientationsWithLoginWebkit() const { return false; }
    virtual bool respondsToShouldAutorotateWithLoginWebkit() const { return false; }
};

class HRLoginViewKit : public HRWebViewKit, public HRWebViewKitDelegate {
public:
    // Make kits with std::make_shared, as every HRWebViewKit. The kit is its
    // own web view kit delegate from its first opening on.
    HRLoginViewKit() = default;
    // A kit for the app id's sign-in, returning to `redirectURI`, asking for
    // `permissions`, telling `loginDelegate` (held weakly). It observes the
    // application entering the background (appEnterBackground).
    HRLoginViewKit(const std::optional<std::string>& appId, const std::optional<std::string>& redirectURI,
                   const std::optional<std::vector<std::string>>& permissions,
                   const std::shared_ptr<HRLoginViewDelegate>& loginDelegate);
    ~HRLoginViewKit() override;

    // The Otter app id (the client id), the redirect address and the scopes.
    // After an opening the redirect address holds only its part after "://".
    std::optional<std::string> appId;
    std::optional<std::string> redirectURI;
    std::optional<std::vector<std::string>> permissions;
    // Not retained.
    std::weak_ptr<HRLoginViewDelegate> loginDelegate;

    // True while the sign-in runs in a browser.
    bool isUseSafari = false;
    // True for the one reload of the page after the browser could not be opened.
    bool isBrowserError = false;
    // True after the page reported a cancel, until the close reports it.
    bool isUserCancel = false;
    // Kept for the kit's users; nothing here reads it.
    uint32_t loginCount = 0;
    // 1 asks the browser sign-in for an authorisation code; else a token.
    int32_t authMode = 0;
    // The sign-in's serial (decimal text), set by the sign-in object.
    std::optional<std::string> serial;
    // Extra query parameters merged into the authorise request.
    std::optional<platform::Value::Dictionary> extraParams;
    // Stored with each browser sign-in; not retained.
    std::weak_ptr<HeronLoginDelegate> newloginDelegate;
    void setNewloginDelegate(const std::shared_ptr<HeronLoginDelegate>& delegate) { newloginDelegate = delegate; }
    // The page to show when the page's switch to the browser fails.
    std::optional<std::string> errorUrl;

    // One browser sign-in waiting for its answer: the key its token comes
    // back scrambled with, and the new-login delegate of the moment.
    struct PendingBrowserSignIn {
        std::string tokenKey;
        std::weak_ptr<HeronLoginDelegate> newLoginDel;
    };
    // The pending browser sign-ins by serial; an answer takes its entry.
    std::map<std::string, PendingBrowserSignIn> loginDict;

    // What the last successful sign-in left.
    const std::optional<std::string>& accessToken() const { return accessToken_; }
    const std::optional<std::string>& openId() const { return openId_; }
    const std::optional<platform::Date>& expirationDate() const { return expirationDate_; }
    // The "encrytoken" and "pay_token" values and the other values of a web
    // view sign-in.
    const std::optional<std::string>& encryToken() const { return encryToken_; }
    const std::optional<std::string>& payToken() const { return payToken_; }
    const std::optional<platform::Value::Dictionary>& passData() const { return passData_; }

    // Reuse of a kit: stores the app id, redirect address and scopes.
    void setAuthorData(const std::optional<std::string>& appId, const std::optional<std::string>& redirectURI,
                       const std::optional<std::vector<std::string>>& permissions);
    // Forgets the token, open id, error page, expiry, new-login delegate,
    // scopes and redirect address.
    void clearData();
    // Forgets the token, open id and expiry.
    void cleanUp();

    // --- Opening --------------------------------------------------------------------

    // openWithExtraParams without extra parameters.
    bool open() override;
    // openWithSafariAndExtraParams without extra parameters.
    bool openWithSafari();
    // Stores the four values, then open().
    bool openWithAppId(const std::optional<std::string>& appId, const std::optional<std::string>& redirectURI,
                       const std::optional<std::vector<std::string>>& permissions,
                       const std::shared_ptr<HRLoginViewDelegate>& loginDelegate);
    // Sign-in in the SDK's web view: shows the authorise page (asking for a
    // token) in the kit's window, or in its open window. False without an app
    // id.
    virtual bool openWithExtraParams(const std::optional<platform::Value::Dictionary>& extraParams);
    // Sign-in in a browser: files a pending sign-in under `serial` and opens
    // the authorise page in the Otter browsers that are installed (both, on
    // a system of 6.0 or later), else in the system's browser. True when a
    // browser took it; false without an app id or serial, when the app does
    // not declare "heron" + app id, or on a device without multitasking.
    bool openWithSafariAndExtraParams(const std::optional<platform::Value::Dictionary>& extraParams);
    // With a page screen, loads the address in it with the kit as delegate;
    // without one, stores the three values and opens the window.
    void loadReqURL(const std::optional<std::string>& url, const std::optional<std::string>& title,
                    const std::shared_ptr<HRWebViewKitDelegate>& newDelegate) override;
    // Forgets the last token (cleanUp), then shows the address with the kit
    // as delegate.
    void openWithUrl(const std::optional<std::string>& url, const std::optional<std::string>& title,
                     const std::shared_ptr<HRWebViewKitDelegate>& newDelegate) override;

    // --- Addresses and answers -------------------------------------------------------

    // `base` + "?" + the pairs "key=value" joined by "&" in the dictionary's
    // order, keys as they are and values escaped (stringByEncodeUrl); a
    // number's value is its text, any other value that is not a string is
    // empty. The base unchanged for no dictionary.
    static std::string generateUrlString(const std::string& base,
                                         const std::optional<platform::Value::Dictionary>& params);
    // "heron" + app id + "://" + redirect address.
    std::string getOwnBaseUrl() const;
    // Whether the newer ("motterbrowser") / older ("mhrbrowser") Otter
    // browser is installed.
    bool isNewOtterBrowserInstall() const;
    bool isOldOtterBrowserInstall() const;

    // Whether the URL is a browser's sign-in answer for this app: its text
    // begins with "heron" + app id + "://" + the sign-in callback host
    // (kOtterSignInCallbackHostInfoKey), or with getOwnBaseUrl().
    virtual bool canHandleOpenURL(const std::shared_ptr<const platform::URL>& url);
    // Takes a browser's sign-in answer (its fragment's pairs, else its
    // query's) for a pending sign-in: the pending entry is consumed, the
    // page function "cb" (when named) gets the answer and the window closes,
    // and the login delegate hears success (token and expiry) or failure.
    // False, changing nothing, for a URL that is not an answer for this app
    // and for an answer whose serial has no pending sign-in.
    virtual bool handleOpenURL(const std::shared_ptr<const platform::URL>& url);
    // The pairs of "a=1&b=2": a piece without "=" is skipped, the value is
    // the part after the first "=" up to a second one, percent-unescaped as
    // UTF-8 (a pair whose value does not unescape is skipped); a later key
    // replaces an earlier one. None for no text.
    static std::optional<platform::Value::Dictionary> parseURLParams(const std::optional<std::string>& text);
    // Evaluates the script in the page, then closes the kit. Pages reach it
    // as the page method "doJsFun:".
    void doJsFun(const std::optional<std::string>& script);
    // The application entered the background: nothing to do.
    void appEnterBackground() {}

    // The kit's page methods and "doJsFun:".
    const HRWebViewKitPageMethods& pageMethods() const override;

    // --- The kit's own web view kit delegate -------------------------------------------

    using HRWebViewKit::shouldAutorotateToInterfaceOrientation;
    using HRWebViewKit::shouldStartLoadWithRequest;
    // The sign-in page's navigations: the token redirect, the cancel, the
    // switch to the browser and a browser answer shown in the page.
    bool shouldStartLoadWithRequest(const std::shared_ptr<HRWebViewKit>& kit, const platform::URLRequest& request,
                                    platform::WebViewNavigationType navigationType) override;
    // The window closed: reports the sign-in's success or failure, unless a
    // browser took the sign-in over.
    void didFinishedWithError(const std::shared_ptr<HRWebViewKit>& kit,
                              const std::optional<platform::Error>& error) override;
    void didLoadWithContentError(const std::shared_ptr<HRWebViewKit>& kit, const platform::Error& error) override;
    // A failed load of the page fails the sign-in, unless a browser took it over.
    void didLoadWithNetworkError(const std::shared_ptr<HRWebViewKit>& kit, const platform::Error& error) override;
    // Rotation: the login delegate's answers, else yes, all four, yes.
    bool shouldAutorotateToInterfaceOrientation(const std::shared_ptr<HRWebViewKit>& kit,
                                                platform::InterfaceOrientation orientation) override;
    platform::InterfaceOrientationMask supportedInterfaceOrientationsWithWebkit(
        const std::shared_ptr<HRWebViewKit>& kit) override;
    bool shouldAutorotateWithWebkit(const std::shared_ptr<HRWebViewKit>& kit) override;

    bool respondsToDidFinishedWithError() const override { return true; }
    bool respondsToDidLoadWithContentError() const override { return true; }
    bool respondsToDidLoadWithNetworkError() const override { return true; }
    bool respondsToWebViewKitShouldStartLoadWithRequest() const override { return true; }
    bool respondsToWebViewKitShouldAutorotateToInterfaceOrientation() const override { return true; }
    bool respondsToSupportedInterfaceOrientationsWithWebkit() const override { return true; }
    bool respondsToShouldAutorotateWithWebkit() const override { return true; }

private:
    // This kit as a shared pointer (nullptr when nobody owns it).
    std::shared_ptr<HRLoginViewKit> self();
    // The redirect address with its default, and only its part after "://".
    void settleRedirectURI();
    // Delegate method 1 (success) and 2 (failure; no error for a cancel),
    // when the login delegate has them.
    void tellSucceeded(const std::optional<std::string>& forSerial);
    void tellFailed(const std::optional<platform::Error>& error, const std::optional<std::string>& forSerial);

    std::optional<std::string> accessToken_;
    std::optional<std::string> openId_;
    std::optional<platform::Date> expirationDate_;
    std::optional<std::string> encryToken_;
    std::optional<std::string> payToken_;
    std::optional<platform::Value::Dictionary> passData_;
    bool observing_ = false;
};

}  // namespace otter
