// The legacy VPN cleanup over a store that records what is asked of it, in order, and
// completes loads and removals when the test says so.

#include "vonelo/app/legacy_cleanup.hpp"

#include "vonelo/platform/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vonelo::app {
namespace {

using Events = std::vector<std::string>;

// Writes into the list it was given by reference, which belongs to the store, so calls on several
// configurations land in one sequence that a test can compare as a whole. The store therefore has
// to outlive every use of its configurations.
class FakeConfiguration : public VpnConfiguration {
  public:
    FakeConfiguration(std::string name, std::optional<std::string> provider, Events& events)
        : name_(std::move(name)), provider_(std::move(provider)), events_(events) {}

    std::optional<std::string> tunnelProviderIdentifier() const override { return provider_; }
    void setOnDemandEnabled(bool enabled) override {
        onDemand = enabled;
        events_.push_back(name_ + (enabled ? " on-demand on" : " on-demand off"));
    }
    void stopTunnel() override {
        connected = false;
        events_.push_back(name_ + " stop");
    }
    void remove(std::function<void(std::optional<std::string>)> done) override {
        // The suffix makes a wrong order visible: a removal before stopTunnel is recorded as
        // "first remove while connected", which fails a comparison that expects "first remove".
        events_.push_back(name_ + " remove" + (connected ? " while connected" : ""));
        // The completion is only parked here. Nothing is reported as removed or failed until a
        // test takes it out and calls it.
        pendingRemoval = std::move(done);
    }

    // Both flags start on, so a cleanup that skips switching off on-demand or stopping the tunnel
    // leaves a trace.
    bool onDemand = true;
    bool connected = true;
    std::function<void(std::optional<std::string>)> pendingRemoval;

  private:
    std::string name_;
    std::optional<std::string> provider_;
    Events& events_;
};

class FakeStore : public VpnConfigurationStore {
  public:
    // There is one slot, not a queue: a second load before the first is answered would replace its
    // completion.
    void loadAll(std::function<void(LoadResult)> done) override {
        events.push_back("load");
        pendingLoad = std::move(done);
    }
    std::shared_ptr<FakeConfiguration> add(std::string name, std::optional<std::string> provider) {
        auto configuration =
            std::make_shared<FakeConfiguration>(std::move(name), std::move(provider), events);
        configurations.push_back(configuration);
        return configuration;
    }
    // Hands out the same objects that `configurations` holds, so tests can read afterwards what
    // the cleanup did to them.
    VpnConfigurations list() const { return {configurations.begin(), configurations.end()}; }

    Events events;
    std::vector<std::shared_ptr<FakeConfiguration>> configurations;
    std::function<void(LoadResult)> pendingLoad;
};

class LegacyCleanup : public ::testing::Test {
  protected:
    // The observer captures the fixture, so TearDown has to replace it with an empty one.
    // Otherwise a line logged after this test would be appended to a destroyed vector.
    void SetUp() override {
        platform::log::setObserver([this](std::string_view line) { logLines.emplace_back(line); });
    }
    void TearDown() override { platform::log::setObserver({}); }

    // Goes only as far as the pending load, which the caller must then answer. `finished` is a
    // counter and not a flag, so a completion that is called twice shows up.
    void start() {
        removeLegacyVpnConfigurations(store, executor, [this] { ++finished; });
        executor.runUntilIdle();
    }
    // Loads the store's list and lets every removal succeed (or fail where `failures` says),
    // running the executor between steps as the window's loop would.
    void runToEnd(const std::map<std::string, std::string>& failures = {}) {
        start();
        ASSERT_TRUE(store.pendingLoad);
        // std::exchange empties the slot before the call. Clearing it afterwards would throw away
        // a completion stored there during the call.
        std::exchange(store.pendingLoad, {})(store.list());
        executor.runUntilIdle();
        // Completing one removal can make another one pending, so the passes repeat until one
        // finds nothing to complete. With two matching configurations the first pass completes
        // both, since the second becomes pending before its index is reached, and the next pass
        // ends the loop.
        for (bool progressed = true; progressed;) {
            progressed = false;
            for (std::size_t i = 0; i < store.configurations.size(); ++i) {
                auto& c = store.configurations[i];
                if (!c->pendingRemoval)
                    continue;
                // Relies on `names` and `store.configurations` having the same order and length.
                auto found = failures.find(names[i]);
                std::exchange(c->pendingRemoval, {})(
                    found == failures.end() ? std::nullopt : std::optional<std::string>(found->second));
                executor.runUntilIdle();
                progressed = true;
            }
        }
    }
    void add(std::string name, std::optional<std::string> provider) {
        // The copy must be taken before the next line moves the string away.
        names.push_back(name);
        store.add(std::move(name), std::move(provider));
    }

    ManualExecutor executor;
    FakeStore store;
    std::vector<std::string> names;
    std::vector<std::string> logLines;
    int finished = 0;
};

const std::string kLegacy = "us.moltenreed.Vonelo.Vonelotun";

// The other tests use the literal and not the function, so this one ties their data to the
// identifier the cleanup really looks for.
TEST_F(LegacyCleanup, TheRetiredProviderIsTheAppsOwnTunnelExtension) {
    EXPECT_EQ(legacyTunnelProviderIdentifier(), kLegacy);
}

// Having nothing to remove still has to call the completion, exactly once.
TEST_F(LegacyCleanup, NoConfigurationsEndsQuietly) {
    runToEnd();
    EXPECT_EQ(store.events, Events{"load"});
    EXPECT_THAT(logLines, ::testing::IsEmpty());
    EXPECT_EQ(finished, 1);
}

// The near misses demand an exact, case-sensitive match: "upper" differs in case alone, "longer"
// has the identifier as its prefix, "prefix" is cut short, and "none" has no provider to compare.
TEST_F(LegacyCleanup, OnlyTheRetiredProvidersConfigurationsAreTouchedAndAllOfThemAreRemoved) {
    add("other", "com.example.tunnel");
    add("first", kLegacy);
    add("none", std::nullopt);
    add("upper", "US.MOLTENREED.VONELO.VONELOTUN");
    add("longer", kLegacy + ".old");
    add("prefix", "us.moltenreed.Vonelo");
    add("second", kLegacy);
    runToEnd();
    // A connected tunnel is stopped before its configuration goes.
    EXPECT_EQ(store.events, (Events{"load", "first on-demand off", "first stop", "first remove",
                                    "second on-demand off", "second stop", "second remove"}));
    // Index 1 is "first", which matched, and index 0 is "other", which must keep its setting.
    EXPECT_FALSE(store.configurations[1]->onDemand);
    EXPECT_TRUE(store.configurations[0]->onDemand);
    EXPECT_THAT(logLines, ::testing::IsEmpty());
    EXPECT_EQ(finished, 1);
}

TEST_F(LegacyCleanup, EachRemovalIsAwaitedOnTheExecutorBeforeTheNextConfiguration) {
    add("first", kLegacy);
    add("second", kLegacy);
    start();
    std::exchange(store.pendingLoad, {})(store.list());
    EXPECT_EQ(store.events, Events{"load"}) << "the load's outcome is handled on the executor";
    executor.runUntilIdle();
    EXPECT_EQ(store.events.back(), "first remove");

    // The store may complete on its own thread; the run goes on only on the executor.
    std::thread([&] { std::exchange(store.configurations[0]->pendingRemoval, {})(std::nullopt); }).join();
    // The join has already ordered the other thread's work before this read. A cleanup that
    // carried on inside the completion would have recorded the second configuration's events by
    // now.
    EXPECT_EQ(store.events.back(), "first remove");
    EXPECT_EQ(finished, 0);
    executor.runUntilIdle();
    EXPECT_EQ(store.events.back(), "second remove");
    EXPECT_EQ(finished, 0);
    std::exchange(store.configurations[1]->pendingRemoval, {})(std::nullopt);
    executor.runUntilIdle();
    EXPECT_EQ(finished, 1);
}

TEST_F(LegacyCleanup, AFailedRemovalLogsOnceAndLeavesTheRestForTheNextRun) {
    add("first", kLegacy);
    add("second", kLegacy);
    runToEnd({{"first", "The operation couldn’t be completed. (permission denied)"}});
    // The second configuration is missing altogether: after a failure it is not even taken off
    // on-demand.
    EXPECT_EQ(store.events, (Events{"load", "first on-demand off", "first stop", "first remove"}));
    EXPECT_EQ(
        logLines,
        Events{
            "VoneVPN legacy VPN cleanup failed: The operation couldn’t be completed. (permission denied)"});
    EXPECT_EQ(finished, 1);

    // The next run, with the first one gone, removes the second.
    store.configurations.erase(store.configurations.begin());
    // Keeps the names aligned with the configurations, or "second" would be looked up as "first".
    names.erase(names.begin());
    store.events.clear();
    runToEnd();
    EXPECT_EQ(store.events, (Events{"load", "second on-demand off", "second stop", "second remove"}));
    // Still the one line from the first run, as the second run logs nothing. The completion below
    // has run once for each run, the failed one included.
    EXPECT_EQ(logLines.size(), 1u);
    EXPECT_EQ(finished, 2);
}

TEST_F(LegacyCleanup, AFailedLoadLogsOnceAndRemovesNothing) {
    add("first", kLegacy);
    start();
    std::exchange(store.pendingLoad, {})(std::unexpected("preferences unavailable"));
    executor.runUntilIdle();
    EXPECT_EQ(store.events, Events{"load"});
    EXPECT_EQ(logLines, Events{"VoneVPN legacy VPN cleanup failed: preferences unavailable"});
    EXPECT_EQ(finished, 1);
}

TEST_F(LegacyCleanup, TheSystemStoreHereHoldsNothingAndARunLogsNothing) {
    std::optional<VpnConfigurationStore::LoadResult> loaded;
    // No executor is run before the check below, so this store has to answer before loadAll
    // returns.
    systemVpnConfigurationStore().loadAll([&](VpnConfigurationStore::LoadResult result) { loaded = result; });
    // Checks two things: that the completion ran, and that it brought a list and not an error.
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_TRUE((*loaded)->empty());

    removeLegacyVpnConfigurations(systemVpnConfigurationStore(), executor, [this] { ++finished; });
    executor.runUntilIdle();
    EXPECT_EQ(finished, 1);
    EXPECT_THAT(logLines, ::testing::IsEmpty());
}

} // namespace
} // namespace vonelo::app
