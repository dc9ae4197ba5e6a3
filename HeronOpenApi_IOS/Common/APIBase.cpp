/*
 * Runs one open-API call from sending to its answer. openUrl and openUrlBySkey differ in the names
 * of their two credential entries and share send(), which completes the caller's parameters,
 * starts a HeronRequest with this object as its delegate and counts the try. The request reports
 * back through didLoad or didFailWithError, which may send it again through retry() and otherwise
 * hand an APIResponse to the selector on the weakly held target. cgiRequest ties the call to a
 * parameter record; it is let go when the call is sent, cancelled or destroyed.
 */
#include "HeronOpenApi_IOS/Common/APIBase.h"

#include "HeronOpenApi_IOS/CGIParamsWrap.h"

#include <atomic>
#include <type_traits>
#include <utility>
#include <variant>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/Common/HrApiTool.h"
#include "platform/core/Text.h"
#include "platform/core/TextConversion.h"

namespace otter {

namespace {

constexpr int32_t kMostTries = 3;
// The server's "ret" when the token lacks the API's permission.
constexpr double kRetNeedsPermission = 100030;
constexpr const char* kBadAnswerMessage = "服务器返回内容不正确";

// The process-wide call counter; the first call gets 1001.
std::atomic<int32_t> apiBaseSeqCounter{1000};

// UTF-8 comes first because its strict form rejects most GB18030 text, while the reverse order
// could turn valid UTF-8 into wrong characters. Bytes that fit neither give nullopt.
std::optional<std::string> bodyText(const platform::Data& data) {
    if (auto text = platform::decodeText(data, platform::StringEncoding::UTF8)) return text;
    return platform::decodeText(data, platform::StringEncoding::GB18030);
}

std::any anyOf(HeronParamValue&& value) {
    return std::visit([](auto&& held) -> std::any {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::any>)
            return std::move(held);
        else
            return std::any(std::move(held));
    }, std::move(value));
}

}  // namespace

std::shared_ptr<APIBase> APIBase::create(const std::shared_ptr<APIBaseTarget>& target, Selector selector,
                                         const std::string& httpMethod, std::any userData) {
    return create(target, std::move(selector), httpMethod, nullptr, std::move(userData));
}

// The object has to live in a shared_ptr, since send() and the answer handlers call
// shared_from_this().
std::shared_ptr<APIBase> APIBase::create(const std::shared_ptr<APIBaseTarget>& target, Selector selector,
                                         const std::string& httpMethod,
                                         const std::shared_ptr<APIBaseDelegate>& delegate, std::any userData) {
    return std::make_shared<APIBase>(Private(), target, std::move(selector), httpMethod, delegate,
                                     std::move(userData));
}

APIBase::APIBase(Private, const std::shared_ptr<APIBaseTarget>& target, Selector selector,
                 const std::string& httpMethod, const std::shared_ptr<APIBaseDelegate>& delegate, std::any userData)
    : httpMethod(httpMethod),
      target(target),
      selector(std::move(selector)),
      seq(getApiBaseSeq()),
      delegate(delegate),
      userData(std::move(userData)) {}

APIBase::~APIBase() {
    // A transfer still running ends unheard.
    if (request_) request_->setDelegate(nullptr);
    releaseParameterRecord();
}

int32_t APIBase::getApiBaseSeq() { return apiBaseSeqCounter.fetch_add(1) + 1; }

// Limits the upper end alone: 5 becomes 3, while 1, 0 or a negative count leaves retry() nothing
// to do after the first send.
void APIBase::setNeedTriedCounts(int32_t counts) { needTriedCounts_ = counts > kMostTries ? kMostTries : counts; }

std::shared_ptr<HeronRequest> APIBase::openUrl(const std::string& url, const std::optional<std::string>& token,
                                               const std::optional<std::string>& openid,
                                               const std::optional<std::string>& appid, HeronParams& params) {
    return send(url, appid, params, "access_token", token, "openid", openid);
}

std::shared_ptr<HeronRequest> APIBase::openUrlBySkey(const std::string& url, const std::optional<std::string>& skey,
                                                     const std::optional<std::string>& uin,
                                                     const std::optional<std::string>& appid, HeronParams& params) {
    return send(url, appid, params, "skey", skey, "uin", uin);
}

// Changes the caller's map in place. Later writes win: the SDK's entries replace the caller's, and
// the fixed keys replace both. An absent optional leaves whatever the map already holds under its
// key.
std::shared_ptr<HeronRequest> APIBase::send(const std::string& url, const std::optional<std::string>& appid,
                                            HeronParams& params, const char* firstKey,
                                            const std::optional<std::string>& firstValue, const char* secondKey,
                                            const std::optional<std::string>& secondValue) {
    // Taken out before the request is built, as it is the caller's object and not a parameter to
    // transmit; it replaces the userData given to create().
    if (auto entry = params.find("userData"); entry != params.end()) {
        userData = anyOf(std::move(entry->second));
        params.erase(entry);
    }
    for (const auto& [key, value] : HrApiTool::SDKInfo()) params[key] = value.stringValue();
    params["format"] = std::string("json");
    if (appid) params["oauth_consumer_key"] = *appid;
    if (firstValue) params[firstKey] = *firstValue;
    if (secondValue) params[secondKey] = *secondValue;

    // Lets go of a record attached before this send, so the record of this send has to be put in
    // cgiRequest after the call returns.
    resetParameterRecord();

    // A request left from an earlier send goes unheard.
    if (auto earlier = std::exchange(request_, nullptr)) {
        earlier->setDelegate(nullptr);
        earlier->cancel();
    }
    request_ = HeronRequest::getRequestWithParams(params, httpMethod, shared_from_this(), url);
    request_->connect();
    ++hasTriedCounts;
    return request_;
}

void APIBase::cancel() {
    if (request_) request_->cancel();
    resetParameterRecord();
}

// Gives the last path component: "/user/get_info/" is trimmed to "user/get_info" and yields
// "get_info". Text with no slash left after trimming, such as "get_info/", gives nullopt.
std::optional<std::string> APIBase::parsePermissionFromURL(const std::string& url) {
    static const auto& trimmed = *new platform::CharacterSet(
        platform::CharacterSet::whitespaceAndNewlines().addingCharacters("/"));
    const std::string text = platform::trim(url, trimmed);
    if (text.empty()) return std::nullopt;
    const auto slash = text.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return text.substr(slash + 1);
}

// The first send is counted too: with a limit of 3, a call sent once may go out twice more, and
// the third failure gets false and is delivered.
bool APIBase::retry() {
    if (!request_ || hasTriedCounts >= needTriedCounts_) return false;
    // The same request again, its parameters serialised afresh.
    request_->connect();
    ++hasTriedCounts;
    return true;
}

std::shared_ptr<APIResponse> APIBase::newResponse() const {
    auto response = std::make_shared<APIResponse>();
    response->seq = seq;
    response->userData = userData;
    return response;
}

void APIBase::didSendBodyData(const std::shared_ptr<HeronRequest>&, int64_t bytesWritten, int64_t totalBytesWritten,
                              int64_t totalBytesExpectedToWrite) {
    if (auto progress = delegate.lock(); progress && progress->respondsToDidSendBodyData())
        progress->didSendBodyData(shared_from_this(), bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
}

void APIBase::didWriteData(const std::shared_ptr<HeronRequest>&, int64_t bytesWritten, int64_t totalBytesWritten,
                           int64_t expectedTotalBytes) {
    if (auto progress = delegate.lock(); progress && progress->respondsToDidWriteData())
        progress->didWriteData(shared_from_this(), bytesWritten, totalBytesWritten, expectedTotalBytes);
}

void APIBase::didFailWithError(const std::shared_ptr<HeronRequest>&, const platform::Error& error) {
    auto self = shared_from_this();  // the owner may drop the call while it delivers
    // A retry leaves the receiver untold; it hears of the failure once the tries are used up.
    if (retry()) return;
    auto response = newResponse();
    response->retCode = 1;
    response->errorMsg = error.localizedDescription();
    if (selector)
        if (auto receiver = target.lock()) selector(*receiver, response);
}

void APIBase::didLoad(const std::shared_ptr<HeronRequest>& request, const std::optional<platform::Value>& result,
                      const platform::Data& dat) {
    auto self = shared_from_this();  // the owner may drop the call while it delivers
    auto response = newResponse();
    response->message = bodyText(dat);
    const platform::Value::Dictionary* answer = result ? result->asDictionary() : nullptr;
    if (answer && !answer->empty()) {
        // retCode 0 says that a non-empty dictionary arrived, not that the API succeeded:
        // {"ret":100030} gets 0 as well.
        response->retCode = 0;
        response->jsonResponse = *answer;
    } else if (answer) {
        response->retCode = 1;
        response->errorMsg = std::string(kBadAnswerMessage);
    } else {
        if (retry()) return;
        response->retCode = 1;
        response->errorMsg = std::string(kBadAnswerMessage);
    }

    auto receiver = target.lock();
    auto signIn = std::dynamic_pointer_cast<APIBaseSignInTarget>(receiver);
    if (signIn && answer) {
        const platform::Value* ret = result->find("ret");
        auto permission = parsePermissionFromURL(request ? request->url : std::string());
        // The sign-in object is asked last, once ret, its type and the permission name have
        // passed. Its false drops the call here and the selector hears nothing; true lets the
        // answer go on.
        if (ret && ret->isNumber() && ret->doubleValue() == kRetNeedsPermission && permission && !permission->empty() &&
            !signIn->heronNeedPerformIncrAuth(nullptr, {*permission})) {
            signIn->deleteAPIRequestBySeq(std::to_string(seq));
            return;
        }
    }
    if (selector) {
        if (receiver) selector(*receiver, response);
        return;
    }
    // Without a selector nobody takes the answer, so the sign-in object is told to drop the call,
    // named by its number as text such as "1001".
    if (signIn) signIn->deleteAPIRequestBySeq(std::to_string(seq));
}

void APIBase::resetParameterRecord() {
    if (auto record = std::exchange(cgiRequest, nullptr)) record->reset();
}

// Unlike resetParameterRecord this keeps the record's callback. Without the key and the sign-in
// object, a later cancel() of the record no longer reaches for the ended call.
void APIBase::releaseParameterRecord() {
    if (auto record = std::exchange(cgiRequest, nullptr)) {
        record->setRequestKey(std::nullopt);
        record->setHeronOAuth(nullptr);
    }
}

}  // namespace otter
