// PGApi: the application's entry to the Pigeon app. Class-level operations
// only, over one process-wide value, the registered Pigeon application id.
// Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pigeon/PGApiObject.h"
#include "platform/URL.h"

// Receiver of what the Pigeon app sends back: requests (onReq) and answers to
// the application's requests (onResp). Both are optional; the facade calls a
// method only when the matching responds...() query says the delegate has it.
class PGApiDelegate {
public:
    virtual ~PGApiDelegate() = default;

    virtual void onReq(const std::shared_ptr<BaseReq>& req) { (void)req; }
    virtual void onResp(const std::shared_ptr<BaseResp>& resp) { (void)resp; }

    // Whether this delegate implements onReq / onResp (false unless overridden).
    virtual bool respondsToOnReq() const { return false; }
    virtual bool respondsToOnResp() const { return false; }
};

class PGApi {
public:
    PGApi() = delete;

    // Registers the application's Pigeon id ("pg" and 16 hexadecimal digits).
    // A missing or empty id answers false and changes nothing; otherwise the
    // id is kept (replacing an earlier one) and the answer is true.
    static bool registerApp(const std::optional<std::string>& appid);

    // Whether the Pigeon app is there for the registered id: the device can
    // open "pigeon://app/<id>/". False before registration.
    static bool isPGAppInstalled();
    // Whether an installed Pigeon app takes API requests ("pigeonapp://").
    static bool isPGAppSupportApi();

    // Reads a URL with which the Pigeon app returned to the application and
    // hands what it carries to the delegate. False when the URL is not
    // Pigeon's, and always for a missing URL or delegate. The readers of the
    // returning URLs are not part of this build yet, so no URL is taken.
    static bool handleOpenURL(const std::shared_ptr<const platform::URL>& url,
                              const std::shared_ptr<PGApiDelegate>& delegate);

private:
    // Registration also starts the SDK's statistics client with the id; that
    // client is not part of this build yet, so this does nothing.
    static void startStatistics(const std::string& appid);
};
