/*
 * Gathers what a task delivers and turns it into one call of the completion handler followed by
 * one notification. Received bytes pile up in mutableData, while a finished download leaves either
 * downloadFileURL or moveError_; didCompleteWithError reads all three, so it has to come last. A
 * failure goes straight to the completion queue, and a success passes through the processing queue
 * first. The queued blocks capture copies and never the delegate itself.
 */
#include "http/internal/RLURLSessionManagerTaskDelegate.h"

#include <utility>

#include "http/RLURLResponseSerialization.h"
#include "platform/files/FileManager.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/NotificationCenter.h"

using platform::DispatchQueue;
using platform::Error;

namespace relay {

namespace {

// Serializes responses, several at once.
const std::shared_ptr<DispatchQueue>& sessionProcessingQueue() {
    // The pointer is allocated once and never freed, so no static destructor can release the queue
    // at exit while blocks still use it.
    static auto& queue = *new std::shared_ptr<DispatchQueue>(DispatchQueue::create(
        "org.relaykit.networking.session.manager.processing", platform::DispatchQueueAttributes::Concurrent));
    return queue;
}

// The group of completion handlers of managers that name none.
const std::shared_ptr<platform::DispatchGroup>& sessionCompletionGroup() {
    static auto& group = *new std::shared_ptr<platform::DispatchGroup>(platform::DispatchGroup::create());
    return group;
}

void postCompletion(RLURLSessionTaskCompletion completion) {
    // The address is read before the capture below moves the completion away. It stays valid
    // because the block's completion holds the task.
    const void* object = completion.task.get();
    DispatchQueue::main()->async([completion = std::move(completion), object] {
        platform::NotificationCenter::defaultCenter()->post(
            platform::Notification{RLNetworkingTaskDidCompleteNotification, object, completion, platform::Value()});
    });
}

}  // namespace

void RLURLSessionManagerTaskDelegate::moveDownloadedFile(const RLURLSessionManager::DownloadTask& task,
                                                         const RLURLSessionManager::URLPtr& location,
                                                         const RLURLSessionManager::URLPtr& destination) {
    // Set ahead of the move and taken back if that fails, so that didCompleteWithError sees a URL
    // only for a file that was moved.
    downloadFileURL = destination;
    Error error;
    bool moved = false;
    auto from = location ? location->path() : std::nullopt;
    // A destination that is not a file URL yields no path and ends in the else branch, without
    // touching the file system.
    auto to = destination && destination->isFileURL() ? destination->path() : std::nullopt;
    if (from && to) {
        moved = platform::FileManager::defaultManager().moveItemAtPath(*from, *to, &error);
    } else {
        error = Error::make(platform::kFoundationErrorDomain, platform::FoundationError::FileWriteUnknown,
                            "The downloaded file can only be moved to a file URL.");
        if (destination) error.userInfo[platform::kURLErrorFailingURLStringErrorKey] = destination->absoluteString();
    }
    if (moved) return;
    // The file is not where the URL says: the task fails with the move error.
    downloadFileURL = nullptr;
    moveError_ = error;
    std::shared_ptr<platform::URLSessionTask> sender = task;
    // Posted at once on the calling thread, whereas the completion notification goes through the
    // main queue.
    platform::NotificationCenter::defaultCenter()->post(RLURLSessionDownloadTaskDidFailToMoveFileNotification, sender,
                                                        platform::Value(error.userInfo));
}

void RLURLSessionManagerTaskDelegate::didCompleteWithError(const RLURLSessionManager::Session&,
                                                           const RLURLSessionManager::Task& task,
                                                           const std::optional<Error>& error) {
    // The manager may be gone by now. The task still completes then, without a serializer, on the
    // main queue and in the shared group. What is needed from the manager is copied into locals
    // here, so later blocks do not depend on its lifetime.
    auto owner = manager.lock();
    std::shared_ptr<RLURLResponseSerialization> serializer = owner ? owner->responseSerializer() : nullptr;
    std::shared_ptr<DispatchQueue> queue =
        owner && owner->completionQueue ? owner->completionQueue : DispatchQueue::main();
    std::shared_ptr<platform::DispatchGroup> group =
        owner && owner->completionGroup ? owner->completionGroup : sessionCompletionGroup();

    RLURLSessionTaskCompletion completion{task, {}};
    if (serializer) completion.userInfo[RLNetworkingTaskDidCompleteResponseSerializerKey] = serializer;
    // The bytes are handed over once; the buffer is not needed any more.
    platform::Data data = std::move(mutableData);
    // A moved-from container has unspecified contents; clearing makes it surely empty.
    mutableData.clear();
    // A moved download reports its path in place of the data; a download that was not moved falls
    // to the data branch.
    if (downloadFileURL)
        completion.userInfo[RLNetworkingTaskDidCompleteAssetPathKey] = downloadFileURL;
    else
        completion.userInfo[RLNetworkingTaskDidCompleteResponseDataKey] = data;

    auto handler = completionHandler;
    // The task's own error wins; the move error counts only when the transfer itself succeeded.
    std::optional<Error> failure = error ? error : moveError_;
    if (failure) {
        completion.userInfo[RLNetworkingTaskDidCompleteErrorKey] = *failure;
        // Serialization is skipped, so the handler gets an empty object with the error. The
        // notification is queued only after the handler has returned.
        queue->async(group, [handler, task, failure, completion = std::move(completion)]() mutable {
            if (handler) handler(task->response(), std::any(), failure);
            postCompletion(std::move(completion));
        });
        return;
    }

    auto fileURL = downloadFileURL;
    // The processing queue is concurrent, so one serializer may run for several responses at once,
    // and completions may arrive in another order than their tasks ended.
    sessionProcessingQueue()->async([serializer, task, data = std::move(data), fileURL, handler, queue, group,
                                     completion = std::move(completion)]() mutable {
        auto response = task->response();
        std::optional<Error> serializationError;
        std::any responseObject;
        if (serializer) responseObject = serializer->responseObjectForResponse(response, &data, &serializationError);
        // The serializer has run for a download too, and its error is kept, but the file's URL
        // replaces whatever object it made.
        if (fileURL) responseObject = fileURL;
        // With no serializer and no file there is no object, and the key is left out rather than
        // stored empty.
        if (responseObject.has_value())
            completion.userInfo[RLNetworkingTaskDidCompleteSerializedResponseKey] = responseObject;
        if (serializationError) completion.userInfo[RLNetworkingTaskDidCompleteErrorKey] = *serializationError;
        queue->async(group, [handler, response, responseObject = std::move(responseObject), serializationError,
                             completion = std::move(completion)]() mutable {
            if (handler) handler(response, responseObject, serializationError);
            postCompletion(std::move(completion));
        });
    });
}

void RLURLSessionManagerTaskDelegate::didSendBodyData(int64_t totalBytesSent, int64_t totalBytesExpectedToSend) {
    // Both counts are running totals, so they are assigned and not added: 250 of 1000 bytes sent
    // reads as a quarter done.
    progress->setTotalUnitCount(totalBytesExpectedToSend);
    progress->setCompletedUnitCount(totalBytesSent);
}

void RLURLSessionManagerTaskDelegate::didReceiveData(const platform::Data& data) {
    mutableData.insert(mutableData.end(), data.begin(), data.end());
}

void RLURLSessionManagerTaskDelegate::didFinishDownloadingToURL(const RLURLSessionManager::Session& session,
                                                                const RLURLSessionManager::DownloadTask& downloadTask,
                                                                const RLURLSessionManager::URLPtr& location) {
    // Cleared first, so that without a block, or when the block returns no destination, the file
    // stays where the session put it and no path is reported.
    downloadFileURL = nullptr;
    if (!downloadTaskDidFinishDownloading) return;
    if (auto destination = downloadTaskDidFinishDownloading(session, downloadTask, location))
        moveDownloadedFile(downloadTask, location, destination);
}

void RLURLSessionManagerTaskDelegate::didWriteData(int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) {
    progress->setTotalUnitCount(totalBytesExpectedToWrite);
    progress->setCompletedUnitCount(totalBytesWritten);
}

// A resumed download starts from the bytes it already has: offset 400 of 1000 shows 40 percent
// before new data arrives.
void RLURLSessionManagerTaskDelegate::didResumeAtOffset(int64_t fileOffset, int64_t expectedTotalBytes) {
    progress->setTotalUnitCount(expectedTotalBytes);
    progress->setCompletedUnitCount(fileOffset);
}

}  // namespace relay
