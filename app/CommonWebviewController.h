// The page web view and the page bridge. Every platform page is shown in one
// of these; it is its own web-view delegate and belongs to one page container
// (CommonViewController).
//
// A page asks the client for something by navigating to a command URL (its
// text is read by the bridge codec, app/BridgeCodec.h). The navigation never
// loads; the command's "function" selects a handler in the bridge's command
// table: jump, pop, getDeviceToken, share, exit, copy, upload, clearcache,
// savecontent, getUrl, getAppVersion. A missing or unknown function does
// nothing. Answers go back into the page as JavaScript calls of a function
// the page names ("callbackJS") or of a fixed page function.
//
// What a page passes stays out of the log: the bridge logs the command's
// name and why it refused one, never a value, a callback name or an address.
//
// The platform server's pages are trusted with the seller's secrets, others
// are not: "jump" appends the stored user name and password only to an
// address of the platform server (the delegate's server address or the
// default host, app/Endpoints.h), and "getDeviceToken" answers (user name
// and push token) only while the page shown, and any load under way, are the
// platform server's; a refusal is logged.
//
// The share panel's targets are app/ShareTargets.h. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FinchSDK/FNHttpRequest.h"
#include "OtterApi/OtterApi.h"
#include "app/BridgeCodec.h"
#include "app/ShareTargets.h"
#include "platform/core/Error.h"
#include "platform/graphics/Image.h"
#include "platform/threads/Timer.h"
#include "platform/ui/Alert.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ViewController.h"
#include "platform/web/WebView.h"

namespace tovaran {

class CommonViewController;

// The toast's time on screen, in seconds.
inline constexpr double kToastDuration = 1.5;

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
    // The last "share" command's values, read by the share targets when tapped.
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
    // Does what the command asks through the command table (nothing for a
    // missing or unknown function).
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
    // Whether the address is the platform server's: the delegate's server
    // address (the login check's "server") or the default host.
    static bool isPlatformServerURL(const platform::URL& url);

    // Shows a new share panel over the page with the targets of shareGroups()
    // that the device's apps or the page's probe functions allow. The
    // targets read the share values when tapped.
    void share(const std::string& title, const std::string& description, const std::string& pageurl,
               const std::string& imgurl);
    // The share values as the targets take them.
    ShareContent shareContent() const;
    // The toast: a button-less alert dismissed after kToastDuration seconds.
    void showAlert(const std::string& text);
    void timerFireMethod(const std::shared_ptr<platform::AlertView>& alert);
    // Fetches "http://" + url and hands the text to the page's callback.
    void getUrlResponse(const std::string& url, const std::string& callbackJS);
    // The album's answer for a picture of "savecontent".
    void didFinishSavingWithError(const std::shared_ptr<const platform::Image>& image,
                                  const std::optional<platform::Error>& error);

    // The photo road's action sheet ("upload").
    void clickedButtonAtIndex(platform::ActionSheet& actionSheet, int64_t buttonIndex) override;

private:
    // The command table: each "function" and the member that does it.
    using CommandHandler = void (CommonWebviewController::*)(const BridgeCommand&);
    struct CommandEntry {
        std::string_view function;
        CommandHandler handler;
    };
    static const CommandEntry kCommandTable[];

    void jump(const BridgeCommand& command);
    void pop(const BridgeCommand& command);
    void getDeviceToken(const BridgeCommand& command);
    void shareCommand(const BridgeCommand& command);
    void exitCommand(const BridgeCommand& command);
    void copy(const BridgeCommand& command);
    void upload(const BridgeCommand& command);
    void clearCache(const BridgeCommand& command);
    void saveContent(const BridgeCommand& command);
    void getUrl(const BridgeCommand& command);
    void getAppVersion(const BridgeCommand& command);

    std::shared_ptr<CommonWebviewController> self();
    std::shared_ptr<platform::NavigationController> hostNavigation() const;
    // Whether the page shown, and any load under way, are the platform server's.
    bool showsPlatformPage();
    // Evaluates "name('a','b',...)" in this page with the arguments as
    // string literals; false (logged under the command's name) when the name
    // can't be called.
    bool callBack(std::string_view command, const std::string& name,
                  const std::vector<std::optional<std::string>>& arguments);
    void signOut();
    void showUploadSheet();
};

}  // namespace tovaran
