// Small pieces the HTTP layer's classes share: the base URL of a manager
// (made, resolved against, archived) and the texts of descriptions.
#pragma once

#include <memory>
#include <string>

#include "platform/core/KeyedArchive.h"
#include "platform/core/URL.h"

namespace platform {
class OperationQueue;
}

namespace relay::detail {

// The URL with "/" after a non-empty path that lacks one, so that relative
// strings resolve beneath its last segment rather than beside it. The slash
// goes on the path: a query or fragment stays as it was.
std::shared_ptr<const platform::URL> baseURLWithTrailingSlash(std::shared_ptr<const platform::URL> url);
// The string resolved against the base URL, as absolute text; the string as
// it is when it does not resolve (the request serializer then reports it).
std::string resolvedURLString(const std::string& URLString, const std::shared_ptr<const platform::URL>& baseURL);
// A manager's archived "baseURL" (absolute text) into *baseURL (nullptr when
// absent); false, with the coder failed, when it is there but not a URL.
bool decodeBaseURL(platform::KeyedUnarchiver& coder, std::shared_ptr<const platform::URL>* baseURL);
// "0x..." as descriptions print an object's address.
std::string addressText(const void* object);
// "<OperationQueue: 0x...>{name = '...'}".
std::string operationQueueText(const platform::OperationQueue& queue);

}  // namespace relay::detail
