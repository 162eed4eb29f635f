#pragma once

// The helper's one service object: answers the four operations, delegating all
// real work to the core runner.

#include "vonelo/helper/core_runner.hpp"
#include "vonelo/protocol/messages.hpp"

#include <memory>

namespace vonelo::helper {

class HelperService {
  public:
    explicit HelperService(std::shared_ptr<CoreRunner> core) : core_(std::move(core)) {}

    // Runs on the requesting connection's thread. The version is answered at once;
    // stop and status wait for the runner's queue; a start runs its readiness wait
    // on this thread, outside the queue.
    protocol::Reply handle(const protocol::Request& request);

    CoreRunner& core() { return *core_; }

  private:
    std::shared_ptr<CoreRunner> core_;
};

} // namespace vonelo::helper
