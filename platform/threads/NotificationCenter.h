// Notifications: named broadcasts from a sender to every observer that asked
// for that name (or for all names) and that sender (or any sender).
//
// A Notification carries the sender two ways: `object`, an opaque identity
// that observers filter on (the address of the sender, compared and never
// dereferenced), and `payload`, what the sender hands over with it. The
// payload is a std::any rather than a std::shared_ptr<void>: it holds a
// shared_ptr to the sending object just as well, also a plain value (a text, an
// Error) that has no object of its own, and reading it is type-checked
// (payloadAs<T>() answers nullptr on a mismatch instead of reinterpreting).
// post() of a std::shared_ptr<T> fills both from it.
//
// post() delivers on the posting thread, to the observers registered when it
// starts, in the order they were registered. An observer registered with a
// queue has its callback run on that queue, and post() waits until it has run
// (at once, inline, when the posting thread is already running that queue's
// work). Observers may be added and removed from inside a callback; once
// removeObserver returns, the removed observer is not called again by any post
// on the thread that removed it, including the post in progress (a callback
// already running on another thread may still end).
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"

namespace platform {

class OperationQueue;
class DispatchQueue;

struct Notification {
    std::string name;
    // The sender's identity, matched against observers' object filters.
    const void* object = nullptr;
    // What the sender hands over (often a std::shared_ptr to itself).
    std::any payload;
    // A dictionary of details, or null.
    Value userInfo;

    // The payload as a T, or nullptr when it holds something else.
    template <class T>
    const T* payloadAs() const {
        return std::any_cast<T>(&payload);
    }
    // The payload when it is a std::shared_ptr<T>, else nullptr.
    template <class T>
    std::shared_ptr<T> objectAs() const {
        if (auto* p = payloadAs<std::shared_ptr<T>>()) return *p;
        return nullptr;
    }
};

// Where an observer's callback runs: on the posting thread (none), on an
// operation queue, or on a dispatch queue.
struct ObserverQueue {
    ObserverQueue() = default;
    ObserverQueue(std::nullptr_t) {}
    ObserverQueue(std::shared_ptr<OperationQueue> queue) : operationQueue(std::move(queue)) {}
    ObserverQueue(std::shared_ptr<DispatchQueue> queue) : dispatchQueue(std::move(queue)) {}

    std::shared_ptr<OperationQueue> operationQueue;
    std::shared_ptr<DispatchQueue> dispatchQueue;
};

struct NotificationObserverToken {
    uint64_t id = 0;
    explicit operator bool() const { return id != 0; }
    bool operator==(const NotificationObserverToken&) const = default;
};

class NotificationCenter {
public:
    using Callback = std::function<void(const Notification& notification)>;

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process-wide centre.
    static std::shared_ptr<NotificationCenter> defaultCenter();

    // Registers callback for notifications of `name` (empty: every name) from
    // `object` (nullptr: every sender). `owner` (optional) is the observing
    // object's address, for removal of all its registrations at once.
    NotificationObserverToken addObserver(std::string name, const void* object, ObserverQueue queue,
                                          Callback callback, const void* owner = nullptr);
    NotificationObserverToken addObserver(std::string name, const void* object, Callback callback,
                                          const void* owner = nullptr);

    void removeObserver(NotificationObserverToken token);
    // Removes the owner's registrations for `name` (empty: every name) and
    // `object` (nullptr: every sender filter).
    void removeObserver(const void* owner, std::string_view name = {}, const void* object = nullptr);

    void post(const Notification& notification);
    void post(std::string name, const void* object = nullptr, Value userInfo = {});
    // The sender's identity and payload both from one shared_ptr.
    template <class T>
    void post(std::string name, const std::shared_ptr<T>& object, Value userInfo = {}) {
        post(Notification{std::move(name), object.get(), object, std::move(userInfo)});
    }

private:
    struct Observer {
        uint64_t id;
        std::string name;
        const void* object;
        const void* owner;
        ObserverQueue queue;
        Callback callback;
        std::atomic<bool> active{true};
    };
    void deliver(const std::shared_ptr<Observer>& observer, const Notification& notification);

    std::mutex mutex_;
    uint64_t nextId_ = 0;
    std::vector<std::shared_ptr<Observer>> observers_;
};

}  // namespace platform
