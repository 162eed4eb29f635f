/*
 * Runs posted tasks from a queue sorted by due time, with a counter breaking ties so that equal
 * times keep their posting order. The manual variant moves its own clock and runs tasks on the
 * thread that steps it; the loop variant sleeps on a condition variable until a task falls due, a
 * new one arrives or quit() is called. Both take a task out under the mutex and run it unlocked,
 * so a task may itself post.
 */
#include "vonelo/app/executor.hpp"

namespace vonelo::app {

void ManualExecutor::post(std::function<void()> task) {
    postAfter(std::chrono::milliseconds(0), std::move(task));
}

void ManualExecutor::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.emplace(std::pair(now_ + delay, sequence_++), std::move(task));
}

std::size_t ManualExecutor::runUntilIdle() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            auto first = tasks_.begin();
            if (first == tasks_.end() || first->first.first > now_)
                return ran;
            task = std::move(first->second);
            tasks_.erase(first);
        }
        task();
        ++ran;
    }
}

std::size_t ManualExecutor::advance(std::chrono::milliseconds by) {
    std::size_t ran = runUntilIdle();
    std::chrono::milliseconds target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + by;
    }
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            auto first = tasks_.begin();
            if (first == tasks_.end() || first->first.first > target) {
                now_ = target;
                break;
            }
            // Stops at each due time instead of jumping to the target, so that delays a task posts
            // count from the moment it fell due. The max keeps the clock from going back for a
            // task already overdue.
            now_ = std::max(now_, first->first.first);
        }
        ran += runUntilIdle();
    }
    return ran + runUntilIdle();
}

std::chrono::milliseconds ManualExecutor::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::size_t ManualExecutor::pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

void LoopExecutor::post(std::function<void()> task) {
    postAfter(std::chrono::milliseconds(0), std::move(task));
}

void LoopExecutor::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    // Notified under the lock: once the task may have run, its owner may destroy
    // this executor, and a notify after unlocking would touch freed memory.
    std::lock_guard lock(mutex_);
    tasks_.emplace(std::pair(Clock::now() + delay, sequence_++), std::move(task));
    wake_.notify_one();
}

void LoopExecutor::run() {
    std::unique_lock lock(mutex_);
    // The flag is checked before each task, so a quit leaves the remaining tasks queued, and one
    // made before run() ends that run at once.
    while (!quit_) {
        if (tasks_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto first = tasks_.begin();
        if (first->first.first > Clock::now()) {
            wake_.wait_until(lock, first->first.first);
            continue;
        }
        auto task = std::move(first->second);
        tasks_.erase(first);
        lock.unlock();
        task();
        lock.lock();
    }
    quit_ = false;
}

void LoopExecutor::quit() {
    std::lock_guard lock(mutex_);
    quit_ = true;
    wake_.notify_one();
}

} // namespace vonelo::app
