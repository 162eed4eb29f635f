#pragma once

// Where the app's portable logic runs its work: the GTK main loop in the window,
// a plain loop in `ctl`, a hand-stepped one in tests. Everything posted to one
// executor runs on one thread, in order.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace vonelo::app {

class Executor {
  public:
    virtual ~Executor() = default;
    // Runs the task soon, after what is already posted. Safe from any thread.
    virtual void post(std::function<void()> task) = 0;
    // Runs the task once `delay` has passed (monotonic). Safe from any thread.
    virtual void postAfter(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// Stepped by hand: nothing runs until the test says so, and time moves only when
// the test advances it.
class ManualExecutor : public Executor {
  public:
    void post(std::function<void()> task) override;
    void postAfter(std::chrono::milliseconds delay, std::function<void()> task) override;

    // Runs every task that is due now, including those they post; returns how many ran.
    std::size_t runUntilIdle();
    // Moves the clock forward step by step, running what falls due on the way.
    std::size_t advance(std::chrono::milliseconds by);
    std::chrono::milliseconds now() const;
    std::size_t pending() const;

  private:
    mutable std::mutex mutex_;
    std::chrono::milliseconds now_{0};
    std::uint64_t sequence_ = 0;
    std::multimap<std::pair<std::chrono::milliseconds, std::uint64_t>, std::function<void()>> tasks_;
};

// A loop on the thread that calls run(): tasks posted from anywhere run there until quit().
class LoopExecutor : public Executor {
  public:
    void post(std::function<void()> task) override;
    void postAfter(std::chrono::milliseconds delay, std::function<void()> task) override;
    void run();
    void quit();

  private:
    using Clock = std::chrono::steady_clock;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t sequence_ = 0;
    std::multimap<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> tasks_;
    bool quit_ = false;
};

} // namespace vonelo::app
