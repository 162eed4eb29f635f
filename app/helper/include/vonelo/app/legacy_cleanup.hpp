#pragma once

// Earlier releases tunnelled through a system VPN configuration served by the app's own
// packet-tunnel provider. The core now runs under the privileged helper and those
// configurations are dead weight that could still connect on demand: each time the
// window's main view comes on screen we switch them off, stop them and delete them.
// Nothing is shown to the user; a failure is one log line and waits for the next run.

#include "vonelo/app/executor.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vonelo::app {

// One of this application's system VPN configurations.
class VpnConfiguration {
  public:
    virtual ~VpnConfiguration() = default;
    // The provider identifier when the configuration's protocol is a tunnel-provider one that
    // names its provider; nothing when the protocol is absent, of another kind, or names none.
    virtual std::optional<std::string> tunnelProviderIdentifier() const = 0;
    // On the object only; the system keeps the old value until the configuration is saved.
    virtual void setOnDemandEnabled(bool enabled) = 0;
    // Asks the system to take the tunnel down if it is up; there is no completion.
    virtual void stopTunnel() = 0;
    // Deletes the configuration from the system's preferences; `done` gets the error's
    // description, or nothing on success. It may run on any thread.
    virtual void remove(std::function<void(std::optional<std::string> error)> done) = 0;
};

using VpnConfigurations = std::vector<std::shared_ptr<VpnConfiguration>>;

// The system's store of this application's VPN configurations.
class VpnConfigurationStore {
  public:
    using LoadResult = std::expected<VpnConfigurations, std::string>;
    virtual ~VpnConfigurationStore() = default;
    // All of this application's configurations in the system's order, or the error's
    // description. `done` may run on any thread.
    virtual void loadAll(std::function<void(LoadResult)> done) = 0;
};

// The retired provider: the app's identifier + ".Vonelotun".
const std::string& legacyTunnelProviderIdentifier();

inline constexpr std::string_view kLegacyCleanupLogPrefix = "VoneVPN legacy VPN cleanup failed: ";

// One run over the store: every configuration of the retired provider (exact match) has
// on-demand switched off, its tunnel stopped and is removed, in the store's order. A failed
// load or removal writes one log line and ends the run. Never fails to the caller; the store's
// completions are brought back to `executor`, and `done` (if any) runs there when the run ends.
void removeLegacyVpnConfigurations(VpnConfigurationStore& store, Executor& executor,
                                   std::function<void()> done = {});

// This platform's store. Linux has no system-wide VPN preferences owned by this app, so it
// holds nothing and every run ends after an empty load.
VpnConfigurationStore& systemVpnConfigurationStore();

} // namespace vonelo::app
