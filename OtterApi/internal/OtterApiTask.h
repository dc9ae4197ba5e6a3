// Work of the messaging half that cannot finish within one send: fetching a
// link's preview image before the share goes out, uploading a preview image
// to get an address for it, and asking a web service whether Otter numbers
// are online. Each is a task object; the process runs one task at a time.
//
// The task slot. A started task (postOnMainThread) takes the process-wide
// slot when it is free and runs; while another task holds it, the new task
// waits in line and runs when the tasks before it have ended, in the order
// they were started. A task never gets lost by waiting: a share answered
// "deferred" (7) is always sent in the end. The slot holds the running and
// the waiting tasks, so nobody else needs to keep a task alive; a task ends
// (finish()) when its work is done, which hands the slot to the next.
//
// The preview tasks (download and upload) end by sending their message again
// through OtterApi::sendMessage after marking it with the task
// (setAssociatedTask), so the dispatcher sends it with whatever preview it
// has instead of starting another task. They give up after
// kOtterApiTaskTimeout seconds of the replaceable clock (platform/core/Clock.h),
// cancelling the load, and send the message all the same.
//
// The download keeps a preview only when it decodes as an image. Bytes of at
// most kOtterApiMaxPreviewImageDataSize are kept as they came; a larger image
// is scaled into the preview box and encoded as the upload does (so the share
// still passes the dispatcher's checks), and dropped if even that does not
// fit. A download is read up to kOtterApiMaxPreviewDownloadSize bytes: a
// longer one (announced or received) is cancelled and the message sent
// without preview.
//
// Main thread only: tasks run, load and time out on the main run loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/Common/HeronRequest.h"
#include "OtterApi/OtterApi.h"
#include "OtterApi/OtterApiObject.h"
#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/graphics/Image.h"
#include "platform/net/URLConnection.h"

namespace otter {

// Seconds a preview download or upload may take.
inline constexpr double kOtterApiTaskTimeout = 5.0;
// The online-status query's time-out (seconds) and the reply buffer's first
// capacity. The time-out is both the request's own (idle, real time) and the
// whole query's deadline from its start, by the replaceable clock, which
// bytes arriving do not put off.
inline constexpr double kOtterApiOnlineStatusTimeout = 60.0;
inline constexpr size_t kOtterApiOnlineStatusBufferCapacity = 2048;
// The longest online-status reply read (bytes): the reply is a short text,
// one part per number.
inline constexpr size_t kOtterApiOnlineStatusMaxReplySize = 65536;
// The largest preview the Otter app takes (bytes).
inline constexpr size_t kOtterApiMaxPreviewImageDataSize = 1048576;
// The most of a preview download that is read (bytes).
inline constexpr size_t kOtterApiMaxPreviewDownloadSize = 8 * 1048576;
// The box a preview is scaled into, and its JPEG quality.
inline constexpr double kOtterApiPreviewBoxSide = 140;
inline constexpr double kOtterApiPreviewJPEGQuality = 0.8;
// The upload's form field and path (on the kOtterUploadCGIHostInfoKey host).
inline constexpr const char* kOtterApiUploadFieldName = "share_image";
inline constexpr const char* kOtterApiUploadPath = "/otterconnectopen/upload_share_image";

class OtterApiTask : public std::enable_shared_from_this<OtterApiTask> {
public:
    virtual ~OtterApiTask() = default;

    // Queues internalMain on the main thread and returns at once (any thread).
    void postOnMainThread();
    // Takes the slot and runs main(); waits in line while another task holds it.
    void internalMain();
    // The task's work.
    virtual void main() = 0;
    // Does nothing.
    virtual void cancel() {}

    // The task holding the slot (nullptr when none), and how many wait.
    static std::shared_ptr<OtterApiTask> runningTask();
    static size_t waitingTaskCount();

protected:
    // The task's work has ended: it leaves the slot, which goes to the next
    // waiting task. The caller must hold the task (a member's caller does).
    void finish();
    // The preview tasks' ending: cancels the pending time-out; the first time,
    // sends a link message again with this task attached (so the dispatcher
    // starts no other task for it), drops it and ends the task.
    void resendLinkOnce(std::shared_ptr<OtterApiMessage>& message, bool& resent);
};

// The link of the message (the object when it is an OtterApiURLObject or a
// subclass), or nullptr.
std::shared_ptr<OtterApiURLObject> OtterApiLinkOfMessage(const std::shared_ptr<OtterApiMessage>& message);

// Fetches the link's preview image by its previewImageURL, then sends the
// message again.
class OtterApiTaskDownloadURLObjectPreviewData : public OtterApiTask, public platform::URLConnectionDelegate {
public:
    explicit OtterApiTaskDownloadURLObjectPreviewData(std::shared_ptr<OtterApiMessage> urlMsg);

    void main() override;
    // The load took too long: it is cancelled and the message sent.
    void onTimeout();
    // Marks the message with this task, sends it (the result is not passed
    // on) and ends the task. Once only.
    void resendShareMessage();
    // The whole body arrived / the load failed.
    void didLoadRawResponse(const platform::Data& data);
    void didFailWithError(const platform::Error& error);

    // The message being sent (none after the resend) and the load in flight.
    std::shared_ptr<OtterApiMessage> urlMsg;
    std::shared_ptr<platform::URLConnection> request;

    // The connection's events.
    void didFailWithError(const std::shared_ptr<platform::URLConnection>& connection,
                          const platform::Error& error) override;
    void didReceiveResponse(const std::shared_ptr<platform::URLConnection>& connection,
                            const std::shared_ptr<const platform::URLResponse>& response) override;
    void didReceiveData(const std::shared_ptr<platform::URLConnection>& connection,
                        const platform::Data& data) override;
    void connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>& connection) override;

private:
    // Stops the load (nothing more is heard of it).
    void dropRequest();
    // A body past the bound: the load stops and the message goes without preview.
    void giveUpTooLarge();

    platform::Data received_;
    bool resent_ = false;
};

// Uploads the link's preview bytes, scaled and as JPEG, and sends the message
// again with the address the server gave for them.
class OtterApiTaskUploadURLObjectPreviewData : public OtterApiTask, public HeronRequestDelegate {
public:
    explicit OtterApiTaskUploadURLObjectPreviewData(std::shared_ptr<OtterApiMessage> urlMsg);

    void main() override;
    void onTimeout();
    void resendShareMessage();

    std::shared_ptr<OtterApiMessage> urlMsg;
    std::shared_ptr<HeronRequest> request;

    // The request's answers: a reply {"result": {"url": "..."}} sets the
    // link's previewImageURL; any other shape is passed over.
    void didLoad(const std::shared_ptr<HeronRequest>& request, const std::optional<platform::Value>& result,
                 const platform::Data& dat) override;
    bool respondsToDidLoad() const override { return true; }
    void didFailWithError(const std::shared_ptr<HeronRequest>& request, const platform::Error& error) override;
    bool respondsToDidFailWithError() const override { return true; }

private:
    void dropRequest();
    bool resent_ = false;
};

// Asks the online-status service about Otter numbers and tells the delegate
// (when it answers isOnlineResponse) the numbers' status. A failed query
// tells it nothing; so does one still running kOtterApiOnlineStatusTimeout
// seconds after it started, or whose reply grows past
// kOtterApiOnlineStatusMaxReplySize bytes: its load is cancelled and the
// slot goes to the next task, so a server that sends slowly or endlessly
// holds no share back.
class OtterApiTaskGetOtterUinOnlineStatues : public OtterApiTask, public platform::URLConnectionDelegate {
public:
    OtterApiTaskGetOtterUinOnlineStatues(std::vector<std::string> OtterUins,
                                         const std::shared_ptr<OtterApiInterfaceDelegate>& delegate);

    void main() override;
    // The query's deadline passed: it ends as a failed one.
    void onTimeout();

    std::vector<std::string> OtterUins;
    // Not retained.
    std::weak_ptr<OtterApiInterfaceDelegate> delegate;

    void didReceiveData(const std::shared_ptr<platform::URLConnection>& connection,
                        const platform::Data& data) override;
    void connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>& connection) override;
    void didFailWithError(const std::shared_ptr<platform::URLConnection>& connection,
                          const platform::Error& error) override;

private:
    // Ends the query without an answer: the load stops, the reply is
    // dropped and the task leaves the slot.
    void fail();

    std::optional<platform::Data> data_;
    std::shared_ptr<platform::URLConnection> connection_;
};

// The image scaled so that it fills a box of at most maxWidth by maxHeight
// pixels: the shorter side is fitted to the box (never enlarged), and what
// overflows is cut off evenly on both sides. The image's orientation is
// applied first, so the result is upright (orientation up, scale 1). An image
// that already fits is returned as it is. nullptr for no image, a negative
// side, or a box that leaves no pixel.
std::shared_ptr<const platform::Image> OtterApiScalePreviewImage(const std::shared_ptr<const platform::Image>& image,
                                                                 double maxWidth, double maxHeight);

// A message's link to the task that sends it again (not retained). Once a
// task is attached, the message counts as associated for good, so the
// dispatcher starts no second preview task for it; attaching nullptr clears
// the mark.
void setAssociatedTask(const std::shared_ptr<OtterApiMessage>& message, const std::shared_ptr<OtterApiTask>& task);
bool isAssociatedWithTask(const std::shared_ptr<OtterApiMessage>& message);

}  // namespace otter
