// OtterWebViewKit: the web share fallback. When a share cannot go to the
// Otter app, the share page of the Otter open platform is opened instead:
// in the SDK's own web window (openSDKWebOtterShare, the page is watched) or
// in a browser (openWebOtterShare: the Otter browser when installed, else the
// system's). The page's result comes back as a returning URL of the app's
// "heron" + app id scheme, which messageWithSafariUrl() reads into a result
// message (type 6).
//
// Page addresses. http on the SDK web page host (kOtterSDKWebPageHostInfoKey)
// or, for browser pages, on the open platform's API host
// (kOtterOpenApiHostInfoKey); the share's values go into the query (titles
// cut to 39 UTF-16 units past 40, descriptions to 199 past 200, never inside
// a surrogate pair).
//
// Result URLs: "heron" + app id (or the registered plug-in scheme) + "://" +
// the sign-in callback host (kOtterSignInCallbackHostInfoKey) + "/?#" +
// "action=...&result=...&response=...". Only a URL with such a scheme and
// exactly that host (and port) is a result URL: one that merely contains the
// texts is not reopened, nor read.
//
// The page bridge. The SDK page navigates to "openjsbridge://<command>?<query>":
//   uploadImage        the uploader (OtterOpenUpload) posts the share image
//                      with the page's "openid", "access_token" and options;
//                      the result reaches the page as
//                      uploadImageCallback(<result JSON>)
//   updateSDKWebShare  "sdkWebShare" 1 or 0 for the app "appid" (the
//                      registered one only) sets the configuration's web
//                      share switch to 1 or 2
//   updateShareResult  "ret": the page's result (0 completes the share)
// Other commands are ignored; bridge navigations are never loaded. The share
// ends by the page's result URL (the page closes and the URL is reopened in
// the app) or by the page's close (the app is sent the complete URL with the
// stored result, or the cancel URL).
//
// Send result codes of both openers: 0 opened; 1 the object kind is not
// taken, the app does not declare its "heron" + app id scheme, (browser) no
// multitasking or nothing could open the page; 5 a link without URL,
// (browser) no title; -1 no app id is registered.
//
// One process-wide instance, made on first use and never destroyed. Main
// thread only; the one other thread is the fetch of a share image by URL,
// whose result is handed back to the main queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "HeronOpenApi_IOS/Common/HRWebViewKit.h"
#include "OtterApi/OtterApiObject.h"
#include "OtterApi/internal/OtterOpenUpload.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"
#include "platform/net/URLRequest.h"
#include "platform/threads/Timer.h"

namespace otter {

// The page paths (http on the host named above).
inline constexpr const char* kOtterSDKWebOtterZoneSharePath = "/open/connect/widget/mobile/sdk_ozshare/index.htm";
inline constexpr const char* kOtterSDKWebFriendSharePath = "/open/connect/widget/mobile/ottershare/index.html";
inline constexpr const char* kOtterBrowserOtterZoneSharePath = "/api/check2";
inline constexpr const char* kOtterBrowserFriendSharePath = "/api/check";
// The scheme of the page bridge.
inline constexpr const char* kOtterShareBridgeScheme = "openjsbridge";
// The most of a share image fetched by URL that is read (bytes), as for a
// link's preview download: a longer body is a failed fetch.
inline constexpr size_t kOtterWebShareImageMaxFetchSize = 8 * 1048576;

class OtterWebViewKit : public HRWebViewKitDelegate,
                        public OtterOpenUploadDelegate,
                        public std::enable_shared_from_this<OtterWebViewKit> {
public:
    using Pairs = std::map<std::string, std::string>;

    // The one instance, with its web view kit.
    static std::shared_ptr<OtterWebViewKit> instance();

    OtterWebViewKit();
    OtterWebViewKit(const OtterWebViewKit&) = delete;
    OtterWebViewKit& operator=(const OtterWebViewKit&) = delete;

    // The page reported a finished share.
    bool isComplete = false;
    // The share result the page reported (0 success).
    int32_t ret = 0;
    // 1 once this share's result was handed back.
    int32_t isClosed = 0;
    // The one kit every share page opens in.
    std::shared_ptr<HRWebViewKit> webViewKit;
    // Kept for openWebKit; nothing sets it.
    std::shared_ptr<platform::Timer> timer;

    // --- Result URLs ----------------------------------------------------------------

    // Whether `url` is a result URL of a web share page (see above).
    static bool canHanleOpenUrlFromSafari(const URLRef& url);
    // The result message (type 6) of a result URL whose action is
    // "shareToOtter" or "share"; nullptr for anything else. "cancel" gives
    // error "-4", "complete" the response's "ret" and "msg", any other result
    // (or a complete one without a number "ret") "-5" "unknown error".
    static std::shared_ptr<OtterApiMessage> messageWithSafariUrl(const URLRef& url);
    // The JSON value of the text; nullopt for none or bad JSON.
    static std::optional<platform::Value> JSONValue(const std::optional<std::string>& text);
    // The "&"-separated key=value pairs after the first `separator`, keys and
    // values percent-decoded; pairs that are not exactly key=value with a
    // key, or that do not decode, are skipped; a later key wins.
    static Pairs dictionaryByParseUrlFromSeparator(std::string_view text, std::string_view separator);

    // --- Opening the share page ----------------------------------------------------

    int32_t openSDKWebOtterShare(const std::shared_ptr<OtterApiMessage>& message);
    int32_t openWebOtterShare(const std::shared_ptr<OtterApiMessage>& message);

    // Fill `param` with the share's page values; 0 when filled (nothing is
    // added otherwise).
    int32_t setSDKWebShareParam(const std::shared_ptr<OtterApiMessage>& message, platform::Value::Dictionary& param);
    int32_t setShareParam(const std::shared_ptr<OtterApiMessage>& message, platform::Value::Dictionary& param);
    // Add the destination's values and give the page address.
    std::optional<std::string> webShareToOtterZone(const std::shared_ptr<OtterApiMessage>& message,
                                                   platform::Value::Dictionary& param);
    std::optional<std::string> webShareToFriend(const std::shared_ptr<OtterApiMessage>& message,
                                                platform::Value::Dictionary& param);
    std::optional<std::string> shareToOtterZone(const std::shared_ptr<OtterApiMessage>& message,
                                                platform::Value::Dictionary& param);
    std::optional<std::string> shareToFriend(const std::shared_ptr<OtterApiMessage>& message,
                                             platform::Value::Dictionary& param);
    // Gives the uploader this share's image (bytes of a link's preview or of
    // an image object, or a web image's URL; none otherwise) and the app id.
    void setUploadImageData(const std::shared_ptr<OtterApiMessage>& message);
    // Not complete, ret 0, not closed.
    void reset();
    // Whether "motterbrowser://" / "mhrbrowser://" can be opened.
    bool isNewOtterBrowserInstall();
    bool isOldOtterBrowserInstall();
    // Drops the timer and opens the kit.
    void openWebKit();

    // --- The page bridge -------------------------------------------------------------

    // Runs the command of a bridge request.
    void handleOpenJSBridge(const platform::URLRequest& request);
    // The query's key=value pairs, percent-decoded (a pair without "=" or
    // that does not decode is skipped; text after a second "=" is dropped).
    static Pairs parseJSURLParamter(const URLRef& url);
    void doUploadImage(const URLRef& url);
    void doUpdateSDKsWebShareEnableConfig(const URLRef& url);
    void doUpdateShareResult(const URLRef& url);
    // uploadImageCallback(<the result as JSON>) in the page; nothing for none.
    void returnResultToJs(const std::optional<platform::Value::Dictionary>& result);
    // Evaluates the script in the share page on a later turn of the main queue.
    void executeJsScript(const std::string& script);

    // --- Delegates -------------------------------------------------------------------

    void onOtterOpenUploadResult(const platform::Value::Dictionary& result) override;
    bool respondsToOnOtterOpenUploadResult() const override { return true; }

    void didFinishedWithError(const std::shared_ptr<HRWebViewKit>& kit,
                              const std::optional<platform::Error>& error) override;
    void didLoadWithContentError(const std::shared_ptr<HRWebViewKit>& kit, const platform::Error& error) override;
    void didLoadWithNetworkError(const std::shared_ptr<HRWebViewKit>& kit, const platform::Error& error) override;
    bool shouldStartLoadWithRequest(const std::shared_ptr<HRWebViewKit>& kit, const platform::URLRequest& request,
                                    platform::WebViewNavigationType navigationType) override;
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
    // Ends the share by the page's result URL: closes the page and reopens
    // the URL in the app.
    void finishWithResultURL(const URLRef& url);
    // The number of image fetches started; a fetch that ends after a later
    // one started is dropped.
    uint64_t imageFetches_ = 0;
};

}  // namespace otter
