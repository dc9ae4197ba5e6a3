/*
 * Builds share-report requests and runs each as a queued operation whose result goes back to the
 * caller on the main queue. The static entry checks its arguments, the list of blogs is flattened
 * into parallel lists plus an optional JSON body, and these become a URL and an operation. The
 * operation loads on its worker thread's run loop and reports through a weak delegate to the
 * object that queued it, which parses the bytes and dispatches the completion. Each operation
 * carries its own completion, so two running posts do not mix up their answers.
 */
#include "analytics/TallySocialAnalytics.h"

#include <cmath>
#include <utility>

#include "analytics/TLANJsonWriter.h"
#include "analytics/TLANSlotUDID.h"
#include "analytics/TallyHosts.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "platform/core/Clock.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/RunLoop.h"

namespace analytics {

namespace {

constexpr const char* kNoPlatformMessage = "TallySocialAnalytics: 请提供分享平台名称";
// Sent for every device as the second half of "deviceid", after the slot UDID, and logged under
// "mc".
constexpr const char* kSocialMac = "02:00:00:00:00:00";
// Sent as "version" in the query and written to the log; nothing else here depends on it.
constexpr const char* kSocialSdkVersion = "3.4.8";
constexpr double kSocialTimeout = 10.0;
// Nobody waits on a share count: the whole request may take this many
// seconds (by the replaceable clock, however slowly its reply trickles in),
// and its reply, a short JSON object, this many bytes; past either it fails.
constexpr double kSocialTotalTimeout = 30.0;
constexpr int64_t kSocialMaxReplySize = 16 * 1024;
// Each request ends by the connection's own time-outs; the wait is bounded
// beyond that in case the connection never reports.
constexpr double kSocialWaitLimit = 60.0;
// The state of an operation whose load finished.
constexpr int64_t kSocialStateFinished = 3;

// A value inside a query: everything but the unreserved characters is
// escaped, so an "&", "#", "=", "+" or "," inside a value cannot change the
// query's shape.
std::string queryComponent(const std::string& value) {
    // Built on the first call and reused; C++ makes this initialisation thread-safe. A pair such
    // as '-','-' is a range of one character.
    static const platform::CharacterSet allowed = platform::CharacterSet::fromRanges(
        {{'a', 'z'}, {'A', 'Z'}, {'0', '9'}, {'-', '-'}, {'.', '.'}, {'_', '_'}, {'~', '~'}});
    return platform::percentEncode(value, allowed);
}

// The values escaped one by one and joined with ",".
std::string joinedComponents(const std::vector<std::string>& values) {
    // Escaping has to come before joining, so that the separating commas stay literal while the
    // values cannot add any: "a&b" and "c" give "a%26b,c". An empty list gives the empty text,
    // after convertArrayToString has logged it.
    std::vector<std::string> escaped;
    escaped.reserve(values.size());
    for (const std::string& value : values) escaped.push_back(queryComponent(value));
    return TallySocialAnalytics::convertArrayToString(escaped).value_or("");
}

}  // namespace

// ---------------------------------------------------------------------------
// TallySocialBlog
// ---------------------------------------------------------------------------

TallySocialBlog::TallySocialBlog(std::optional<std::string> platformType, std::optional<std::string> blogId,
                                 std::optional<std::string> usid, std::optional<TLANJsonDictionary> param)
    : platformType(std::move(platformType)), blogId(std::move(blogId)), userId(std::move(usid)),
      param(std::move(param)) {
    // The qualification with this-> matters: the parameters have the members' names and have
    // already been moved from, so a bare platformType would test the emptied parameter instead of
    // the stored value.
    if (!this->platformType || this->platformType->empty()) TLANLogLineText(kNoPlatformMessage);
}

std::string TallySocialBlog::description() const {
    platform::Value::Dictionary dictionary;
    if (platformType) dictionary["platformType"] = platform::Value(*platformType);
    if (blogId) dictionary["blogId"] = platform::Value(*blogId);
    if (userId) dictionary["usid"] = platform::Value(*userId);
    if (param) {
        // A param that has no platform value is left out of the description rather than shown as
        // empty.
        if (auto value = TLANJsonValue(*param).platformValue()) dictionary["param"] = std::move(*value);
    }
    return platform::Value(std::move(dictionary)).description();
}

// ---------------------------------------------------------------------------
// TallySocialOperation
// ---------------------------------------------------------------------------

class TallySocialOperation::ConnectionDelegate : public platform::URLConnectionDelegate {
public:
    explicit ConnectionDelegate(TallySocialOperation& owner) : owner_(owner) {}

    void didReceiveResponse(const std::shared_ptr<platform::URLConnection>&,
                            const std::shared_ptr<const platform::URLResponse>& response) override {
        // For a response that is not HTTP the cast gives null and statusCode keeps its initial 0.
        if (auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(response)) {
            owner_.statusCode = http->statusCode();
        }
    }
    void didReceiveData(const std::shared_ptr<platform::URLConnection>&, const platform::Data& data) override {
        // The body may arrive in several pieces, so each is appended in order of arrival; ended
        // hands over the whole buffer.
        owner_.receivedData.insert(owner_.receivedData.end(), data.begin(), data.end());
    }
    // A completed load counts as finished whatever the HTTP status was: ended does not look at
    // statusCode, so the body of an error page is passed on like another reply.
    void connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>&) override {
        owner_.ended(std::nullopt);
    }
    void didFailWithError(const std::shared_ptr<platform::URLConnection>&, const platform::Error& error) override {
        owner_.ended(error);
    }

private:
    // The operation outlives its connection: it waits in startDoSomething
    // until the connection ends.
    TallySocialOperation& owner_;
};

TallySocialOperation::TallySocialOperation(std::string url, std::optional<platform::Data> postBody,
                                           std::weak_ptr<TallySocialOperateDelegate> delegate)
    : requestString(std::move(url)), postData(std::move(postBody)), delegate(std::move(delegate)) {}

TallySocialOperation::~TallySocialOperation() = default;

// Entry point for the queue's worker. It returns once the request has ended, so the worker stays
// occupied until then.
void TallySocialOperation::main() { startDoSomething(); }

// Turns true when the request has ended, by failure as well as by a finished load; it is the
// condition the run loop in startDoSomething waits for. To tell the two outcomes apart use state,
// which changes only for a finished load.
bool TallySocialOperation::success() const {
    std::lock_guard lock(mutex_);
    return success_;
}

int64_t TallySocialOperation::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Sets up the request, starts the connection and then turns this thread's run loop until ended has
// set success_. Everything that ends the request goes through ended, so the delegate hears of a
// malformed URL or a time-out in the same way as of a network error.
void TallySocialOperation::startDoSomething() {
    platform::URLRequest request(platform::URL::create(requestString),
                                 platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, kSocialTimeout);
    request.totalTimeoutInterval = kSocialTotalTimeout;
    request.maximumBodySize = kSocialMaxReplySize;
    // An empty body is treated like an absent one and gives a GET.
    if (postData && !postData->empty()) {
        request.HTTPMethod = "POST";
        request.setHTTPBody(postData);
    } else {
        request.HTTPMethod = "GET";
    }
    // Share counts are never kept; the process's cache is made to keep
    // nothing from here on.
    const std::shared_ptr<platform::URLCache> cache = platform::URLCache::sharedURLCache();
    cache->setMemoryCapacity(0);
    cache->setDiskCapacity(0);

    {
        std::lock_guard lock(mutex_);
        // Must be cleared before anything can call ended, which ignores a report while success_ is
        // true.
        success_ = false;
    }
    // Text that does not parse as a URL is reported at once, before a connection exists.
    if (!request.URL) {
        ended(platform::Error{platform::kURLErrorDomain, platform::URLError::BadURL, {}});
        return;
    }
    std::shared_ptr<platform::URLConnection> connection =
        platform::URLConnection::create(request, std::make_shared<ConnectionDelegate>(*this));
    if (!connection) return;
    {
        std::lock_guard lock(mutex_);
        connection_ = connection;
    }
    // The predicate takes the mutex through success, so the lock must not be held here. The
    // 60-second limit lies above the request's total limit of 30, so normally the connection's own
    // time-out comes first and this branch is not entered.
    if (!platform::RunLoop::current()->runUntil([this] { return success(); }, kSocialWaitLimit)) {
        // The connection never reported: end it so that nothing reaches this
        // operation after it is gone.
        connection->cancel();
        ended(platform::Error{platform::kURLErrorDomain, platform::URLError::TimedOut, {}});
    }
}

// Reports the outcome to the delegate, then marks the request as ended. A later call finds
// success_ set and returns, which keeps a late report from reaching the delegate again.
void TallySocialOperation::ended(std::optional<platform::Error> error) {
    {
        std::lock_guard lock(mutex_);
        if (success_) return;
    }
    // Called without the lock: the mutex is not recursive, so a delegate that asks the operation
    // for success or state would otherwise deadlock. During this call both still show the values
    // from before the end. If the delegate is gone, the result is dropped.
    if (auto target = delegate.lock()) {
        if (error) {
            target->TallyOperate_Finish(*this, std::nullopt, error);
        } else {
            target->TallyOperate_Finish(*this, receivedData, std::nullopt);
        }
    }
    if (error) {
        platform::URLCache::sharedURLCache()->removeAllCachedResponses();
    }
    std::lock_guard lock(mutex_);
    // A failure leaves the state at 0, while success_ below is set in both cases.
    if (!error) state_ = kSocialStateFinished;
    // Drops only the member's reference; startDoSomething still holds its local one while it
    // unwinds.
    connection_.reset();
    success_ = true;
}

// ---------------------------------------------------------------------------
// TallySocialAnalytics
// ---------------------------------------------------------------------------

TallySocialAnalytics::TallySocialAnalytics() : operationQueue(std::make_shared<platform::OperationQueue>()) {
    // Each operation blocks its worker, so a third post waits until one of the first two has
    // ended.
    operationQueue->setMaxConcurrentOperationCount(2);
}

// The object must be owned by a shared_ptr, because postPlatform passes weak_from_this as the
// delegate; for an unowned object that pointer would be empty and no completion would run.
std::shared_ptr<TallySocialAnalytics> TallySocialAnalytics::sharedInstance() {
    // Never destroyed: its queue's workers may still report while the process exits.
    static const auto& instance = *new std::shared_ptr<TallySocialAnalytics>(std::make_shared<TallySocialAnalytics>());
    return instance;
}

void TallySocialAnalytics::postBlogCounts(const std::vector<std::shared_ptr<TallySocialBlog>>& blogs,
                                          const std::optional<std::string>& appKey,
                                          const std::optional<std::string>& topic, TallySocialCompletion completion) {
    // On this return and the next one the completion is not called, so a caller cannot count on it
    // when the arguments are rejected.
    if (blogs.empty()) {
        TLANLogLineText(kNoPlatformMessage);
        return;
    }
    if (!appKey || appKey->empty()) {
        TLANLogLineText("TallySocialAnalytics: appKey 不能为空");
        return;
    }
    sharedInstance()->postBlogCountsAppKey(blogs, *appKey, topic, std::move(completion));
}

void TallySocialAnalytics::postBlogCountsAppKey(const std::vector<std::shared_ptr<TallySocialBlog>>& blogs,
                                                const std::string& appKey, const std::optional<std::string>& topic,
                                                TallySocialCompletion completion) {
    // The three lists run in parallel: position i in each belongs to the same blog. A missing
    // value is therefore stored as the empty text instead of being skipped; two blogs of which
    // only the first has user "u1" give "usid=u1,".
    std::vector<std::string> platforms;
    std::vector<std::string> users;
    std::vector<std::string> blogIds;
    TLANJsonDictionary params;
    for (const std::shared_ptr<TallySocialBlog>& blog : blogs) {
        if (!blog) {
            TLANLogLineText("TallySocialAnalytics: the element in blogs must be TallySocialBlog object!");
            // A null entry ends the collection; the blogs gathered before it are still posted.
            break;
        }
        platforms.push_back(blog->platformType.value_or(""));
        users.push_back(blog->userId.value_or(""));
        blogIds.push_back(blog->blogId.value_or(""));
        // A later share of the same platform replaces an earlier one.
        if (blog->param) params.setObject(TLANJsonValue(*blog->param), blog->platformType.value_or(""));
    }
    // Stays absent when no blog has a param or the writer gives no text, and the post then goes
    // out as a GET. Otherwise the JSON object is keyed by platform type, with entries only for the
    // blogs that have a param.
    std::optional<platform::Data> body;
    if (!params.empty()) {
        if (auto json = TLANJsonWriter().stringWithObject(TLANJsonValue(params))) {
            const std::string text = "data=" + *json;
            body = platform::Data(text.begin(), text.end());
        }
    }
    postPlatform(platforms, appKey, users, blogIds, topic, std::move(body), std::move(completion));
}

std::optional<std::string> TallySocialAnalytics::convertArrayToString(const std::vector<std::string>& array) {
    if (array.empty()) {
        TLANLogLineText("TallySocialAnalytics: you must pass a NSArray!");
        return std::nullopt;
    }
    std::string joined;
    for (size_t i = 0; i < array.size(); ++i) {
        // The separator precedes every element but the first, so "a" and "b" give "a,b", and two
        // empty texts give ",", which keeps the number of positions readable.
        if (i) joined += ",";
        joined += array[i];
    }
    return joined;
}

std::string TallySocialAnalytics::requestURL(const std::string& host, const std::vector<std::string>& platforms,
                                             const std::string& appKey, const std::vector<std::string>& users,
                                             const std::vector<std::string>& blogId,
                                             const std::optional<std::string>& topic, int64_t date) {
    std::string url = "http://" + host + "/share/api/" + queryComponent(appKey) + "/?";
    // The two ids are in the order that "idtype" names on the next line; changing one line means
    // changing the other.
    url += "deviceid=" + queryComponent(TLANSlotUDID::value()) + "," + kSocialMac;
    url += "&idtype=slotudid,mac";
    url += "&platform=" + joinedComponents(platforms);
    url += "&channel=3";
    url += std::string("&version=") + kSocialSdkVersion;
    url += "&usid=" + joinedComponents(users);
    // A single blog without an id leaves the parameter out. With two such blogs it is sent as
    // "blogid=,", since the positions must still match the platforms.
    if (!(blogId.size() == 1 && blogId.front().empty())) url += "&blogid=" + joinedComponents(blogId);
    // Only an absent topic is left out; an empty one is sent as "topic=".
    if (topic) url += "&topic=" + queryComponent(*topic);
    url += "&date=" + std::to_string(date);
    return url;
}

void TallySocialAnalytics::postPlatform(const std::vector<std::string>& platforms, const std::string& appKey,
                                        const std::vector<std::string>& users, const std::vector<std::string>& blogId,
                                        const std::optional<std::string>& topic,
                                        std::optional<platform::Data> paramData, TallySocialCompletion completion) {
    // Rounded down to whole seconds: 1700000000.9 becomes 1700000000. It is taken when the post is
    // made, so time spent waiting in the queue does not change the date sent.
    const int64_t date = int64_t(std::floor(platform::Clock::current()->now().timeIntervalSince1970()));
    const std::string url =
        requestURL(tallyHost(kTallyShareHostInfoKey), platforms, appKey, users, blogId, topic, date);
    if (TallyApp::sharedInstance()->logEnabled) {
        // The log shows the values before escaping, so its text can differ from the query that is
        // sent.
        platform::Value::Dictionary parameters{
            {"appKey", platform::Value(appKey)},
            {"deviceid", platform::Value(TLANSlotUDID::value())},
            {"mc", platform::Value(std::string(kSocialMac))},
            {"platform", platform::Value(convertArrayToString(platforms).value_or(""))},
            {"channel", platform::Value(std::string("3"))},
            {"version", platform::Value(std::string(kSocialSdkVersion))},
            {"usid", platform::Value(convertArrayToString(users).value_or(""))},
            {"blogid", platform::Value(convertArrayToString(blogId).value_or(""))},
            {"date", platform::Value(std::to_string(date))},
        };
        if (topic) parameters["topic"] = platform::Value(*topic);
        TLANLogLineText("(Social  Analytics) " + platform::Value(std::move(parameters)).description());
    }
    auto operation = std::make_shared<TallySocialOperation>(url, std::move(paramData), weak_from_this());
    // The post's own completion travels with its operation, so that each
    // answer reaches the caller that asked for it.
    operation->completion = completion;
    {
        std::lock_guard lock(mutex_);
        // Kept just for the completion accessor; the answer is delivered through the operation's
        // copy, which had to be made before this move.
        completion_ = std::move(completion);
    }
    // Comes last because a worker may start the operation at once, and its completion is read
    // without a lock.
    operationQueue->addOperation(operation);
}

// Returns a copy made under the lock, as another thread may be replacing the stored function in
// postPlatform.
TallySocialCompletion TallySocialAnalytics::completion() const {
    std::lock_guard lock(mutex_);
    return completion_;
}

// Runs on the operation's worker thread, so the JSON is parsed there and only the completion
// itself runs on the main queue. A reply that is not JSON gives the caller neither an answer nor
// an error.
void TallySocialAnalytics::TallyOperate_Finish(TallySocialOperation& operation, std::optional<platform::Data> data,
                                               std::optional<platform::Error> error) {
    // Handed out once: a second report of the same operation finds nothing.
    TallySocialCompletion completion = std::exchange(operation.completion, nullptr);
    std::optional<TLANJsonValue> answer;
    if (data) {
        // The view does not copy the bytes; data is this call's own parameter and outlives the
        // parsing.
        answer = TLANUtil::JSONValue(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    }
    // Empty when the caller passed no completion or when it was already handed out.
    if (!completion) return;
    platform::DispatchQueue::main()->async(
        [completion = std::move(completion), answer = std::move(answer), error = std::move(error)] {
            completion(answer, error);
        });
}

}  // namespace analytics
