#include "HeronOpenApi_IOS/HeronApiInterface.h"

#include <atomic>

#include "platform/core/Log.h"

namespace otter {

namespace {

std::atomic<bool> refusalLogged{false};

}  // namespace

bool HeronApiInterface::canOpenURL(const std::shared_ptr<const platform::URL>& url,
                                   const std::shared_ptr<HeronApiInterfaceDelegate>& delegate) {
    (void)url, (void)delegate;
    return false;
}

bool HeronApiInterface::handleOpenURL(const std::shared_ptr<const platform::URL>& url,
                                      const std::shared_ptr<HeronApiInterfaceDelegate>& delegate) {
    (void)url, (void)delegate;
    return false;
}

int32_t HeronApiInterface::sendRespMessageToHeronApp(const std::shared_ptr<HeronApiResp>& resp) {
    if (resp && !refusalLogged.exchange(true)) platform::log("HeronApiInterface: V1 answers are not available");
    return -1;
}

}  // namespace otter
