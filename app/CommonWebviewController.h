// The page web view and the page bridge. Every platform page is shown in one
// of these; it is its own web-view delegate and belongs to one page container
// (CommonViewController).
//
// A page asks the client for something by navigating to a command URL:
// "tovaranapp://" followed by "key%3Dvalue" pieces joined by "%26". The
// navigation never loads; the pieces are percent-unescaped into a command
// dictionary whose "function" selects what is done (jump, pop,
// getDeviceToken, share, exit, copy, upload, clearcache, savecontent, getUrl,
// getAppVersion). Answers go back into the page as JavaScript calls of a
// function the page names ("callbackJS") or of a fixed page function.
//
// Values handed to pages are written as JavaScript string literals (quotes,
// backslashes and line breaks escaped); callback names must be plain
// function names (letters, digits, "_", "$" and dots), otherwise the command
// is refused. Values put into page addresses are escaped as query
// components.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "FinchSDK/FNHttpRequest.h"
#include "OtterApi/OtterApi.h"
#include "platform/core/Error.h"
#include "platform/graphics/Image.h"
#include "platform/threads/Timer.h"
#include "platform/ui/Alert.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ViewController.h"
#include "platform/web/WebView.h"

namespace tovaran {

class CommonViewController;

// The scheme of the page bridge's command URLs.
inline constexpr const char* kBridgeScheme = "tovaranapp";
// The toast's time on screen, in seconds.
inline constexpr double kToastDuration = 1.5;
// The client's registered Finch sign-in redirect address.
inline constexpr const char* kFinchRedirectURI = "https://api.finch.example/oauth2/default.html";
// The largest thumbnail a Finch media object may carry, in bytes.
inline constexpr size_t kFinchThumbDataLimit = 32768;

// A decoded bridge command: keys to values, each percent-unescaped once.
using BridgeCommand = std::map<std::string, std::string>;

class CommonWebviewController : public platform::WebView,
                                public platform::WebViewDelegate,
                                public platform::ActionSheetDelegate,
                                public platform::GestureRecognizerDelegate,
                                public otter::OtterApiInterfaceDelegate,
                                public finch::FNHttpRequestDelegate {
public:
    explicit CommonWebviewController(const platform::Rect& frame = {});
    ~CommonWebviewController() override;

    // The container that hosts this web view (not retained).
    std::weak_ptr<CommonViewController> presentedViewController;
    // The last "share" command's values.
    std::string shareImgLink;
    std::string shareLink;
    std::string shareTitle;
    std::string shareDesc;

    // --- Web-view delegate ------------------------------------------------------------
    bool shouldStartLoadWithRequest(const std::shared_ptr<platform::WebView>& webView,
                                    const platform::URLRequest& request,
                                    platform::WebViewNavigationType navigationType) override;
    void webViewDidStartLoad(const std::shared_ptr<platform::WebView>& webView) override;
    void webViewDidFinishLoad(const std::shared_ptr<platform::WebView>& webView) override;
    void didFailLoadWithError(const std::shared_ptr<platform::WebView>& webView, const platform::Error& error) override;

    // --- Commands -----------------------------------------------------------------------
    // The command of a bridge URL's text; nullopt when it isn't a bridge URL.
    // Pieces without "%3D" or that are not valid percent-escaped UTF-8 are
    // skipped.
    static std::optional<BridgeCommand> decodeCommand(const std::string& urlText);
    // Does what the command asks (nothing for a missing or unknown function).
    void performCommand(const BridgeCommand& command);

    // Opens a new page container for the address, pushed on the host's stack.
    void jumpNext(const std::string& url, const std::string& title,
                  const std::shared_ptr<CommonWebviewController>& defaultWebview,
                  const std::optional<std::string>& to, const std::optional<std::string>& hasHead,
                  const std::optional<std::string>& hasLeft);
    // False only for the text "0".
    static bool isShowTopBar(const std::optional<std::string>& hasHead);
    static bool isShowBackButton(const std::optional<std::string>& hasLeft);
    // Always nullptr: a new container builds its own web view.
    static std::shared_ptr<CommonWebviewController> getSubWebview(const std::optional<std::string>& to);

    // Shows a new share panel over the page: Pigeon friends and moments,
    // Otter friends and Otter Zone, Finch (each group when its app is on the
    // device or the page's probe function answers "1") and copy link. The
    // targets read the share values when tapped.
    void share(const std::string& title, const std::string& description, const std::string& pageurl,
               const std::string& imgurl);
    // Tells the user why an Otter share failed (an "Error" alert); nothing
    // for success and for results it doesn't know.
    void handleSendResult(int32_t result);
    // The message handleSendResult shows for a result; nullopt for none.
    static std::optional<std::string> sendResultMessage(int32_t result);
    // The link with the share target's "way" parameter appended ("?way=N",
    // or "&way=N" when the link holds a "?").
    static std::string linkWithWay(const std::string& link, int32_t way);
    // The picture fitted into the limit (AppDelegate::thumbImageWithImage).
    static std::shared_ptr<platform::Image> thumbImageWithImage(const std::shared_ptr<platform::Image>& image,
                                                                platform::Size limitSize);
    // The Finch thumbnail's bytes: the PNG encoding, or a JPEG one when the
    // PNG is too large for Finch (the best quality that fits); nullopt when
    // nothing fits or without a thumbnail.
    static std::optional<platform::Data> finchThumbnailData(const std::shared_ptr<platform::Image>& thumb);
    // The toast: a button-less alert dismissed after kToastDuration seconds.
    void showAlert(const std::string& text);
    void timerFireMethod(const std::shared_ptr<platform::AlertView>& alert);
    // Decodes a text escaped by the page's escape function ("%u4E2D", "%20");
    // nullopt when it doesn't decode.
    static std::optional<std::string> replaceUnicode(const std::string& text);
    // Fetches "http://" + url and hands the text to the page's callback.
    void getUrlResponse(const std::string& url, const std::string& callbackJS);
    // The album's answer for a picture of "savecontent".
    void didFinishSavingWithError(const std::shared_ptr<const platform::Image>& image,
                                  const std::optional<platform::Error>& error);

    // The photo road's action sheet ("upload").
    void clickedButtonAtIndex(platform::ActionSheet& actionSheet, int64_t buttonIndex) override;

    // A text as the body of a JavaScript string literal in single or double
    // quotes.
    static std::string javaScriptString(const std::string& text);
    // Whether the text can be called as a page function.
    static bool isCallbackName(const std::string& name);

private:
    std::shared_ptr<CommonWebviewController> self();
    std::shared_ptr<platform::NavigationController> hostNavigation() const;
    // Evaluates "name('a','b',...)" in this page with the arguments as
    // string literals; false (logged) when the name can't be called.
    bool callBack(const std::string& name, const std::vector<std::optional<std::string>>& arguments);

    void jump(const BridgeCommand& command);
    void pop(const BridgeCommand& command);
    void signOut();
    void saveContent(const BridgeCommand& command);
    void showUploadSheet();

    // The share panel's targets.
    void shareToPigeon(int32_t scene, int32_t way);
    void shareToOtter(bool otterZone);
    void shareToFinch();
    void copyShareLink();
};

}  // namespace tovaran
