/*
 * Carries one request of an online service from JSON to reply. A caller builds the text with
 * tallyRequestJSON and the address with tallyServiceURL, posts both through tallyPostContent and
 * reads the returned bytes with tallyReplyJSON. The functions share no state, and failures come
 * back as nullopt or an empty string.
 */
#include "analytics/internal/TallyFormPost.h"

#include <string_view>

#include "analytics/TLANJsonWriter.h"
#include "analytics/internal/TLANUtil.h"
#include "platform/core/URL.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace analytics {

std::string tallyServiceURL(const std::string& host, const char* path) { return "http://" + host + path; }

std::optional<platform::Data> tallyPostContent(const std::string& url, const std::string& json,
                                               platform::Error* error) {
    platform::URLRequest request(platform::URL::create(url),
                                 platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    request.totalTimeoutInterval = kTallyServiceTotalTimeout;
    request.maximumBodySize = kTallyServiceMaxReplySize;
    // Checked before anything is sent, so an address that cannot be parsed is reported as BadURL
    // without a load.
    if (!request.URL) {
        if (error) *error = platform::Error{platform::kURLErrorDomain, platform::URLError::BadURL, {}};
        return std::nullopt;
    }
    request.HTTPMethod = "POST";
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
    // Encoding keeps characters such as & and + in the JSON from being read as form syntax.
    const std::string form = "content=" + TLANUtil::urlEncode(json);
    request.setHTTPBody(platform::Data(form.begin(), form.end()));
    std::shared_ptr<const platform::URLResponse> response;
    std::optional<platform::Data> body = platform::URLConnection::sendSynchronousRequest(request, &response, error);
    // Here the connection has been given the caller's error pointer, so nothing is added to it.
    if (!body) return std::nullopt;
    // An error page is no answer of the service: the caller tries elsewhere.
    if (auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(response)) {
        const int64_t status = http->statusCode();
        // 204 with an empty body succeeds; 302 or 404 fails even when a body came with it.
        if (status < 200 || status > 299) {
            if (error) {
                *error = platform::Error{platform::kURLErrorDomain, platform::URLError::BadServerResponse,
                                         {{"StatusCode", platform::Value(status)},
                                          {platform::kURLErrorFailingURLStringErrorKey, platform::Value(url)}}};
            }
            return std::nullopt;
        }
    }
    return body;
}

std::string tallyRequestJSON(const TLANJsonDictionary& request) {
    return TLANUtil::JSONFragment(TLANJsonValue(request)).value_or("");
}

std::optional<TLANJsonValue> tallyReplyJSON(const platform::Data& data) {
    // The view takes its length from the data, so the bytes need no terminating zero.
    return TLANUtil::JSONValue(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::string tallyJSONDescription(const TLANJsonValue& value) {
    if (auto platformValue = value.platformValue()) return platformValue->description();
    return TLANUtil::JSONFragment(value).value_or("");
}

}  // namespace analytics
