/*
 * Edits a request's header fields and holds its body, which is shared bytes or a stream. Giving a
 * body of one kind drops the other, while clearing one kind leaves the other in place. Field
 * look-ups run through the map's case-blind order, so the setters find a name under any spelling.
 * Nothing here locks, so a request that is being changed must not be used by another thread.
 */
#include "platform/net/URLRequest.h"

#include <cstdio>

#include "platform/core/URL.h"
#include "platform/net/Stream.h"

namespace platform {

bool isValidHTTPHeaderFieldName(std::string_view name) {
    // The length 4 is passed because the literal holds a NUL: without it the view would end there,
    // and NUL and ":" would go unchecked.
    return !name.empty() && name.find_first_of(std::string_view("\r\n\0:", 4)) == std::string_view::npos;
}

bool isValidHTTPHeaderFieldValue(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

URLRequest::URLRequest(std::shared_ptr<const platform::URL> url, URLRequestCachePolicy cachePolicy,
                       double timeoutInterval)
    : URL(std::move(url)), cachePolicy(cachePolicy), timeoutInterval(timeoutInterval) {}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(std::string_view field) const {
    auto it = allHTTPHeaderFields.find(field);
    if (it == allHTTPHeaderFields.end()) return std::nullopt;
    return it->second;
}

void URLRequest::setValue(std::optional<std::string> value, std::string_view field) {
    auto it = allHTTPHeaderFields.find(field);
    if (!value) {
        if (it != allHTTPHeaderFields.end()) allHTTPHeaderFields.erase(it);
        return;
    }
    // Writing through the iterator keeps the stored spelling: setting "content-type" over
    // "Content-Type" changes the value alone.
    if (it != allHTTPHeaderFields.end())
        it->second = std::move(*value);
    else
        allHTTPHeaderFields.emplace(std::string(field), std::move(*value));
}

void URLRequest::addValue(std::string_view value, std::string_view field) {
    auto it = allHTTPHeaderFields.find(field);
    if (it == allHTTPHeaderFields.end())
        allHTTPHeaderFields.emplace(std::string(field), std::string(value));
    else
        it->second.append(",").append(value);
}

const std::optional<Data>& URLRequest::HTTPBody() const {
    // Held by a reference to a heap object that is not freed, so the result for a missing body
    // stays valid during process exit too.
    static const auto& none = *new std::optional<Data>();
    return body_ ? *body_ : none;
}

void URLRequest::setHTTPBody(std::optional<Data> body) {
    // A fresh holder: copies of this request keep the bytes they had.
    if (!body) {
        body_.reset();
        return;
    }
    body_ = std::make_shared<const std::optional<Data>>(std::move(body));
    bodyStream_.reset();
}

std::shared_ptr<const Data> URLRequest::sharedHTTPBody() const {
    if (!body_) return nullptr;
    // The pointer addresses the Data inside the optional but shares ownership of its holder.
    return std::shared_ptr<const Data>(body_, &**body_);
}

void URLRequest::setHTTPBodyStream(std::shared_ptr<InputStream> stream) {
    bodyStream_ = std::move(stream);
    if (bodyStream_) body_.reset();
}

std::string URLRequest::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    std::string out = "<URLRequest: ";
    out.append(address).append("> { URL: ").append(URL ? URL->absoluteString() : std::string("(null)")).append(" }");
    return out;
}

}  // namespace platform
