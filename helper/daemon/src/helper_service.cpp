#include "vonelo/helper/helper_service.hpp"

#include "vonelo/protocol/build_constants.hpp"
#include "vonelo/protocol/core_config.hpp"

namespace vonelo::helper {

protocol::Reply HelperService::handle(const protocol::Request& request,
                                      std::optional<CallerIdentity> caller) {
    using namespace protocol;
    if (std::holds_alternative<GetVersionRequest>(request))
        return VersionReply{std::string(kHelperVersion)};
    if (auto* start = std::get_if<StartCoreRequest>(&request)) {
        // The app's builder already keeps the controller and the core's home private,
        // but any operator can send a config of their own: the same guard runs here.
        auto guarded = guardControllerKeys(start->config);
        if (!guarded)
            return StartReply{guarded.error()};
        auto started = core_->start(start->corePath, start->resourceDir, *guarded, caller);
        StartReply reply;
        reply.message = started ? std::nullopt : std::optional<std::string>(started.error());
        return reply;
    }
    if (std::holds_alternative<StopCoreRequest>(request)) {
        core_->queue().sync([this] { core_->stop(); });
        return StopReply{};
    }
    return core_->queue().sync([this, &caller] {
        const bool running = core_->isRunning();
        return StatusReply{running, running ? core_->runNumber() : 0,
                           core_->lastRunEnd(caller ? std::optional(caller->uid) : std::nullopt)};
    });
}

} // namespace vonelo::helper
