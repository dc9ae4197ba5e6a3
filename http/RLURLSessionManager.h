// RLURLSessionManager wraps one platform URL session: it is the session's
// delegate, makes its data, upload and download tasks, and keeps one task
// delegate per task that gathers the body, tracks progress and, when the task
// completes, runs the response serializer off the main queue and then the
// caller's completion handler. Server-trust challenges are answered through
// the security policy; every session callback can also be handled by a
// closure (the set...Block setters).
//
// Life: make managers as std::shared_ptr (std::make_shared). Once the manager
// has made a task (or was asked to invalidate), its session holds it as its
// delegate until the session becomes invalid, so a caller need not keep it
// while tasks run, and invalidateSessionCancelingTasks() is how a caller ends
// it: a manager that made tasks and is never invalidated lives for the rest of
// the process. A manager let go before it made any task finishes its session.
//
// Threads: session callbacks arrive on operationQueue(), one at a time; the
// delegate map is guarded by a plain lock; tasks are made on the process-wide
// serial queue "org.relaykit.networking.session.manager.creation", responses
// are serialized on the concurrent queue
// "org.relaykit.networking.session.manager.processing", and completion
// handlers run on completionQueue (the main queue when none) as members of
// completionGroup (a process-wide group when none). The task-list getters
// block their caller until the session answers on the delegate queue, so they
// must not be called from that queue. The settings below (public members,
// serializer, closures) are meant to be set before the tasks they concern
// run; the serializer and the closures may also be changed while tasks run.
//
// Notifications (platform::NotificationCenter::defaultCenter()):
// - RLNSURLSessionTaskDidResumeNotification / ...DidSuspendNotification: any
//   task of any session whose resume() started it from the suspended state,
//   or whose suspend() held it while it ran; posted on the calling thread.
//   The hook that posts them is installed once, when the first manager is
//   made, and passes through any hook installed before it.
// - RLNetworkingTaskDidResumeNotification / ...DidSuspendNotification: the
//   same for this manager's tasks only (their taskDescription is
//   taskDescriptionForSessionTasks()), re-posted on the main queue.
// - RLNetworkingTaskDidCompleteNotification: on the main queue after the
//   completion handler; the payload is an RLURLSessionTaskCompletion (the
//   task and the completion details under the ...DidComplete...Key keys).
// - RLURLSessionDidInvalidateNotification: on the delegate queue when the
//   session became invalid.
// - RLURLSessionDownloadTaskDidFailToMoveFileNotification: when a downloaded
//   file cannot be moved to its destination; the details are the move
//   error's. The task's completion handler then gets the move error (and no
//   file URL).
// Task notifications carry the task as object and payload
// (std::shared_ptr<platform::URLSessionTask>); the invalidation one the
// session (std::shared_ptr<platform::URLSession>).
//
// Archiving: secure keyed coding of the session's configuration under
// "sessionConfiguration"; decoding makes a manager with it. copy() makes a
// manager of the same class with the session's configuration.
#pragma once

#include <any>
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
#include "platform/core/URL.h"
#include "platform/net/Stream.h"
#include "platform/net/URLAuthenticationChallenge.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/net/URLSession.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/Lock.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/OperationQueue.h"
#include "platform/threads/Progress.h"

namespace relay {

class RLURLResponseSerialization;
class RLSecurityPolicy;
class RLNetworkReachabilityManager;
class RLURLSessionManagerTaskDelegate;
class RLURLSessionManagerDelegateProxy;

// Posted by every task's resume() / suspend() that changes its state.
inline constexpr const char* RLNSURLSessionTaskDidResumeNotification =
    "org.relaykit.networking.nsurlsessiontask.resume";
inline constexpr const char* RLNSURLSessionTaskDidSuspendNotification =
    "org.relaykit.networking.nsurlsessiontask.suspend";
// Posted on the main queue for the tasks of one manager.
inline constexpr const char* RLNetworkingTaskDidResumeNotification = "org.relaykit.networking.task.resume";
inline constexpr const char* RLNetworkingTaskDidSuspendNotification = "org.relaykit.networking.task.suspend";
inline constexpr const char* RLNetworkingTaskDidCompleteNotification = "org.relaykit.networking.task.complete";
inline constexpr const char* RLURLSessionDidInvalidateNotification = "org.relaykit.networking.session.invalidate";
inline constexpr const char* RLURLSessionDownloadTaskDidFailToMoveFileNotification =
    "org.relaykit.networking.session.download.file-manager-error";

// Keys of the completion details, and the type of their values:
// the response serializer (std::shared_ptr<RLURLResponseSerialization>);
inline constexpr const char* RLNetworkingTaskDidCompleteResponseSerializerKey =
    "org.relaykit.networking.task.complete.responseserializer";
// a copy of the received bytes (platform::Data), when there is no download file;
inline constexpr const char* RLNetworkingTaskDidCompleteResponseDataKey =
    "org.relaykit.networking.complete.finish.responsedata";
// the download file's URL (std::shared_ptr<const platform::URL>), when there is one;
inline constexpr const char* RLNetworkingTaskDidCompleteAssetPathKey =
    "org.relaykit.networking.task.complete.assetpath";
// the response object (the serializer's std::any, or the file URL), when there is one;
inline constexpr const char* RLNetworkingTaskDidCompleteSerializedResponseKey =
    "org.relaykit.networking.task.complete.serializedresponse";
// the error (platform::Error), when there is one.
inline constexpr const char* RLNetworkingTaskDidCompleteErrorKey = "org.relaykit.networking.task.complete.error";

// The payload of RLNetworkingTaskDidCompleteNotification.
struct RLURLSessionTaskCompletion {
    std::shared_ptr<platform::URLSessionTask> task;
    std::map<std::string, std::any> userInfo;
};

class RLURLSessionManager : public platform::URLSessionDelegate,
                            public platform::Coding,
                            public std::enable_shared_from_this<RLURLSessionManager> {
public:
    using Session = std::shared_ptr<platform::URLSession>;
    using Task = std::shared_ptr<platform::URLSessionTask>;
    using DataTask = std::shared_ptr<platform::URLSessionDataTask>;
    using DownloadTask = std::shared_ptr<platform::URLSessionDownloadTask>;
    using ResponsePtr = std::shared_ptr<const platform::URLResponse>;
    using URLPtr = std::shared_ptr<const platform::URL>;

    // (response, response object, error): the object is what the response
    // serializer answered (empty for none), or the file URL of a download.
    using CompletionHandler = std::function<void(const ResponsePtr& response, const std::any& responseObject,
                                                 const std::optional<platform::Error>& error)>;
    // (temporary location, response) → where to move the downloaded file; nullptr: leave it.
    using DownloadDestination = std::function<URLPtr(const URLPtr& targetPath, const ResponsePtr& response)>;
    // (response, file URL or nullptr, error).
    using DownloadCompletionHandler = std::function<void(const ResponsePtr& response, const URLPtr& filePath,
                                                         const std::optional<platform::Error>& error)>;

    using SessionDidBecomeInvalidBlock =
        std::function<void(const Session& session, const std::optional<platform::Error>& error)>;
    using SessionDidReceiveAuthenticationChallengeBlock = std::function<platform::URLSessionAuthChallengeDisposition(
        const Session& session, const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge,
        std::shared_ptr<platform::URLCredential>* credential)>;
    using DidFinishEventsForBackgroundURLSessionBlock = std::function<void(const Session& session)>;
    using TaskNeedNewBodyStreamBlock =
        std::function<std::shared_ptr<platform::InputStream>(const Session& session, const Task& task)>;
    using TaskWillPerformHTTPRedirectionBlock = std::function<std::optional<platform::URLRequest>(
        const Session& session, const Task& task, const std::shared_ptr<const platform::HTTPURLResponse>& response,
        const platform::URLRequest& request)>;
    using TaskDidReceiveAuthenticationChallengeBlock = std::function<platform::URLSessionAuthChallengeDisposition(
        const Session& session, const Task& task,
        const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge,
        std::shared_ptr<platform::URLCredential>* credential)>;
    using TaskDidSendBodyDataBlock = std::function<void(const Session& session, const Task& task, int64_t bytesSent,
                                                        int64_t totalBytesSent, int64_t totalBytesExpectedToSend)>;
    using TaskDidCompleteBlock =
        std::function<void(const Session& session, const Task& task, const std::optional<platform::Error>& error)>;
    using DataTaskDidReceiveResponseBlock = std::function<platform::URLSessionResponseDisposition(
        const Session& session, const DataTask& dataTask, const ResponsePtr& response)>;
    using DataTaskDidBecomeDownloadTaskBlock =
        std::function<void(const Session& session, const DataTask& dataTask, const DownloadTask& downloadTask)>;
    using DataTaskDidReceiveDataBlock =
        std::function<void(const Session& session, const DataTask& dataTask, const platform::Data& data)>;
    using DataTaskWillCacheResponseBlock = std::function<std::shared_ptr<platform::CachedURLResponse>(
        const Session& session, const DataTask& dataTask,
        const std::shared_ptr<platform::CachedURLResponse>& proposedResponse)>;
    using DownloadTaskDidFinishDownloadingBlock =
        std::function<URLPtr(const Session& session, const DownloadTask& downloadTask, const URLPtr& location)>;
    using DownloadTaskDidWriteDataBlock =
        std::function<void(const Session& session, const DownloadTask& downloadTask, int64_t bytesWritten,
                           int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite)>;
    using DownloadTaskDidResumeBlock = std::function<void(const Session& session, const DownloadTask& downloadTask,
                                                          int64_t fileOffset, int64_t expectedTotalBytes)>;

    // init: the default session configuration.
    RLURLSessionManager();
    // initWithSessionConfiguration: the given configuration, else the default one.
    explicit RLURLSessionManager(std::optional<platform::URLSessionConfiguration> configuration);
    ~RLURLSessionManager() override;
    RLURLSessionManager(const RLURLSessionManager&) = delete;
    RLURLSessionManager& operator=(const RLURLSessionManager&) = delete;

    // --- Properties ------------------------------------------------------------------------------
    const std::shared_ptr<platform::URLSession>& session() const { return session_; }
    // The session's delegate queue: at most one operation at a time.
    const std::shared_ptr<platform::OperationQueue>& operationQueue() const { return operationQueue_; }
    // The configuration given, else the default one.
    const platform::URLSessionConfiguration& sessionConfiguration() const { return sessionConfiguration_; }
    // Initially an RLJSONResponseSerializer.
    std::shared_ptr<RLURLResponseSerialization> responseSerializer() const;
    virtual void setResponseSerializer(std::shared_ptr<RLURLResponseSerialization> responseSerializer);

    // Initially RLSecurityPolicy::defaultPolicy().
    std::shared_ptr<RLSecurityPolicy> securityPolicy;
    // Initially RLNetworkReachabilityManager::sharedManager().
    std::shared_ptr<RLNetworkReachabilityManager> reachabilityManager;
    // Where completion handlers run: nullptr for the main queue.
    std::shared_ptr<platform::DispatchQueue> completionQueue;
    // The group they run in: nullptr for the process-wide session completion group.
    std::shared_ptr<platform::DispatchGroup> completionGroup;
    // Ask a background session again (up to 3 more times) for an upload task
    // from a file that it refused to create.
    bool attemptsToRecreateUploadTasksForBackgroundSessions = false;
    // "%p" of this manager: the description of every task it makes.
    const std::string& taskDescriptionForSessionTasks() const { return taskDescriptionForSessionTasks_; }

    // The session's tasks not yet completed (tasks: data, upload, download in
    // that order). Block until the session answers; never on operationQueue().
    std::vector<Task> tasks() const;
    std::vector<DataTask> dataTasks() const;
    std::vector<std::shared_ptr<platform::URLSessionUploadTask>> uploadTasks() const;
    std::vector<DownloadTask> downloadTasks() const;

    // --- Tasks (each returned suspended; nullptr when the session makes none) --------------------
    DataTask dataTaskWithRequest(const platform::URLRequest& request, CompletionHandler completionHandler);
    // `progress`, when given, receives the task's upload progress object;
    // pausing it suspends the task and cancelling it cancels the task.
    std::shared_ptr<platform::URLSessionUploadTask> uploadTaskWithRequest(const platform::URLRequest& request,
                                                                          const URLPtr& fromFile,
                                                                          std::shared_ptr<platform::Progress>* progress,
                                                                          CompletionHandler completionHandler);
    std::shared_ptr<platform::URLSessionUploadTask> uploadTaskWithRequest(const platform::URLRequest& request,
                                                                          const platform::Data& fromData,
                                                                          std::shared_ptr<platform::Progress>* progress,
                                                                          CompletionHandler completionHandler);
    // The body comes from the request's body stream (see needNewBodyStream).
    std::shared_ptr<platform::URLSessionUploadTask> uploadTaskWithStreamedRequest(
        const platform::URLRequest& request, std::shared_ptr<platform::Progress>* progress,
        CompletionHandler completionHandler);
    DownloadTask downloadTaskWithRequest(const platform::URLRequest& request,
                                         std::shared_ptr<platform::Progress>* progress, DownloadDestination destination,
                                         DownloadCompletionHandler completionHandler);
    DownloadTask downloadTaskWithResumeData(const platform::Data& resumeData,
                                            std::shared_ptr<platform::Progress>* progress,
                                            DownloadDestination destination,
                                            DownloadCompletionHandler completionHandler);

    // The progress object of the task's delegate; nullptr for a task without one.
    std::shared_ptr<platform::Progress> uploadProgressForTask(const Task& task) const;
    std::shared_ptr<platform::Progress> downloadProgressForTask(const Task& task) const;

    // Asynchronously on the main queue: invalidates the session, cancelling
    // its tasks when `cancelPendingTasks`, else letting them finish.
    void invalidateSessionCancelingTasks(bool cancelPendingTasks);

    // "<Class: 0x..., session: <URLSession: 0x...>, operationQueue: <OperationQueue: 0x...>{name = '...'}>"
    virtual std::string description() const;

    // --- Archiving and copying ---------------------------------------------------------------------
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<RLURLSessionManager> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
    virtual std::shared_ptr<RLURLSessionManager> copy() const;

    // --- Closures ----------------------------------------------------------------------------------
    void setSessionDidBecomeInvalidBlock(SessionDidBecomeInvalidBlock block);
    void setSessionDidReceiveAuthenticationChallengeBlock(SessionDidReceiveAuthenticationChallengeBlock block);
    void setDidFinishEventsForBackgroundURLSessionBlock(DidFinishEventsForBackgroundURLSessionBlock block);
    void setTaskNeedNewBodyStreamBlock(TaskNeedNewBodyStreamBlock block);
    void setTaskWillPerformHTTPRedirectionBlock(TaskWillPerformHTTPRedirectionBlock block);
    void setTaskDidReceiveAuthenticationChallengeBlock(TaskDidReceiveAuthenticationChallengeBlock block);
    void setTaskDidSendBodyDataBlock(TaskDidSendBodyDataBlock block);
    void setTaskDidCompleteBlock(TaskDidCompleteBlock block);
    void setDataTaskDidReceiveResponseBlock(DataTaskDidReceiveResponseBlock block);
    void setDataTaskDidBecomeDownloadTaskBlock(DataTaskDidBecomeDownloadTaskBlock block);
    void setDataTaskDidReceiveDataBlock(DataTaskDidReceiveDataBlock block);
    void setDataTaskWillCacheResponseBlock(DataTaskWillCacheResponseBlock block);
    void setDownloadTaskDidFinishDownloadingBlock(DownloadTaskDidFinishDownloadingBlock block);
    void setDownloadTaskDidWriteDataBlock(DownloadTaskDidWriteDataBlock block);
    void setDownloadTaskDidResumeBlock(DownloadTaskDidResumeBlock block);

    // --- Session delegate (operationQueue) -----------------------------------------------------------
    void didBecomeInvalidWithError(const Session& session, const std::optional<platform::Error>& error) override;
    void didReceiveChallenge(const Session& session,
                             const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge,
                             ChallengeCompletion completionHandler) override;
    bool respondsToSessionDidReceiveChallenge() const override { return true; }
    void URLSessionDidFinishEventsForBackgroundURLSession(const Session& session) override;
    void willPerformHTTPRedirection(
        const Session& session, const Task& task, const std::shared_ptr<const platform::HTTPURLResponse>& response,
        const platform::URLRequest& newRequest,
        std::function<void(std::optional<platform::URLRequest>)> completionHandler) override;
    bool respondsToWillPerformHTTPRedirection() const override;
    void didReceiveChallenge(const Session& session, const Task& task,
                             const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge,
                             ChallengeCompletion completionHandler) override;
    bool respondsToTaskDidReceiveChallenge() const override { return true; }
    void needNewBodyStream(const Session& session, const Task& task,
                           std::function<void(std::shared_ptr<platform::InputStream>)> completionHandler) override;
    bool respondsToNeedNewBodyStream() const override { return true; }
    void didSendBodyData(const Session& session, const Task& task, int64_t bytesSent, int64_t totalBytesSent,
                         int64_t totalBytesExpectedToSend) override;
    void didCompleteWithError(const Session& session, const Task& task,
                              const std::optional<platform::Error>& error) override;
    void didReceiveResponse(const Session& session, const DataTask& dataTask, const ResponsePtr& response,
                            std::function<void(platform::URLSessionResponseDisposition)> completionHandler) override;
    bool respondsToDidReceiveResponse() const override;
    void didBecomeDownloadTask(const Session& session, const DataTask& dataTask,
                               const DownloadTask& downloadTask) override;
    void didReceiveData(const Session& session, const DataTask& dataTask, const platform::Data& data) override;
    void willCacheResponse(
        const Session& session, const DataTask& dataTask,
        const std::shared_ptr<platform::CachedURLResponse>& proposedResponse,
        std::function<void(std::shared_ptr<platform::CachedURLResponse>)> completionHandler) override;
    bool respondsToWillCacheResponse() const override;
    // Whether the manager answers the background-events callback (while its closure is set).
    bool respondsToDidFinishEventsForBackgroundURLSession() const;
    void didFinishDownloadingToURL(const Session& session, const DownloadTask& downloadTask,
                                   const URLPtr& location) override;
    void didWriteData(const Session& session, const DownloadTask& downloadTask, int64_t bytesWritten,
                      int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) override;
    void didResumeAtOffset(const Session& session, const DownloadTask& downloadTask, int64_t fileOffset,
                           int64_t expectedTotalBytes) override;

protected:
    // The delegate map, keyed by task identifier, under the lock.
    std::shared_ptr<RLURLSessionManagerTaskDelegate> delegateForTask(const Task& task) const;
    void setDelegate(const std::shared_ptr<RLURLSessionManagerTaskDelegate>& delegate, const Task& task);
    void removeDelegateForTask(const Task& task);
    void removeAllDelegates();

private:
    friend class RLURLSessionManagerTaskDelegate;
    friend class RLURLSessionManagerDelegateProxy;

    // Makes the session hold this manager until it becomes invalid.
    void retainUntilInvalidated();
    void addDelegateForDataTask(const Task& task, CompletionHandler completionHandler);
    void addDelegateForUploadTask(const std::shared_ptr<platform::URLSessionUploadTask>& task,
                                  std::shared_ptr<platform::Progress>* progress, CompletionHandler completionHandler);
    void addDelegateForDownloadTask(const DownloadTask& task, std::shared_ptr<platform::Progress>* progress,
                                    DownloadDestination destination, DownloadCompletionHandler completionHandler);
    // The session's answer for the key path ("tasks", "dataTasks", "uploadTasks", "downloadTasks").
    std::vector<Task> tasksForKeyPath(const std::string& keyPath) const;
    // Re-post a task's resume or suspend on the main queue when the task is
    // one of the manager whose task description is given.
    static void taskDidResume(const platform::Notification& notification, const std::string& taskDescription);
    static void taskDidSuspend(const platform::Notification& notification, const std::string& taskDescription);

    platform::URLSessionConfiguration sessionConfiguration_;
    std::shared_ptr<platform::OperationQueue> operationQueue_;
    std::shared_ptr<RLURLSessionManagerDelegateProxy> proxy_;
    std::shared_ptr<platform::URLSession> session_;
    std::string taskDescriptionForSessionTasks_;
    mutable platform::Lock lock_{"org.relaykit.networking.session.manager.lock"};
    std::map<uint64_t, std::shared_ptr<RLURLSessionManagerTaskDelegate>> mutableTaskDelegatesKeyedByTaskIdentifier_;
    std::vector<platform::NotificationObserverToken> observers_;

    // The serializer and the closures, guarded by blocksMutex_.
    mutable std::mutex blocksMutex_;
    std::shared_ptr<RLURLResponseSerialization> responseSerializer_;
    SessionDidBecomeInvalidBlock sessionDidBecomeInvalid_;
    SessionDidReceiveAuthenticationChallengeBlock sessionDidReceiveAuthenticationChallenge_;
    DidFinishEventsForBackgroundURLSessionBlock didFinishEventsForBackgroundURLSession_;
    TaskNeedNewBodyStreamBlock taskNeedNewBodyStream_;
    TaskWillPerformHTTPRedirectionBlock taskWillPerformHTTPRedirection_;
    TaskDidReceiveAuthenticationChallengeBlock taskDidReceiveAuthenticationChallenge_;
    TaskDidSendBodyDataBlock taskDidSendBodyData_;
    TaskDidCompleteBlock taskDidComplete_;
    DataTaskDidReceiveResponseBlock dataTaskDidReceiveResponse_;
    DataTaskDidBecomeDownloadTaskBlock dataTaskDidBecomeDownloadTask_;
    DataTaskDidReceiveDataBlock dataTaskDidReceiveData_;
    DataTaskWillCacheResponseBlock dataTaskWillCacheResponse_;
    DownloadTaskDidFinishDownloadingBlock downloadTaskDidFinishDownloading_;
    DownloadTaskDidWriteDataBlock downloadTaskDidWriteData_;
    DownloadTaskDidResumeBlock downloadTaskDidResume_;
};

}  // namespace relay
