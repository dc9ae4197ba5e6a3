/*
 * Turns the platform's reachability flags into a NetworkStatus, on request or after a change. The
 * factories pass their platform target through wrap, so an object they return holds one.
 * currentReachabilityStatus reads the flags anew on each call and picks one of two readings by
 * _alwaysReturnLocalWiFiStatus, which only reachabilityForLocalWiFi sets. startNotifier ties the
 * target to the calling thread's run loop; its notification carries the object and no status, so
 * an observer asks the object for the current one.
 */
#include "app/Reachability.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/core/Log.h"
#include "platform/threads/NotificationCenter.h"

namespace tovaran {

using platform::ReachabilityFlags;

namespace {

// Each flag has a fixed place, shown as its letter or as "-". Reachable together with IsDirect,
// for example, prints "-R ------d".
void printReachabilityFlags(ReachabilityFlags flags, const char* comment) {
    platform::logFormat("Reachability Flag Status: %c%c %c%c%c%c%c%c%c %s\n",
                        (flags & platform::kReachabilityFlagsIsWWAN) ? 'W' : '-',
                        (flags & platform::kReachabilityFlagsReachable) ? 'R' : '-',
                        (flags & platform::kReachabilityFlagsTransientConnection) ? 't' : '-',
                        (flags & platform::kReachabilityFlagsConnectionRequired) ? 'c' : '-',
                        (flags & platform::kReachabilityFlagsConnectionOnTraffic) ? 'C' : '-',
                        (flags & platform::kReachabilityFlagsInterventionRequired) ? 'i' : '-',
                        (flags & platform::kReachabilityFlagsConnectionOnDemand) ? 'D' : '-',
                        (flags & platform::kReachabilityFlagsIsLocalAddress) ? 'l' : '-',
                        (flags & platform::kReachabilityFlagsIsDirect) ? 'd' : '-', comment);
}

std::shared_ptr<Reachability> wrap(std::shared_ptr<platform::Reachability> ref) {
    // No object is made around a null target, because startNotifier, connectionRequired and
    // currentReachabilityStatus use the target without checking it.
    if (!ref) return nullptr;
    return std::make_shared<Reachability>(Reachability::Private(), std::move(ref));
}

}  // namespace

Reachability::Reachability(Private, std::shared_ptr<platform::Reachability> reachabilityRef)
    : _reachabilityRef(std::move(reachabilityRef)) {}

Reachability::~Reachability() {
    // The target is shared and may outlive this object, so it is taken off the run loop and then
    // loses its callback.
    stopNotifier();
    if (_reachabilityRef) _reachabilityRef->setCallback(nullptr);
}

std::shared_ptr<Reachability> Reachability::reachabilityWithHostName(const std::string& hostName) {
    return wrap(platform::Reachability::createWithName(hostName));
}

std::shared_ptr<Reachability> Reachability::reachabilityWithAddress(const sockaddr* hostAddress) {
    return wrap(platform::Reachability::createWithAddress(hostAddress));
}

std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection() {
    sockaddr_in zeroAddress;
    // Clears the port and padding as well as the address, which would otherwise hold leftover
    // stack bytes.
    std::memset(&zeroAddress, 0, sizeof zeroAddress);
    zeroAddress.sin_family = AF_INET;
    return reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&zeroAddress));
}

std::shared_ptr<Reachability> Reachability::reachabilityForLocalWiFi() {
    sockaddr_in localWifiAddress;
    std::memset(&localWifiAddress, 0, sizeof localWifiAddress);
    localWifiAddress.sin_family = AF_INET;
    // 169.254.0.0, the link-local network.
    localWifiAddress.sin_addr.s_addr = htonl(0xA9FE0000u);
    auto reachability = reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&localWifiAddress));
    if (reachability) reachability->_alwaysReturnLocalWiFiStatus = true;
    return reachability;
}

bool Reachability::startNotifier() {
    std::weak_ptr<Reachability> weakSelf = weak_from_this();
    // The callback captures a weak pointer: this object owns the target, so a strong one held by
    // the target's callback would keep both alive for good. The lock keeps the object alive while
    // the notification is posted.
    bool ok = _reachabilityRef->setCallback([weakSelf](platform::Reachability&, ReachabilityFlags) {
        if (auto self = weakSelf.lock())
            platform::NotificationCenter::defaultCenter()->post(kNetworkReachabilityChangedNotification, self);
    });
    if (!ok) return false;
    auto runLoop = platform::RunLoop::current();
    if (!_reachabilityRef->scheduleWithRunLoop(runLoop, platform::kRunLoopDefaultMode)) return false;
    // Recorded only once scheduling has succeeded, so stopNotifier never unschedules a target that
    // wasn't put on a run loop.
    notifierRunLoop_ = runLoop;
    return true;
}

void Reachability::stopNotifier() {
    if (!_reachabilityRef) return;
    // A run loop that is already gone needs no unscheduling. The reset below makes a second call
    // do nothing.
    if (auto runLoop = notifierRunLoop_.lock())
        _reachabilityRef->unscheduleFromRunLoop(runLoop, platform::kRunLoopDefaultMode);
    notifierRunLoop_.reset();
}

NetworkStatus Reachability::localWiFiStatusForFlags(ReachabilityFlags flags) {
    printReachabilityFlags(flags, "localWiFiStatusForFlags");
    // Reachable alone isn't enough: without IsDirect the link-local network counts as not
    // reachable.
    if ((flags & platform::kReachabilityFlagsReachable) && (flags & platform::kReachabilityFlagsIsDirect))
        return ReachableViaWiFi;
    return NotReachable;
}

NetworkStatus Reachability::networkStatusForFlags(ReachabilityFlags flags) {
    printReachabilityFlags(flags, "networkStatusForFlags");
    // The target host is not reachable.
    if (!(flags & platform::kReachabilityFlagsReachable)) return NotReachable;

    // The tests below run in order and a later one overwrites an earlier one. Reachable with
    // ConnectionRequired alone stays NotReachable; adding ConnectionOnDemand makes it
    // ReachableViaWiFi; adding InterventionRequired to that makes it NotReachable again. IsWWAN
    // comes last, so it wins over all of these.
    NetworkStatus status = NotReachable;
    // Reachable without setting up a connection: assume Wi-Fi.
    if (!(flags & platform::kReachabilityFlagsConnectionRequired)) status = ReachableViaWiFi;
    // The connection comes up on demand or on traffic, without the user's help.
    if ((flags & (platform::kReachabilityFlagsConnectionOnDemand | platform::kReachabilityFlagsConnectionOnTraffic)) &&
        !(flags & platform::kReachabilityFlagsInterventionRequired))
        status = ReachableViaWiFi;
    // Over the cellular network.
    if (flags & platform::kReachabilityFlagsIsWWAN) status = ReachableViaWWAN;
    return status;
}

bool Reachability::connectionRequired() {
    auto flags = _reachabilityRef->getFlags();
    return flags && (*flags & platform::kReachabilityFlagsConnectionRequired);
}

NetworkStatus Reachability::currentReachabilityStatus() {
    auto flags = _reachabilityRef->getFlags();
    // Flags that can't be read count as not reachable, and nothing is logged for them.
    if (!flags) return NotReachable;
    return _alwaysReturnLocalWiFiStatus ? localWiFiStatusForFlags(*flags) : networkStatusForFlags(*flags);
}

}  // namespace tovaran
