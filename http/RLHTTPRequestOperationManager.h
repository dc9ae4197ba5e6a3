// The request-operation manager: a client that turns a URL string relative to
// its base URL, a method and parameters into one RLHTTPRequestOperation, set
// up with the manager's response serializer, credential settings, security
// policy and completion queue and group, and runs it on its operation queue.
//
//   auto manager = std::make_shared<RLHTTPRequestOperationManager>(URL::create("https://host/api"));
//   manager->GET("items", RLParameterValue::dictionary({{"page", 2}}),
//                [](const auto& operation, const std::any& object) { ... },
//                [](const auto& operation, const platform::Error& error) { ... });
//   // GET https://host/api/items?page=2
//
// Base URL: one whose path does not end in "/" ("https://host/api") is kept
// with "/" appended, so that relative strings resolve beneath it. URL strings
// are resolved against it by the rules of relative references; an absolute
// URL string ignores it.
//
// Errors: when the request serializer refuses the method, URL string or
// parameters, no operation is made and nothing is enqueued; the call returns
// nullptr and the failure closure (when given) is called with a null
// operation and the serializer's error, asynchronously on the completion
// queue (the main queue when none), as a member of the completion group when
// there is one. Everything after that is the operation's (see
// RLHTTPRequestOperation.h): its closures run on the completion queue, else
// the main queue.
//
// Threads: the calls may come from any thread. The settings are plain
// members: set them before the manager is shared between threads.
//
// Archiving (secure coding): "baseURL" (the absolute string), the
// "requestSerializer" and the "responseSerializer"; a serializer missing from
// the archive keeps its initial value, one of the wrong class fails the
// decoding. copy() carries the base URL and copies of both serializers. In
// both cases every other setting takes its initial value, and the operation
// queue is a new one.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/RLHTTPRequestOperation.h"
#include "http/RLNetworkReachabilityManager.h"
#include "http/RLSecurityPolicy.h"
#include "http/RLURLRequestSerialization.h"
#include "http/RLURLResponseSerialization.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/URL.h"
#include "platform/net/URLAuthenticationChallenge.h"
#include "platform/net/URLRequest.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/OperationQueue.h"

namespace relay {

class RLMultipartFormData;

class RLHTTPRequestOperationManager : public platform::Coding {
public:
    using SuccessBlock = RLHTTPRequestOperation::SuccessBlock;
    using FailureBlock = RLHTTPRequestOperation::FailureBlock;
    // HEAD's success closure: the operation only.
    using HEADSuccessBlock = std::function<void(const std::shared_ptr<RLHTTPRequestOperation>& operation)>;
    using ConstructingBodyBlock = std::function<void(RLMultipartFormData& formData)>;

    // init: a manager without a base URL.
    RLHTTPRequestOperationManager();
    // initWithBaseURL: (nullptr: none).
    explicit RLHTTPRequestOperationManager(std::shared_ptr<const platform::URL> baseURL);
    ~RLHTTPRequestOperationManager() override;
    RLHTTPRequestOperationManager(const RLHTTPRequestOperationManager&) = delete;
    RLHTTPRequestOperationManager& operator=(const RLHTTPRequestOperationManager&) = delete;

    // A new manager without a base URL.
    static std::shared_ptr<RLHTTPRequestOperationManager> manager();

    // --- Settings -----------------------------------------------------------------------------
    // The base URL as stored (with the trailing "/"); nullptr for none.
    const std::shared_ptr<const platform::URL>& baseURL() const { return baseURL_; }

    // Initially RLHTTPRequestSerializer::serializer(). Setting nullptr is
    // ignored: a manager always has a serializer.
    const std::shared_ptr<RLHTTPRequestSerializer>& requestSerializer() const { return requestSerializer_; }
    void setRequestSerializer(std::shared_ptr<RLHTTPRequestSerializer> serializer);
    // Initially RLJSONResponseSerializer::serializer(); nullptr is ignored.
    const std::shared_ptr<RLHTTPResponseSerializer>& responseSerializer() const { return responseSerializer_; }
    void setResponseSerializer(std::shared_ptr<RLHTTPResponseSerializer> serializer);

    // Where the verbs enqueue their operations: a new queue of the default
    // width. When set to nullptr, the verbs return their operations without
    // enqueuing them.
    std::shared_ptr<platform::OperationQueue> operationQueue;
    // Given to each operation.
    bool shouldUseCredentialStorage = true;
    std::shared_ptr<platform::URLCredential> credential;
    // Initially RLSecurityPolicy::defaultPolicy().
    std::shared_ptr<RLSecurityPolicy> securityPolicy;
    // Initially RLNetworkReachabilityManager::sharedManager(); not started here.
    std::shared_ptr<RLNetworkReachabilityManager> reachabilityManager;
    // Given to each operation; none means the main queue and the operation's
    // own group.
    std::shared_ptr<platform::DispatchQueue> completionQueue;
    std::shared_ptr<platform::DispatchGroup> completionGroup;

    // --- Operations -----------------------------------------------------------------------------
    // A new operation for the request with the manager's response serializer,
    // shouldUseCredentialStorage, credential, security policy, the closures,
    // completion queue and group. Not enqueued. Like every operation with
    // closures, it holds itself until its completion has run: start it, or
    // clear its completion (setCompletionBlock(nullptr)) to let it go unrun.
    std::shared_ptr<RLHTTPRequestOperation> HTTPRequestOperationWithRequest(const platform::URLRequest& request,
                                                                            SuccessBlock success,
                                                                            FailureBlock failure);

    // A new operation for the method, the URL string resolved against the
    // base URL and the parameters, not enqueued; nullptr when the request
    // serializer refused them (failure is then called as said above).
    std::shared_ptr<RLHTTPRequestOperation> HTTPRequestOperationWithHTTPMethod(
        const std::string& method, const std::string& URLString, const std::optional<RLParameterValue>& parameters,
        SuccessBlock success, FailureBlock failure);

    // The verbs: build as HTTPRequestOperationWithHTTPMethod does, enqueue on
    // operationQueue and return the operation (nullptr when none was made).
    std::shared_ptr<RLHTTPRequestOperation> GET(const std::string& URLString,
                                                const std::optional<RLParameterValue>& parameters,
                                                SuccessBlock success, FailureBlock failure);
    // success hears the operation only.
    std::shared_ptr<RLHTTPRequestOperation> HEAD(const std::string& URLString,
                                                 const std::optional<RLParameterValue>& parameters,
                                                 HEADSuccessBlock success, FailureBlock failure);
    std::shared_ptr<RLHTTPRequestOperation> POST(const std::string& URLString,
                                                 const std::optional<RLParameterValue>& parameters,
                                                 SuccessBlock success, FailureBlock failure);
    // A multipart/form-data POST: the parameters as form fields, then the
    // parts the closure adds.
    std::shared_ptr<RLHTTPRequestOperation> POST(const std::string& URLString,
                                                 const std::optional<RLParameterValue>& parameters,
                                                 const ConstructingBodyBlock& constructingBodyWithBlock,
                                                 SuccessBlock success, FailureBlock failure);
    std::shared_ptr<RLHTTPRequestOperation> PUT(const std::string& URLString,
                                                const std::optional<RLParameterValue>& parameters,
                                                SuccessBlock success, FailureBlock failure);
    std::shared_ptr<RLHTTPRequestOperation> PATCH(const std::string& URLString,
                                                  const std::optional<RLParameterValue>& parameters,
                                                  SuccessBlock success, FailureBlock failure);
    std::shared_ptr<RLHTTPRequestOperation> DELETE(const std::string& URLString,
                                                   const std::optional<RLParameterValue>& parameters,
                                                   SuccessBlock success, FailureBlock failure);

    // "<RLHTTPRequestOperationManager: 0x..., baseURL: <absolute string>,
    // operationQueue: <OperationQueue: 0x...>{name = '...'}>".
    std::string description() const;

    // --- Archiving and copying -------------------------------------------------------------------
    static std::shared_ptr<RLHTTPRequestOperationManager> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    // A new manager of the receiver's class with the base URL and copies of
    // both serializers.
    virtual std::shared_ptr<RLHTTPRequestOperationManager> copy() const;

private:
    // The URL string resolved against the base URL; the string as given when
    // it does not parse (the serializer then reports it).
    std::string resolvedURLString(const std::string& URLString) const;
    // The serializer's error handed to failure (when given) on the completion queue.
    void failWithSerializationError(const FailureBlock& failure, const platform::Error& error) const;
    std::shared_ptr<RLHTTPRequestOperation> enqueue(std::shared_ptr<RLHTTPRequestOperation> operation);

    std::shared_ptr<const platform::URL> baseURL_;
    std::shared_ptr<RLHTTPRequestSerializer> requestSerializer_;
    std::shared_ptr<RLHTTPResponseSerializer> responseSerializer_;
};

}  // namespace relay
