// The SDK's network watcher: one reachability target of the platform (a host
// name or an IPv4 address), its flags turned into a three-valued network
// status, and its changes announced through the default notification centre.
//
// An object is passive until startNotifier; from then on each change of its
// flags posts one notification, with the object, on the run loop that
// started it: "HROSDKPublicReachabilityChangedNotification" for the shared
// internet-connection object (whose status networkStatus() answers),
// "HROSDKReachabilityChangedNotification" for any other. stopNotifier or the
// object's end stops them.
//
// An object made without a target answers every query as for unreadable
// flags (0, false) and logs the query's name; the factories never make one.
//
// Main thread (the notifier's run loop); the shared object is made once, on
// first use, and kept for the life of the process.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/Reachability.h"

namespace otter {

// Network status: 0 not reachable, 1 cellular, 2 Wi-Fi (or a network that
// needs no cellular link).
using HROSDKNetworkStatus = uint64_t;
inline constexpr HROSDKNetworkStatus kHROSDKNotReachable = 0;
inline constexpr HROSDKNetworkStatus kHROSDKReachableViaWWAN = 1;
inline constexpr HROSDKNetworkStatus kHROSDKReachableViaWiFi = 2;

inline constexpr const char* kHROSDKReachabilityChangedNotification = "HROSDKReachabilityChangedNotification";
inline constexpr const char* kHROSDKPublicReachabilityChangedNotification =
    "HROSDKPublicReachabilityChangedNotification";

// The keys of the two fixed targets.
inline constexpr const char* kHROSDKInternetConnection = "HROSDKInternetConnection";
inline constexpr const char* kHROSDKLocalWiFiConnection = "HROSDKLocalWiFiConnection";

class HROSDKReachability : public std::enable_shared_from_this<HROSDKReachability> {
public:
    // Takes the target over (nullptr gives an object without a target).
    explicit HROSDKReachability(std::shared_ptr<platform::Reachability> reachabilityRef);
    // Stops the notifier.
    ~HROSDKReachability();
    HROSDKReachability(const HROSDKReachability&) = delete;
    HROSDKReachability& operator=(const HROSDKReachability&) = delete;

    // A watcher of the host name (key: the name); nullptr when the platform
    // makes no target for it.
    static std::shared_ptr<HROSDKReachability> reachabilityWithHostName(const std::string& hostName);
    // A watcher of the IPv4 address (key: makeAddressKey of it); nullptr for
    // no address or when the platform makes no target for it.
    static std::shared_ptr<HROSDKReachability> reachabilityWithAddress(const sockaddr_in* hostAddress);
    // The dotted form of an IPv4 address given in network byte order.
    static std::string makeAddressKey(in_addr_t addr);
    // The zero address 0.0.0.0, key "HROSDKInternetConnection".
    static std::shared_ptr<HROSDKReachability> reachabilityForInternetConnection();
    // The link-local network 169.254.0.0, key "HROSDKLocalWiFiConnection".
    static std::shared_ptr<HROSDKReachability> reachabilityForLocalWiFi();

    // The process-wide status. The first call makes the shared
    // internet-connection object, starts its notifier on the calling
    // thread's run loop and computes the status; later calls answer the
    // status its change notifications keep current.
    static HROSDKNetworkStatus networkStatus();

    // Installs the change callback and schedules the target on the current
    // run loop in the default mode; false when either fails.
    bool startNotifier();
    // Unschedules the target from the current run loop's default mode.
    void stopNotifier();

    HROSDKNetworkStatus currentReachabilityStatus() const;
    bool isReachable() const;
    bool isReachableViaWWAN() const;
    bool isReachableViaWiFi() const;
    bool isConnectionRequired() const;
    bool connectionRequired() const;
    bool isConnectionOnDemand() const;
    bool isInterventionRequired() const;
    // The raw flags; 0 when they cannot be read.
    platform::ReachabilityFlags reachabilityFlags() const;

    HROSDKNetworkStatus networkStatusForFlags(platform::ReachabilityFlags flags) const;

    // Same key.
    bool isEqual(const HROSDKReachability& other) const;

    // Names the target: the host name, the dotted address, or a fixed key.
    std::string key;

private:
    // The flags, or nullopt when there is no target (the query is logged by
    // name) or the platform cannot read them.
    std::optional<platform::ReachabilityFlags> flags(const char* query) const;
    // What the platform calls on a change of the flags.
    void reachabilityChanged(platform::ReachabilityFlags flags);

    std::shared_ptr<platform::Reachability> reachabilityRef_;
};

}  // namespace otter
