/*
 * Lets the user move and zoom a picture under a square frame, cuts that square out and hands it to
 * the delegate as the head image. A picture and nick can arrive before or after viewDidLoad, which
 * shows whatever is already stored. The select button starts a short timer; its handler checks the
 * network, cuts and hands over, and seq_ keeps the delegate's answer, with -1 for nothing sent.
 * The response comes back through setViewControllerResponse and becomes a notice. When the notice
 * goes, isCancelled_ decides whether the delegate hears didCancelled. One timer serves both the
 * cutting step and the notice.
 */
#include "HeronOpenApi_IOS/Common/SetHeadImageViewController.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/Common/API/HROSDKReachability.h"
#include "HeronOpenApi_IOS/Common/HRDataReport.h"
#include "HeronOpenApi_IOS/Common/HRWebViewController.h"
#include "HeronOpenApi_IOS/Common/UINotifyView.h"
#include "HeronOpenApi_IOS/internal/HRCommonUtil.h"
#include "OtterApi/OtterHosts.h"
#include "platform/core/Date.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/files/Bundle.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/Image.h"

namespace otter {

namespace {

constexpr const char* kSelectTitle = "选取";
// Doubles as state: selectBtnClick compares the button's title with this text to tell a retry from
// a first choice, so both places must use the same constant.
constexpr const char* kRetryTitle = "重试";
// Shown when the host cannot be reached before the upload, and also when a response has a non-zero
// retCode or no JSON.
constexpr const char* kNetworkErrorText = "网络有问题，检查一下网络再重试:)";
constexpr const char* kServerErrorText = "设置出错了，请重新登录再尝试下呢:)";
constexpr const char* kSuccessText = "设置成功";

// The longest side an image is edited at, and the side of an uploaded cut.
constexpr double kMaxEditSide = 2048;
constexpr double kMaxCutSide = 640;
// The nick name's budget (a Latin-1 unit costs 1, any other 2).
constexpr uint32_t kNickLimit = 24;
// Where the spinner turns: the view's centre x, this y.
constexpr double kActivityCenterY = 240;
// How long a notice stays before the screen takes it away.
constexpr double kNoticeSeconds = 1.1;

void reportWithTime(const char* action, const std::optional<std::string>& appId, double interval) {
    HRDataReport::reportDataWithTime(0, platform::Value(action), appId, interval, std::nullopt);
}

// A probe that could not be created counts as no network, so the upload is not tried.
bool networkReachable() {
    auto probe = HROSDKReachability::reachabilityWithHostName(
        // The open-API host the upload goes to decides whether it is tried.
        otterHostName(kOtterOpenApiHostInfoKey));
    return probe && probe->currentReachabilityStatus() != kHROSDKNotReachable;
}

// The part of the picture inside `rect`, given in points of the picture as
// the screen shows it: upright, and as large as its points. The stored bitmap
// may be turned or mirrored and hold several pixels per point, so the cut is
// taken from the upright pixels with the rect scaled to them; the result is
// upright with scale 1 (one pixel per pixel of the picture).
std::shared_ptr<const platform::Image> cutOfShownPicture(const std::shared_ptr<const platform::Image>& image,
                                                         const platform::Rect& rect) {
    // A null picture and a failed upright copy both end as nullptr, which imageWithImage and
    // getSubImage pass on in turn.
    const auto upright = image ? image->uprightImage() : nullptr;
    if (!upright) return nullptr;
    const double scale = upright->scale();
    // Points become pixels here: at scale 2, a rect at (10, 20) of 100 × 100 points is cut at (20,
    // 40) with 200 × 200 pixels.
    return SetHeadImageViewController::getSubImage(upright, {rect.origin.x * scale, rect.origin.y * scale,
                                                             rect.size.width * scale, rect.size.height * scale});
}

}  // namespace

SetHeadImageViewController::SetHeadImageViewController() = default;

// The observer was registered with this object as its key, so it has to be removed before the
// address goes away; observing_ is false if viewDidLoad never ran, and then there is nothing to
// remove.
SetHeadImageViewController::~SetHeadImageViewController() {
    seq_ = -1;
    if (timer) timer->invalidate();
    if (observing_) platform::NotificationCenter::defaultCenter()->removeObserver(this);
}

// Needs the screen to be owned by a shared_ptr already, so it cannot be used in the constructor or
// the destructor; viewDidLoad and the timers depend on it.
std::shared_ptr<SetHeadImageViewController> SetHeadImageViewController::self() {
    return std::static_pointer_cast<SetHeadImageViewController>(shared_from_this());
}

// --- Geometry and images --------------------------------------------------------------------------

platform::Size SetHeadImageViewController::screenSizeOrientationIndependent() {
    const platform::Size size = platform::Screen::mainScreen()->bounds().size;
    return {std::min(size.width, size.height), std::max(size.width, size.height)};
}

// Scales so that the shorter side becomes exactly 320 and the longer one covers at least that:
// 1000 × 2000 gives 320 × 640, and 640 × 320 stays as it is. It divides by the shorter side, which
// must not be zero.
platform::Size SetHeadImageViewController::ajustDisplaySize(platform::Size size) {
    if (size.width > size.height) return {size.width * 320 / size.height, 320};
    return {320, size.height * 320 / size.width};
}

// Stretches to the exact size given, so callers must work out the proportions themselves. The null
// test comes before the context is begun, which keeps every begin paired with the end below.
std::shared_ptr<const platform::Image> SetHeadImageViewController::imageWithImage(
    const std::shared_ptr<const platform::Image>& image, platform::Size scaledToSize) {
    if (!image || !platform::beginImageContext(scaledToSize)) return nullptr;
    image->drawInRect({0, 0, scaledToSize.width, scaledToSize.height});
    auto scaled = platform::imageFromCurrentImageContext();
    platform::endImageContext();
    return scaled;
}

// The rect is in pixels of the stored bitmap, not in points; cutOfShownPicture does that
// conversion before it calls here.
std::shared_ptr<const platform::Image> SetHeadImageViewController::getSubImage(
    const std::shared_ptr<const platform::Image>& image, const platform::Rect& subRect) {
    // The platform's crop keeps only the part of the rect that lies on the
    // bitmap, so a rect reaching past an edge never reads beyond it, and
    // answers nothing when no pixel is left.
    if (!image) return nullptr;
    return image->imageByCroppingToRect(subRect);
}

// Works on UTF-16 units, spending the limit from left to right. With a limit of 24, thirteen
// Chinese characters run out at index 12, so eleven are kept and the dot follows; twelve fit and
// come back unchanged.
std::optional<std::string> SetHeadImageViewController::stringByHROSDKTruncateWithDotAtLimit(
    uint32_t limit, const std::optional<std::string>& string) {
    if (!string) return std::nullopt;
    const std::u16string units = platform::toUTF16(*string);
    uint64_t left = limit;
    for (size_t i = 0; i < units.size(); ++i) {
        const uint64_t cost = units[i] <= 0xFF ? 1 : 2;
        if (cost <= left) {
            left -= cost;
            continue;
        }
        // The unit before the one that does not fit goes too, to make room
        // for the dot. A cut at the very start keeps nothing; one that would
        // leave half of a surrogate pair leaves the whole pair out.
        size_t keep = i == 0 ? 0 : i - 1;
        // Seven emoji outside the basic plane show the case: six use up 24, the cut at index 12
        // would keep 11 units and end on a high surrogate, so 10 units, five whole emoji, remain.
        if (keep > 0 && units[keep - 1] >= 0xD800 && units[keep - 1] <= 0xDBFF) --keep;
        return platform::fromUTF16(std::u16string_view(units).substr(0, keep)) + "…";
    }
    return string;
}

// Each lookup depends on the one before, and a missing bundle or file gives nullptr rather than an
// error, so a notice or the icon can end up without a picture.
std::shared_ptr<const platform::Image> SetHeadImageViewController::sdkBundleImage(const std::string& name) {
    auto main = platform::Bundle::main();
    const auto bundlePath = main ? main->pathForResource(kHeronSDKBundleName, "bundle") : std::nullopt;
    auto bundle = bundlePath ? platform::Bundle::bundleWithPath(*bundlePath) : nullptr;
    const auto path = bundle ? bundle->pathForResource(name, "png") : std::nullopt;
    return path ? platform::Image::imageWithContentsOfFile(*path) : nullptr;
}

// Needs the picture, the scroll view and the image view, and returns quietly otherwise. That lets
// setImage call it before the view has loaded; viewDidLoad calls it again once the views exist.
void SetHeadImageViewController::resetImage() {
    if (!image_ || !scrollView_ || !headImage_) return;
    const platform::Size imageSize = image_->size();
    const platform::Size display = ajustDisplaySize(imageSize);
    // The minimum zoom makes the picture just cover the 320-point square, so it cannot be shrunk
    // until the square is partly empty. A 1000 × 2000 picture gets 0.32 to 1.0; a 400 × 400 one
    // gets 0.8 to 1.6, since its own size would leave little room to zoom.
    const double minimum = float(display.width / imageSize.width);
    const double maximum = minimum > 0.5 ? 2 * minimum : 1.0;

    // The zoom starts from the image's own size: a zoom left from an earlier
    // image would otherwise size the view by the old scale.
    scrollView_->minimumZoomScale = 1;
    scrollView_->maximumZoomScale = 1;
    scrollView_->setZoomScale(1);
    headImage_->setTransform(platform::AffineTransform());
    headImage_->image = image_;
    // Gives the view the picture's own size in points, the size the zoom factors were computed
    // from; it relies on the zoom and transform having been put back to 1 above.
    headImage_->sizeToFit();
    scrollView_->contentSize = display;
    // The insets are as high as the bands, which lets the picture's top and bottom edges be
    // dragged as far as the square's edges instead of stopping at the screen's.
    scrollView_->contentInset = {topView_ ? topView_->frame().size.height : 0, 0,
                                 (bottomView_ ? bottomView_->frame().size.height : 0) + 1, 1};
    scrollView_->minimumZoomScale = minimum;
    scrollView_->maximumZoomScale = maximum;
    scrollView_->setZoomScale(minimum);
    const double top = topView_ ? topView_->frame().size.height : 0;
    // Puts the middle of the picture in the square. For a display size of 320 × 640 and a band of
    // 80 the offset is (0, 80): the square starts 80 points further down, at 160, and shows 160 to
    // 480.
    scrollView_->setContentOffset({(display.width - 320) / 2, (display.height - 320) / 2 - top});
}

// May be called before the view loads; the picture is then only stored. The waiting spinner is
// removed even for a null image.
void SetHeadImageViewController::setImage(const std::shared_ptr<const platform::Image>& image) {
    std::shared_ptr<const platform::Image> shown = image;
    if (image) {
        const platform::Size size = image->size();
        // Every image larger than 2048 × 2048 in area, and every image with a
        // side longer than 2048 (4000 × 1000 is edited at 2048 × 512).
        if (size.width * size.height > kMaxEditSide * kMaxEditSide || std::max(size.width, size.height) > kMaxEditSide) {
            // The longer side becomes 2048 and the other follows in proportion; a square takes the
            // second branch and becomes 2048 × 2048.
            const platform::Size target = size.width > size.height
                                              ? platform::Size{kMaxEditSide, size.height * kMaxEditSide / size.width}
                                              : platform::Size{size.width * kMaxEditSide / size.height, kMaxEditSide};
            shown = imageWithImage(image, target);
        }
    }
    image_ = shown;
    resetImage();
    if (activityView) {
        activityView->stopAnimating();
        activityView->removeFromSuperview();
        activityView.reset();
    }
}

// The shortened text is stored first, so a nick given before the view has loaded still reaches the
// label when viewDidLoad creates it.
void SetHeadImageViewController::setNick(const std::optional<std::string>& nick) {
    nick_.reset();
    if (!nick) return;
    nick_ = stringByHROSDKTruncateWithDotAtLimit(kNickLimit, nick);
    if (!nickLabel_ || !otterImage_) return;
    nickLabel_->text = *nick_;
    const platform::Size text = platform::textSize(
        *nick_, nickLabel_->font, {platform::kTextUnlimited, nickLabel_->frame().size.height});
    const double W = screenSizeOrientationIndependent().width;
    const platform::Size icon = otterImage_->frame().size;
    // Centres icon and text as a pair, with the icon on the left: for W 320, a text of 100 and an
    // icon of 18, the icon starts at 101 and the label at 122.5.
    const double x = float((W - text.width - icon.width) / 2);
    otterImage_->setFrame({x, 25, icon.width, icon.height});
    nickLabel_->setFrame({x + icon.width + 3.5, 25, text.width, text.height});
}

// --- Loading and leaving ------------------------------------------------------------------------------

void SetHeadImageViewController::viewDidLoad() {
    seq_ = -1;
    auto application = platform::Application::sharedApplication();
    // Read before the bar is hidden, because viewWillDisappear puts this value back.
    lastControllerStatusBarHidden_ = application->statusBarHidden;
    application->setStatusBarHidden(true, platform::StatusBarAnimation::None);
    platform::ViewController::viewDidLoad();

    const platform::Size screen = screenSizeOrientationIndependent();
    const double W = screen.width, H = screen.height;
    // The height left above and below a square as wide as the screen: 320 × 480 gives bands of 80,
    // and 320 × 568 gives 124.
    const double T = float((H - W) / 2);
    auto root = view();

    scrollView_ = std::make_shared<platform::ScrollView>(platform::Rect{0, 0, W, H});
    scrollView_->setBackgroundColor(platform::Color::blackColor());
    scrollView_->showsHorizontalScrollIndicator = false;
    scrollView_->showsVerticalScrollIndicator = false;
    scrollView_->delegate = std::static_pointer_cast<platform::ScrollViewDelegate>(self());
    root->addSubview(scrollView_);

    headImage_ = std::make_shared<platform::ImageView>(platform::Rect{0, 0, W, H});
    headImage_->setBackgroundColor(platform::Color::clearColor());

    const platform::Color band = platform::Color::blackColor().withAlpha(0.6);
    topView_ = std::make_shared<platform::View>(platform::Rect{0, 0, W, T});
    topView_->setBackgroundColor(band);
    bottomView_ = std::make_shared<platform::View>(platform::Rect{0, T + W, W, T});
    bottomView_->setBackgroundColor(band);

    // The bands' heights are the image's insets, so they exist before it fits.
    resetImage();
    // The order of adding is the order of stacking: picture at the bottom, then the dark bands,
    // then the square's outline on top.
    scrollView_->addSubview(headImage_);
    root->addSubview(topView_);
    root->addSubview(bottomView_);

    destRectView_ = std::make_shared<DestRectView>(platform::Rect{0, T, W, W});
    destRectView_->setBackgroundColor(platform::Color::clearColor());
    // The outline lies over the scroll view, so it must let touches through or the picture could
    // not be dragged or zoomed inside the square.
    destRectView_->userInteractionEnabled = false;
    root->addSubview(destRectView_);

    constexpr double kToolbarHeight = 55;
    // The position is relative to the bottom band, which ends at the screen's lower edge: with T
    // at 80 the bar takes 25 to 80 of the band, 425 to 480 of the screen.
    toolbar_ = std::make_shared<platform::Toolbar>(platform::Rect{0, T - kToolbarHeight, W, kToolbarHeight});
    toolbar_->barStyle = platform::BarStyle::BlackTranslucent;
    cancelBtn_ = std::make_shared<platform::BarButtonItem>("取消", platform::BarButtonItemStyle::Done, self(),
                                                           &SetHeadImageViewController::cancelBtnClick);
    cancelBtn_->width = 60;
    auto space = std::make_shared<platform::BarButtonItem>(platform::BarButtonSystemItem::FlexibleSpace);
    selectBtn_ = std::make_shared<platform::BarButtonItem>(kSelectTitle, platform::BarButtonItemStyle::Done, self(),
                                                           &SetHeadImageViewController::selectBtnClick);
    selectBtn_->width = 60;
    toolbar_->setItems({cancelBtn_, space, selectBtn_}, false);
    bottomView_->addSubview(toolbar_);

    const platform::Point bandCentre{W / 2, T / 2};
    nickLabel_ = std::make_shared<platform::Label>(platform::Rect{0, 0, W, T / 2});
    nickLabel_->setCenter(bandCentre);
    nickLabel_->numberOfLines = 1;
    nickLabel_->font = platform::Font::systemFontOfSize(18);
    nickLabel_->textColor = platform::Color::whiteColor();
    nickLabel_->textAlignment = platform::TextAlignment::Center;
    nickLabel_->setBackgroundColor(platform::Color::clearColor());
    nickLabel_->text = nick_.value_or("");
    topView_->addSubview(nickLabel_);

    otterImage_ = std::make_shared<platform::ImageView>(platform::Rect{0, 0, 18, 20});
    otterImage_->image = sdkBundleImage("ottericon");
    otterImage_->setCenter(bandCentre);
    topView_->addSubview(otterImage_);

    lable_ = std::make_shared<platform::Label>(platform::Rect{(W - 90) / 2, (kToolbarHeight - 30) / 2, 90, 30});
    lable_->text = "移动和缩放";
    lable_->font = platform::Font::systemFontOfSize(14);
    lable_->numberOfLines = 1;
    lable_->textColor = platform::Color::whiteColor();
    lable_->setBackgroundColor(platform::Color::clearColor());
    lable_->textAlignment = platform::TextAlignment::Center;
    toolbar_->addSubview(lable_);

    isSetUserPic_ = false;
    // A weak reference keeps the notification centre from holding the screen alive; the
    // destructor, which removes the observer, could otherwise not run while it is registered.
    std::weak_ptr<SetHeadImageViewController> weakSelf = self();
    platform::NotificationCenter::defaultCenter()->addObserver(
        platform::kApplicationDidBecomeActiveNotification, nullptr,
        [weakSelf](const platform::Notification& notification) {
            if (auto screen = weakSelf.lock()) screen->onClickApp(notification);
        },
        this);
    observing_ = true;
    // Starting point for the durations that the first choice and the cancel button report.
    enterTime_ = nowSince1970();

    // The spinner waits for the image; an image handed over before the view
    // loaded (the embedded screen) is shown already and needs none.
    if (!image_) startNewActivityView();
}

void SetHeadImageViewController::viewWillDisappear(bool animated) {
    platform::ViewController::viewWillDisappear(animated);
    platform::Application::sharedApplication()->setStatusBarHidden(lastControllerStatusBarHidden_,
                                                                   platform::StatusBarAnimation::None);
}

// Low memory is treated as a cancel: it takes the same path as the button, including its report
// and the call to the delegate.
void SetHeadImageViewController::didReceiveMemoryWarning() {
    platform::ViewController::didReceiveMemoryWarning();
    cancelBtnClick();
}

platform::InterfaceOrientationMask SetHeadImageViewController::supportedInterfaceOrientations() const {
    return platform::kInterfaceOrientationMaskPortrait;
}

// Naming this view as the one to zoom makes zoomScale its scale, which onTimer divides by to get
// back to points of the picture.
std::shared_ptr<platform::View> SetHeadImageViewController::viewForZoomingInScrollView(platform::ScrollView&) {
    return headImage_;
}

void SetHeadImageViewController::scrollViewWillBeginDragging(platform::ScrollView&) { reportUiAction("10654", appId); }

// --- The spinner and the timer ----------------------------------------------------------------------------

void SetHeadImageViewController::startNewActivityView() {
    stopActivityView();
    if (activityView) activityView->removeFromSuperview();
    activityView = std::make_shared<platform::ActivityIndicatorView>(platform::ActivityIndicatorViewStyle::WhiteLarge);
    auto root = view();
    activityView->setCenter({root->center().x, kActivityCenterY});
    root->addSubview(activityView);
    activityView->startAnimating();
}

// Only stops the animation; the view stays in place until startNewActivityView or setImage removes
// it.
void SetHeadImageViewController::stopActivityView() {
    if (activityView) activityView->stopAnimating();
}

// There is a single one-shot timer for two jobs, so scheduling either the cut or the end of a
// notice cancels whichever was pending. The weak reference means a pending timer does not keep the
// screen alive.
void SetHeadImageViewController::replaceTimer(double interval, void (SetHeadImageViewController::*method)()) {
    if (timer) timer->invalidate();
    std::weak_ptr<SetHeadImageViewController> weakSelf = self();
    timer = platform::Timer::scheduledTimer(interval, false, [weakSelf, method](platform::Timer&) {
        if (auto screen = weakSelf.lock()) ((*screen).*method)();
    });
}

// --- Choosing, cutting, handing over ---------------------------------------------------------------------

void SetHeadImageViewController::selectBtnClick() {
    if (selectBtn_) selectBtn_->enabled = false;
    clickTime_ = nowSince1970();
    if (selectBtn_ && selectBtn_->title == kRetryTitle)
        reportUiAction("10657", appId);
    else
        reportWithTime("10655", appId, clickTime_ - enterTime_);
    replaceTimer(0.01, &SetHeadImageViewController::onTimer);
}

// The result says whether a delegate took the cut, not whether it was sent; that is in seq_, where
// -1 means it was not. A missing or empty file name is replaced by the default and stays replaced
// for later calls.
bool SetHeadImageViewController::handOver(const std::shared_ptr<const platform::Image>& cut) {
    auto receiver = delegate.lock();
    if (!receiver || !receiver->respondsToDidFinishedSetUserLocalPic()) return false;
    if (!fileName || fileName->empty()) fileName = kHeronDefaultPicFileName;
    seq_ = receiver->didFinishedSetUserLocalPic(self(), cut, fileName);
    return true;
}

void SetHeadImageViewController::onTimer() {
    auto keepAlive = self();  // the delegate may let the screen go
    if (timer) timer->invalidate();
    timer.reset();
    // Marks an upload as under way, which makes onClickApp start it again if the app becomes
    // active before the response arrives.
    isSetUserPic_ = true;

    if (!networkReachable()) {
        if (selectBtn_) {
            selectBtn_->enabled = true;
            selectBtn_->title = kRetryTitle;
        }
        // With the flag off, the end of the notice does not call didCancelled, so the user stays
        // here and can press retry.
        isCancelled_ = false;
        isSetUserPic_ = false;
        dropNotice();
        showNotify(sdkBundleImage("error"), kNetworkErrorText);
        return;
    }

    // The square under the frame, in points of the picture as shown; a cut
    // of more than 640 pixels a side is redrawn to 640 × 640.
    const float zoom = float(scrollView_ ? scrollView_->zoomScale() : 1);
    const platform::Point offset = scrollView_ ? scrollView_->contentOffset() : platform::Point{};
    const double top = topView_ ? topView_->frame().size.height : 0;
    const double scale = image_ ? image_->scale() : 1;
    const double side = 318 / zoom;
    auto cut = cutOfShownPicture(image_, {(offset.x + 1) / zoom, (offset.y + top + 1) / zoom, side, side});
    // Only shrinks: at scale 1 the side of 993.75 is redrawn to 640, while a side of 198.75, from
    // zoom 1.6, goes out at its own size.
    if (side * scale > kMaxCutSide) cut = imageWithImage(cut, {kMaxCutSide, kMaxCutSide});
    if (!handOver(cut)) return;

    if (seq_ == -1) {
        // The cut could not be sent: try the middle of the image instead.
        const platform::Size size = image_ ? image_->size() : platform::Size{};
        // This second cut ignores zoom and offset. It starts a quarter of the way in on both axes
        // and is at most half a side long, so it stays inside the picture: 1000 × 1000 gives a
        // 500-point square at (250, 250).
        const double k = std::floor(std::min(size.width, size.height) / 2);
        auto middle = cutOfShownPicture(image_, {size.width / 4, size.height / 4, k, k});
        if (k * scale > kMaxCutSide) middle = imageWithImage(middle, {kMaxCutSide, kMaxCutSide});
        handOver(middle);
        if (seq_ == -1) {
            if (selectBtn_) selectBtn_->enabled = true;
            return;
        }
    }
    // Turns until setUserHeadPicResponse stops it.
    startNewActivityView();
}

// --- The answer and the notice ------------------------------------------------------------------------------

bool SetHeadImageViewController::setViewControllerData(const platform::Value::Dictionary& data) {
    const auto found = data.find("nick");
    if (found == data.end()) return false;
    const std::string* nick = found->second.asString();
    if (!nick || nick->empty()) return false;
    setNick(*nick);
    return true;
}

// Returns whether the response was taken, not whether the upload succeeded; a null response is
// refused before any state changes.
bool SetHeadImageViewController::setViewControllerResponse(const std::shared_ptr<APIResponse>& response) {
    if (!response) return false;
    setUserHeadPicResponse(response);
    return true;
}

// First ends the upload: button on, seq_ back to -1, no resend on activation, spinner stopped.
// Then it picks the notice: a retCode of 0 with a numeric "ret" of 0 is success, a non-zero "ret"
// is a server error, and a failed retCode or missing JSON is a network error.
void SetHeadImageViewController::setUserHeadPicResponse(const std::shared_ptr<APIResponse>& response) {
    if (selectBtn_) selectBtn_->enabled = true;
    seq_ = -1;
    isSetUserPic_ = false;
    // Assumes the screen is finished, so that after a success the end of the notice calls
    // didCancelled; both error branches set it back to false to keep the user here for a retry.
    isCancelled_ = true;
    stopActivityView();
    if (!response) return;

    std::shared_ptr<const platform::Image> image;
    std::optional<std::string> text;
    const platform::Value* ret = nullptr;
    if (response->retCode == 0 && response->jsonResponse) {
        if (auto found = response->jsonResponse->find("ret"); found != response->jsonResponse->end())
            ret = &found->second;
    }
    if (response->retCode == 0 && response->jsonResponse) {
        if (ret && ret->isNumber()) {
            if (ret->doubleValue() == 0) {
                image = sdkBundleImage("success");
                reportUiAction("10658", appId);
                text = kSuccessText;
            } else {
                image = sdkBundleImage("error");
                isCancelled_ = false;
                if (selectBtn_) selectBtn_->title = kRetryTitle;
                reportUiAction("10660", appId);
                text = kServerErrorText;
            }
        }
    } else {
        isCancelled_ = false;
        image = sdkBundleImage("error");
        if (selectBtn_) selectBtn_->title = kRetryTitle;
        reportUiAction("10660", appId);
        text = kNetworkErrorText;
    }
    // The old notice has to go first: showNotify returns early while one is animating, and the new
    // result would then get no presentation and no timer of its own.
    dropNotice();
    showNotify(image, text);
}

// Reuses an existing notice by replacing its content, or creates one in the centre of the view.
// Either the image or the text may be missing.
void SetHeadImageViewController::showNotify(const std::shared_ptr<const platform::Image>& image,
                                            const std::optional<std::string>& text) {
    auto root = view();
    if (!notify_) {
        notify_ = UINotifyView::notifyViewWithImage(image, text);
        notify_->setCenter(root->center());
    } else {
        notify_->setImage(image);
        notify_->setText(text);
    }
    if (notify_->isAnimating()) return;
    root->addSubview(notify_);
    notify_->presentWithDuration(1.0, 0.5, root, nullptr);
    // Replaces any pending timer; when it fires, onTimerNotifyView removes the notice and, if
    // isCancelled_ is set, the delegate is told.
    replaceTimer(kNoticeSeconds, &SetHeadImageViewController::onTimerNotifyView);
}

void SetHeadImageViewController::onTimerNotifyView() {
    if (timer) timer->invalidate();
    timer.reset();
    removeNotifyView();
}

// Takes the notice away without telling the delegate, which is what separates it from
// removeNotifyView; with no notice it does nothing.
void SetHeadImageViewController::dropNotice() {
    if (!notify_) return;
    notify_->setIsAnimating(false);
    notify_->removeFromSuperview();
    notify_.reset();
}

// The regular end of a notice, reached from the timer or from the presentation started in
// onClickApp. After a response seq_ is already -1, so that is the value didCancelled receives.
void SetHeadImageViewController::removeNotifyView() {
    auto keepAlive = self();  // the delegate may let the screen go
    dropNotice();
    auto receiver = delegate.lock();
    if (receiver && receiver->respondsToDidCancelled() && isCancelled_) receiver->didCancelled(seq_);
}

// --- Cancelling and coming back -------------------------------------------------------------------------------

void SetHeadImageViewController::cancelBtnClick() {
    auto keepAlive = self();
    clickTime_ = nowSince1970();
    reportWithTime("10656", appId, clickTime_ - enterTime_);
    auto receiver = delegate.lock();
    if (receiver && receiver->respondsToDidCancelled()) receiver->didCancelled(seq_);
}

// Runs each time the app becomes active. An upload still waiting for its response is started again
// from the cutting step; otherwise a notice that was still animating is presented once more and
// removed when that ends.
void SetHeadImageViewController::onClickApp(const platform::Notification&) {
    if (isSetUserPic_) {
        stopActivityView();
        selectBtnClick();
        return;
    }
    if (notify_ && notify_->isAnimating()) {
        std::weak_ptr<SetHeadImageViewController> weakSelf = self();
        notify_->presentWithDuration(1.0, 0.5, view(), [weakSelf] {
            if (auto screen = weakSelf.lock()) screen->removeNotifyView();
        });
    }
}

}  // namespace otter
