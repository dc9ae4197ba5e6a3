/*
 * Wraps platform reachability targets and turns their flags into three statuses: not reachable,
 * cellular or Wi-Fi. The factories go through makeWatcher, which gives an object the key that
 * later selects its flag rules and decides equality. startNotifier installs a weak callback on the
 * target; a change arrives in reachabilityChanged, which for the shared watcher also stores the
 * new status before it posts. networkStatus() creates that shared watcher on first use and
 * afterwards answers from the stored status, while the instance queries read the target's flags
 * afresh.
 */
#include "HeronOpenApi_IOS/Common/API/HROSDKReachability.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/core/Log.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"

namespace otter {

namespace {

// The shared internet-connection watcher and the status it keeps current;
// both live for the whole process.
struct SharedWatcher {
    // Compared by pointer in reachabilityChanged, so a second object made by
    // reachabilityForInternetConnection() has the same key but is not the shared one.
    std::shared_ptr<HROSDKReachability> watcher;
    std::atomic<HROSDKNetworkStatus> status{kHROSDKNotReachable};
};

SharedWatcher& sharedWatcher() {
    static auto& shared = *new SharedWatcher;
    return shared;
}

// Gives nullptr for a missing target, which lets the factories pass on the platform's refusal.
std::shared_ptr<HROSDKReachability> makeWatcher(std::shared_ptr<platform::Reachability> target, std::string key) {
    if (!target) return nullptr;
    auto watcher = std::make_shared<HROSDKReachability>(std::move(target));
    watcher->key = std::move(key);
    return watcher;
}

std::shared_ptr<HROSDKReachability> watcherForAddress(in_addr_t address, std::string key) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_addr.s_addr = address;
    return makeWatcher(platform::Reachability::createWithAddress(reinterpret_cast<const sockaddr*>(&socketAddress),
                                                                 sizeof socketAddress),
                       std::move(key));
}

}  // namespace

HROSDKReachability::HROSDKReachability(std::shared_ptr<platform::Reachability> reachabilityRef)
    : reachabilityRef_(std::move(reachabilityRef)) {}

HROSDKReachability::~HROSDKReachability() {
    stopNotifier();
    // The callback holds this object only weakly; dropping it keeps a
    // target that someone else still holds from calling into nothing.
    if (reachabilityRef_) reachabilityRef_->setCallback(nullptr);
}

std::shared_ptr<HROSDKReachability> HROSDKReachability::reachabilityWithHostName(const std::string& hostName) {
    return makeWatcher(platform::Reachability::createWithName(hostName), hostName);
}

std::shared_ptr<HROSDKReachability> HROSDKReachability::reachabilityWithAddress(const sockaddr_in* hostAddress) {
    if (!hostAddress) return nullptr;
    return makeWatcher(platform::Reachability::createWithAddress(reinterpret_cast<const sockaddr*>(hostAddress),
                                                                 sizeof *hostAddress),
                       makeAddressKey(hostAddress->sin_addr.s_addr));
}

std::string HROSDKReachability::makeAddressKey(in_addr_t addr) {
    // The bytes as they lie in memory are the address in network order.
    uint8_t bytes[4];
    std::memcpy(bytes, &addr, sizeof bytes);
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

std::shared_ptr<HROSDKReachability> HROSDKReachability::reachabilityForInternetConnection() {
    return watcherForAddress(htonl(INADDR_ANY), kHROSDKInternetConnection);
}

std::shared_ptr<HROSDKReachability> HROSDKReachability::reachabilityForLocalWiFi() {
    // 169.254.0.0, the link-local network.
    return watcherForAddress(htonl(0xA9FE0000u), kHROSDKLocalWiFiConnection);
}

HROSDKNetworkStatus HROSDKReachability::networkStatus() {
    SharedWatcher& shared = sharedWatcher();
    // A failed creation leaves the pointer null, so the next call tries again.
    if (!shared.watcher) {
        shared.watcher = reachabilityForInternetConnection();
        if (!shared.watcher) return kHROSDKNotReachable;
        // The notifier starts before the first read, so a change that falls after the read still
        // arrives as a callback and corrects the status.
        shared.watcher->startNotifier();
        shared.status = shared.watcher->currentReachabilityStatus();
    }
    return shared.status;
}

bool HROSDKReachability::startNotifier() {
    if (!reachabilityRef_) return false;
    // The target keeps the callback and this object keeps the target, so a strong pointer here
    // would form a cycle. An object not owned by a shared_ptr gets an empty weak pointer, and its
    // callback does nothing.
    std::weak_ptr<HROSDKReachability> weakSelf = weak_from_this();
    const bool installed = reachabilityRef_->setCallback([weakSelf](platform::Reachability&, platform::ReachabilityFlags flags) {
        if (auto self = weakSelf.lock()) self->reachabilityChanged(flags);
    });
    if (!installed) return false;
    return reachabilityRef_->scheduleWithRunLoop(platform::RunLoop::current(), platform::kRunLoopDefaultMode);
}

// The run loop is looked up anew here, so this has to run on the thread that called startNotifier.
void HROSDKReachability::stopNotifier() {
    if (reachabilityRef_) reachabilityRef_->unscheduleFromRunLoop(platform::RunLoop::current(), platform::kRunLoopDefaultMode);
}

void HROSDKReachability::reachabilityChanged(platform::ReachabilityFlags flags) {
    // Keeps the object alive through the post, since an observer may drop its last outside
    // reference.
    auto self = shared_from_this();
    SharedWatcher& shared = sharedWatcher();
    if (shared.watcher == self) {
        // Stored before the post, so an observer that calls networkStatus() gets the new value.
        shared.status = networkStatusForFlags(flags);
        platform::NotificationCenter::defaultCenter()->post(kHROSDKPublicReachabilityChangedNotification, self);
    } else {
        platform::NotificationCenter::defaultCenter()->post(kHROSDKReachabilityChangedNotification, self);
    }
}

std::optional<platform::ReachabilityFlags> HROSDKReachability::flags(const char* query) const {
    if (!reachabilityRef_) {
        platform::logFormat("%s called with NULL reachabilityRef", query);
        return std::nullopt;
    }
    return reachabilityRef_->getFlags();
}

// The order of the tests matters: cellular is settled before the transient tests, so WWAN with
// transient and connection-required still gives 1. Reachable alone leaves `rest` at 0 and gives 2;
// reachable with transient and connection-required gives 0; reachable with transient alone gives
// 2.
HROSDKNetworkStatus HROSDKReachability::networkStatusForFlags(platform::ReachabilityFlags flags) const {
    using namespace platform;
    if (!(flags & kReachabilityFlagsReachable)) return kHROSDKNotReachable;
    if (key == kHROSDKLocalWiFiConnection)
        return (flags & kReachabilityFlagsIsDirect) ? kHROSDKReachableViaWiFi : kHROSDKNotReachable;
    if (flags & kReachabilityFlagsIsWWAN) return kHROSDKReachableViaWWAN;
    const ReachabilityFlags rest =
        flags & ~(kReachabilityFlagsReachable | kReachabilityFlagsIsLocalAddress | kReachabilityFlagsIsDirect);
    // A transient link that needs a connection first, and nothing else.
    if (rest == (kReachabilityFlagsTransientConnection | kReachabilityFlagsConnectionRequired))
        return kHROSDKNotReachable;
    // A transient link gets this far when it needs no connection, or when further flags such as
    // on-demand are set too.
    if (flags & kReachabilityFlagsTransientConnection) return kHROSDKReachableViaWiFi;
    if (rest == 0) return kHROSDKReachableViaWiFi;
    return (flags & kReachabilityFlagsConnectionRequired) ? kHROSDKReachableViaWiFi : kHROSDKNotReachable;
}

HROSDKNetworkStatus HROSDKReachability::currentReachabilityStatus() const {
    auto current = flags("currentReachabilityStatus");
    return current ? networkStatusForFlags(*current) : kHROSDKNotReachable;
}

bool HROSDKReachability::isReachable() const {
    auto current = flags("isReachable");
    return current && networkStatusForFlags(*current) != kHROSDKNotReachable;
}

bool HROSDKReachability::isReachableViaWWAN() const {
    auto current = flags("isReachableViaWWAN");
    return current && networkStatusForFlags(*current) == kHROSDKReachableViaWWAN;
}

bool HROSDKReachability::isReachableViaWiFi() const {
    auto current = flags("isReachableViaWiFi");
    return current && networkStatusForFlags(*current) == kHROSDKReachableViaWiFi;
}

// Tests the raw bit without looking at the reachable flag, so it can be true while isReachable()
// is false.
bool HROSDKReachability::isConnectionRequired() const {
    auto current = flags("isConnectionRequired");
    return current && (*current & platform::kReachabilityFlagsConnectionRequired);
}

bool HROSDKReachability::connectionRequired() const { return isConnectionRequired(); }

bool HROSDKReachability::isConnectionOnDemand() const {
    using namespace platform;
    auto current = flags("isConnectionIsOnDemand");
    return current && (*current & kReachabilityFlagsConnectionRequired) &&
           (*current & (kReachabilityFlagsConnectionOnTraffic | kReachabilityFlagsConnectionOnDemand));
}

bool HROSDKReachability::isInterventionRequired() const {
    using namespace platform;
    auto current = flags("isInterventionRequired");
    return current && (*current & kReachabilityFlagsConnectionRequired) &&
           (*current & kReachabilityFlagsInterventionRequired);
}

platform::ReachabilityFlags HROSDKReachability::reachabilityFlags() const {
    return flags("reachabilityFlags").value_or(0);
}

bool HROSDKReachability::isEqual(const HROSDKReachability& other) const { return key == other.key; }

}  // namespace otter
