// The SDK's web share page, shown when no Finch app can take a share request
// (FNSendMessageToFinchRequest) that allows the composer. It loads the Finch
// share page (http, "/share/mobilesdk.php" on the host of
// kFinchShareHostInfoKey, FinchHosts.h) with the message text and the app's
// identity. A message with an image first uploads the image (JPEG, Base64 in
// lines of 64 characters, as the form field "img") to
// "/share/mobilesdk_uppic.php" on the same host, with an unsigned multipart
// FNComposerHttpRequest, and passes the server's picture reference on to the
// page as "picinfo".
//
// The page ends the share by navigating to "finchapp://browser/close" (in any
// case): the URL's query becomes an FNSendMessageToFinchResponse whose
// authResponse carries the sign-in values the URL held; its status is 0 when
// "code" is a decimal integer equal to 0 (an optional sign and digits, all
// zeros), else -8. A failed upload, an upload reply without a "data" text,
// or image data that is no picture the platform reads (no request is made
// then) answer -8. Each answer closes the page first and is then handed back
// through FinchSDK::directlySendResponseToCurrentApp. The close button ends
// the page with no answer, also while an upload runs.
//
// Every page request carries "X-User-Agent" (FNSDKUserAgentString): a
// navigation without it is refused and issued again with it, after a hop
// through a background queue back to the main queue, once per navigation.
//
// While the upload runs the page keeps itself alive; it lets go when the
// upload answers. Deferred steps (the re-issue, the dismissal's completion)
// never refer to a page that went. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "FinchSDK/FNHttpRequest.h"
#include "FinchSDK/FNSDKBasicWebViewController.h"
#include "platform/core/Data.h"
#include "platform/core/Value.h"
#include "platform/graphics/Image.h"

namespace finch {

// The page's title.
inline constexpr const char* kFNSDKComposerTitle = "雀博分享";
// The upload's tag.
inline constexpr const char* kFNSDKShareUploadImageTag = "FN_TAG_SDK_SHARE_UPLOAD_IMAGE";

class FNSDKComposerWebViewController : public FNSDKBasicWebViewController, public FNHttpRequestDelegate {
public:
    using FNSDKBasicWebViewController::FNSDKBasicWebViewController;

    // The base set-up, then the title "雀博分享".
    void viewDidLoad() override;
    // With an image object, postImageToServer(); else the share page with the
    // default parameters.
    void startWebViewRequest() override;

    // In this order, each only when it has a value: "version"
    // (FinchSDK::getSDKVersion()), "source" (the app record's key),
    // "packagename" (the app record's bundle identifier), "key_hash"
    // (FinchSDK::hashKey()), "aid" (FinchSDK::getFinchAid()), "access_token"
    // (the request's) and "title" (the message's text). The app record is
    // the request's, else its sign-in request's.
    platform::Value::Dictionary defaultParaDictsForRequest();
    // The upload (see above), or a -8 answer when the image data is no
    // picture.
    void postImageToServer();
    // fnsdk_resizedImageWithCompressionLevelHighResolution, then JPEG at
    // quality 0.9; none when the image cannot be drawn or encoded.
    static std::optional<platform::Data> compressImage(const std::shared_ptr<const platform::Image>& image);

    // The upload's answer: a JSON dictionary whose "data" is a text loads the
    // share page with "picinfo" = that text; anything else answers -8.
    void didFinishLoadingWithResult(const std::shared_ptr<FNHttpRequest>& request,
                                    const std::optional<std::string>& result) override;
    // A failed upload answers -8 with the error's details as userInfo.
    void didFailWithError(const std::shared_ptr<FNHttpRequest>& request, const platform::Error& error) override;
    bool respondsToDidFinishLoadingWithResult() const override { return true; }
    bool respondsToDidFailWithError() const override { return true; }

    bool fnsdk_shouldStartLoadWithRequest(const std::shared_ptr<FNSDKWebView>& webView,
                                          const platform::URLRequest& request,
                                          platform::WebViewNavigationType navigationType) override;

    // Makes the answer of a close URL's parameters and sends it back after
    // the dismissal.
    void shardDidFinishWithResponseInfo(const platform::Value::Dictionary& info);

    // Whether "code" holds a decimal integer equal to 0.
    static bool isSuccessCode(const platform::Value::Dictionary& info);

private:
    std::shared_ptr<FNSendMessageToFinchRequest> shareRequest() const;
    void loadSharePage(const platform::Value::Dictionary& params);
    // A -8 answer with the details, sent after the dismissal.
    void finishWithFailure(std::optional<platform::Value::Dictionary> userInfo);

    // The page itself while its upload runs.
    std::shared_ptr<FNSDKComposerWebViewController> uploadKeepAlive_;
};

}  // namespace finch
