/*
 * Sends one image at a time as a multipart form POST and hands the outcome to a weakly held
 * receiver. postUploadImage drops a running upload, clears the reply state, recompresses the image
 * and calls httpPost, which builds the form and starts a connection that reports back to this
 * object. Those reports fill httpCode and responseData until finishUpload reads the reply. Image,
 * options and receiver are read from the fields, so they must be set before posting.
 */
#include "OtterApi/internal/OtterOpenUpload.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "HeronOpenApi_IOS/Common/HRDataReport.h"
#include "HeronOpenApi_IOS/Common/HrApiTool.h"
#include "OtterApi/OtterApiLog.h"
#include "OtterApi/OtterHosts.h"
#include "OtterApi/internal/URLEncodingAdditions.h"
#include "platform/core/Format.h"
#include "platform/core/JSON.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/graphics/Image.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace otter {

namespace {

constexpr double kDefaultQuality = 0.4;
constexpr int32_t kDefaultTimeout = 90;
constexpr int32_t kShortestTimeout = 30;
constexpr int32_t kLongestTimeout = 300;

// The upload numbers, process-wide; the first one handed out is 1.
std::atomic<uint32_t>& uploadCounter() {
    static auto& counter = *new std::atomic<uint32_t>(1);
    return counter;
}

void append(platform::Data& body, std::string_view text) { body.insert(body.end(), text.begin(), text.end()); }

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool holds(const platform::Data& bytes, std::string_view part) {
    return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

}  // namespace

std::shared_ptr<OtterOpenUpload> OtterOpenUpload::instance() {
    // The pointer is held by a heap object that is not freed, so the uploader outlives static
    // destruction. It has to be owned by a shared_ptr, because httpPost calls shared_from_this.
    static auto& uploader = *new std::shared_ptr<OtterOpenUpload>(std::make_shared<OtterOpenUpload>());
    return uploader;
}

OtterOpenUpload::~OtterOpenUpload() {
    uploadImageData.reset();
    if (uploadConnection) uploadConnection->cancel();
}

// fetch_add returns the number before the step, so concurrent callers get different numbers; after
// 4294967295 the count wraps to 0.
uint32_t OtterOpenUpload::getUploadID() { return uploadCounter().fetch_add(1); }

// The pointer leads into uploadDict and holds only until that entry or the dictionary goes, as in
// cancelUpload.
const std::string* OtterOpenUpload::option(const std::string& key) const {
    if (!uploadDict) return nullptr;
    auto found = uploadDict->find(key);
    return found == uploadDict->end() ? nullptr : &found->second;
}

// --- Posting -----------------------------------------------------------------------

void OtterOpenUpload::postUploadImage() {
    // One upload at a time: its reply and connection are the uploader's.
    if (auto running = std::exchange(uploadConnection, nullptr)) running->cancel();
    // Comes before any getResultDict call, which would otherwise report the HTTP status of the
    // previous upload.
    resetPost();
    // compressImage reads this same field and returns a copy; from here on the field holds the
    // bytes to send, not the ones the caller set.
    uploadImageData = compressImage();
    if (uploadImageData && !uploadImageData->empty()) {
        httpPost();
        return;
    }
    deliver(getResultDict(kOtterOpenUploadDataEmpty, "upload data empty"));
}

void OtterOpenUpload::cancelUpload() {
    ++cancelCount_;
    // The field is emptied before cancel, so a report still arriving from the old connection no
    // longer matches and is ignored.
    if (auto running = std::exchange(uploadConnection, nullptr)) running->cancel();
    uploadDelegate.reset();
    uploadImageData.reset();
    uploadDict.reset();
}

// Besides building the result, a call with a nonzero code counts one failed upload in the
// statistics, so call it once per failure. Both codes are stored as text, not as numbers.
platform::Value::Dictionary OtterOpenUpload::getResultDict(int64_t code, const std::string& msg) {
    platform::Value::Dictionary data;
    data["retcode"] = platform::Value(platform::stringWithFormat("%ld", code));
    data["msg"] = platform::Value(msg);
    data["httpcode"] = platform::Value(platform::stringWithFormat("%ld", httpCode));
    platform::Value::Dictionary result;
    result["data"] = platform::Value(std::move(data));
    if (const std::string* context = option("context")) result["context"] = platform::Value(*context);
    if (code != 0) HRDataReport::cgiStatisticReport(1, kOtterOpenUploadReportType);
    return result;
}

void OtterOpenUpload::resetPost() {
    // Stands until an HTTP response arrives, so a failure before that, such as empty image data,
    // is delivered with "httpcode" "200".
    httpCode = 200;
    responseData.clear();
}

bool OtterOpenUpload::isGif(const platform::Data& data) {
    return data.size() >= 4 && data[0] == 'G' && data[1] == 'I' && data[2] == 'F';
}

OptionalData OtterOpenUpload::compressImage() {
    if (!uploadImageData) return std::nullopt;
    const platform::Data& original = *uploadImageData;
    // A GIF is sent unchanged; as a JPEG it would keep a single frame and lose its animation.
    if (isGif(original)) return original;
    const auto image = platform::Image::imageWithData(original);
    // Bytes that do not decode as an image are still sent, as they are.
    if (!image) return original;

    double quality = kDefaultQuality;
    if (const std::string* text = option("quality"); text && !text->empty()) {
        const float q = platform::Value(*text).floatValue();
        // A value outside the range leaves the default in place: "0.8" is used, while "0" and
        // "1.5" both give 0.4.
        if (q > 0 && q <= 1) quality = q;
    }
    // JPEG is tried first, then PNG, then the untouched bytes, so a failed encoding does not stop
    // the upload.
    if (auto jpeg = platform::JPEGRepresentation(image, quality); jpeg && !jpeg->empty()) return jpeg;
    if (auto png = platform::PNGRepresentation(image); png && !png->empty()) return png;
    return original;
}

platform::Value::Dictionary OtterOpenUpload::prePareParams() {
    platform::Value::Dictionary params;
    params["appid"] = platform::Value(appId.value_or(""));
    params["openid"] = platform::Value(openId.value_or(""));
    params["accesstoken"] = platform::Value(accessToken.value_or(""));
    if (const std::string* opts = option("upload_opts")) params["upload_opts"] = platform::Value(*opts);
    // Written last, so an SDK entry replaces an earlier parameter with the same key.
    for (auto& [key, value] : HrApiTool::SDKInfo()) params[key] = value;
    return params;
}

std::string OtterOpenUpload::getUploadCGIBaseURL() {
    if (const std::string* address = option("url"); address && !address->empty()) {
        if (auto decoded = URLDecodedString(*address); decoded && decoded->starts_with("http")) return *decoded;
    }
    return std::string("http://") + otterHost(kOtterShareUploadHostInfoKey) + kOtterOpenUploadPath;
}

int32_t OtterOpenUpload::getTimeoutValue() {
    const std::string* text = option("timeout");
    if (!text || text->empty()) return kDefaultTimeout;
    const int32_t seconds = platform::Value(*text).intValue();
    // Out-of-range values are not clamped: "30" and "300" are kept, but "20" and "301" both give
    // 90.
    return seconds >= kShortestTimeout && seconds <= kLongestTimeout ? seconds : kDefaultTimeout;
}

std::optional<platform::Data> OtterOpenUpload::packPostBody(const platform::Value::Dictionary& params) {
    const std::string opening = std::string("--") + kOtterOpenUploadBoundary;
    const std::string closing = opening + "--";
    platform::Data body;
    for (const auto& [key, value] : params) {
        const std::string text = value.isString() ? *value.asString() : value.description();
        // A boundary inside a value would end its part early and let the rest be read as further
        // parts, so the whole form is refused.
        if (holds(text, opening)) {
            OtterApiLog(__FILE__, __LINE__, "upload refused: a form value holds the boundary");
            return std::nullopt;
        }
        append(body, opening + "\r\n");
        append(body, "Content-Disposition: form-data; name=\"" + platform::quotedHeaderParameterText(key) +
                         "\"\r\n\r\n");
        append(body, text + "\r\n");
    }
    append(body, opening + "\r\n");
    // The open id comes from the page: quoted so that it cannot end the
    // header's quotes or line.
    const std::string baseName = platform::quotedHeaderParameterText(
        platform::stringWithFormat("%@_%u_image", openId, uploadCounter().load()));
    // The image is searched as raw bytes, since a chance match there would cut the file short for
    // the receiving side.
    if (holds(baseName, opening) || (uploadImageData && holds(*uploadImageData, opening))) {
        OtterApiLog(__FILE__, __LINE__, "upload refused: the image or its file name holds the boundary");
        return std::nullopt;
    }
    append(body, "Content-Disposition: form-data; name=\"share_image\"; filename=\"" + baseName + ".jpg\"\r\n");
    append(body, "Content-Type: image/jpg\r\n\r\n");
    if (uploadImageData) body.insert(body.end(), uploadImageData->begin(), uploadImageData->end());
    // The line break in front of the closing boundary belongs to the delimiter, not to the image.
    append(body, "\r\n" + closing);
    return body;
}

void OtterOpenUpload::httpPost() {
    const auto url = platform::URL::create(getUploadCGIBaseURL());
    platform::URLRequest request(url, platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData,
                                 getTimeoutValue());
    request.HTTPMethod = "POST";
    if (url && url->host()) {
        // The port belongs to the field when the address names one.
        std::string host = *url->host();
        // Host "h" with port 8080 gives "h:8080".
        if (auto port = url->port()) host += ":" + std::to_string(*port);
        request.setValue(host, "Host");
    }
    auto body = packPostBody(prePareParams());
    if (!body) {
        // No connection has been started at this point, so the result is delivered directly from
        // within postUploadImage.
        deliver(getResultDict(kOtterOpenUploadErrorForm, "upload error form"));
        return;
    }
    request.setValue(platform::stringWithFormat("multipart/form-data; boundary=%s", kOtterOpenUploadBoundary),
                     "Content-Type");
    // The size is read before the next statement moves the body away.
    request.setValue(std::to_string(body->size()), "Content-Length");
    request.setHTTPBody(std::move(*body));
    // The report methods compare their connection with this field, which is how reports from a
    // replaced or cancelled upload are told apart.
    uploadConnection = platform::URLConnection::create(request, shared_from_this());
}

// --- The connection's reports ------------------------------------------------------------

void OtterOpenUpload::didReceiveResponse(const std::shared_ptr<platform::URLConnection>& connection,
                                         const std::shared_ptr<const platform::URLResponse>& response) {
    if (connection != uploadConnection) return;
    // A response that is not HTTP leaves httpCode at its reset value.
    if (auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(response))
        httpCode = http->statusCode();
}

void OtterOpenUpload::didReceiveData(const std::shared_ptr<platform::URLConnection>& connection,
                                     const platform::Data& data) {
    if (connection != uploadConnection) return;
    // Compares with the room left instead of adding sizes, so nothing can overflow. The stored
    // reply never passes the limit, which keeps the subtraction from going below zero: with 10
    // bytes of room, 10 are taken and 11 stop the upload.
    if (data.size() > kOtterOpenUploadMaxReplySize - responseData.size()) {
        // Not a reply of the upload service: cut off, not collected.
        OtterApiLog(__FILE__, __LINE__, "upload reply stopped past %zu bytes", kOtterOpenUploadMaxReplySize);
        if (auto running = std::exchange(uploadConnection, nullptr)) running->cancel();
        responseData.clear();
        deliver(getResultDict(platform::URLError::DataLengthExceedsMaximum, "resource exceeds maximum size"));
        return;
    }
    responseData.insert(responseData.end(), data.begin(), data.end());
}

void OtterOpenUpload::didFailWithError(const std::shared_ptr<platform::URLConnection>& connection,
                                       const platform::Error& error) {
    if (connection != uploadConnection) return;
    // Cleared before delivering, so a receiver that posts again from its callback keeps the new
    // connection.
    uploadConnection.reset();
    deliver(getResultDict(error.code, error.localizedDescription()));
}

void OtterOpenUpload::connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>& connection) {
    if (connection != uploadConnection) return;
    uploadConnection.reset();
    finishUpload();
}

void OtterOpenUpload::finishUpload() {
    // The HTTP status is not consulted here: an error page with an empty body ends in this branch,
    // one with text goes on to the JSON check.
    if (responseData.empty()) {
        deliver(getResultDict(kOtterOpenUploadErrorResponse, "upload error response"));
        return;
    }
    platform::JSONReadingOptions options;
    options.mutableContainers = true;
    auto reply = platform::JSON::read(responseData, options);
    // A reply that is not an object has no "retcode" to read: a failed upload.
    if (!reply || !reply->isDictionary()) {
        deliver(getResultDict(kOtterOpenUploadErrorJson, "upload error json"));
        return;
    }
    const platform::Value* retcode = reply->find("retcode");
    // A missing or non-numeric "retcode" counts as a failure, but only for the statistics; the
    // receiver gets the whole reply either way.
    const bool succeeded = retcode && retcode->answersNumericValue() && retcode->integerValue() == 0;

    platform::Value::Dictionary result;
    // retcode points into the reply, so it must not be used after this move; succeeded was worked
    // out beforehand for that reason.
    result["data"] = std::move(*reply);
    if (const std::string* context = option("context")) result["context"] = platform::Value(*context);
    deliver(result);
    // This path bypasses getResultDict, so it reports its own outcome, 0 for success and 1 for
    // failure.
    HRDataReport::cgiStatisticReport(succeeded ? 0 : 1, kOtterOpenUploadReportType);
}

void OtterOpenUpload::deliver(const platform::Value::Dictionary& result) {
    // The locked pointer keeps the receiver alive during the call; if it is already gone, the
    // result is dropped silently.
    if (auto receiver = uploadDelegate.lock(); receiver && receiver->respondsToOnOtterOpenUploadResult())
        receiver->onOtterOpenUploadResult(result);
}

}  // namespace otter
