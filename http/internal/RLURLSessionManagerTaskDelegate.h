// The per-task delegate of RLURLSessionManager: it gathers a task's body,
// keeps its progress, moves a downloaded file to its destination, and at the
// end runs the response serializer and the caller's completion handler.
//
// Every call comes from the manager on the session's delegate queue, one at a
// time, so the members need no lock of their own; only the progress object
// (thread-safe) is shared with the caller.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>

#include "http/RLURLSessionManager.h"
#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/threads/Progress.h"

namespace relay {

class RLURLSessionManagerTaskDelegate {
public:
    using DownloadTaskDidFinishDownloading = std::function<RLURLSessionManager::URLPtr(
        const RLURLSessionManager::Session& session, const RLURLSessionManager::DownloadTask& downloadTask,
        const RLURLSessionManager::URLPtr& location)>;

    RLURLSessionManagerTaskDelegate() = default;

    std::weak_ptr<RLURLSessionManager> manager;
    platform::Data mutableData;
    // Total 0 until the task reports one.
    const std::shared_ptr<platform::Progress> progress = std::make_shared<platform::Progress>();
    RLURLSessionManager::URLPtr downloadFileURL;
    DownloadTaskDidFinishDownloading downloadTaskDidFinishDownloading;
    RLURLSessionManager::CompletionHandler completionHandler;

    // Moves the downloaded file at `location` to `destination` (stored as
    // downloadFileURL). When the move fails: posts the file-manager-error
    // notification, forgets the destination and keeps the error for the
    // completion, which then fails with it.
    void moveDownloadedFile(const RLURLSessionManager::DownloadTask& task, const RLURLSessionManager::URLPtr& location,
                            const RLURLSessionManager::URLPtr& destination);

    void didCompleteWithError(const RLURLSessionManager::Session& session, const RLURLSessionManager::Task& task,
                              const std::optional<platform::Error>& error);
    void didSendBodyData(int64_t totalBytesSent, int64_t totalBytesExpectedToSend);
    void didReceiveData(const platform::Data& data);
    void didFinishDownloadingToURL(const RLURLSessionManager::Session& session,
                                   const RLURLSessionManager::DownloadTask& downloadTask,
                                   const RLURLSessionManager::URLPtr& location);
    void didWriteData(int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite);
    void didResumeAtOffset(int64_t fileOffset, int64_t expectedTotalBytes);

private:
    // The failure to move the downloaded file, reported as the task's error.
    std::optional<platform::Error> moveError_;
};

}  // namespace relay
