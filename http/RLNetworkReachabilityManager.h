// Network reachability: whether the device can reach a host name or an
// address, and over which kind of link.
//
// A manager owns one platform reachability target and turns its flag word
// into a four-valued status (RLReachabilityStatusFromFlags). While it is
// monitoring, the target is scheduled on the main run loop in the common
// modes; every change of the flags stores the new status, then calls the
// status block, then posts RLNetworkingReachabilityDidChangeNotification
// (no sender; the status as a number under
// RLNetworkingReachabilityNotificationStatusItem) asynchronously on the main
// queue.
//
// A manager made for an address learns its first status right after
// startMonitoring (the flags are read on a background queue and handed to the
// main queue; a stop before they arrive drops them); one made for a host name
// waits for the target's first change. Until then, and for a manager never
// started, the status is Unknown.
//
// Threads: status changes, the block and the notification all happen on the
// main thread. The status may be read from any thread. The change handler
// holds the manager weakly, so a manager that went away is not called back;
// managers are made as std::shared_ptr (the factories do so), as a manager
// not owned by one has nobody to call back.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/Reachability.h"

namespace relay {

enum class RLNetworkReachabilityStatus : int64_t {
    Unknown = -1,
    NotReachable = 0,
    ReachableViaWWAN = 1,
    ReachableViaWiFi = 2,
};

// What the target was made for. A manager made with the constructor alone
// has none (0).
enum class RLNetworkReachabilityAssociation : uint64_t {
    ForAddress = 1,
    ForAddressPair = 2,
    ForName = 3,
};

// Posted on the main queue after every status change.
inline constexpr const char* RLNetworkingReachabilityDidChangeNotification =
    "org.relaykit.networking.reachability.change";
// The notification's detail: the new status as a number.
inline constexpr const char* RLNetworkingReachabilityNotificationStatusItem =
    "RelayKitReachabilityNotificationStatusItem";

// The status for the platform's flag word: reachable (0x2) and either no
// connection required (0x4) or one that comes up by itself (0x8 or 0x20)
// without the user (0x10) is reachable, via WWAN when 0x40000 is set, else
// via Wi-Fi; anything else is not reachable.
RLNetworkReachabilityStatus RLReachabilityStatusFromFlags(platform::ReachabilityFlags flags);

class RLNetworkReachabilityManager : public std::enable_shared_from_this<RLNetworkReachabilityManager> {
public:
    using StatusBlock = std::function<void(RLNetworkReachabilityStatus status)>;

    // The process's manager, for the IPv4 address 0.0.0.0 (the device's
    // network as a whole); made once, thread-safely, and never destroyed.
    static std::shared_ptr<RLNetworkReachabilityManager> sharedManager();
    // A manager for the host name (association ForName).
    static std::shared_ptr<RLNetworkReachabilityManager> managerForDomain(const std::string& domain);
    // A manager for the socket address (association ForAddress); the length
    // comes from the address's family.
    static std::shared_ptr<RLNetworkReachabilityManager> managerForAddress(const sockaddr* address);

    // Takes over the target (nullptr: a manager that never reports).
    explicit RLNetworkReachabilityManager(std::shared_ptr<platform::Reachability> reachability);
    // Stops monitoring, then lets the target go.
    ~RLNetworkReachabilityManager();
    RLNetworkReachabilityManager(const RLNetworkReachabilityManager&) = delete;
    RLNetworkReachabilityManager& operator=(const RLNetworkReachabilityManager&) = delete;

    RLNetworkReachabilityStatus networkReachabilityStatus() const { return status_.load(); }
    const std::shared_ptr<platform::Reachability>& networkReachability() const { return reachability_; }
    RLNetworkReachabilityAssociation networkReachabilityAssociation() const { return association_; }

    bool isReachable() const { return isReachableViaWWAN() || isReachableViaWiFi(); }
    bool isReachableViaWWAN() const { return networkReachabilityStatus() == RLNetworkReachabilityStatus::ReachableViaWWAN; }
    bool isReachableViaWiFi() const { return networkReachabilityStatus() == RLNetworkReachabilityStatus::ReachableViaWiFi; }

    // Schedules the target on the main run loop (after stopping, so that two
    // starts leave one scheduling) and, unless it is for a host name, reads
    // its current status at once.
    void startMonitoring();
    // Unschedules the target; the last status stays, and a first status still
    // on its way (startMonitoring) is dropped.
    void stopMonitoring();

    // Called on the main thread with every new status (nullptr: none).
    void setReachabilityStatusChangeBlock(StatusBlock block);

    // "Not Reachable", "Reachable via WWAN", "Reachable via WiFi" or
    // "Unknown", from the string table "RelayKit".
    std::string localizedNetworkReachabilityStatusString() const;

private:
    // Stores the status, then calls the status block.
    void statusChanged(RLNetworkReachabilityStatus status);

    std::atomic<RLNetworkReachabilityStatus> status_{RLNetworkReachabilityStatus::Unknown};
    const std::shared_ptr<platform::Reachability> reachability_;
    RLNetworkReachabilityAssociation association_{};
    // Counts the stops: the first status read after a start is reported only
    // while no stop came since.
    std::atomic<uint64_t> monitoring_{0};
    mutable std::mutex mutex_;
    StatusBlock statusBlock_;
};

}  // namespace relay
