/*
 * Wraps one platform reachability target and answers status queries by reading its flags afresh
 * and mapping them. The factories pick the target and, for local Wi-Fi, a stricter mapping.
 * startNotifier installs a callback and then schedules the target on the calling thread's run
 * loop; changes pass through ReachabilityCallback, which posts a notification if the object still
 * lives. mutex_ guards only the remembered run loop, which stopNotifier needs to undo the
 * scheduling.
 */
#include "FinchSDK/FNSDKReachability/FNSDKReachability.h"

#include <utility>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCException.h"
#include "platform/threads/NotificationCenter.h"

namespace finch {

using platform::ReachabilityFlags;

namespace {

// The context the change callback is installed with.
using CallbackInfo = std::weak_ptr<FNSDKReachability>;

// Never returns, so callers may go on to use the pointer they have just tested.
[[noreturn]] void inconsistency(const char* reason) {
    throw FNSDKJCException(FNSDKJCException::Name::InternalInconsistency, reason);
}

// The object has to be owned by a shared_ptr, because startNotifier takes weak_from_this(). A null
// target becomes a null result here, which spares most factories a check.
std::shared_ptr<FNSDKReachability> wrap(std::shared_ptr<platform::Reachability> ref) {
    if (!ref) return nullptr;
    return std::make_shared<FNSDKReachability>(FNSDKReachability::Private(), std::move(ref));
}

// True when at least one of the given bits is set, not necessarily all; networkStatusForFlags
// relies on this when it passes two bits joined with |.
bool has(ReachabilityFlags flags, ReachabilityFlags bit) { return (flags & bit) != 0; }

}  // namespace

std::shared_ptr<FNSDKReachability> FNSDKReachability::reachabilityWithHostName(const std::string& hostName) {
    return wrap(platform::Reachability::createWithName(hostName));
}

std::shared_ptr<FNSDKReachability> FNSDKReachability::reachabilityWithAddress(const sockaddr* hostAddress) {
    return wrap(platform::Reachability::createWithAddress(hostAddress));
}

std::shared_ptr<FNSDKReachability> FNSDKReachability::reachabilityForInternetConnection() {
    return wrap(platform::Reachability::createWithAddress("0.0.0.0"));
}

std::shared_ptr<FNSDKReachability> FNSDKReachability::reachabilityForLocalWiFi() {
    auto reachability = wrap(platform::Reachability::createWithAddress("169.254.0.0"));
    // Set before the object is handed out, so no query can see the ordinary mapping.
    if (reachability) reachability->alwaysReturnLocalWiFiStatus_ = true;
    return reachability;
}

FNSDKReachability::FNSDKReachability(Private, std::shared_ptr<platform::Reachability> reachabilityRef)
    : reachabilityRef_(std::move(reachabilityRef)) {}

FNSDKReachability::~FNSDKReachability() {
    stopNotifier();
    // The target is shared and may outlive this object, so the callback is removed as well. Weak
    // references no longer lock once destruction has begun, so a callback arriving meanwhile posts
    // nothing.
    if (reachabilityRef_) reachabilityRef_->setCallback(nullptr);
}

// The new flags are not passed on; an observer receives the object and asks it for the current
// status.
void FNSDKReachability::ReachabilityCallback(platform::Reachability&, ReachabilityFlags, const std::any& info) {
    if (!info.has_value()) inconsistency("info was NULL in ReachabilityCallback");
    const CallbackInfo* object = std::any_cast<CallbackInfo>(&info);
    if (!object) inconsistency("info was wrong class in ReachabilityCallback");
    if (auto self = object->lock())
        platform::NotificationCenter::defaultCenter()->post(kFNSDKNetworkStatusNetworkReachabilityChangedNotification,
                                                            self);
}

bool FNSDKReachability::startNotifier() {
    if (!reachabilityRef_) return false;
    // Held weakly because a strong reference would close a cycle from object to target to callback
    // and back, and the destructor would never run. The any must hold exactly CallbackInfo, since
    // any_cast in ReachabilityCallback accepts no other type, not even a shared_ptr to the same
    // object.
    std::any info = CallbackInfo(weak_from_this());
    const bool installed = reachabilityRef_->setCallback(
        [info = std::move(info)](platform::Reachability& target, ReachabilityFlags flags) {
            ReachabilityCallback(target, flags, info);
        });
    if (!installed) return false;
    auto runLoop = platform::RunLoop::current();
    if (!reachabilityRef_->scheduleWithRunLoop(runLoop, platform::kRunLoopDefaultMode)) return false;
    std::lock_guard lock(mutex_);
    // Recorded only after scheduling succeeded, so stopNotifier undoes only what took effect.
    notifierRunLoop_ = runLoop;
    return true;
}

void FNSDKReachability::stopNotifier() {
    if (!reachabilityRef_) return;
    std::shared_ptr<platform::RunLoop> runLoop;
    {
        std::lock_guard lock(mutex_);
        // Emptying the field makes a repeated stop, or the destructor after an explicit stop, do
        // nothing. The lock is released before the platform is called.
        runLoop = std::exchange(notifierRunLoop_, {}).lock();
    }
    // Off the run loop it was started on, whichever thread stops it.
    if (runLoop) reachabilityRef_->unscheduleFromRunLoop(runLoop, platform::kRunLoopDefaultMode);
}

FNSDKNetworkStatus FNSDKReachability::localWiFiStatusForFlags(ReachabilityFlags flags) const {
    // Reachable alone is not enough: without the direct bit the address is reached through a
    // gateway, not on the local network.
    if (has(flags, platform::kReachabilityFlagsReachable) && has(flags, platform::kReachabilityFlagsIsDirect))
        return FNSDKNetworkStatus::ReachableViaWiFi;
    return FNSDKNetworkStatus::NotReachable;
}

FNSDKNetworkStatus FNSDKReachability::networkStatusForFlags(ReachabilityFlags flags) const {
    // The target cannot be reached at all.
    if (!has(flags, platform::kReachabilityFlagsReachable)) return FNSDKNetworkStatus::NotReachable;

    // Later tests override earlier ones, so their order matters. Reachable with ConnectionRequired
    // and ConnectionOnTraffic gives Wi-Fi; adding InterventionRequired turns that into
    // NotReachable; adding IsWWAN on top gives WWAN, even though a connection is still required.
    FNSDKNetworkStatus status = FNSDKNetworkStatus::NotReachable;
    // Reachable without setting up a connection: taken as Wi-Fi.
    if (!has(flags, platform::kReachabilityFlagsConnectionRequired)) status = FNSDKNetworkStatus::ReachableViaWiFi;
    // The connection comes up on demand or on traffic, without the user's help.
    if (has(flags, platform::kReachabilityFlagsConnectionOnDemand | platform::kReachabilityFlagsConnectionOnTraffic) &&
        !has(flags, platform::kReachabilityFlagsInterventionRequired))
        status = FNSDKNetworkStatus::ReachableViaWiFi;
    // Over the cellular network.
    if (has(flags, platform::kReachabilityFlagsIsWWAN)) status = FNSDKNetworkStatus::ReachableViaWWAN;
    return status;
}

bool FNSDKReachability::connectionRequired() const {
    if (!reachabilityRef_) inconsistency("connectionRequired called with NULL reachabilityRef");
    auto flags = reachabilityRef_->getFlags();
    return flags && has(*flags, platform::kReachabilityFlagsConnectionRequired);
}

FNSDKNetworkStatus FNSDKReachability::currentReachabilityStatus() const {
    if (!reachabilityRef_) inconsistency("currentNetworkStatus called with NULL reachabilityRef");
    auto flags = reachabilityRef_->getFlags();
    if (!flags) return FNSDKNetworkStatus::NotReachable;
    // The same flags can give different answers: reachable, not direct and no connection required
    // is NotReachable for the local Wi-Fi object, but ReachableViaWiFi for the others.
    return alwaysReturnLocalWiFiStatus_ ? localWiFiStatusForFlags(*flags) : networkStatusForFlags(*flags);
}

}  // namespace finch
