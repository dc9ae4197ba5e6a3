// Share counts: tells the share-statistics endpoint ("/share/api/<app key>/"
// on the host of kTallyShareHostInfoKey) that the user shared something to
// one or more platforms, with the post and user ids on each and an optional
// topic, and hands the server's JSON answer to the caller's completion.
//
// Each post runs as a TallySocialOperation on the singleton's queue (two at a
// time), blocking its worker thread in that thread's run loop until the
// connection ends (10-second time-out). Every post keeps its own completion:
// it is called once, on the main queue, with that post's answer (absent when
// the reply is not JSON) or the transport error. Platform names, user ids,
// post ids and the topic are percent-escaped as query components; the commas
// between the values of a list stay as they are.
//
// A post sets the process-wide URL cache's capacities to 0 (they stay so) and
// empties that cache when the request fails. Bad arguments are logged and
// nothing is sent; no failure reaches the caller otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/TLANJsonValue.h"
#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/threads/OperationQueue.h"

namespace platform {
class URLConnection;
}

namespace analytics {

// One shared post.
class TallySocialBlog {
public:
    // An absent or empty platform type is logged; the object is made anyway.
    TallySocialBlog(std::optional<std::string> platformType, std::optional<std::string> blogId,
                    std::optional<std::string> usid, std::optional<TLANJsonDictionary> param);

    std::optional<std::string> platformType;  // the platform's name; required
    std::optional<std::string> blogId;        // the post's id there
    std::optional<std::string> userId;        // the user's id there
    std::optional<TLANJsonDictionary> param;  // extra values for that platform

    // A dictionary's description with "platformType", "blogId", "usid" and
    // "param", each only when set.
    std::string description() const;
};

class TallySocialOperation;

class TallySocialOperateDelegate {
public:
    virtual ~TallySocialOperateDelegate() = default;
    // Called once when the request ends: the received data and no error, or
    // no data and the error. On the operation's worker thread.
    virtual void TallyOperate_Finish(TallySocialOperation& operation, std::optional<platform::Data> data,
                                     std::optional<platform::Error> error) = 0;
};

// The answer (absent when the reply was not JSON) and the transport error.
using TallySocialCompletion =
    std::function<void(std::optional<TLANJsonValue> response, std::optional<platform::Error> error)>;

// One request: GET without a body, POST with one.
class TallySocialOperation : public platform::Operation {
public:
    TallySocialOperation(std::string url, std::optional<platform::Data> postBody,
                         std::weak_ptr<TallySocialOperateDelegate> delegate);
    ~TallySocialOperation() override;

    std::string requestString;
    std::optional<platform::Data> postData;
    platform::Data receivedData;
    std::weak_ptr<TallySocialOperateDelegate> delegate;
    int64_t statusCode = 0;
    int64_t tag = 0;  // for the caller; the SDK does not read it
    // The completion of the post this request belongs to; handed out once.
    TallySocialCompletion completion;

    void main() override;
    // Runs the request on the calling thread's run loop until it ends.
    void startDoSomething();

    bool success() const;
    int64_t state() const;

private:
    class ConnectionDelegate;
    void ended(std::optional<platform::Error> error);

    mutable std::mutex mutex_;
    std::shared_ptr<platform::URLConnection> connection_;
    bool success_ = false;
    int64_t state_ = 0;
};

class TallySocialAnalytics : public TallySocialOperateDelegate,
                             public std::enable_shared_from_this<TallySocialAnalytics> {
public:
    static std::shared_ptr<TallySocialAnalytics> sharedInstance();

    // Checks the arguments (a list and an app key, neither empty; otherwise
    // logs and sends nothing) and posts through the singleton.
    static void postBlogCounts(const std::vector<std::shared_ptr<TallySocialBlog>>& blogs,
                               const std::optional<std::string>& appKey, const std::optional<std::string>& topic,
                               TallySocialCompletion completion);

    // Collects the platform types, user ids, post ids and the body from the
    // list in order, then posts.
    void postBlogCountsAppKey(const std::vector<std::shared_ptr<TallySocialBlog>>& blogs, const std::string& appKey,
                              const std::optional<std::string>& topic, TallySocialCompletion completion);
    void postPlatform(const std::vector<std::string>& platforms, const std::string& appKey,
                      const std::vector<std::string>& users, const std::vector<std::string>& blogId,
                      const std::optional<std::string>& topic, std::optional<platform::Data> paramData,
                      TallySocialCompletion completion);

    // The request URL of a post, the date given in seconds since 1970.
    static std::string requestURL(const std::string& host, const std::vector<std::string>& platforms,
                                  const std::string& appKey, const std::vector<std::string>& users,
                                  const std::vector<std::string>& blogId, const std::optional<std::string>& topic,
                                  int64_t date);
    // The texts joined with ","; absent (and logged) for an empty list.
    static std::optional<std::string> convertArrayToString(const std::vector<std::string>& array);

    void TallyOperate_Finish(TallySocialOperation& operation, std::optional<platform::Data> data,
                             std::optional<platform::Error> error) override;

    // The completion of the most recent post.
    TallySocialCompletion completion() const;

    std::shared_ptr<platform::OperationQueue> operationQueue;

    TallySocialAnalytics();

private:
    mutable std::mutex mutex_;
    TallySocialCompletion completion_;
};

}  // namespace analytics
