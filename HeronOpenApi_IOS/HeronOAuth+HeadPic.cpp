// The head-picture setting of the sign-in object: opening the SDK's
// head-picture screen, encoding and uploading the screen's cut, and closing
// the screen when it is done.

#include <memory>
#include <string>
#include <utility>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/CGIParamsWrap.h"
#include "HeronOpenApi_IOS/Common/HRDataReport.h"
#include "HeronOpenApi_IOS/Common/HRUiKit.h"
#include "HeronOpenApi_IOS/HeronOAuth.h"
#include "platform/graphics/Image.h"

namespace otter {

namespace {

// The largest image the screen takes, by area in points (3264 × 2448).
constexpr double kMaxHeadPicArea = 7990272.0;
// Goes into detailRetCode while retCode is 1. A request without a picture is answered with the
// same code and text.
constexpr int32_t kHeadPicTooLargeCode = 65536;
constexpr const char* kHeadPicTooLargeText = "设置头像图片过大, 需要小于(3264 * 2448)";
// A PNG longer than this goes as JPEG at kHeadPicJPEGQuality instead.
constexpr size_t kMaxPNGBytes = 102400;
constexpr double kHeadPicJPEGQuality = 0.5;
// Serves both as the path of the upload call and as the name it is reported under.
constexpr const char* kSetUserFacePath = "user/set_user_face";
// How long after the screen is done its window closes.
constexpr double kCloseDelay = 0.1;

// Null covers three cases alike: no request, no entry under the key, and an entry that is not an
// image.
std::shared_ptr<const platform::Image> imageParam(const std::shared_ptr<HRAPIRequest>& params, const char* key) {
    const HeronParamValue* value = params ? params->objectForKey(key) : nullptr;
    const auto* image = value ? std::get_if<std::shared_ptr<const platform::Image>>(value) : nullptr;
    return image ? *image : nullptr;
}

// Keeps an empty text apart from a missing one; the upload later treats the two the same.
std::optional<std::string> textParam(const std::shared_ptr<HRAPIRequest>& params, const char* key) {
    const HeronParamValue* value = params ? params->objectForKey(key) : nullptr;
    const auto* text = value ? std::get_if<std::string>(value) : nullptr;
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

// Without a place for the controller, the SDK shows the screen in a window of its own.
bool HeronOAuth::setUserHeadpic(const std::shared_ptr<HRAPIRequest>& params) {
    return setUserHeadpic(params, nullptr);
}

// Opens the head-picture screen, or hands its controller to the caller when andViewController is
// given. False means only that the session or open id is invalid; a refused picture is answered
// through the session delegate and still returns true.
bool HeronOAuth::setUserHeadpic(const std::shared_ptr<HRAPIRequest>& params,
                                std::shared_ptr<platform::ViewController>* andViewController) {
    if (!isSessionValid() || !isOpenIdValid()) return false;
    const auto image = imageParam(params, "pic");
    const auto fileName = textParam(params, "filename");

    // The area counts, not the single sides: 8000 × 900 is 7200000 and passes, while 3264 × 2449
    // is 7993536 and is refused.
    if (!image || image->size().width * image->size().height > kMaxHeadPicArea) {
        auto response = std::make_shared<APIResponse>();
        response->retCode = 1;
        response->detailRetCode = kHeadPicTooLargeCode;
        response->errorMsg = kHeadPicTooLargeText;
        if (auto session = sessionDelegate(); session && session->respondsToSetUserHeadpicResponse())
            session->setUserHeadpicResponse(response);
        return true;
    }

    auto keepAlive = self();
    if (!hrUiKit) hrUiKit = std::make_shared<HRUiKit>(appId);
    if (!userNick || userNick->empty()) {
        // The nick name is the SDK's own question: its answer goes to the
        // screen, not to the session delegate.
        userGetUserInfo = false;
        // The screen below is opened right after this call with whatever userNick holds by then,
        // which may still be none.
        getUserInfo();
    }

    auto delegate = std::static_pointer_cast<setHeadImageDelegate>(keepAlive);
    if (!andViewController) {
        hrUiKit->popSetHeadImageViewWnd(delegate, image, fileName, userNick);
    } else {
        *andViewController = hrUiKit->getHeadImageViewController(delegate, image, fileName, userNick);
    }
    return true;
}

int32_t HeronOAuth::didFinishedSetUserLocalPic(const std::shared_ptr<SetHeadImageViewController>& controller,
                                               const std::shared_ptr<const platform::Image>& image,
                                               const std::optional<std::string>& fileName) {
    (void)controller;
    // Encodes the cut and starts its upload. The result is the call's sequence number, or -1 when
    // there is no image, the encoding fails or no call could be made.
    if (!image) return -1;
    std::optional<platform::Data> bytes = platform::PNGRepresentation(image);
    if (!bytes || bytes->empty()) return -1;
    // A PNG of 102400 bytes still goes as it is; one byte more and it is encoded anew. The JPEG is
    // not measured again.
    if (bytes->size() > kMaxPNGBytes) {
        bytes = platform::JPEGRepresentation(image, kHeadPicJPEGQuality);
        if (!bytes || bytes->empty()) return -1;
    }

    HeronParams params;
    // The bytes are moved, not copied, so the variable must not be read after this.
    params["picture"] = std::move(*bytes);
    params["filename"] = fileName && !fileName->empty() ? *fileName : std::string(kHeronDefaultPicFileName);
    // The server's answer arrives at setUserHeadpicResponse, named by the selector.
    auto call = sendOpenApiCall(kSetUserFacePath, "POST", params,
                                APIBase::makeSelector(&HeronOAuth::setUserHeadpicResponse), true);
    if (!call) return -1;
    HRDataReport::hsaReportApi(kSetUserFacePath);
    return call->seq;
}

bool HeronOAuth::didCancelled(int32_t seq) {
    (void)seq;
    // The network watch of the web sign-in keeps its timer in this same member, so whatever was
    // running there ends before the close is scheduled.
    if (timer_) timer_->invalidate();
    timer_.reset();
    // The timer holds only a weak reference: it does not keep the object alive, and does nothing
    // if the object is gone when it fires.
    std::weak_ptr<HeronOAuth> weakSelf = weak_from_this();
    timer_ = platform::Timer::scheduledTimer(kCloseDelay, false, [weakSelf](platform::Timer&) {
        if (auto oauth = weakSelf.lock()) oauth->onTimerCloseHrWindow();
    });
    return true;
}

void HeronOAuth::onTimerCloseHrWindow() {
    auto keepAlive = self();  // the delegate may let this object go
    if (timer_) timer_->invalidate();
    timer_.reset();
    // The delegate hears of the closing first, while the controller is still there to be passed;
    // only then does the kit close its window.
    if (auto session = sessionDelegate(); session && session->respondsToDoCloseViewController())
        session->doCloseViewController(keepAlive, hrUiKit ? hrUiKit->headImageViewController : nullptr);
    // The local copy keeps the kit alive throughout doClose, even if the member is cleared
    // meanwhile.
    if (auto kit = hrUiKit) kit->doClose();
}

}  // namespace otter
