// A value that one thread writes while others read it (the settings'
// texts, which the upload worker reads on its own thread): every read and
// write takes the value's own lock, and a read answers a copy.
#pragma once

#include <mutex>
#include <utility>

namespace analytics {

template <class T>
class TLANGuarded {
public:
    TLANGuarded() = default;
    TLANGuarded(T value) : value_(std::move(value)) {}  // NOLINT: stands for a plain T field
    TLANGuarded(const TLANGuarded&) = delete;
    TLANGuarded& operator=(const TLANGuarded&) = delete;

    T get() const {
        std::lock_guard guard(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard guard(mutex_);
        value_ = std::move(value);
    }
    TLANGuarded& operator=(T value) {
        set(std::move(value));
        return *this;
    }
    operator T() const { return get(); }  // NOLINT: reads as the plain field did
    explicit operator bool() const
        requires requires(const T& t) { static_cast<bool>(t); }
    {
        return static_cast<bool>(get());
    }

    template <class U>
    friend bool operator==(const TLANGuarded& a, const U& b) {
        return a.get() == b;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace analytics
