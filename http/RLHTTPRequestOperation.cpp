/*
 * Turns the outcome of a URL load into a response object or an error and hands it to one of two
 * closures. When the base class reports completion, the work hops to a concurrent processing
 * queue, where sharedResponseObject() runs the serializer, and from there to the completion queue.
 * The serializer, the object and the serialization error are guarded by the base class's lock.
 * error() is read twice on that path: before serializing for the load's result, and after it for
 * the serializer's.
 */
#include "http/RLHTTPRequestOperation.h"

#include <typeinfo>

#include "platform/core/Format.h"

namespace relay {

using platform::Error;

namespace {

using Guard = std::lock_guard<platform::RecursiveLock>;

// Exists for its initializer's side effect, the registration during static initialization; nothing
// reads the constant.
[[maybe_unused]] const bool kHTTPRequestOperationRegistered =
    platform::ClassRegistry::registerSubclass<RLHTTPRequestOperation, RLURLConnectionOperation>("RLHTTPRequestOperation");

std::shared_ptr<platform::DispatchGroup> httpCompletionGroup() {
    // The pointer is allocated once and never deleted, so no static destructor takes the group
    // away at exit while another thread still uses it.
    static auto& group = *new std::shared_ptr<platform::DispatchGroup>(std::make_shared<platform::DispatchGroup>());
    return group;
}

std::shared_ptr<platform::DispatchQueue> httpRequestProcessingQueue() {
    static auto& queue = *new std::shared_ptr<platform::DispatchQueue>(platform::DispatchQueue::create(
        "org.relaykit.networking.http-request.processing", platform::DispatchQueueAttributes::Concurrent));
    return queue;
}

// The initial serializer's settings, read (never changed) by every operation
// that still has its initial serializer.
const RLHTTPResponseSerializer& initialSerializer() {
    // Shared by operations that each hold only their own lock, so no lock covers this object; it
    // has to stay const.
    static const auto& serializer = *new RLHTTPResponseSerializer();
    return serializer;
}

}  // namespace

RLHTTPRequestOperation::RLHTTPRequestOperation(platform::URLRequest request)
    : RLURLConnectionOperation(std::move(request)) {}

std::shared_ptr<const platform::HTTPURLResponse> RLHTTPRequestOperation::HTTPResponse() const {
    return std::dynamic_pointer_cast<const platform::HTTPURLResponse>(response());
}

// A getter with an effect: the first call on an operation with the initial serializer creates a
// separate one, which later serialization then uses.
std::shared_ptr<RLHTTPResponseSerializer> RLHTTPRequestOperation::responseSerializer() const {
    Guard guard(lock());
    if (initialSerializer_) {
        // The caller may change what it gets: from here on the operation has a serializer of its own.
        responseSerializer_ = RLHTTPResponseSerializer::serializer();
        initialSerializer_ = false;
    }
    return responseSerializer_;
}

// Forgets the earlier result so that the next sharedResponseObject() runs the new serializer.
// Clearing the error matters too, since error() would otherwise keep reporting it and block that
// run. A null serializer is accepted: no serializer runs then, and the object stays null.
void RLHTTPRequestOperation::setResponseSerializer(std::shared_ptr<RLHTTPResponseSerializer> serializer) {
    Guard guard(lock());
    responseSerializer_ = std::move(serializer);
    initialSerializer_ = false;
    responseObject_ = nullptr;
    responseObjectMade_ = false;
    responseSerializationError_.reset();
}

// Computes the object on first use and keeps it. The lock is held while the serializer runs, so
// two threads cannot both compute it; it must be recursive because error() takes it again. A call
// made too early leaves responseObjectMade_ false, so a later one can still do the work.
std::shared_ptr<const std::any> RLHTTPRequestOperation::sharedResponseObject() {
    Guard guard(lock());
    if (!responseObjectMade_ && isFinished() && !error()) {
        // Set before the outcome is known, so a serializer that fails is not run again either.
        responseObjectMade_ = true;
        const platform::Data* data = heldResponseData();
        std::optional<Error> failure;
        const RLHTTPResponseSerializer* serializer =
            initialSerializer_ ? &initialSerializer() : responseSerializer_.get();
        // Compares the exact type, since a subclass may build a different object and has to go
        // through responseObjectForResponse() below. The initial serializer always takes this
        // branch.
        if (serializer && typeid(*serializer) == typeid(RLHTTPResponseSerializer)) {
            // The plain serializer's object is the body itself: it shares the
            // bytes the operation holds instead of copying them.
            serializer->validateResponse(response(), data, &failure);
            // The object is set even when validation failed. Without data it is an empty std::any
            // behind a non-null pointer.
            responseObject_ = data ? heldResponseBody() : std::make_shared<const std::any>();
        } else if (responseSerializer_) {
            responseObject_ = std::make_shared<const std::any>(
                responseSerializer_->responseObjectForResponse(response(), data, &failure));
        }
        if (failure) responseSerializationError_ = std::move(failure);
    }
    return responseObject_;
}

// Returns a copy of the held value; the completion path uses the shared pointer instead.
std::any RLHTTPRequestOperation::responseObject() {
    auto object = sharedResponseObject();
    return object ? *object : std::any();
}

std::optional<Error> RLHTTPRequestOperation::responseSerializationError() const {
    Guard guard(lock());
    return responseSerializationError_;
}

std::optional<Error> RLHTTPRequestOperation::error() const {
    Guard guard(lock());
    if (responseSerializationError_) return responseSerializationError_;
    return RLURLConnectionOperation::error();
}

void RLHTTPRequestOperation::setCompletionBlockWithSuccess(SuccessBlock success, FailureBlock failure) {
    // The closure holds the operation until the completion ran and was cleared.
    auto self = std::static_pointer_cast<RLHTTPRequestOperation>(shared_from_this());
    setCompletionBlock([self, success = std::move(success), failure = std::move(failure)] {
        // Entered before the hop to the processing queue, otherwise a waiter could find the group
        // empty while the serializer is still running.
        auto group = self->completionGroup();
        if (group) group->enter();
        httpRequestProcessingQueue()->async([self, success, failure, group] {
            // Read when the load has completed, not when the closures were set, so a completion
            // queue assigned after this method was called still counts.
            auto queue = self->completionQueue();
            if (!queue) queue = platform::DispatchQueue::main();
            auto deliveryGroup = group ? group : httpCompletionGroup();
            auto fail = [&](const Error& error) {
                if (failure) queue->async(deliveryGroup, [self, failure, error] { failure(self, error); });
            };
            if (auto error = self->error()) {
                fail(*error);
            } else {
                // Serializing may itself set an error, hence the second look at error() before
                // success is chosen.
                auto object = self->sharedResponseObject();
                if (auto serializationError = self->error()) {
                    fail(*serializationError);
                } else if (success) {
                    queue->async(deliveryGroup, [self, success, object] {
                        // A named std::any lets both arms of the conditional be lvalues, so the
                        // object is passed by reference; a temporary here would force a copy of
                        // it.
                        static const std::any none;
                        success(self, object ? *object : none);
                    });
                }
            }
            // Comes after the delivery was queued as a member of the same group. The count this
            // block holds goes from 1 to 2 and back to 1, reaching 0 only when the closure has
            // run.
            if (group) group->leave();
        });
    });
}

void RLHTTPRequestOperation::pause() {
    // The headers are rewritten only on the change from running to paused: a repeated pause, or
    // one the base class did not carry out, leaves the request alone.
    const bool wasPaused = isPaused();
    RLURLConnectionOperation::pause();
    if (wasPaused || !isPaused()) return;
    const uint64_t offset = writtenOffset();
    platform::URLRequest request = this->request();
    // If-Range makes the server send the remaining range only if the ETag still matches, and the
    // whole body otherwise, so parts of two versions are not joined.
    if (auto http = HTTPResponse())
        if (auto tag = http->valueForHTTPHeaderField("ETag")) request.setValue(*tag, "If-Range");
    // An offset of 1000 gives "bytes=1000-", which asks for everything from the 1001st byte on.
    request.setValue("bytes=" + std::to_string(offset) + "-", "Range");
    setResumeOffset(offset);
    // The headers were set on a local copy, so they take effect only once it is stored back.
    setRequest(std::move(request));
}

void RLHTTPRequestOperation::encodeWithCoder(platform::KeyedArchiver& coder) const {
    RLURLConnectionOperation::encodeWithCoder(coder);
    // Going through the getter gives an operation with the initial serializer one of its own,
    // which is then archived. Only a serializer set to null leaves the key out, and decoding then
    // yields the initial one.
    if (auto serializer = responseSerializer()) coder.encodeObject(serializer, "responseSerializer");
}

std::shared_ptr<RLHTTPRequestOperation> RLHTTPRequestOperation::createWithCoder(platform::KeyedUnarchiver& coder) {
    auto request = decodeRequest(coder);
    if (!request) return nullptr;
    auto operation = std::make_shared<RLHTTPRequestOperation>(std::move(*request));
    if (!operation->decodeState(coder)) return nullptr;
    if (coder.containsValueForKey("responseSerializer")) {
        // A key that is present but does not decode fails the whole operation instead of quietly
        // falling back to the initial serializer.
        auto serializer = coder.decodeObjectOfClassForKey<RLHTTPResponseSerializer>("responseSerializer");
        if (!serializer) return nullptr;
        operation->responseSerializer_ = std::move(serializer);
        operation->initialSerializer_ = false;
    }
    return operation;
}

std::shared_ptr<RLURLConnectionOperation> RLHTTPRequestOperation::copy() const {
    auto other = std::make_shared<RLHTTPRequestOperation>(request());
    copySettingsTo(*other);
    Guard guard(lock());
    // A copy of the initial serializer is the copy's own initial one; with
    // none set the copy keeps its initial one.
    if (initialSerializer_ || !responseSerializer_) return other;
    // The serializer is copied, not shared, so changing its settings on one operation does not
    // affect the other.
    other->responseSerializer_ = responseSerializer_->copy();
    other->initialSerializer_ = false;
    return other;
}

}  // namespace relay
