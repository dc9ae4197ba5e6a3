// PGApi: the application's entry to the Pigeon app. Class-level operations
// only, over two process-wide values: the registered Pigeon application id
// and the conversation account of the last message Pigeon left for the app.
//
// Requests travel either as a message on the pasteboard
// (internal/AppCommunicate.h) followed by the Pigeon app URL
// "pigeon://app/<id>/sendreq/?", or as a single direct URL (sign-in on newer
// systems, payment, profile, web view, card package). Pigeon answers by
// opening a URL that begins with the app id and "://"; handleOpenURL reads it
// and hands the request or response to the delegate. Main thread only.
//
// The SDK's public surface is this facade, the message types (PGApiObject.h)
// and the statistics client (stat/). The pasteboard transport, the message
// codec, the registration record and the URL helpers are internal
// (pigeon/internal/): only the SDK, its tests and its fuzz harness include them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pigeon/PGApiObject.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"

namespace platform {
class ViewController;
}

namespace pigeon {

// Receiver of what the Pigeon app sends back: requests (onReq:
// ShowMessageFromPGReq, GetMessageFromPGReq, LaunchFromPGReq) and answers to
// the application's requests (onResp: SendMessageToPGResp, SendAuthResp,
// PayResp, AddCardToPGCardPackageResp). Both are optional; the facade calls a
// method only when the matching responds...() query says the delegate has it.
class PGApiDelegate {
public:
    virtual ~PGApiDelegate() = default;

    virtual void onReq(const std::shared_ptr<BaseReq>& req) { (void)req; }
    virtual void onResp(const std::shared_ptr<BaseResp>& resp) { (void)resp; }

    // Whether this delegate implements onReq / onResp (false unless overridden).
    virtual bool respondsToOnReq() const { return false; }
    virtual bool respondsToOnResp() const { return false; }
};

// The API version of this SDK.
inline constexpr const char* kPGApiVersion = "1.5";

class PGApi {
public:
    PGApi() = delete;

    // Registers the application's Pigeon id ("pg" and 16 hexadecimal digits):
    // keeps it (replacing an earlier one), starts the SDK's statistics client
    // and writes the app's registration record (internal/PGApiRegister.h); answers
    // whether the record was written. A missing or empty id answers false and
    // changes nothing.
    static bool registerApp(const std::optional<std::string>& appid);
    // The same, with a description for the registration record.
    static bool registerApp(const std::optional<std::string>& appid,
                            const std::optional<std::string>& withDescription);

    // Whether the Pigeon app is there for the registered id: the device can
    // open "pigeon://app/<id>/". False before registration.
    static bool isPGAppInstalled();
    // Whether an installed Pigeon app takes API requests ("pigeonapp://").
    static bool isPGAppSupportApi();
    // The store page of the Pigeon app.
    static std::string getPGAppInstallUrl();
    // kPGApiVersion.
    static std::string getApiVersion();
    // Opens the Pigeon app (forgetting the conversation account); false before
    // registration.
    static bool openPGApp();

    // Sends a request; answers whether the URL was opened. False for nullptr,
    // before registration, and for a request that breaks a limit.
    static bool sendReq(const std::shared_ptr<BaseReq>& req);
    // Sends the application's answer to a request Pigeon sent earlier.
    static bool sendResp(const std::shared_ptr<BaseResp>& resp);
    // Sign-in: through the Pigeon app when it is installed, else through the
    // web sign-in (WapAuthHandler.h), whose page is presented from the view
    // controller (true).
    static bool sendAuthReq(const std::shared_ptr<SendAuthReq>& req,
                            const std::shared_ptr<platform::ViewController>& viewController,
                            const std::shared_ptr<PGApiDelegate>& delegate);

    // Reads a URL with which Pigeon returned to the application and hands what
    // it carries to the delegate: sign-in answers ("<id>://oauth..."), payment
    // answers ("<id>://pay/..."), card-package answers ("<id>://cardPackage/...")
    // and messages on the pasteboard ("<id>://..."). True when the URL was
    // Pigeon's; false for a missing URL or delegate (without reading the
    // pasteboard) and before registration.
    static bool handleOpenURL(const std::shared_ptr<const platform::URL>& url,
                              const std::shared_ptr<PGApiDelegate>& delegate);

private:
    // A query's parameters: pieces between "&", each split at its first "="
    // into key and value, both as they stand (not decoded); a later key
    // replaces an earlier one; a piece without "=" is left out.
    static platform::Value::Dictionary parseURLParams(const std::string& query);
    static bool handleAuthOpenUrl(const std::shared_ptr<const platform::URL>& url,
                                  const std::shared_ptr<PGApiDelegate>& delegate);
    static bool handlePayOpenUrl(const std::shared_ptr<const platform::URL>& url,
                                 const std::shared_ptr<PGApiDelegate>& delegate);
    static bool handleAddCardOpenUrl(const std::shared_ptr<const platform::URL>& url,
                                     const std::shared_ptr<PGApiDelegate>& delegate);
    // Writes the message to the pasteboard; the Pigeon app URL to open, or
    // nullptr when the message cannot be packed or written.
    static std::shared_ptr<const platform::URL> packReq(const std::shared_ptr<BaseReq>& req);
    static std::shared_ptr<const platform::URL> packResp(const std::shared_ptr<BaseResp>& resp);
    static bool auth(const std::shared_ptr<SendAuthReq>& req);
    static bool pay(const std::shared_ptr<PayReq>& req);
    static bool openProfile(const std::shared_ptr<JumpToBizProfileReq>& req);
    static bool jumpToBizWebview(const std::shared_ptr<JumpToBizWebviewReq>& req);
    static bool addCardToPGCardPackageReq(const std::shared_ptr<AddCardToPGCardPackageReq>& req);

    // The web sign-in's steps, on the shared WapAuthHandler: begin a flow
    // (true), take the check page's "<id>://wapoauth?..." redirect while a
    // flow runs, end the flow (closing its page; true when one ran).
    static bool beginWapAuth(const std::shared_ptr<SendAuthReq>& req,
                             const std::shared_ptr<platform::ViewController>& currentVC, const std::string& appId,
                             const std::shared_ptr<PGApiDelegate>& delegate);
    static bool handleWapOAuthOpenUrl(const std::shared_ptr<const platform::URL>& url);
    static bool endWapAuth();
};

}  // namespace pigeon
