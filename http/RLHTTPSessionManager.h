// RLHTTPSessionManager: a session manager with a base URL and a request
// serializer. Each verb resolves a URL string against the base URL, has the
// request serializer build the request (parameters in the query for GET, HEAD
// and DELETE, in the body otherwise), makes a data task (a streamed upload
// task for a multipart POST), resumes it and returns it. The outcome comes as
// success(task, response object) or failure(task, error).
//
//   auto manager = std::make_shared<RLHTTPSessionManager>(URL::create("https://host/api"));
//   manager->GET("items", RLParameterValue::dictionary({{"page", 2}}),
//                [](auto& task, const std::any& object) { ... }, [](auto& task, const Error& error) { ... });
//   // GET https://host/api/items?page=2
//
// Base URL: one with a non-empty path that does not end in "/" is stored with
// "/" appended to its path (query and fragment kept), so that relative strings
// resolve beneath its last segment ("https://host/api" + "items" =
// "https://host/api/items"). A string that begins with "/" resolves against
// the host's root, an absolute one ignores the base URL.
//
// Errors: when the request serializer fails (a URL string that does not
// parse, parameters it cannot encode), no task is made, nullptr is returned
// and failure(nullptr, error) runs asynchronously on completionQueue (the main
// queue when none), in completionGroup when one is set. Transport errors and
// response-serialization errors (a status outside 200-299 is -1011 of the
// response-serialization domain) reach failure(task, error) where the session
// manager runs its completion handlers.
//
// Archiving (secure coding, class "RLHTTPSessionManager" under
// "RLURLSessionManager"): the session configuration as the base class writes
// it, "baseURL" (its absolute string), "requestSerializer" and
// "responseSerializer". Decoding a configuration-less archive that holds an
// "identifier" makes a background configuration with it; a serializer missing
// from the archive keeps the initial one. copy() makes a manager of the same
// class with the base URL, the session's configuration and copies of both
// serializers.
//
// Threads: the verbs may be called from any thread; the manager's settings
// are meant to be set before tasks are made from them. Closures run on
// completionQueue, else the main queue.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/RLURLRequestSerialization.h"
#include "http/RLURLResponseSerialization.h"
#include "http/RLURLSessionManager.h"

namespace relay {

class RLMultipartFormData;

class RLHTTPSessionManager : public RLURLSessionManager {
public:
    using UploadTask = std::shared_ptr<platform::URLSessionUploadTask>;
    // (task, response object): the object is what the response serializer answered.
    using SuccessBlock = std::function<void(const DataTask& task, const std::any& responseObject)>;
    // (task, error): the task is nullptr when the request could not be built.
    using FailureBlock = std::function<void(const DataTask& task, const platform::Error& error)>;
    // HEAD's success: the task only.
    using HEADSuccessBlock = std::function<void(const DataTask& task)>;
    // Adds the parts of a multipart body.
    using ConstructingBodyBlock = std::function<void(RLMultipartFormData& formData)>;

    // init: no base URL, the default configuration.
    RLHTTPSessionManager();
    // initWithBaseURL:
    explicit RLHTTPSessionManager(std::shared_ptr<const platform::URL> baseURL);
    // initWithSessionConfiguration:
    explicit RLHTTPSessionManager(std::optional<platform::URLSessionConfiguration> configuration);
    // initWithBaseURL:sessionConfiguration:
    RLHTTPSessionManager(std::shared_ptr<const platform::URL> baseURL,
                         std::optional<platform::URLSessionConfiguration> configuration);
    ~RLHTTPSessionManager() override;

    // A new manager without a base URL.
    static std::shared_ptr<RLHTTPSessionManager> manager();

    // The base URL as stored (with the trailing "/"); nullptr for none.
    const std::shared_ptr<const platform::URL>& baseURL() const { return baseURL_; }

    // Initially an RLHTTPRequestSerializer. nullptr is ignored.
    std::shared_ptr<RLHTTPRequestSerializer> requestSerializer() const;
    void setRequestSerializer(std::shared_ptr<RLHTTPRequestSerializer> requestSerializer);
    // Initially an RLJSONResponseSerializer; stored by the base class. The
    // getter answers nullptr when the serializer set is not an HTTP one.
    std::shared_ptr<RLHTTPResponseSerializer> responseSerializer() const;
    void setResponseSerializer(std::shared_ptr<RLURLResponseSerialization> responseSerializer) override;

    // A data task for the method, not resumed; nullptr when the request
    // could not be built (failure then runs as the errors above say).
    DataTask dataTaskWithHTTPMethod(const std::string& method, const std::string& URLString,
                                    const std::optional<RLParameterValue>& parameters, SuccessBlock success,
                                    FailureBlock failure);

    // The verbs: a data task with the method, resumed; nullptr as above.
    DataTask GET(const std::string& URLString, const std::optional<RLParameterValue>& parameters,
                 SuccessBlock success, FailureBlock failure);
    DataTask HEAD(const std::string& URLString, const std::optional<RLParameterValue>& parameters,
                  HEADSuccessBlock success, FailureBlock failure);
    DataTask POST(const std::string& URLString, const std::optional<RLParameterValue>& parameters,
                  SuccessBlock success, FailureBlock failure);
    // A multipart/form-data POST: the parameters as form fields, then the
    // parts the closure adds; a streamed upload task, resumed.
    UploadTask POST(const std::string& URLString, const std::optional<RLParameterValue>& parameters,
                    const ConstructingBodyBlock& constructingBodyWithBlock, SuccessBlock success,
                    FailureBlock failure);
    DataTask PUT(const std::string& URLString, const std::optional<RLParameterValue>& parameters,
                 SuccessBlock success, FailureBlock failure);
    DataTask PATCH(const std::string& URLString, const std::optional<RLParameterValue>& parameters,
                   SuccessBlock success, FailureBlock failure);
    DataTask DELETE(const std::string& URLString, const std::optional<RLParameterValue>& parameters,
                    SuccessBlock success, FailureBlock failure);

    // "<Class: 0x..., baseURL: <absolute string>, session: <URLSession: 0x...>,
    // operationQueue: <OperationQueue: 0x...>{name = '...'}>"
    std::string description() const override;

    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<RLHTTPSessionManager> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
    std::shared_ptr<RLURLSessionManager> copy() const override;

private:
    // The base URL's resolution of the string, or the string itself when it
    // does not parse (the serializer then reports it).
    std::string resolvedURLString(const std::string& URLString) const;
    // The completion handler that splits the outcome; `task` is filled in
    // once the task exists.
    CompletionHandler completionHandler(std::shared_ptr<DataTask> task, SuccessBlock success,
                                        FailureBlock failure) const;
    void failWithSerializationError(FailureBlock failure, const platform::Error& error) const;

    std::shared_ptr<const platform::URL> baseURL_;
    mutable std::mutex requestSerializerMutex_;
    std::shared_ptr<RLHTTPRequestSerializer> requestSerializer_;
};

}  // namespace relay
