// The SDK's plain browsing page: shows a Finch web page (the follow page, the
// hot-comments page) for an FNSDKNormalWebRequest, collects the values the
// page passes back, and hands them to its delegate (the button that opened
// it) when the page ends. It does not answer through the SDK's returning
// path.
//
// The first request: the address is FinchSDK::serializeURLString of the
// request's url with a copy of its userInfo, over which "version"
// (FinchSDK::getSDKVersion()), "source" and "packagename" (the request's app
// record's key and bundle identifier, when set), "key_hash"
// (FinchSDK::hashKey()) and "aid" (FinchSDK::getFinchAid(), when known) are
// set in that order.
//
// Navigations (the URL text compared ignoring case, as a prefix):
//   "finchapp://browser/datatransfer"  the query's pairs are added to the
//                                      collected values; refused, the page stays
//   "finchapp://browser/close"         the query's pairs are added, then the
//                                      page finishes; refused
//   anything else                      the user-agent rule of the base screen:
//                                      every page request carries "X-User-Agent"
// Adding merges: a repeated key takes the later value.
//
// Finishing (a close navigation or the close button, whichever comes first;
// exactly once): an FNSDKNormalWebResponse with userInfo = the collected
// values (empty when none) and requestID = the request's; status 0 when
// "code" holds a decimal integer equal to 0, else -8. The page dismisses
// itself, animated, and then the delegate, when it is still there and answers
// didFinishBrowsingWithResultResponse, gets the response. What the page does
// after that goes nowhere.
//
// The delegate is held weakly: a page that outlives its opener reports to
// nobody. Main thread only.
#pragma once

#include <memory>
#include <optional>

#include "FinchSDK/FNDataTransferObject.h"
#include "FinchSDK/FNSDKBasicWebViewController.h"
#include "platform/core/Value.h"
#include "platform/net/URLRequest.h"

namespace finch {

// The receiver of a browsing page's result.
class FNSDKNormalWebRequestDelegate {
public:
    virtual ~FNSDKNormalWebRequestDelegate() = default;
    // Optional: called only when respondsToDidFinishBrowsingWithResultResponse().
    virtual void didFinishBrowsingWithResultResponse(const std::shared_ptr<FNSDKNormalWebResponse>& response) {
        (void)response;
    }
    virtual bool respondsToDidFinishBrowsingWithResultResponse() const { return false; }
};

class FNSDKNormalWebViewController : public FNSDKBasicWebViewController {
public:
    using FNSDKBasicWebViewController::FNSDKBasicWebViewController;

    // Told of the result; not kept alive by the page.
    std::weak_ptr<FNSDKNormalWebRequestDelegate> delegate;

    // The values the page passed back so far.
    const platform::Value::Dictionary& resultResponseInfo() const { return resultResponseInfo_; }
    // Merges: a value equal to the current dictionary is ignored; otherwise
    // the given entries are added over the current ones.
    void setResultResponseInfo(const platform::Value::Dictionary& info);
    // Adds the values (setResultResponseInfo).
    void didReceiveWithResponseInfo(const platform::Value::Dictionary& info);
    // Makes the response, closes the page and tells the delegate afterwards;
    // nothing once the page has closed.
    void didFinishAndPassDataToUser();

    // The browsing request's page with its parameters (see above); none when
    // the request is no browsing request or its url makes no URL.
    std::optional<platform::URLRequest> urlRequestFromFinchSDKRequest(
        const std::shared_ptr<FNBaseRequest>& request,
        const std::optional<platform::Value::Dictionary>& andExtraPara) override;
    bool fnsdk_shouldStartLoadWithRequest(const std::shared_ptr<FNSDKWebView>& webView,
                                          const platform::URLRequest& request,
                                          platform::WebViewNavigationType navigationType) override;
    // The close button reports too: didFinishAndPassDataToUser().
    void closeBtnClicked() override;

private:
    platform::Value::Dictionary resultResponseInfo_;
};

}  // namespace finch
