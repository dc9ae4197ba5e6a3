/*
 * Shows a full-screen picture with two tappable pictures along its foot, each leading to a web
 * page. A tap goes through logTap to the member openPage, which checks the network, builds the
 * address from the app delegate's server and version, and opens it in a CommonViewController.
 * Appearing and disappearing are a matched pair: they switch the navigation bar and the swipe-back
 * gesture, which belong to the navigation controller, and bracket the page view in the analytics
 * log.
 */
#include "app/EntranceViewController.h"

#include "analytics/Tally.h"
#include "app/AppDelegate.h"
#include "app/CommonViewController.h"
#include "app/Endpoints.h"
#include "app/PageOpening.h"
#include "app/UIDeviceResolutions.h"
#include "platform/core/Log.h"
#include "platform/graphics/Image.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Controls.h"

using namespace platform;

using namespace analytics;

namespace tovaran {

namespace {

constexpr ViewAutoresizing kEntranceFlexibleSize = kViewAutoresizingFlexibleWidth | kViewAutoresizingFlexibleHeight;

}  // namespace

std::string EntranceViewController::backgroundImageName() {
    switch (currentResolution()) {
        case UIDeviceResolution_iPhoneStandard: return "APP首页_320x480.png";
        case UIDeviceResolution_iPhoneRetina35: return "APP首页_640x960.png";
        case UIDeviceResolution_iPhoneRetina47: return "APP首页_750x1334.png";
        case UIDeviceResolution_iPhoneRetina55: return "APP首页_1242x2208.png";
        // Every screen class not listed above gets this picture, so the method always names one.
        default: return "APP首页_640x1136.png";
    }
}

std::shared_ptr<Image> EntranceViewController::getBackgroundImage() { return Image::imageNamed(backgroundImageName()); }

void EntranceViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    // The frames below are worked out once from the size at load; later size changes are left to
    // the autoresizing masks.
    const Rect bounds = view()->bounds();
    const double W = bounds.size.width, H = bounds.size.height;

    auto background = std::make_shared<ImageView>(Rect{0, 0, W, H});
    background->image = getBackgroundImage();
    background->userInteractionEnabled = true;
    background->autoresizingMask = kEntranceFlexibleSize;
    view()->addSubview(background);

    // The recognizers need a target of this class for its handlers, hence the cast. The controller
    // must already be owned by a shared_ptr here.
    auto self = std::static_pointer_cast<EntranceViewController>(shared_from_this());
    // Each button is half the view wide and keeps a height of 50 for every 298 of the full width:
    // a 320-point view gives two buttons of 160 x 53.7.
    const double buttonHeight = W * 50 / 298;
    auto makeButton = [&](double x, const char* imageName, void (EntranceViewController::*handler)(GestureRecognizer&)) {
        auto button = std::make_shared<ImageView>(Rect{x, H - buttonHeight, W / 2, buttonHeight});
        button->image = Image::imageNamed(std::string(imageName) + ".png");
        // Image views ignore touches by default, so without this the tap recognizer would get
        // none.
        button->userInteractionEnabled = true;
        button->autoresizingMask = kEntranceFlexibleSize;
        view()->addSubview(button);
        auto tap = std::make_shared<TapGestureRecognizer>(self, handler);
        tap->numberOfTouchesRequired = 1;
        tap->numberOfTapsRequired = 1;
        tap->delegate = self;
        button->addGestureRecognizer(tap);
        return button;
    };
    signInButton = makeButton(0, "登录_02", &EntranceViewController::handleSingleFingerBt1Event);
    inviteCodeButton = makeButton(W / 2, "登录_03", &EntranceViewController::handleSingleFingerBt2Event);
}

void EntranceViewController::viewWillAppear(bool animated) {
    auto navigation = navigationController();
    if (navigation) navigation->setNavigationBarHidden(true, animated);
    ViewController::viewWillAppear(animated);
    if (navigation) {
        // Swiping back is off while this screen shows; viewWillDisappear must turn it on again, or
        // the pages opened from here would lose it too.
        if (auto gesture = navigation->interactivePopGestureRecognizer()) gesture->setEnabled(false);
    }
    Tally::beginLogPageView(kPageViewName);
}

void EntranceViewController::viewWillDisappear(bool animated) {
    auto navigation = navigationController();
    // Sets the bar to shown, and below the gesture to enabled, whatever they were before this
    // screen appeared.
    if (navigation) navigation->setNavigationBarHidden(false, animated);
    ViewController::viewWillDisappear(animated);
    if (navigation) {
        if (auto gesture = navigation->interactivePopGestureRecognizer()) gesture->setEnabled(true);
    }
    // The name must be the one given to beginLogPageView for the two calls to pair up.
    Tally::endLogPageView(kPageViewName);
}

void EntranceViewController::openPage(const char* logLine, const char* path, const char* title) {
    // Checked before anything is logged or built, so an offline tap only shows the alert and can
    // be repeated.
    if (!internetReachable()) {
        auto alert = std::make_shared<AlertView>("消息", "请检查网络连接", nullptr, "OK");
        alert->show();
        return;
    }
    log(logLine);
    auto delegate = AppDelegate::shared();
    if (!delegate) return;
    // The namespace must be written out: inside the class, plain openPage finds this member and
    // hides the free function. No query is passed, so neither page gets credentials.
    tovaran::openPage(navigationController(), std::make_shared<CommonViewController>(),
               pageAddress(delegate->serverAddress(), delegate->serverVersion(), path), title);
}

void EntranceViewController::handleSingleFingerBt1Event(GestureRecognizer& sender) {
    if (logTap(sender)) openPage("call login page", kLoginPagePath, "登录");
}

void EntranceViewController::handleSingleFingerBt2Event(GestureRecognizer& sender) {
    if (logTap(sender)) openPage("call register page", kInviteCodePath, "Tovaran邀请码");
}

// Logs the tap and ignores logTap's answer, so no page opens.
void EntranceViewController::handleDoubleFingerBt1Event(GestureRecognizer& sender) { logTap(sender, true); }

void EntranceViewController::handleDoubleFingerBt2Event(GestureRecognizer& sender) { logTap(sender, true); }

}  // namespace tovaran
