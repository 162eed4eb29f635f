// The status screen's state as sequences of triggers and helper answers: each row drives a
// real StatusScreen on a hand-stepped executor against a setup whose answers arrive only
// when the row delivers them.

#include "vonelo/app/status_screen.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vonelo::app {
namespace {

using State = HelperCheckState;

// Keeps every completion until a step delivers it, which is how rows get overlapping and
// out-of-order answers. The executor argument is ignored, so a delivered answer runs straight
// inside the step that delivers it.
class FakeSetup : public HelperSetup {
  public:
    void checkStatus(Executor&, std::function<void(HelperStatus)> done) override {
        checks.push_back(std::move(done));
    }
    void install(Executor&, std::function<void(InstallResult)> done) override {
        ++installCalls;
        installs.push_back(std::move(done));
    }
    void allowInBackground(Executor&, std::function<void(InstallResult)> done) override {
        ++allowCalls;
        allows.push_back(std::move(done));
    }

    std::deque<std::function<void(HelperStatus)>> checks;
    std::deque<std::function<void(InstallResult)>> installs;
    std::deque<std::function<void(InstallResult)>> allows;
    // Counted apart from the queues, because delivering an answer shortens a queue while these
    // totals must go on counting calls.
    int installCalls = 0;
    int allowCalls = 0;
};

// Member order matters: the screen is built from the setup and the executor, so they come first
// and are destroyed after it. The subscription reads both `screen` and `shown`, so it comes last
// and is the first to go.
struct Harness {
    ManualExecutor executor;
    FakeSetup setup;
    StatusScreen screen{setup, executor};
    std::vector<State> shown{State::checking}; // each state the view was told of, repeats folded
    Subscription watch = screen.changed().subscribe([this](int) {
        if (shown.back() != screen.checkState())
            shown.push_back(screen.checkState());
    });
};

// A step holds no harness of its own but receives one when it runs, so the table of rows can be
// built once, before any screen exists.
struct Step {
    std::string what;
    std::function<void(Harness&)> run;
};

// Triggers.
Step appear() {
    return {"appear", [](Harness& h) { h.screen.appear(); }};
}
Step tick() {
    // Moves the clock by exactly one interval, so each tick gives the poll one turn: two ticks
    // without an answer leave two checks waiting.
    return {"tick", [](Harness& h) { h.executor.advance(StatusScreen::pollInterval); }};
}
Step active(bool on) {
    return {on ? "active" : "inactive", [on](Harness& h) { h.screen.windowActiveChanged(on); }};
}
Step recheck() {
    return {"recheck", [](Harness& h) { h.screen.recheck(); }};
}
Step install() {
    return {"install", [](Harness& h) { h.screen.installHelper(); }};
}
Step allow() {
    // Despite the method's name, this request reaches the setup as allowInBackground, which is
    // what the second number in `calls` counts.
    return {"allow", [](Harness& h) { h.screen.openLoginItemsSettings(); }};
}

// Answers: to the oldest pending check, or to the newest one.
Step answer(HelperStatus status, bool newest = false) {
    return {"answer", [=](Harness& h) {
                // A failed ASSERT leaves only this lambda, not the test. The loop that runs the
                // steps looks for the fatal failure and stops there.
                ASSERT_FALSE(h.setup.checks.empty()) << "no check is waiting";
                std::function<void(HelperStatus)> done;
                if (newest) {
                    // The completion leaves the queue before it is called, because the call may
                    // start another check. Popping the back afterwards could then drop that new
                    // check in place of the answered one.
                    done = std::move(h.setup.checks.back());
                    h.setup.checks.pop_back();
                } else {
                    done = std::move(h.setup.checks.front());
                    h.setup.checks.pop_front();
                }
                done(status);
            }};
}
Step installAnswer(InstallResult result) {
    return {"install answer", [=](Harness& h) {
                ASSERT_FALSE(h.setup.installs.empty()) << "no install is waiting";
                // Taken out before the call for the same reason as a check: the screen may react
                // by asking the setup for more.
                auto done = std::move(h.setup.installs.front());
                h.setup.installs.pop_front();
                // Passes a copy, so the step itself stays unchanged in the constant table.
                done(result);
            }};
}
Step allowAnswer(InstallResult result) {
    return {"allow answer", [=](Harness& h) {
                ASSERT_FALSE(h.setup.allows.empty()) << "no allow is waiting";
                auto done = std::move(h.setup.allows.front());
                h.setup.allows.pop_front();
                done(result);
            }};
}

// What must hold at this point: the state, the install flag, the error row and how many
// checks are waiting for an answer.
Step expect(State state, bool installing, std::optional<std::string> error, std::size_t checks) {
    // Captures by value, since the arguments are gone long before the step runs. These are
    // EXPECTs, so one wrong value still lets the others be reported.
    return {"expect", [=](Harness& h) {
                EXPECT_EQ(h.screen.checkState(), state);
                EXPECT_EQ(h.screen.isInstalling(), installing);
                EXPECT_EQ(h.screen.errorMessage(), error);
                EXPECT_EQ(h.setup.checks.size(), checks);
            }};
}
// Totals since the row began, whether or not the calls have been answered.
Step calls(int installs, int allows) {
    return {"calls", [=](Harness& h) {
                EXPECT_EQ(h.setup.installCalls, installs);
                EXPECT_EQ(h.setup.allowCalls, allows);
            }};
}
Step shown(std::vector<State> states) {
    // The list has to begin with the checking state, which the harness records before any change
    // is announced.
    return {"shown", [=](Harness& h) { EXPECT_EQ(h.shown, states); }};
}

// A value-initialised result holds no error, which makes it the success answer.
const InstallResult ok{};
InstallResult failed(HelperError error) {
    return std::unexpected(std::move(error));
}
constexpr auto upToDate = HelperStatus::upToDate;
constexpr auto notInstalled = HelperStatus::notInstalled;
constexpr auto awaiting = HelperStatus::awaitingApproval;
// Has to stay above `rows`, like the other constants here: objects with dynamic initialisation in
// one source file are set up in order of definition, and the rows copy these values.
const std::optional<std::string> none;
// Belongs to a refused install only. A refused allow carries the same error but must show a
// different text, which its row spells out.
const std::string denied = "需要输入开机密码才能安装后台服务";

struct Row {
    std::string name;
    std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup. Without it, a parameter would be printed as
// a dump of its bytes.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// Each row starts from a fresh harness, so it must bring the screen to the state it needs by
// itself, usually with appear and an answer. For example, in the row on refreshes that are not
// serialised, the tick and the activation leave two checks waiting. The newer is answered first
// and gives requiresApproval with one check left, then the older one arrives and puts the state
// back to needsInstall. In the last `expect` of a row, a zero also says that nothing was started
// unnoticed.
const std::vector<Row> rows = {
    {"a current helper goes from checking to ready",
     {expect(State::checking, false, none, 0), appear(), expect(State::checking, false, none, 1),
      answer(upToDate), expect(State::ready, false, none, 0), shown({State::checking, State::ready})}},
    {"each outcome maps to its state",
     {appear(), answer(notInstalled), expect(State::needsInstall, false, none, 0), recheck(),
      answer(awaiting), expect(State::requiresApproval, false, none, 0)}},
    {"appearing again starts no second check", {appear(), appear(), expect(State::checking, false, none, 1)}},
    {"an approval given elsewhere is picked up by the next tick",
     {appear(), answer(awaiting), expect(State::requiresApproval, false, none, 0), tick(),
      expect(State::requiresApproval, false, none, 1), answer(upToDate),
      expect(State::ready, false, none, 0)}},
    {"the poll keeps checking while not ready",
     {appear(), answer(notInstalled), tick(), answer(notInstalled), tick(), tick(),
      expect(State::needsInstall, false, none, 2)}},
    {"the window becoming active checks; becoming inactive does not",
     {appear(), answer(notInstalled), active(false), expect(State::needsInstall, false, none, 0),
      active(true), expect(State::needsInstall, false, none, 1), answer(awaiting),
      expect(State::requiresApproval, false, none, 0)}},
    {"the re-check passes through checking even when the outcome is the same",
     {appear(), answer(notInstalled), recheck(), expect(State::checking, false, none, 1),
      answer(notInstalled), expect(State::needsInstall, false, none, 0),
      shown({State::checking, State::needsInstall, State::checking, State::needsInstall})}},
    {"while installing, ticks check nothing and a second press is ignored",
     {appear(), answer(notInstalled), install(), expect(State::needsInstall, true, none, 0), tick(), tick(),
      install(), expect(State::needsInstall, true, none, 0), calls(1, 0)}},
    {"the window becoming active checks even while installing",
     {appear(), answer(notInstalled), install(), active(true), expect(State::needsInstall, true, none, 1)}},
    {"a successful install refreshes, and ready ends it",
     {appear(), answer(notInstalled), install(), installAnswer(ok),
      expect(State::needsInstall, true, none, 1), answer(upToDate), expect(State::ready, false, none, 0),
      calls(1, 0)}},
    {"an install that leaves the helper waiting for approval asks for it at once",
     {appear(), answer(notInstalled), install(), installAnswer(ok), answer(awaiting),
      expect(State::requiresApproval, false, none, 0), calls(1, 1), allowAnswer(ok),
      expect(State::requiresApproval, false, none, 1), answer(upToDate),
      expect(State::ready, false, none, 0)}},
    {"a dismissed password dialog shows its text, keeps the state and checks nothing",
     {appear(), answer(notInstalled), install(), installAnswer(failed(HelperError::authorizationDenied())),
      expect(State::needsInstall, false, denied, 0)}},
    {"a failed install shows the installer's reason",
     {appear(), answer(awaiting), install(), installAnswer(failed(HelperError::installFailed("磁盘已满"))),
      expect(State::requiresApproval, false, "后台服务安装失败:磁盘已满", 0)}},
    {"the error survives checks that do not reach ready",
     {appear(), answer(notInstalled), install(), installAnswer(failed(HelperError::authorizationDenied())),
      tick(), answer(notInstalled), active(true), answer(awaiting), recheck(),
      expect(State::checking, false, denied, 1), answer(notInstalled),
      expect(State::needsInstall, false, denied, 0)}},
    {"reaching ready clears the error",
     {appear(), answer(notInstalled), install(), installAnswer(failed(HelperError::authorizationDenied())),
      tick(), answer(upToDate), expect(State::ready, false, none, 0)}},
    {"a new install clears the error",
     {appear(), answer(notInstalled), install(), installAnswer(failed(HelperError::authorizationDenied())),
      install(), expect(State::needsInstall, true, none, 0), calls(2, 0)}},
    {"refreshes are not serialised: the last to end wins",
     {appear(), answer(notInstalled), tick(), active(true), expect(State::needsInstall, false, none, 2),
      answer(awaiting, true), expect(State::requiresApproval, false, none, 1), answer(notInstalled),
      expect(State::needsInstall, false, none, 0)}},
    {"ready is final: late answers and every trigger leave it",
     {appear(), answer(notInstalled), tick(), recheck(), answer(upToDate, true), answer(notInstalled),
      expect(State::ready, false, none, 0), tick(), tick(), active(true), recheck(), install(), allow(),
      expect(State::ready, false, none, 0), calls(0, 0),
      shown({State::checking, State::needsInstall, State::checking, State::ready})}},
    {"allowing runs once at a time and a success refreshes",
     {appear(), answer(awaiting), allow(), allow(), calls(0, 1),
      expect(State::requiresApproval, false, none, 0), allowAnswer(ok),
      expect(State::requiresApproval, false, none, 1), answer(upToDate),
      expect(State::ready, false, none, 0)}},
    {"a refused allow shows its own text and checks nothing",
     {appear(), answer(awaiting), allow(), allowAnswer(failed(HelperError::authorizationDenied())),
      expect(State::requiresApproval, false, "需要输入管理员密码才能允许后台服务运行", 0), allow(),
      calls(0, 2), allowAnswer(failed(HelperError::installFailed("单元被屏蔽"))),
      expect(State::requiresApproval, false, "允许后台运行失败:单元被屏蔽", 0)}},
};

// Carries only the parameter type; what a row changes lives in the harness inside the test body.
class StatusScreenRows : public testing::TestWithParam<Row> {};

TEST_P(StatusScreenRows, FollowsTheSequence) {
    Harness harness;
    const auto& steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Names the step in every failure below it, counting from 0 and including the `expect`
        // steps: the answer in the first row is "step 3 (answer)". The trace ends with the
        // iteration, so it never labels a later step.
        SCOPED_TRACE("step " + std::to_string(i) + " (" + steps[i].what + ")");
        steps[i].run(harness);
        // Work the screen has posted is finished here, so the next step sees a settled state and
        // rows need no draining steps of their own.
        harness.executor.runUntilIdle();
        // Going on after an answer that had no request to go to would only pile up misleading
        // failures.
        if (HasFatalFailure())
            return;
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique.
// "ready is final: late" becomes "ready_is_final__late", so two rows that differ only in
// punctuation would clash.
std::string rowName(const testing::TestParamInfo<Row>& row) {
    std::string name;
    // The cast in the loop is needed because std::isalnum is undefined for negative values, which
    // a plain char may hold.
    for (char c : row.param.name)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Every row becomes a test of its own, named Sequences/StatusScreenRows.FollowsTheSequence/ and
// then the cleaned row name, so one row can be run with a filter.
INSTANTIATE_TEST_SUITE_P(Sequences, StatusScreenRows, testing::ValuesIn(rows), rowName);

TEST(StatusScreen, AnswersAfterTheScreenIsGoneAreDropped) {
    ManualExecutor executor;
    // Declared outside the inner scope on purpose: the setup must outlive the screen, so that the
    // completions it kept can still be called.
    FakeSetup setup;
    int changes = 0;
    {
        StatusScreen screen(setup, executor);
        auto watch = screen.changed().subscribe([&](int) { ++changes; });
        screen.appear();
        screen.installHelper();
        // Starting the first check and starting the install announce one change between them. The
        // count is taken again at the end.
        EXPECT_EQ(changes, 1);
    }
    ASSERT_EQ(setup.checks.size(), 1u);
    ASSERT_EQ(setup.installs.size(), 1u);
    // Called in place and not popped, so the queue still has one entry afterwards and any further
    // check would make it two.
    setup.checks.front()(upToDate);
    // On a living screen a successful install starts a refresh, so the unchanged size below also
    // shows that this did not happen.
    setup.installs.front()(ok);
    // Three intervals would give a surviving poll three chances to start a check.
    executor.advance(StatusScreen::pollInterval * 3);
    EXPECT_EQ(setup.checks.size(), 1u); // the poll died with the screen
    EXPECT_EQ(changes, 1);
}

} // namespace
} // namespace vonelo::app
