#pragma once

// The few requests the app itself makes to the core's REST controller (the page makes all
// others): the indicator reads and sets the proxy mode. One HTTP/1.0 request per connection to
// the loopback address the core manager vouched for, with that run's secret; the socket work
// runs on a thread of its own and the answer comes back on the main executor.

#include "vonelo/app/core_manager.hpp"
#include "vonelo/app/desktop_presence.hpp"
#include "vonelo/app/executor.hpp"

#include <functional>
#include <optional>
#include <string>

namespace vonelo::gtk {

// The response's body for a 2xx status, otherwise nothing (no answer within a few seconds, a
// refused connection, another status).
void controllerRequest(app::Executor& main, const app::ControllerAccess& access, std::string method,
                       std::string path, std::string body,
                       std::function<void(std::optional<std::string> body)> done);

// The mode in a `GET /configs` answer, if it names one.
std::optional<app::ProxyMode> modeOfConfigs(const std::string& body);

} // namespace vonelo::gtk
