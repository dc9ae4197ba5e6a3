/*
 * Keeps registrations in the order they were added and delivers a posted notification to those
 * whose name and sender filters match. post() copies the matches under the mutex and calls them
 * after releasing it, so callbacks may post, add or remove observers themselves. Removal takes a
 * registration off the list and clears its active flag, which deliver() reads just before the
 * call, so a post already under way skips it.
 */
#include "platform/threads/NotificationCenter.h"

#include <algorithm>

#include "platform/threads/Dispatch.h"
#include "platform/threads/OperationQueue.h"

namespace platform {

std::shared_ptr<NotificationCenter> NotificationCenter::defaultCenter() {
    // Leaked on purpose: observers may post while the process exits.
    static auto* center = new std::shared_ptr<NotificationCenter>(std::make_shared<NotificationCenter>());
    return *center;
}

NotificationObserverToken NotificationCenter::addObserver(std::string name, const void* object, ObserverQueue queue,
                                                          Callback callback, const void* owner) {
    if (!callback) return {};
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->object = object;
    observer->owner = owner;
    observer->queue = std::move(queue);
    observer->callback = std::move(callback);
    std::lock_guard lock(mutex_);
    // Counting starts at one, so an id of zero can stand for no registration. Taking the id and
    // appending under one lock keeps the list in id order.
    observer->id = ++nextId_;
    observers_.push_back(observer);
    return NotificationObserverToken{observer->id};
}

NotificationObserverToken NotificationCenter::addObserver(std::string name, const void* object, Callback callback,
                                                          const void* owner) {
    return addObserver(std::move(name), object, ObserverQueue{}, std::move(callback), owner);
}

void NotificationCenter::removeObserver(NotificationObserverToken token) {
    if (!token) return;
    std::vector<std::shared_ptr<Observer>> removed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = observers_.begin(); it != observers_.end(); ++it) {
            if ((*it)->id != token.id) continue;
            (*it)->active = false;
            removed.push_back(std::move(*it));
            observers_.erase(it);
            break;
        }
    }
    // Callbacks (and what they hold) go away outside the lock.
}

void NotificationCenter::removeObserver(const void* owner, std::string_view name, const void* object) {
    if (!owner) return;
    std::vector<std::shared_ptr<Observer>> removed;
    {
        std::lock_guard lock(mutex_);
        auto matches = [&](const std::shared_ptr<Observer>& o) {
            return o->owner == owner && (name.empty() || o->name == name) && (!object || o->object == object);
        };
        // Flagged and kept in a first pass, erased in a second: the references in removed let the
        // callbacks be destroyed after the lock is released, since their captures may call back
        // into this centre.
        for (auto& o : observers_) {
            if (!matches(o)) continue;
            o->active = false;
            removed.push_back(o);
        }
        std::erase_if(observers_, matches);
    }
}

void NotificationCenter::post(std::string name, const void* object, Value userInfo) {
    post(Notification{std::move(name), object, {}, std::move(userInfo)});
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& o : observers_) {
            // An empty name or a null object in the registration acts as a wildcard; one with both
            // matches every notification.
            if (!o->name.empty() && o->name != notification.name) continue;
            if (o->object && o->object != notification.object) continue;
            matching.push_back(o);
        }
    }
    for (const auto& observer : matching) deliver(observer, notification);
}

void NotificationCenter::deliver(const std::shared_ptr<Observer>& observer, const Notification& notification) {
    auto call = [&] {
        // Checked right before the call: removal from an earlier callback counts.
        if (observer->active) observer->callback(notification);
    };
    if (auto& queue = observer->queue.dispatchQueue) {
        // Work on a serial queue that synced onto its own queue would wait for itself, so the
        // callback runs inline there.
        if (queue->isCurrent()) {
            call();
        } else {
            queue->sync(call);
        }
        return;
    }
    if (auto& queue = observer->queue.operationQueue) {
        if (OperationQueue::currentQueue() == queue) {
            call();
            return;
        }
        // The lambda refers to this frame's observer and notification, so this thread has to stay
        // here until the operation has finished.
        auto operation = BlockOperation::create(call);
        queue->addOperation(operation);
        operation->waitUntilFinished();
        return;
    }
    call();
}

}  // namespace platform
