#include "vonelo/app/helper_manager.hpp"

#include "vonelo/app/texts.hpp"
#include "vonelo/protocol/transport.hpp"
#include "vonelo/protocol/wire.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace vonelo::app {

std::string HelperError::text() const {
    switch (kind) {
    case Kind::installFailed:
        return std::string(texts::kHelperInstallFailed) + message;
    case Kind::authorizationDenied:
        return std::string(texts::kNotAuthorized);
    case Kind::unavailable:
        return std::string(texts::kHelperUnavailable);
    case Kind::timeout:
        return std::string(texts::kHelperTimedOut);
    case Kind::transport:
        return message;
    }
    return message;
}

namespace {

using Clock = std::chrono::steady_clock;

// One call from request to completion. Exactly one party claims it: the worker that
// runs it, or the timer that ends it while it still waits for a worker.
struct Call {
    Call(std::chrono::milliseconds timeout, protocol::Request what, Executor& where, HelperCompletion then)
        : deadline(Clock::now() + timeout), request(std::move(what)), executor(where),
          completion(std::move(then)) {}

    bool claim() { return !claimed.exchange(true); }

    // Only the claimant gets here, once; moving the completion out releases what the
    // caller captured as soon as it has run.
    void finish(HelperResult outcome) {
        executor.post([done = std::move(completion), outcome = std::move(outcome)]() mutable {
            done(std::move(outcome));
        });
    }

    const Clock::time_point deadline;
    const protocol::Request request;
    Executor& executor;
    HelperCompletion completion;
    std::atomic<bool> claimed{false};
};

// The request over a fresh connection, by the deadline; the connection is closed
// when it returns.
HelperResult overTheSocket(const std::string& path, const Call& call) {
    // The request carries configurations and core paths, and a reply decides what the
    // app believes about the machine: only a peer running as root counts as the helper.
    auto reply = protocol::call(path, call.request, {.deadline = call.deadline, .peerUid = 0u});
    // Whatever is learnt after the deadline has lost to the time-out.
    if (Clock::now() >= call.deadline)
        return std::unexpected(HelperError::timeout());
    if (reply)
        return std::move(*reply);
    const std::error_code& error = reply.error();
    if (error == std::errc::timed_out)
        return std::unexpected(HelperError::timeout());
    if (error == std::errc::message_size)
        return std::unexpected(HelperError::transport("The request is larger than the helper accepts"));
    // A peer that is not root, or that answers outside the protocol, is not the helper.
    if (error == std::errc::protocol_error)
        return std::unexpected(HelperError::unavailable());
    // The system's own words, as for any transport failure; a connection that ends
    // before the whole reply reads as a reset, so the user sees no text of ours in
    // another language.
    return std::unexpected(HelperError::transport(error.message()));
}

} // namespace

class HelperManager::Workers {
  public:
    explicit Workers(std::string path) : path_(std::move(path)) {}

    ~Workers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_)
            thread.join();
    }

    void submit(std::shared_ptr<Call> call) {
        bool waits = false;
        std::string cannotStart;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(call);
            if (idle_ >= queue_.size()) {
                wake_.notify_one();
            } else if (threads_.size() < kMaxWorkers) {
                try {
                    threads_.emplace_back([this] { run(); });
                } catch (const std::system_error& error) {
                    waits = !threads_.empty();
                    if (!waits) {
                        queue_.pop_back();
                        cannotStart = error.what();
                    }
                }
            } else {
                waits = true;
            }
        }
        if (!cannotStart.empty() && call->claim())
            call->finish(std::unexpected(HelperError::transport(cannotStart)));
        // Every worker is busy (a start may hold one for half a minute): the time-out
        // must not wait for them.
        if (waits) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(call->deadline - Clock::now());
            call->executor.postAfter(std::max(left, std::chrono::milliseconds(0)), [call] {
                if (call->claim())
                    call->finish(std::unexpected(HelperError::timeout()));
            });
        }
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }

  private:
    // Takes calls until the manager goes away; those already taken are finished first.
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!queue_.empty()) {
                auto call = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                if (call->claim())
                    call->finish(overTheSocket(path_, *call));
                call.reset();
                lock.lock();
                continue;
            }
            if (stopping_)
                return;
            ++idle_;
            wake_.wait(lock);
            --idle_;
        }
    }

    const std::string path_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Call>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0; // waiting in wake_, each one for a call of the queue
    bool stopping_ = false;
};

namespace {

// The shared instance's socket, fixed by its creation. Guarded: the window names it on the
// main thread, but a worker might be the first to ask.
struct SharedSlot {
    std::mutex mutex;
    std::string socketPath{protocol::kSocketPath};
    HelperManager* instance = nullptr;
};

SharedSlot& sharedSlot() {
    static SharedSlot* slot = new SharedSlot;
    return *slot;
}

} // namespace

HelperManager& HelperManager::shared() {
    SharedSlot& slot = sharedSlot();
    std::lock_guard lock(slot.mutex);
    if (!slot.instance) {
        HelperSetupPaths paths;
        // A helper on a socket other than the system's was started by hand, not by our units.
        paths.systemUnits = slot.socketPath == protocol::kSocketPath;
        slot.instance = new HelperManager(slot.socketPath, std::move(paths));
    }
    return *slot.instance;
}

void HelperManager::configureShared(std::string socketPath) {
    SharedSlot& slot = sharedSlot();
    std::lock_guard lock(slot.mutex);
    if (slot.instance)
        throw std::logic_error("HelperManager::configureShared after the shared instance was made");
    slot.socketPath = std::move(socketPath);
}

// One thread per task; finished ones are joined when the next one starts, the rest
// when the manager goes away.
class HelperManager::Tasks {
  public:
    ~Tasks() {
        std::lock_guard lock(mutex_);
        for (auto& task : tasks_)
            task.thread.join();
    }

    void start(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (it->finished->load()) {
                it->thread.join();
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        tasks_.push_back({std::thread([work = std::move(work), finished] {
                              work();
                              finished->store(true);
                          }),
                          finished});
    }

  private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex mutex_;
    std::list<Task> tasks_;
};

HelperManager::HelperManager(std::string socketPath, HelperSetupPaths setupPaths, Calls calls)
    : socketPath_(std::move(socketPath)), setupPaths_(std::move(setupPaths)), calls_(calls),
      workers_(std::make_unique<Workers>(socketPath_)), tasks_(std::make_unique<Tasks>()) {}

HelperManager::~HelperManager() {
    // The setup tasks may still hand a version request to the workers.
    tasks_.reset();
}

void HelperManager::startTask(std::function<void()> work) {
    tasks_->start(std::move(work));
}

std::size_t HelperManager::workerCount() const {
    return workers_->count();
}

void HelperManager::call(std::chrono::milliseconds timeout, protocol::Request request, Executor& executor,
                         HelperCompletion completion) {
    auto made = std::make_shared<Call>(timeout, std::move(request), executor, std::move(completion));
    if (calls_ == Calls::onWorkers)
        return workers_->submit(std::move(made));
    // Still told through the executor, as from a worker, so no completion runs inside its caller.
    made->claim();
    made->finish(overTheSocket(socketPath_, *made));
}

} // namespace vonelo::app
