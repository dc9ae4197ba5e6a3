/*
 * Answers questions about a network target and reports its changes. A query reads the target's
 * flags afresh through currentFlags and tests bits in them. A watch begins in startNotifier, which
 * makes the queue and has attachLocked register the callback; each change then passes through
 * reachabilityChanged to a block and a notification. The queue and the self-reference are set and
 * cleared together under mutex_, and a non-null queue means "watching". The mutex is not
 * recursive, so blocks and flag reads run without it.
 */
#include "pigeon/stat/PGStatReachability.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <utility>

#include "platform/core/Log.h"
#include "platform/files/Bundle.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/NotificationCenter.h"

namespace pigeon {

using platform::ReachabilityFlags;

namespace {

constexpr const char* kQueueLabel = "org.tovaran.pigeon.stat.reachability";

std::shared_ptr<PGStatReachability> wrap(std::shared_ptr<platform::Reachability> ref) {
    if (!ref) return nullptr;
    // The object has to be owned by a shared_ptr from the start, because startNotifier and
    // reachabilityChanged call shared_from_this.
    return std::make_shared<PGStatReachability>(PGStatReachability::Private(), std::move(ref));
}

std::shared_ptr<PGStatReachability> forIPv4(uint32_t address) {
    sockaddr_in ipv4;
    std::memset(&ipv4, 0, sizeof ipv4);
    ipv4.sin_family = AF_INET;
    // The address comes in host byte order and is stored in network order: 0xA9FE0000 becomes the
    // bytes 169, 254, 0, 0.
    ipv4.sin_addr.s_addr = htonl(address);
    return PGStatReachability::reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&ipv4));
}

bool has(ReachabilityFlags flags, ReachabilityFlags bit) { return (flags & bit) != 0; }

}  // namespace

std::shared_ptr<PGStatReachability> PGStatReachability::reachabilityWithHostname(const std::string& hostname) {
    return wrap(platform::Reachability::createWithName(hostname));
}

std::shared_ptr<PGStatReachability> PGStatReachability::reachabilityWithAddress(const sockaddr* hostAddress) {
    return wrap(platform::Reachability::createWithAddress(hostAddress));
}

std::shared_ptr<PGStatReachability> PGStatReachability::reachabilityForInternetConnection() { return forIPv4(0); }

std::shared_ptr<PGStatReachability> PGStatReachability::reachabilityForLocalWiFi() {
    return forIPv4(0xA9FE0000u);  // 169.254.0.0
}

PGStatReachability::PGStatReachability(Private, std::shared_ptr<platform::Reachability> reachabilityRef)
    : reachabilityRef_(std::move(reachabilityRef)) {}

PGStatReachability::~PGStatReachability() {
    // A watching object owns a reference to itself, so by the time the destructor runs the watch
    // has ended and this returns early.
    stopNotifier();
    if (reachabilityRef_) reachabilityRef_->setCallback(nullptr);
}

bool PGStatReachability::attachLocked() {
    if (!reachabilityRef_) return false;
    // The callback holds the object weakly: the self-reference alone keeps it
    // alive while watching.
    std::weak_ptr<PGStatReachability> weakSelf = weak_from_this();
    // A strong capture would close a cycle from object to target to callback and back. The locked
    // pointer keeps the object alive for the whole call, even if a block stops the watch.
    if (!reachabilityRef_->setCallback([weakSelf](platform::Reachability&, ReachabilityFlags flags) {
            if (auto self = weakSelf.lock()) self->reachabilityChanged(flags);
        })) {
        platform::logFormat("Reachability::setCallback() failed: %s", "the target refused the callback");
        return false;
    }
    if (!reachabilityRef_->setDispatchQueue(reachabilitySerialQueue_)) {
        platform::logFormat("Reachability::setDispatchQueue() failed: %s", "the target is scheduled on a run loop");
        // Undoes the step above, so a refused queue leaves no callback behind.
        reachabilityRef_->setCallback(nullptr);
        return false;
    }
    return true;
}

bool PGStatReachability::startNotifier() {
    std::shared_ptr<PGStatReachability> selfReference;
    std::unique_lock lock(mutex_);
    // Watching already: the queue and the callback are in place.
    if (reachabilitySerialQueue_) return true;
    // Taken before the callback is registered, so the object is already kept alive when the first
    // change can arrive.
    reachabilityObject_ = shared_from_this();
    reachabilitySerialQueue_ = platform::DispatchQueue::create(kQueueLabel);
    if (!reachabilitySerialQueue_ || !attachLocked()) {
        reachabilitySerialQueue_.reset();
        selfReference = std::exchange(reachabilityObject_, nullptr);
        return false;
    }
    return true;
    // selfReference, when set, is released after the lock.
}

void PGStatReachability::stopNotifier() {
    // Declared before the lock because locals are destroyed in reverse order: the mutex is a
    // member and must be unlocked before the object can go.
    std::shared_ptr<PGStatReachability> selfReference;
    std::lock_guard lock(mutex_);
    if (!reachabilitySerialQueue_) return;
    if (reachabilityRef_) {
        reachabilityRef_->setCallback(nullptr);
        reachabilityRef_->setDispatchQueue(nullptr);
    }
    reachabilitySerialQueue_.reset();
    // Dropping the self-reference may end the object: that happens after the
    // lock is released (selfReference is destroyed last).
    selfReference = std::exchange(reachabilityObject_, nullptr);
}

std::shared_ptr<platform::Reachability> PGStatReachability::reachabilityRef() const {
    std::lock_guard lock(mutex_);
    return reachabilityRef_;
}

void PGStatReachability::setReachabilityRef(std::shared_ptr<platform::Reachability> reachabilityRef) {
    // Both are let go after the lock: the old target, and the self-reference
    // when the watch ends here.
    std::shared_ptr<PGStatReachability> selfReference;
    std::lock_guard lock(mutex_);
    // Setting the same target again must not disturb a running watch; going on would detach and
    // reattach it.
    if (reachabilityRef == reachabilityRef_) return;
    std::swap(reachabilityRef_, reachabilityRef);
    // While idle the swap is enough: the new target gets its callback at the next startNotifier.
    if (!reachabilitySerialQueue_) return;
    // Watching: the old target is no longer told, the new one is.
    if (reachabilityRef) {
        reachabilityRef->setCallback(nullptr);
        reachabilityRef->setDispatchQueue(nullptr);
    }
    // The existing queue is reused for the new target. On failure the queue and the self-reference
    // are cleared together, as in stopNotifier.
    if (!attachLocked()) {
        reachabilitySerialQueue_.reset();
        selfReference = std::exchange(reachabilityObject_, nullptr);
    }
}

std::optional<ReachabilityFlags> PGStatReachability::currentFlags() const {
    // The local copy keeps the target alive while its flags are read without the lock, even if
    // another thread replaces it.
    auto target = reachabilityRef();
    if (!target) return std::nullopt;
    return target->getFlags();
}

bool PGStatReachability::isReachableWithFlags(ReachabilityFlags flags) const {
    if (!has(flags, platform::kReachabilityFlagsReachable)) return false;
    // A required connection alone doesn't rule the target out, nor does a transient one; only both
    // together do.
    if (has(flags, platform::kReachabilityFlagsTransientConnection) &&
        has(flags, platform::kReachabilityFlagsConnectionRequired))
        return false;
    if (has(flags, platform::kReachabilityFlagsIsWWAN) && !reachableOnWWAN_) return false;
    return true;
}

bool PGStatReachability::isReachable() const {
    auto flags = currentFlags();
    return flags && isReachableWithFlags(*flags);
}

bool PGStatReachability::isReachableViaWWAN() const {
    auto flags = currentFlags();
    // reachableOnWWAN_ is not consulted: with it off, a cellular route gives true here but false
    // from isReachable.
    return flags && has(*flags, platform::kReachabilityFlagsReachable) && has(*flags, platform::kReachabilityFlagsIsWWAN);
}

bool PGStatReachability::isReachableViaWiFi() const {
    auto flags = currentFlags();
    // No bit stands for Wi-Fi, so a reachable route that isn't cellular counts as such.
    return flags && has(*flags, platform::kReachabilityFlagsReachable) &&
           !has(*flags, platform::kReachabilityFlagsIsWWAN);
}

bool PGStatReachability::isConnectionRequired() const { return connectionRequired(); }

bool PGStatReachability::connectionRequired() const {
    auto flags = currentFlags();
    return flags && has(*flags, platform::kReachabilityFlagsConnectionRequired);
}

bool PGStatReachability::isConnectionOnDemand() const {
    auto flags = currentFlags();
    // The mask holds two bits, and has() is true when either one is set.
    return flags && has(*flags, platform::kReachabilityFlagsConnectionRequired) &&
           has(*flags, platform::kReachabilityFlagsConnectionOnTraffic | platform::kReachabilityFlagsConnectionOnDemand);
}

bool PGStatReachability::isInterventionRequired() const {
    auto flags = currentFlags();
    return flags && has(*flags, platform::kReachabilityFlagsConnectionRequired) &&
           has(*flags, platform::kReachabilityFlagsInterventionRequired);
}

PGStatNetworkStatus PGStatReachability::currentReachabilityStatus() const {
    // Asked first so that reachableOnWWAN_ takes effect: a cellular route gives NotReachable while
    // it is off.
    if (!isReachable()) return PGStatNetworkStatus::NotReachable;
    if (isReachableViaWiFi()) return PGStatNetworkStatus::ReachableViaWiFi;
    return PGStatNetworkStatus::ReachableViaWWAN;
}

// A result of 0 therefore also covers a target that has no bit set.
ReachabilityFlags PGStatReachability::reachabilityFlags() const { return currentFlags().value_or(0); }

std::string PGStatReachability::currentReachabilityString() const {
    const char* text = "No Connection";
    switch (currentReachabilityStatus()) {
        case PGStatNetworkStatus::ReachableViaWWAN: text = "Cellular"; break;
        case PGStatNetworkStatus::ReachableViaWiFi: text = "WiFi"; break;
        case PGStatNetworkStatus::NotReachable: break;
    }
    return platform::Bundle::main()->localizedStringForKey(text, "");
}

std::string PGStatReachability::currentReachabilityFlags() const {
    // One read serves all letters, so they describe the same moment. Reachable alone gives "-R
    // -------"; cellular, reachable and transient give "WR -t-----".
    ReachabilityFlags flags = reachabilityFlags();
    auto letter = [flags](ReachabilityFlags bit, char c) { return has(flags, bit) ? c : '-'; };
    std::string text;
    text += letter(platform::kReachabilityFlagsIsWWAN, 'W');
    text += letter(platform::kReachabilityFlagsReachable, 'R');
    text += ' ';
    text += letter(platform::kReachabilityFlagsConnectionRequired, 'c');
    text += letter(platform::kReachabilityFlagsTransientConnection, 't');
    text += letter(platform::kReachabilityFlagsInterventionRequired, 'i');
    text += letter(platform::kReachabilityFlagsConnectionOnTraffic, 'C');
    text += letter(platform::kReachabilityFlagsConnectionOnDemand, 'D');
    text += letter(platform::kReachabilityFlagsIsLocalAddress, 'l');
    text += letter(platform::kReachabilityFlagsIsDirect, 'd');
    return text;
}

void PGStatReachability::reachabilityChanged(ReachabilityFlags flags) {
    // The getter returns a copy made under the lock, and the call happens after it is released.
    // The block may therefore use this object's setters, or even replace itself, without deadlock
    // or destroying the running function.
    Block block = isReachableWithFlags(flags) ? reachableBlock() : unreachableBlock();
    if (block) block(*this);
    // Held by the queued task, so the object lives until the notification is posted, which may be
    // after stopNotifier has returned.
    auto self = shared_from_this();
    platform::DispatchQueue::main()->async([self] {
        platform::NotificationCenter::defaultCenter()->post(kReachabilityChangedNotification, self);
    });
}

std::shared_ptr<platform::DispatchQueue> PGStatReachability::reachabilitySerialQueue() const {
    std::lock_guard lock(mutex_);
    return reachabilitySerialQueue_;
}

PGStatReachability::Block PGStatReachability::reachableBlock() const {
    std::lock_guard lock(mutex_);
    return reachableBlock_;
}

void PGStatReachability::setReachableBlock(Block block) {
    std::lock_guard lock(mutex_);
    // The swap leaves the old block in the parameter, which is destroyed after the lock is
    // released; destructors of its captures may then call back into this object.
    std::swap(reachableBlock_, block);
}

PGStatReachability::Block PGStatReachability::unreachableBlock() const {
    std::lock_guard lock(mutex_);
    return unreachableBlock_;
}

void PGStatReachability::setUnreachableBlock(Block block) {
    std::lock_guard lock(mutex_);
    // Swapped for the same reason as in setReachableBlock.
    std::swap(unreachableBlock_, block);
}

std::shared_ptr<PGStatReachability> PGStatReachability::reachabilityObject() const {
    std::lock_guard lock(mutex_);
    return reachabilityObject_;
}

}  // namespace pigeon
