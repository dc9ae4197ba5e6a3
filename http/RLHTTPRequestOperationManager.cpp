/*
 * Builds HTTP request operations from a method, a URL string and parameters, and starts them on an
 * operation queue. A verb method has the request serializer build the request,
 * HTTPRequestOperationWithRequest() wraps it in an operation carrying the manager's settings, and
 * enqueue() adds it to the queue. If the request cannot be built, the caller gets nullptr and the
 * failure closure is queued instead. Settings are read when an operation is made, so replacing one
 * later affects only new operations.
 */
#include "http/RLHTTPRequestOperationManager.h"

#include "http/internal/RLDescriptions.h"

#include <cstdio>

#include "http/RLMultipartFormData.h"
#include "platform/core/ClassName.h"
#include "platform/core/Error.h"
#include "platform/core/Format.h"

namespace relay {

using platform::Error;

namespace {

[[maybe_unused]] const bool kHTTPRequestOperationManagerRegistered =
    platform::ClassRegistry::registerClass<RLHTTPRequestOperationManager>("RLHTTPRequestOperationManager");

}  // namespace

RLHTTPRequestOperationManager::RLHTTPRequestOperationManager() : RLHTTPRequestOperationManager(nullptr) {}

// By the usual URL rules a relative "users" resolves against the path "/v1" to "/users", but
// against "/v1/" to "/v1/users", which is why the base URL passes through the helper first.
// Operations made here use a JSON response serializer by default, unlike an operation created
// directly, which starts with the plain one.
RLHTTPRequestOperationManager::RLHTTPRequestOperationManager(std::shared_ptr<const platform::URL> baseURL)
    : operationQueue(std::make_shared<platform::OperationQueue>()),
      securityPolicy(RLSecurityPolicy::defaultPolicy()),
      reachabilityManager(RLNetworkReachabilityManager::sharedManager()),
      baseURL_(detail::baseURLWithTrailingSlash(std::move(baseURL))),
      requestSerializer_(RLHTTPRequestSerializer::serializer()),
      responseSerializer_(RLJSONResponseSerializer::serializer()) {}

RLHTTPRequestOperationManager::~RLHTTPRequestOperationManager() = default;

std::shared_ptr<RLHTTPRequestOperationManager> RLHTTPRequestOperationManager::manager() {
    return std::make_shared<RLHTTPRequestOperationManager>();
}

// Null is ignored and the current serializer stays, because building requests and copy()
// dereference the pointer without a check.
void RLHTTPRequestOperationManager::setRequestSerializer(std::shared_ptr<RLHTTPRequestSerializer> serializer) {
    if (serializer) requestSerializer_ = std::move(serializer);
}

// Null is ignored here as well: copy() dereferences this pointer, and an operation given a null
// serializer would produce no response object.
void RLHTTPRequestOperationManager::setResponseSerializer(std::shared_ptr<RLHTTPResponseSerializer> serializer) {
    if (serializer) responseSerializer_ = std::move(serializer);
}

// --- Operations ----------------------------------------------------------------------------------

std::shared_ptr<RLHTTPRequestOperation> RLHTTPRequestOperationManager::HTTPRequestOperationWithRequest(
    const platform::URLRequest& request, SuccessBlock success, FailureBlock failure) {
    auto operation = std::make_shared<RLHTTPRequestOperation>(request);
    // Passes the manager's own serializer object, not a copy, so operations share it and a change
    // to its settings reaches those already made. Replacing it with setResponseSerializer() does
    // not.
    operation->setResponseSerializer(responseSerializer_);
    operation->setShouldUseCredentialStorage(shouldUseCredentialStorage);
    operation->setCredential(credential);
    operation->setSecurityPolicy(securityPolicy);
    // Needs the operation to be owned by a shared_ptr already, since it calls shared_from_this().
    // The completion queue and group may follow it because the completion block reads them when it
    // runs, but they have to be set before the operation is enqueued.
    operation->setCompletionBlockWithSuccess(std::move(success), std::move(failure));
    operation->setCompletionQueue(completionQueue);
    operation->setCompletionGroup(completionGroup);
    return operation;
}

std::string RLHTTPRequestOperationManager::resolvedURLString(const std::string& URLString) const {
    return detail::resolvedURLString(URLString, baseURL_);
}

// Reports a request that could not be built. The failure closure receives a null operation, as
// none exists, so closures given to this manager must not dereference it unchecked.
void RLHTTPRequestOperationManager::failWithSerializationError(const FailureBlock& failure, const Error& error) const {
    if (!failure) return;
    // Uses the same fallback to the main queue as a finished operation. Delivery is asynchronous,
    // so the closure does not run inside the call that failed.
    auto queue = completionQueue ? completionQueue : platform::DispatchQueue::main();
    auto deliver = [failure, error] { failure(nullptr, error); };
    // A caller that waits on the group hears of this failure as of any other.
    if (completionGroup) queue->async(completionGroup, std::move(deliver));
    else queue->async(std::move(deliver));
}

// Makes the operation without starting it; the verb methods pass the result on to enqueue(). A
// nullptr result means that the failure closure, if there is one, has already been queued, so the
// caller need not report the error again.
std::shared_ptr<RLHTTPRequestOperation> RLHTTPRequestOperationManager::HTTPRequestOperationWithHTTPMethod(
    const std::string& method, const std::string& URLString, const std::optional<RLParameterValue>& parameters,
    SuccessBlock success, FailureBlock failure) {
    Error error;
    // The URL string is resolved first, so the serializer sees the result of combining it with the
    // base URL. The error is used only when no request comes back.
    auto request = requestSerializer_->requestWithMethod(method, resolvedURLString(URLString), parameters, &error);
    if (!request) {
        failWithSerializationError(failure, error);
        return nullptr;
    }
    return HTTPRequestOperationWithRequest(*request, std::move(success), std::move(failure));
}

// Lets the verb methods pass on a failed build unchecked: null goes straight through and is
// returned. With no operation queue the operation is returned without having been started.
std::shared_ptr<RLHTTPRequestOperation> RLHTTPRequestOperationManager::enqueue(
    std::shared_ptr<RLHTTPRequestOperation> operation) {
    if (operation && operationQueue) operationQueue->addOperation(operation);
    return operation;
}

// By the time the caller gets the operation it may already be running, so settings that must apply
// from the start belong on the manager, or on an operation made with
// HTTPRequestOperationWithHTTPMethod() and enqueued afterwards.
std::shared_ptr<RLHTTPRequestOperation> RLHTTPRequestOperationManager::GET(
    const std::string& URLString, const std::optional<RLParameterValue>& parameters, SuccessBlock success,
    FailureBlock failure) {
    return enqueue(
        HTTPRequestOperationWithHTTPMethod("GET", URLString, parameters, std::move(success), std::move(failure)));
}

// A response to HEAD carries no body, so this success closure takes the operation alone, and the
// caller reads the headers from it. The response still passes through the response serializer,
// whose error leads to the failure closure.
std::shared_ptr<RLHTTPRequestOperation> RLHTTPRequestOperationManager::HEAD(
    const std::string& URLString, const std::optional<RLParameterValue>& parameters, HEADSuccessBlock success,
    FailureBlock failure) {
    // The wrapper is never empty, so the operation's own test for a success closure passes even
    // when the caller gave none. The test inside is therefore needed: calling an empty
    // std::function throws std::bad_function_call.
    SuccessBlock wrapped = [success = std::move(success)](const std::shared_ptr<RLHTTPRequestOperation>& operation,
                                                          const std::any&) {
        if (success) success(operation);
    };
    return enqueue(
        HTTPRequestOperationWithHTTPMethod("HEAD", URLString, parameters, std::move(wrapped), std::move(failure)));
}

std::shared_ptr<RLHTTPRequestOperation> RLHTTPRequestOperationManager::POST(
    const std::string& URLString, const std::optional<RLParameterValue>& parameters, SuccessBlock success,
    FailureBlock failure) {
    return enqueue(
        HTTPRequestOperationWithHTTPMethod("POST", URLString, parameters, std::move(success), std::move(failure)));
}

// The multipart form needs a different serializer call, so this overload cannot go through
// HTTPRequestOperationWithHTTPMethod() and handles a failed build itself, in the same way: failure
// queued, nullptr returned, nothing enqueued.
std::shared_ptr<RLHTTPRequestOperation> RLHTTPRequestOperationManager::POST(
    const std::string& URLString, const std::optional<RLParameterValue>& parameters,
    const ConstructingBodyBlock& constructingBodyWithBlock, SuccessBlock success, FailureBlock failure) {
    Error error;
    auto request = requestSerializer_->multipartFormRequestWithMethod("POST", resolvedURLString(URLString), parameters,
                                                                      constructingBodyWithBlock, &error);
    if (!request) {
        failWithSerializationError(failure, error);
        return nullptr;
    }
    return enqueue(HTTPRequestOperationWithRequest(*request, std::move(success), std::move(failure)));
}

// Differs from GET only in the method name; how the parameters are placed in the request is left
// to the request serializer.
std::shared_ptr<RLHTTPRequestOperation> RLHTTPRequestOperationManager::PUT(
    const std::string& URLString, const std::optional<RLParameterValue>& parameters, SuccessBlock success,
    FailureBlock failure) {
    return enqueue(
        HTTPRequestOperationWithHTTPMethod("PUT", URLString, parameters, std::move(success), std::move(failure)));
}

std::shared_ptr<RLHTTPRequestOperation> RLHTTPRequestOperationManager::PATCH(
    const std::string& URLString, const std::optional<RLParameterValue>& parameters, SuccessBlock success,
    FailureBlock failure) {
    return enqueue(
        HTTPRequestOperationWithHTTPMethod("PATCH", URLString, parameters, std::move(success), std::move(failure)));
}

std::shared_ptr<RLHTTPRequestOperation> RLHTTPRequestOperationManager::DELETE(
    const std::string& URLString, const std::optional<RLParameterValue>& parameters, SuccessBlock success,
    FailureBlock failure) {
    return enqueue(
        HTTPRequestOperationWithHTTPMethod("DELETE", URLString, parameters, std::move(success), std::move(failure)));
}

std::string RLHTTPRequestOperationManager::description() const {
    // Stays as the text for a manager whose operation queue was set to null; a missing base URL is
    // instead passed to the formatter as an empty optional.
    std::string queue = "(null)";
    if (operationQueue)
        queue = detail::operationQueueText(*operationQueue);
    return platform::stringWithFormat("<%@: %p, baseURL: %@, operationQueue: %@>", platform::classNameOf(*this),
                                      static_cast<const void*>(this),
                                      baseURL_ ? std::optional<std::string>(baseURL_->absoluteString()) : std::nullopt,
                                      queue);
}

// --- Archiving and copying -----------------------------------------------------------------------

void RLHTTPRequestOperationManager::encodeWithCoder(platform::KeyedArchiver& coder) const {
    // The URL is stored as its absolute string, and the key is left out when there is none. Only
    // the base URL and the two serializers are archived: the queues, completion group, credential
    // settings and security policy are not, so a decoded manager has the constructor's defaults
    // for them.
    if (baseURL_) coder.encodeObject(platform::Value(baseURL_->absoluteString()), "baseURL");
    coder.encodeObject(requestSerializer_, "requestSerializer");
    coder.encodeObject(responseSerializer_, "responseSerializer");
}

std::shared_ptr<RLHTTPRequestOperationManager> RLHTTPRequestOperationManager::createWithCoder(
    platform::KeyedUnarchiver& coder) {
    std::shared_ptr<const platform::URL> baseURL;
    // Decoded before the manager exists because the base URL is handed over through the
    // constructor. A false result rejects the whole archive.
    if (!detail::decodeBaseURL(coder, &baseURL)) return nullptr;
    auto manager = std::make_shared<RLHTTPRequestOperationManager>(std::move(baseURL));
    // A serializer missing from the archive keeps the initial one: a manager
    // without a serializer could build no request at all.
    if (coder.containsValueForKey("requestSerializer")) {
        auto serializer = coder.decodeObjectOfClassForKey<RLHTTPRequestSerializer>("requestSerializer");
        // A serializer that is present but does not decode as the expected class makes the result
        // null, in contrast to a missing one.
        if (!serializer) return nullptr;
        manager->requestSerializer_ = std::move(serializer);
    }
    if (coder.containsValueForKey("responseSerializer")) {
        auto serializer = coder.decodeObjectOfClassForKey<RLHTTPResponseSerializer>("responseSerializer");
        if (!serializer) return nullptr;
        manager->responseSerializer_ = std::move(serializer);
    }
    return manager;
}

// Carries over the base URL and copies of both serializers, so changing a serializer's settings on
// one manager leaves the other alone. Everything else starts from the constructor's values: the
// copy has an operation queue of its own and the default security policy, and the credential,
// completion queue and completion group have to be set again if needed.
std::shared_ptr<RLHTTPRequestOperationManager> RLHTTPRequestOperationManager::copy() const {
    auto other = std::make_shared<RLHTTPRequestOperationManager>(baseURL_);
    other->requestSerializer_ = requestSerializer_->copy();
    other->responseSerializer_ = responseSerializer_->copy();
    return other;
}

}  // namespace relay
