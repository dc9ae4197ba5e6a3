// The Finch SDK's HTTP requests report to an FNHttpRequestDelegate.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/URL.h"
#include "platform/net/URLResponse.h"

namespace finch {

// One HTTP request of the Finch SDK.
class FNHttpRequest;

// What a request tells its delegate. Every method is optional: the request
// calls one only when the matching responds...() query says the delegate
// has it.
class FNHttpRequestDelegate {
public:
    virtual ~FNHttpRequestDelegate() = default;

    // The response header arrived.
    virtual void didReceiveResponse(const std::shared_ptr<FNHttpRequest>& request,
                                    const std::shared_ptr<const platform::URLResponse>& response) {
        (void)request;
        (void)response;
    }
    // The connection failed.
    virtual void didFailWithError(const std::shared_ptr<FNHttpRequest>& request, const platform::Error& error) {
        (void)request;
        (void)error;
    }
    // The body arrived, as UTF-8 text (none when it is not valid UTF-8).
    virtual void didFinishLoadingWithResult(const std::shared_ptr<FNHttpRequest>& request,
                                            const std::optional<std::string>& result) {
        (void)request;
        (void)result;
    }
    // The body arrived, as bytes (told before the text form).
    virtual void didFinishLoadingWithDataResult(const std::shared_ptr<FNHttpRequest>& request,
                                                const platform::Data& result) {
        (void)request;
        (void)result;
    }
    // Declared for redirects; requests never send it.
    virtual void didReciveRedirectResponseWithURI(const std::shared_ptr<FNHttpRequest>& request,
                                                  const std::shared_ptr<const platform::URL>& uri) {
        (void)request;
        (void)uri;
    }

    // Whether this delegate implements the method (false unless overridden).
    virtual bool respondsToDidReceiveResponse() const { return false; }
    virtual bool respondsToDidFailWithError() const { return false; }
    virtual bool respondsToDidFinishLoadingWithResult() const { return false; }
    virtual bool respondsToDidFinishLoadingWithDataResult() const { return false; }
    virtual bool respondsToDidReciveRedirectResponseWithURI() const { return false; }
};

}  // namespace finch
