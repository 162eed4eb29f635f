#pragma once

// Whether the app may end now or must first have the helper stop the core. Quitting while a
// core is known (connecting, connected, or being stopped) must not leave it running as root
// with nobody to stop it; quitting while disconnected must not wait on a helper that may not
// even be installed. Portable: the window's toolkit glue only asks and carries out the reply.

#include "vonelo/app/core_manager.hpp"
#include "vonelo/app/executor.hpp"

#include <functional>

namespace vonelo::app {

enum class TerminateReply {
    now,  // end the application at once; the reply callback is never called
    later // keep running; the reply callback says when to end
};

class TerminationGate {
  public:
    // Both outlive the gate.
    TerminationGate(voneMger& manager, Executor& executor) : manager_(manager), executor_(executor) {}

    // Asked on every quit request (window close, the quit action, the session ending, a signal).
    // Disconnected: now. Otherwise later, and `reply` runs on the executor once the manager's
    // stop has completed (at once when a stop is already in flight, which owns the wait). A
    // request while an earlier one still waits joins it: later, and only the first reply runs.
    TerminateReply shouldTerminate(std::function<void()> reply);

    bool waiting() const { return waiting_; }

  private:
    voneMger& manager_;
    Executor& executor_;
    bool waiting_ = false;
};

} // namespace vonelo::app
