/*
 * Builds a URLRequest from plain strings, blocks until it is answered, and copies the answer into
 * a Fetched. A request that yields no data returns the defaults, with ok false and status 0, and
 * its Error is not passed on.
 */
#include "tests/support/URLFetch.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/URL.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace testsupport {

using namespace platform;

Fetched fetch(const std::string& url, const std::string& method, std::optional<std::string> body,
              const std::map<std::string, std::string>& headers) {
    Fetched result;
    URLRequest request(URL::create(url), URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 10);
    // Records the failure without stopping, so the request is still sent.
    EXPECT_TRUE(request.URL) << url;
    request.HTTPMethod = method;
    for (const auto& [name, value] : headers) request.setValue(value, name);
    if (body) request.setHTTPBody(Data(body->begin(), body->end()));
    std::shared_ptr<const URLResponse> response;
    Error error;
    auto data = URLConnection::sendSynchronousRequest(request, &response, &error);
    if (!data) return result;
    result.ok = true;
    result.body = stringFromData(*data);
    // A response of another kind leaves status 0 and contentType empty, though ok is true.
    if (auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(response)) {
        result.status = http->statusCode();
        result.contentType = http->valueForHTTPHeaderField("Content-Type").value_or("");
    }
    return result;
}

}  // namespace testsupport
