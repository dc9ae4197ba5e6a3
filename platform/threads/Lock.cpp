/*
 * Turns dates of the replaceable clock into real waiting times, and implements the waits of
 * Condition and the per-address locks of Synchronized. Those locks live in one table whose entries
 * count their users, so an entry is gone once its last user leaves.
 */
#include "platform/threads/Lock.h"

#include <chrono>
#include <unordered_map>

#include "platform/core/Clock.h"

namespace platform {

std::chrono::nanoseconds realTimeUntil(Date limit) {
    double seconds = limit.timeIntervalSinceDate(Clock::current()->now());
    if (!(seconds > 0)) return std::chrono::nanoseconds(0);
    // The cap of 1e9 seconds is 1e18 nanoseconds, which still fits a signed 64-bit count.
    if (seconds > 1e9) seconds = 1e9;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

namespace {

struct SyncEntry {
    std::recursive_mutex mutex;
    int users = 0;
};

std::mutex& syncTableMutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::unordered_map<const void*, SyncEntry*>& syncTable() {
    static auto* table = new std::unordered_map<const void*, SyncEntry*>;
    return *table;
}

}  // namespace

void Condition::wait() {
    // The caller already holds mutex_: it is adopted here, and release() leaves it locked on
    // return.
    std::unique_lock lock(mutex_, std::adopt_lock);
    condition_.wait(lock);
    lock.release();
}

bool Condition::waitUntilDate(Date limit) {
    std::unique_lock lock(mutex_, std::adopt_lock);
    bool signalled = condition_.wait_for(lock, realTimeUntil(limit)) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
}

Synchronized::Synchronized(const void* object) : object_(object) {
    SyncEntry* entry;
    {
        std::lock_guard lock(syncTableMutex());
        SyncEntry*& slot = syncTable()[object];
        if (!slot) slot = new SyncEntry;
        entry = slot;
        // Counted before blocking on the entry's mutex, so the present holder's destructor cannot
        // delete an entry that someone is waiting for.
        ++entry->users;
    }
    entry->mutex.lock();
    entry_ = entry;
}

Synchronized::~Synchronized() {
    auto* entry = static_cast<SyncEntry*>(entry_);
    entry->mutex.unlock();
    std::lock_guard lock(syncTableMutex());
    if (--entry->users == 0) {
        syncTable().erase(object_);
        delete entry;
    }
}

}  // namespace platform
