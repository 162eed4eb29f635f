#pragma once

// The helper's one service object: answers the four operations, delegating all
// real work to the core runner.

#include "vonelo/helper/core_runner.hpp"
#include "vonelo/protocol/messages.hpp"

#include <memory>
#include <optional>

namespace vonelo::helper {

class HelperService {
  public:
    explicit HelperService(std::shared_ptr<CoreRunner> core) : core_(std::move(core)) {}

    // Runs on the requesting connection's thread. The version is answered at once;
    // stop and status wait for the runner's queue; a start runs its readiness wait
    // on this thread, outside the queue. The files a start names are opened as
    // `caller` (the request's writer), so the helper never reads for anyone what they
    // could not read themselves.
    protocol::Reply handle(const protocol::Request& request,
                           std::optional<CallerIdentity> caller = std::nullopt);

    CoreRunner& core() { return *core_; }

  private:
    std::shared_ptr<CoreRunner> core_;
};

} // namespace vonelo::helper
