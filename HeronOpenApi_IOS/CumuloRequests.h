// The cloud-storage records: self-describing parameter records (see
// CGIParamsWrap.h) of the Otter open platform's Cumulo storage API, sent by
// the sign-in object's sendAPIRequest(). Each class is named after its
// endpoint: the path and method come from the name ("Cumulo_get_photo_list_GET"
// is GET <base>/get_photo_list), the base URL is
// "https://<OtterCumuloApiHost>/cumulo" (kOtterCumuloApiHostInfoKey), and its
// parameters are the "param_" properties declared by its class and its
// parents (typed accessors param_<key>() and setParam_<key>(v); none removes
// the key).
//
// Most records are one API call. Two families add a storage step of their
// own once the API has answered with a storage server's address:
//
// Upload (Cumulo_upload_photo_GET and its subclasses). The bytes in
// paramUploadData go to "http://<host>/fxn_handler" of the answer's "data" in
// chunks of 524288 bytes, one POST at a time, each a 16-byte header, a
// 340-byte block (the answer's check sum "csum", the SHA-1 in param_sha,
// the data's length, the chunk's offset and length) and the chunk. The
// storage server's reply says: send the chunk at this offset next (status
// 0), finished (1), or send the current chunk again (2).
//
// Download (Cumulo_download_photo_GET and its subclasses). One POST to
// "http://<dl_svr_host>:<dl_svr_port>/fxn_handler/<dl_encrypt_url>/" with the
// cookie "<dl_cookie_name>=<dl_cookie_value>" of the answer's "data"; the
// reply is the file, or a 16-byte error header.
//
// Final answers reach the record's callback (cgiRequest:didResponse:) once,
// with the first answer's JSON nested under "jsonResponse":
//   - the API call's own failure (transport, error body, "ret" not 0): the
//     first answer itself;
//   - finished: detailRetCode 0 (a download's JSON: "ret" "0" and "data"
//     the file's bytes);
//   - refused by the storage server: detailRetCode 1, JSON "ret" its result
//     code (a download's error header: exactly 16 bytes opening with the
//     storage magic); a download answered with an HTTP status other than
//     2xx: 12, JSON "ret" the status;
//   - a malformed storage reply, or a storage address, check sum or cookie
//     in the first answer that cannot be used: detailRetCode 7;
//   - upload parameters that cannot be sent (no data, a param_sha that is
//     not 20 bytes of hex, data longer than the layout's 32 bits): 8;
//   - a storage transport failure: retCode 1 and the mapped platform error.
// The callback's shouldBegin...StorageRequest(), when it has it, is asked
// before every storage request; a refusal of the first one delivers the
// first answer as final, a refusal of a later upload chunk ends the upload
// without a further answer. A record cancelled (or answered) takes no
// further storage step.
//
// Ownership: the caller keeps the record until its final answer (the
// sign-in object lets go of it after the API's answer); a record that goes
// away stops its storage request. Main thread: storage requests run on the
// run loop of the thread that received the API's answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HeronOpenApi_IOS/CGIParamsWrap.h"
#include "HeronOpenApi_IOS/Common/HeronRequest.h"
#include "HeronOpenApi_IOS/HRRecordAccessors.h"
#include "platform/core/Data.h"
#include "platform/core/Value.h"

namespace otter {

// The family base of the storage API: no path of its own.
class Cumulo_BaseRequest : public HRAPIRequest {
public:
    static const HRRecordClass& recordClass();
    // "https://" + the cloud-storage API host + "/cumulo".
    static std::optional<std::string> APIBaseURL();

protected:
    explicit Cumulo_BaseRequest(const HRRecordClass& recordClass) : HRAPIRequest(recordClass) {}
};

// What the two storage families share: the storage request of the current
// step and the final answers.
class CumuloStorageRecord : public Cumulo_BaseRequest, public HeronRequestDelegate {
public:
    ~CumuloStorageRecord() override;

    // The storage request of the current step; none between steps.
    const std::shared_ptr<HeronRequest>& autoRequest() const { return autoRequest_; }

    // HeronRequestDelegate: a storage transport failure ends the call with
    // retCode 1 and the platform error's SDK code.
    void didFailWithError(const std::shared_ptr<HeronRequest>& request, const platform::Error& error) override;
    bool respondsToDidFailWithError() const override { return true; }
    bool respondsToDidLoadRawResponse() const override { return true; }

protected:
    using Cumulo_BaseRequest::Cumulo_BaseRequest;

    // This record as its storage requests' delegate.
    std::shared_ptr<HeronRequestDelegate> asRequestDelegate();
    // Whether `request` is the current step's (answers of a request let go
    // are not heard).
    bool isCurrent(const std::shared_ptr<HeronRequest>& request) const {
        return request && request == autoRequest_;
    }
    // Lets the previous step's request go (its delegate cleared, stopped)
    // and starts a new one for exactly `request`.
    void startStorageRequest(const platform::URLRequest& request);
    // Lets the current step's request go; nothing of it is heard afterwards.
    void releaseAutoRequest();
    // The callback's answer to whether a storage step may start (yes when it
    // doesn't ask).
    virtual bool callbackAllowsStorageRequest(const std::shared_ptr<platform::URLRequest>& request) = 0;

    // A final answer for an SDK code: that code's detailRetCode and message,
    // retCode 0, paramUserData as userData, `json` when given.
    std::shared_ptr<APIResponse> answerForCode(int32_t code,
                                               std::optional<platform::Value::Dictionary> json = std::nullopt) const;
    // Hands a final answer to the record's own delivery, then lets the
    // storage request go.
    void deliverFinal(const std::shared_ptr<APIResponse>& response);

private:
    std::shared_ptr<HeronRequest> autoRequest_;
};

// --- Uploads ---------------------------------------------------------------------------

class Cumulo_upload_photo_GET : public CumuloStorageRecord {
public:
    Cumulo_upload_photo_GET() : Cumulo_upload_photo_GET(recordClass()) {}
    static const HRRecordClass& recordClass();

    HR_RECORD_TEXT_PARAM(sha)
    HR_RECORD_TEXT_PARAM(md5)
    HR_RECORD_TEXT_PARAM(size)
    HR_RECORD_TEXT_PARAM(name)
    HR_RECORD_TEXT_PARAM(upload_type)

    // The bytes to upload (not a parameter of the API call); shared, never
    // copied whole.
    std::shared_ptr<const platform::Data> paramUploadData;
    void setParamUploadData(platform::Data data) {
        paramUploadData = std::make_shared<const platform::Data>(std::move(data));
    }

    // The "data" dictionary of the API's first answer; kept from the first
    // answer that had one.
    std::optional<platform::Value::Dictionary> uploadInfo;
    // The chunk being sent.
    struct Range {
        uint64_t location = 0;
        uint64_t length = 0;
    };
    Range dataRange;

    // Starts the chunk step of `dataRange` with the upload info: true when
    // its storage request was started.
    bool uploadData(const std::optional<platform::Value::Dictionary>& info);

    // The API's first answer: a successful one starts the first chunk.
    void didResponse(const std::shared_ptr<APIBase>& apiBase, const std::shared_ptr<APIResponse>& response) override;
    // The storage server's reply to a chunk.
    void didLoadRawResponse(const std::shared_ptr<HeronRequest>& request, const platform::Data& data) override;

protected:
    explicit Cumulo_upload_photo_GET(const HRRecordClass& recordClass) : CumuloStorageRecord(recordClass) {}
    bool callbackAllowsStorageRequest(const std::shared_ptr<platform::URLRequest>& request) override;

private:
    enum class Step { Started, Refused, BadInfo, BadParameters };
    Step startChunk(const std::optional<platform::Value::Dictionary>& info);
    void afterChunkReply(const platform::Data& data);
};

class Cumulo_upload_video_GET : public Cumulo_upload_photo_GET {
public:
    Cumulo_upload_video_GET() : Cumulo_upload_photo_GET(recordClass()) {}
    static const HRRecordClass& recordClass();
};

class Cumulo_upload_music_GET : public Cumulo_upload_photo_GET {
public:
    Cumulo_upload_music_GET() : Cumulo_upload_photo_GET(recordClass()) {}
    static const HRRecordClass& recordClass();
};

// --- Downloads -------------------------------------------------------------------------

class Cumulo_download_photo_GET : public CumuloStorageRecord {
public:
    Cumulo_download_photo_GET() : Cumulo_download_photo_GET(recordClass()) {}
    static const HRRecordClass& recordClass();

    HR_RECORD_TEXT_PARAM(file_id)

    // The API's first answer: a successful one starts the download.
    void didResponse(const std::shared_ptr<APIBase>& apiBase, const std::shared_ptr<APIResponse>& response) override;
    // The storage server's status; an answer other than 2xx is its error
    // page, not the file.
    void didReceiveResponse(const std::shared_ptr<HeronRequest>& request,
                            const std::shared_ptr<const platform::URLResponse>& response) override;
    bool respondsToDidReceiveResponse() const override { return true; }
    // The storage server's reply: the file or its error header.
    void didLoadRawResponse(const std::shared_ptr<HeronRequest>& request, const platform::Data& data) override;
    // Download progress goes to the record's progress, which does nothing.
    void didWriteData(const std::shared_ptr<HeronRequest>& request, int64_t bytesWritten, int64_t totalBytesWritten,
                      int64_t expectedTotalBytes) override;
    bool respondsToDidWriteData() const override { return true; }
    using HRAPIRequest::didWriteData;

protected:
    explicit Cumulo_download_photo_GET(const HRRecordClass& recordClass) : CumuloStorageRecord(recordClass) {}
    bool callbackAllowsStorageRequest(const std::shared_ptr<platform::URLRequest>& request) override;

private:
    std::optional<int64_t> status_;
};

class Cumulo_get_photo_thumb_GET : public Cumulo_download_photo_GET {
public:
    Cumulo_get_photo_thumb_GET() : Cumulo_download_photo_GET(recordClass()) {}
    static const HRRecordClass& recordClass();
    HR_RECORD_TEXT_PARAM(thumb)
};

class Cumulo_download_video_GET : public Cumulo_download_photo_GET {
public:
    Cumulo_download_video_GET() : Cumulo_download_photo_GET(recordClass()) {}
    static const HRRecordClass& recordClass();
};

class Cumulo_download_music_GET : public Cumulo_download_photo_GET {
public:
    Cumulo_download_music_GET() : Cumulo_download_photo_GET(recordClass()) {}
    static const HRRecordClass& recordClass();
};

// --- One-call records --------------------------------------------------------------------

// Declares a one-call record class `Class` deriving from `Parent`.
#define HR_CUMULO_RECORD(Class, Parent)                         \
    class Class : public Parent {                               \
    public:                                                     \
        Class() : Parent(recordClass()) {}                      \
        static const HRRecordClass& recordClass();              \
                                                                \
    protected:                                                  \
        explicit Class(const HRRecordClass& c) : Parent(c) {}   \
                                                                \
    public:

HR_CUMULO_RECORD(Cumulo_get_photo_list_GET, Cumulo_BaseRequest)
    HR_RECORD_TEXT_PARAM(offset)
    HR_RECORD_TEXT_PARAM(number)
};
HR_CUMULO_RECORD(Cumulo_get_video_list_GET, Cumulo_get_photo_list_GET)
};
HR_CUMULO_RECORD(Cumulo_get_music_list_GET, Cumulo_get_photo_list_GET)
};

HR_CUMULO_RECORD(Cumulo_delete_photo_GET, Cumulo_BaseRequest)
    HR_RECORD_TEXT_PARAM(file_id)
};
HR_CUMULO_RECORD(Cumulo_delete_video_GET, Cumulo_delete_photo_GET)
};
HR_CUMULO_RECORD(Cumulo_delete_music_GET, Cumulo_delete_photo_GET)
};

HR_CUMULO_RECORD(Cumulo_check_record_GET, Cumulo_BaseRequest)
    HR_RECORD_TEXT_PARAM(key)
};
HR_CUMULO_RECORD(Cumulo_delete_record_GET, Cumulo_check_record_GET)
};
HR_CUMULO_RECORD(Cumulo_get_record_GET, Cumulo_check_record_GET)
};

// The record's value is bytes: the API call goes as a multipart body.
HR_CUMULO_RECORD(Cumulo_create_record_POST, Cumulo_BaseRequest)
    HR_RECORD_TEXT_PARAM(key)
    std::optional<platform::Data> param_value() const;
    void setParam_value(const std::optional<platform::Data>& value);
};
HR_CUMULO_RECORD(Cumulo_modify_record_POST, Cumulo_create_record_POST)
};

HR_CUMULO_RECORD(Cumulo_query_all_record_GET, Cumulo_BaseRequest)
};

#undef HR_CUMULO_RECORD

}  // namespace otter
