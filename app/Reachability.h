// The shell's network status: whether the internet (or the local Wi-Fi
// network) can be reached, and over which kind of link.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>

#include "platform/net/Reachability.h"
#include "platform/threads/RunLoop.h"

namespace tovaran {

// Posted on the default notification center, with the Reachability object,
// whenever the network status of a started notifier changes.
inline constexpr const char* kNetworkReachabilityChangedNotification = "kNetworkReachabilityChangedNotification";

enum NetworkStatus { NotReachable = 0, ReachableViaWiFi = 1, ReachableViaWWAN = 2 };

class Reachability : public std::enable_shared_from_this<Reachability> {
public:
    // Each gives a new object, or nullptr when the platform gives no target.
    static std::shared_ptr<Reachability> reachabilityWithHostName(const std::string& hostName);
    static std::shared_ptr<Reachability> reachabilityWithAddress(const sockaddr* hostAddress);
    // The zero IPv4 address: the internet in general.
    static std::shared_ptr<Reachability> reachabilityForInternetConnection();
    // The link-local network 169.254.0.0, answered as local Wi-Fi status.
    static std::shared_ptr<Reachability> reachabilityForLocalWiFi();

    // Made by the factories.
    struct Private {
        explicit Private() = default;
    };
    Reachability(Private, std::shared_ptr<platform::Reachability> reachabilityRef);
    // Stops the notifier and releases the target.
    ~Reachability();
    Reachability(const Reachability&) = delete;
    Reachability& operator=(const Reachability&) = delete;

    // Posts kNetworkReachabilityChangedNotification on changes, from the
    // current thread's run loop (default mode). True when both the callback
    // and the scheduling succeed.
    bool startNotifier();
    // Takes the target off the run loop startNotifier put it on.
    void stopNotifier();

    NetworkStatus currentReachabilityStatus();
    // Whether a connection must be set up first (readable flags with
    // connection-required set).
    bool connectionRequired();

    // Flags to status; each logs the flags first.
    NetworkStatus networkStatusForFlags(platform::ReachabilityFlags flags);
    NetworkStatus localWiFiStatusForFlags(platform::ReachabilityFlags flags);

private:
    bool _alwaysReturnLocalWiFiStatus = false;
    std::shared_ptr<platform::Reachability> _reachabilityRef;
    // Where startNotifier scheduled the target, while it is.
    std::weak_ptr<platform::RunLoop> notifierRunLoop_;
};

}  // namespace tovaran
