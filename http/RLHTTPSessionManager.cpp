/*
 * Turns a method, a URL string and parameters into a session task and routes its outcome to one of
 * two closures. The data verbs go through dataTaskWithHTTPMethod, which asks the request
 * serializer for a request, wraps the closures in one completion handler and creates the task; the
 * verb then resumes it. The multipart POST takes the same steps itself, because it needs an upload
 * task. A slot shared by handler and task creator must be filled before the task is resumed. The
 * request serializer sits behind a mutex, while the response serializer, session and queues belong
 * to the base class.
 */
#include "http/RLHTTPSessionManager.h"

#include "http/internal/RLDescriptions.h"

#include <cstdio>
#include <utility>

#include "http/RLMultipartFormData.h"
#include "platform/core/ClassName.h"
#include "platform/core/Format.h"

namespace relay {

using platform::Error;

namespace {

// The base class by name: the registration must not depend on which source
// file's statics run first.
[[maybe_unused]] const bool kHTTPSessionManagerRegistered =
    platform::ClassRegistry::registerClass<RLHTTPSessionManager>("RLHTTPSessionManager", "RLURLSessionManager");

}  // namespace

// This and the next two constructors only fill in missing arguments and delegate to the one that
// takes both, so base URL handling and initial serializers are set up in a single place.
RLHTTPSessionManager::RLHTTPSessionManager() : RLHTTPSessionManager(nullptr, std::nullopt) {}

RLHTTPSessionManager::RLHTTPSessionManager(std::shared_ptr<const platform::URL> baseURL)
    : RLHTTPSessionManager(std::move(baseURL), std::nullopt) {}

RLHTTPSessionManager::RLHTTPSessionManager(std::optional<platform::URLSessionConfiguration> configuration)
    : RLHTTPSessionManager(nullptr, std::move(configuration)) {}

RLHTTPSessionManager::RLHTTPSessionManager(std::shared_ptr<const platform::URL> baseURL,
                                           std::optional<platform::URLSessionConfiguration> configuration)
    : RLURLSessionManager(std::move(configuration)),
      baseURL_(detail::baseURLWithTrailingSlash(std::move(baseURL))),
      requestSerializer_(RLHTTPRequestSerializer::serializer()) {
    // Replaces whatever response serializer the base constructor chose. The qualified name writes
    // straight to the base class's storage, where the getter of this class also looks.
    RLURLSessionManager::setResponseSerializer(RLJSONResponseSerializer::serializer());
}

RLHTTPSessionManager::~RLHTTPSessionManager() = default;

std::shared_ptr<RLHTTPSessionManager> RLHTTPSessionManager::manager() {
    return std::make_shared<RLHTTPSessionManager>();
}

// Returns the pointer by value under the lock, so a caller keeps its serializer alive and goes on
// using it even if another thread sets a new one meanwhile.
std::shared_ptr<RLHTTPRequestSerializer> RLHTTPSessionManager::requestSerializer() const {
    std::lock_guard guard(requestSerializerMutex_);
    return requestSerializer_;
}

void RLHTTPSessionManager::setRequestSerializer(std::shared_ptr<RLHTTPRequestSerializer> requestSerializer) {
    // Dropping null here keeps requestSerializer_ non-null for the manager's whole life, which is
    // why dataTaskWithHTTPMethod, the multipart POST and copy() dereference the getter's result
    // without a check.
    if (!requestSerializer) return;
    std::lock_guard guard(requestSerializerMutex_);
    requestSerializer_ = std::move(requestSerializer);
}

// The cast yields nullptr for a serializer of another kind, although one is set. Code that needs
// the serializer whatever its kind, such as encodeWithCoder() and copy(), must call the base
// class's getter instead.
std::shared_ptr<RLHTTPResponseSerializer> RLHTTPSessionManager::responseSerializer() const {
    return std::dynamic_pointer_cast<RLHTTPResponseSerializer>(RLURLSessionManager::responseSerializer());
}

void RLHTTPSessionManager::setResponseSerializer(std::shared_ptr<RLURLResponseSerialization> responseSerializer) {
    RLURLSessionManager::setResponseSerializer(std::move(responseSerializer));
}

// --- Tasks ---------------------------------------------------------------------------------------

std::string RLHTTPSessionManager::resolvedURLString(const std::string& URLString) const {
    return detail::resolvedURLString(URLString, baseURL_);
}

// The closure is moved and the error copied into the block, because both must outlive this call.
// Going through async even from the main thread means that failure is not run inside the caller's
// own call to the verb. Without a failure closure nothing is queued and the group is not touched.
void RLHTTPSessionManager::failWithSerializationError(FailureBlock failure, const Error& error) const {
    if (!failure) return;
    auto queue = completionQueue ? completionQueue : platform::DispatchQueue::main();
    auto deliver = [failure = std::move(failure), error] { failure(nullptr, error); };
    // A caller that waits on the group hears of this failure as of any other.
    if (completionGroup) queue->async(completionGroup, std::move(deliver));
    else queue->async(std::move(deliver));
}

// The handler has to exist before the task it reports, so it captures a pointer to an empty slot
// that the creator fills afterwards. Copies of the handler share that one slot. A task left in the
// slot would stay alive as long as the handler does.
RLURLSessionManager::CompletionHandler RLHTTPSessionManager::completionHandler(std::shared_ptr<DataTask> task,
                                                                               SuccessBlock success,
                                                                               FailureBlock failure) const {
    return [task = std::move(task), success = std::move(success), failure = std::move(failure)](
               const ResponsePtr&, const std::any& responseObject, const std::optional<Error>& error) {
        // The task is set before it is resumed, so it is there by the time
        // the task completes; it is let go here, as the handler runs once.
        DataTask completed = std::exchange(*task, nullptr);
        // The error decides alone: a response object that arrives together with an error is not
        // passed on. A 404 refused by the response serializer therefore ends in failure, even if a
        // body was parsed. A missing closure drops its outcome silently.
        if (error) {
            if (failure) failure(completed, *error);
        } else if (success) {
            success(completed, responseObject);
        }
    };
}

// The shared path of all verbs except the multipart POST. The task comes back suspended, so a
// direct caller must resume it before either closure can run for it.
RLURLSessionManager::DataTask RLHTTPSessionManager::dataTaskWithHTTPMethod(
    const std::string& method, const std::string& URLString, const std::optional<RLParameterValue>& parameters,
    SuccessBlock success, FailureBlock failure) {
    Error error;
    // The serializer reports through two channels: a missing request signals refusal, and error
    // then says why. The error is read only in that case.
    auto request = requestSerializer()->requestWithMethod(method, resolvedURLString(URLString), parameters, &error);
    if (!request) {
        failWithSerializationError(std::move(failure), error);
        return nullptr;
    }
    // The order matters: make the slot, give it to the handler, create the task, then fill the
    // slot. Were the task resumed before the last step, the handler could find the slot empty and
    // report a null task.
    auto holder = std::make_shared<DataTask>();
    auto task = dataTaskWithRequest(*request, completionHandler(holder, std::move(success), std::move(failure)));
    *holder = task;
    return task;
}

RLHTTPSessionManager::DataTask RLHTTPSessionManager::GET(const std::string& URLString,
                                                         const std::optional<RLParameterValue>& parameters,
                                                         SuccessBlock success, FailureBlock failure) {
    auto task = dataTaskWithHTTPMethod("GET", URLString, parameters, std::move(success), std::move(failure));
    // A null task means that the request was refused and failure, if given, is already queued, so
    // the verb has nothing left to do but return null.
    if (task) task->resume();
    return task;
}

RLHTTPSessionManager::DataTask RLHTTPSessionManager::HEAD(const std::string& URLString,
                                                          const std::optional<RLParameterValue>& parameters,
                                                          HEADSuccessBlock success, FailureBlock failure) {
    SuccessBlock wrapped;
    // An empty success must stay empty. Wrapping it regardless would give a non-empty function
    // that passes the handler's test and then throws std::bad_function_call when it is called.
    if (success)
        wrapped = [success = std::move(success)](const DataTask& task, const std::any&) { success(task); };
    auto task = dataTaskWithHTTPMethod("HEAD", URLString, parameters, std::move(wrapped), std::move(failure));
    if (task) task->resume();
    return task;
}

RLHTTPSessionManager::DataTask RLHTTPSessionManager::POST(const std::string& URLString,
                                                          const std::optional<RLParameterValue>& parameters,
                                                          SuccessBlock success, FailureBlock failure) {
    auto task = dataTaskWithHTTPMethod("POST", URLString, parameters, std::move(success), std::move(failure));
    if (task) task->resume();
    return task;
}

// Chosen over the plain POST when a body-building closure is the third argument. It cannot use
// dataTaskWithHTTPMethod, which makes data tasks, so it repeats the refusal check and the slot
// handling.
RLHTTPSessionManager::UploadTask RLHTTPSessionManager::POST(const std::string& URLString,
                                                            const std::optional<RLParameterValue>& parameters,
                                                            const ConstructingBodyBlock& constructingBodyWithBlock,
                                                            SuccessBlock success, FailureBlock failure) {
    Error error;
    auto request = requestSerializer()->multipartFormRequestWithMethod(
        "POST", resolvedURLString(URLString), parameters, constructingBodyWithBlock, &error);
    if (!request) {
        failWithSerializationError(std::move(failure), error);
        return nullptr;
    }
    // The slot has the data task type although an upload task goes into it. The closures thus
    // receive the same object that is returned, seen through its base type.
    auto holder = std::make_shared<DataTask>();
    auto task = uploadTaskWithStreamedRequest(*request, nullptr,
                                              completionHandler(holder, std::move(success), std::move(failure)));
    *holder = task;
    if (task) task->resume();
    return task;
}

RLHTTPSessionManager::DataTask RLHTTPSessionManager::PUT(const std::string& URLString,
                                                         const std::optional<RLParameterValue>& parameters,
                                                         SuccessBlock success, FailureBlock failure) {
    // Only the method string sets this verb apart from GET. Where the parameters end up is the
    // request serializer's decision, based on that string.
    auto task = dataTaskWithHTTPMethod("PUT", URLString, parameters, std::move(success), std::move(failure));
    if (task) task->resume();
    return task;
}

RLHTTPSessionManager::DataTask RLHTTPSessionManager::PATCH(const std::string& URLString,
                                                           const std::optional<RLParameterValue>& parameters,
                                                           SuccessBlock success, FailureBlock failure) {
    auto task = dataTaskWithHTTPMethod("PATCH", URLString, parameters, std::move(success), std::move(failure));
    if (task) task->resume();
    return task;
}

RLHTTPSessionManager::DataTask RLHTTPSessionManager::DELETE(const std::string& URLString,
                                                            const std::optional<RLParameterValue>& parameters,
                                                            SuccessBlock success, FailureBlock failure) {
    auto task = dataTaskWithHTTPMethod("DELETE", URLString, parameters, std::move(success), std::move(failure));
    if (task) task->resume();
    return task;
}

// --- Description ---------------------------------------------------------------------------------

std::string RLHTTPSessionManager::description() const {
    // Session and queue are turned into text beforehand, so that a missing one prints as "(null)"
    // instead of being dereferenced.
    std::string sessionText = "(null)";
    if (session()) sessionText = "<URLSession: " + detail::addressText(session().get()) + ">";
    std::string queueText = "(null)";
    if (operationQueue())
        queueText = detail::operationQueueText(*operationQueue());
    return platform::stringWithFormat("<%@: %p, baseURL: %@, session: %@, operationQueue: %@>",
                                      platform::classNameOf(*this), static_cast<const void*>(this),
                                      baseURL_ ? std::optional<std::string>(baseURL_->absoluteString()) : std::nullopt,
                                      sessionText, queueText);
}

// --- Archiving and copying -----------------------------------------------------------------------

void RLHTTPSessionManager::encodeWithCoder(platform::KeyedArchiver& coder) const {
    // The base class writes the session's configuration (which always
    // supports keyed coding here, so no bare "identifier" is written).
    RLURLSessionManager::encodeWithCoder(coder);
    // Without a base URL the key is left out altogether rather than written as an empty string.
    if (baseURL_) coder.encodeObject(platform::Value(baseURL_->absoluteString()), "baseURL");
    coder.encodeObject(requestSerializer(), "requestSerializer");
    // Read through the base class, because this class's own getter would answer null for a
    // serializer that is not an HTTP one.
    coder.encodeObject(RLURLSessionManager::responseSerializer(), "responseSerializer");
}

// Each optional key has three outcomes: absent keeps the default, readable is used, and present
// but unreadable ends the decoding with nullptr. That is why containsValueForKey is asked first; a
// null result alone could not tell absent from corrupt.
std::shared_ptr<RLHTTPSessionManager> RLHTTPSessionManager::createWithCoder(platform::KeyedUnarchiver& coder) {
    std::shared_ptr<const platform::URL> baseURL;
    if (!detail::decodeBaseURL(coder, &baseURL)) return nullptr;

    std::optional<platform::URLSessionConfiguration> configuration;
    // A full configuration wins: when it is present, "identifier" is not even looked at. With
    // neither key the optional stays empty, as in the default constructor.
    if (coder.containsValueForKey("sessionConfiguration")) {
        auto decoded = coder.decodeObjectOfClassForKey<platform::URLSessionConfiguration>("sessionConfiguration");
        if (!decoded) return nullptr;
        configuration = *decoded;
    } else if (coder.containsValueForKey("identifier")) {
        auto identifier = coder.decodeStringForKey("identifier");
        if (!identifier) {
            // An error the coder has already recorded is kept, since it is closer to the cause;
            // the general one is set only when there is none.
            if (!coder.error())
                coder.failWithError(Error::make(platform::kFoundationErrorDomain,
                                                platform::FoundationError::CoderReadCorrupt,
                                                "the value for key 'identifier' is not a string"));
            return nullptr;
        }
        configuration = platform::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(*identifier);
    }

    // Serializers are read before the manager is made, so that a corrupt
    // archive makes no session.
    std::shared_ptr<RLHTTPRequestSerializer> requestSerializer;
    if (coder.containsValueForKey("requestSerializer")) {
        requestSerializer = coder.decodeObjectOfClassForKey<RLHTTPRequestSerializer>("requestSerializer");
        if (!requestSerializer) return nullptr;
    }
    std::shared_ptr<RLHTTPResponseSerializer> responseSerializer;
    if (coder.containsValueForKey("responseSerializer")) {
        responseSerializer = coder.decodeObjectOfClassForKey<RLHTTPResponseSerializer>("responseSerializer");
        if (!responseSerializer) return nullptr;
    }

    auto manager = std::make_shared<RLHTTPSessionManager>(std::move(baseURL), std::move(configuration));
    // A serializer missing from the archive keeps the initial one: a manager
    // without a serializer could build no request at all.
    if (requestSerializer) manager->setRequestSerializer(std::move(requestSerializer));
    if (responseSerializer) manager->setResponseSerializer(std::move(responseSerializer));
    return manager;
}

// Builds a new manager, with its own session made from this one's configuration. Settings not
// passed on here, such as completionQueue and completionGroup, start at their initial values. The
// return type is the base class's because this overrides its copy(); the object is an
// RLHTTPSessionManager.
std::shared_ptr<RLURLSessionManager> RLHTTPSessionManager::copy() const {
    auto other = std::make_shared<RLHTTPSessionManager>(baseURL_, session()->configuration());
    other->setRequestSerializer(requestSerializer()->copy());
    // A serializer of another kind has no copy of its own to give: the copy shares it.
    auto serializer = RLURLSessionManager::responseSerializer();
    if (auto http = std::dynamic_pointer_cast<RLHTTPResponseSerializer>(serializer)) other->setResponseSerializer(http->copy());
    else other->setResponseSerializer(std::move(serializer));
    return other;
}

}  // namespace relay
