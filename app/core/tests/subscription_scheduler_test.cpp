// Scheduled subscription updates on a clock the test moves: the provider is a real HTTPS server on
// loopback, the profiles real files, and only time is the test's.

#include "vonelo/app/subscription_scheduler.hpp"

#include "provider_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace vonelo::app {
namespace {

using ::testing::HasSubstr;
using vonelo::testing::ProviderServer;
using namespace std::chrono_literals;

// Seconds; the starting point to which the manual clock's progress is added.
constexpr std::int64_t kStart = 1'800'000'000;

// The version appears in both the proxy name and the rule, so two versions never have equal text
// and a stored profile shows which download it came from.
std::string profileV(int version) {
    return "proxies:\n  - {name: v" + std::to_string(version) +
           ", type: ss, server: 192.0.2.1, port: 8388, cipher: aes-128-gcm, password: pw}\n"
           "rules:\n  - MATCH,v" +
           std::to_string(version) + "\n";
}

TEST(SubscriptionScheduler, UpdatesEachAddressWhenItsIntervalHasPassedAndSaysWhatCameOfIt) {
    ProviderServer server;
    testing::TempDir home{"vonelo-schedule"};
    VoneFile files(home.path());
    std::ostringstream diagnostics;
    files.ensureProfileDirectory(diagnostics);
    ProfileStore store(files);
    // Passed to the scheduler for both of its executor arguments, so its work runs in this thread,
    // and reports needs no lock.
    ManualExecutor loop;
    const SubscriptionFetcher fetch = [&](std::string_view address) {
        DownloadOptions options;
        options.caFile = server.caFile();
        return downloadSubscription(address, options);
    };
    // The same manual time drives the executor and the timestamps: the count is divided by 1000
    // and added to kStart, so the two cannot drift apart.
    const auto clock = [&] { return kStart + loop.now().count() / 1000; };

    server.serve("sub", {200, profileV(1), {{"profile-update-interval", "6"}}});
    auto added = store.addAddress("", server.url("/sub/sub?token=abc"), fetch, clock(), true);
    ASSERT_TRUE(added.has_value()) << added.error();
    // A pasted profile is never fetched.
    ASSERT_TRUE(store.addText("", ProfileSource::pasted, profileV(9), clock(), false).has_value());

    std::vector<SubscriptionScheduler::Report> reports;
    SubscriptionScheduler scheduler(store, loop, loop, fetch, clock, 10min);
    scheduler.start([&](const SubscriptionScheduler::Report& report) { reports.push_back(report); });
    loop.runUntilIdle();
    // Ten minutes short of the six hours the provider's header asks for. The next advance of 10min
    // reaches them exactly.
    loop.advance(5h + 50min);
    EXPECT_EQ(server.requests("sub"), 1) << "only the download that added it";
    EXPECT_TRUE(reports.empty());

    server.serve("sub", {200, profileV(2), {{"profile-update-interval", "6"}}});
    loop.advance(10min);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].id, added->id);
    ASSERT_TRUE(reports[0].outcome.has_value());
    EXPECT_EQ(*reports[0].outcome, UpdateOutcome::changed);
    EXPECT_TRUE(reports[0].active);
    EXPECT_EQ(files.readProfile(), profileV(2));

    // The provider still serves version 2, so the download happens but has nothing new to store.
    loop.advance(6h);
    ASSERT_EQ(reports.size(), 2u);
    ASSERT_TRUE(reports[1].outcome.has_value());
    EXPECT_EQ(*reports[1].outcome, UpdateOutcome::unchanged);

    // A failure is reported through the same callback, with the error in place of an outcome.
    server.serve("sub", {500, "", {}});
    loop.advance(6h);
    ASSERT_EQ(reports.size(), 3u);
    ASSERT_FALSE(reports[2].outcome.has_value());
    EXPECT_THAT(reports[2].outcome.error(), HasSubstr("500"));
    EXPECT_EQ(files.readProfile(), profileV(2)) << "the last good profile stays";

    scheduler.stop();
    loop.advance(24h);
    // The four are the download that added it, the changed one, the unchanged one and the failed
    // one; a day after stop() adds none.
    EXPECT_EQ(server.requests("sub"), 4);
    EXPECT_EQ(reports.size(), 3u);
}

} // namespace
} // namespace vonelo::app
