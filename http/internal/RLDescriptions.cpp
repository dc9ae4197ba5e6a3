/*
 * Prepares base URLs and builds the text that descriptions print, through free functions that keep
 * no state between calls. The two functions that take a URL or string to transform hand their
 * input back when it cannot be parsed, so only the decoding of an archive reports failure.
 */
#include "http/internal/RLDescriptions.h"

#include <cstdio>

#include "platform/threads/OperationQueue.h"

namespace relay::detail {

std::shared_ptr<const platform::URL> baseURLWithTrailingSlash(std::shared_ptr<const platform::URL> url) {
    if (!url) return url;
    auto parts = platform::URL::parse(url->absoluteString());
    if (!parts || !parts->decomposable || parts->path.empty() || parts->path.ends_with('/')) return url;
    auto absolute = url->absoluteURL();
    auto slashed = absolute ? absolute->URLByAppendingPathComponent("") : nullptr;
    return slashed ? slashed : url;
}

std::string resolvedURLString(const std::string& URLString, const std::shared_ptr<const platform::URL>& baseURL) {
    auto url = platform::URL::create(URLString, baseURL);
    return url ? url->absoluteString() : URLString;
}

bool decodeBaseURL(platform::KeyedUnarchiver& coder, std::shared_ptr<const platform::URL>* baseURL) {
    *baseURL = nullptr;
    if (!coder.containsValueForKey("baseURL")) return true;
    auto text = coder.decodeStringForKey("baseURL");
    if (text) *baseURL = platform::URL::create(*text);
    if (*baseURL) return true;
    // An error the coder already holds is kept, as it tells more than the general one made here.
    if (!coder.error())
        coder.failWithError(platform::Error::make(platform::kFoundationErrorDomain,
                                                  platform::FoundationError::CoderReadCorrupt,
                                                  "the value for key 'baseURL' is not a URL"));
    return false;
}

std::string addressText(const void* object) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", object);
    return text;
}

std::string operationQueueText(const platform::OperationQueue& queue) {
    return "<OperationQueue: " + addressText(&queue) + ">{name = '" + queue.name() + "'}";
}

}  // namespace relay::detail
