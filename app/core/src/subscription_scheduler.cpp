/*
 * Keeps subscriptions current with a check at once on start and another after each tick. A check
 * hands the round to the work executor, which updates the profiles the store reports as due, and
 * each report goes to the main executor, where the listener is called. One mutex guards the
 * listener and both flags, and a check that finds the scheduler stopped posts no further tick.
 */
#include "vonelo/app/subscription_scheduler.hpp"

#include <mutex>
#include <utility>

namespace vonelo::app {

// Shared with the tasks in flight, which may outlive the scheduler: a stopped one only drops their results.
struct SubscriptionScheduler::State {
    ProfileStore& store;
    Executor& main;
    Executor& work;
    SubscriptionFetcher fetch;
    Clock now;
    std::chrono::milliseconds tick;
    Listener listener;
    bool running = false;
    // One round of updates at a time: a tick during a slow download starts no second one.
    bool updating = false;
    std::mutex mutex;
};

SubscriptionScheduler::SubscriptionScheduler(ProfileStore& store, Executor& main, Executor& work,
                                             SubscriptionFetcher fetch, Clock now,
                                             std::chrono::milliseconds tick)
    : state_(std::make_shared<State>(store, main, work, std::move(fetch), std::move(now), tick)) {}

SubscriptionScheduler::~SubscriptionScheduler() {
    stop();
}

void SubscriptionScheduler::start(Listener listener) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running)
            return;
        state_->running = true;
        state_->listener = std::move(listener);
    }
    // Called after the lock is released, because check takes the same non-recursive mutex.
    check(state_);
}

void SubscriptionScheduler::stop() {
    std::lock_guard lock(state_->mutex);
    state_->running = false;
    state_->listener = nullptr;
}

void SubscriptionScheduler::check(const std::shared_ptr<State>& state) {
    std::weak_ptr<State> weak = state;
    {
        std::lock_guard lock(state->mutex);
        if (!state->running)
            return;
        // Posted before the test of updating, so the ticks go on while a long round runs. The weak
        // pointer keeps a pending tick from holding the state alive.
        state->main.postAfter(state->tick, [weak] {
            if (auto alive = weak.lock())
                check(alive);
        });
        if (state->updating)
            return;
        state->updating = true;
    }
    state->work.post([state] {
        for (const auto& id : state->store.due(state->now())) {
            {
                // Tested before each profile. It breaks rather than returns, so that updating is
                // still cleared below.
                std::lock_guard lock(state->mutex);
                if (!state->running)
                    break;
            }
            Report report{id, state->store.update(id, state->fetch, state->now()), false};
            if (auto list = state->store.load())
                report.active = list->activeId == id;
            state->main.post([state, report = std::move(report)] {
                Listener listener;
                {
                    // Copied under the lock but called outside it, so the listener may itself call
                    // stop without a deadlock.
                    std::lock_guard lock(state->mutex);
                    listener = state->listener;
                }
                if (listener)
                    listener(report);
            });
        }
        std::lock_guard lock(state->mutex);
        state->updating = false;
    });
}

} // namespace vonelo::app
