#include "vonelo/helper/helper_service.hpp"

#include "vonelo/protocol/build_constants.hpp"

namespace vonelo::helper {

protocol::Reply HelperService::handle(const protocol::Request& request) {
    using namespace protocol;
    if (std::holds_alternative<GetVersionRequest>(request))
        return VersionReply{std::string(kHelperVersion)};
    if (auto* start = std::get_if<StartCoreRequest>(&request))
        return StartReply{core_->start(start->corePath, start->resourceDir, start->config)};
    if (std::holds_alternative<StopCoreRequest>(request)) {
        core_->queue().sync([this] { core_->stop(); });
        return StopReply{};
    }
    return StatusReply{core_->queue().sync([this] { return core_->isRunning(); })};
}

} // namespace vonelo::helper
