#pragma once

// The app's own URI scheme in the web engine: vone://app/<path> serves the page's files from the
// web folder, so the page's 'self' is those files alone, and vone://app/controller/<path> is the
// core's controller, reached by the app itself (see controller_relay.hpp): the page never holds
// the controller's secret.

#include "vonelo/app/core_manager.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace vonelo::gtk {

class AppScheme {
  public:
    // The controller's address and secret for one connection whose far end belongs to
    // `peerOwner` (nothing when it could not be told): voneMger::controllerAccess(peerOwner).
    using AccessCheck =
        std::function<std::optional<app::ControllerAccess>(std::optional<std::uint32_t> peerOwner)>;

    // Registers the scheme on the default web context once per process (later calls only replace
    // the folder and the check), before any view loads from it. Runs on the main thread.
    static void install(const std::filesystem::path& webRoot, AccessCheck access);
};

} // namespace vonelo::gtk
