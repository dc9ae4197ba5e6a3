// What the HTTP layer's tests share: what the closures of one call saw.
#pragma once

#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/RunLoop.h"

namespace httptest {

inline platform::Data bytesOf(std::string_view s) { return platform::Data(s.begin(), s.end()); }

// The closures of one call (a manager's operation or task), and what they
// saw: how often each ran, on which queue, with what. `Item` is the
// operation or task pointer the closures receive.
template <class Item>
struct CallOutcome {
    std::atomic<int> successes{0}, failures{0};
    std::atomic<bool> onMain{true};
    std::mutex mutex;
    std::string queueLabel;
    Item item;
    std::optional<platform::Error> error;
    std::any object;

    void record(const Item& i) {
        if (!platform::RunLoop::isMainThread()) onMain = false;
        std::lock_guard lock(mutex);
        item = i;
        queueLabel = platform::DispatchQueue::currentLabel();
    }
    auto success() {
        return [this](const Item& i, const std::any& o) {
            record(i);
            {
                std::lock_guard lock(mutex);
                object = o;
            }
            ++successes;
        };
    }
    auto headSuccess() {
        return [this](const Item& i) {
            record(i);
            ++successes;
        };
    }
    auto failure() {
        return [this](const Item& i, const platform::Error& e) {
            record(i);
            {
                std::lock_guard lock(mutex);
                error = e;
            }
            ++failures;
        };
    }
    bool done() const { return successes + failures > 0; }
};

}  // namespace httptest
