/*
 * Drives the core manager through a fake helper and a hand-stepped executor, so each test decides
 * when a request is answered, when posted work runs and how much time passes. The fixture feeds
 * the manager from its own fields (profile, core location, token, listener owner), records status
 * notifications and log lines, and compares them with the expected sequences. Most tests first
 * settle the poll posted at construction, then start or stop, complete the pending request and run
 * the executor before they look. A start, a stop and a poll can be answered in different orders,
 * and many cases check which answer may still change the state. The last test uses the
 * process-wide shared manager and so sets up its environment before creating it.
 */
#include "vonelo/app/core_manager.hpp"

#include "vonelo/app/config_builder.hpp"
#include "vonelo/platform/log.hpp"

#include <gtest/gtest.h>

#include "fake_helper.hpp"
#include "temp_dir.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace vonelo::app {

// gtest finds this through the enum's namespace when it prints a status.
void PrintTo(CoreStatus status, std::ostream* os) {
    *os << toString(status);
}

namespace {

using Statuses = std::vector<CoreStatus>;

constexpr auto disconnected = CoreStatus::disconnected;
constexpr auto connecting = CoreStatus::connecting;
constexpr auto connected = CoreStatus::connected;
constexpr auto disconnecting = CoreStatus::disconnecting;

using vonelo::testing::endedAs;
using vonelo::testing::failed;
using vonelo::testing::FakeHelper;
using vonelo::testing::running;
using vonelo::testing::runningAs;
using vonelo::testing::started;
using vonelo::testing::startRefused;
using vonelo::testing::stopped;

// One repeated letter makes the secret easy to find in the configuration text and to tell from the
// other secrets used in later tests.
const std::string token(64, 'c');

// Members are public because the parameterised cases change them through a reference to the
// fixture. The executor and the helper are declared before the manager that uses them, so they
// outlive it.
class CoreManagerTest : public ::testing::Test {
  public:
    // The log observer goes in before the manager is made, so lines logged during construction are
    // recorded too.
    void SetUp() override {
        platform::log::setObserver([this](std::string_view line) { logLines.emplace_back(line); });
        create();
    }

    void TearDown() override {
        // The manager goes first, while the fields its callbacks read still exist. The log
        // observer is process-wide and captures this fixture, so it must be taken out before the
        // fixture is destroyed.
        manager.reset();
        platform::log::setObserver({});
    }

    void create() {
        // The callbacks read the fixture's fields each time they are asked, so a test can change
        // the profile or the listener's owner at any point. `currentToken` is handed over as it is
        // now: a test that sets it must reset the manager and call create() again.
        manager = std::make_unique<voneMger>(
            executor, helper, [this] { return profile; }, [this] { return location; },
            [this] { return tokenResult; },
            [this](std::uint16_t port) {
                // Each look at the listener is recorded, so tests can check not only the answer
                // but also when and how often the manager asked.
                askedPorts.push_back(port);
                return listenerOwner;
            },
            currentToken);
        // The two ways of watching are recorded apart, in `changes` and `assignments`, so that a
        // test can check both, for example that a poll confirming the state touches neither.
        changesSubscription =
            manager->statusChanged().subscribe([this](const CoreStatus& s) { changes.push_back(s); });
        observerSubscription = manager->observeStatus([this](CoreStatus s) { assignments.push_back(s); });
    }

    // Runs the poll posted at construction and answers it: nothing is running.
    void settleFirstPoll() {
        // Leaves the manager disconnected with no request pending and one status request already
        // in the helper's `sent` list. Later counts start from that one.
        executor.runUntilIdle();
        ASSERT_EQ(helper.pendingOf<protocol::GetCoreStatusRequest>(), 1u);
        helper.complete<protocol::GetCoreStatusRequest>(running(false));
        executor.runUntilIdle();
    }

    // Starts and keeps the outcome; the outcome is set once `done` has run.
    std::shared_ptr<std::optional<StartResult>> start() {
        // The callback shares ownership of the outcome, so a completion that arrives late still
        // writes to valid memory. An empty outcome means `done` has not run yet, which tests use
        // to check when it runs.
        auto outcome = std::make_shared<std::optional<StartResult>>();
        manager->start([outcome](StartResult r) {
            EXPECT_FALSE(outcome->has_value()) << "start completed twice";
            *outcome = std::move(r);
        });
        return outcome;
    }

    std::shared_ptr<int> stop() {
        // A counter and not a flag, so a callback that runs twice is noticed; it is shared with
        // the callback for the same reason as in start().
        auto calls = std::make_shared<int>(0);
        manager->stop([calls] { ++*calls; });
        return calls;
    }

    // Connects, and answers the poll the start sends at once to learn the run's number with `run`.
    void connect(std::uint64_t run = 7) {
        // The first executor run completes the start and lets the manager ask for the run's
        // number; the second takes the answer. No time passes on the executor's clock, so the
        // regular poll is still due a full interval later. A failed ASSERT here returns to the
        // test, which then goes on.
        auto outcome = start();
        helper.complete<protocol::StartCoreRequest>(started());
        executor.runUntilIdle();
        ASSERT_EQ(manager->status(), connected);
        ASSERT_TRUE(outcome->has_value() && **outcome);
        ASSERT_EQ(helper.pendingOf<protocol::GetCoreStatusRequest>(), 1u);
        helper.complete<protocol::GetCoreStatusRequest>(runningAs(run));
        executor.runUntilIdle();
    }

    // Clears the recorded effects only. The helper's `sent` list and `askedPorts` keep their
    // entries, so tests that count requests must compare with an earlier count or clear them on
    // their own.
    void clearRecords() {
        changes.clear();
        assignments.clear();
        logLines.clear();
    }

    ManualExecutor executor;
    FakeHelper helper;
    std::optional<std::string> profile = std::string("proxies:\n  - {name: a, type: ss}\n");
    // Either path may be reset to stand for an installation where that part is not found.
    CoreLocation location{"/opt/vonelo/lib/VoneloVPN/mihomo", "/opt/vonelo/share/VoneloVPN"};
    std::expected<std::string, std::string> tokenResult = token;
    // Who listens on the controller port: root, as when the core bound it.
    std::optional<std::uint32_t> listenerOwner = 0;
    std::vector<std::uint16_t> askedPorts;
    // Empty unless a test sets it before calling create(). When set, it tells the manager which
    // secret the running core has, which may differ from the one this manager sent.
    voneMger::TokenSource currentToken;

    std::unique_ptr<voneMger> manager;
    Subscription changesSubscription;
    Subscription observerSubscription;
    Statuses changes;
    Statuses assignments;
    std::vector<std::string> logLines;
};

// Follows one start from request to connected, checking at each stage what has happened and what
// has not. The helper's reply alone must change nothing the caller can see until the executor
// runs.
TEST_F(CoreManagerTest, StartSendsTheInstalledCoreAndThePatchedProfileAndConnects) {
    settleFirstPoll();
    auto outcome = start();

    ASSERT_EQ(helper.pending.size(), 1u);
    const auto& call = helper.pending.front();
    EXPECT_EQ(call.timeout, 30000ms);
    EXPECT_EQ(call.executor, &executor);
    ASSERT_TRUE(std::holds_alternative<protocol::StartCoreRequest>(call.request));
    const auto& request = std::get<protocol::StartCoreRequest>(call.request);
    EXPECT_EQ(request.corePath, "/opt/vonelo/lib/VoneloVPN/mihomo");
    EXPECT_EQ(request.resourceDir, "/opt/vonelo/share/VoneloVPN");
    // The request must carry exactly what the builder makes of the profile. The arguments are the
    // controller's port first and the mixed port second.
    EXPECT_EQ(request.config, buildCoreConfig(*profile, 19690, 19691, token).value());
    EXPECT_NE(request.config.find(token), std::string::npos) << "the controller must carry the secret";
    EXPECT_EQ(manager->status(), connecting);

    helper.complete<protocol::StartCoreRequest>(started());
    EXPECT_FALSE(outcome->has_value()) << "completes on the executor, not inside the helper's completion";
    EXPECT_TRUE(askedPorts.empty()) << "the listener is looked at once the core runs, not before";
    executor.runUntilIdle();
    // The listener is looked at once, on the controller's port and not on the mixed port.
    EXPECT_EQ(askedPorts, std::vector<std::uint16_t>{19690});

    ASSERT_TRUE(outcome->has_value());
    EXPECT_TRUE(**outcome);
    EXPECT_EQ(manager->status(), connected);
    EXPECT_EQ(changes, (Statuses{connecting, connected}));
    EXPECT_EQ(assignments, (Statuses{connecting, connected}));
    EXPECT_TRUE(logLines.empty());
}

struct StartFailureCase {
    const char* name;
    // Runs after the first poll is settled and before the start, so it can spoil exactly one input
    // of an otherwise working fixture.
    std::function<void(CoreManagerTest&)> arrange;
    std::optional<HelperResult> helperOutcome; // nothing: no request may be sent
    StartError expected;
    std::string text;
};

void PrintTo(const StartFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class CoreManagerStartFailure : public CoreManagerTest,
                                public ::testing::WithParamInterface<StartFailureCase> {
  public:
    void arrange() { GetParam().arrange(*this); }
};

// Failures found before anything is sent and failures reported by the helper must look alike from
// outside: the state goes through connecting and back, the caller gets the error, and one line is
// logged.
TEST_P(CoreManagerStartFailure, FailsWithItsTextLogsItAndFallsBackToDisconnected) {
    const auto& c = GetParam();
    settleFirstPoll();
    arrange();

    auto outcome = start();
    if (c.helperOutcome) {
        ASSERT_EQ(helper.pendingOf<protocol::StartCoreRequest>(), 1u);
        helper.complete<protocol::StartCoreRequest>(*c.helperOutcome);
    } else {
        // The count covers requests already sent, not just pending ones, so a request that was
        // sent and answered would be noticed as well.
        EXPECT_EQ(helper.sentOf<protocol::StartCoreRequest>(), 0u);
    }
    executor.runUntilIdle();

    ASSERT_TRUE(outcome->has_value());
    ASSERT_FALSE(**outcome);
    EXPECT_EQ((*outcome)->error(), c.expected);
    EXPECT_EQ((*outcome)->error().text(), c.text);
    EXPECT_EQ(manager->status(), disconnected);
    EXPECT_EQ(changes, (Statuses{connecting, disconnected}));
    EXPECT_EQ(assignments, (Statuses{connecting, disconnected}));
    EXPECT_EQ(logLines, (std::vector<std::string>{"VoneVPN start failed: " + c.text}));
}

// The rows without a helper outcome fail while the start is being prepared, because the profile,
// the core, its resources or the token is missing or refused. The others fail on the helper's
// answer; a reply of the wrong kind is treated like a service that is not available.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreManagerStartFailure,
    ::testing::Values(
        StartFailureCase{"NoProfile", [](CoreManagerTest& rig) { rig.profile.reset(); }, std::nullopt,
                         StartError{CoreError::noConfig()}, "未获取到节点配置"},
        StartFailureCase{"EmptyProfile", [](CoreManagerTest& rig) { rig.profile = ""; }, std::nullopt,
                         StartError{CoreError::noConfig()}, "未获取到节点配置"},
        StartFailureCase{"NoCore", [](CoreManagerTest& rig) { rig.location.corePath.reset(); }, std::nullopt,
                         StartError{CoreError::missingCore()}, "应用内缺少内核文件,请重新下载安装"},
        StartFailureCase{"NoResourceDirectory",
                         [](CoreManagerTest& rig) { rig.location.resourceDir.reset(); }, std::nullopt,
                         StartError{CoreError::missingCore()}, "应用内缺少内核文件,请重新下载安装"},
        StartFailureCase{"NoControllerToken",
                         [](CoreManagerTest& rig) { rig.tokenResult = std::unexpected("disk full"); },
                         std::nullopt, StartError{CoreError::controllerTokenUnavailable("disk full")},
                         "内核控制密钥不可用:disk full"},
        StartFailureCase{
            "ProfileNestedTooDeeply",
            [](CoreManagerTest& rig) {
                // As many brackets are closed as opened, so the refusal is for the depth and not
                // for a bracket left open. It has to come back as an ordinary start error before a
                // request is sent.
                rig.profile =
                    "{\"b\": 1, \"b\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}";
            },
            std::nullopt,
            StartError{CoreError::profileRefused(std::string(protocol::configNestedTooDeeplyText))},
            std::string(protocol::configNestedTooDeeplyText)},
        StartFailureCase{"HelperMessage", [](CoreManagerTest&) {}, startRefused("DNS 接管失败"),
                         StartError{CoreError::startFailed("DNS 接管失败")}, "DNS 接管失败"},
        StartFailureCase{"HelperTimeout", [](CoreManagerTest&) {}, failed(HelperError::timeout()),
                         StartError{HelperError::timeout()}, "后台服务响应超时"},
        StartFailureCase{"HelperUnavailable", [](CoreManagerTest&) {}, failed(HelperError::unavailable()),
                         StartError{HelperError::unavailable()}, "后台服务不可用"},
        StartFailureCase{"TransportErrorPassesUnchanged", [](CoreManagerTest&) {},
                         failed(HelperError::transport("Connection refused")),
                         StartError{HelperError::transport("Connection refused")}, "Connection refused"},
        StartFailureCase{"ReplyOfAnotherKind", [](CoreManagerTest&) {}, running(true),
                         StartError{HelperError::unavailable()}, "后台服务不可用"}),
    [](const auto& test) { return std::string(test.param.name); });

// The loop runs the same check in two states. Its second pass first answers the original start,
// which moves the manager from connecting to connected.
TEST_F(CoreManagerTest, StartIsIgnoredWhileConnectingOrConnected) {
    settleFirstPoll();
    auto first = start();
    for (CoreStatus state : {connecting, connected}) {
        SCOPED_TRACE(toString(state));
        if (state == connected) {
            helper.complete<protocol::StartCoreRequest>(started());
            executor.runUntilIdle();
        }
        ASSERT_EQ(manager->status(), state);
        // Taken after the executor has run, because a start that succeeds sends a status request
        // of its own, and that must not be counted against the second start.
        auto sentBefore = helper.sent.size();
        clearRecords();

        auto second = start();
        executor.runUntilIdle();

        ASSERT_TRUE(second->has_value());
        // The ignored start still gets its callback, and it reports success: the caller wanted a
        // connection, and one exists or is on its way.
        EXPECT_TRUE(**second);
        EXPECT_EQ(helper.sent.size(), sentBefore);
        EXPECT_EQ(manager->status(), state);
        EXPECT_TRUE(changes.empty());
        EXPECT_TRUE(assignments.empty());
        EXPECT_TRUE(logLines.empty());
    }
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE(**first);
}

// An ignored stop still runs its callback, though no request is sent for it. A caller waiting for
// the end of a stop is therefore not left hanging.
TEST_F(CoreManagerTest, StopIsIgnoredWhileDisconnectedOrDisconnecting) {
    settleFirstPoll();
    auto idle = stop();
    executor.runUntilIdle();
    EXPECT_EQ(*idle, 1);
    EXPECT_TRUE(helper.sent.size() == 1 && helper.pending.empty()) << "only the first poll was sent";
    EXPECT_TRUE(changes.empty());

    connect();
    clearRecords();
    auto first = stop();
    ASSERT_EQ(manager->status(), disconnecting);
    auto second = stop();
    executor.runUntilIdle();
    EXPECT_EQ(*second, 1);
    // The second stop is told at once, while the first still waits for the helper. A callback from
    // stop() therefore does not by itself prove that the core has gone.
    EXPECT_EQ(*first, 0);
    EXPECT_EQ(helper.sentOf<protocol::StopCoreRequest>(), 1u);
    EXPECT_EQ(changes, (Statuses{disconnecting}));
}

struct StopCase {
    const char* name;
    HelperResult stopOutcome;
    std::vector<std::string> log;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class CoreManagerStopFromConnected : public CoreManagerTest,
                                     public ::testing::WithParamInterface<StopCase> {};

// A stop that fails or times out still ends in disconnected; the failure shows only in the log. If
// the core is in fact still running, a later poll can find it.
TEST_P(CoreManagerStopFromConnected, AlwaysEndsDisconnectedAndOnlyLogsFailures) {
    settleFirstPoll();
    connect();
    clearRecords();

    auto done = stop();
    ASSERT_EQ(helper.pendingOf<protocol::StopCoreRequest>(), 1u);
    EXPECT_EQ(helper.pending.back().timeout, 10000ms);
    EXPECT_EQ(manager->status(), disconnecting);
    helper.complete<protocol::StopCoreRequest>(GetParam().stopOutcome);
    executor.runUntilIdle();

    EXPECT_EQ(*done, 1);
    EXPECT_EQ(manager->status(), disconnected);
    EXPECT_EQ(changes, (Statuses{disconnecting, disconnected}));
    EXPECT_EQ(logLines, GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CoreManagerStopFromConnected,
                         ::testing::Values(StopCase{"Stopped", stopped(), {}},
                                           StopCase{"TimedOut",
                                                    failed(HelperError::timeout()),
                                                    {"VoneVPN stop failed: 后台服务响应超时"}},
                                           StopCase{"TransportError",
                                                    failed(HelperError::transport("Broken pipe")),
                                                    {"VoneVPN stop failed: Broken pipe"}}),
                         [](const auto& test) { return std::string(test.param.name); });

struct StopWhileConnectingCase {
    const char* name;
    HelperResult startOutcome;
    bool startAnswersFirst;
    std::vector<std::string> log;
};

void PrintTo(const StopWhileConnectingCase& c, std::ostream* os) {
    *os << c.name;
}

class CoreManagerStopWhileConnecting : public CoreManagerTest,
                                       public ::testing::WithParamInterface<StopWhileConnectingCase> {};

// Covers a stop that overtakes a start still in flight, with the two replies arriving in either
// order. Whatever the start's reply says, it must not bring the manager to connected, and the
// sequence of states is the same in all cases.
TEST_P(CoreManagerStopWhileConnecting, TheLateStartSucceedsQuietlyAndNeverConnects) {
    const auto& c = GetParam();
    settleFirstPoll();
    // The local name hides the started() reply maker within this test, so the start's reply is
    // taken from the case.
    auto started = start();
    auto stopDone = stop();
    EXPECT_EQ(manager->status(), disconnecting);

    auto answerStart = [&] {
        helper.complete<protocol::StartCoreRequest>(c.startOutcome);
        executor.runUntilIdle();
        // Checked right after the start's answer, since the final state alone would not show a
        // brief wrong step to connected.
        EXPECT_NE(manager->status(), connected);
    };
    auto answerStop = [&] {
        helper.complete<protocol::StopCoreRequest>(stopped());
        executor.runUntilIdle();
        EXPECT_EQ(manager->status(), disconnected);
    };
    if (c.startAnswersFirst) {
        answerStart();
        // The start's answer must not end the stop early: the state stays disconnecting until the
        // stop's own reply is in.
        EXPECT_EQ(manager->status(), disconnecting);
        answerStop();
    } else {
        answerStop();
        answerStart();
    }

    ASSERT_TRUE(started->has_value());
    EXPECT_TRUE(**started) << "a start overtaken by a stop reports success";
    EXPECT_EQ(*stopDone, 1);
    EXPECT_EQ(manager->status(), disconnected);
    EXPECT_EQ(changes, (Statuses{connecting, disconnecting, disconnected}));
    // A start that failed after being overtaken is still logged, although its caller was told that
    // it succeeded.
    EXPECT_EQ(logLines, c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, CoreManagerStopWhileConnecting,
    ::testing::Values(StopWhileConnectingCase{"StartSucceedsBeforeStop", started(), true, {}},
                      StopWhileConnectingCase{"StartSucceedsAfterStop", started(), false, {}},
                      StopWhileConnectingCase{"StartFailsBeforeStop",
                                              startRefused("内核启动失败"),
                                              true,
                                              {"VoneVPN start failed: 内核启动失败"}},
                      StopWhileConnectingCase{"StartTimesOutAfterStop",
                                              failed(HelperError::timeout()),
                                              false,
                                              {"VoneVPN start failed: 后台服务响应超时"}}),
    [](const auto& test) { return std::string(test.param.name); });

// The clock is moved by hand to one millisecond short of the interval and then across it, which
// pins the period at exactly three seconds.
TEST_F(CoreManagerTest, PollsOnceAtConstructionThenEveryThreeSeconds) {
    EXPECT_TRUE(helper.sent.empty()) << "the first poll is posted, not sent from the constructor";
    executor.runUntilIdle();
    ASSERT_EQ(helper.sentOf<protocol::GetCoreStatusRequest>(), 1u);
    EXPECT_EQ(helper.pending.front().timeout, 3000ms);

    executor.advance(2999ms);
    EXPECT_EQ(helper.sentOf<protocol::GetCoreStatusRequest>(), 1u);
    executor.advance(1ms);
    EXPECT_EQ(helper.sentOf<protocol::GetCoreStatusRequest>(), 2u);
    executor.advance(3000ms);
    EXPECT_EQ(helper.sentOf<protocol::GetCoreStatusRequest>(), 3u);
    // Unanswered polls do not hold the timer back: they may overlap.
    executor.advance(9000ms);
    // Nine seconds hold three intervals, so three more requests follow the first three even though
    // none has been answered.
    EXPECT_EQ(helper.sentOf<protocol::GetCoreStatusRequest>(), 6u);
    EXPECT_EQ(helper.sent.size(), 6u);
}

// Two intervals pass while the start is pending and two more while the stop is pending, and none
// of these ticks sends a request. The counts are 1 after the first poll, 2 once the start
// succeeds, and 3 only after the stop is done.
TEST_F(CoreManagerTest, NoPollIsSentWhileARequestOwnsTheState) {
    settleFirstPoll();
    auto outcome = start();
    executor.advance(6000ms);
    EXPECT_EQ(helper.sentOf<protocol::GetCoreStatusRequest>(), 1u) << "ticks while connecting send nothing";

    helper.complete<protocol::StartCoreRequest>(started());
    executor.runUntilIdle();
    EXPECT_EQ(helper.sentOf<protocol::GetCoreStatusRequest>(), 2u)
        << "a start that succeeded asks for its run";
    auto done = stop();
    executor.advance(6000ms);
    EXPECT_EQ(helper.sentOf<protocol::GetCoreStatusRequest>(), 2u)
        << "ticks while disconnecting send nothing";

    helper.complete<protocol::StopCoreRequest>(stopped());
    // The timer kept running through the stop, so polling goes on by itself one interval after the
    // manager is disconnected.
    executor.advance(3000ms);
    EXPECT_EQ(helper.sentOf<protocol::GetCoreStatusRequest>(), 3u);
}

// A short-lived client asks at once and reads the state only after the answer was taken, whatever it was.
TEST_F(CoreManagerTest, ARefreshAsksNowAndTellsOnceTheAnswerIsTaken) {
    settleFirstPoll();
    std::vector<CoreStatus> seen;
    std::vector<std::optional<HelperError>> errors;
    // The status is read inside the callback, so the test also proves the order: the answer has
    // been applied to the state before the caller is told.
    const auto refresh = [&] {
        manager->refresh([&](std::optional<HelperError> error) {
            seen.push_back(manager->status());
            errors.push_back(std::move(error));
        });
    };
    refresh();
    executor.runUntilIdle();
    ASSERT_EQ(helper.sentOf<protocol::GetCoreStatusRequest>(), 2u) << "asked without waiting for the timer";
    EXPECT_TRUE(seen.empty()) << "told before the answer";
    helper.complete<protocol::GetCoreStatusRequest>(running(true));
    executor.runUntilIdle();
    EXPECT_EQ(seen, Statuses{connected});

    // A failed poll leaves the state as it was and tells why.
    refresh();
    executor.runUntilIdle();
    helper.complete<protocol::GetCoreStatusRequest>(failed(HelperError::timeout()));
    executor.runUntilIdle();
    EXPECT_EQ(seen, (Statuses{connected, connected}));
    EXPECT_EQ(errors, (std::vector<std::optional<HelperError>>{std::nullopt, HelperError::timeout()}));

    // While a stop owns the state nothing is asked: the state is the stop's.
    auto done = stop();
    // Counted after the stop has begun, so the comparison below sees only what the refresh itself
    // would send.
    const auto sent = helper.sentOf<protocol::GetCoreStatusRequest>();
    refresh();
    executor.runUntilIdle();
    EXPECT_EQ(helper.sentOf<protocol::GetCoreStatusRequest>(), sent);
    // A refresh during a stop still answers and does not wait: the caller reads disconnecting, the
    // state the stop has set.
    EXPECT_EQ(seen, (Statuses{connected, connected, disconnecting}));
}

// The poll posted at construction has not run yet when refresh() is called. The two must merge
// into one request, or a short-lived client would ask the helper twice for the same thing.
TEST_F(CoreManagerTest, ARefreshRightAfterCreationIsTheOnlyQuestionAsked) {
    // What a terminal command does: make the manager (SetUp did), ask at once, wait for that answer.
    int told = 0;
    manager->refresh([&](std::optional<HelperError>) { ++told; });
    executor.runUntilIdle();
    EXPECT_EQ(helper.sentOf<protocol::GetCoreStatusRequest>(), 1u) << "the first look repeated the refresh";
    helper.complete<protocol::GetCoreStatusRequest>(running(true));
    executor.runUntilIdle();
    EXPECT_EQ(told, 1);
    EXPECT_EQ(manager->status(), connected);
}

// `changes` is expected on both ways of watching. The last two fields have defaults, so a row
// names them only when the connection counts as lost.
struct PollCase {
    const char* name;
    bool startConnected;
    HelperResult reply;
    Statuses changes;
    bool connectionLost = false;
    std::string lostCoreError = {};
};

void PrintTo(const PollCase& c, std::ostream* os) {
    *os << c.name;
}

class CoreManagerPoll : public CoreManagerTest, public ::testing::WithParamInterface<PollCase> {};

// Puts the manager in one of two starting states, lets one regular poll go out and checks all that
// its answer may touch: status, log, the lost flag and the core's last error.
TEST_P(CoreManagerPoll, AssignsOnlyWhatDiffers) {
    const auto& c = GetParam();
    settleFirstPoll();
    if (c.startConnected)
        connect();
    clearRecords();

    executor.advance(3000ms);
    ASSERT_EQ(helper.pendingOf<protocol::GetCoreStatusRequest>(), 1u);
    helper.complete<protocol::GetCoreStatusRequest>(c.reply);
    executor.runUntilIdle();

    EXPECT_EQ(changes, c.changes);
    // Comparing both records shows that a poll which agrees with the current state does not even
    // reassign it.
    EXPECT_EQ(assignments, c.changes) << "a confirming poll assigns nothing";
    EXPECT_TRUE(logLines.empty()) << "poll failures are silent";
    EXPECT_EQ(manager->connectionLost(), c.connectionLost);
    EXPECT_EQ(manager->lostCoreError(), c.lostCoreError);
}

// An error text is taken only from the run this manager was connected to. Run 7 ending gives its
// text; run 8 ending still means the connection is lost, but its text belongs to another run and
// is dropped. A failed poll proves nothing about the core, so it leaves the state alone.
INSTANTIATE_TEST_SUITE_P(
    Replies, CoreManagerPoll,
    ::testing::Values(
        PollCase{"ConfirmsDisconnected", false, running(false), {}},
        PollCase{"FindsCoreRunning", false, running(true), {connected}},
        PollCase{"ConfirmsConnected", true, running(true), {}},
        PollCase{"FindsCoreGone", true, running(false), {disconnected}, true},
        // connect() joins run 7
        PollCase{"FindsCoreGoneWithItsLastError",
                 true,
                 endedAs(7, "dial tcp: refused"),
                 {disconnected},
                 true,
                 "dial tcp: refused"},
        PollCase{
            "FindsCoreGoneWithAnotherRunsError", true, endedAs(8, "dial tcp: refused"), {disconnected}, true},
        PollCase{"AnEndWhileDisconnectedIsOld", false, endedAs(7, "dial tcp: refused"), {}},
        PollCase{"ErrorWhileDisconnected", false, failed(HelperError::timeout()), {}},
        PollCase{"ErrorWhileConnected", true, failed(HelperError::transport("refused")), {}}),
    [](const auto& test) { return std::string(test.param.name); });

// Another client may stop the core and start it again between two polls: both polls find a core
// running, but the helper's run numbers differ. The connection to the old run ends (not lost) and the
// new run is taken as any core found running. The number is learned by a poll sent as the start
// succeeds; a helper that gives none (0) leaves only the running state to go by.
struct RunCase {
    const char* name;
    // The number learned right after the start, and below it the one the next regular poll
    // reports. 0 stands for a helper that gives no number.
    std::uint64_t first;
    std::uint64_t second;
    // Who owns the controller's port from the moment after the connection is made, so it affects
    // only what a new run has to pass.
    std::optional<std::uint32_t> listenerAfter;
    Statuses changes;
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class CoreManagerRuns : public CoreManagerTest, public ::testing::WithParamInterface<RunCase> {};

// The listener is changed only after connect() has succeeded, so a refusal can come only from the
// fresh check made for the new run.
TEST_P(CoreManagerRuns, AnotherRunIsANewConnection) {
    const auto& c = GetParam();
    settleFirstPoll();
    connect(c.first);
    clearRecords();
    listenerOwner = c.listenerAfter;
    executor.advance(3000ms);
    ASSERT_EQ(helper.pendingOf<protocol::GetCoreStatusRequest>(), 1u);
    helper.complete<protocol::GetCoreStatusRequest>(runningAs(c.second));
    executor.runUntilIdle();
    EXPECT_EQ(changes, c.changes);
    EXPECT_FALSE(manager->connectionLost()) << "nothing failed";
}

// From 7 to 8 the old connection ends and, with root listening, a new one begins at once; with
// user 65534 listening it ends and stays ended. From 0 to 8 there was no number to compare with,
// so the connection is kept.
INSTANTIATE_TEST_SUITE_P(
    Runs, CoreManagerRuns,
    ::testing::Values(RunCase{"TheSameRun", 7, 7, 0, {}},
                      RunCase{"ANewRun", 7, 8, 0, {disconnected, connected}},
                      RunCase{"ANewRunBehindAnotherUsersListener", 7, 8, 65534, {disconnected}},
                      RunCase{"AHelperThatGivesNoNumber", 0, 0, 0, {}},
                      RunCase{"ANumberOnlyOnceTheStartWasConfirmed", 0, 8, 0, {}}),
    [](const auto& test) { return std::string(test.param.name); });

// The poll was sent while disconnected but is answered while connecting. Taking its "running"
// would show connected before the helper has confirmed the start, so the old answer must be
// dropped and the start's own reply decides.
TEST_F(CoreManagerTest, APollAnsweredAfterAStartWasAcceptedChangesNothing) {
    executor.runUntilIdle(); // the construction poll is in flight
    auto outcome = start();
    helper.complete<protocol::GetCoreStatusRequest>(running(true));
    executor.runUntilIdle();
    EXPECT_EQ(manager->status(), connecting);

    helper.complete<protocol::StartCoreRequest>(startRefused("内核启动超时"));
    executor.runUntilIdle();
    EXPECT_EQ(changes, (Statuses{connecting, disconnected}));
}

// The poll goes out while connected and says "running", but its answer comes in after the stop has
// finished. Applying it would take the manager back to connected right after it was stopped.
TEST_F(CoreManagerTest, APollAnsweredAfterAStopWasAcceptedChangesNothing) {
    settleFirstPoll();
    connect();
    executor.advance(3000ms); // a poll goes out while connected
    ASSERT_EQ(helper.pendingOf<protocol::GetCoreStatusRequest>(), 1u);
    auto done = stop();
    helper.complete<protocol::StopCoreRequest>(stopped());
    executor.runUntilIdle();
    clearRecords();

    helper.complete<protocol::GetCoreStatusRequest>(running(true));
    executor.runUntilIdle();
    EXPECT_EQ(manager->status(), disconnected);
    EXPECT_TRUE(changes.empty());
}

// A timeout says only that no answer came in time, not that the core failed to start. The start is
// reported as failed, and the regular poll later corrects the state without a second start
// request.
TEST_F(CoreManagerTest, AStartThatTimedOutIsFoundRunningByTheNextPoll) {
    settleFirstPoll();
    auto outcome = start();
    helper.complete<protocol::StartCoreRequest>(failed(HelperError::timeout()));
    executor.runUntilIdle();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_FALSE(**outcome);
    EXPECT_EQ(manager->status(), disconnected);

    // The helper finished that start after all; no start request is needed.
    executor.advance(3000ms);
    helper.complete<protocol::GetCoreStatusRequest>(running(true));
    executor.runUntilIdle();

    EXPECT_EQ(manager->status(), connected);
    EXPECT_EQ(changes, (Statuses{connecting, disconnected, connected}));
    EXPECT_EQ(helper.sentOf<protocol::StartCoreRequest>(), 1u);
    EXPECT_EQ(logLines, (std::vector<std::string>{"VoneVPN start failed: 后台服务响应超时"}));
}

struct ListenerCase {
    const char* name;
    // The user number of the port's owner, or no value when no listener was found. Neither may
    // count as root.
    std::optional<std::uint32_t> owner;
};

void PrintTo(const ListenerCase& c, std::ostream* os) {
    *os << c.name;
}

class CoreManagerForeignListener : public CoreManagerTest,
                                   public ::testing::WithParamInterface<ListenerCase> {};

// Another local user who binds the controller port first would be handed the secret by the
// page: the start fails, and the core it started is stopped again.
TEST_P(CoreManagerForeignListener, FailsTheStartAndStopsTheCore) {
    settleFirstPoll();
    listenerOwner = GetParam().owner;
    std::vector<std::optional<std::string>> hosts;
    // Reads the address at every status step, so a brief moment in which it was handed out would
    // be recorded.
    auto watch = manager->observeStatus([&](CoreStatus) { hosts.push_back(manager->verifiedApiHost()); });

    auto outcome = start();
    helper.complete<protocol::StartCoreRequest>(started());
    // The helper's success does not finish the start here: the manager looks at the port's owner,
    // finds it is not root, and sends a stop on its own without passing through connected.
    executor.runUntilIdle();
    EXPECT_EQ(manager->status(), disconnecting);
    ASSERT_EQ(helper.pendingOf<protocol::StopCoreRequest>(), 1u);
    EXPECT_EQ(helper.pending.back().timeout, 10000ms);
    EXPECT_FALSE(outcome->has_value()) << "the start ends once the core is gone";

    helper.complete<protocol::StopCoreRequest>(stopped());
    executor.runUntilIdle();
    ASSERT_TRUE(outcome->has_value());
    ASSERT_FALSE(**outcome);
    EXPECT_EQ((*outcome)->error(), StartError{CoreError::controllerPortTaken()});
    EXPECT_EQ((*outcome)->error().text(), "控制端口 19690 被其他程序占用");
    EXPECT_EQ(askedPorts, std::vector<std::uint16_t>{19690});
    EXPECT_EQ(manager->status(), disconnected);
    EXPECT_EQ(changes, (Statuses{connecting, disconnecting, disconnected}));
    // One entry for each of the three states passed through, all without an address.
    EXPECT_EQ(hosts, std::vector<std::optional<std::string>>(3, std::nullopt));
    EXPECT_EQ(logLines, (std::vector<std::string>{"VoneVPN start failed: 控制端口 19690 被其他程序占用"}));
}

// The same check guards a core found by polling. Such a core is not stopped, since this manager
// did not start it; the manager stays disconnected and looks again at each poll.
TEST_P(CoreManagerForeignListener, APollFindingTheCoreRunningConnectsOnlyOnceRootListens) {
    settleFirstPoll();
    listenerOwner = GetParam().owner;
    for (int poll = 0; poll < 2; ++poll) {
        executor.advance(3000ms);
        helper.complete<protocol::GetCoreStatusRequest>(running(true));
        executor.runUntilIdle();
        EXPECT_EQ(manager->status(), disconnected);
        EXPECT_EQ(manager->verifiedApiHost(), std::nullopt);
    }
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(logLines, (std::vector<std::string>{
                            "VoneVPN core running, not connected: 控制端口 19690 被其他程序占用"}))
        << "said once, not at every poll";

    listenerOwner = 0;
    std::optional<std::string> hostWhenConnected;
    // The address has to be available already when subscribers hear of connected, so it is read
    // inside the notification and not afterwards.
    auto watch = manager->statusChanged().subscribe(
        [&](const CoreStatus&) { hostWhenConnected = manager->verifiedApiHost(); });
    executor.advance(3000ms);
    helper.complete<protocol::GetCoreStatusRequest>(running(true));
    executor.runUntilIdle();
    EXPECT_EQ(manager->status(), connected);
    EXPECT_EQ(changes, Statuses{connected});
    EXPECT_EQ(hostWhenConnected, "127.0.0.1:19690");
    // Three polls make three looks. The calls to verifiedApiHost() in between add none: it goes by
    // the state alone, whereas controllerAccess() asks about the listener each time.
    EXPECT_EQ(askedPorts, std::vector<std::uint16_t>(3, 19690));
}

// User 1 is there to show that only 0 is accepted, not just any low system number.
INSTANTIATE_TEST_SUITE_P(Owners, CoreManagerForeignListener,
                         ::testing::Values(ListenerCase{"AnotherUser", 65534},
                                           ListenerCase{"NoListener", std::nullopt},
                                           ListenerCase{"UserOne", 1}),
                         [](const auto& test) { return std::string(test.param.name); });

// The address goes to the page with the secret only while connected, which the listener
// check guards; in every other state the manager hands out nothing.
TEST_F(CoreManagerTest, HandsOutTheControllerAddressOnlyWhileConnected) {
    std::vector<std::optional<std::string>> handedOut;
    auto watch = manager->observeStatus([&](CoreStatus) { handedOut.push_back(manager->verifiedApiHost()); });
    EXPECT_EQ(manager->verifiedApiHost(), std::nullopt);
    settleFirstPoll();
    connect();
    auto done = stop();
    helper.complete<protocol::StopCoreRequest>(stopped());
    executor.runUntilIdle();

    EXPECT_EQ(assignments, (Statuses{connecting, connected, disconnecting, disconnected}));
    // One entry per status step, in the order connecting, connected, disconnecting, disconnected.
    // The address is already withdrawn when the stop begins, not only when it has finished.
    EXPECT_EQ(handedOut, (std::vector<std::optional<std::string>>{std::nullopt, "127.0.0.1:19690",
                                                                  std::nullopt, std::nullopt}));
    EXPECT_EQ(manager->verifiedApiHost(), std::nullopt);
}

// A secret opens one core run only: each start sends a new one, and the page is handed the
// current run's, never an earlier one.
TEST_F(CoreManagerTest, EachStartTakesAFreshSecretAndOnlyTheCurrentOneIsHandedOver) {
    settleFirstPoll();
    std::vector<std::string> sentConfigs;
    std::vector<std::optional<ControllerAccess>> handedOut;
    for (const std::string& secret : {std::string(64, 'a'), std::string(64, 'b')}) {
        // The token source is asked anew at each start, so changing its answer between rounds is
        // enough to give the next run another secret.
        tokenResult = secret;
        auto outcome = start();
        ASSERT_EQ(helper.pendingOf<protocol::StartCoreRequest>(), 1u);
        sentConfigs.push_back(std::get<protocol::StartCoreRequest>(helper.pending.front().request).config);
        helper.complete<protocol::StartCoreRequest>(started());
        executor.runUntilIdle();
        ASSERT_EQ(manager->status(), connected);
        // The list's size serves as the run number, 1 in the first round and 2 in the second, so
        // each start gets a run of its own.
        helper.complete<protocol::GetCoreStatusRequest>(runningAs(sentConfigs.size()));
        executor.runUntilIdle();
        handedOut.push_back(manager->controllerAccess());
        auto stopped_ = stop();
        helper.complete<protocol::StopCoreRequest>(stopped());
        executor.runUntilIdle();
        EXPECT_EQ(manager->controllerAccess(), std::nullopt) << "nothing is handed over while disconnected";
    }
    ASSERT_EQ(sentConfigs.size(), 2u);
    EXPECT_NE(sentConfigs[0].find(std::string(64, 'a')), std::string::npos);
    EXPECT_EQ(sentConfigs[1].find(std::string(64, 'a')), std::string::npos) << "the old secret is gone";
    EXPECT_NE(sentConfigs[1].find(std::string(64, 'b')), std::string::npos);
    EXPECT_EQ(handedOut, (std::vector<std::optional<ControllerAccess>>{
                             ControllerAccess{"127.0.0.1:19690", std::string(64, 'a')},
                             ControllerAccess{"127.0.0.1:19690", std::string(64, 'b')}}));
}

// The core can die between two polls and another local user bind its port at once: every
// hand-over asks who listens now, however long the state has said connected.
TEST_F(CoreManagerTest, EveryHandOverLooksAtTheListenerAgain) {
    settleFirstPoll();
    connect();
    struct Round {
        std::optional<std::uint32_t> owner;
        bool handedOver;
    };
    // The last round repeats the first after two refusals, which shows that a refusal is not
    // remembered: once root listens again, the secret is handed over again.
    for (const auto& round :
         {Round{0, true}, Round{1000, false}, Round{std::nullopt, false}, Round{0, true}}) {
        listenerOwner = round.owner;
        askedPorts.clear();
        const auto access = manager->controllerAccess();
        EXPECT_EQ(access.has_value(), round.handedOver) << round.owner.value_or(99999);
        EXPECT_EQ(askedPorts, std::vector<std::uint16_t>{19690});
        // A refused hand-over must not end the connection by itself. Here the state stays
        // connected in all four rounds, since no poll is answered in between.
        EXPECT_EQ(manager->status(), connected) << "the poll, not the hand-over, changes the state";
    }
}

// A connection the app makes to the controller itself gets the secret only when the socket at its far end
// is root's and, as for any hand-over, root owns the port's listener now.
TEST_F(CoreManagerTest, AConnectionOfTheAppsOwnGetsTheSecretOnlyWhenItsFarEndIsRoots) {
    settleFirstPoll();
    connect();
    struct Round {
        std::optional<std::uint32_t> listener;
        std::optional<std::uint32_t> peer;
        bool handedOver;
    };
    // Both the listener and the far end must be root's; either one belonging to another user, or
    // being unknown, is enough to refuse. Only the first round meets both.
    for (const auto& round : {Round{0, 0, true}, Round{0, 65534, false}, Round{0, std::nullopt, false},
                              Round{65534, 0, false}, Round{std::nullopt, 0, false}}) {
        listenerOwner = round.listener;
        askedPorts.clear();
        // Passing an empty peer is not the same as passing none: an unknown far end is refused,
        // while the call without an argument checks the listener only.
        const auto access = manager->controllerAccess(round.peer);
        EXPECT_EQ(access.has_value(), round.handedOver)
            << round.listener.value_or(99999) << " " << round.peer.value_or(99999);
        if (access) {
            EXPECT_EQ(access->host, "127.0.0.1:19690");
        }
    }
    // The listener is root's again for the last check, so being disconnected is the only thing
    // left that can cause the refusal.
    listenerOwner = 0;
    manager->stop();
    executor.runUntilIdle();
    helper.complete<protocol::StopCoreRequest>(stopped());
    executor.runUntilIdle();
    ASSERT_EQ(manager->status(), disconnected);
    EXPECT_EQ(manager->controllerAccess(0), std::nullopt) << "nothing while disconnected";
}

TEST_F(CoreManagerTest, AHandOverGivesTheCurrentRunsSecretWhoeverStartedIt) {
    // Another of the user's processes started the core since, with a secret of its own.
    std::expected<std::string, std::string> current = std::string(64, 'd');
    // The manager received its token source when it was built, so it has to be made again. The
    // first one goes before the executor has run and its posted poll is never sent, which leaves
    // exactly one for settleFirstPoll() to answer.
    currentToken = [&current] { return current; };
    manager.reset();
    create();
    settleFirstPoll();
    connect();
    // The start sent the fixture's own token, yet the one from `currentToken` is handed over: the
    // page needs the secret of the core that is running now, whoever started it.
    EXPECT_EQ(manager->controllerAccess(), (ControllerAccess{"127.0.0.1:19690", std::string(64, 'd')}));
    current = std::unexpected(std::string("unreadable"));
    EXPECT_EQ(manager->controllerAccess(), std::nullopt) << "no secret, no hand-over";
}

TEST_F(CoreManagerTest, ChangesSentFromInsideASubscriberArriveInOrder) {
    // The first subscriber stops as soon as it sees connecting; the others must still
    // see connecting before disconnecting.
    Statuses late;
    // The fixture's own subscription is dropped so that `stopper` comes before `watcher` in the
    // list. It fills `changes` itself, which would otherwise be recorded twice.
    changesSubscription.cancel();
    auto stopper = manager->statusChanged().subscribe([this](const CoreStatus& s) {
        changes.push_back(s);
        if (s == connecting)
            manager->stop();
    });
    auto watcher = manager->statusChanged().subscribe([&](const CoreStatus& s) { late.push_back(s); });
    settleFirstPoll();

    auto outcome = start();
    // The executor has not run since start(), so both changes were delivered during that call. The
    // stop made inside the first subscriber must wait until the second has heard connecting;
    // otherwise `late` would begin with disconnecting.
    EXPECT_EQ(late, (Statuses{connecting, disconnecting}));
    helper.complete<protocol::StopCoreRequest>(stopped());
    helper.complete<protocol::StartCoreRequest>(started());
    executor.runUntilIdle();

    EXPECT_EQ(changes, (Statuses{connecting, disconnecting, disconnected}));
    EXPECT_EQ(late, changes);
    ASSERT_TRUE(outcome->has_value());
    EXPECT_TRUE(**outcome);
}

TEST_F(CoreManagerTest, ACancelledSubscriptionHearsNothingMore) {
    settleFirstPoll();
    // Two ways to end a subscription are tried: an explicit cancel, and replacing the object with
    // an empty one, which lets go of the old subscription.
    changesSubscription.cancel();
    observerSubscription = Subscription();
    connect();
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(assignments.empty());
}

TEST_F(CoreManagerTest, ADestroyedManagerIgnoresTheTimerAndLateCompletions) {
    settleFirstPoll();
    connect();
    auto stopDone = stop();
    auto ignored = start(); // ignored while disconnecting; its done is posted, not yet run
    // Emptied so that anything found in it later was sent after the manager was destroyed.
    helper.sent.clear();
    clearRecords();

    manager.reset();
    helper.complete<protocol::StopCoreRequest>(stopped());
    // Thirty seconds are ten poll intervals, enough for a timer that kept re-arming to show
    // itself.
    executor.advance(30000ms);

    EXPECT_TRUE(helper.sent.empty()) << "no poll after destruction";
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(assignments.empty());
    EXPECT_TRUE(logLines.empty());
    // Neither callback runs once the manager is gone, not even the one already posted to the
    // executor, so callers must not rely on being told after destroying it.
    EXPECT_EQ(*stopDone, 0);
    EXPECT_FALSE(ignored->has_value());
    EXPECT_EQ(executor.pending(), 0u) << "the timer stopped re-arming";
}

// Leaves two polls from two managers and one start unanswered, then destroys the second manager.
// The refused start would normally be logged and reported, so silence shows that late replies are
// dropped.
TEST_F(CoreManagerTest, ADestroyedManagerIgnoresAnInFlightStartAndPoll) {
    executor.runUntilIdle(); // the construction poll is in flight
    manager.reset();
    create();
    executor.runUntilIdle();
    auto outcome = start();
    helper.sent.clear();
    clearRecords();

    manager.reset();
    // The first manager's poll, the second's poll and its start all answer late.
    helper.complete<protocol::GetCoreStatusRequest>(running(true));
    helper.complete<protocol::GetCoreStatusRequest>(running(true));
    helper.complete<protocol::StartCoreRequest>(startRefused("DNS 接管失败"));
    executor.advance(10000ms);

    EXPECT_TRUE(helper.sent.empty());
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(logLines.empty());
    EXPECT_FALSE(outcome->has_value());
}

// The manager goes before the executor has run even once, so the posted poll finds no manager when
// its turn comes. It must neither send a request nor leave a timer behind.
TEST_F(CoreManagerTest, ADestroyedManagerSendsNoConstructionPoll) {
    manager.reset();
    executor.advance(10000ms);
    EXPECT_TRUE(helper.sent.empty());
    EXPECT_EQ(executor.pending(), 0u);
}

// The shared manager exists once per process and cannot be undone, so the order matters: first the
// call that must fail because none exists, then the creation, then the repeated calls. Asking
// again with the same executor returns the same object, with another one it throws.
TEST(CoreManagerShared, IsCreatedOnceOnTheMainExecutorWithTheUsersProfile) {
    EXPECT_THROW(voneMger::shared(), std::logic_error);

    // The shared manager reads the real user's files; point them at an empty place.
    static testing::TempDir data("vonelo-shared");
    // Must be set before the shared manager is created and used, or the test would read the
    // profile of whoever runs it. The directory and the executor are static because the manager
    // stays alive after this test returns.
    ASSERT_EQ(::setenv("XDG_DATA_HOME", data.path().c_str(), 1), 0);
    static ManualExecutor mainExecutor;
    auto& manager = voneMger::shared(mainExecutor);
    EXPECT_EQ(&voneMger::shared(mainExecutor), &manager);
    EXPECT_EQ(&voneMger::shared(), &manager);
    ManualExecutor other;
    EXPECT_THROW(voneMger::shared(other), std::logic_error);

    // No profile stored: fails before anything is sent. The executor is not run, so the
    // real helper client is never reached.
    std::vector<std::string> lines;
    platform::log::setObserver([&](std::string_view line) { lines.emplace_back(line); });
    manager.start();
    // The observer holds a reference to the local `lines`, so it is removed before the test ends.
    // The failure was already logged during start(), without the executor being run.
    platform::log::setObserver({});
    EXPECT_EQ(lines, (std::vector<std::string>{"VoneVPN start failed: 未获取到节点配置"}));
    EXPECT_EQ(manager.status(), disconnected);
}

} // namespace
} // namespace vonelo::app
