// APIBase: one call of the Otter open API (or of another SDK endpoint that
// answers JSON). It adds the common query values to the caller's parameters
// ("format" = "json", the app id as "oauth_consumer_key", the token or the
// session key, and the SDK information entries), sends them with one
// HeronRequest, sends again after a failure while tries remain
// (needTriedCounts, at most 3), turns the answer into an APIResponse and
// hands it to the target through the selector, once.
//
// Every call takes a process-wide sequence number at construction (the
// first is 1001; the counter is atomic, so any thread may construct). Its
// owner files the call under the decimal text of `seq` and keeps it until
// the answer arrives or it cancels. Target and delegate are held weakly.
//
// Answers: a JSON object with at least one key gives retCode 0 and the
// object as jsonResponse; an empty object, or (once the tries are used up)
// an array or a body that is not JSON, gives retCode 1 and
// "服务器返回内容不正确"; a failure (transfer, or a body that parsed as an
// error) gives retCode 1 and the error's localized description. `message`
// holds the body as text; `seq` and `userData` are the call's.
//
// Main thread: the request runs on the run loop of the thread that sends.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/Common/HeronRequest.h"

namespace otter {

class APIBase;
class APIResponse;
class HeronOAuth;
class HRAPIRequest;

// The object that receives a call's answer through the call's selector.
class APIBaseTarget {
public:
    virtual ~APIBaseTarget() = default;
};

// The sign-in object as a call's target. A call asks it about incremental
// authorisation when the server answers that a permission is missing (ret
// 100030), and tells it to drop the call from its table when the call has
// no selector or the authorisation was refused.
class APIBaseSignInTarget : public APIBaseTarget {
public:
    // Whether to deliver the answer; `oauth` is none when a call asks.
    virtual bool heronNeedPerformIncrAuth(const std::shared_ptr<HeronOAuth>& oauth,
                                          const std::vector<std::string>& permissions) = 0;
    virtual void deleteAPIRequestBySeq(const std::string& key) = 0;
};

// Progress of a call's request; both callbacks optional.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class APIBaseDelegate {
public:
    virtual ~APIBaseDelegate() = default;
    virtual void didSendBodyData(const std::shared_ptr<APIBase>& apiBase, int64_t bytesWritten,
                                 int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) {}
    virtual bool respondsToDidSendBodyData() const { return false; }
    virtual void didWriteData(const std::shared_ptr<APIBase>& apiBase, int64_t bytesWritten,
                              int64_t totalBytesWritten, int64_t expectedTotalBytes) {}
    virtual bool respondsToDidWriteData() const { return false; }
};
#pragma GCC diagnostic pop

// What a parameter record answers as the receiver of a call's answer and
// progress (all required).
class APIBaseCallback {
public:
    virtual ~APIBaseCallback() = default;
    virtual void didResponse(const std::shared_ptr<APIBase>& apiBase, const std::shared_ptr<APIResponse>& response) = 0;
    virtual void didSendBodyData(const std::shared_ptr<APIBase>& apiBase, int64_t bytesWritten,
                                 int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) = 0;
    virtual void didWriteData(const std::shared_ptr<APIBase>& apiBase, int64_t bytesWritten,
                              int64_t totalBytesWritten, int64_t expectedTotalBytes) = 0;
};

class APIBase : public HeronRequestDelegate, public std::enable_shared_from_this<APIBase> {
public:
    // The target's operation that takes the answer.
    using Selector = std::function<void(APIBaseTarget& target, const std::shared_ptr<APIResponse>& response)>;
    // A selector calling `method` of a target of class T (a target of
    // another class is not called).
    template <class T>
    static Selector makeSelector(void (T::*method)(const std::shared_ptr<APIResponse>&)) {
        return [method](APIBaseTarget& target, const std::shared_ptr<APIResponse>& response) {
            if (auto* typed = dynamic_cast<T*>(&target)) (typed->*method)(response);
        };
    }

    // A call with the next sequence number, one try allowed and none made.
    static std::shared_ptr<APIBase> create(const std::shared_ptr<APIBaseTarget>& target, Selector selector,
                                           const std::string& httpMethod, std::any userData);
    // The same with a progress delegate.
    static std::shared_ptr<APIBase> create(const std::shared_ptr<APIBaseTarget>& target, Selector selector,
                                           const std::string& httpMethod,
                                           const std::shared_ptr<APIBaseDelegate>& delegate, std::any userData);

    // Atomically the next number of the process-wide counter (first 1001).
    static int32_t getApiBaseSeq();

    // Sends `params` to `url` in the token form: "access_token" and "openid"
    // when given. The parameters are changed in place: a "userData" entry
    // is taken out into userData; the SDK information entries, "format" and
    // the given keys are added. Returns the request now sending.
    std::shared_ptr<HeronRequest> openUrl(const std::string& url, const std::optional<std::string>& token,
                                          const std::optional<std::string>& openid,
                                          const std::optional<std::string>& appid, HeronParams& params);
    // The same in the session-key form: "skey" and "uin" when given (they
    // also make the request's Cookie header).
    std::shared_ptr<HeronRequest> openUrlBySkey(const std::string& url, const std::optional<std::string>& skey,
                                                const std::optional<std::string>& uin,
                                                const std::optional<std::string>& appid, HeronParams& params);

    // Stops the request: no answer follows. Detaches the parameter record.
    void cancel();

    // The last path component of an API URL, trimmed of "/" and white space
    // ("user/get_simple_userinfo" gives "get_simple_userinfo"); none for an
    // empty text or one without "/".
    static std::optional<std::string> parsePermissionFromURL(const std::string& url);

    int32_t needTriedCounts() const { return needTriedCounts_; }
    // Stores the value, at most 3.
    void setNeedTriedCounts(int32_t counts);

    const std::shared_ptr<HeronRequest>& request() const { return request_; }

    std::string httpMethod;
    std::weak_ptr<APIBaseTarget> target;
    // May be empty: the answer then goes nowhere.
    Selector selector;
    int32_t seq = 0;
    std::weak_ptr<APIBaseDelegate> delegate;
    // Copied into every answer of this call.
    std::any userData;
    // The parameter record this call carries; attached by its sender.
    std::shared_ptr<HRAPIRequest> cgiRequest;
    // The sends made so far.
    int32_t hasTriedCounts = 0;
    // Kept for the caller; nothing reads it.
    bool allowProgress = false;

    // HeronRequestDelegate.
    void didSendBodyData(const std::shared_ptr<HeronRequest>& request, int64_t bytesWritten, int64_t totalBytesWritten,
                         int64_t totalBytesExpectedToWrite) override;
    bool respondsToDidSendBodyData() const override { return true; }
    void didWriteData(const std::shared_ptr<HeronRequest>& request, int64_t bytesWritten, int64_t totalBytesWritten,
                      int64_t expectedTotalBytes) override;
    bool respondsToDidWriteData() const override { return true; }
    void didFailWithError(const std::shared_ptr<HeronRequest>& request, const platform::Error& error) override;
    bool respondsToDidFailWithError() const override { return true; }
    void didReceiveResponse(const std::shared_ptr<HeronRequest>&,
                            const std::shared_ptr<const platform::URLResponse>&) override {}
    bool respondsToDidReceiveResponse() const override { return true; }
    void didLoad(const std::shared_ptr<HeronRequest>& request, const std::optional<platform::Value>& result,
                 const platform::Data& dat) override;
    bool respondsToDidLoad() const override { return true; }

    struct Private {
        explicit Private() = default;
    };
    APIBase(Private, const std::shared_ptr<APIBaseTarget>& target, Selector selector, const std::string& httpMethod,
            const std::shared_ptr<APIBaseDelegate>& delegate, std::any userData);
    ~APIBase() override;
    APIBase(const APIBase&) = delete;
    APIBase& operator=(const APIBase&) = delete;

private:
    std::shared_ptr<HeronRequest> send(const std::string& url, const std::optional<std::string>& appid,
                                       HeronParams& params, const char* firstKey,
                                       const std::optional<std::string>& firstValue, const char* secondKey,
                                       const std::optional<std::string>& secondValue);
    // Sends the current request again when tries remain; whether it did.
    bool retry();
    std::shared_ptr<APIResponse> newResponse() const;
    void deliver(const std::shared_ptr<APIResponse>& response);
    // Detaching the parameter record: on a send or cancel the record is
    // reset (a loading record returns to idle) and let go; on destruction it
    // forgets its request key and sign-in object and is let go.
    void resetParameterRecord();
    void releaseParameterRecord();

    std::shared_ptr<HeronRequest> request_;
    int32_t needTriedCounts_ = 1;
};

}  // namespace otter
