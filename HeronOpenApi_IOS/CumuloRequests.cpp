/*
 * Carries out storage calls in two stages: the API is asked first, and for uploads and downloads
 * its answer says where a second request to the storage server must go. An upload sends its bytes
 * chunk by chunk, each server reply choosing the next range or ending the upload; a download
 * fetches the file in one request. Both keep the storage request in autoRequest_, and deliverFinal
 * hands the outcome to the ordinary response path and lets that request go. List, delete and
 * record calls need no second stage and consist of a class description. The descriptions form a
 * parent chain, so a video or music class reuses the code and parameters of its photo class.
 */
#include "HeronOpenApi_IOS/CumuloRequests.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/Common/HROpenSDKErrorUtil.h"
#include "HeronOpenApi_IOS/internal/CumuloStorage.h"
#include "OtterApi/OtterHosts.h"
#include "platform/core/URL.h"
#include "platform/net/URLResponse.h"

namespace otter {

namespace {

// SDK codes of the storage step's own outcomes.
constexpr int32_t kCodeSuccess = 0;
// The storage server answered with an error code of its own, which goes to the caller under "ret".
constexpr int32_t kCodeServerRefused = 1;
// The API's storage info or the server's reply could not be used; this includes a chunk offset at
// or past the end of the data.
constexpr int32_t kCodeUnreadable = 7;
// The caller's side is at fault: no bytes, a SHA-1 that is not 20 bytes, or a chunk body that
// could not be built.
constexpr int32_t kCodeBadParameters = 8;
// Used for downloads whose HTTP status lies outside 200 to 299.
constexpr int32_t kCodeServerError = 12;

// The description of a record class, made once and kept for the process.
const HRRecordClass& describe(const char* name, const HRRecordClass& parent, std::vector<HRParamProperty> properties = {}) {
    // Allocated and not freed, so that references held by child descriptions stay valid even while
    // the process shuts down. The callers keep the result in a function-local static, which makes
    // this run once per class.
    return *new HRRecordClass{name, &parent, std::move(properties), {}};
}

// Whether the API call as a whole succeeded and its JSON "ret" is the number 0.
bool answeredWithSuccess(const APIResponse& response) {
    // Both levels must agree: retCode tells whether the call itself worked, "ret" what the server
    // decided. A "ret" given as text does not count as success, nor does a missing one.
    if (response.retCode != 0 || !response.jsonResponse) return false;
    auto ret = response.jsonResponse->find("ret");
    return ret != response.jsonResponse->end() && ret->second.isNumber() && ret->second.doubleValue() == 0;
}

// The "data" dictionary of an answer's JSON.
const platform::Value::Dictionary* answerData(const APIResponse& response) {
    // The result points into the response's JSON, so it must not be used after the response is
    // gone.
    if (!response.jsonResponse) return nullptr;
    auto data = response.jsonResponse->find("data");
    return data == response.jsonResponse->end() ? nullptr : data->second.asDictionary();
}

// A storage request: POST to `url` with the storage headers, the platform's
// default time-out and cache policy.
std::shared_ptr<platform::URLRequest> storageRequest(const std::string& url) {
    auto request = std::make_shared<platform::URLRequest>(platform::URL::create(url));
    request->HTTPMethod = "POST";
    request->setValue(cumulo::kUserAgent, "User-Agent");
    request->setValue("Keep-Alive", "Connection");
    request->setValue("no-cache", "Pragma");
    return request;
}

}  // namespace

// --- The family base -------------------------------------------------------------------------

const HRRecordClass& Cumulo_BaseRequest::recordClass() {
    // The base URL is a function, so the host is looked up when the URL is asked for and not when
    // the description is made.
    static const auto& recordClass = *new HRRecordClass{
        "Cumulo_BaseRequest", &HRAPIRequest::baseClass(), {},
        [] { return std::optional<std::string>("https://" + otterHost(kOtterCumuloApiHostInfoKey) + "/cumulo"); }};
    return recordClass;
}

std::optional<std::string> Cumulo_BaseRequest::APIBaseURL() { return HRAPIRequest::APIBaseURL(recordClass()); }

// --- Storage steps ---------------------------------------------------------------------------

CumuloStorageRecord::~CumuloStorageRecord() { releaseAutoRequest(); }

std::shared_ptr<HeronRequestDelegate> CumuloStorageRecord::asRequestDelegate() {
    // Shares ownership with the record while pointing at its delegate part; a separately made
    // shared pointer would have its own count and delete the record a second time.
    return std::shared_ptr<HeronRequestDelegate>(shared_from_this(), static_cast<HeronRequestDelegate*>(this));
}

void CumuloStorageRecord::startStorageRequest(const platform::URLRequest& request) {
    // A record has at most one storage request, so the earlier one is detached before its
    // successor takes the field.
    releaseAutoRequest();
    autoRequest_ = HeronRequest::create();
    // The delegate is set before connecting, so that no event of the new request is missed.
    autoRequest_->setDelegate(asRequestDelegate());
    autoRequest_->connectWithRequest(request);
}

void CumuloStorageRecord::releaseAutoRequest() {
    // The field is emptied before anything is called on the request, so a nested call finds
    // nothing to do and repeated calls are harmless.
    auto request = std::exchange(autoRequest_, nullptr);
    if (!request) return;
    // A finished request still parses its body after the raw answer; with
    // its delegate cleared nothing of that reaches this record.
    request->setDelegate(nullptr);
    request->cancel();
}

std::shared_ptr<APIResponse> CumuloStorageRecord::answerForCode(int32_t code,
                                                                std::optional<platform::Value::Dictionary> json) const {
    auto response = HROpenSDKErrorUtil::apiResponseFromErrorCode(code);
    // The call reached the server, so retCode is set to 0 even for failure codes; the outcome lies
    // in the SDK code passed in. A transport failure is told apart by retCode 1 in
    // didFailWithError.
    response->retCode = 0;
    response->jsonResponse = std::move(json);
    if (paramUserData()) response->userData = paramUserData();
    return response;
}

void CumuloStorageRecord::deliverFinal(const std::shared_ptr<APIResponse>& response) {
    // Without this reference the record could be destroyed inside the callback, and
    // releaseAutoRequest would then run on a dead object.
    auto self = shared_from_this();  // the callback may let the record go
    HRAPIRequest::didResponse(nullptr, response);
    releaseAutoRequest();
}

void CumuloStorageRecord::didFailWithError(const std::shared_ptr<HeronRequest>& request, const platform::Error& error) {
    // A late event from a request that has been replaced or released must not end the upload or
    // download now running.
    if (!isCurrent(request)) return;
    auto response = HROpenSDKErrorUtil::apiResponse(platform::Value(HROpenSDKErrorUtil::openSDKErrorFromOSError(error)));
    response->retCode = 1;
    if (paramUserData()) response->userData = paramUserData();
    deliverFinal(response);
}

// --- Uploads ---------------------------------------------------------------------------------

const HRRecordClass& Cumulo_upload_photo_GET::recordClass() {
    // The video and music uploads below add no parameters; they name this description as parent
    // and differ in the record name.
    static const auto& recordClass =
        describe("Cumulo_upload_photo_GET", Cumulo_BaseRequest::recordClass(),
                 {{"param_sha"}, {"param_md5"}, {"param_size"}, {"param_name"}, {"param_upload_type"}});
    return recordClass;
}

const HRRecordClass& Cumulo_upload_video_GET::recordClass() {
    static const auto& recordClass = describe("Cumulo_upload_video_GET", Cumulo_upload_photo_GET::recordClass());
    return recordClass;
}

const HRRecordClass& Cumulo_upload_music_GET::recordClass() {
    static const auto& recordClass = describe("Cumulo_upload_music_GET", Cumulo_upload_photo_GET::recordClass());
    return recordClass;
}

bool Cumulo_upload_photo_GET::callbackAllowsStorageRequest(const std::shared_ptr<platform::URLRequest>& request) {
    // The callback is held weakly. When it is gone, or does not answer this question, the upload
    // goes on; a receiver has to object explicitly.
    auto receiver = callback.lock();
    if (!receiver || !receiver->respondsToShouldBeginUploadingStorageRequest()) return true;
    return receiver->shouldBeginUploadingStorageRequest(shared_from_this(), request);
}

bool Cumulo_upload_photo_GET::uploadData(const std::optional<platform::Value::Dictionary>& info) {
    // Sends the chunk described by the current dataRange. A false result merges refusal, bad info
    // and bad parameters, and no answer is delivered here; didResponse and afterChunkReply use
    // startChunk directly because they treat these cases differently.
    return startChunk(info) == Step::Started;
}

Cumulo_upload_photo_GET::Step Cumulo_upload_photo_GET::startChunk(const std::optional<platform::Value::Dictionary>& info) {
    // What the caller gave: bytes, and the SHA-1 as 20 bytes of hex.
    const std::shared_ptr<const platform::Data> data = paramUploadData;
    if (!data || data->empty()) return Step::BadParameters;
    // 40 hex digits give the 20 bytes needed; a missing SHA-1 becomes an empty text and fails the
    // size test.
    const auto sha = HRDataFromHexString(param_sha().value_or(std::string()));
    if (!sha || sha->size() != cumulo::kSHA1Size) return Step::BadParameters;

    // What the API answered: where the chunks go, and the check sum.
    const auto storage = info ? cumulo::readUploadInfo(*info) : std::nullopt;
    if (!storage) return Step::BadInfo;

    // The chunk: the range cut to the data's end.
    if (dataRange.location >= data->size()) return Step::BadInfo;
    // With 1000 bytes of data, a location of 800 and a length of 512, the length becomes min(512,
    // 200) = 200.
    dataRange.length = std::min<uint64_t>(dataRange.length, data->size() - dataRange.location);
    const auto chunk = std::span<const uint8_t>(*data).subspan(dataRange.location, dataRange.length);
    auto body = cumulo::chunkRequestBody(storage->checkSum, *sha, data->size(), dataRange.location, chunk);
    if (!body) return Step::BadParameters;

    auto request = storageRequest(cumulo::uploadURL(*storage));
    request->setHTTPBody(std::move(body));
    // The receiver is asked with the complete request, headers and body included, and for each
    // chunk anew.
    if (!callbackAllowsStorageRequest(request)) return Step::Refused;
    // The receiver's code has just run and may have cancelled the record, so its consent counts
    // only while the record is still loading.
    if (state() != kLoading) return Step::Refused;
    startStorageRequest(*request);
    return Step::Started;
}

void Cumulo_upload_photo_GET::didResponse(const std::shared_ptr<APIBase>& apiBase,
                                          const std::shared_ptr<APIResponse>& response) {
    // Keeps the record alive through the callbacks that the steps below can set off.
    auto self = shared_from_this();
    // A failed API call ends here: the base class delivers the answer unchanged and no storage
    // request is made.
    if (!response || !answeredWithSuccess(*response)) {
        HRAPIRequest::didResponse(apiBase, response);
        return;
    }
    responseProcess(response);
    // An info already present is kept; otherwise the answer's "data" is stored, because the later
    // chunks need the same address and check sum.
    if (!uploadInfo) {
        if (const auto* data = answerData(*response)) uploadInfo = *data;
    }
    const uint64_t total = paramUploadData ? paramUploadData->size() : 0;
    // Without data the range is empty and startChunk answers BadParameters, so the caller gets
    // code 8 instead of a request with nothing in it.
    dataRange = {0, std::min<uint64_t>(cumulo::kChunkSize, total)};
    switch (startChunk(uploadInfo)) {
    case Step::Started:
        return;
    case Step::Refused:
        // No storage request was started, so the caller receives the API's own answer as the
        // result.
        HRAPIRequest::didResponse(apiBase, response);
        return;
    case Step::BadInfo:
        deliverFinal(answerForCode(kCodeUnreadable));
        return;
    case Step::BadParameters:
        deliverFinal(answerForCode(kCodeBadParameters));
        return;
    }
}

void Cumulo_upload_photo_GET::didLoadRawResponse(const std::shared_ptr<HeronRequest>& request,
                                                 const platform::Data& data) {
    if (!isCurrent(request)) return;
    auto self = shared_from_this();
    // The finished request is released first because the reply may start the next chunk, which
    // puts a new request into the same field.
    releaseAutoRequest();
    afterChunkReply(data);
}

void Cumulo_upload_photo_GET::afterChunkReply(const platform::Data& data) {
    const cumulo::ChunkReply reply = cumulo::parseChunkReply(data);
    const uint64_t total = paramUploadData ? paramUploadData->size() : 0;
    switch (reply.kind) {
    case cumulo::ChunkReply::Kind::Malformed:
    case cumulo::ChunkReply::Kind::UnknownStatus:
        deliverFinal(answerForCode(kCodeUnreadable));
        return;
    case cumulo::ChunkReply::Kind::Refused:
        // The server's own result code travels in "ret", next to the SDK code for a refusal.
        deliverFinal(answerForCode(kCodeServerRefused, platform::Value::Dictionary{{"ret", platform::Value(reply.resultCode)}}));
        return;
    case cumulo::ChunkReply::Kind::Finished:
        // A finished upload is reported by the code alone; the answer carries no JSON.
        deliverFinal(answerForCode(kCodeSuccess));
        return;
    case cumulo::ChunkReply::Kind::Next:
        // The offset comes from the server and is checked before use. An offset equal to the total
        // names no byte to send; a complete upload is announced by Finished instead.
        if (reply.nextOffset >= total) {
            deliverFinal(answerForCode(kCodeUnreadable));
            return;
        }
        // With 1000 bytes in total and a next offset of 900, at most 100 bytes are sent, or fewer
        // if kChunkSize is smaller.
        dataRange = {reply.nextOffset, std::min<uint64_t>(cumulo::kChunkSize, total - reply.nextOffset)};
        break;
    case cumulo::ChunkReply::Kind::Again:
        // The location stays, so the same part is sent again from its start.
        dataRange.length = cumulo::kChunkSize;  // the chunk step cuts it to the data's end
        break;
    }
    switch (startChunk(uploadInfo)) {
    case Step::Started:
    case Step::Refused:  // the callback or a cancel ended the upload
        return;
    case Step::BadInfo:
        deliverFinal(answerForCode(kCodeUnreadable));
        return;
    case Step::BadParameters:
        deliverFinal(answerForCode(kCodeBadParameters));
        return;
    }
}

// --- Downloads -------------------------------------------------------------------------------

const HRRecordClass& Cumulo_download_photo_GET::recordClass() {
    static const auto& recordClass =
        describe("Cumulo_download_photo_GET", Cumulo_BaseRequest::recordClass(), {{"param_file_id"}});
    return recordClass;
}

const HRRecordClass& Cumulo_get_photo_thumb_GET::recordClass() {
    // Adds the thumb parameter to the file id inherited from the photo download; the steps of the
    // download itself are shared.
    static const auto& recordClass =
        describe("Cumulo_get_photo_thumb_GET", Cumulo_download_photo_GET::recordClass(), {{"param_thumb"}});
    return recordClass;
}

const HRRecordClass& Cumulo_download_video_GET::recordClass() {
    static const auto& recordClass = describe("Cumulo_download_video_GET", Cumulo_download_photo_GET::recordClass());
    return recordClass;
}

const HRRecordClass& Cumulo_download_music_GET::recordClass() {
    static const auto& recordClass = describe("Cumulo_download_music_GET", Cumulo_download_photo_GET::recordClass());
    return recordClass;
}

bool Cumulo_download_photo_GET::callbackAllowsStorageRequest(const std::shared_ptr<platform::URLRequest>& request) {
    // Same rule as for uploads: an absent or silent receiver means yes.
    auto receiver = callback.lock();
    if (!receiver || !receiver->respondsToShouldBeginDownloadingStorageRequest()) return true;
    return receiver->shouldBeginDownloadingStorageRequest(shared_from_this(), request);
}

void Cumulo_download_photo_GET::didResponse(const std::shared_ptr<APIBase>& apiBase,
                                            const std::shared_ptr<APIResponse>& response) {
    auto self = shared_from_this();
    if (!response || !answeredWithSuccess(*response)) {
        HRAPIRequest::didResponse(apiBase, response);
        return;
    }
    responseProcess(response);
    const auto* data = answerData(*response);
    // Missing "data" and unusable "data" both end as an empty storage info, and so with code 7.
    const auto storage = data ? cumulo::readDownloadInfo(*data) : std::nullopt;
    if (!storage) {
        deliverFinal(answerForCode(kCodeUnreadable));
        return;
    }
    auto request = storageRequest(storage->url);
    request->setValue("gzip,deflate", "Accept-Encoding");
    // The cookie comes from the API's answer together with the URL, so both belong to the same
    // download.
    request->setValue(storage->cookie, "Cookie");
    // The order matters: the state is read after the receiver has been asked, since it may cancel
    // the record while answering. Either way the API's answer is passed on in place of a file.
    if (!callbackAllowsStorageRequest(request) || state() != kLoading) {
        HRAPIRequest::didResponse(apiBase, response);
        return;
    }
    // Clears the status of an earlier request, which would otherwise be applied to this one if no
    // HTTP response were reported.
    status_.reset();
    startStorageRequest(*request);
}

void Cumulo_download_photo_GET::didReceiveResponse(const std::shared_ptr<HeronRequest>& request,
                                                   const std::shared_ptr<const platform::URLResponse>& response) {
    if (!isCurrent(request)) return;
    // A response that is not HTTP, or none at all, leaves the status empty, and the range test in
    // didLoadRawResponse is then skipped.
    const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get());
    status_ = http ? std::optional<int64_t>(http->statusCode()) : std::nullopt;
}

void Cumulo_download_photo_GET::didLoadRawResponse(const std::shared_ptr<HeronRequest>& request,
                                                   const platform::Data& data) {
    if (!isCurrent(request)) return;
    auto self = shared_from_this();
    releaseAutoRequest();
    // An answer of another status than 2xx is the server's error page, not
    // the file.
    if (status_ && (*status_ < 200 || *status_ > 299)) {
        // A 404, for example, gives SDK code 12 with "ret" 404, while 200 and 206 go on to the
        // body.
        deliverFinal(answerForCode(kCodeServerError, platform::Value::Dictionary{{"ret", platform::Value(*status_)}}));
        return;
    }
    // A 2xx status is not enough, since the body may hold an error code instead of the file. The
    // body is therefore examined before it is delivered as data.
    if (const auto code = cumulo::downloadErrorCode(data)) {
        deliverFinal(answerForCode(kCodeServerRefused, platform::Value::Dictionary{{"ret", platform::Value(*code)}}));
        return;
    }
    // The file's bytes go under "data". Here "ret" is written as the text "0", whereas the status
    // branch above puts in a number, so a reader of these answers must accept both.
    deliverFinal(answerForCode(kCodeSuccess, platform::Value::Dictionary{{"ret", platform::Value("0")},
                                                                         {"data", platform::Value(data)}}));
}

void Cumulo_download_photo_GET::didWriteData(const std::shared_ptr<HeronRequest>&, int64_t bytesWritten,
                                             int64_t totalBytesWritten, int64_t expectedTotalBytes) {
    // Progress of the storage transfer is reported as the record's own, with nullptr where an API
    // object would stand.
    HRAPIRequest::didWriteData(nullptr, bytesWritten, totalBytesWritten, expectedTotalBytes);
}

// --- One-call records ------------------------------------------------------------------------

#define HR_DESCRIBE(Class, Parent, ...)                                                    \
    const HRRecordClass& Class::recordClass() {                                            \
        static const auto& recordClass = describe(#Class, Parent::recordClass(), __VA_ARGS__); \
        return recordClass;                                                                \
    }

// Each use defines one recordClass(). The parent's description is requested while the child's is
// being made, so parents exist first whatever the order of calls. The class name becomes the
// record name as text, so renaming a class changes that too. The property list is taken as
// variable arguments because its commas would otherwise split it into several macro arguments.
HR_DESCRIBE(Cumulo_get_photo_list_GET, Cumulo_BaseRequest, {{"param_offset"}, {"param_number"}})
HR_DESCRIBE(Cumulo_get_video_list_GET, Cumulo_get_photo_list_GET, {})
HR_DESCRIBE(Cumulo_get_music_list_GET, Cumulo_get_photo_list_GET, {})
HR_DESCRIBE(Cumulo_delete_photo_GET, Cumulo_BaseRequest, {{"param_file_id"}})
HR_DESCRIBE(Cumulo_delete_video_GET, Cumulo_delete_photo_GET, {})
HR_DESCRIBE(Cumulo_delete_music_GET, Cumulo_delete_photo_GET, {})
HR_DESCRIBE(Cumulo_check_record_GET, Cumulo_BaseRequest, {{"param_key"}})
HR_DESCRIBE(Cumulo_delete_record_GET, Cumulo_check_record_GET, {})
HR_DESCRIBE(Cumulo_get_record_GET, Cumulo_check_record_GET, {})
HR_DESCRIBE(Cumulo_create_record_POST, Cumulo_BaseRequest, {{"param_key"}, {"param_value"}})
HR_DESCRIBE(Cumulo_modify_record_POST, Cumulo_create_record_POST, {})
HR_DESCRIBE(Cumulo_query_all_record_GET, Cumulo_BaseRequest, {})

#undef HR_DESCRIBE

std::optional<platform::Data> Cumulo_create_record_POST::param_value() const {
    auto value = paramValue("param_value");
    // The pointer leads into the local value, so the bytes are copied out before returning. A
    // parameter of another type reads as none.
    const auto* bytes = value ? std::get_if<platform::Data>(&*value) : nullptr;
    return bytes ? std::optional<platform::Data>(*bytes) : std::nullopt;
}

void Cumulo_create_record_POST::setParam_value(const std::optional<platform::Data>& value) {
    // Writing uses the setter's name with its colon, reading the plain property name; both refer
    // to the same parameter. No value is passed on as an empty optional, not as empty data.
    setParamValue("setParam_value:", value ? std::optional<HeronParamValue>(*value) : std::nullopt);
}

}  // namespace otter
