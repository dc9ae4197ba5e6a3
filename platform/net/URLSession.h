// URL sessions: a configuration shared by many tasks (data, upload and
// download), a delegate and the operation queue the delegate hears on.
//
// - A session holds its delegate until it is invalidated (after its last
//   task when finishTasksAndInvalidate was called, or at once with
//   invalidateAndCancel); the delegate's didBecomeInvalidWithError is then
//   its last call. The shared session has no delegate and is never invalidated.
// - Delegate calls and completion handlers run on the delegate queue (a
//   serial queue of the session's own when none is given), one at a time and
//   in order, also when the queue given runs several operations at once.
// - A task is made suspended; resume() starts it. Tasks made with a
//   completion handler give their outcome to the handler: the delegate then
//   hears of redirects and challenges only. Other tasks tell the delegate
//   everything: response (with a disposition), data, progress, completion.
// - Loads consult the configuration's URL cache as URLCache.h describes, and
//   use its cookie store when HTTPShouldSetCookies.
// - Server trust: TLS challenges go to the session-level didReceiveChallenge
//   when the delegate answers it, else to the task-level one, else default
//   handling (the system's authorities and the host). Cancelling the
//   challenge fails the task with Cancelled (-999), rejecting it or an
//   untrusted chain under default handling with ServerCertificateUntrusted.
// - Download tasks write the body to a temporary file in the sandbox's tmp
//   folder, hand its URL to didFinishDownloadingToURL (or the completion
//   handler) and remove the file when that returns.
// - A data task whose delegate answers the response with BecomeDownload ends
//   there without a completion of its own: a download task (a new identifier,
//   the same requests and response) takes over the load, the delegate hears
//   didBecomeDownloadTask, and the body goes to a file as for any download.
//   Upload tasks go on as data tasks (BecomeDownload is taken as Allow).
// - Resume data: a download cancelled by cancelByProducingResumeData keeps its
//   partial file and hands over a binary property list of our own (URL,
//   header fields, file, length, validator). downloadTaskWithResumeData
//   continues it with "Range: bytes=<length>-" (and "If-Range" with the first
//   response's strong ETag or Last-Modified): a 206 answer from that offset is
//   appended to the file, any other answer starts the file afresh. Either way
//   the delegate first hears didResumeAtOffset with the offset kept (0 when
//   starting afresh) and the expected total.
// - Background configurations keep their identifier and otherwise behave as
//   the default configuration: tasks run while the process runs, and
//   URLSessionDidFinishEventsForBackgroundURLSession is never called.
//
// Resume and suspend hooks: every task's resume() and suspend() pass through
// a process-wide hook when one is installed (setResumeHook / setSuspendHook).
// The hook gets the task and the original implementation, and decides when
// to run it, the way an exchanged method wraps the one it replaced: a layer
// that must announce state changes reads task.state(), calls the original,
// and announces. Installing returns the previous hook, which a new hook may
// call in place of the original to chain.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/KeyedArchive.h"
#include "platform/net/HTTPCookieStorage.h"
#include "platform/net/URLAuthenticationChallenge.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace platform {

class InputStream;
class OperationQueue;
class URLSession;
class URLSessionDataTask;
class URLSessionDownloadTask;
class URL;

namespace detail {
class Transfer;
class OrderedDelivery;
class SessionTaskClient;
class TrustApprovals;
}  // namespace detail

enum class URLSessionTaskState : int64_t { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };
enum class URLSessionResponseDisposition : int64_t { Cancel = 0, Allow = 1, BecomeDownload = 2 };
inline constexpr int64_t kURLSessionTransferSizeUnknown = -1;

// Archivable (secure coding, class name "URLSessionConfiguration"): the
// settings under their property names; of the URL cache and the cookie store
// only whether they are the shared ones: a decoded configuration uses the
// shared ones then, else a memory cache of the same capacities and an empty
// store of its own.
class URLSessionConfiguration : public Coding {
public:
    // The shared URL cache (as it is now) and the shared cookie store.
    static URLSessionConfiguration defaultSessionConfiguration();
    // A memory cache and a cookie store of the session's own.
    static URLSessionConfiguration ephemeralSessionConfiguration();
    // The default configuration under an identifier (see above).
    static URLSessionConfiguration backgroundSessionConfigurationWithIdentifier(std::string identifier);

    std::optional<std::string> identifier;
    URLRequestCachePolicy requestCachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
    // Idle time-out of requests whose own interval is the default (60 s).
    double timeoutIntervalForRequest = 60;
    // Limit of a whole task from its first resume, by the replaceable clock,
    // whatever the task does meanwhile (suspended, waiting for the delegate,
    // taking bytes); the shorter of this and the request's
    // totalTimeoutInterval holds. Past it the task fails with TimedOut.
    double timeoutIntervalForResource = 7 * 24 * 3600;
    bool allowsCellularAccess = true;
    // Added to every request that doesn't set the field itself.
    HTTPHeaderFields HTTPAdditionalHeaders;
    bool HTTPShouldSetCookies = true;
    bool HTTPShouldUsePipelining = false;
    // Transfers of this session to one host at a time.
    int64_t HTTPMaximumConnectionsPerHost = 4;
    std::shared_ptr<platform::HTTPCookieStorage> HTTPCookieStorage;
    std::shared_ptr<platform::URLCache> URLCache;

    void encodeWithCoder(KeyedArchiver& coder) const override;
    static std::shared_ptr<URLSessionConfiguration> createWithCoder(KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
};

class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
public:
    // Wraps resume() or suspend(): gets the task and the original implementation.
    using MethodHook = std::function<void(URLSessionTask& task, const std::function<void()>& original)>;
    static MethodHook setResumeHook(MethodHook hook);
    static MethodHook setSuspendHook(MethodHook hook);

    virtual ~URLSessionTask();
    URLSessionTask(const URLSessionTask&) = delete;
    URLSessionTask& operator=(const URLSessionTask&) = delete;

    // Starts or continues the task.
    virtual void resume();
    // Holds a running task: no bytes move and no time-outs run until resumed.
    virtual void suspend();
    // Ends the task with a Cancelled error (its completion still comes).
    virtual void cancel();

    uint64_t taskIdentifier() const { return identifier_; }
    const URLRequest& originalRequest() const { return original_; }
    URLRequest currentRequest() const;
    std::shared_ptr<const URLResponse> response() const;
    std::optional<Error> error() const;
    URLSessionTaskState state() const { return state_.load(); }
    std::string taskDescription() const;
    void setTaskDescription(std::string description);
    float priority = 0.5f;

    int64_t countOfBytesReceived() const { return received_.load(); }
    int64_t countOfBytesSent() const { return sent_.load(); }
    int64_t countOfBytesExpectedToSend() const { return expectedToSend_.load(); }
    int64_t countOfBytesExpectedToReceive() const { return expectedToReceive_.load(); }

    enum class Kind { Data, Upload, Download };
    Kind kind() const { return kind_; }

protected:
    URLSessionTask(Kind kind, std::shared_ptr<URLSession> session, uint64_t identifier, URLRequest request);

private:
    friend class URLSession;
    friend class URLSessionDownloadTask;
    friend class detail::SessionTaskClient;
    void resumeImplementation();
    void suspendImplementation();
    void startLoad();
    void load(URLRequest request);
    void loadNow(const URLRequest& request);
    void completeWithoutTransfer(std::optional<Error> error, std::shared_ptr<CachedURLResponse> cached);

    const Kind kind_;
    const uint64_t identifier_;
    const URLRequest original_;
    mutable std::mutex mutex_;
    std::weak_ptr<URLSession> weakSession_;
    std::shared_ptr<URLSession> session_;  // held from start until the task completes
    URLRequest current_;
    std::shared_ptr<const URLResponse> response_;
    std::optional<Error> error_;
    std::string description_;
    std::shared_ptr<detail::Transfer> transfer_;
    bool started_ = false;
    bool cancelRequested_ = false;
    std::atomic<URLSessionTaskState> state_{URLSessionTaskState::Suspended};
    std::atomic<int64_t> received_{0}, sent_{0}, expectedToSend_{kURLSessionTransferSizeUnknown},
        expectedToReceive_{kURLSessionTransferSizeUnknown};

    // A download continued from resume data: the partial file and its length
    // (0: nothing to continue), and the If-Range value. Set at creation.
    struct ResumePoint {
        std::string path;
        int64_t offset = 0;
        std::string validator;
    };
    std::optional<ResumePoint> resumePoint_;
    // Waits for the end of a download cancelled to produce resume data.
    std::function<void(std::optional<Data>)> resumeDataHandler_;  // guarded by mutex_

    // Set by the session for the completion-handler forms.
    std::function<void(std::optional<Data>, std::shared_ptr<const URLResponse>, std::optional<Error>)> dataCompletion_;
    std::function<void(std::shared_ptr<const URL>, std::shared_ptr<const URLResponse>, std::optional<Error>)>
        downloadCompletion_;
    bool streamed_ = false;  // an upload whose body stream the delegate provides
};

class URLSessionDataTask : public URLSessionTask {
protected:
    using URLSessionTask::URLSessionTask;
    friend class URLSession;
};

class URLSessionUploadTask : public URLSessionDataTask {
protected:
    using URLSessionDataTask::URLSessionDataTask;
    friend class URLSession;
};

class URLSessionDownloadTask : public URLSessionTask {
public:
    // Cancels the task and hands over, on the delegate queue before the
    // task's completion, the data to continue it later (see above); nullopt
    // when it can't be continued: no response yet (unless the task itself
    // continued resume data), not a GET, or an answer other than 200 or 206.
    // A task that had already ended or been cancelled gets nullopt at once,
    // on the calling thread.
    void cancelByProducingResumeData(std::function<void(std::optional<Data>)> completionHandler);

protected:
    using URLSessionTask::URLSessionTask;
    friend class URLSession;
};

// The session, task, data and download delegate in one. The responds...
// queries say which optional methods the delegate answers; when one says no,
// the session does what the platform does without that method (follows the
// redirect, allows the response, stores the proposed cache entry, handles the
// challenge by default, copies the original body stream).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class URLSessionDelegate {
public:
    using ChallengeCompletion =
        std::function<void(URLSessionAuthChallengeDisposition disposition, std::shared_ptr<URLCredential> credential)>;
    virtual ~URLSessionDelegate() = default;

    // Session.
    virtual void didBecomeInvalidWithError(const std::shared_ptr<URLSession>& session,
                                           const std::optional<Error>& error) {}
    virtual void didReceiveChallenge(const std::shared_ptr<URLSession>& session,
                                     const std::shared_ptr<URLAuthenticationChallenge>& challenge,
                                     ChallengeCompletion completionHandler) {
        completionHandler(URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
    }
    virtual bool respondsToSessionDidReceiveChallenge() const { return false; }
    virtual void URLSessionDidFinishEventsForBackgroundURLSession(const std::shared_ptr<URLSession>& session) {}

    // Tasks.
    virtual void willPerformHTTPRedirection(const std::shared_ptr<URLSession>& session,
                                            const std::shared_ptr<URLSessionTask>& task,
                                            const std::shared_ptr<const HTTPURLResponse>& response,
                                            const URLRequest& newRequest,
                                            std::function<void(std::optional<URLRequest>)> completionHandler) {
        completionHandler(newRequest);
    }
    virtual bool respondsToWillPerformHTTPRedirection() const { return false; }
    virtual void didReceiveChallenge(const std::shared_ptr<URLSession>& session,
                                     const std::shared_ptr<URLSessionTask>& task,
                                     const std::shared_ptr<URLAuthenticationChallenge>& challenge,
                                     ChallengeCompletion completionHandler) {
        completionHandler(URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
    }
    virtual bool respondsToTaskDidReceiveChallenge() const { return false; }
    virtual void needNewBodyStream(const std::shared_ptr<URLSession>& session,
                                   const std::shared_ptr<URLSessionTask>& task,
                                   std::function<void(std::shared_ptr<InputStream>)> completionHandler) {
        completionHandler(nullptr);
    }
    virtual bool respondsToNeedNewBodyStream() const { return false; }
    virtual void didSendBodyData(const std::shared_ptr<URLSession>& session,
                                 const std::shared_ptr<URLSessionTask>& task, int64_t bytesSent,
                                 int64_t totalBytesSent, int64_t totalBytesExpectedToSend) {}
    virtual void didCompleteWithError(const std::shared_ptr<URLSession>& session,
                                      const std::shared_ptr<URLSessionTask>& task,
                                      const std::optional<Error>& error) {}

    // Data tasks.
    virtual void didReceiveResponse(const std::shared_ptr<URLSession>& session,
                                    const std::shared_ptr<URLSessionDataTask>& dataTask,
                                    const std::shared_ptr<const URLResponse>& response,
                                    std::function<void(URLSessionResponseDisposition)> completionHandler) {
        completionHandler(URLSessionResponseDisposition::Allow);
    }
    virtual bool respondsToDidReceiveResponse() const { return false; }
    virtual void didBecomeDownloadTask(const std::shared_ptr<URLSession>& session,
                                       const std::shared_ptr<URLSessionDataTask>& dataTask,
                                       const std::shared_ptr<URLSessionDownloadTask>& downloadTask) {}
    virtual void didReceiveData(const std::shared_ptr<URLSession>& session,
                                const std::shared_ptr<URLSessionDataTask>& dataTask, const Data& data) {}
    virtual void willCacheResponse(const std::shared_ptr<URLSession>& session,
                                   const std::shared_ptr<URLSessionDataTask>& dataTask,
                                   const std::shared_ptr<CachedURLResponse>& proposedResponse,
                                   std::function<void(std::shared_ptr<CachedURLResponse>)> completionHandler) {
        completionHandler(proposedResponse);
    }
    virtual bool respondsToWillCacheResponse() const { return false; }

    // Download tasks.
    virtual void didFinishDownloadingToURL(const std::shared_ptr<URLSession>& session,
                                           const std::shared_ptr<URLSessionDownloadTask>& downloadTask,
                                           const std::shared_ptr<const URL>& location) {}
    virtual void didWriteData(const std::shared_ptr<URLSession>& session,
                              const std::shared_ptr<URLSessionDownloadTask>& downloadTask, int64_t bytesWritten,
                              int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) {}
    virtual void didResumeAtOffset(const std::shared_ptr<URLSession>& session,
                                   const std::shared_ptr<URLSessionDownloadTask>& downloadTask, int64_t fileOffset,
                                   int64_t expectedTotalBytes) {}
};
#pragma GCC diagnostic pop

using URLSessionTaskDelegate = URLSessionDelegate;
using URLSessionDataDelegate = URLSessionDelegate;
using URLSessionDownloadDelegate = URLSessionDelegate;

class URLSession : public std::enable_shared_from_this<URLSession> {
public:
    using DataCompletionHandler =
        std::function<void(std::optional<Data> data, std::shared_ptr<const URLResponse> response,
                           std::optional<Error> error)>;
    using DownloadCompletionHandler =
        std::function<void(std::shared_ptr<const URL> location, std::shared_ptr<const URLResponse> response,
                           std::optional<Error> error)>;

    // The process's session: default configuration, no delegate; its
    // completion handlers run on a serial queue of its own.
    static std::shared_ptr<URLSession> sharedSession();
    static std::shared_ptr<URLSession> sessionWithConfiguration(const URLSessionConfiguration& configuration);
    static std::shared_ptr<URLSession> sessionWithConfiguration(const URLSessionConfiguration& configuration,
                                                                std::shared_ptr<URLSessionDelegate> delegate,
                                                                std::shared_ptr<OperationQueue> delegateQueue);
    ~URLSession();

    // A copy of the configuration.
    URLSessionConfiguration configuration() const { return configuration_; }
    std::shared_ptr<URLSessionDelegate> delegate() const;
    const std::shared_ptr<OperationQueue>& delegateQueue() const { return delegateQueue_; }
    std::string sessionDescription() const;
    void setSessionDescription(std::string description);

    // Tasks, made suspended. After invalidation: nullptr.
    std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(const URLRequest& request,
                                                            DataCompletionHandler completionHandler = nullptr);
    std::shared_ptr<URLSessionDataTask> dataTaskWithURL(const std::shared_ptr<const URL>& url,
                                                        DataCompletionHandler completionHandler = nullptr);
    std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequest(const URLRequest& request,
                                                                const std::shared_ptr<const URL>& fromFile,
                                                                DataCompletionHandler completionHandler = nullptr);
    std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequest(const URLRequest& request, const Data& fromData,
                                                                DataCompletionHandler completionHandler = nullptr);
    // The body comes from the delegate's needNewBodyStream (or, when it
    // doesn't answer, the request's own body stream).
    std::shared_ptr<URLSessionUploadTask> uploadTaskWithStreamedRequest(const URLRequest& request);
    std::shared_ptr<URLSessionDownloadTask> downloadTaskWithRequest(const URLRequest& request,
                                                                    DownloadCompletionHandler completionHandler = nullptr);
    std::shared_ptr<URLSessionDownloadTask> downloadTaskWithURL(const std::shared_ptr<const URL>& url,
                                                                DownloadCompletionHandler completionHandler = nullptr);
    // Continues a download cancelled with cancelByProducingResumeData;
    // nullptr also for data that is no resume data.
    std::shared_ptr<URLSessionDownloadTask> downloadTaskWithResumeData(
        const Data& resumeData, DownloadCompletionHandler completionHandler = nullptr);

    // For tests: the next `count` requests for an upload task (of any form)
    // get nullptr, as a background session sometimes answers.
    void refuseUploadTasksForTesting(int count);

    // The tasks not yet completed, by kind, on the delegate queue.
    void getTasksWithCompletionHandler(
        std::function<void(std::vector<std::shared_ptr<URLSessionDataTask>> dataTasks,
                           std::vector<std::shared_ptr<URLSessionUploadTask>> uploadTasks,
                           std::vector<std::shared_ptr<URLSessionDownloadTask>> downloadTasks)>
            completionHandler);

    // No new tasks; the session becomes invalid after its last task.
    void finishTasksAndInvalidate();
    // No new tasks; cancels those running; invalid once they completed.
    void invalidateAndCancel();

    struct Private {
        explicit Private() = default;
    };
    URLSession(Private, URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
               std::shared_ptr<OperationQueue> delegateQueue, bool shared);

private:
    friend class URLSessionTask;
    friend class detail::SessionTaskClient;
    template <class Task>
    std::shared_ptr<Task> makeTask(URLSessionTask::Kind kind, URLRequest request);
    // Whether a refusal of an upload task was asked for; uses it up.
    bool refusesUploadTask();
    // A download task in the data task's place, taking over its load.
    std::shared_ptr<URLSessionDownloadTask> adoptAsDownload(const std::shared_ptr<URLSessionDataTask>& dataTask);
    void taskCompleted(const std::shared_ptr<URLSessionTask>& task);
    void becomeInvalidIfDone();
    void perform(std::function<void()> work);

    const URLSessionConfiguration configuration_;
    const std::shared_ptr<OperationQueue> delegateQueue_;
    const bool shared_;
    const std::string poolKey_;
    const std::shared_ptr<detail::TrustApprovals> approvals_;  // the trusts this session accepted
    const std::shared_ptr<detail::OrderedDelivery> delivery_;   // onto the delegate queue
    mutable std::mutex mutex_;
    std::shared_ptr<URLSessionDelegate> delegate_;
    std::string description_;
    std::map<uint64_t, std::shared_ptr<URLSessionTask>> tasks_;
    uint64_t nextIdentifier_ = 1;
    int uploadRefusals_ = 0;
    bool invalidating_ = false;
    bool invalidated_ = false;
};

}  // namespace platform
