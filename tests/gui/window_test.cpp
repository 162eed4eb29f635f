// The window end to end: the staged, signed app under Xvfb, driven through WebKitWebDriver, talking to
// the real helper in a temp root with the stand-in core and a scratch resolv.conf. Pages the views load
// come from servers on 127.0.0.1; the default URL handler is a recorder script. Every test runs with its
// own XDG folders and HOME, so the user's own files are never touched.

#include "app_fixture.hpp"
#include "loopback_server.hpp"
#include "process_tree.hpp"
#include "webdriver.hpp"

#include "vonelo/platform/process.hpp"
#include "vonelo/protocol/transport.hpp"

#include "processes.hpp"
#include "run.hpp"
#include "temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vonelo::testing::gui {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::filesystem::path kScreenshots = VONELO_SCREENSHOT_DIR;
constexpr std::string_view kUserAgent = "Vone 1.0.0 MacOS";
constexpr std::string_view kNoProfile = "未获取到节点配置";

class Window : public AppFixture {};

TEST_F(Window, ThePageLoadsAndIsToldNothingWhileDisconnected) {
    ASSERT_NO_FATAL_FAILURE(launch());
    EXPECT_EQ(script("return typeof initBridge"), "function");
    EXPECT_EQ(script("return navigator.userAgent"), kUserAgent);
    EXPECT_EQ(script("return document.querySelector('#state').dataset.state"), "disconnected");
    EXPECT_EQ(bridgeCalls(), Json::array());
    EXPECT_EQ(script("return typeof window.VONE_API_HOST"), "undefined");
}

TEST_F(Window, ACoreConnectedBeforeTheWindowOpensIsReportedAtLoad) {
    auto started = ctl({"start", "--profile", kSample});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(waitForCall("true"));
    EXPECT_EQ(bridgeCalls()[0][0], "true");
    EXPECT_EQ(script("return window.VONE_API_HOST"), "vone://app/controller");
    EXPECT_TRUE(eventually(
        [&] { return script("return document.querySelector('#state').dataset.state") == "connected"; }));
}

TEST_F(Window, TheSwitchConnectsAndDisconnectsThroughTheHelper) {
    ASSERT_NO_FATAL_FAILURE(storeSampleProfile());
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(click("#connect"));
    ASSERT_TRUE(waitForCall("true"));
    EXPECT_EQ(ctl({"status"}).exitCode, 0) << "connected";
    EXPECT_EQ(readFile(root / "resolv.conf"), "# scratch\nnameserver 198.18.0.2\n");
    EXPECT_TRUE(eventually([&] {
        return script("return document.querySelector('#connect').getAttribute('aria-checked')") == "true";
    }));

    const std::size_t before = bridgeCalls().size();
    ASSERT_NO_FATAL_FAILURE(click("#connect"));
    ASSERT_TRUE(waitForCall("false", before));
    EXPECT_EQ(ctl({"status"}).exitCode, 3) << "disconnected";
    EXPECT_EQ(readFile(root / "resolv.conf"), kResolvConf);
}

TEST_F(Window, AFailedStartSendsFalseThenTheErrorAndShowsIt) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(click("#connect"));
    ASSERT_TRUE(waitForCall("error"));
    Json calls = bridgeCalls();
    ASSERT_GE(calls.size(), 2u) << calls.dump();
    EXPECT_EQ(calls[calls.size() - 2][0], "false") << calls.dump();
    EXPECT_EQ(calls.back(), Json::array({"error", kNoProfile})) << calls.dump();
    EXPECT_EQ(script("const e = document.querySelector('#error'); return [e.textContent.trim(), e.hidden]"),
              Json::array({kNoProfile, false}));
    EXPECT_EQ(ctl({"status"}).exitCode, 3) << "disconnected";
}

TEST_F(Window, APastedProfileIsStoredForTheUserAlone) {
    // Quotes, a backslash, Chinese text and line breaks must arrive byte for byte.
    const std::string text = "mixed-port: 7890\nproxies: []\n# 备注 \"quoted\" 'single' back\\slash\n";
    ASSERT_NO_FATAL_FAILURE(launch());
    script("document.querySelector('#profile-text').value = " + Json(text).dump());
    ASSERT_NO_FATAL_FAILURE(click("#profile-save"));
    ASSERT_TRUE(eventually([&] { return readIfThere(profile) == text; }, 20s)) << readIfThere(profile);
    struct stat st{};
    ASSERT_EQ(::stat(profile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Window, TheChatSheetOpensOnceAndItsSpinnerGoesAfterThePageLoaded) {
    LoopbackServer server;
    std::string eventsWhenServed;
    server.serve("/chat", "text/html; charset=utf-8", "<!doctype html><title>chat</title><p>客服</p>",
                 [&] { eventsWhenServed = events(); });
    server.serve("/chat2", "text/html; charset=utf-8", "<!doctype html><title>chat 2</title>");
    ASSERT_NO_FATAL_FAILURE(launch());

    ASSERT_NO_FATAL_FAILURE(post({"test", server.url("/chat")}));
    auto served = server.waitFor([](const SeenRequest& r) { return r.path == "/chat"; }, 30s);
    ASSERT_TRUE(served);
    ASSERT_TRUE(eventually([&] { return hasEvent("spinner off"); }, 30s)) << events();
    EXPECT_THAT(lines(eventsWhenServed),
                ::testing::IsSupersetOf(std::vector<std::string>{"sheet shown", "spinner on",
                                                                 "chat load " + server.url("/chat")}));
    EXPECT_THAT(eventsWhenServed, ::testing::Not(HasSubstr("spinner off")));
    // The chat view is a plain browser view: WebKit's own user agent, not the page's.
    ASSERT_TRUE(served->headers.contains("user-agent"));
    EXPECT_NE(served->headers.at("user-agent"), kUserAgent);
    EXPECT_THAT(served->headers.at("user-agent"), HasSubstr("AppleWebKit"));

    // A second "test" while the sheet is up changes the shown page and opens nothing more.
    ASSERT_NO_FATAL_FAILURE(post({"test", server.url("/chat2")}));
    ASSERT_TRUE(eventually([&] { return hasEvent("chat load " + server.url("/chat2")); }, 30s)) << events();
    EXPECT_TRUE(server.waitFor([](const SeenRequest& r) { return r.path == "/chat2"; }, 30s));
    EXPECT_EQ(countEvents("sheet shown"), 1) << events();
}

// A session whose home and XDG folders are named but not made yet (a fresh account, a container): the app
// makes what it needs and the page opens.
TEST_F(Window, TheWindowOpensWhereTheUsersFoldersDoNotExistYet) {
    const auto missing = root / "not-made";
    ASSERT_NO_FATAL_FAILURE(
        launch({"HOME=" + (missing / "home").string(), "XDG_DATA_HOME=" + (missing / "data").string(),
                "XDG_CONFIG_HOME=" + (missing / "config").string(),
                "XDG_RUNTIME_DIR=" + (missing / "run").string()}));
    EXPECT_EQ(session->currentUrl().value_or(""), appPage());
}

// WebKit ends a failed load with LOAD_FINISHED too: the spinner stays on after a load that fails and goes
// only after one that succeeds.
TEST_F(Window, AFailedChatLoadLeavesTheSpinnerOn) {
    LoopbackServer server;
    server.serve("/chat2", "text/html; charset=utf-8", "<!doctype html><title>chat 2</title>");
    ASSERT_NO_FATAL_FAILURE(launch());
    const auto failedLoad = [&] {
        for (const auto& line : lines(events()))
            if (line.starts_with("chat load failed "))
                return true;
        return false;
    };
    // Nothing listens on that port in the test's own network namespace.
    ASSERT_NO_FATAL_FAILURE(post({"test", "http://127.0.0.1:65000/chat"}));
    // Over once it failed, or (as WebKit's LOAD_FINISHED used to) once the spinner went.
    ASSERT_TRUE(eventually([&] { return failedLoad() || hasEvent("spinner off"); }, 30s)) << events();

    ASSERT_NO_FATAL_FAILURE(post({"test", server.url("/chat2")}));
    ASSERT_TRUE(eventually([&] { return hasEvent("spinner off"); }, 30s)) << events();
    const auto all = lines(events());
    const auto secondLoad = std::find(all.begin(), all.end(), "chat load " + server.url("/chat2"));
    const auto off = std::find(all.begin(), all.end(), "spinner off");
    EXPECT_LT(secondLoad, off) << events();
    EXPECT_EQ(countEvents("spinner off"), 1) << events();
}

// A navigation that fails (here to an own file that is not there) is no page loaded: the bridge script is
// never run in WebKit's error page, and the page that was shown stays.
TEST_F(Window, AFailedNavigationIsNoPageLoaded) {
    ASSERT_NO_FATAL_FAILURE(launch());
    const std::string missing = "vone://app/missing.html";
    (void)session->navigate(missing);
    ASSERT_TRUE(eventually(
        [&] { return hasEvent("page load failed " + missing) || hasEvent("page loaded " + missing); }, 30s))
        << events();
    // Handled in order on the main loop: once the app's page has loaded again, the failed load's end has
    // been seen.
    ASSERT_TRUE(session->navigate(appPage()));
    ASSERT_TRUE(eventually([&] { return countEvents("page loaded " + appPage()) == 2; }, 30s)) << events();
    EXPECT_FALSE(hasEvent("page loaded " + missing)) << events();
}

// The page is served from the app's own scheme, so its CSP's 'self' is the app's files alone: a script
// from anywhere else on the disk is refused, one of the app's own loads. Nor can the page reach the
// controller's port itself: its only connections are to its own origin, which the app answers.
TEST_F(Window, ThePageLoadsScriptsOnlyFromTheAppsOwnFilesAndReachesNoPortItself) {
    const auto foreign = root / "foreign.js";
    writeFile(foreign, "window.voneForeignRan = true;\n");
    std::optional<LoopbackServer> listening;
    ASSERT_TRUE(eventually(
        [&] {
            try {
                listening.emplace(19690);
            } catch (const std::runtime_error&) {
            }
            return listening.has_value();
        },
        30s))
        << "127.0.0.1:19690 stays taken:\n"
        << run({"/usr/bin/ss", "-ltnpH", "sport = :19690"}).out;
    listening->serve("/version", "application/json", "{\"version\":\"test\"}");
    ASSERT_NO_FATAL_FAILURE(launch());
    EXPECT_EQ(script("return location.href"), appPage());

    struct Case {
        std::string source;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"file://" + foreign.string(), "error"},
        {"bridge.js", "load"},
        {"vone://app/bridge.js", "load"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        script("window.voneScriptOutcome = ''; const s = document.createElement('script');"
               "s.onload = () => { window.voneScriptOutcome = 'load'; };"
               "s.onerror = () => { window.voneScriptOutcome = 'error'; };"
               "s.src = " +
               Json(c.source).dump() + "; document.head.append(s)");
        EXPECT_TRUE(eventually([&] { return script("return window.voneScriptOutcome") == c.outcome; }, 30s))
            << script("return window.voneScriptOutcome");
    }
    EXPECT_EQ(script("return typeof window.voneForeignRan"), "undefined");

    script("window.voneFetched = ''; fetch('http://127.0.0.1:19690/version')"
           ".then(() => { window.voneFetched = 'answered'; }, () => { window.voneFetched = 'refused'; })");
    EXPECT_TRUE(eventually([&] { return script("return window.voneFetched") == "refused"; }, 30s));
    EXPECT_TRUE(listening->requests().empty()) << "the page reached the port itself";
}

TEST_F(Window, FollowedWebLinksGoToTheDefaultHandlerAndTheViewStays) {
    LoopbackServer server;
    server.serve("/elsewhere", "text/html", "<!doctype html><title>elsewhere</title>");
    ASSERT_NO_FATAL_FAILURE(launch());
    const std::string inserted = server.url("/elsewhere");
    script("const a = document.createElement('a'); a.id = 'outside'; a.textContent = 'outside'; a.href = " +
           Json(inserted).dump() + "; document.body.prepend(a)");
    const std::string help = script("return document.querySelector('#help-link').href");

    const std::vector<std::pair<std::string, std::string>> links = {{"#outside", inserted},
                                                                    {"#help-link", help}};
    for (const auto& [css, url] : links) {
        SCOPED_TRACE(css);
        ASSERT_NO_FATAL_FAILURE(click(css));
        EXPECT_TRUE(eventually([&] { return readIfThere(recorded).find(url) != std::string::npos; }, 30s))
            << readIfThere(recorded);
        EXPECT_EQ(session->currentUrl().value_or(""), appPage());
    }
    EXPECT_EQ(lines(readIfThere(recorded)), (std::vector<std::string>{inserted, help}));
    EXPECT_TRUE(server.requests().empty()) << "the view itself loaded the link";
}

TEST_F(Window, AMessageFromAPageThatIsNotTheAppsOwnIsDropped) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(session->navigate("about:blank")) << "the view refused about:blank";
    ASSERT_EQ(session->currentUrl().value_or(""), "about:blank");
    ASSERT_NO_FATAL_FAILURE(post({"data", "x"}));
    // Messages are handled in order on the main loop: once the app's own page has loaded again, the
    // foreign one's "data" has been handled, or dropped.
    std::filesystem::remove(eventsFile);
    ASSERT_TRUE(session->navigate(appPage()));
    ASSERT_TRUE(eventually([&] { return hasEvent("page loaded " + appPage()); }, 30s)) << events();
    EXPECT_FALSE(std::filesystem::exists(profile)) << readIfThere(profile);

    // The same message from the app's own page is taken.
    ASSERT_NO_FATAL_FAILURE(post({"data", "x"}));
    EXPECT_TRUE(eventually([&] { return readIfThere(profile) == "x"; }, 20s));
}

// Artefacts for a person to look at, not compared: the window in the light and the dark theme. The page
// follows the colour scheme the toolkit reports.
TEST_F(Window, ScreenshotsLightAndDark) {
    std::filesystem::create_directories(kScreenshots);
    for (const auto& [name, extra, dark] :
         {std::tuple{std::string("light"), std::vector<std::string>{}, false},
          std::tuple{std::string("dark"), std::vector<std::string>{"GTK_THEME=Adwaita:dark"}, true}}) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(launch(extra));
        EXPECT_EQ(script("return matchMedia('(prefers-color-scheme: dark)').matches"), dark);
        // Two animation frames: the page has been painted at least once.
        auto painted =
            session->executeAsync("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => "
                                  "requestAnimationFrame(() => done(true)))");
        EXPECT_TRUE(painted) << painted.error();
        const auto file = kScreenshots / (name + ".png");
        std::filesystem::remove(file);
        auto shot = run({"/usr/bin/import", "-window", "root", file.string()});
        EXPECT_EQ(shot.exitCode, 0) << shot.err;
        EXPECT_TRUE(std::filesystem::exists(file));
        session.reset();
        driver.reset();
        stopApp();
        std::filesystem::remove(eventsFile);
    }
}

} // namespace
} // namespace vonelo::testing::gui
