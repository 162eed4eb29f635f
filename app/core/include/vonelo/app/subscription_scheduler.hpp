#pragma once

// Scheduled updates of the address profiles while the app runs: every so often the store is asked which
// profiles are due, and each is downloaded again on a worker, one at a time, so neither the window nor a
// connect waits for a provider. What came of each update is told on the main executor; a changed profile
// that is in use is the caller's cue to restart the core with it.

#include "vonelo/app/executor.hpp"
#include "vonelo/app/profile_store.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace vonelo::app {

class SubscriptionScheduler {
  public:
    // Wall-clock Unix seconds: the list keeps its times so, across restarts of the app.
    using Clock = std::function<std::int64_t()>;
    struct Report {
        std::string id;
        std::expected<UpdateOutcome, std::string> outcome;
        bool active = false; // the profile in use when the update finished
    };
    using Listener = std::function<void(const Report&)>;

    SubscriptionScheduler(ProfileStore& store, Executor& main, Executor& work, SubscriptionFetcher fetch,
                          Clock now, std::chrono::milliseconds tick = std::chrono::minutes(10));
    ~SubscriptionScheduler();
    SubscriptionScheduler(const SubscriptionScheduler&) = delete;
    SubscriptionScheduler& operator=(const SubscriptionScheduler&) = delete;

    // Looks at once and then every tick until stop() or destruction.
    void start(Listener listener);
    void stop();

  private:
    struct State;
    static void check(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

} // namespace vonelo::app
