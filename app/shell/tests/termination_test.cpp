// The quit decision over a real core manager whose helper is the recording stand-in: what is
// answered in each of the four states, when the deferred reply comes, and what the helper is asked.

#include "termination.hpp"

#include "vonelo/platform/log.hpp"

#include "fake_helper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vonelo::app {
namespace {

using vonelo::testing::FakeHelper;
using vonelo::testing::running;
using vonelo::testing::started;
using vonelo::testing::stopped;

// Drives a TerminationGate over a voneMger by hand: nothing posted to the ManualExecutor runs
// until runUntilIdle(), and no helper request is answered until the test completes it. A test
// first settles the manager's state with answerFirstPoll(), then calls ask(), and alternates
// running the executor with completing requests. That stepping lets it check what holds between
// two steps, such as a stop already sent while the reply is still owed. The outcome is read from
// the returned TerminateReply, the reply counter, the requests the helper recorded and the
// captured log lines.
class Termination : public ::testing::Test {
  protected:
    void SetUp() override {
        // The observer captures this fixture and is set globally, so TearDown has to clear it
        // before the fixture goes away. Each line is copied into a string because a view need not
        // outlive the call.
        platform::log::setObserver([this](std::string_view line) { logLines.emplace_back(line); });
        manager = std::make_unique<voneMger>(
            executor, helper, [] { return std::optional<std::string>("proxies: []\n"); },
            [] { return CoreLocation{"/opt/core", "/opt/resources"}; },
            [] { return std::expected<std::string, std::string>(std::string(64, 't')); },
            [](std::uint16_t) { return std::optional<std::uint32_t>(0); });
        gate = std::make_unique<TerminationGate>(*manager, executor);
    }
    void TearDown() override {
        // The gate was built on a reference to the manager, so it goes first. The observer is
        // cleared last, so lines logged during either teardown still reach a live logLines.
        gate.reset();
        manager.reset();
        platform::log::setObserver({});
    }

    // The poll posted at construction finds the core running or not.
    void answerFirstPoll(bool coreRuns) {
        // The first run lets the posted poll send its status request, without which there would be
        // nothing to complete; the second delivers the answer to the manager.
        executor.runUntilIdle();
        helper.complete<protocol::GetCoreStatusRequest>(running(coreRuns));
        executor.runUntilIdle();
    }

    TerminateReply ask() {
        // Counts instead of setting a flag, so a reply given twice shows up as 2.
        return gate->shouldTerminate([this] { ++replies; });
    }

    ManualExecutor executor;
    FakeHelper helper;
    std::unique_ptr<voneMger> manager;
    std::unique_ptr<TerminationGate> gate;
    std::vector<std::string> logLines;
    int replies = 0;
};

TEST_F(Termination, DisconnectedEndsAtOnceWithoutAskingTheHelper) {
    answerFirstPoll(false);
    // Taken after the first poll, whose own status request would otherwise be counted against the
    // quit.
    const auto sentBefore = helper.sent.size();
    EXPECT_EQ(ask(), TerminateReply::now);
    executor.runUntilIdle();
    EXPECT_EQ(helper.sent.size(), sentBefore);
    EXPECT_EQ(replies, 0);
    EXPECT_FALSE(gate->waiting());
}

TEST_F(Termination, ConnectedWaitsForTheStopThenReplies) {
    answerFirstPoll(true);
    ASSERT_EQ(manager->status(), CoreStatus::connected);
    EXPECT_EQ(ask(), TerminateReply::later);
    EXPECT_EQ(helper.sentOf<protocol::StopCoreRequest>(), 0u) << "the stop is a task of its own";
    executor.runUntilIdle();
    EXPECT_EQ(helper.sentOf<protocol::StopCoreRequest>(), 1u);
    EXPECT_EQ(manager->status(), CoreStatus::disconnecting);
    EXPECT_EQ(replies, 0);

    helper.complete<protocol::StopCoreRequest>(stopped());
    executor.runUntilIdle();
    EXPECT_EQ(manager->status(), CoreStatus::disconnected);
    EXPECT_EQ(replies, 1);
    EXPECT_FALSE(gate->waiting());
}

TEST_F(Termination, ConnectingIsStoppedAndTheStartsLateSuccessIsDiscarded) {
    answerFirstPoll(false);
    manager->start();
    ASSERT_EQ(manager->status(), CoreStatus::connecting);
    EXPECT_EQ(ask(), TerminateReply::later);
    executor.runUntilIdle();
    EXPECT_EQ(helper.sentOf<protocol::StopCoreRequest>(), 1u);

    // The start succeeds while the stop is still open: the state must stay disconnecting and no
    // reply may go out until the stop itself is answered.
    helper.complete<protocol::StartCoreRequest>(started());
    executor.runUntilIdle();
    EXPECT_EQ(manager->status(), CoreStatus::disconnecting);
    EXPECT_EQ(replies, 0);
    helper.complete<protocol::StopCoreRequest>(stopped());
    executor.runUntilIdle();
    EXPECT_EQ(manager->status(), CoreStatus::disconnected);
    EXPECT_EQ(replies, 1);
}

TEST_F(Termination, DisconnectingRepliesWithoutWaitingForTheStopInFlight) {
    answerFirstPoll(true);
    // This stop comes from the manager directly, not from a quit, so the gate is not yet waiting
    // when asked.
    manager->stop();
    ASSERT_EQ(manager->status(), CoreStatus::disconnecting);
    EXPECT_EQ(ask(), TerminateReply::later);
    executor.runUntilIdle();
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(helper.sentOf<protocol::StopCoreRequest>(), 1u) << "no second stop";
    // The stop is still unanswered here, so the reply counted above cannot have come from its
    // completion.
    EXPECT_EQ(helper.pendingOf<protocol::StopCoreRequest>(), 1u);
}

TEST_F(Termination, AnUnreachableHelperStillEndsInAReply) {
    answerFirstPoll(true);
    EXPECT_EQ(ask(), TerminateReply::later);
    executor.runUntilIdle();
    // A failed stop ends the wait just as a successful one does; the failure is left only in the
    // log.
    helper.complete<protocol::StopCoreRequest>(vonelo::testing::failed(HelperError::unavailable()));
    executor.runUntilIdle();
    EXPECT_EQ(replies, 1);
    EXPECT_THAT(logLines, ::testing::Contains(::testing::StartsWith("VoneVPN stop failed: ")));
}

TEST_F(Termination, ARepeatedQuitWhileWaitingJoinsTheFirst) {
    answerFirstPoll(true);
    EXPECT_EQ(ask(), TerminateReply::later);
    executor.runUntilIdle();
    // The state is disconnecting now, but this request must not cut the wait short.
    EXPECT_EQ(ask(), TerminateReply::later);
    executor.runUntilIdle();
    EXPECT_EQ(replies, 0);
    EXPECT_EQ(helper.sentOf<protocol::StopCoreRequest>(), 1u);
    helper.complete<protocol::StopCoreRequest>(stopped());
    executor.runUntilIdle();
    // Two quits were asked with the same counting callback, yet the count goes from 0 to 1, not 2:
    // the pair gets a single reply.
    EXPECT_EQ(replies, 1);
}

} // namespace
} // namespace vonelo::app
