// Network reachability: whether a host name or an address can be reached with
// the device's current network, and over which kind of link, as a word of
// flags. A target answers its flags at any time (getFlags) and, once it has a
// callback and is scheduled on a run loop or a dispatch queue, is told there
// whenever its flags change.
//
// The device's network is one process-wide state, a word of flags that tests
// set (setNetworkState); it starts as Wi-Fi (reachable). What a target answers
// follows from that state and from where the target points:
//   - a host name, the zero address (0.0.0.0 or ::) and any other address:
//     the network state as it is;
//   - one of the device's own addresses (the loopback addresses 127.0.0.0/8
//     and ::1, or the name "localhost"): reachable, local address and direct
//     while the network is reachable, else 0;
//   - a link-local address (169.254.0.0/16, fe80::/10): reachable and direct
//     while the network is reachable without the cellular link (Wi-Fi), else 0.
// Host names are not looked up: a name is as reachable as the network is.
//
// Callbacks run on the run loop the target is scheduled on (in the mode it
// was scheduled in) or on its dispatch queue, asynchronously after the state
// changed, and only when the target's own flags changed since it was last
// told (or since it was scheduled). A target that is unscheduled, or that went
// away, is not called, also not for a change that was already on its way.
// A target is scheduled either on run loops or on one dispatch queue, never
// on both at once.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"
#include "platform/threads/RunLoop.h"

namespace platform {

class DispatchQueue;

using ReachabilityFlags = uint32_t;

inline constexpr ReachabilityFlags kReachabilityFlagsTransientConnection = 1u << 0;
inline constexpr ReachabilityFlags kReachabilityFlagsReachable = 1u << 1;
inline constexpr ReachabilityFlags kReachabilityFlagsConnectionRequired = 1u << 2;
inline constexpr ReachabilityFlags kReachabilityFlagsConnectionOnTraffic = 1u << 3;
inline constexpr ReachabilityFlags kReachabilityFlagsInterventionRequired = 1u << 4;
inline constexpr ReachabilityFlags kReachabilityFlagsConnectionOnDemand = 1u << 5;
inline constexpr ReachabilityFlags kReachabilityFlagsIsLocalAddress = 1u << 16;
inline constexpr ReachabilityFlags kReachabilityFlagsIsDirect = 1u << 17;
inline constexpr ReachabilityFlags kReachabilityFlagsIsWWAN = 1u << 18;
inline constexpr ReachabilityFlags kReachabilityFlagsConnectionAutomatic = kReachabilityFlagsConnectionOnTraffic;

class Reachability : public std::enable_shared_from_this<Reachability> {
public:
    // Called with the target and its new flags.
    using Callback = std::function<void(Reachability& target, ReachabilityFlags flags)>;

    // The device's network, by name.
    enum class NetworkState {
        WiFi,      // reachable
        Cellular,  // reachable, is WWAN
        None,      // 0
    };

    // A target for a host name (nullptr for an empty name). A name written as
    // an IPv4 or IPv6 address is taken as that address.
    static std::shared_ptr<Reachability> createWithName(std::string_view hostName);
    // A target for an IPv4 or IPv6 socket address (the port is ignored);
    // nullptr for no address, another family or a length too short for it.
    static std::shared_ptr<Reachability> createWithAddress(const sockaddr* address, socklen_t length);
    // Takes the length from the address's family.
    static std::shared_ptr<Reachability> createWithAddress(const sockaddr* address);
    // A target for an address written as text ("192.168.1.1", "::1");
    // nullptr when the text is not an address.
    static std::shared_ptr<Reachability> createWithAddress(std::string_view addressText);

    // Made by the factories only.
    struct Private {
        explicit Private() = default;
    };
    enum class Place { Network, Local, LinkLocal };
    Reachability(Private, std::string name, Place place);
    ~Reachability();
    Reachability(const Reachability&) = delete;
    Reachability& operator=(const Reachability&) = delete;

    // The host name or the address text the target was made for.
    const std::string& name() const { return name_; }

    // The target's flags under the current network state; nullopt while the
    // flags are made unreadable (setFlagsUnreadable).
    std::optional<ReachabilityFlags> getFlags() const;

    // Sets (nullptr: removes) the callback. Always succeeds.
    bool setCallback(Callback callback);
    // Schedules the target on a run loop in a mode (kRunLoopCommonModes for
    // all common modes). False when the target is on a dispatch queue, for no
    // run loop or an empty mode; scheduling twice the same way is a no-op.
    bool scheduleWithRunLoop(const std::shared_ptr<RunLoop>& runLoop, std::string_view mode);
    // False when it was not scheduled there.
    bool unscheduleFromRunLoop(const std::shared_ptr<RunLoop>& runLoop, std::string_view mode);
    // Has callbacks run on the queue (nullptr: no longer on a queue). False
    // when the target is scheduled on a run loop.
    bool setDispatchQueue(std::shared_ptr<DispatchQueue> queue);
    // How many places the target is scheduled in: one per run loop and mode,
    // one for a dispatch queue.
    size_t scheduleCount() const;

    // The device's network state, process-wide. Setting it tells every
    // scheduled target whose flags change. Thread-safe.
    static void setNetworkState(ReachabilityFlags flags);
    static void setNetworkState(NetworkState state);
    static ReachabilityFlags networkState();
    static ReachabilityFlags flagsForState(NetworkState state);
    // Makes every target's getFlags answer nullopt, as a system that cannot
    // tell does (true), or answer again (false, as at start). Process-wide;
    // scheduled targets are still told of changes. Thread-safe.
    static void setFlagsUnreadable(bool unreadable);

private:
    struct Schedule {
        std::weak_ptr<RunLoop> runLoop;
        const RunLoop* identity;
        std::string mode;
    };
    ReachabilityFlags flagsFor(ReachabilityFlags network) const;
    bool isScheduledLocked() const;
    // Tells the callback about the flags under a new network state, when
    // they changed.
    void networkChanged(ReachabilityFlags network);
    // Runs the callback unless the target left the run loop or queue meanwhile.
    void deliver(const RunLoop* runLoop, const DispatchQueue* queue, ReachabilityFlags flags);

    const std::string name_;
    const Place place_;
    mutable std::mutex mutex_;
    std::shared_ptr<Callback> callback_;
    std::vector<Schedule> schedules_;
    std::shared_ptr<DispatchQueue> queue_;
    ReachabilityFlags lastFlags_ = 0;
};

// The Wi-Fi network the device is joined to.
inline constexpr const char* kNetworkInfoKeySSID = "SSID";
inline constexpr const char* kNetworkInfoKeyBSSID = "BSSID";
inline constexpr const char* kNetworkInfoKeySSIDData = "SSIDDATA";

// The names of the Wi-Fi interfaces ("en0").
std::vector<std::string> supportedNetworkInterfaces();
// The Wi-Fi network the interface is joined to: a dictionary with the network's
// name (SSID, also as data under SSIDDATA) and its base station's address
// (BSSID); nullopt when none was set or the interface is not a Wi-Fi one.
std::optional<Value> currentNetworkInfo(std::string_view interfaceName);
// Sets the current Wi-Fi network (process-wide; none at start). Thread-safe.
void setCurrentWiFiNetwork(std::string ssid, std::string bssid);
void clearCurrentWiFiNetwork();

}  // namespace platform
