// PGStatReachability: the statistics client's view of the device's network.
// The client asks it synchronously whether the network can be reached and
// whether through Wi-Fi or the mobile network; it can also watch a target for
// changes on a serial queue of its own, calling a block and posting
// kReachabilityChangedNotification (on the main queue) for each change.
//
// While watching, the object keeps itself alive (reachabilityObject), so the
// caller ends the watching with stopNotifier.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/Reachability.h"

namespace platform {
class DispatchQueue;
}

namespace pigeon {

// Posted on the default notification center, with the PGStatReachability
// object, for each change seen while watching.
inline constexpr const char* kReachabilityChangedNotification = "kReachabilityChangedNotification";

// 1 is the mobile network, 2 Wi-Fi.
enum class PGStatNetworkStatus { NotReachable = 0, ReachableViaWWAN = 1, ReachableViaWiFi = 2 };

class PGStatReachability : public std::enable_shared_from_this<PGStatReachability> {
public:
    using Block = std::function<void(PGStatReachability& reachability)>;

    // Each gives a new object, or nullptr when the platform gives no target.
    static std::shared_ptr<PGStatReachability> reachabilityWithHostname(const std::string& hostname);
    static std::shared_ptr<PGStatReachability> reachabilityWithAddress(const sockaddr* hostAddress);
    // The default route, 0.0.0.0.
    static std::shared_ptr<PGStatReachability> reachabilityForInternetConnection();
    // The link-local network, 169.254.0.0.
    static std::shared_ptr<PGStatReachability> reachabilityForLocalWiFi();

    // Made by the factories; takes ownership of the target.
    struct Private {
        explicit Private() = default;
    };
    PGStatReachability(Private, std::shared_ptr<platform::Reachability> reachabilityRef);
    // Stops watching and lets go of the target.
    ~PGStatReachability();
    PGStatReachability(const PGStatReachability&) = delete;
    PGStatReachability& operator=(const PGStatReachability&) = delete;

    // Starts watching; false (and idle) when the target can't be watched.
    bool startNotifier();
    void stopNotifier();

    bool isReachableWithFlags(platform::ReachabilityFlags flags) const;
    // Each answers false when the flags can't be read.
    bool isReachable() const;
    bool isReachableViaWWAN() const;
    bool isReachableViaWiFi() const;
    bool isConnectionRequired() const;
    bool connectionRequired() const;
    bool isConnectionOnDemand() const;
    bool isInterventionRequired() const;

    PGStatNetworkStatus currentReachabilityStatus() const;
    // The current flags; 0 when they can't be read.
    platform::ReachabilityFlags reachabilityFlags() const;
    // "Cellular", "WiFi" or "No Connection", through the main bundle's strings.
    std::string currentReachabilityString() const;
    // The flags as letters: "WR ctiCDld", a dash for each bit that is clear.
    std::string currentReachabilityFlags() const;

    // One change, delivered on the watching queue: the reachable or the
    // unreachable block, then the notification on the main queue.
    void reachabilityChanged(platform::ReachabilityFlags flags);

    // Whether a connection over the mobile network counts as reachable (true
    // from creation).
    bool reachableOnWWAN() const { return reachableOnWWAN_; }
    void setReachableOnWWAN(bool value) { reachableOnWWAN_ = value; }
    // The target; nullptr when none is set (every query then answers as for
    // flags that can't be read).
    std::shared_ptr<platform::Reachability> reachabilityRef() const;
    // Replaces the target. While watching, the watch moves to the new target
    // (the old one is no longer told of changes); when the new one can't be
    // watched, or is none, the object goes idle.
    void setReachabilityRef(std::shared_ptr<platform::Reachability> reachabilityRef);
    // The watching queue and the self-reference are the watch itself: only
    // startNotifier and stopNotifier (and a new target) set them, so they
    // have no setters.
    // The watching queue; none while idle.
    std::shared_ptr<platform::DispatchQueue> reachabilitySerialQueue() const;
    Block reachableBlock() const;
    void setReachableBlock(Block block);
    Block unreachableBlock() const;
    void setUnreachableBlock(Block block);
    // The object itself while watching; none while idle.
    std::shared_ptr<PGStatReachability> reachabilityObject() const;

private:
    std::optional<platform::ReachabilityFlags> currentFlags() const;
    // Registers the change callback on the target and schedules it on the
    // watching queue; false (logged, nothing left registered) when the target
    // refuses, or there is none. The caller holds mutex_.
    bool attachLocked();

    std::atomic<bool> reachableOnWWAN_{true};
    mutable std::mutex mutex_;
    std::shared_ptr<platform::Reachability> reachabilityRef_;
    std::shared_ptr<platform::DispatchQueue> reachabilitySerialQueue_;
    Block reachableBlock_;
    Block unreachableBlock_;
    std::shared_ptr<PGStatReachability> reachabilityObject_;
};

}  // namespace pigeon
