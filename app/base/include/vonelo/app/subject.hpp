#pragma once

// In-process publish/subscribe of values, for state that several views watch.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace vonelo::app {

// Ends a subscription when destroyed or cancelled; movable, not copyable.
class Subscription {
  public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }
    void cancel() {
        if (auto cancel = std::exchange(cancel_, nullptr))
            cancel();
    }

  private:
    std::function<void()> cancel_;
};

// Publish/subscribe of values that never fails. Delivery is synchronous; a value sent
// from inside a delivery is queued behind the one being delivered, so every subscriber
// sees the values in the order they were sent, each once.
template <class T>
class Subject {
  public:
    using Handler = std::function<void(const T&)>;

    Subject() : state_(std::make_shared<State>()) {}
    Subject(const Subject&) = delete;
    Subject& operator=(const Subject&) = delete;

    [[nodiscard]] Subscription subscribe(Handler handler) {
        auto id = state_->nextId++;
        state_->handlers.emplace(id, std::make_shared<Handler>(std::move(handler)));
        std::weak_ptr<State> weak = state_;
        return Subscription([weak, id] {
            if (auto state = weak.lock())
                state->handlers.erase(id);
        });
    }

    void send(const T& value) {
        auto state = state_;
        state->queue.push_back(value);
        if (state->delivering)
            return;
        state->delivering = true;
        while (!state->queue.empty()) {
            T next = state->queue.front();
            state->queue.erase(state->queue.begin());
            // A handler may subscribe or cancel while we deliver: walk ids, not iterators.
            // Those who subscribe now get the values sent after this one.
            for (std::uint64_t id = 0, end = state->nextId; id < end; ++id) {
                auto found = state->handlers.find(id);
                if (found == state->handlers.end())
                    continue;
                auto handler = found->second;
                (*handler)(next);
            }
        }
        state->delivering = false;
    }

  private:
    struct State {
        std::uint64_t nextId = 0;
        std::map<std::uint64_t, std::shared_ptr<Handler>> handlers;
        std::vector<T> queue;
        bool delivering = false;
    };
    std::shared_ptr<State> state_;
};

} // namespace vonelo::app
