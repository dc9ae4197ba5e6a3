// HRAPIRequest: a parameter record of one open-API call. The record is a
// parameter dictionary (its entries are the request's parameters) that also
// carries the call's URL and method, its progress state, the caller's own
// object, the callback that receives the answer, and the answer.
//
// The sign-in object sends a record (HeronOAuth::sendAPIRequest): it moves
// the record from idle to loading with tryLoad(), sends a call object with a
// copy of the entries, and gives the record the call's key, itself and the
// callback; the call's answer comes back through didResponse().
//
// State changes are atomic compare-and-swaps, so a cancel racing a delivery
// leaves exactly one outcome: 0 idle -> 1 loading (tryLoad) -> 3 answered
// (didResponse) or 2 cancelled (cancel, from idle or loading). Answered and
// cancelled are final. Everything else runs on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HeronOpenApi_IOS/Common/APIBase.h"
#include "HeronOpenApi_IOS/Common/HeronRequest.h"

namespace otter {

class APIResponse;
class HeronOAuth;
class HRAPIRequest;

// The receiver of a record's answer. Optional: the record asks the
// responds...() query before the call.
class HRAPIRequestDelegate {
public:
    virtual ~HRAPIRequestDelegate() = default;

    // The final answer of the record's call.
    virtual void didResponse(const std::shared_ptr<HRAPIRequest>& cgiRequest,
                             const std::shared_ptr<APIResponse>& response) {
        (void)cgiRequest, (void)response;
    }
    virtual bool respondsToDidResponse() const { return false; }
};

class HRAPIRequest : public APIBaseCallback, public std::enable_shared_from_this<HRAPIRequest> {
public:
    enum State : int32_t { kIdle = 0, kLoading = 1, kCancelled = 2, kAnswered = 3 };

    // An idle record for `url` and `method` with no entries. Make records
    // with std::make_shared: the answer reaches the callback with the record's
    // shared pointer.
    HRAPIRequest(const std::optional<std::string>& url, const std::optional<std::string>& method);
    HRAPIRequest(const HRAPIRequest&) = delete;
    HRAPIRequest& operator=(const HRAPIRequest&) = delete;

    int32_t state() const { return state_.load(); }
    const std::optional<std::string>& apiURL() const { return apiURL_; }
    const std::optional<std::string>& method() const { return method_; }

    // The entries: the request's parameters.
    HeronParams params;
    void setObject(const std::string& key, HeronParamValue value) { params[key] = std::move(value); }
    void removeObjectForKey(const std::string& key) { params.erase(key); }
    size_t count() const { return params.size(); }

    // The caller's object, handed back in the answer's userData; also the
    // entry "userData" (removed for none), which the call object takes out
    // again before sending.
    const std::shared_ptr<void>& paramUserData() const { return paramUserData_; }
    void setParamUserData(const std::shared_ptr<void>& userData);

    // The key under which the sign-in object files the call.
    std::optional<std::string> requestKey;
    // The sign-in object that sent the record, and the receiver of its answer;
    // neither is owned.
    std::weak_ptr<HeronOAuth> heronOAuth;
    std::weak_ptr<HRAPIRequestDelegate> callback;
    void setRequestKey(const std::optional<std::string>& key) { requestKey = key; }
    void setHeronOAuth(const std::shared_ptr<HeronOAuth>& oauth) { heronOAuth = oauth; }
    void setCallback(const std::shared_ptr<HRAPIRequestDelegate>& receiver) { callback = receiver; }

    // The last answer received.
    const std::shared_ptr<APIResponse>& response() const { return response_; }

    // Idle -> loading: true; any other state: false, nothing changes.
    bool tryLoad();
    // Idle or loading -> cancelled; only then the sign-in object (when both it
    // and the key are set) cancels and drops the call, and the record is
    // reset. An answered or cancelled record is left alone.
    void cancel();
    // Clears the sign-in object, the key and the callback.
    void reset();
    // Stores an answer without changing the state or telling the callback.
    // A second answer keeps the first one's JSON under its "jsonResponse".
    void responseProcess(const std::shared_ptr<APIResponse>& response);

    // APIBaseCallback: stores the answer; when the record moves from loading
    // to answered, the callback gets it. Progress is not passed on.
    void didResponse(const std::shared_ptr<APIBase>& apiBase, const std::shared_ptr<APIResponse>& response) override;
    void didSendBodyData(const std::shared_ptr<APIBase>&, int64_t, int64_t, int64_t) override {}
    void didWriteData(const std::shared_ptr<APIBase>&, int64_t, int64_t, int64_t) override {}

private:
    std::atomic<int32_t> state_{kIdle};
    std::optional<std::string> apiURL_;
    std::optional<std::string> method_;
    std::shared_ptr<void> paramUserData_;
    std::shared_ptr<APIResponse> response_;
};

}  // namespace otter
