/*
 * Removes leftover VPN configurations one by one through a chain of callbacks: load the list, pick
 * out the retired provider's entries, and start each removal only after the previous one has
 * succeeded. A shared Run carries the list and the caller's completion along the chain. Store
 * completions may arrive on any thread, so each is posted to the executor before it touches the
 * Run.
 */
#include "vonelo/app/legacy_cleanup.hpp"

#include "vonelo/platform/log.hpp"
#include "vonelo/protocol/build_constants.hpp"

#include <cstddef>
#include <utility>

namespace vonelo::app {

namespace {

// Walks the loaded list one removal at a time; it lives as long as a completion still
// refers to it.
struct Run : std::enable_shared_from_this<Run> {
    Run(Executor& on, std::function<void()> then) : executor(on), done(std::move(then)) {}

    void visitFrom(std::size_t index) {
        for (; index < configurations.size(); ++index) {
            auto& configuration = configurations[index];
            // Null entries are skipped, and so is a configuration without a provider identifier,
            // since an empty optional never equals a string.
            if (!configuration ||
                configuration->tunnelProviderIdentifier() != legacyTunnelProviderIdentifier())
                continue;
            configuration->setOnDemandEnabled(false);
            configuration->stopTunnel();
            configuration->remove([self = shared_from_this(), index](std::optional<std::string> error) {
                self->executor.post([self, index, error = std::move(error)] {
                    if (error)
                        return self->fail(*error);
                    self->visitFrom(index + 1);
                });
            });
            // The removal's completion resumes the walk. With matches at 0 and 2 of three entries,
            // the calls are visitFrom(0), visitFrom(1), which skips to 2, then visitFrom(3), which
            // finishes.
            return;
        }
        finish();
    }

    void fail(const std::string& description) {
        platform::log::write(std::string(kLegacyCleanupLogPrefix) + description);
        finish();
    }

    void finish() {
        configurations.clear();
        // Emptying the member first means the callback can run only once.
        if (done)
            std::exchange(done, {})();
    }

    // Held by reference, so it must outlive the run.
    Executor& executor;
    std::function<void()> done;
    VpnConfigurations configurations;
};

class EmptyStore : public VpnConfigurationStore {
  public:
    void loadAll(std::function<void(LoadResult)> done) override { done(VpnConfigurations{}); }
};

} // namespace

const std::string& legacyTunnelProviderIdentifier() {
    static const std::string identifier = std::string(protocol::kAppIdentifier) + ".Vonelotun";
    return identifier;
}

void removeLegacyVpnConfigurations(VpnConfigurationStore& store, Executor& executor,
                                   std::function<void()> done) {
    auto run = std::make_shared<Run>(executor, std::move(done));
    store.loadAll([run](VpnConfigurationStore::LoadResult loaded) {
        run->executor.post([run, loaded = std::move(loaded)]() mutable {
            if (!loaded)
                return run->fail(loaded.error());
            run->configurations = std::move(*loaded);
            run->visitFrom(0);
        });
    });
}

VpnConfigurationStore& systemVpnConfigurationStore() {
    static EmptyStore store;
    return store;
}

} // namespace vonelo::app
