#pragma once

// The few requests the app itself makes to the core's REST controller (the page makes all
// others): the indicator reads and sets the proxy mode. They go the way the page's do
// (app::relay): the secret is sent only on a connection whose far end the core manager vouches
// for, asked on that very connection. The answer is read on a thread of its own and comes back
// on the main executor.

#include "vonelo/app/controller_relay.hpp"
#include "vonelo/app/desktop_presence.hpp"
#include "vonelo/app/executor.hpp"

#include <functional>
#include <optional>
#include <string>

namespace vonelo::gtk {

// The response's body for a 2xx status, otherwise nothing (no core of ours behind the port, no
// answer within a few seconds, another status). Call on the main thread, where the core manager
// answers `check`.
void controllerRequest(app::Executor& main, const app::relay::AccessCheck& check, std::string method,
                       std::string path, std::string body,
                       std::function<void(std::optional<std::string> body)> done);

// The mode in a `GET /configs` answer, if it names one.
std::optional<app::ProxyMode> modeOfConfigs(const std::string& body);

} // namespace vonelo::gtk
