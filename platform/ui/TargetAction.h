// Target-action pairs, as controls, bar button items and gesture recognizers
// keep them.
//
// A target is known by its address (used to remove it again) and is not
// retained. An action is a callable given the sender. Two ways to add one:
//
//   control->addTarget(this, [this](Control&) { back(); }, kControlEventTouchUpInside);
//   control->addTarget(shared_from_this(), &Screen::back, kControlEventTouchUpInside);
//
// The second form holds the target weakly: once the target object is gone its
// action is skipped. The method may take the sender (Sender&) or nothing.
// Main thread only, like the objects that keep these lists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace platform {

template <class Sender>
class TargetActionList {
public:
    using Action = std::function<void(Sender&)>;

    // An action that calls target's method while the target lives.
    template <class T, class Method>
    static Action bind(const std::shared_ptr<T>& target, Method method) {
        std::weak_ptr<T> weak = target;
        return [weak, method](Sender& sender) {
            auto t = weak.lock();
            if (!t) return;
            if constexpr (std::is_invocable_v<Method, T&, Sender&>)
                std::invoke(method, *t, sender);
            else
                std::invoke(method, *t);
        };
    }

    void add(const void* target, Action action, uint64_t events, std::function<bool()> alive = {}) {
        if (!action || events == 0) return;
        entries_.push_back({target, std::move(alive), std::move(action), events});
    }
    // Removes the target's actions for the events (every action of every
    // target when target is nullptr). An entry left with no events goes.
    void remove(const void* target, uint64_t events) {
        for (auto& e : entries_)
            if (!target || e.target == target) e.events &= ~events;
        std::erase_if(entries_, [](const Entry& e) { return e.events == 0; });
    }

    // For each event bit, lowest first, calls every action added for it, in
    // the order they were added. The list may change while it runs; the
    // changes count from the next send.
    void send(Sender& sender, uint64_t events) const {
        const auto snapshot = entries_;
        for (int bit = 0; bit < 64; ++bit) {
            const uint64_t event = uint64_t(1) << bit;
            if (!(events & event)) continue;
            for (const auto& e : snapshot) {
                if (!(e.events & event)) continue;
                if (e.alive && !e.alive()) continue;
                e.action(sender);
            }
        }
    }

    // The distinct targets, in the order they were first added.
    std::vector<const void*> targets() const {
        std::vector<const void*> out;
        for (const auto& e : entries_)
            if (std::find(out.begin(), out.end(), e.target) == out.end()) out.push_back(e.target);
        return out;
    }
    // The events the target has actions for (any target when nullptr).
    uint64_t events(const void* target = nullptr) const {
        uint64_t mask = 0;
        for (const auto& e : entries_)
            if (!target || e.target == target) mask |= e.events;
        return mask;
    }
    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        const void* target;
        std::function<bool()> alive;
        Action action;
        uint64_t events;
    };
    std::vector<Entry> entries_;
};

// Adds target's method to the list, holding the target weakly.
template <class Sender, class T, class Method>
void addWeakTarget(TargetActionList<Sender>& list, const std::shared_ptr<T>& target, Method method, uint64_t events) {
    std::weak_ptr<T> weak = target;
    list.add(target.get(), TargetActionList<Sender>::bind(target, method), events,
             [weak] { return !weak.expired(); });
}

}  // namespace platform
