// The HTTP request operation: a request operation whose body a response
// serializer turns into the response object, with success and failure
// closures, and whose pause asks for the rest of the body by byte range.
//
// Exactly one of the two closures runs, once: success when the load ended
// without an error and the serializer accepted the response, failure with
// the serializer's error, else the transport or cancellation error. The
// serializer runs on the concurrent queue
// "org.relaykit.networking.http-request.processing"; the closures run on the
// completion queue (main queue when none) as members of the completion group
// (a process-wide one when none).
#pragma once

#include <any>
#include <functional>
#include <memory>

#include "http/RLURLConnectionOperation.h"
#include "http/RLURLResponseSerialization.h"

namespace relay {

class RLHTTPRequestOperation : public RLURLConnectionOperation {
public:
    using SuccessBlock = std::function<void(const std::shared_ptr<RLHTTPRequestOperation>& operation, const std::any& responseObject)>;
    using FailureBlock = std::function<void(const std::shared_ptr<RLHTTPRequestOperation>& operation, const platform::Error& error)>;

    // initWithRequest: the base operation with an RLHTTPResponseSerializer
    // (200 to 299, any type, the body as the object).
    explicit RLHTTPRequestOperation(platform::URLRequest request);

    // The response as an HTTP response (nullptr for none or another kind).
    std::shared_ptr<const platform::HTTPURLResponse> HTTPResponse() const;

    std::shared_ptr<RLHTTPResponseSerializer> responseSerializer() const;
    // Clears the response object and the serialization error.
    void setResponseSerializer(std::shared_ptr<RLHTTPResponseSerializer> serializer);

    // The serialized body, computed once after the load finished without an
    // error (empty before, and when the serializer gave none).
    std::any responseObject();
    std::optional<platform::Error> responseSerializationError() const;
    // The serialization error when there is one, else the base class's.
    std::optional<platform::Error> error() const override;

    void setCompletionBlockWithSuccess(SuccessBlock success, FailureBlock failure);

    // The base pause, then the request asks for the body from what was
    // written ("Range: bytes=N-", and "If-Range" with the response's ETag).
    void pause() override;

    static std::shared_ptr<RLHTTPRequestOperation> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    // The base copy with a copy of the response serializer.
    std::shared_ptr<RLURLConnectionOperation> copy() const override;

private:
    // The object made once and shared with the closures that hand it on (a
    // body of many megabytes is not copied on its way).
    std::shared_ptr<const std::any> sharedResponseObject();

    // The serializer is made when first asked for: until then (and unless
    // one is set) the operation has the initial one, whose checks the
    // process-wide initial serializer makes without a copy per operation.
    mutable std::shared_ptr<RLHTTPResponseSerializer> responseSerializer_;
    mutable bool initialSerializer_ = true;
    std::shared_ptr<const std::any> responseObject_;
    bool responseObjectMade_ = false;
    std::optional<platform::Error> responseSerializationError_;
};

}  // namespace relay
