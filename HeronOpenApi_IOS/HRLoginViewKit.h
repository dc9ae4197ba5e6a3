// HRLoginViewKit: the web sign-in kit. It signs the user in to the Otter
// open platform in an SDK web page (a HRWebViewKit window) or in a browser,
// and hands the token, open id and expiry to its login delegate (the sign-in
// object).
//
// The sign-in pages and the browser road are not part of this build: the
// kit holds its sign-in data and answers that no URL opened in the app is a
// browser's sign-in answer.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/Common/HRWebViewKit.h"
#include "platform/core/Error.h"
#include "platform/core/Date.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"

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

class HRLoginViewKit : public HRWebViewKit {
public:
    // Make kits with std::make_shared, as every HRWebViewKit.
    HRLoginViewKit() = default;
    // A kit for the app id's sign-in, returning to `redirectURI`, asking for
    // `permissions`, telling `loginDelegate` (held weakly).
    HRLoginViewKit(const std::optional<std::string>& appId, const std::optional<std::string>& redirectURI,
                   const std::optional<std::vector<std::string>>& permissions,
                   const std::shared_ptr<HRLoginViewDelegate>& loginDelegate);

    // The Otter app id (the client id), the redirect address and the scopes.
    std::optional<std::string> appId;
    std::optional<std::string> redirectURI;
    std::optional<std::vector<std::string>> permissions;
    // Not retained.
    std::weak_ptr<HRLoginViewDelegate> loginDelegate;

    // 1 asks the browser sign-in for an authorisation code; else a token.
    int32_t authMode = 0;
    // The sign-in's serial (decimal text), set by the sign-in object.
    std::optional<std::string> serial;
    // Extra query parameters merged into the authorise request.
    std::optional<platform::Value::Dictionary> extraParams;
    // Stored with each browser sign-in; not retained.
    std::weak_ptr<HeronLoginDelegate> newloginDelegate;
    void setNewloginDelegate(const std::shared_ptr<HeronLoginDelegate>& delegate) { newloginDelegate = delegate; }

    // What the last successful sign-in left.
    const std::optional<std::string>& accessToken() const { return accessToken_; }
    const std::optional<std::string>& openId() const { return openId_; }
    const std::optional<platform::Date>& expirationDate() const { return expirationDate_; }
    const std::optional<std::string>& encryToken() const { return encryToken_; }
    const std::optional<std::string>& payToken() const { return payToken_; }
    const std::optional<platform::Value::Dictionary>& passData() const { return passData_; }

    // Reuse of a kit: stores the app id, redirect address and scopes.
    void setAuthorData(const std::optional<std::string>& appId, const std::optional<std::string>& redirectURI,
                       const std::optional<std::vector<std::string>>& permissions);
    // Forgets the token, open id, error page, expiry, new-login delegate,
    // scopes and redirect address.
    void clearData();
    // Sign-in in the SDK's web view; false without an app id.
    virtual bool openWithExtraParams(const std::optional<platform::Value::Dictionary>& extraParams);

    // Whether the URL is a browser's sign-in answer for this app; no browser
    // sign-in is started yet: false.
    virtual bool canHandleOpenURL(const std::shared_ptr<const platform::URL>& url);
    // Takes a browser's sign-in answer; no browser sign-in is started yet:
    // false.
    virtual bool handleOpenURL(const std::shared_ptr<const platform::URL>& url);

private:
    std::optional<std::string> accessToken_;
    std::optional<std::string> openId_;
    std::optional<platform::Date> expirationDate_;
    std::optional<std::string> encryToken_;
    std::optional<std::string> payToken_;
    std::optional<platform::Value::Dictionary> passData_;
};

}  // namespace otter
