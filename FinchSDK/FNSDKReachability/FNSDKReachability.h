// FNSDKReachability: whether a host, an address, the internet in general or
// the local Wi-Fi network can be reached, and over which kind of link, read
// from one target of the platform's reachability (Reachability.h). The SDK's
// device fingerprint asks reachabilityForInternetConnection() for its
// current status; a started notifier posts
// "kFNSDKNetworkStatusNetworkReachabilityChangedNotification" (with the
// object) on every change of the target's flags.
//
// Status: 0 not reachable, 1 reachable over Wi-Fi (or any link that needs no
// cellular connection), 2 reachable over a cellular (WWAN) connection. Flags
// that cannot be read give 0.
//
// Every object holds a platform target (the factories answer nullptr when the
// platform makes none). Asking an object without one, or handing the change
// callback a context that is not such an object, is a programming error: it
// raises FNSDKJCException (InternalInconsistency) with the reason
// "currentNetworkStatus called with NULL reachabilityRef",
// "connectionRequired called with NULL reachabilityRef", "info was NULL in
// ReachabilityCallback" or "info was wrong class in ReachabilityCallback".
//
// Threads: queries answer on any thread. The notifier delivers on the run
// loop of the thread that started it; stopNotifier (and the object's end)
// takes the target off that run loop from any thread.
#pragma once

#include <sys/socket.h>

#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/Reachability.h"
#include "platform/threads/RunLoop.h"

namespace finch {

// Posted on the default notification centre, with the FNSDKReachability
// object, for each change its started notifier is told of.
inline constexpr const char* kFNSDKNetworkStatusNetworkReachabilityChangedNotification =
    "kFNSDKNetworkStatusNetworkReachabilityChangedNotification";

enum class FNSDKNetworkStatus : int64_t {
    NotReachable = 0,
    ReachableViaWiFi = 1,
    ReachableViaWWAN = 2,
};

class FNSDKReachability : public std::enable_shared_from_this<FNSDKReachability> {
public:
    // A watcher of the host name (its UTF-8 text); nullptr when the platform
    // makes no target for it (an empty name).
    static std::shared_ptr<FNSDKReachability> reachabilityWithHostName(const std::string& hostName);
    // A watcher of an IPv4 or IPv6 socket address; nullptr for no address or
    // another family.
    static std::shared_ptr<FNSDKReachability> reachabilityWithAddress(const sockaddr* hostAddress);
    // The zero IPv4 address 0.0.0.0: the internet in general.
    static std::shared_ptr<FNSDKReachability> reachabilityForInternetConnection();
    // The link-local network 169.254.0.0, answered with the local Wi-Fi
    // status (localWiFiStatusForFlags) always.
    static std::shared_ptr<FNSDKReachability> reachabilityForLocalWiFi();

    // Made by the factories; takes the target over.
    struct Private {
        explicit Private() = default;
    };
    FNSDKReachability(Private, std::shared_ptr<platform::Reachability> reachabilityRef);
    // Stops the notifier and lets go of the target.
    ~FNSDKReachability();
    FNSDKReachability(const FNSDKReachability&) = delete;
    FNSDKReachability& operator=(const FNSDKReachability&) = delete;

    // Installs the change callback (with this object as its context) and
    // schedules the target on the current thread's run loop in the default
    // mode; true when both succeed.
    bool startNotifier();
    // Takes the target off the run loop startNotifier scheduled it on.
    void stopNotifier();

    FNSDKNetworkStatus currentReachabilityStatus() const;
    // Whether a connection must be set up before the target can be reached
    // (false when the flags cannot be read).
    bool connectionRequired() const;

    // Not reachable: 0. Otherwise 1 when no connection is required, or when
    // it comes up on traffic or on demand without the user's intervention;
    // 2 over a cellular connection; else 0.
    FNSDKNetworkStatus networkStatusForFlags(platform::ReachabilityFlags flags) const;
    // 1 when the flags say reachable and direct, else 0.
    FNSDKNetworkStatus localWiFiStatusForFlags(platform::ReachabilityFlags flags) const;

    // What the platform target calls on a change of its flags. `info` is the
    // context startNotifier installs: the object, held weakly (an object
    // that has gone away is not told).
    static void ReachabilityCallback(platform::Reachability& target, platform::ReachabilityFlags flags,
                                     const std::any& info);

private:
    bool alwaysReturnLocalWiFiStatus_ = false;
    std::shared_ptr<platform::Reachability> reachabilityRef_;
    mutable std::mutex mutex_;
    // Where startNotifier scheduled the target, while it is.
    std::weak_ptr<platform::RunLoop> notifierRunLoop_;
};

}  // namespace finch
