/*
 * Runs URL loads as tasks of a session and reports their outcome to a completion handler or a
 * delegate. A first resume() leads through startLoad(), load() and loadNow(), which answers from
 * the cache or creates a transfer. Either way a SessionTaskClient receives the response, the data
 * and the end, and posts the callbacks through the session's perform(). Its complete() records the
 * result, makes the last calls and takes the task out of the session, which may then become
 * invalid. Each task and each session has a mutex for its shared state, and neither is held during
 * a callback.
 */
#include "platform/net/URLSession.h"

#include <cstdio>
#include <filesystem>
#include <span>
#include <typeinfo>

#include "platform/core/Crypto.h"
#include "platform/core/Log.h"
#include "platform/core/PropertyList.h"
#include "platform/core/URL.h"
#include "platform/files/Sandbox.h"
#include "platform/net/Stream.h"
#include "platform/net/internal/URLTransfer.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/OperationQueue.h"

namespace platform {

namespace {

// The resume and suspend hooks, guarded by gHookMutex. Never destroyed: tasks
// may be resumed on any thread until the process has ended.
std::mutex gHookMutex;
// An empty function means that no hook is set, and the task's own implementation is then called
// directly.
struct Hooks {
    URLSessionTask::MethodHook resume;
    URLSessionTask::MethodHook suspend;
};
// The reference leads to state shared by all threads, so callers hold gHookMutex for as long as
// they read or swap a member.
Hooks& hooks() {
    static auto& all = *new Hooks;
    return all;
}

// A session's challenge sender: answers reach the transfer once.
class SessionChallengeSender final : public URLAuthenticationChallengeSender {
public:
    // The transfer is held weakly: a delegate may keep the sender for as long as it likes without
    // keeping the load alive, and an answer given after the transfer is gone has no effect.
    SessionChallengeSender(std::weak_ptr<detail::Transfer> transfer, std::shared_ptr<const URL> url)
        : transfer_(std::move(transfer)), url_(std::move(url)) {}

    // Turns a disposition into the transfer's answer. UseCredential accepts only when the
    // credential carries a server trust; otherwise the answer stays as it was built, the same as
    // for default handling. Cancelling and rejecting both fail the load, but with different
    // errors: Cancelled for the first, ServerCertificateUntrusted for the second.
    void answer(URLSessionAuthChallengeDisposition disposition, const std::shared_ptr<URLCredential>& credential) {
        detail::TrustAnswer a;
        switch (disposition) {
            case URLSessionAuthChallengeDisposition::UseCredential:
                if (credential && credential->serverTrust()) a.kind = detail::TrustAnswer::Kind::Accept;
                break;
            case URLSessionAuthChallengeDisposition::PerformDefaultHandling: break;
            case URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge:
                a = {detail::TrustAnswer::Kind::Fail, detail::makeURLError(URLError::Cancelled, url_)};
                break;
            case URLSessionAuthChallengeDisposition::RejectProtectionSpace:
                a = {detail::TrustAnswer::Kind::Fail, detail::makeURLError(URLError::ServerCertificateUntrusted, url_)};
                break;
        }
        // A delegate can answer through the completion callback, through the sender's methods, or
        // both, and from any thread. All of these end here, and the atomic exchange lets just the
        // first one through.
        if (answered_.exchange(true)) return;
        if (auto t = transfer_.lock()) t->answerChallenge(std::move(a));
    }
    void useCredential(const std::shared_ptr<URLCredential>& credential, const URLAuthenticationChallenge&) override {
        answer(URLSessionAuthChallengeDisposition::UseCredential, credential);
    }
    void continueWithoutCredentialForAuthenticationChallenge(const URLAuthenticationChallenge&) override {
        answer(URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
    }
    void cancelAuthenticationChallenge(const URLAuthenticationChallenge&) override {
        answer(URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, nullptr);
    }
    void performDefaultHandlingForAuthenticationChallenge(const URLAuthenticationChallenge&) override {
        answer(URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
    }
    void rejectProtectionSpaceAndContinueWithChallenge(const URLAuthenticationChallenge&) override {
        answer(URLSessionAuthChallengeDisposition::RejectProtectionSpace, nullptr);
    }

private:
    std::weak_ptr<detail::Transfer> transfer_;
    std::shared_ptr<const URL> url_;
    std::atomic<bool> answered_{false};
};

// Resume data: a binary property list dictionary under these keys.
constexpr const char* kResumeURLKey = "URLSessionResumeURL";
// The key names are the stored format: resumeData() writes them and downloadTaskWithResumeData()
// looks them up. Data saved under an older URL key would be refused, while a changed name for one
// of the others would make its value count as missing.
constexpr const char* kResumeHeadersKey = "URLSessionResumeHeaderFields";
constexpr const char* kResumeFileKey = "URLSessionResumeFile";
constexpr const char* kResumeLengthKey = "URLSessionResumeLength";
constexpr const char* kResumeValidatorKey = "URLSessionResumeValidator";

// The fresh UUID gives each download a file of its own, so loads running side by side don't write
// into one another's bytes. The directory is joined as it comes, without adding a separator.
std::string temporaryDownloadPath() {
    return Sandbox::current()->temporaryDirectory() + "Download-" + UUID().UUIDString() + ".tmp";
}

}  // namespace

namespace detail {

// Hands a transfer's events to a session task, its completion handler and
// the session's delegate, on the delegate queue.
class SessionTaskClient final : public TransferClient, public std::enable_shared_from_this<SessionTaskClient> {
public:
    SessionTaskClient(std::shared_ptr<URLSessionTask> task, std::shared_ptr<URLSession> session, bool fromCache)
        : task_(std::move(task)), session_(std::move(session)), fromCache_(fromCache) {
        // The delegate is taken once, at the start of the load. The session gives up its own
        // reference when it becomes invalid, while this load goes on with the one it has. A
        // completion handler on the task sets completionForm_, which turns off the data, progress
        // and end calls to the delegate.
        delegate_ = session_->delegate();
        offer_.cache = session_->configuration_.URLCache;
        completionForm_ = task_->dataCompletion_ || task_->downloadCompletion_;
        // kind_ keeps the kind the load began with, even after a data task became a download.
        // Comparing it with the present task's kind is how the code tells a download from the
        // start from a converted one.
        kind_ = task_->kind();
        toFile_ = kind_ == URLSessionTask::Kind::Download;
    }

    // A copy is returned under the lock because becomeDownload() replaces task_ on the delegate
    // queue while the transfer's thread may be asking for it.
    std::shared_ptr<URLSessionTask> task() const {
        std::lock_guard lock(taskMutex_);
        return task_;
    }

    // True for a data or upload task with a completion handler. Its body is then expected whole in
    // transferFinished() and not in pieces, and complete() does the counting and caching that
    // transferData() does otherwise.
    bool accumulates() const { return task()->kind() != URLSessionTask::Kind::Download && completionForm_; }
    // The delegate decides about the response before the body comes.
    bool decidesResponse() const {
        return !completionForm_ && task()->kind() != URLSessionTask::Kind::Download && delegate_ &&
               delegate_->respondsToDidReceiveResponse();
    }

    void transferChallenge(const std::shared_ptr<Transfer>& t, std::shared_ptr<const URLProtectionSpace> space) override {
        auto sender = std::make_shared<SessionChallengeSender>(t, t->currentRequest().URL);
        auto challenge = std::make_shared<URLAuthenticationChallenge>(space, nullptr, 0, nullptr, std::nullopt, sender);
        auto self = shared_from_this();
        onQueue([self, sender, challenge] {
            auto done = [sender](URLSessionAuthChallengeDisposition d, std::shared_ptr<URLCredential> c) {
                sender->answer(d, c);
            };
            // The session's method is preferred, and the task's is used only when the delegate
            // lacks the first. With neither, or without a delegate, default handling is answered
            // right away, so that the transfer isn't left waiting.
            const auto& d = self->delegate_;
            if (d && d->respondsToSessionDidReceiveChallenge())
                d->didReceiveChallenge(self->session_, challenge, done);
            else if (d && d->respondsToTaskDidReceiveChallenge())
                d->didReceiveChallenge(self->session_, self->task(), challenge, done);
            else
                done(URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
        });
    }
    void transferRedirect(const std::shared_ptr<Transfer>& t, URLRequest proposed,
                          std::shared_ptr<const HTTPURLResponse> response) override {
        auto self = shared_from_this();
        std::weak_ptr<Transfer> weak = t;
        onQueue([self, weak, proposed, response] {
            // The chosen request is stored as the task's current one before the transfer goes on,
            // so currentRequest() already tells the new target. nullopt leaves the current request
            // alone and is passed on as it is. The transfer is held weakly, since the delegate may
            // keep this callback.
            auto done = [self, weak](std::optional<URLRequest> request) {
                if (request) {
                    auto task = self->task();
                    std::lock_guard lock(task->mutex_);
                    task->current_ = *request;
                }
                if (auto t = weak.lock()) t->answerRedirect(std::move(request));
            };
            if (self->delegate_)
                self->delegate_->willPerformHTTPRedirection(self->session_, self->task(), response, proposed, done);
            else
                done(proposed);
        });
    }
    void transferNeedBodyStream(const std::shared_ptr<Transfer>& t) override {
        std::weak_ptr<Transfer> weak = t;
        // The delegate is asked on its queue and may answer later. Without one that supplies
        // streams, the answer is given at once on the calling thread.
        if (delegate_ && delegate_->respondsToNeedNewBodyStream()) {
            auto self = shared_from_this();
            onQueue([self, weak] {
                self->delegate_->needNewBodyStream(self->session_, self->task(), [weak](std::shared_ptr<InputStream> s) {
                    if (auto t = weak.lock()) t->answerBodyStream(std::move(s));
                });
            });
            return;
        }
        // A copy of the original stream is handed over because the stream of the first attempt may
        // have been read already. A request without a stream is answered with nullptr.
        auto original = task()->originalRequest().HTTPBodyStream();
        t->answerBodyStream(original ? original->copy() : nullptr);
    }
    void transferResponse(const std::shared_ptr<Transfer>& t, std::shared_ptr<const URLResponse> response) override {
        auto task = this->task();
        {
            // Stored before any callback is queued, so a delegate that reads the task's response()
            // inside its callback finds it there.
            std::lock_guard lock(task->mutex_);
            task->response_ = response;
        }
        task->expectedToReceive_ = response ? response->expectedContentLength() : -1;
        // An answer that came from the cache is not offered again, which would store it a second
        // time. complete() takes up what is gathered in offer_ once the load has ended well.
        if (!fromCache_) offer_.begin(task->currentRequest(), response);
        // A download made from resume data must first settle whether the kept file goes on or is
        // dropped, which sets its counts too. Downloads aren't asked for a decision, so nothing
        // below is skipped for them.
        if (task->resumePoint_) return continueDownload(t, *task, response);
        if (!decidesResponse()) return;
        auto self = shared_from_this();
        std::weak_ptr<Transfer> weak = t;
        onQueue([self, weak, response] {
            // Set on the delegate queue in the same piece of work that asks the delegate, so
            // pieces and a completion handled there afterwards find Pending and wait.
            self->decision_ = Decision::Pending;
            auto task = std::static_pointer_cast<URLSessionDataTask>(self->task());
            self->delegate_->didReceiveResponse(
                self->session_, task, response, [self, weak](URLSessionResponseDisposition disposition) {
                    // The delegate may answer from any thread, but decision_ and the held data
                    // belong to the delegate queue, so the answer is carried back there before it
                    // is acted on.
                    self->onQueue([self, weak, disposition] { self->dispose(disposition, weak); });
                });
        });
    }
    void transferData(const std::shared_ptr<Transfer>& t, Data data) override {
        // A data task that became a download writes here once its transfer
        // lets the body come; bytes answered from the cache go through the
        // delegate queue, where the decision was taken.
        if (writesToFile(t)) return writeDownloadPiece(t, data);
        task()->received_ += int64_t(data.size());
        // The cache's share has to be added before the next line moves the bytes away.
        offer_.add(data);
        // The bytes are moved into a shared holder, so passing or holding a piece copies no body
        // data. For a cached answer the transfer is nullptr, and the piece's weak pointer simply
        // finds nothing later.
        Piece piece{std::make_shared<const Data>(std::move(data)), t};
        auto self = shared_from_this();
        onQueue([self, piece = std::move(piece)]() mutable {
            if (self->decision_ == Decision::Pending) return self->heldData_.push_back(std::move(piece));
            self->handOver(piece);
        });
    }
    // A download writes the bytes where the transfer has them.
    bool transferBytes(const std::shared_ptr<Transfer>& t, const uint8_t* bytes, size_t length) override {
        // False means that nothing was written or counted here. A caller that gets true must not
        // deliver the same bytes through transferData() as well, or they would be written twice.
        if (!writesToFile(t)) return false;
        writeDownloadPiece(t, {bytes, length});
        return true;
    }
    void transferSentBody(const std::shared_ptr<Transfer>&, int64_t sent, int64_t total, int64_t expected) override {
        task()->sent_ = total;
        // A negative value means that the length is unknown, and the count set earlier, for
        // example from an upload's data size, is then kept.
        if (expected >= 0) task()->expectedToSend_ = expected;
        if (!delegate_) return;
        auto self = shared_from_this();
        onQueue([self, sent, total, expected] {
            self->delegate_->didSendBodyData(self->session_, self->task(), sent, total, expected);
        });
    }
    void transferFinished(const std::shared_ptr<Transfer>& t, std::optional<Error> error, Data body) override {
        // The file of a download that the delegate queue writes (a cached
        // answer to a data task that became a download) is closed there.
        if (downloadFromStart() || t) error = closeDownloadFile(std::move(error));
        auto self = shared_from_this();
        onQueue([self, error = std::move(error), body = std::move(body)]() mutable {
            if (self->decision_ != Decision::Pending) return self->complete(std::move(error), std::move(body));
            // The load ended before the delegate decided. The completion is kept, and dispose()
            // runs it after the held pieces, so the delegate still hears of the response, the data
            // and the end in that order.
            self->heldCompletion_ = [self, error = std::move(error), body = std::move(body)]() mutable {
                self->complete(std::move(error), std::move(body));
            };
        });
    }

private:
    // Callbacks go through the session's single delivery, shared with its other tasks. Calling the
    // delegate directly from a transfer's thread would bypass the queue that the session was
    // given.
    void onQueue(std::function<void()> work) { session_->perform(std::move(work)); }

    // Body bytes on their way to the delegate, with the transfer to tell
    // when they were handled.
    struct Piece {
        std::shared_ptr<const Data> data;
        std::weak_ptr<Transfer> transfer;
    };

    // The delegate hears of the bytes unless it refused the response; after
    // the task became a download they go to the file.
    void handOver(const Piece& piece) {
        // transferData() counted these bytes when they arrived, hence the `true`; counting again
        // would report twice the size. Pieces that were held while the delegate decided take this
        // way when the task became a download.
        if (toFile_) return writeDownloadPiece(piece.transfer.lock(), *piece.data, true);
        if (decision_ == Decision::Allowed && delegate_) {
            auto task = std::static_pointer_cast<URLSessionDataTask>(this->task());
            delegate_->didReceiveData(session_, task, *piece.data);
        }
        // Reported also for bytes the delegate didn't get to see: a refused response's pieces are
        // dealt with too.
        if (auto t = piece.transfer.lock()) t->consumed(piece.data->size());
    }

    // The delegate's decision about the response: data and completion held
    // meanwhile go on (or the data is dropped); the transfer's body comes
    // (or the task is cancelled).
    void dispose(URLSessionResponseDisposition disposition, const std::weak_ptr<Transfer>& transfer) {
        // Just the first answer finds the decision Pending, so a delegate that calls its handler
        // twice changes nothing the second time.
        if (decision_ != Decision::Pending) return;
        if (disposition == URLSessionResponseDisposition::Cancel) {
            decision_ = Decision::Refused;
            task()->cancel();
        } else {
            if (disposition == URLSessionResponseDisposition::BecomeDownload) {
                // Only a plain data task can be turned into a download. An upload task is left as
                // it is, and the response is allowed all the same.
                if (task()->kind() == URLSessionTask::Kind::Data)
                    becomeDownload();
                else
                    log("URLSession: an upload task can't become a download task; it goes on as it is.");
            }
            decision_ = Decision::Allowed;
        }
        // The held pieces are handed over before releaseBody() lets more of the body come, which
        // keeps the bytes in order both for the delegate and for the file. After a refusal the
        // loop still runs, but handOver() then passes nothing to the delegate.
        auto held = std::move(heldData_);
        heldData_.clear();
        for (const auto& piece : held) handOver(piece);
        if (decision_ == Decision::Allowed)
            if (auto t = transfer.lock()) t->releaseBody();
        if (heldCompletion_) {
            // The held completion owns this client, and the client owns it through the member.
            // Moving it out and clearing the member ends that cycle, so the client can be freed
            // once the work has run.
            auto work = std::move(heldCompletion_);
            heldCompletion_ = nullptr;
            work();
        }
    }

    // kind_ is fixed when the client is made and can be read on any thread without a lock. toFile_
    // changes during a load, which is why it is atomic.
    bool downloadFromStart() const { return kind_ == URLSessionTask::Kind::Download; }
    // Body bytes go to the file: a download's, or a data task's that became
    // one once its transfer lets the body come.
    bool writesToFile(const std::shared_ptr<Transfer>& t) const { return downloadFromStart() || (t && toFile_); }

    // A download's pieces come a network round's bytes at a time (up to a
    // quarter MiB): each goes to the file in one write, where a small stdio
    // buffer would split it in two and copy a part.
    static void unbuffer(std::FILE* file) { std::setvbuf(file, nullptr, _IONBF, 0); }

    // Creates the file at the first bytes, so a load that fails before its body leaves no file
    // behind. A short write counts as failure, just like a file that can't be opened.
    bool writeToFile(std::span<const uint8_t> data) {
        if (!file_) {
            downloadPath_ = temporaryDownloadPath();
            file_ = std::fopen(downloadPath_.c_str(), "wb");
            if (!file_) return false;
            unbuffer(file_);
        }
        return std::fwrite(data.data(), 1, data.size(), file_) == data.size();
    }

    // Body bytes of a download: into the file, then the delegate hears of
    // them. `counted`: the task's count has them already.
    void writeDownloadPiece(const std::shared_ptr<Transfer>& t, std::span<const uint8_t> data, bool counted = false) {
        auto task = this->task();
        const size_t n = data.size();
        // The addition yields the new sum: with 1000 bytes received, a piece of 500 gives a total
        // of 1500 for the progress call. For bytes counted earlier the present sum is read
        // instead.
        const int64_t total = counted ? task->received_.load() : (task->received_ += int64_t(n));
        if (!writeToFile(data)) {
            auto error = makeURLError(URLError::CannotWriteToFile, task->currentRequest().URL);
            // With a transfer the failed write ends the load by cancelling it with this error. A
            // cached answer has no transfer, so its first write error is remembered, and
            // closeDownloadFile() reports it at the end.
            if (t) t->cancel(error);
            else if (!writeError_) writeError_ = error;
        }
        if (t) t->consumed(n);
        // Progress is told only to a delegate of a task without a completion handler; a handler
        // hears of the finished file alone.
        if (!delegate_ || completionForm_) return;
        const int64_t expected = task->expectedToReceive_.load();
        auto self = shared_from_this();
        onQueue([self, task, n, total, expected] {
            self->delegate_->didWriteData(self->session_, std::static_pointer_cast<URLSessionDownloadTask>(task),
                                          int64_t(n), total, expected);
        });
    }

    // Closes the download's file; a download that ended well without a byte
    // still gets an (empty) file.
    std::optional<Error> closeDownloadFile(std::optional<Error> error) {
        // An error the load already had is kept, and a failed close is reported only when there
        // was none. Clearing file_ lets a second call pass over this step, which happens when a
        // converted task is closed on the transfer's thread and again in complete().
        if (file_) {
            if (std::fclose(file_) != 0 && !error)
                error = makeURLError(URLError::CannotWriteToFile, task()->currentRequest().URL);
            file_ = nullptr;
        }
        if (!error && writeError_) error = std::move(writeError_);
        // An empty path means that no byte was written and no kept file was continued. Without the
        // file made here, a successful empty answer would name a location that doesn't exist.
        if (task()->kind() == URLSessionTask::Kind::Download && !error && downloadPath_.empty()) {
            downloadPath_ = temporaryDownloadPath();
            if (std::FILE* f = std::fopen(downloadPath_.c_str(), "wb")) std::fclose(f);
        }
        return error;
    }

    // The head of a download continued from resume data: a 206 from the
    // kept offset appends to the kept file; any other answer starts afresh.
    void continueDownload(const std::shared_ptr<Transfer>& t, URLSessionTask& task,
                          const std::shared_ptr<const URLResponse>& response) {
        // An example: 1000 bytes are kept and the server answers 206 with "bytes 1000-1499/1500"
        // and a length of 500. The kept file is opened for appending, received_ becomes 1000 and
        // the expected total 1000 + 500 = 1500. A 200 instead removes the kept file, and both
        // counts start from zero and the full length.
        const auto& point = *task.resumePoint_;
        auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(response);
        int64_t offset = 0;
        if (http && http->statusCode() == 206 && point.offset > 0) {
            // The dash belongs to the comparison: without it an answer that begins at 10005 would
            // pass for one that begins at 1000.
            const std::string expectedRange = "bytes " + std::to_string(point.offset) + "-";
            if (http->valueForHTTPHeaderField("Content-Range").value_or("").rfind(expectedRange, 0) != 0) {
                // Bytes from elsewhere would corrupt the file.
                if (t) t->cancel(makeURLError(URLError::BadServerResponse, task.currentRequest().URL));
                return;
            }
            downloadPath_ = point.path;
            // Append mode writes at the end of the file, so the file's length must equal the
            // offset. downloadTaskWithResumeData() sees to that by cutting a longer file back.
            file_ = std::fopen(downloadPath_.c_str(), "ab");
            if (!file_) {
                if (t) t->cancel(makeURLError(URLError::CannotOpenFile, task.currentRequest().URL));
                return;
            }
            unbuffer(file_);
            offset = point.offset;
        } else if (!point.path.empty()) {
            // The path isn't taken over, so the first bytes of the new body open a fresh temporary
            // file. A kept file that can't be removed doesn't stop the load.
            std::error_code ignored;
            std::filesystem::remove(point.path, ignored);
        }
        task.received_ = offset;
        // transferResponse() stored the length of this answer alone, which for a 206 leaves out
        // the part already on disk. An unknown length stays unknown and is not added to the
        // offset.
        const int64_t remaining = task.expectedToReceive_.load();
        const int64_t expected = remaining >= 0 ? offset + remaining : kURLSessionTransferSizeUnknown;
        task.expectedToReceive_ = expected;
        if (!delegate_ || completionForm_) return;
        auto self = shared_from_this();
        auto downloadTask = std::static_pointer_cast<URLSessionDownloadTask>(task.shared_from_this());
        onQueue([self, downloadTask, offset, expected] {
            self->delegate_->didResumeAtOffset(self->session_, downloadTask, offset, expected);
        });
    }

    // The data task hands its load over to a new download task (on the
    // delegate queue, while the body is held).
    void becomeDownload() {
        auto dataTask = std::static_pointer_cast<URLSessionDataTask>(task());
        // The order matters: the session swaps the tasks, then task_ points to the new one, then
        // the body is directed to the file, and the delegate is told last. dispose() hands over
        // the held pieces and releases the body only after this returns, so they all go to the new
        // task.
        auto downloadTask = session_->adoptAsDownload(dataTask);
        {
            std::lock_guard lock(taskMutex_);
            task_ = downloadTask;
        }
        // Before the body is released: the transfer's thread writes the file from then on.
        toFile_ = true;
        if (delegate_) delegate_->didBecomeDownloadTask(session_, dataTask, downloadTask);
    }

    // The data that continues the download later; nullopt when it can't.
    std::optional<Data> resumeData(const URLSessionTask& task, const std::optional<Error>& error) const {
        // Only a cancelled load can be continued later; one that failed for another reason, or
        // ended well, yields no data.
        if (!error || error->code != URLError::Cancelled) return std::nullopt;
        auto response = std::dynamic_pointer_cast<const HTTPURLResponse>(task.response());
        const URLRequest request = task.currentRequest();
        std::string path = downloadPath_;
        std::string validator;
        if (!response) {
            // Cancelled before the answer: what it was to continue still stands.
            if (!task.resumePoint_) return std::nullopt;
            path = task.resumePoint_->path;
            validator = task.resumePoint_->validator;
        } else {
            // Other statuses carry a body that isn't the resource itself, such as an error page,
            // and continuing from that would spoil the file.
            if (response->statusCode() != 200 && response->statusCode() != 206) return std::nullopt;
            // The validator lets the server tell whether the resource has changed since. HTTP does
            // not allow a weak tag ("W/...") in If-Range, so the modification date is used in its
            // place, and failing that the validator of the earlier resume data.
            auto etag = response->valueForHTTPHeaderField("ETag");
            if (etag && etag->rfind("W/", 0) != 0)
                validator = *etag;
            else if (auto modified = response->valueForHTTPHeaderField("Last-Modified"))
                validator = *modified;
            else if (task.resumePoint_)
                validator = task.resumePoint_->validator;
        }
        // The rest of a body can be asked for only by repeating a plain GET, so other methods give
        // no resume data.
        if (request.HTTPMethod != "GET" || !request.URL) return std::nullopt;
        std::error_code failed;
        // The length is taken from the file and not from the task's counter, as only bytes that
        // reached the disk can be continued. A load without a file is recorded with length 0 and
        // will start from the beginning, while a file that has vanished gives no data at all.
        const auto size = path.empty() ? 0 : std::filesystem::file_size(path, failed);
        if (failed) return std::nullopt;
        Value::Dictionary headers;
        // The original request's fields are saved, so cookies or range fields added for the
        // transfer don't find their way into the next attempt.
        for (const auto& [name, value] : task.originalRequest().allHTTPHeaderFields) headers[name] = Value(value);
        Value::Dictionary info = {
            {kResumeURLKey, Value(request.URL->absoluteString())},
            {kResumeHeadersKey, Value(std::move(headers))},
            {kResumeFileKey, Value(path)},
            {kResumeLengthKey, Value(int64_t(size))},
        };
        if (!validator.empty()) info[kResumeValidatorKey] = Value(validator);
        return PropertyList::write(Value(std::move(info)), PropertyListFormat::Binary);
    }

    // Ends the load on the delegate queue: the result is settled first, then the cache, handler or
    // delegate hears of it, and at last the task leaves the session. The task counts as Completed
    // before these callbacks run, so cancelling it from inside one does nothing.
    void complete(std::optional<Error> error, Data body) {
        auto task = this->task();
        if (decision_ == Decision::Refused) {
            // The delegate cancelled at the response, even if the load ended meanwhile.
            error = makeURLError(URLError::Cancelled, task->originalRequest().URL);
            body.clear();
        }
        // A download from the start had its file closed in transferFinished(). A converted task
        // may have been written on this queue, so it is closed here, before the location is handed
        // out.
        if (!downloadFromStart() && task->kind() == URLSessionTask::Kind::Download)
            error = closeDownloadFile(std::move(error));  // a data task that became a download
        auto session = session_;
        {
            std::lock_guard lock(task->mutex_);
            // Error and transfer are settled under the lock before the state changes, so a thread
            // that sees Completed also finds the final error.
            task->error_ = error;
            task->transfer_.reset();
        }
        task->state_ = URLSessionTaskState::Completed;
        auto response = task->response();
        URLRequest request = task->currentRequest();
        bool store = !error && offer_.active;
        // The body came in one piece past transferData(), so its size and its share for the cache
        // are still to be recorded, before the body is moved to the handler.
        if (accumulates()) {
            task->received_ = int64_t(body.size());
            if (store) offer_.add(body);
        }

        if (task->kind() == URLSessionTask::Kind::Download) {
            auto location = error ? nullptr : URL::fileURL(downloadPath_, false);
            auto downloadTask = std::static_pointer_cast<URLSessionDownloadTask>(task);
            std::function<void(std::optional<Data>)> resumeHandler;
            {
                std::lock_guard lock(task->mutex_);
                // The handler is taken out under the lock and called without it: it is the
                // caller's code and may well ask this task for its state, which needs the same
                // mutex.
                std::swap(resumeHandler, task->resumeDataHandler_);
            }
            bool keepFile = false;
            if (resumeHandler) {
                auto data = resumeData(*task, error);
                // The resume data names the partial file by its path, so the file must survive the
                // clean-up below. If no data could be made, nothing refers to the file and it is
                // removed.
                keepFile = data.has_value();
                resumeHandler(std::move(data));
            }
            if (task->downloadCompletion_) {
                task->downloadCompletion_(location, response, error);
            } else if (delegate_) {
                // The delegate gets the location first and the end second; a failed download gets
                // only the second call.
                if (location) delegate_->didFinishDownloadingToURL(session, downloadTask, location);
                delegate_->didCompleteWithError(session, task, error);
            }
            // The temporary file is deleted as soon as the callbacks return, so the handler or
            // delegate has to move or read it before returning. A kept file that this load had not
            // yet opened isn't touched, because downloadPath_ is still empty then.
            if (!downloadPath_.empty() && !keepFile) {
                std::error_code ignored;
                std::filesystem::remove(downloadPath_, ignored);
            }
        } else if (task->dataCompletion_) {
            // With a completion handler the answer is stored without asking the delegate. The
            // offer's state is read again here because the whole body was added after `store` was
            // worked out.
            if (store && offer_.active)
                offer_.cache->storeCachedResponse(std::make_shared<CachedURLResponse>(response, std::move(offer_.body)),
                                                  request);
            task->dataCompletion_(error ? std::nullopt : std::optional<Data>(std::move(body)), response, error);
        } else {
            if (store && offer_.active) {
                auto proposed = std::make_shared<CachedURLResponse>(response, std::move(offer_.body));
                auto cache = offer_.cache;
                // The delegate may pass back the proposed response, a changed one, or nullptr to
                // store nothing. The callback owns the cache and a copy of the request, so it can
                // be called after this load is gone.
                auto keep = [cache, request](std::shared_ptr<CachedURLResponse> c) {
                    if (c) cache->storeCachedResponse(c, request);
                };
                if (delegate_ && delegate_->respondsToWillCacheResponse())
                    delegate_->willCacheResponse(session, std::static_pointer_cast<URLSessionDataTask>(task), proposed,
                                                 keep);
                else
                    keep(proposed);
            }
            if (delegate_) delegate_->didCompleteWithError(session, task, error);
        }
        // Dropping the handlers frees what they captured. A handler that captured its own task
        // would otherwise keep that task alive for good.
        task->dataCompletion_ = nullptr;
        task->downloadCompletion_ = nullptr;
        // This may make the session invalid and queue its last delegate call, so it comes after
        // the callbacks of the task.
        session->taskCompleted(task);
        std::lock_guard lock(task->mutex_);
        // Gives up the reference taken when the load began. The local `session` still owns the
        // session, so it isn't destroyed under the task's lock.
        task->session_.reset();
    }

    mutable std::mutex taskMutex_;
    std::shared_ptr<URLSessionTask> task_;  // the download task once a data task became one
    URLSessionTask::Kind kind_;             // of the task the client was made for
    std::atomic<bool> toFile_{false};       // the body goes to a file
    std::optional<Error> writeError_;       // of file writes with no transfer to cancel (cached answers)
    std::shared_ptr<URLSession> session_;
    std::shared_ptr<URLSessionDelegate> delegate_;
    const bool fromCache_;
    bool completionForm_ = false;
    CacheOffer offer_;
    // Empty until the first write or until a kept file is continued; complete() removes the file
    // named here unless resume data refers to it.
    std::string downloadPath_;
    std::FILE* file_ = nullptr;
    // On the delegate queue only. Pending from the response until the
    // delegate decided; body bytes and the completion wait meanwhile.
    enum class Decision { Allowed, Pending, Refused };
    // Allowed from the start, so data flows straight on for tasks whose delegate isn't asked about
    // the response.
    Decision decision_ = Decision::Allowed;
    std::vector<Piece> heldData_;
    std::function<void()> heldCompletion_;
};

}  // namespace detail

URLSessionConfiguration URLSessionConfiguration::defaultSessionConfiguration() {
    URLSessionConfiguration c;
    c.HTTPCookieStorage = HTTPCookieStorage::sharedHTTPCookieStorage();
    c.URLCache = URLCache::sharedURLCache();
    return c;
}

// Gets cookie and cache objects of its own, so nothing passes between its loads and the shared
// stores. The cache has a disk capacity of 0 and keeps its entries in memory. Copies of this
// configuration hold the same two objects.
URLSessionConfiguration URLSessionConfiguration::ephemeralSessionConfiguration() {
    URLSessionConfiguration c;
    c.HTTPCookieStorage = std::make_shared<platform::HTTPCookieStorage>();
    c.URLCache = std::make_shared<platform::URLCache>(512000, 0);
    return c;
}

// Apart from the identifier this equals the default configuration, shared cookies and cache
// included.
URLSessionConfiguration URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(std::string identifier) {
    URLSessionConfiguration c = defaultSessionConfiguration();
    c.identifier = std::move(identifier);
    return c;
}

void URLSessionConfiguration::encodeWithCoder(KeyedArchiver& coder) const {
    if (identifier) coder.encodeObject(Value(*identifier), "identifier");
    coder.encodeInt64(int64_t(requestCachePolicy), "requestCachePolicy");
    coder.encodeDouble(timeoutIntervalForRequest, "timeoutIntervalForRequest");
    coder.encodeDouble(timeoutIntervalForResource, "timeoutIntervalForResource");
    coder.encodeBool(allowsCellularAccess, "allowsCellularAccess");
    Value::Dictionary headers;
    for (const auto& [name, value] : HTTPAdditionalHeaders) headers[name] = Value(value);
    coder.encodeObject(Value(std::move(headers)), "HTTPAdditionalHeaders");
    coder.encodeBool(HTTPShouldSetCookies, "HTTPShouldSetCookies");
    coder.encodeBool(HTTPShouldUsePipelining, "HTTPShouldUsePipelining");
    coder.encodeInt64(HTTPMaximumConnectionsPerHost, "HTTPMaximumConnectionsPerHost");
    // Only whether the storage is the shared object is written, not its cookies. Without a storage
    // the key is left out altogether, so the reader can tell none from a private one.
    if (HTTPCookieStorage)
        coder.encodeBool(HTTPCookieStorage == HTTPCookieStorage::sharedHTTPCookieStorage(), "HTTPCookieStorageShared");
    if (URLCache) {
        coder.encodeBool(URLCache == URLCache::sharedURLCache(), "URLCacheShared");
        coder.encodeInt64(int64_t(URLCache->memoryCapacity()), "URLCacheMemoryCapacity");
        coder.encodeInt64(int64_t(URLCache->diskCapacity()), "URLCacheDiskCapacity");
    }
}

// Rebuilds a configuration from what encodeWithCoder() wrote. A storage or cache that was the
// shared one is the shared one again, while a private one comes back new and empty, the cache with
// its old capacities. When the key is missing, the member stays as a new configuration has it.
std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::createWithCoder(KeyedUnarchiver& coder) {
    auto c = std::make_shared<URLSessionConfiguration>();
    c->identifier = coder.decodeStringForKey("identifier");
    c->requestCachePolicy = URLRequestCachePolicy(coder.decodeInt64ForKey("requestCachePolicy"));
    c->timeoutIntervalForRequest = coder.decodeDoubleForKey("timeoutIntervalForRequest");
    c->timeoutIntervalForResource = coder.decodeDoubleForKey("timeoutIntervalForResource");
    c->allowsCellularAccess = coder.decodeBoolForKey("allowsCellularAccess");
    if (auto headers = coder.decodePropertyListForKey("HTTPAdditionalHeaders"); headers && headers->asDictionary())
        for (const auto& [name, value] : *headers->asDictionary())
            if (value.isString()) c->HTTPAdditionalHeaders[name] = value.stringValue();
    c->HTTPShouldSetCookies = coder.decodeBoolForKey("HTTPShouldSetCookies");
    c->HTTPShouldUsePipelining = coder.decodeBoolForKey("HTTPShouldUsePipelining");
    c->HTTPMaximumConnectionsPerHost = coder.decodeInt64ForKey("HTTPMaximumConnectionsPerHost");
    if (coder.containsValueForKey("HTTPCookieStorageShared"))
        c->HTTPCookieStorage = coder.decodeBoolForKey("HTTPCookieStorageShared")
                                   ? HTTPCookieStorage::sharedHTTPCookieStorage()
                                   : std::make_shared<platform::HTTPCookieStorage>();
    if (coder.containsValueForKey("URLCacheShared")) {
        if (coder.decodeBoolForKey("URLCacheShared"))
            c->URLCache = URLCache::sharedURLCache();
        else
            c->URLCache = std::make_shared<platform::URLCache>(uint64_t(coder.decodeInt64ForKey("URLCacheMemoryCapacity")),
                                                               uint64_t(coder.decodeInt64ForKey("URLCacheDiskCapacity")));
    }
    // The coder's error is asked once, after all the reads, so a single bad value makes the whole
    // configuration fail.
    if (coder.error()) return nullptr;
    return c;
}

namespace {
// The initialiser does the registration when the program's globals are set up; the variable exists
// only to run it, hence maybe_unused.
[[maybe_unused]] const bool gConfigurationRegistered = ClassRegistry::registerClass<URLSessionConfiguration>("URLSessionConfiguration");
}  // namespace

// Tasks.

URLSessionTask::MethodHook URLSessionTask::setResumeHook(MethodHook hook) {
    std::lock_guard lock(gHookMutex);
    // After the swap the parameter holds the former hook. Returning it lets the caller put it back
    // later or call it from the new one.
    std::swap(hooks().resume, hook);
    return hook;
}

URLSessionTask::MethodHook URLSessionTask::setSuspendHook(MethodHook hook) {
    std::lock_guard lock(gHookMutex);
    std::swap(hooks().suspend, hook);
    return hook;
}

// The request is copied into original_ and then moved into current_. Members are initialised in
// the order of their declaration, so original_ has to be declared before current_.
URLSessionTask::URLSessionTask(Kind kind, std::shared_ptr<URLSession> session, uint64_t identifier, URLRequest request)
    : kind_(kind), identifier_(identifier), original_(request), weakSession_(session), current_(std::move(request)) {}

URLSessionTask::~URLSessionTask() = default;

URLRequest URLSessionTask::currentRequest() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::shared_ptr<const URLResponse> URLSessionTask::response() const {
    std::lock_guard lock(mutex_);
    return response_;
}

std::optional<Error> URLSessionTask::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::string URLSessionTask::taskDescription() const {
    std::lock_guard lock(mutex_);
    return description_;
}

void URLSessionTask::setTaskDescription(std::string description) {
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
}

void URLSessionTask::resume() {
    // The hook is copied under the lock and called after it is released, so it may set hooks or
    // resume other tasks itself. It decides whether the task really resumes by calling the
    // function it gets. That function refers to the task by a plain pointer and must not be called
    // once the task is gone.
    MethodHook hook;
    {
        std::lock_guard lock(gHookMutex);
        hook = hooks().resume;
    }
    if (hook)
        hook(*this, [this] { resumeImplementation(); });
    else
        resumeImplementation();
}

void URLSessionTask::suspend() {
    MethodHook hook;
    {
        std::lock_guard lock(gHookMutex);
        hook = hooks().suspend;
    }
    if (hook)
        hook(*this, [this] { suspendImplementation(); });
    else
        suspendImplementation();
}

void URLSessionTask::resumeImplementation() {
    std::shared_ptr<detail::Transfer> transfer;
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        // Only a suspended task can be resumed, so a second call in a row does nothing, nor does
        // one after cancel() or the end.
        if (state_ != URLSessionTaskState::Suspended) return;
        state_ = URLSessionTaskState::Running;
        if (!started_) {
            started_ = true;
            start = true;
            // From its first start until complete() the task owns its session, so a caller may
            // drop the session while loads are under way. Before that the reference is weak, as
            // the session already owns its tasks.
            session_ = weakSession_.lock();
        } else {
            transfer = transfer_;
        }
    }
    // Called after the lock is released, since startLoad() takes the same mutex again.
    if (start) return startLoad();
    if (transfer) transfer->resume();
}

void URLSessionTask::suspendImplementation() {
    std::shared_ptr<detail::Transfer> transfer;
    {
        std::lock_guard lock(mutex_);
        if (state_ != URLSessionTaskState::Running) return;
        state_ = URLSessionTaskState::Suspended;
        // There may be no transfer yet, for instance while the delegate is still asked for a body
        // stream. The state is remembered all the same, and loadNow() suspends the transfer as
        // soon as it has started.
        transfer = transfer_;
    }
    if (transfer) transfer->suspend();
}

// What happens depends on how far the load has come. With a transfer, the transfer is cancelled
// and reports the end; a task that was never resumed is completed right here with a Cancelled
// error; in between, cancelRequested_ is left for loadNow() to find. A task that has ended or is
// being cancelled isn't touched.
void URLSessionTask::cancel() {
    std::shared_ptr<detail::Transfer> transfer;
    bool neverStarted = false;
    {
        std::lock_guard lock(mutex_);
        auto state = state_.load();
        if (state == URLSessionTaskState::Completed || state == URLSessionTaskState::Canceling) return;
        state_ = URLSessionTaskState::Canceling;
        cancelRequested_ = true;
        transfer = transfer_;
        if (!started_) {
            started_ = true;
            neverStarted = true;
            session_ = weakSession_.lock();
        }
    }
    if (transfer) return transfer->cancel();
    if (neverStarted) completeWithoutTransfer(detail::makeURLError(URLError::Cancelled, original_.URL), nullptr);
    // Otherwise the load about to start sees the request and completes.
}

void URLSessionTask::startLoad() {
    std::shared_ptr<URLSession> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    if (!session) return;
    auto delegate = session->delegate();
    // A task made for a streamed request has no body yet, so the load waits until the delegate
    // hands over a stream. The stream goes into current_ under the lock, and the request for the
    // load is copied in the same step.
    if (streamed_ && delegate && delegate->respondsToNeedNewBodyStream()) {
        auto self = shared_from_this();
        session->perform([self, session, delegate] {
            delegate->needNewBodyStream(session, self, [self](std::shared_ptr<InputStream> stream) {
                URLRequest request;
                {
                    std::lock_guard lock(self->mutex_);
                    self->current_.setHTTPBodyStream(std::move(stream));
                    request = self->current_;
                }
                self->load(std::move(request));
            });
        });
        return;
    }
    load(currentRequest());
}

void URLSessionTask::load(URLRequest request) {
    std::shared_ptr<URLSession> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    // The built-in cache answers from memory, so it is asked right here; a
    // cache of another kind may read files and is asked on a worker.
    std::shared_ptr<URLCache> cache = session ? session->configuration_.URLCache : nullptr;
    const URLCache* cacheObject = cache.get();
    // The typeid test matches the exact class, so a class derived from URLCache counts as another
    // kind and goes to the worker. Requests whose policy doesn't ask the cache stay on this
    // thread.
    if (cacheObject && detail::policyAsksCache(request.cachePolicy) && typeid(*cacheObject) != typeid(URLCache)) {
        DispatchQueue::global()->async(
            [self = shared_from_this(), request = std::move(request)] { self->loadNow(request); });
        return;
    }
    loadNow(request);
}

void URLSessionTask::loadNow(const URLRequest& request) {
    std::shared_ptr<URLSession> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;  // current_ is the request already (startLoad read it there)
        // Clearing the local pointer sends a cancelled load down the same way as one without a
        // session, and it ends before the cache or the network is touched.
        if (cancelRequested_) session = nullptr;
    }
    if (!session) return completeWithoutTransfer(detail::makeURLError(URLError::Cancelled, request.URL), nullptr);
    const auto& config = session->configuration_;
    if (config.URLCache && detail::policyAsksCache(request.cachePolicy)) {
        auto cached = config.URLCache->cachedResponseForRequest(request);
        // A hit is the whole answer and no transfer is made. On a miss the load goes on to the
        // network, except under ReturnCacheDataDontLoad, which fails instead.
        if (cached && cached->response()) return completeWithoutTransfer(std::nullopt, cached);
        if (request.cachePolicy == URLRequestCachePolicy::ReturnCacheDataDontLoad)
            return completeWithoutTransfer(detail::makeURLError(URLError::ResourceUnavailable, request.URL), nullptr);
    }
    auto client = std::make_shared<detail::SessionTaskClient>(shared_from_this(), session, false);
    auto delegate = session->delegate();
    detail::TransferSettings settings;
    settings.accumulate = client->accumulates();
    settings.holdBody = client->decidesResponse();
    settings.askRedirects = delegate && delegate->respondsToWillPerformHTTPRedirection();
    settings.askChallenges = delegate && (delegate->respondsToSessionDidReceiveChallenge() ||
                                          delegate->respondsToTaskDidReceiveChallenge());
    if (config.HTTPShouldSetCookies) settings.cookieStorage = config.HTTPCookieStorage;
    settings.additionalHeaders = config.HTTPAdditionalHeaders;
    // The request's time-out wins unless it equals the default of 60 seconds: with 30 in the
    // configuration, a request of 15 waits 15 seconds and one of 60 waits 30. A request set to 60
    // on purpose can't be told from an unset one.
    settings.idleTimeout = request.timeoutInterval != kURLRequestDefaultTimeoutInterval
                               ? request.timeoutInterval
                               : config.timeoutIntervalForRequest;
    settings.resourceTimeout = config.timeoutIntervalForResource;
    settings.poolKey = session->poolKey_;
    // A limit of 0 or below becomes 1.
    settings.maxPerHost = int(std::max<int64_t>(1, config.HTTPMaximumConnectionsPerHost));
    settings.approvals = session->approvals_;
    if (const auto& body = request.HTTPBody()) expectedToSend_ = int64_t(body->size());
    // The range fields go only into this copy, so currentRequest() and later resume data stay free
    // of them. An offset of 1000 asks for "bytes=1000-". With If-Range a server whose resource has
    // changed sends all of it with a 200, and continueDownload() then starts a new file.
    URLRequest sent = request;
    if (resumePoint_ && resumePoint_->offset > 0) {
        sent.setValue("bytes=" + std::to_string(resumePoint_->offset) + "-", "Range");
        if (!resumePoint_->validator.empty()) sent.setValue(resumePoint_->validator, "If-Range");
    }
    auto transfer = detail::Transfer::create(std::move(sent), std::move(settings), client);
    bool suspended = false;
    {
        std::lock_guard lock(mutex_);
        // Checking for a cancel and publishing the transfer happen under one lock, so no cancel is
        // lost: one that came earlier is seen here, and a later one finds transfer_ set.
        if (cancelRequested_) {
            transfer = nullptr;
        } else {
            transfer_ = transfer;
            suspended = state_ == URLSessionTaskState::Suspended;
        }
    }
    if (!transfer) return completeWithoutTransfer(detail::makeURLError(URLError::Cancelled, request.URL), nullptr);
    transfer->start();
    // suspend() may have come before there was a transfer to tell, so its effect is made up for
    // here, after the start.
    if (suspended) transfer->suspend();
}

// Plays a transfer's events to a client when there is no transfer: an error gives the end alone, a
// cached answer gives the response, the body and the end. The client is marked as fed from the
// cache, which keeps the answer from being stored again, and it gets nullptr as the transfer.
void URLSessionTask::completeWithoutTransfer(std::optional<Error> error, std::shared_ptr<CachedURLResponse> cached) {
    std::shared_ptr<URLSession> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    if (!session) return;
    auto client = std::make_shared<detail::SessionTaskClient>(shared_from_this(), session, true);
    if (error || !cached) return client->transferFinished(nullptr, std::move(error), {});
    client->transferResponse(nullptr, cached->response());
    // A task with a completion handler gets the cached body together with the end, as it would
    // from a transfer that gathers it.
    if (client->accumulates()) return client->transferFinished(nullptr, std::nullopt, cached->data());
    if (!cached->data().empty()) client->transferData(nullptr, cached->data());
    client->transferFinished(nullptr, std::nullopt, {});
}

void URLSessionDownloadTask::cancelByProducingResumeData(std::function<void(std::optional<Data>)> completionHandler) {
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        auto state = state_.load();
        ended = state == URLSessionTaskState::Completed || state == URLSessionTaskState::Canceling;
        // The handler is stored before the cancel, because complete() may run on the delegate
        // queue soon after and looks for it there. Without a handler this is a plain cancel().
        if (!ended && completionHandler) resumeDataHandler_ = std::move(completionHandler);
    }
    if (!ended) return cancel();
    // The task had ended or was being cancelled already. The handler wasn't moved away in that
    // case and is called at once, on the caller's thread, with no data.
    if (completionHandler) completionHandler(std::nullopt);
}

// Sessions.

URLSession::URLSession(Private, URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
                       std::shared_ptr<OperationQueue> delegateQueue, bool shared)
    : configuration_(std::move(configuration)),
      delegateQueue_(std::move(delegateQueue)),
      shared_(shared),
      poolKey_("session-" + UUID().UUIDString()),
      approvals_(std::make_shared<detail::TrustApprovals>()),
      delivery_(std::make_shared<detail::OrderedDelivery>(delegateQueue_)),
      delegate_(std::move(delegate)) {}

URLSession::~URLSession() = default;

std::shared_ptr<URLSession> URLSession::sharedSession() {
    // Never destroyed: its tasks may end while the process exits.
    static const auto& shared = *new std::shared_ptr<URLSession>([] {
        auto queue = std::make_shared<OperationQueue>("URLSession.shared");
        // One operation at a time, so that the callbacks of the shared session don't overlap.
        queue->setMaxConcurrentOperationCount(1);
        return std::make_shared<URLSession>(Private{}, URLSessionConfiguration::defaultSessionConfiguration(), nullptr,
                                            queue, true);
    }());
    return shared;
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(const URLSessionConfiguration& configuration) {
    return sessionWithConfiguration(configuration, nullptr, nullptr);
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(const URLSessionConfiguration& configuration,
                                                                 std::shared_ptr<URLSessionDelegate> delegate,
                                                                 std::shared_ptr<OperationQueue> delegateQueue) {
    // A queue passed by the caller is used with its own settings; only the one made here is
    // limited to one operation at a time.
    if (!delegateQueue) {
        delegateQueue = std::make_shared<OperationQueue>("URLSession delegate queue");
        delegateQueue->setMaxConcurrentOperationCount(1);
    }
    return std::make_shared<URLSession>(Private{}, configuration, std::move(delegate), std::move(delegateQueue), false);
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

std::string URLSession::sessionDescription() const {
    std::lock_guard lock(mutex_);
    return description_;
}

void URLSession::setSessionDescription(std::string description) {
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
}

void URLSession::perform(std::function<void()> work) { delivery_->post(std::move(work)); }

// The check for invalidation and the entry into tasks_ share one lock, so a session can't become
// invalid between the two with a task nobody knows of. Returns nullptr once invalidation has
// begun. The session owns the task from here until it completes, even if it is never resumed.
template <class Task>
std::shared_ptr<Task> URLSession::makeTask(URLSessionTask::Kind kind, URLRequest request) {
    std::lock_guard lock(mutex_);
    if (invalidating_) return nullptr;
    uint64_t id = nextIdentifier_++;
    std::shared_ptr<Task> task(new Task(kind, shared_from_this(), id, std::move(request)));
    tasks_[id] = task;
    return task;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(const URLRequest& request,
                                                                    DataCompletionHandler completionHandler) {
    auto task = makeTask<URLSessionDataTask>(URLSessionTask::Kind::Data, request);
    if (task) task->dataCompletion_ = std::move(completionHandler);
    return task;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithURL(const std::shared_ptr<const URL>& url,
                                                                DataCompletionHandler completionHandler) {
    return dataTaskWithRequest(
        URLRequest(url, configuration_.requestCachePolicy, configuration_.timeoutIntervalForRequest),
        std::move(completionHandler));
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequest(const URLRequest& request,
                                                                        const std::shared_ptr<const URL>& fromFile,
                                                                        DataCompletionHandler completionHandler) {
    if (refusesUploadTask()) return nullptr;
    URLRequest r = request;
    auto stream = InputStream::createWithURL(fromFile);
    r.setHTTPBodyStream(stream ? stream : InputStream::createWithFileAtPath(""));
    auto task = makeTask<URLSessionUploadTask>(URLSessionTask::Kind::Upload, std::move(r));
    if (!task) return nullptr;
    task->dataCompletion_ = std::move(completionHandler);
    // A stream that knows its length lets the progress total be told before the upload starts;
    // otherwise the count stays as it was.
    if (stream)
        if (auto length = stream->knownLength()) task->expectedToSend_ = int64_t(*length);
    return task;
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequest(const URLRequest& request, const Data& fromData,
                                                                        DataCompletionHandler completionHandler) {
    if (refusesUploadTask()) return nullptr;
    URLRequest r = request;
    r.setHTTPBody(fromData);
    auto task = makeTask<URLSessionUploadTask>(URLSessionTask::Kind::Upload, std::move(r));
    if (!task) return nullptr;
    task->dataCompletion_ = std::move(completionHandler);
    // loadNow() would set the same count from the body, but only after resume(); setting it here
    // makes it known on a task that hasn't started.
    task->expectedToSend_ = int64_t(fromData.size());
    return task;
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithStreamedRequest(const URLRequest& request) {
    if (refusesUploadTask()) return nullptr;
    auto task = makeTask<URLSessionUploadTask>(URLSessionTask::Kind::Upload, request);
    // Makes startLoad() ask the delegate for the body stream before the load begins.
    if (task) task->streamed_ = true;
    return task;
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithRequest(const URLRequest& request,
                                                                            DownloadCompletionHandler completionHandler) {
    auto task = makeTask<URLSessionDownloadTask>(URLSessionTask::Kind::Download, request);
    if (task) task->downloadCompletion_ = std::move(completionHandler);
    return task;
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithURL(const std::shared_ptr<const URL>& url,
                                                                        DownloadCompletionHandler completionHandler) {
    return downloadTaskWithRequest(
        URLRequest(url, configuration_.requestCachePolicy, configuration_.timeoutIntervalForRequest),
        std::move(completionHandler));
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithResumeData(
    const Data& resumeData, DownloadCompletionHandler completionHandler) {
    auto info = PropertyList::read(resumeData);
    const Value* url = info ? info->find(kResumeURLKey) : nullptr;
    auto location = url && url->isString() ? URL::create(url->stringValue()) : nullptr;
    // The URL is the one entry that can't be done without. Missing fields, file, length or
    // validator only mean that less is continued.
    if (!location) {
        log("URLSession: the resume data is not a download's; no task is made.");
        return nullptr;
    }
    URLRequest request(location, configuration_.requestCachePolicy, configuration_.timeoutIntervalForRequest);
    if (auto headers = info->find(kResumeHeadersKey); headers && headers->asDictionary())
        for (const auto& [name, value] : *headers->asDictionary())
            if (value.isString()) request.setValue(value.stringValue(), name);

    // The partial file must hold what the data says; a shorter one (or none)
    // starts afresh, a longer one is cut back.
    URLSessionTask::ResumePoint point;
    const Value* file = info->find(kResumeFileKey);
    const Value* length = info->find(kResumeLengthKey);
    const Value* validator = info->find(kResumeValidatorKey);
    if (file && file->isString()) point.path = file->stringValue();
    if (validator && validator->isString()) point.validator = validator->stringValue();
    const int64_t wanted = length && length->isNumber() ? length->integerValue() : 0;
    std::error_code failed;
    const auto size = point.path.empty() ? 0 : std::filesystem::file_size(point.path, failed);
    // With 1000 bytes wanted, a file of 1200 is cut to 1000 and continued from there, while one of
    // 800 leaves the offset at 0. A file that can't be read or cut also leaves it at 0. The path
    // is kept in each case, so continueDownload() can remove the old file when the load starts
    // afresh.
    if (!failed && wanted > 0 && int64_t(size) >= wanted) {
        if (int64_t(size) > wanted) std::filesystem::resize_file(point.path, uint64_t(wanted), failed);
        if (!failed) point.offset = wanted;
    }

    auto task = makeTask<URLSessionDownloadTask>(URLSessionTask::Kind::Download, std::move(request));
    if (!task) return nullptr;
    // Set even with an offset of 0, since its presence is what sends the response through
    // continueDownload().
    task->resumePoint_ = std::move(point);
    task->downloadCompletion_ = std::move(completionHandler);
    return task;
}

void URLSession::refuseUploadTasksForTesting(int count) {
    std::lock_guard lock(mutex_);
    uploadRefusals_ = count;
}

// Each refused upload uses up one of the count, so after refuseUploadTasksForTesting(2) two calls
// return nullptr and the third makes a task.
bool URLSession::refusesUploadTask() {
    std::lock_guard lock(mutex_);
    if (uploadRefusals_ <= 0) return false;
    --uploadRefusals_;
    return true;
}

std::shared_ptr<URLSessionDownloadTask> URLSession::adoptAsDownload(const std::shared_ptr<URLSessionDataTask>& dataTask) {
    std::shared_ptr<URLSessionDownloadTask> task;
    {
        // In one step, so that the session never looks empty of tasks meanwhile.
        std::lock_guard lock(mutex_);
        const uint64_t id = nextIdentifier_++;
        task.reset(new URLSessionDownloadTask(URLSessionTask::Kind::Download, shared_from_this(), id,
                                              dataTask->originalRequest()));
        tasks_.erase(dataTask->taskIdentifier());
        tasks_[id] = task;
    }
    {
        // scoped_lock takes both mutexes without the risk of a deadlock, whatever order another
        // thread locks them in. The transfer changes hands in the same step, so a cancel reaches
        // it through one task or the other.
        std::scoped_lock lock(dataTask->mutex_, task->mutex_);
        task->current_ = dataTask->current_;
        task->response_ = dataTask->response_;
        task->transfer_ = std::move(dataTask->transfer_);
        task->session_ = std::move(dataTask->session_);
        // Marks the load as begun, so a resume() of the new task continues the transfer and
        // doesn't start a second one.
        task->started_ = true;
        task->cancelRequested_ = dataTask->cancelRequested_;
        task->state_ = dataTask->state_.load();
        // The data task is over for its holder: being Completed, it ignores resume(), suspend()
        // and cancel() from now on.
        dataTask->state_ = URLSessionTaskState::Completed;
    }
    task->received_ = dataTask->received_.load();
    task->sent_ = dataTask->sent_.load();
    task->expectedToSend_ = dataTask->expectedToSend_.load();
    task->expectedToReceive_ = dataTask->expectedToReceive_.load();
    return task;
}

void URLSession::getTasksWithCompletionHandler(
    std::function<void(std::vector<std::shared_ptr<URLSessionDataTask>>,
                       std::vector<std::shared_ptr<URLSessionUploadTask>>,
                       std::vector<std::shared_ptr<URLSessionDownloadTask>>)>
        completionHandler) {
    auto self = shared_from_this();
    perform([self, completionHandler] {
        std::vector<std::shared_ptr<URLSessionDataTask>> data;
        std::vector<std::shared_ptr<URLSessionUploadTask>> upload;
        std::vector<std::shared_ptr<URLSessionDownloadTask>> download;
        {
            std::lock_guard lock(self->mutex_);
            for (const auto& [id, task] : self->tasks_) {
                // A task is marked Completed before its last callbacks but leaves tasks_ after
                // them, so a handler that runs in between could otherwise be shown a finished
                // task.
                if (task->state() == URLSessionTaskState::Completed) continue;
                switch (task->kind()) {
                    case URLSessionTask::Kind::Data:
                        data.push_back(std::static_pointer_cast<URLSessionDataTask>(task));
                        break;
                    case URLSessionTask::Kind::Upload:
                        upload.push_back(std::static_pointer_cast<URLSessionUploadTask>(task));
                        break;
                    case URLSessionTask::Kind::Download:
                        download.push_back(std::static_pointer_cast<URLSessionDownloadTask>(task));
                        break;
                }
            }
        }
        // Called after the session's lock is released, so the handler may create tasks or
        // invalidate the session.
        if (completionHandler) completionHandler(std::move(data), std::move(upload), std::move(download));
    });
}

void URLSession::taskCompleted(const std::shared_ptr<URLSessionTask>& task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.erase(task->taskIdentifier());
    }
    becomeInvalidIfDone();
}

void URLSession::becomeInvalidIfDone() {
    std::shared_ptr<URLSessionDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        // Called after each completed task and after each request to invalidate, whichever comes
        // last. It goes on only when invalidation was asked for and no task is left, and
        // invalidated_ lets that happen once.
        if (!invalidating_ || invalidated_ || !tasks_.empty()) return;
        invalidated_ = true;
        // The session lets go of its delegate here, which ends a cycle when the delegate owns the
        // session. The queued call keeps the delegate until it has been told.
        delegate = std::move(delegate_);
    }
    auto self = shared_from_this();
    perform([self, delegate] {
        if (delegate) delegate->didBecomeInvalidWithError(self, std::nullopt);
    });
}

void URLSession::finishTasksAndInvalidate() {
    // The shared session can't be invalidated, as the whole process uses it.
    if (shared_) return;
    {
        std::lock_guard lock(mutex_);
        invalidating_ = true;
    }
    becomeInvalidIfDone();
}

void URLSession::invalidateAndCancel() {
    if (shared_) return;
    std::vector<std::shared_ptr<URLSessionTask>> tasks;
    {
        std::lock_guard lock(mutex_);
        invalidating_ = true;
        // The tasks are copied so that they can be cancelled without the lock, which
        // taskCompleted() needs when one of them ends.
        for (const auto& [id, task] : tasks_) tasks.push_back(task);
    }
    for (const auto& t : tasks) t->cancel();
    // Without any tasks the session becomes invalid right here; otherwise the last task to
    // complete brings it about.
    becomeInvalidIfDone();
}

}  // namespace platform
