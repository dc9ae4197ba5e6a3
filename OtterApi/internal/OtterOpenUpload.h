// OtterOpenUpload: uploads the image of a web share to the Otter open
// platform while the web share page is open (OtterWebViewKit). The share
// fallback hands it the image (bytes, or a URL it fetches first) and the app
// id; the page asks for the upload with the user's open id, access token and
// its upload options; the image goes up compressed as JPEG in a
// multipart/form-data POST, and the result goes to the delegate, which hands
// it to the page. It also hands out the upload numbers that share page
// addresses carry ("uploadid").
//
// Results. Every upload ends in one call of the delegate's
// onOtterOpenUploadResult (when it answers it) with a result dictionary:
// "data" is the server's JSON reply (an object) as it came, or for a local
// failure the three strings "retcode", "msg" and "httpcode"; "context" is the
// page's "context" option when it gave one. Local failures:
//   -8001 "upload data empty"      no image bytes after compression
//   -8002 "upload error response"  the reply's body is empty
//   -8003 "upload error json"      the reply is not a JSON object
//   -8004 "upload error form"      a form value, the file name or the image
//                                  holds the boundary line (nothing is sent)
//   the connection error's code and description when the load failed;
//   -1103 "resource exceeds maximum size" when the reply grows past
//   kOtterOpenUploadMaxReplySize bytes (the load is cancelled)
// A failed upload (a local failure, or a reply whose "retcode" is missing or
// not 0) sends the statistic usage report with result 1, a good one with 0.
// Nothing is retried or shown. A cancelled upload tells nobody.
//
// One upload at a time: a new upload cancels the one still running.
//
// One process-wide instance, never destroyed. Main thread: the upload is
// started there and its connection reports on the main run loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "OtterApi/OtterApiObject.h"
#include "platform/core/Data.h"
#include "platform/core/Value.h"
#include "platform/net/URLConnection.h"

namespace otter {

// Where the image goes by default: http on the share-upload host
// (kOtterShareUploadHostInfoKey) with this path.
inline constexpr const char* kOtterOpenUploadPath = "/cgi-bin/oconn_share/upload_share_image";
// The multipart boundary of every upload body.
inline constexpr const char* kOtterOpenUploadBoundary = "tR0874nJgD0xnXk";

inline constexpr int64_t kOtterOpenUploadDataEmpty = -8001;
inline constexpr int64_t kOtterOpenUploadErrorResponse = -8002;
inline constexpr int64_t kOtterOpenUploadErrorJson = -8003;
inline constexpr int64_t kOtterOpenUploadErrorForm = -8004;
// The longest reply read (bytes): the reply is a short JSON object.
inline constexpr size_t kOtterOpenUploadMaxReplySize = 65536;

// The usage report type of uploads.
inline constexpr int32_t kOtterOpenUploadReportType = 24;

// Who hears the results of uploads. Optional: the uploader asks the
// responds query first.
class OtterOpenUploadDelegate {
public:
    virtual ~OtterOpenUploadDelegate() = default;
    virtual void onOtterOpenUploadResult(const platform::Value::Dictionary& result) { (void)result; }
    virtual bool respondsToOnOtterOpenUploadResult() const { return false; }
};

class OtterOpenUpload : public platform::URLConnectionDelegate, public std::enable_shared_from_this<OtterOpenUpload> {
public:
    // The one uploader, made on first use.
    static std::shared_ptr<OtterOpenUpload> instance();

    OtterOpenUpload() = default;
    ~OtterOpenUpload() override;
    OtterOpenUpload(const OtterOpenUpload&) = delete;
    OtterOpenUpload& operator=(const OtterOpenUpload&) = delete;

    // The image to upload; replaced by the compressed bytes when posting.
    OptionalData uploadImageData;
    // Where the share fallback fetches the image when no bytes are given.
    URLRef uploadImageUrl;
    // The reply body collected during an upload.
    platform::Data responseData;
    // The reply's HTTP status; 200 until a reply arrives.
    int64_t httpCode = 200;
    // From the page.
    OptionalText accessToken;
    OptionalText openId;
    // The registered app id.
    OptionalText appId;
    // The running upload; nullptr when none runs.
    std::shared_ptr<platform::URLConnection> uploadConnection;
    // Not retained.
    std::weak_ptr<OtterOpenUploadDelegate> uploadDelegate;
    // The page's upload options (its bridge query): "url", "timeout",
    // "quality", "upload_opts" and "context" are read.
    std::optional<std::map<std::string, std::string>> uploadDict;

    // The next upload number (the first call gives 1). Process-wide.
    uint32_t getUploadID();

    // Compresses the image and posts it; without image bytes the delegate
    // hears -8001 at once. An upload still running is cancelled first.
    void postUploadImage();
    // Cancels the running upload and drops the delegate, the image and the
    // options; the delegate hears nothing of the cancelled upload.
    void cancelUpload();
    // How many times cancelUpload ran: work that waits for something (the
    // fetch of the image) and finds this changed was cancelled meanwhile.
    uint64_t cancelCount() const { return cancelCount_; }

    // The result of a local failure ("retcode" and "httpcode" as decimal
    // text), with the page's "context"; a non-zero code sends the failure
    // usage report.
    platform::Value::Dictionary getResultDict(int64_t code, const std::string& msg);
    // httpCode 200 and an empty reply.
    void resetPost();
    // At least 4 bytes beginning with "GIF".
    static bool isGif(const platform::Data& data);
    // What to post: nothing without image bytes; GIF bytes and bytes that do
    // not decode as an image unchanged; else the image as JPEG at the
    // "quality" option (0 < q <= 1, else 0.4), as PNG when that fails, or as
    // it was when both fail.
    OptionalData compressImage();
    // The form fields: "appid", "openid", "accesstoken" (empty when unknown),
    // "upload_opts" when the page gave it, and the SDK information entries.
    platform::Value::Dictionary prePareParams();
    // The "url" option, percent-decoded, when it begins with "http"; else
    // the default address.
    std::string getUploadCGIBaseURL();
    // The "timeout" option when it lies in 30...300 seconds, else 90.
    int32_t getTimeoutValue();
    // The multipart body: each field, then the image part "share_image"
    // (file name "<open id>_<next upload number>_image.jpg", type image/jpg)
    // with the image bytes, then the closing boundary line. A double quote,
    // CR or LF in a field name or the file name is written %22, %0D or %0A.
    // None (logged) when a field value, the file name or the image holds
    // the boundary line, which would end its part early: the values come
    // from the page.
    std::optional<platform::Data> packPostBody(const platform::Value::Dictionary& params);
    // Builds the POST and starts its connection; a body that cannot be
    // packed is the local failure -8004.
    void httpPost();

    // The connection's reports (only those of the running upload count).
    void didReceiveResponse(const std::shared_ptr<platform::URLConnection>& connection,
                            const std::shared_ptr<const platform::URLResponse>& response) override;
    void didReceiveData(const std::shared_ptr<platform::URLConnection>& connection,
                        const platform::Data& data) override;
    void didFailWithError(const std::shared_ptr<platform::URLConnection>& connection,
                          const platform::Error& error) override;
    void connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>& connection) override;

private:
    // Hands a result to the delegate when it answers.
    void deliver(const platform::Value::Dictionary& result);
    // Reads the finished reply.
    void finishUpload();
    // The page's option, when it gave one.
    const std::string* option(const std::string& key) const;

    uint64_t cancelCount_ = 0;
};

}  // namespace otter
