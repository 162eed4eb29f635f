/*
 * Drives the main screen from page message to page script, with a real core manager, message
 * handler and notification center between a fake helper and a recording web view. A message enters
 * through the handler and reaches VoneHome over the shared center; the manager then sends helper
 * requests, and status changes come back as scripts for the page. All deferred work waits in a
 * manual executor, so a test has to drain it, answer the pending helper request and drain it again
 * before it looks at the result. The last tests cover the chat sheet and the coordinator that
 * loads its address.
 */
#include "vonelo/app/vone_home.hpp"

#include "vonelo/app/bridge.hpp"
#include "vonelo/app/texts.hpp"

#include <gtest/gtest.h>

#include "fake_helper.hpp"
#include "temp_dir.hpp"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace vonelo::app {
namespace {

using bridge::Value;
using nlohmann::literals::operator""_json;
using vonelo::testing::FakeHelper;

// The core run's secret stays in the app: the page is told where to send its controller requests.
const std::string kSecret(64, 'c');
const std::string kTrue = "window.VONE_API_HOST = 'vone://app/controller'; initBridge('true')";
const std::string kFalse = "window.VONE_API_HOST = 'vone://app/controller'; initBridge('false')";

std::string errorScript(std::string_view escaped) {
    return "window.VONE_API_HOST = 'vone://app/controller'; initBridge('error', '" + std::string(escaped) +
           "')";
}

// The page's web view, recorded: every script it is asked to run, answered on the main
// executor as the web engine answers, with the error the test sets.
class RecordingPage : public PageView {
  public:
    explicit RecordingPage(Executor& main) : main_(main) {}
    void evaluateScript(const std::string& script,
                        std::function<void(std::optional<std::string>)> done) override {
        scripts.push_back(script);
        // The error is copied when the script is run, so a later change of failWith does not alter
        // an answer already queued. The answer is posted rather than called at once, which lets a
        // test destroy the screen in between.
        main_.post([done = std::move(done), error = failWith] { done(error); });
    }
    std::vector<std::string> scripts;
    std::optional<std::string> failWith;

  private:
    Executor& main_;
};

// Stands in for the browser and clipboard services that the handler's constructor needs; their
// calls are not recorded, so no test here can check them.
class NoServices : public BridgeServices {
  public:
    void openURL(const std::string&) override {}
    void copyText(const std::string&) override {}
};

// One main screen over a real core manager whose helper answers when the test says so,
// with the page loaded into a recording view.
struct Screen {
    // Pass std::nullopt to have the manager find no profile.
    explicit Screen(std::optional<std::string> profileText = std::string("proxies: []\n"))
        : profile(std::move(profileText)) {
        // Built in the constructor body and held in an optional so that a test can destroy the
        // screen early or build it again over the same manager, center and defaults.
        home.emplace(manager, center, defaults, main, diagnostics);
        home->appear();
    }

    // The page says something, as the web view would hand it over.
    void page(const char* json) { handler.didReceiveScriptMessage(Value::parse(json)); }

    // pageDidLoad only takes effect on a later turn of the executor, so the queue is drained
    // before the view counts as loaded.
    void loadPage() {
        home->pageDidLoad(view);
        main.runUntilIdle();
    }

    // Answers the manager's first poll and leaves it in `status`, with the records cleared.
    void bringTo(CoreStatus status) {
        main.runUntilIdle();
        // The poll can only report running or not running. The two passing states are reached from
        // there: disconnecting starts from a running core and connecting from a stopped one, and
        // the helper request they cause is left unanswered to hold the manager in that state.
        const bool running = status == CoreStatus::connected || status == CoreStatus::disconnecting;
        helper.complete<protocol::GetCoreStatusRequest>(testing::running(running));
        main.runUntilIdle();
        if (status == CoreStatus::connecting)
            manager.start();
        if (status == CoreStatus::disconnecting)
            manager.stop();
        main.runUntilIdle();
        // A failed ASSERT leaves only this function, not the calling test, which would go on in
        // the wrong state.
        ASSERT_EQ(manager.status(), status);
        // Forgets the requests and scripts of the set-up itself, so a start sent to reach
        // connecting is not counted against the message under test.
        helper.sent.clear();
        view->scripts.clear();
    }

    // The order of the members matters: the executor, helper and center are declared before the
    // objects that hold on to them, and home comes last so that it is destroyed first.
    ManualExecutor main;
    FakeHelper helper;
    std::optional<std::string> profile;
    // The callbacks read the members of this struct when they are called, so a test can change
    // owner between two requests and the manager sees the new value.
    voneMger manager{main,
                     helper,
                     [this] { return profile; },
                     [] { return CoreLocation{"/opt/vonelo/mihomo", "/opt/vonelo/share"}; },
                     [] { return std::expected<std::string, std::string>(kSecret); },
                     [this](std::uint16_t) { return owner; },
                     [] { return std::expected<std::string, std::string>(kSecret); }};
    // Who listens on the controller port: root, as when the core bound it.
    std::optional<std::uint32_t> owner = 0;
    NotificationCenter center;
    testing::TempDir configDir;
    UserDefaults defaults{configDir / "defaults.json"};
    std::ostringstream diagnostics;
    NoServices services;
    // Why the next profile writes fail; nothing: they succeed.
    std::optional<std::string> writeFailure;
    // Storing a profile is replaced by a function that writes nothing and fails with writeFailure
    // when that is set.
    voneHandler handler{center, services,
                        [this](std::string_view) -> std::expected<void, std::string> {
                            if (writeFailure)
                                return std::unexpected(*writeFailure);
                            return {};
                        },
                        diagnostics};
    std::shared_ptr<RecordingPage> view = std::make_shared<RecordingPage>(main);
    std::optional<VoneHome> home;
};

TEST(VoneHome, TheCommandsReactByTheStatusTheyFind) {
    using enum CoreStatus;
    struct Case {
        const char* message;
        CoreStatus status;
        std::vector<std::string> scripts;
        // Requests the helper received because of the message, not counting those sent while
        // reaching the status.
        std::size_t starts;
        std::size_t stops;
    };
    // A command that arrives in a passing state is mostly ignored; the exception is a stop while
    // connecting, which sends a stop request. A restart while connected counts one stop and no
    // start, because the start waits for the helper's answer to the stop and this test gives none.
    const std::vector<Case> cases = {
        {R"(["start"])", disconnected, {}, 1, 0},
        {R"(["start"])", connecting, {}, 0, 0},
        {R"(["start"])", connected, {kTrue}, 0, 0},
        {R"(["start"])", disconnecting, {}, 0, 0},
        {R"(["stop"])", disconnected, {kFalse}, 0, 0},
        {R"(["stopProxy"])", connecting, {}, 0, 1},
        {R"(["stop"])", connected, {}, 0, 1},
        {R"(["stopProxy"])", disconnecting, {}, 0, 0},
        {R"(["restart"])", disconnected, {kFalse}, 0, 0},
        {R"(["restart"])", connecting, {}, 0, 0},
        {R"(["restart"])", connected, {}, 0, 1},
        {R"(["restart"])", disconnecting, {}, 0, 0},
        // The page lost its session and asks for the state again.
        {R"(["status"])", disconnected, {kFalse}, 0, 0},
        {R"(["status"])", connecting, {}, 0, 0},
        {R"(["status"])", connected, {kTrue}, 0, 0},
        {R"(["status"])", disconnecting, {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.message) + " while " + std::string(toString(c.status)));
        Screen screen;
        screen.loadPage();
        screen.bringTo(c.status);

        screen.page(c.message);
        // The reaction's own word is said at once; what the status changes bring comes later.
        const auto said = screen.view->scripts;
        screen.main.runUntilIdle();

        EXPECT_EQ(said, c.scripts);
        // Counted only after the queue has been drained, since a start command runs as a queued
        // task.
        EXPECT_EQ(screen.helper.sentOf<protocol::StartCoreRequest>(), c.starts);
        EXPECT_EQ(screen.helper.sentOf<protocol::StopCoreRequest>(), c.stops);
        EXPECT_EQ(screen.diagnostics.str(), "");
    }
}

TEST(VoneHome, AFailedStartTellsThePageFalseThenTheError) {
    struct Case {
        std::optional<std::string> profile;
        std::optional<HelperResult> helperAnswer;
        std::string escaped;
        std::string diagnostic;
    };
    // In the first case there is no profile, so the start fails without any answer from the
    // helper. In the second the helper's text is escaped in two ways: for the page the quote and
    // backslash get a backslash, CR LF becomes a single \n and the tab stays raw, while the
    // printed line shows the tab, CR and LF as separate escapes.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "未获取到节点配置", "\"未获取到节点配置\"\n"},
        {"proxies: []\n", testing::startRefused("it's\tbad \\ here\r\nreally"),
         "it\\'s\tbad \\\\ here\\nreally", "\"it\\'s\\tbad \\\\ here\\r\\nreally\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.diagnostic);
        Screen screen(c.profile);
        screen.loadPage();
        screen.bringTo(CoreStatus::disconnected);

        screen.page(R"(["start"])");
        screen.main.runUntilIdle();
        if (c.helperAnswer) {
            screen.helper.complete<protocol::StartCoreRequest>(*c.helperAnswer);
            screen.main.runUntilIdle();
        }

        EXPECT_EQ(screen.view->scripts, (std::vector<std::string>{kFalse, errorScript(c.escaped)}));
        EXPECT_EQ(screen.diagnostics.str(), c.diagnostic);
        EXPECT_EQ(screen.manager.status(), CoreStatus::disconnected);
    }
}

// A connected core that the poll finds gone (it died, or was stopped outside the app) is said as a failed
// start is: 'false', then the error, so the page does not fall silently to disconnected.
TEST(VoneHome, ACoreFoundGoneIsToldToThePageAsAnError) {
    Screen screen;
    screen.loadPage();
    screen.bringTo(CoreStatus::connected);

    // Three seconds later the next status poll has to be waiting; the assertion makes sure there
    // is exactly one before it is answered.
    screen.main.advance(std::chrono::milliseconds(3000));
    ASSERT_EQ(screen.helper.pendingOf<protocol::GetCoreStatusRequest>(), 1u);
    screen.helper.complete<protocol::GetCoreStatusRequest>(testing::running(false));
    screen.main.runUntilIdle();
    EXPECT_EQ(screen.manager.status(), CoreStatus::disconnected);
    EXPECT_EQ(screen.view->scripts, (std::vector<std::string>{kFalse, errorScript(texts::kConnectionLost)}));

    // The user's own stop is no loss.
    screen.view->scripts.clear();
    // Connects again on the same screen after the loss, so the stop that follows also shows that
    // the earlier error is not repeated.
    screen.page(R"(["start"])");
    screen.main.runUntilIdle();
    screen.helper.complete<protocol::StartCoreRequest>(testing::started());
    screen.main.runUntilIdle();
    screen.page(R"(["stop"])");
    screen.main.runUntilIdle();
    screen.helper.complete<protocol::StopCoreRequest>(testing::stopped());
    screen.main.runUntilIdle();
    EXPECT_EQ(screen.view->scripts, (std::vector<std::string>{kTrue, kFalse}));
}

// The helper tells how the run the app was connected to ended: its core's last error joins the text.
TEST(VoneHome, ALostConnectionCarriesTheCoresLastError) {
    Screen screen;
    screen.loadPage();
    screen.main.runUntilIdle();
    // bringTo is not used here because its answer carries no number. The 5 given now comes back in
    // endedAs, which ties the reported error to the run that was connected.
    screen.helper.complete<protocol::GetCoreStatusRequest>(testing::runningAs(5));
    screen.main.runUntilIdle();
    ASSERT_EQ(screen.manager.status(), CoreStatus::connected);
    screen.view->scripts.clear();

    screen.main.advance(std::chrono::milliseconds(3000));
    ASSERT_EQ(screen.helper.pendingOf<protocol::GetCoreStatusRequest>(), 1u);
    screen.helper.complete<protocol::GetCoreStatusRequest>(testing::endedAs(5, "dial tcp: refused"));
    screen.main.runUntilIdle();
    EXPECT_EQ(connectionLostText("dial tcp: refused"),
              "连接意外中断：内核已停止运行，请重新连接\n内核最后的错误：dial tcp: refused");
    EXPECT_EQ(connectionLostText(""), "连接意外中断：内核已停止运行，请重新连接");
    // The text has a real line break before the core's error, and in the script it must appear as
    // a backslash and an n, since a raw line break would end the JavaScript string literal.
    EXPECT_EQ(screen.view->scripts,
              (std::vector<std::string>{kFalse, errorScript(std::string(texts::kConnectionLost) +
                                                            "\\n内核最后的错误：dial tcp: refused")}));
}

TEST(VoneHome, AStartThatSucceedsAndARestartSpeakOnlyThroughTheStatus) {
    Screen screen;
    screen.loadPage();
    screen.bringTo(CoreStatus::disconnected);

    screen.page(R"(["start"])");
    screen.main.runUntilIdle();
    screen.helper.complete<protocol::StartCoreRequest>(testing::started());
    screen.main.runUntilIdle();
    EXPECT_EQ(screen.view->scripts, (std::vector<std::string>{kTrue}));

    screen.page(R"(["restart"])");
    screen.main.runUntilIdle();
    // Answering the stop is what lets the restart go on: the page hears 'false', and a start
    // request is then pending.
    screen.helper.complete<protocol::StopCoreRequest>(testing::stopped());
    screen.main.runUntilIdle();
    ASSERT_EQ(screen.helper.pendingOf<protocol::StartCoreRequest>(), 1u) << "the restart starts again";
    screen.helper.complete<protocol::StartCoreRequest>(testing::started());
    screen.main.runUntilIdle();

    // The restart adds 'false' and 'true' through the ordinary status changes, with no script of
    // its own.
    EXPECT_EQ(screen.view->scripts, (std::vector<std::string>{kTrue, kFalse, kTrue}));
    EXPECT_EQ(screen.diagnostics.str(), "");
}

// The core can die while the state still says connected, and another local user bind its port:
// every hand-over looks at the listener again, and without root's listener the page hears nothing.
TEST(VoneHome, ThePageHearsConnectedOnlyWhileRootListensOnThePortAndNeverTheSecret) {
    Screen screen;
    screen.loadPage();
    screen.bringTo(CoreStatus::connected);
    // Another user's listener, no listener and root's listener, tried in turn on one connected
    // screen. Root comes last, which shows that the refusals before it did not disturb the
    // connection: the manager still says connected and the page is answered again.
    for (const auto& [owner, scripts] :
         {std::pair{std::optional<std::uint32_t>(1000), std::vector<std::string>{}},
          std::pair{std::optional<std::uint32_t>(), std::vector<std::string>{}},
          std::pair{std::optional<std::uint32_t>(0), std::vector<std::string>{kTrue}}}) {
        SCOPED_TRACE(owner ? std::to_string(*owner) : "nobody");
        screen.owner = owner;
        screen.view->scripts.clear();
        screen.page(R"(["status"])");
        // Loading the same view again asks for the state a second time, so root's listener gives
        // two scripts and the other cases none.
        screen.home->pageDidLoad(screen.view);
        screen.main.runUntilIdle();
        // Asked twice, by the page and by a reload, and answered only for root's listener.
        EXPECT_EQ(screen.view->scripts.size(), 2 * scripts.size());
        for (const auto& script : screen.view->scripts) {
            EXPECT_EQ(script, kTrue);
            EXPECT_EQ(script.find(kSecret), std::string::npos);
        }
        EXPECT_EQ(screen.manager.status(), CoreStatus::connected);
    }
    EXPECT_EQ(screen.diagnostics.str(), "");
}

// The page says a profile was saved (and restarts the core with it) only once the app has stored it; a write
// that fails reaches it with the reason.
TEST(VoneHome, ThePageLearnsWhetherItsProfileWasStored) {
    Screen screen;
    screen.bringTo(CoreStatus::disconnected);
    screen.loadPage();
    screen.view->scripts.clear();

    screen.page(R"(["data", "proxies: []\n"])");
    screen.main.runUntilIdle();
    EXPECT_EQ(screen.view->scripts, std::vector<std::string>{"voneProfileSaved(null)"});

    screen.view->scripts.clear();
    screen.writeFailure = "Couldn't write “/home/u/config.yaml”: Permission denied";
    screen.page(R"(["data", "proxies: []\n"])");
    screen.main.runUntilIdle();
    // The reason is wrapped in the app's own message. Its apostrophe is escaped because the script
    // puts the text in single quotes, while the curly quotes pass unchanged.
    EXPECT_EQ(screen.view->scripts,
              std::vector<std::string>{"voneProfileSaved('无法写入配置文件（Couldn\\'t write "
                                       "“/home/u/config.yaml”: Permission denied）')"});
    EXPECT_TRUE(screen.helper.sent.empty()) << "no restart without the page asking";
}

TEST(VoneHome, BeforeThePageHasLoadedNothingIsEvaluated) {
    Screen screen;
    screen.main.runUntilIdle();
    screen.helper.complete<protocol::GetCoreStatusRequest>(testing::running(true));
    screen.main.runUntilIdle();
    ASSERT_EQ(screen.manager.status(), CoreStatus::connected);
    // loadPage has not been called, so the status change, this command and the explicit push each
    // meet a screen without a view and must be dropped without a printed error.
    screen.page(R"(["start"])");
    screen.home->pushStatus();
    screen.main.runUntilIdle();

    EXPECT_EQ(screen.view->scripts, std::vector<std::string>{});
    EXPECT_EQ(screen.home->webView(), nullptr);
    EXPECT_EQ(screen.diagnostics.str(), "");
}

TEST(VoneHome, ALoadedPageHearsTrueOneHopLaterWhenConnected) {
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "disconnected");
        Screen screen;
        screen.bringTo(connected ? CoreStatus::connected : CoreStatus::disconnected);
        // A first view is loaded beforehand so that webView() has a value to keep: it must still
        // return this one until the queued hand-over of the second view runs.
        auto other = std::make_shared<RecordingPage>(screen.main);
        screen.home->pageDidLoad(other);
        screen.main.runUntilIdle();
        // When connected, this view has already been told 'true'; clearing it lets the last check
        // show that the replaced view hears nothing more.
        other->scripts.clear();

        screen.home->pageDidLoad(screen.view);
        // The web engine's call returns first.
        EXPECT_EQ(screen.home->webView(), other);
        EXPECT_TRUE(screen.view->scripts.empty());
        screen.main.runUntilIdle();

        EXPECT_EQ(screen.home->webView(), screen.view);
        // A page loaded while disconnected gets no script, not even 'false'.
        EXPECT_EQ(screen.view->scripts,
                  connected ? std::vector<std::string>{kTrue} : std::vector<std::string>{});
        EXPECT_TRUE(other->scripts.empty());
    }
}

TEST(VoneHome, AScriptThatFailsInThePagePrintsOneLine) {
    Screen screen;
    screen.loadPage();
    screen.view->failWith = "ReferenceError: Can't find variable: initBridge";

    // Runs the script at once, while its failure arrives through the executor, so the line is
    // printed only after the queue has been drained.
    screen.home->callInitBridge(bridge::kStateDisconnected);
    EXPECT_EQ(screen.diagnostics.str(), "") << "the answer comes later";
    screen.main.runUntilIdle();

    EXPECT_EQ(screen.diagnostics.str(),
              "Error JavaScript function: ReferenceError: Can't find variable: initBridge\n");
}

TEST(VoneHome, OffScreenOrGoneTheScreenDoesNothing) {
    Screen screen;
    screen.loadPage();
    screen.bringTo(CoreStatus::disconnected);
    // The messages still go through the handler to the center, but a screen that has disappeared
    // must not act on them: no script, no start request and no chat sheet.
    screen.home->disappear();

    screen.page(R"(["stop"])");
    screen.page(R"(["start"])");
    screen.page(R"(["test", "https://chat.example/"])");
    screen.main.runUntilIdle();
    EXPECT_TRUE(screen.view->scripts.empty());
    EXPECT_EQ(screen.helper.sentOf<protocol::StartCoreRequest>(), 0u);
    EXPECT_FALSE(screen.home->Vonechat());

    // Back on screen, then gone with a start task and a script answer still queued.
    screen.home->appear();
    screen.view->failWith = "late";
    screen.page(R"(["stop"])");
    screen.page(R"(["start"])");
    // The stop found the core disconnected and was answered at once, but the "late" failure of
    // that script is still queued, as is the start.
    ASSERT_EQ(screen.view->scripts, (std::vector<std::string>{kFalse}));
    auto other = std::make_shared<RecordingPage>(screen.main);
    screen.home->pageDidLoad(other);
    // Destroyed with a start, a script answer and a page load still in the queue. When they run,
    // none may reach the destroyed screen, so no request is sent, nothing is printed and the
    // second view stays silent.
    screen.home.reset();
    screen.main.runUntilIdle();

    EXPECT_EQ(screen.helper.sentOf<protocol::StartCoreRequest>(), 0u);
    EXPECT_EQ(screen.diagnostics.str(), "");
    EXPECT_TRUE(other->scripts.empty());
}

TEST(VoneHome, TheChatLinkComesFromTheDefaultsAndAnOpenedChatKeepsAParsableOne) {
    struct Case {
        const char* message;
        std::string link;
    };
    // In order, on one screen; the sheet opens at the first and stays open.
    const std::vector<Case> cases = {
        {R"(["test", "https://chat.example/room"])", "https://chat.example/room"},
        {R"(["test", "not an address"])", "https://chat.example/room"},
        {R"(["test"])", "null"},
        {R"(["test", "https://chat.example/other"])", "https://chat.example/other"},
    };
    Screen screen;
    ASSERT_TRUE(screen.defaults.set(VoneHome::chatLinkKey, "https://chat.example/stored"));
    // The screen made by the constructor existed before the link was stored, so a new one is built
    // to pick it up.
    screen.home.emplace(screen.manager, screen.center, screen.defaults, screen.main, screen.diagnostics);
    screen.home->appear();
    EXPECT_EQ(screen.home->VoneChatlink(), "https://chat.example/stored");
    int changes = 0;
    // The subscription is kept in a variable so that it lasts for the whole loop. The first
    // message opens the sheet and sets the link but counts as one change, and the second counts as
    // none, which gives 3 for four messages.
    auto watching = screen.home->changed().subscribe([&](const int&) { ++changes; });

    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        screen.page(c.message);
        EXPECT_TRUE(screen.home->Vonechat());
        EXPECT_EQ(screen.home->VoneChatlink(), c.link);
        // Read through a new UserDefaults on the same file, so the link must have been written to
        // disk and not just held by the screen.
        EXPECT_EQ(UserDefaults(screen.defaults.file()).string(VoneHome::chatLinkKey), c.link);
    }
    // The unparsable address and nothing else left the state as it was.
    EXPECT_EQ(changes, 3);
}

TEST(VoneHome, TheChatSheetsFlags) {
    Screen screen;
    screen.page(R"(["test", "not an address"])");
    EXPECT_TRUE(screen.home->Vonechat()) << "an address that does not parse still opens the sheet";
    EXPECT_EQ(screen.home->VoneChatlink(), "");

    // Two flags are at work: Vonechat says whether the sheet is open and Vonechating whether its
    // spinner runs. Closing with the icon clears both, while dismissing the sheet clears only the
    // first, leaving the spinner to setChatLoading.
    screen.home->chatSheetAppeared();
    EXPECT_TRUE(screen.home->Vonechating());
    screen.home->chatCloseClicked();
    EXPECT_FALSE(screen.home->Vonechating());
    EXPECT_FALSE(screen.home->Vonechat());

    screen.page(R"(["test", "https://chat.example/"])");
    screen.home->chatSheetAppeared();
    screen.home->chatSheetDismissed();
    EXPECT_FALSE(screen.home->Vonechat());
    EXPECT_TRUE(screen.home->Vonechating()) << "only the close icon clears the spinner";
    screen.home->setChatLoading(false);
    EXPECT_FALSE(screen.home->Vonechating());
}

TEST(VonewkCoordinator, LoadsEachNewParsableAddressOnce) {
    ManualExecutor main;
    VonewkCoordinator coordinator(main, [](bool) {});
    struct Step {
        std::string urlString;
        // What update must return, that is the address to load now, or nothing when no load is
        // due.
        std::optional<std::string> load;
        std::optional<std::string> loaded;
    };
    const std::vector<Step> steps = {
        {"", std::nullopt, std::nullopt},
        {"a b", std::nullopt, std::nullopt},
        {"null", "null", "null"},
        {"null", std::nullopt, "null"},
        {"https://chat.example/a", "https://chat.example/a", "https://chat.example/a"},
        {"not parsable", std::nullopt, "https://chat.example/a"},
        {"https://chat.example/a", std::nullopt, "https://chat.example/a"},
        {"null", "null", "null"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.urlString);
        EXPECT_EQ(coordinator.update(step.urlString), step.load);
        EXPECT_EQ(coordinator.loadedURL(), step.loaded);
    }
}

TEST(VonewkCoordinator, EveryFinishedNavigationClearsTheFlagThreeSecondsLater) {
    ManualExecutor main;
    std::vector<std::pair<std::chrono::milliseconds, bool>> writes;
    auto coordinator =
        std::make_unique<VonewkCoordinator>(main, [&](bool on) { writes.emplace_back(main.now(), on); });

    // The finishes come at 0 ms and 1000 ms, and each has its own delay of 3000 ms. The flag is
    // therefore cleared at 3000 ms and at 4000 ms; the second finish neither cancels nor postpones
    // the first.
    coordinator->didFinishNavigation();
    main.advance(1000ms);
    coordinator->didFinishNavigation();
    // The owner's flag outlives the chat view.
    coordinator.reset();
    main.advance(10000ms);

    EXPECT_EQ(writes,
              (std::vector<std::pair<std::chrono::milliseconds, bool>>{{3000ms, false}, {4000ms, false}}));
}

} // namespace
} // namespace vonelo::app
