/*
 * Turns reachability flags into a status and reports it both to the manager's status block and as
 * a notification. startMonitoring() schedules the target on the main run loop; a change then
 * passes through RLReachabilityStatusFromFlags() to statusChanged(), which stores the status and
 * calls the block, and postChange() follows. Unless the manager was made for a host name, a
 * background read of the flags supplies a first status. The counter monitoring_ ties that read to
 * the start that asked for it.
 */
#include "http/RLNetworkReachabilityManager.h"

#include <netinet/in.h>

#include "http/RLLocalization.h"
#include "platform/core/Value.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"

namespace relay {

namespace {

using platform::ReachabilityFlags;

// The status travels as a 64-bit integer and the sender is null, so observers must take the status
// from the dictionary.
void postChange(RLNetworkReachabilityStatus status) {
    platform::NotificationCenter::defaultCenter()->post(
        RLNetworkingReachabilityDidChangeNotification, nullptr,
        platform::Value::dictionary({{RLNetworkingReachabilityNotificationStatusItem, platform::Value(int64_t(status))}}));
}

std::string stringFromStatus(RLNetworkReachabilityStatus status) {
    switch (status) {
        case RLNetworkReachabilityStatus::NotReachable:
            return RLLocalizedString("Not Reachable", "Not Reachable");
        case RLNetworkReachabilityStatus::ReachableViaWWAN:
            return RLLocalizedString("Reachable via WWAN", "Reachable via WWAN");
        case RLNetworkReachabilityStatus::ReachableViaWiFi:
            return RLLocalizedString("Reachable via WiFi", "Reachable via WiFi");
        // Leaves the switch for the shared return below, which also serves a value outside the
        // enumeration.
        case RLNetworkReachabilityStatus::Unknown:
            break;
    }
    return RLLocalizedString("Unknown", "Unknown");
}

}  // namespace

// A required connection counts as reachable only if it can come up without the user. Reachable +
// ConnectionRequired + ConnectionOnTraffic gives ReachableViaWiFi; adding InterventionRequired
// gives NotReachable. WiFi stands for every reachable network that is not flagged WWAN.
RLNetworkReachabilityStatus RLReachabilityStatusFromFlags(ReachabilityFlags flags) {
    const bool reachable = flags & platform::kReachabilityFlagsReachable;
    const bool needsConnection = flags & platform::kReachabilityFlagsConnectionRequired;
    const bool canConnectAutomatically =
        flags & (platform::kReachabilityFlagsConnectionOnTraffic | platform::kReachabilityFlagsConnectionOnDemand);
    const bool canConnectWithoutUser =
        canConnectAutomatically && !(flags & platform::kReachabilityFlagsInterventionRequired);
    const bool networkReachable = reachable && (!needsConnection || canConnectWithoutUser);
    if (!networkReachable) return RLNetworkReachabilityStatus::NotReachable;
    if (flags & platform::kReachabilityFlagsIsWWAN) return RLNetworkReachabilityStatus::ReachableViaWWAN;
    return RLNetworkReachabilityStatus::ReachableViaWiFi;
}

std::shared_ptr<RLNetworkReachabilityManager> RLNetworkReachabilityManager::sharedManager() {
    // Built once, on first use, and never deleted, so it stays usable while other static objects
    // are destroyed at exit.
    static const auto& shared = *new std::shared_ptr<RLNetworkReachabilityManager>([] {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        return managerForAddress(reinterpret_cast<const sockaddr*>(&address));
    }());
    return shared;
}

std::shared_ptr<RLNetworkReachabilityManager> RLNetworkReachabilityManager::managerForDomain(const std::string& domain) {
    auto manager = std::make_shared<RLNetworkReachabilityManager>(platform::Reachability::createWithName(domain));
    // Must be set before startMonitoring(), which skips the first flags read for a name.
    manager->association_ = RLNetworkReachabilityAssociation::ForName;
    return manager;
}

std::shared_ptr<RLNetworkReachabilityManager> RLNetworkReachabilityManager::managerForAddress(const sockaddr* address) {
    auto manager = std::make_shared<RLNetworkReachabilityManager>(platform::Reachability::createWithAddress(address));
    manager->association_ = RLNetworkReachabilityAssociation::ForAddress;
    return manager;
}

RLNetworkReachabilityManager::RLNetworkReachabilityManager(std::shared_ptr<platform::Reachability> reachability)
    : reachability_(std::move(reachability)) {}

RLNetworkReachabilityManager::~RLNetworkReachabilityManager() { stopMonitoring(); }

void RLNetworkReachabilityManager::statusChanged(RLNetworkReachabilityStatus status) {
    status_ = status;
    StatusBlock block;
    {
        // The lock covers only the copy; the block runs after its release, so it may install
        // another block without waiting on mutex_.
        std::lock_guard lock(mutex_);
        block = statusBlock_;
    }
    if (block) block(status);
}

void RLNetworkReachabilityManager::startMonitoring() {
    // Drops an earlier schedule and advances monitoring_, so the value loaded below belongs to
    // this start alone.
    stopMonitoring();
    if (!reachability_) return;

    // Needs a manager owned by a shared_ptr; otherwise this is empty and no status reaches
    // statusChanged(). Being weak, it keeps the target's callback from holding its own manager
    // alive.
    std::weak_ptr<RLNetworkReachabilityManager> weak = weak_from_this();
    auto handler = std::make_shared<const std::function<void(RLNetworkReachabilityStatus)>>(
        [weak](RLNetworkReachabilityStatus status) {
            if (auto self = weak.lock()) self->statusChanged(status);
        });
    // Runs on the main thread, where the target is scheduled.
    reachability_->setCallback([handler](platform::Reachability&, ReachabilityFlags flags) {
        const auto status = RLReachabilityStatusFromFlags(flags);
        (*handler)(status);
        // Queued, so observers hear of the change after the status block has returned.
        platform::DispatchQueue::main()->async([status] { postChange(status); });
    });
    reachability_->scheduleWithRunLoop(platform::RunLoop::main(), platform::kRunLoopCommonModes);

    // A host name's flags mean little before the name was looked up; its
    // first status comes with the target's first change.
    if (association_ == RLNetworkReachabilityAssociation::ForName) return;
    auto target = reachability_;
    const uint64_t monitoring = monitoring_.load();
    auto background = platform::DispatchQueue::global(platform::DispatchQueuePriority::Background);
    background->async([target, handler, weak, monitoring] {
        const auto flags = target->getFlags();
        // Unreadable flags give no first status; the next one comes with a change of the target.
        if (!flags) return;
        const auto status = RLReachabilityStatusFromFlags(*flags);
        platform::DispatchQueue::main()->async([handler, weak, monitoring, status] {
            // A manager that went away meanwhile, or stopped (and maybe
            // started again, which reads anew), reports nothing, as its
            // target tells nothing once unscheduled.
            auto self = weak.lock();
            // If this start loaded 5 and a stop has since made it 6, the result is dropped.
            if (!self || self->monitoring_.load() != monitoring) return;
            (*handler)(status);
            postChange(status);
        });
    });
}

void RLNetworkReachabilityManager::stopMonitoring() {
    if (!reachability_) return;
    // Invalidates a first read still under way, which unscheduling the target cannot call back.
    ++monitoring_;
    reachability_->unscheduleFromRunLoop(platform::RunLoop::main(), platform::kRunLoopCommonModes);
}

void RLNetworkReachabilityManager::setReachabilityStatusChangeBlock(StatusBlock block) {
    std::lock_guard lock(mutex_);
    statusBlock_ = std::move(block);
}

std::string RLNetworkReachabilityManager::localizedNetworkReachabilityStatusString() const {
    return stringFromStatus(networkReachabilityStatus());
}

}  // namespace relay
