#include "termination.hpp"

#include <utility>

namespace vonelo::app {

TerminateReply TerminationGate::shouldTerminate(std::function<void()> reply) {
    if (waiting_)
        return TerminateReply::later;
    if (manager_.status() == CoreStatus::disconnected)
        return TerminateReply::now;
    waiting_ = true;
    // Its own task, so the caller (a signal handler, a close request) returns before the helper
    // is asked; the loop keeps running while the stop is in flight.
    executor_.post([this, reply = std::move(reply)]() mutable {
        manager_.stop([this, reply = std::move(reply)] {
            waiting_ = false;
            if (reply)
                reply();
        });
    });
    return TerminateReply::later;
}

} // namespace vonelo::app
