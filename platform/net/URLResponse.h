// URL responses: what a load answered. A plain URLResponse describes any
// resource (a file, a cached entry); an HTTPURLResponse adds the status and
// the header fields. Responses are immutable and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/net/URLRequest.h"

namespace platform {

class URL;

class URLResponse {
public:
    // expectedContentLength: -1 when unknown.
    URLResponse(std::shared_ptr<const platform::URL> url, std::optional<std::string> MIMEType,
                int64_t expectedContentLength, std::optional<std::string> textEncodingName);
    virtual ~URLResponse() = default;

    const std::shared_ptr<const platform::URL>& URL() const { return url_; }
    const std::optional<std::string>& MIMEType() const { return mimeType_; }
    // The body's length as announced; -1 when unknown (also when the body was
    // sent content-encoded and is handed over decoded).
    int64_t expectedContentLength() const { return expectedContentLength_; }
    // The character set named by the response ("utf-8"), as given.
    const std::optional<std::string>& textEncodingName() const { return textEncodingName_; }
    // A name for saving the body: the file name of a Content-Disposition
    // header, else the URL's last path component, else the host, else
    // "Unknown"; an extension for the MIME type is added to a name without one.
    virtual std::string suggestedFilename() const;

    virtual std::string description() const;

private:
    std::shared_ptr<const platform::URL> url_;
    std::optional<std::string> mimeType_;
    int64_t expectedContentLength_;
    std::optional<std::string> textEncodingName_;
};

class HTTPURLResponse : public URLResponse {
public:
    // MIME type, text encoding and expected length come from the header
    // fields (Content-Type, Content-Length unless the body is content-encoded).
    HTTPURLResponse(std::shared_ptr<const platform::URL> url, int64_t statusCode, std::optional<std::string> HTTPVersion,
                    HTTPHeaderFields headerFields);
    // nullptr when there is no URL.
    static std::shared_ptr<HTTPURLResponse> create(std::shared_ptr<const platform::URL> url, int64_t statusCode,
                                                   std::optional<std::string> HTTPVersion,
                                                   HTTPHeaderFields headerFields);

    int64_t statusCode() const { return statusCode_; }
    // Every header field received; repeated fields are joined with ", ".
    const HTTPHeaderFields& allHeaderFields() const { return headers_; }
    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;
    // "HTTP/1.1" and the like, when known.
    const std::optional<std::string>& HTTPVersion() const { return version_; }

    std::string suggestedFilename() const override;
    std::string description() const override;

    // The platform's text for a status code, in lower case: "not found",
    // "internal server error"; codes it doesn't know get their class's text
    // ("success", "client error", ...).
    static std::string localizedStringForStatusCode(int64_t statusCode);

private:
    // `contentType`: the MIME type and charset read from the fields.
    HTTPURLResponse(std::shared_ptr<const platform::URL>&& url, int64_t statusCode,
                    std::optional<std::string>&& HTTPVersion, HTTPHeaderFields&& headerFields,
                    std::pair<std::optional<std::string>, std::optional<std::string>>&& contentType);

    int64_t statusCode_;
    std::optional<std::string> version_;
    HTTPHeaderFields headers_;
};

// Splits a Content-Type value into its lower-case MIME type and its charset
// parameter (quotes removed).
void parseContentType(std::string_view contentType, std::optional<std::string>* mimeType,
                      std::optional<std::string>* charset);

}  // namespace platform
