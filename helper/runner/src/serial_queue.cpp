/*
 * Runs closures one at a time, in the order they were queued, on one thread that the object owns.
 * Callers append under the mutex and wake the worker, which runs each closure outside the lock, so
 * that work may itself queue more.
 */
#include "vonelo/helper/serial_queue.hpp"

#include "vonelo/platform/process.hpp"

namespace vonelo::helper {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    worker_ = std::thread([this] {
        // Named before any work runs, so every stack a debugger shows on it carries the label.
        platform::setThreadName(label_);
        run();
    });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable())
        worker_.join();
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void SerialQueue::run() {
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            // Checked instead of stopping_, so work already queued at destruction still runs.
            if (work_.empty())
                return;
            next = std::move(work_.front());
            work_.pop_front();
        }
        next();
    }
}

} // namespace vonelo::helper
