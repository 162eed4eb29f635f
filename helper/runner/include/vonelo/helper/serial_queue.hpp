#pragma once

// A serial queue: one worker thread running submitted work in FIFO order.
// `sync` blocks the caller until its work has run; `async` returns at once.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace vonelo::helper {

class SerialQueue {
  public:
    explicit SerialQueue(std::string label);
    // Runs what is queued, then stops the worker.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // True on the queue's own worker thread.
    bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

    void async(std::function<void()> work);

    // Work submitted from the queue's own thread runs inline: waiting for itself
    // would never end.
    template <typename F>
    auto sync(F&& work) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (isCurrent())
            return work();
        std::packaged_task<R()> task(std::forward<F>(work));
        auto result = task.get_future();
        async([&task] { task(); });
        return result.get();
    }

  private:
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace vonelo::helper
