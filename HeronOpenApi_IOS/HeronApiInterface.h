// HeronApiInterface: the entry points of the older ("V1") app-to-app message
// exchange with the Otter and OtterZone apps, through which those apps send
// this app a request and this app answers it.
//
// The V1 messages themselves (their records, their packing on the general
// pasteboard and their URL grammar) are not part of this build: no URL is a
// V1 message yet, and no answer can be sent.
//
// Class-level operations only; main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/core/URL.h"

namespace otter {

// A V1 request of the Otter or OtterZone app, and this app's answer to it.
class HeronApiReq;
class HeronApiResp;

// What the V1 interface tells the app. Both methods are optional: the
// interface calls one only when its responds...() query answers true.
class HeronApiInterfaceDelegate {
public:
    virtual ~HeronApiInterfaceDelegate() = default;

    // A request arrived; true when the delegate took it.
    virtual bool onHeronReq(const std::shared_ptr<HeronApiReq>& req) {
        (void)req;
        return true;
    }
    virtual void onHeronResp(const std::shared_ptr<HeronApiResp>& resp) { (void)resp; }

    virtual bool respondsToOnHeronReq() const { return false; }
    virtual bool respondsToOnHeronResp() const { return false; }
};

class HeronApiInterface {
public:
    HeronApiInterface() = delete;

    // Whether the URL is a V1 message for this app; no V1 message is read
    // yet: false.
    static bool canOpenURL(const std::shared_ptr<const platform::URL>& url,
                           const std::shared_ptr<HeronApiInterfaceDelegate>& delegate);
    // Reads a V1 message and hands it to the delegate; no V1 message is read
    // yet: false.
    static bool handleOpenURL(const std::shared_ptr<const platform::URL>& url,
                              const std::shared_ptr<HeronApiInterfaceDelegate>& delegate);
    // Sends an answer to the OtterZone app; answers cannot be sent yet: -1
    // (not sent), and the first refusal is logged.
    static int32_t sendRespMessageToHeronApp(const std::shared_ptr<HeronApiResp>& resp);
};

}  // namespace otter
