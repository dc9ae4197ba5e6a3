/*
 * Turns one process-wide word of network flags into answers and change callbacks for each target.
 * The factories sort a name or address into a Place once, and flagsFor combines that fixed Place
 * with the current state, so getFlags needs no lock. setNetworkState swaps the state, collects the
 * live targets from the registry and hands each the new flags; networkChanged compares them with
 * the last ones and posts to the target's run loops or queue, where deliver checks again before
 * calling back. Locks are taken in the order change mutex, then registry or target mutex, and the
 * last two are never held together.
 */
#include "platform/net/Reachability.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/core/Text.h"
#include "platform/threads/Dispatch.h"

namespace platform {

namespace {

std::atomic<ReachabilityFlags> gNetworkState{kReachabilityFlagsReachable};
std::atomic<bool> gFlagsUnreadable{false};

// Serialises state changes, so that targets learn about them in order.
std::mutex& changeMutex() {
    static std::mutex m;
    return m;
}

// Every target made, weakly; dead entries are dropped as they are met.
struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<Reachability>> targets;
};
// The registry and the Wi-Fi network are never destroyed: loads ask for the
// network's state on any thread until the process has ended.
Registry& registry() {
    static auto& r = *new Registry;
    return r;
}

Reachability::Place placeOfIPv4(const in_addr& a) {
    const uint32_t host = ntohl(a.s_addr);
    if ((host >> 24) == 127) return Reachability::Place::Local;
    if ((host >> 16) == 0xA9FE) return Reachability::Place::LinkLocal;  // 169.254/16
    return Reachability::Place::Network;
}

Reachability::Place placeOfIPv6(const in6_addr& a) {
    if (IN6_IS_ADDR_LOOPBACK(&a)) return Reachability::Place::Local;
    if (IN6_IS_ADDR_LINKLOCAL(&a)) return Reachability::Place::LinkLocal;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        in_addr v4;
        std::memcpy(&v4, &a.s6_addr[12], 4);
        return placeOfIPv4(v4);
    }
    return Reachability::Place::Network;
}

// Every factory ends here. The target must be owned by a shared_ptr, since networkChanged relies
// on weak_from_this, and must be registered, or setNetworkState would not find it. The registry's
// weak entry doesn't keep it alive.
std::shared_ptr<Reachability> make(std::string name, Reachability::Place place) {
    auto target = std::make_shared<Reachability>(Reachability::Private{}, std::move(name), place);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.targets, [](const auto& w) { return w.expired(); });
    r.targets.push_back(target);
    return target;
}

// A target for the address in the text; nullptr when the
// text is not an address.
std::shared_ptr<Reachability> fromAddressText(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view doesn't promise.
    const std::string s(text);
    in_addr v4;
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return make(s, placeOfIPv4(v4));
    in6_addr v6;
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return make(s, placeOfIPv6(v6));
    return nullptr;
}

struct WiFiNetwork {
    std::mutex mutex;
    std::optional<Value> info;
};
WiFiNetwork& wifi() {
    static auto& w = *new WiFiNetwork;
    return w;
}

constexpr const char* kWiFiInterface = "en0";

}  // namespace

Reachability::Reachability(Private, std::string name, Place place) : name_(std::move(name)), place_(place) {}

Reachability::~Reachability() = default;

std::shared_ptr<Reachability> Reachability::createWithName(std::string_view hostName) {
    if (hostName.empty()) return nullptr;
    std::string_view bare = hostName;
    // Strips the brackets of a URL-style IPv6 host: "[::1]" is tried as "::1", which also becomes
    // the target's name. If the inside is no address, the name keeps its brackets.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (auto target = fromAddressText(bare)) return target;
    const std::string lower = lowercase(hostName);
    if (lower == "localhost" || lower == "localhost.") return make(std::string(hostName), Place::Local);
    return make(std::string(hostName), Place::Network);
}

std::shared_ptr<Reachability> Reachability::createWithAddress(const sockaddr* address, socklen_t length) {
    if (!address) return nullptr;
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        // The length is checked before the copy, so a short buffer is not read past its end.
        // Copying also avoids relying on the alignment of the caller's pointer.
        if (length < socklen_t(sizeof(sockaddr_in))) return nullptr;
        sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        return make(text, placeOfIPv4(in.sin_addr));
    }
    if (address->sa_family == AF_INET6) {
        if (length < socklen_t(sizeof(sockaddr_in6))) return nullptr;
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        return make(text, placeOfIPv6(in6.sin6_addr));
    }
    return nullptr;
}

std::shared_ptr<Reachability> Reachability::createWithAddress(const sockaddr* address) {
    if (!address) return nullptr;
    // The caller must pass a complete structure for its family, as the length is assumed here.
    // Other families get the IPv4 size, but the overload below refuses them anyway.
    const socklen_t length = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return createWithAddress(address, length);
}

std::shared_ptr<Reachability> Reachability::createWithAddress(std::string_view addressText) {
    return fromAddressText(addressText);
}

// With the cellular state 0x40002 a Network target answers 0x40002, a Local one 0x30002 and a
// LinkLocal one 0; on Wi-Fi (0x2) the LinkLocal one answers 0x20002.
ReachabilityFlags Reachability::flagsFor(ReachabilityFlags network) const {
    const bool up = network & kReachabilityFlagsReachable;
    switch (place_) {
        case Place::Network:
            return network;
        case Place::Local:
            return up ? kReachabilityFlagsReachable | kReachabilityFlagsIsLocalAddress | kReachabilityFlagsIsDirect : 0;
        case Place::LinkLocal:
            return up && !(network & kReachabilityFlagsIsWWAN) ? kReachabilityFlagsReachable | kReachabilityFlagsIsDirect
                                                               : 0;
    }
    return 0;
}

std::optional<ReachabilityFlags> Reachability::getFlags() const {
    if (gFlagsUnreadable.load()) return std::nullopt;
    return flagsFor(gNetworkState.load());
}

// The callback is held by shared_ptr so that deliver can take a reference under the lock and run
// it afterwards, even if it is replaced meanwhile. A notice already posted uses whichever callback
// is set when it arrives.
bool Reachability::setCallback(Callback callback) {
    std::lock_guard lock(mutex_);
    callback_ = callback ? std::make_shared<Callback>(std::move(callback)) : nullptr;
    return true;
}

// The caller holds mutex_, which is not recursive.
bool Reachability::isScheduledLocked() const { return !schedules_.empty() || queue_; }

bool Reachability::scheduleWithRunLoop(const std::shared_ptr<RunLoop>& runLoop, std::string_view mode) {
    if (!runLoop || mode.empty()) return false;
    std::lock_guard lock(mutex_);
    if (queue_) return false;
    for (const auto& s : schedules_)
        if (s.identity == runLoop.get() && s.mode == mode) return true;
    // The baseline is taken only on the step from unscheduled to scheduled. Resetting it for a
    // further schedule could swallow a change that networkChanged has yet to compare.
    if (!isScheduledLocked()) lastFlags_ = flagsFor(gNetworkState.load());
    schedules_.push_back({runLoop, runLoop.get(), std::string(mode)});
    return true;
}

bool Reachability::unscheduleFromRunLoop(const std::shared_ptr<RunLoop>& runLoop, std::string_view mode) {
    if (!runLoop) return false;
    std::lock_guard lock(mutex_);
    return std::erase_if(schedules_, [&](const Schedule& s) { return s.identity == runLoop.get() && s.mode == mode; }) >
           0;
}

bool Reachability::setDispatchQueue(std::shared_ptr<DispatchQueue> queue) {
    std::lock_guard lock(mutex_);
    if (!schedules_.empty()) return false;
    // Moving from one queue to another keeps the baseline; notices still waiting on the old queue
    // are dropped by deliver, as the identity no longer matches.
    if (queue && !queue_) lastFlags_ = flagsFor(gNetworkState.load());
    queue_ = std::move(queue);
    return true;
}

size_t Reachability::scheduleCount() const {
    std::lock_guard lock(mutex_);
    return schedules_.size() + (queue_ ? 1 : 0);
}

void Reachability::networkChanged(ReachabilityFlags network) {
    std::vector<std::pair<std::shared_ptr<RunLoop>, RunLoopModes>> loops;
    std::shared_ptr<DispatchQueue> queue;
    ReachabilityFlags flags;
    {
        std::lock_guard lock(mutex_);
        if (!isScheduledLocked()) return;
        flags = flagsFor(network);
        // Going from Wi-Fi to cellular leaves a Local target at 0x30002, so it is told nothing.
        if (flags == lastFlags_) return;
        lastFlags_ = flags;
        // Checked after lastFlags_ is updated, so a callback set later is not told of a change
        // that came before it.
        if (!callback_) return;
        for (const auto& s : schedules_) {
            auto loop = s.runLoop.lock();
            if (!loop) continue;
            // Modes of the same loop are gathered into one perform, so a target scheduled there in
            // two modes gets one notice per change, not two.
            auto it = std::find_if(loops.begin(), loops.end(), [&](const auto& e) { return e.first == loop; });
            if (it == loops.end()) loops.push_back({loop, {s.mode}});
            else it->second.push_back(s.mode);
        }
        queue = queue_;
    }
    // Posted blocks hold the target weakly, so a waiting notice doesn't prolong its life. The loop
    // and queue pointers they carry are only compared, never dereferenced.
    std::weak_ptr<Reachability> weak = weak_from_this();
    for (auto& [loop, modes] : loops) {
        const RunLoop* identity = loop.get();
        loop->perform(
            [weak, identity, flags] {
                if (auto self = weak.lock()) self->deliver(identity, nullptr, flags);
            },
            std::move(modes));
    }
    if (queue) {
        const DispatchQueue* identity = queue.get();
        queue->async([weak, identity, flags] {
            if (auto self = weak.lock()) self->deliver(nullptr, identity, flags);
        });
    }
}

// Exactly one of runLoop and queue is set. Only the loop is compared, not the mode, and flags are
// those of the change that was posted, not a fresh reading.
void Reachability::deliver(const RunLoop* runLoop, const DispatchQueue* queue, ReachabilityFlags flags) {
    std::shared_ptr<Callback> callback;
    {
        std::lock_guard lock(mutex_);
        const bool stillThere =
            runLoop ? std::any_of(schedules_.begin(), schedules_.end(),
                                  [&](const Schedule& s) { return s.identity == runLoop; })
                    : queue_.get() == queue;
        if (!stillThere) return;
        callback = callback_;
    }
    // Runs with mutex_ released, so the callback may itself reschedule the target or replace the
    // callback.
    if (callback) (*callback)(*this, flags);
}

void Reachability::setNetworkState(ReachabilityFlags flags) {
    std::lock_guard change(changeMutex());
    // The state is swapped before the targets are visited: one being scheduled meanwhile either
    // takes the new flags as its baseline or is found to differ from them below.
    if (gNetworkState.exchange(flags) == flags) return;
    std::vector<std::shared_ptr<Reachability>> targets;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        std::erase_if(r.targets, [](const auto& w) { return w.expired(); });
        for (const auto& w : r.targets)
            if (auto t = w.lock()) targets.push_back(std::move(t));
    }
    // The change mutex is still held, so concurrent changes reach the targets in one order and
    // lastFlags_ can't end on an older state. The strong references keep the targets alive through
    // the loop.
    for (const auto& t : targets) t->networkChanged(flags);
}

void Reachability::setNetworkState(NetworkState state) { setNetworkState(flagsForState(state)); }

ReachabilityFlags Reachability::networkState() { return gNetworkState.load(); }

void Reachability::setFlagsUnreadable(bool unreadable) { gFlagsUnreadable.store(unreadable); }

ReachabilityFlags Reachability::flagsForState(NetworkState state) {
    switch (state) {
        case NetworkState::WiFi:
            return kReachabilityFlagsReachable;
        case NetworkState::Cellular:
            return kReachabilityFlagsReachable | kReachabilityFlagsIsWWAN;
        case NetworkState::None:
            return 0;
    }
    return 0;
}

std::vector<std::string> supportedNetworkInterfaces() { return {kWiFiInterface}; }

std::optional<Value> currentNetworkInfo(std::string_view interfaceName) {
    if (interfaceName != kWiFiInterface) return std::nullopt;
    auto& w = wifi();
    std::lock_guard lock(w.mutex);
    return w.info;
}

void setCurrentWiFiNetwork(std::string ssid, std::string bssid) {
    // The entries are evaluated in order, so the SSIDDATA one must stay ahead of the SSID one,
    // which moves ssid away.
    Value info = Value::dictionary({
        {kNetworkInfoKeySSIDData, Value(dataFromString(ssid))},
        {kNetworkInfoKeySSID, Value(std::move(ssid))},
        {kNetworkInfoKeyBSSID, Value(std::move(bssid))},
    });
    auto& w = wifi();
    std::lock_guard lock(w.mutex);
    w.info = std::move(info);
}

void clearCurrentWiFiNetwork() {
    auto& w = wifi();
    std::lock_guard lock(w.mutex);
    w.info.reset();
}

}  // namespace platform
