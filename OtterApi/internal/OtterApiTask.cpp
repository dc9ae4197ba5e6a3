/*
 * Runs messaging work that outlasts one send, one task at a time for the whole process. A started
 * task goes through postOnMainThread and internalMain, which either give it the shared slot and
 * call main() or put it in the waiting line; finish() passes the slot on. The two preview tasks
 * load something over the network under a timer, and the end of the load, a failure or the timeout
 * leads to resendLinkOnce, which marks the message and sends it again. The status query reports to
 * a delegate instead of sending. Load callbacks are matched against the stored connection or
 * request, so clearing that member silences a load.
 */
#include "OtterApi/internal/OtterApiTask.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "OtterApi/OtterApiLog.h"
#include "OtterApi/OtterHosts.h"
#include "OtterApi/OtterOpenApiUtility.h"
#include "platform/core/Log.h"
#include "platform/core/URL.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/net/URLRequest.h"
#include "platform/threads/RunLoop.h"
#include "platform/threads/Timer.h"

namespace otter {

namespace {

// Scheduling and cancelling must use the same label: together with the target pointer it selects
// the pending call, so cancelling one task's timeout leaves other tasks' timers alone.
constexpr const char* kTimeoutSelector = "onTimeout";

// The running task and those waiting for it, in the order they were started.
struct TaskSlot {
    std::mutex mutex;
    // Set from the moment the slot is given, which for a task taken from the line is before its
    // main() has started.
    std::shared_ptr<OtterApiTask> running;
    std::deque<std::shared_ptr<OtterApiTask>> waiting;
};

TaskSlot& taskSlot() {
    // Allocated once and never freed, so the slot stays usable even while other static objects are
    // being destroyed at exit.
    static auto& slot = *new TaskSlot;
    return slot;
}

// Messages that a task has sent again, by address; the weak pointer tells a
// live message from a new one at the same address.
struct Associations {
    std::mutex mutex;
    // Entries of dead messages stay until the next setAssociatedTask call removes them.
    std::map<const OtterApiMessage*, std::weak_ptr<OtterApiMessage>> marked;
};

Associations& associations() {
    static auto& table = *new Associations;
    return table;
}

// Starts `delay` seconds of the replaceable clock on the main run loop after
// which `fn` runs, unless cancelled with cancelTimeout(target).
void scheduleTimeout(const void* target, std::function<void()> fn, double delay = kOtterApiTaskTimeout) {
    platform::performAfterDelay(target, std::move(fn), delay, kTimeoutSelector);
}

void cancelTimeout(const void* target) { platform::cancelPreviousPerformRequests(target, kTimeoutSelector); }

// The preview bytes to send for a downloaded image: the bytes themselves when
// they fit, else the image scaled into the preview box as JPEG when that fits;
// nullopt when neither does.
std::optional<platform::Data> previewBytesForImage(const platform::Data& data,
                                                   const std::shared_ptr<const platform::Image>& image) {
    // The limit is inclusive: 1048576 bytes are returned untouched, while 1048577 go through
    // scaling.
    if (data.size() <= kOtterApiMaxPreviewImageDataSize) return data;
    auto scaled = OtterApiScalePreviewImage(image, kOtterApiPreviewBoxSide, kOtterApiPreviewBoxSide);
    auto jpeg = platform::JPEGRepresentation(scaled, kOtterApiPreviewJPEGQuality);
    if (jpeg && jpeg->size() <= kOtterApiMaxPreviewImageDataSize) return jpeg;
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// The slot
// ---------------------------------------------------------------------------

void OtterApiTask::postOnMainThread() {
    // The queued call holds a strong reference, so the task survives until internalMain has put it
    // in the slot or the line. The task must therefore already be owned by a shared_ptr.
    auto self = shared_from_this();
    platform::performOnMainThread([self] { self->internalMain(); }, false);
}

void OtterApiTask::internalMain() {
    auto self = shared_from_this();
    {
        auto& slot = taskSlot();
        std::lock_guard lock(slot.mutex);
        if (slot.running) {
            // Starting the task that already holds the slot changes nothing; it is neither queued
            // behind itself nor run a second time.
            if (slot.running != self) slot.waiting.push_back(self);
            return;
        }
        slot.running = self;
    }
    // Called after the lock is released, because main() can end the task at once, and finish()
    // takes the same non-recursive mutex.
    main();
}

void OtterApiTask::finish() {
    std::shared_ptr<OtterApiTask> next;
    {
        auto& slot = taskSlot();
        std::lock_guard lock(slot.mutex);
        // A task that does not hold the slot returns here, so a repeated finish() cannot take the
        // slot away from its successor.
        if (slot.running.get() != this) return;
        slot.running.reset();
        if (!slot.waiting.empty()) {
            next = std::move(slot.waiting.front());
            slot.waiting.pop_front();
            // Handed over at once, so that a task started meanwhile queues
            // behind the ones that waited before it.
            slot.running = next;
        }
    }
    // Calls main() directly, because internalMain() would find the task already in the slot and
    // return without running it. Queuing the call lets the ending task unwind first, so a long
    // line of short tasks does not nest on the stack.
    if (next) platform::performOnMainThread([next] { next->main(); }, false);
}

// Common ending of both preview tasks, reached from success, failure and timeout alike. A message
// that holds no link is dropped without being sent, but the slot is still released.
void OtterApiTask::resendLinkOnce(std::shared_ptr<OtterApiMessage>& message, bool& resent) {
    cancelTimeout(this);
    if (resent) return;
    // Set before sending, so that a call arriving while sendMessage is still running stops at the
    // check above.
    resent = true;
    auto self = shared_from_this();
    if (OtterApiLinkOfMessage(message)) {
        // The mark has to be in place before the send, since the dispatcher would otherwise start
        // another preview task for the same link.
        setAssociatedTask(message, self);
        OtterApi::sendMessage(message);
    }
    message.reset();
    // Comes last because it drops the slot's reference to the task; `self` keeps the object alive
    // until this function returns.
    finish();
}

std::shared_ptr<OtterApiTask> OtterApiTask::runningTask() {
    auto& slot = taskSlot();
    std::lock_guard lock(slot.mutex);
    return slot.running;
}

size_t OtterApiTask::waitingTaskCount() {
    auto& slot = taskSlot();
    std::lock_guard lock(slot.mutex);
    return slot.waiting.size();
}

// A missing message, a message without an object and an object of another kind all give nullptr,
// so callers need a single check.
std::shared_ptr<OtterApiURLObject> OtterApiLinkOfMessage(const std::shared_ptr<OtterApiMessage>& message) {
    return message ? std::dynamic_pointer_cast<OtterApiURLObject>(message->object) : nullptr;
}

// ---------------------------------------------------------------------------
// The message's task
// ---------------------------------------------------------------------------

void setAssociatedTask(const std::shared_ptr<OtterApiMessage>& message, const std::shared_ptr<OtterApiTask>& task) {
    if (!message) return;
    auto& table = associations();
    std::lock_guard lock(table.mutex);
    // Clears out messages that no longer exist on each call, which keeps the table from growing
    // with every share sent.
    std::erase_if(table.marked, [](const auto& entry) { return entry.second.expired(); });
    // The task serves as a yes or no here: its identity is not stored, so the mark outlives the
    // task and lasts as long as the message.
    if (task)
        table.marked[message.get()] = message;
    else
        table.marked.erase(message.get());
}

bool isAssociatedWithTask(const std::shared_ptr<OtterApiMessage>& message) {
    if (!message) return false;
    auto& table = associations();
    std::lock_guard lock(table.mutex);
    auto it = table.marked.find(message.get());
    // Both conditions matter. If a marked message has died and a new one sits at its address,
    // find() succeeds but lock() gives null, so the new message counts as unmarked.
    return it != table.marked.end() && it->second.lock() == message;
}

// ---------------------------------------------------------------------------
// Download of a link's preview image
// ---------------------------------------------------------------------------

OtterApiTaskDownloadURLObjectPreviewData::OtterApiTaskDownloadURLObjectPreviewData(
    std::shared_ptr<OtterApiMessage> urlMsg)
    : urlMsg(std::move(urlMsg)) {}

void OtterApiTaskDownloadURLObjectPreviewData::main() {
    auto self = std::static_pointer_cast<OtterApiTaskDownloadURLObjectPreviewData>(shared_from_this());
    auto link = OtterApiLinkOfMessage(urlMsg);
    if (!link || !link->previewImageURL) {
        // Nothing to fetch: the message goes as it is.
        resendShareMessage();
        return;
    }
    // Starts from a clean state: an earlier load is stopped and its bytes are discarded, so they
    // cannot be mixed with the new body.
    dropRequest();
    received_.clear();
    platform::URLRequest urlRequest(link->previewImageURL);
    request = platform::URLConnection::create(urlRequest, self);
    // The timer holds the task weakly, so a pending timeout does not extend its life; the slot
    // keeps it alive while it runs. The five seconds count from here and are not restarted by
    // arriving data.
    std::weak_ptr<OtterApiTaskDownloadURLObjectPreviewData> weak = self;
    scheduleTimeout(this, [weak] {
        if (auto task = weak.lock()) task->onTimeout();
    });
}

void OtterApiTaskDownloadURLObjectPreviewData::dropRequest() {
    if (!request) return;
    request->cancel();
    // Once this is empty, late events from the cancelled connection no longer match `request` and
    // are ignored.
    request.reset();
}

void OtterApiTaskDownloadURLObjectPreviewData::onTimeout() {
    dropRequest();
    resendShareMessage();
}

void OtterApiTaskDownloadURLObjectPreviewData::giveUpTooLarge() {
    OtterApiLog(__FILE__, __LINE__, "preview image download stopped past %zu bytes", kOtterApiMaxPreviewDownloadSize);
    dropRequest();
    // Frees the partial body, which is of no use as an image.
    received_.clear();
    resendShareMessage();
}

void OtterApiTaskDownloadURLObjectPreviewData::didLoadRawResponse(const platform::Data& data) {
    auto link = OtterApiLinkOfMessage(urlMsg);
    if (link) {
        platform::Error error;
        // Bytes that do not decode leave the link's previewImageData as it was, and the message is
        // still sent.
        if (auto image = platform::Image::imageWithData(data, 1, &error)) {
            // An image that decodes but cannot be brought under the size limit yields nullopt,
            // which also clears a preview the link had before.
            link->previewImageData = previewBytesForImage(data, image);
        }
    }
    resendShareMessage();
}

void OtterApiTaskDownloadURLObjectPreviewData::didFailWithError(const platform::Error& error) {
    (void)error;
    resendShareMessage();
}

void OtterApiTaskDownloadURLObjectPreviewData::resendShareMessage() { resendLinkOnce(urlMsg, resent_); }

void OtterApiTaskDownloadURLObjectPreviewData::didFailWithError(
    const std::shared_ptr<platform::URLConnection>& connection, const platform::Error& error) {
    if (connection != request) return;
    // The resend releases the slot's reference to this task, so a local one keeps the object valid
    // until the callback returns. The other callbacks do the same.
    auto self = shared_from_this();
    request.reset();
    didFailWithError(error);
}

void OtterApiTaskDownloadURLObjectPreviewData::didReceiveResponse(
    const std::shared_ptr<platform::URLConnection>& connection,
    const std::shared_ptr<const platform::URLResponse>& response) {
    if (connection != request || !response) return;
    auto self = shared_from_this();
    const int64_t expected = response->expectedContentLength();
    // The sign is tested before the cast: an unknown length reported as -1 would otherwise become
    // a huge unsigned number and stop the download. Such a body is bounded by the count in
    // didReceiveData instead.
    if (expected > 0 && uint64_t(expected) > kOtterApiMaxPreviewDownloadSize) giveUpTooLarge();
}

void OtterApiTaskDownloadURLObjectPreviewData::didReceiveData(
    const std::shared_ptr<platform::URLConnection>& connection, const platform::Data& data) {
    if (connection != request) return;
    auto self = shared_from_this();
    // Checked before appending, so the buffer never exceeds the bound. A body of exactly 8388608
    // bytes is accepted; one more byte ends the load.
    if (received_.size() + data.size() > kOtterApiMaxPreviewDownloadSize) {
        giveUpTooLarge();
        return;
    }
    received_.insert(received_.end(), data.begin(), data.end());
}

void OtterApiTaskDownloadURLObjectPreviewData::connectionDidFinishLoading(
    const std::shared_ptr<platform::URLConnection>& connection) {
    if (connection != request) return;
    auto self = shared_from_this();
    // Cleared without cancel(), as the load is already complete.
    request.reset();
    platform::Data body = std::move(received_);
    received_.clear();
    didLoadRawResponse(body);
}

// ---------------------------------------------------------------------------
// Upload of a link's preview image
// ---------------------------------------------------------------------------

OtterApiTaskUploadURLObjectPreviewData::OtterApiTaskUploadURLObjectPreviewData(std::shared_ptr<OtterApiMessage> urlMsg)
    : urlMsg(std::move(urlMsg)) {}

void OtterApiTaskUploadURLObjectPreviewData::main() {
    auto self = std::static_pointer_cast<OtterApiTaskUploadURLObjectPreviewData>(shared_from_this());
    auto link = OtterApiLinkOfMessage(urlMsg);
    if (!link || !link->previewImageData) {
        // Nothing to upload: the message goes as it is.
        resendShareMessage();
        return;
    }
    auto image = platform::Image::imageWithData(*link->previewImageData);
    if (!image) {
        // Bytes that are not an image are removed, so the message goes out without them.
        link->previewImageData.reset();
        // The resend is queued rather than made inside main(). The lambda holds the task, which
        // keeps the slot until the resend has run.
        platform::performOnMainThread([self] { self->resendShareMessage(); }, false);
        return;
    }
    // Only the uploaded copy is scaled and encoded; the link keeps its own previewImageData
    // unchanged.
    auto scaled = OtterApiScalePreviewImage(image, kOtterApiPreviewBoxSide, kOtterApiPreviewBoxSide);
    auto jpeg = platform::JPEGRepresentation(scaled, kOtterApiPreviewJPEGQuality);
    if (!jpeg) {
        // Not encodable (the box left no pixel): sent with the bytes it has.
        platform::performOnMainThread([self] { self->resendShareMessage(); }, false);
        return;
    }
    dropRequest();
    const std::string url = "http://" + otterHost(kOtterUploadCGIHostInfoKey) + kOtterApiUploadPath;
    HeronParams params;
    params.emplace(kOtterApiUploadFieldName, std::move(*jpeg));
    // Stored before connect(), so that an answer is compared with the right request however early
    // it comes.
    request = HeronRequest::getRequestWithParams(std::move(params), "POST", self, url);
    request->connect();
    std::weak_ptr<OtterApiTaskUploadURLObjectPreviewData> weak = self;
    scheduleTimeout(this, [weak] {
        if (auto task = weak.lock()) task->onTimeout();
    });
}

void OtterApiTaskUploadURLObjectPreviewData::dropRequest() {
    if (!request) return;
    // The delegate is detached before cancelling, so the cancelled request has nobody to report
    // to, and the resend is left to the caller.
    request->setDelegate(nullptr);
    request->cancel();
    request.reset();
}

void OtterApiTaskUploadURLObjectPreviewData::onTimeout() {
    dropRequest();
    resendShareMessage();
}

void OtterApiTaskUploadURLObjectPreviewData::didLoad(const std::shared_ptr<HeronRequest>& req,
                                                     const std::optional<platform::Value>& result,
                                                     const platform::Data& dat) {
    (void)dat;
    if (req != request) return;
    auto self = shared_from_this();
    request.reset();
    // Points into `result`, which stays unchanged for the whole call, so the address is not copied
    // while the reply is being checked.
    const platform::Value* url = nullptr;
    if (result && result->isDictionary()) {
        const auto& reply = *result->asDictionary();
        auto inner = reply.find("result");
        // Each level is checked for presence and type before it is read. A reply such as
        // {"result": "ok"} leaves `url` null, and the message is sent with the link's address
        // unchanged.
        if (inner != reply.end() && inner->second.isDictionary()) {
            const auto& fields = *inner->second.asDictionary();
            auto found = fields.find("url");
            if (found != fields.end() && found->second.isString()) url = &found->second;
        }
    }
    auto link = OtterApiLinkOfMessage(urlMsg);
    if (url && link) {
        // Text that does not parse as a URL leaves the existing previewImageURL in place.
        if (auto address = platform::URL::create(*url->asString())) link->previewImageURL = address;
    }
    resendShareMessage();
}

void OtterApiTaskUploadURLObjectPreviewData::didFailWithError(const std::shared_ptr<HeronRequest>& req,
                                                              const platform::Error& error) {
    (void)error;
    if (req != request) return;
    auto self = shared_from_this();
    request.reset();
    resendShareMessage();
}

void OtterApiTaskUploadURLObjectPreviewData::resendShareMessage() { resendLinkOnce(urlMsg, resent_); }

// ---------------------------------------------------------------------------
// Online status of Otter numbers
// ---------------------------------------------------------------------------

OtterApiTaskGetOtterUinOnlineStatues::OtterApiTaskGetOtterUinOnlineStatues(
    std::vector<std::string> OtterUins, const std::shared_ptr<OtterApiInterfaceDelegate>& delegate)
    : OtterUins(std::move(OtterUins)), delegate(delegate) {}

void OtterApiTaskGetOtterUinOnlineStatues::main() {
    auto self = std::static_pointer_cast<OtterApiTaskGetOtterUinOnlineStatues>(shared_from_this());
    // Running main() again discards the previous query, its partial reply and its timer before a
    // new one starts.
    if (connection_) connection_->cancel();
    connection_.reset();
    data_.reset();
    cancelTimeout(this);
    auto url = platform::URL::create(OtterOpenApiUtility::urlStringWithOtterUinsArray(OtterUins));
    if (!url) {
        // Without a usable address there is no query: the slot is released and the delegate hears
        // nothing.
        finish();
        return;
    }
    platform::URLRequest urlRequest(url, platform::URLRequestCachePolicy::UseProtocolCachePolicy,
                                    kOtterApiOnlineStatusTimeout);
    connection_ = platform::URLConnection::create(urlRequest, self);
    // The request's own time-out waits only while no byte comes; the
    // deadline counts from here whatever arrives.
    std::weak_ptr<OtterApiTaskGetOtterUinOnlineStatues> weak = self;
    scheduleTimeout(
        this,
        [weak] {
            if (auto task = weak.lock()) task->onTimeout();
        },
        kOtterApiOnlineStatusTimeout);
}

void OtterApiTaskGetOtterUinOnlineStatues::onTimeout() {
    // No connection means that no query is in flight, so there is nothing to end.
    if (!connection_) return;
    OtterApiLog(__FILE__, __LINE__, "online status query stopped after %g seconds", kOtterApiOnlineStatusTimeout);
    fail();
}

void OtterApiTaskGetOtterUinOnlineStatues::fail() {
    auto self = shared_from_this();
    cancelTimeout(this);
    // The member is emptied before cancel() runs, so an event raised by the cancelling no longer
    // matches connection_ and cannot end the query twice.
    if (auto connection = std::exchange(connection_, nullptr)) connection->cancel();
    data_.reset();
    finish();
}

void OtterApiTaskGetOtterUinOnlineStatues::didReceiveData(const std::shared_ptr<platform::URLConnection>& connection,
                                                          const platform::Data& data) {
    if (connection != connection_) return;
    const size_t held = data_ ? data_->size() : 0;
    // Compares with the room left instead of adding the sizes. The subtraction cannot wrap,
    // because `held` never passes 65536: with 65000 bytes held, a piece of 536 is taken and one of
    // 537 ends the query.
    if (data.size() > kOtterApiOnlineStatusMaxReplySize - held) {
        OtterApiLog(__FILE__, __LINE__, "online status reply stopped past %zu bytes",
                    kOtterApiOnlineStatusMaxReplySize);
        fail();
        return;
    }
    // The buffer is created with the first piece of data; a reply without any bytes is later read
    // as empty text.
    if (!data_) {
        data_.emplace();
        data_->reserve(kOtterApiOnlineStatusBufferCapacity);
    }
    data_->insert(data_->end(), data.begin(), data.end());
}

void OtterApiTaskGetOtterUinOnlineStatues::connectionDidFinishLoading(
    const std::shared_ptr<platform::URLConnection>& connection) {
    if (connection != connection_) return;
    auto self = shared_from_this();
    // The deadline is lifted before the reply is parsed and delivered, so it cannot fire for a
    // query that has been answered.
    cancelTimeout(this);
    connection_.reset();
    const std::string text = data_ ? std::string(data_->begin(), data_->end()) : std::string();
    data_.reset();
    platform::log("resultStr:" + text);
    auto statuses = OtterOpenApiUtility::dictionaryWithReturnString(text, OtterUins);
    // The delegate is held weakly and may be gone by now; the result is then dropped, and the slot
    // is released all the same.
    if (auto listener = delegate.lock(); listener && listener->respondsToIsOnlineResponse())
        listener->isOnlineResponse(statuses);
    finish();
}

void OtterApiTaskGetOtterUinOnlineStatues::didFailWithError(const std::shared_ptr<platform::URLConnection>& connection,
                                                            const platform::Error& error) {
    (void)error;
    if (connection != connection_) return;
    auto self = shared_from_this();
    // Cleared first, so that fail() finds no connection and does not cancel one that has already
    // ended.
    connection_.reset();
    fail();
}

// ---------------------------------------------------------------------------
// Scaling a preview image
// ---------------------------------------------------------------------------

std::shared_ptr<const platform::Image> OtterApiScalePreviewImage(const std::shared_ptr<const platform::Image>& image,
                                                                 double maxWidth, double maxHeight) {
    if (!image || maxWidth < 0 || maxHeight < 0) return nullptr;
    // The pixels turned upright first: drawing the stored bitmap into the
    // upright box and turning it would stretch a quarter-turned image and
    // leave a mirrored one mirrored.
    auto upright = image->uprightImage();
    if (!upright) return nullptr;
    const double w = upright->pixelWidth(), h = upright->pixelHeight();
    // Hands back the original image, not the upright copy, so an image that fits keeps its stored
    // orientation. Both sides must fit: 300 by 100 in a box of 140 goes on to be cropped.
    if (w <= maxWidth && h <= maxHeight) return image;

    // The shorter side is fitted to the box, so the image fills it.
    const double r = w >= h ? (maxHeight + 0.01) / (h + 0.01) : (maxWidth + 0.01) / (w + 0.01);
    // For 400 by 200 in a box of 140, r is 140.01 / 200.01, about 0.70001, which gives 280 by 140
    // after truncation. The added 0.01 keeps the fitted side just above 140, so rounding cannot
    // truncate it to 139.
    double targetWidth = std::trunc(w), targetHeight = std::trunc(h);
    // A factor of 1 or more would enlarge the image, so the size is kept. For 300 by 100 the
    // factor is about 1.4, and the result is cut to 140 by 100 without scaling.
    if (r < 1) {
        targetWidth = std::trunc(targetWidth * r);
        targetHeight = std::trunc(targetHeight * r);
    }
    // This is where the longer side loses its overflow: 280 by 140 becomes a canvas of 140 by 140.
    targetWidth = std::min(targetWidth, maxWidth);
    targetHeight = std::min(targetHeight, maxHeight);
    // A box side below 1 ends here, before a bitmap without pixels is requested.
    if (targetWidth < 1 || targetHeight < 1) return nullptr;

    auto context = platform::BitmapContext::create(int32_t(targetWidth), int32_t(targetHeight), !upright->hasAlpha());
    if (!context) return nullptr;
    // Moves the origin to the middle of the canvas, which lets the drawing rectangle be given
    // symmetrically around zero.
    context->translateCTM(targetWidth / 2, targetHeight / 2);
    // Uses the scaled size before truncation and cropping, so proportions are kept. In the 400 by
    // 200 example about 280 by 140 is drawn on a canvas 140 wide, and some 70 pixels fall away on
    // each side.
    const double drawWidth = r < 1 ? w * r : w, drawHeight = r < 1 ? h * r : h;
    // Centred on the origin: what overflows is cut off evenly on both sides.
    context->drawImage(platform::Rect(-drawWidth / 2, -drawHeight / 2, drawWidth, drawHeight), upright);
    return context->makeImage();
}

}  // namespace otter
