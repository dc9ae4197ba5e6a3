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
#include "app/ICKImageCropViewController.h"
#include "app/ShareTargets.h"
#include "platform/core/Error.h"
#include "platform/graphics/Image.h"
#include "platform/threads/Timer.h"
#include "platform/ui/Alert.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ImagePicker.h"
#include "platform/ui/ViewController.h"
#include "platform/web/WebView.h"

namespace tovaran {

class CommonViewController;

// The toast's time on screen, in seconds.
inline constexpr double kToastDuration = 1.5;
// The photo road: the width of a saved picture (pixels), and the alert shown
// instead of a camera picker on a device without a camera.
inline constexpr double kSavedPictureWidth = 100;
inline constexpr const char* kNoCameraMessage = "此设备没有可用的相机";
// The tag of the loading animation inside the web view.
inline constexpr int64_t kLoadingAnimationViewTag = 108;

class CommonWebviewController : public platform::WebView,
                                public platform::WebViewDelegate,
                                public platform::ActionSheetDelegate,
                                public platform::GestureRecognizerDelegate,
                                public platform::ImagePickerControllerDelegate,
                                public ICKImageCropViewControllerDelegate,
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

    // The bundle's "loading.gif" playing at the web view's centre (tag
    // kLoadingAnimationViewTag), after the load-error picture is removed.
    // Nothing calls these today.
    void startLoadingAnimation();
    // Remove the loading animation and the load-error picture.
    void stopLoadingAnimation();
    void stopErrorPage();

    // The path of the last picture the photo road saved (the file's real
    // path); empty until one is saved.
    std::string lastSavedImagePath;
    // Posts the last saved picture, with the stored user name as the field
    // "userName", as a multipart form (app/RequestPostUploadHelper.h) to the
    // platform server's "shopSellerAction!fitmentShopDouble.do". Nothing is
    // sent (logged) without a saved picture or a stored user name. Blocks
    // until the reply or the time-out. Nothing calls it today.
    void postData();

    // The photo road's action sheet ("upload"): "拍照" (0) takes a picture
    // with the camera, "从相册选择" (1) picks one from the library; the
    // cancel button does nothing.
    void clickedButtonAtIndex(platform::ActionSheet& actionSheet, int64_t buttonIndex) override;

    // --- The photo road ------------------------------------------------------------------
    // A picture is picked (camera or library), cropped on the crop screen
    // (app/ICKImageCropViewController.h), scaled to 100 pixels wide, saved as
    // "<new UUID>.png" in the documents folder (lastSavedImagePath), and the
    // page's previewImage2 gets the file's path with its spaces as "%20" (a
    // JavaScript string literal). A crop that leaves nothing, or a file that
    // can't be written, saves nothing and calls nothing (logged).

    // Present a picker, animated, from the host page container: the camera
    // and the photo library. On a device without a camera snapImage shows
    // the alert kNoCameraMessage (button "确定") instead.
    void snapImage();
    void pickImage();
    // Dismisses the picker and pushes the crop screen for the original picture.
    void didFinishPickingMediaWithInfo(platform::ImagePickerController& picker,
                                       const platform::MediaInfo& info) override;
    // Pops the crop screen.
    void imageCropViewControllerDidCancelCrop(ICKImageCropViewController& controller) override;
    bool respondsToImageCropViewControllerDidCancelCrop() const override { return true; }
    // The save road, then pops the crop screen.
    void didCropImage(ICKImageCropViewController& controller,
                      const std::shared_ptr<const platform::Image>& croppedImage) override;
    bool respondsToDidCropImage() const override { return true; }
    // The picture drawn at size.width wide with its aspect ratio kept
    // (size.height is not consulted), at scale 1; nullptr when it can't be.
    static std::shared_ptr<platform::Image> imageWithImageSimple(const std::shared_ptr<const platform::Image>& image,
                                                                 platform::Size size);
    // A new UUID: upper-case hexadecimal with hyphens.
    static std::string generateUuidString();
    // Writes the picture's PNG to the documents folder under the name and,
    // when written, records the path in lastSavedImagePath. False (logged)
    // when it can't be encoded or written.
    bool saveImage(const std::shared_ptr<const platform::Image>& image, const std::string& name);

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
