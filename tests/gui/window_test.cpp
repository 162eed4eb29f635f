// The window end to end: the staged, signed app under Xvfb, driven through WebKitWebDriver, talking to
// the real helper in a temp root with the stand-in core and a scratch resolv.conf. Pages the views load
// come from servers on 127.0.0.1; the default URL handler is a recorder script. Every test runs with its
// own XDG folders and HOME, so the user's own files are never touched.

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

const std::string kApp = VONELO_STAGED_APP;
const std::string kHelper = VONELO_HELPER_PATH;
const std::string kSample = VONELO_SAMPLE_PROFILE;
const std::filesystem::path kWebRoot = VONELO_STAGED_WEB;
const std::filesystem::path kScreenshots = VONELO_SCREENSHOT_DIR;
constexpr std::string_view kResolvConf = "# scratch\nnameserver 1.1.1.1\n";
constexpr std::string_view kUserAgent = "Vone 1.0.0 MacOS";
constexpr std::string_view kNoProfile = "未获取到节点配置";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class Window : public ::testing::Test {
  protected:
    TempDir root{"vonelo-gui"};
    std::filesystem::path sock = root / "helper.sock";
    std::filesystem::path eventsFile = root / "events";
    std::filesystem::path profile = root / "data/VoneloVPN/voneclash/config.yaml";
    std::filesystem::path recorded = root / "opened";
    std::optional<platform::ChildProcess> helper;
    std::optional<platform::ChildProcess> app;
    std::optional<WebDriverProcess> driver;
    std::optional<Session> session;
    std::map<std::string, std::optional<std::string>> savedEnvironment;

    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the helper runs as root";
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run -a dbus-run-session";
        for (auto folder : {"data/applications", "config", "home"})
            std::filesystem::create_directories(root / folder);
        setEnvironment("XDG_DATA_HOME", (root / "data").string());
        setEnvironment("XDG_CONFIG_HOME", (root / "config").string());
        setEnvironment("HOME", (root / "home").string());
        installRecorder();

        writeFile(root / "resolv.conf", kResolvConf);
        int log = ::open((root / "helper.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        platform::SpawnOptions o;
        o.executable = kHelper;
        o.arguments = {"--socket",      sock.string(),
                       "--state-dir",   (root / "state").string(),
                       "--dns-backend", "resolvconf:" + (root / "resolv.conf").string(),
                       "--foreground"};
        o.outputFd = log;
        auto spawned = platform::ChildProcess::spawn(o);
        ::close(log);
        ASSERT_TRUE(spawned) << spawned.error();
        helper.emplace(std::move(*spawned));
        ASSERT_TRUE(eventually([&] { return protocol::connectTo(sock.string()).has_value(); }, 10s));
    }

    void TearDown() override {
        session.reset();
        driver.reset();
        stopApp();
        if (helper) {
            ctl({"stop"});
            helper->terminate();
            if (!helper->waitFor(15s))
                helper->kill();
            helper->waitFor(10s);
        }
        if (HasFailure())
            for (auto name : {"app.log", "helper.log", "driver.log", "events"})
                std::cerr << "---- " << name << "\n" << readIfThere(root / name) << "\n";
        for (auto& [name, value] : savedEnvironment)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

    static std::string readIfThere(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void setEnvironment(const std::string& name, const std::string& value) {
        if (!savedEnvironment.contains(name)) {
            const char* old = std::getenv(name.c_str());
            savedEnvironment[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    // The default handler for http and https is a script that writes down the address it was given.
    void installRecorder() {
        auto script = root / "recorder.sh";
        writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + recorded.string() + "'\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        writeFile(root / "data/applications/vonelo-recorder.desktop",
                  "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" +
                      script.string() + " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        writeFile(root / "config/mimeapps.list", "[Default Applications]\n"
                                                 "x-scheme-handler/http=vonelo-recorder.desktop\n"
                                                 "x-scheme-handler/https=vonelo-recorder.desktop\n");
    }

    RunResult ctl(std::vector<std::string> args) {
        std::vector<std::string> argv = {kApp, "ctl", "--socket", sock.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }

    // Stores the sample profile through a connect and a disconnect, so the app starts disconnected with
    // something to connect with.
    void storeSampleProfile() {
        auto started = ctl({"start", "--profile", kSample});
        ASSERT_EQ(started.exitCode, 0) << started.err;
        ASSERT_EQ(ctl({"stop"}).out, "disconnected\n");
    }

    std::string events() const { return readIfThere(eventsFile); }
    bool hasEvent(const std::string& line) const {
        auto all = lines(events());
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    long countEvents(const std::string& line) const {
        auto all = lines(events());
        return std::count(all.begin(), all.end(), line);
    }

    std::string appPage() const { return "file://" + (kWebRoot / "app.html").string(); }

    // Starts the app with the test switches and attaches a driver session to its page once it has
    // loaded. `extra` are further NAME=VALUE settings for the app alone.
    void launch(std::vector<std::string> extra = {}) {
        const std::uint16_t inspector = freeLoopbackPort();
        ASSERT_NE(inspector, 0);
        platform::SpawnOptions o;
        o.executable = "/usr/bin/env";
        o.arguments = {"VONELO_WEBDRIVER=1", "VONELO_TEST_EVENTS=" + eventsFile.string(),
                       "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector)};
        o.arguments.insert(o.arguments.end(), extra.begin(), extra.end());
        o.arguments.insert(o.arguments.end(), {kApp, "--socket", sock.string()});
        int log = ::open((root / "app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        o.outputFd = log;
        auto spawned = platform::ChildProcess::spawn(o);
        ::close(log);
        ASSERT_TRUE(spawned) << spawned.error();
        app.emplace(std::move(*spawned));
        ASSERT_TRUE(
            eventually([&] { return hasEvent("page loaded " + appPage()) || !app->isRunning(); }, 30s))
            << "the page never loaded";
        ASSERT_TRUE(app->isRunning()) << "the app ended: " << app->terminationStatus().value_or(-1);
        ASSERT_TRUE(waitForListener(inspector, 20s));

        auto started = WebDriverProcess::start(inspector, root / "driver.log");
        ASSERT_TRUE(started) << started.error();
        driver.emplace(std::move(*started));
        // A short page-load limit: a navigation the app refuses must fail the command, not stall it.
        auto created =
            Session::create(driver->port(), {{"alwaysMatch", {{"timeouts", {{"pageLoad", 20000}}}}}});
        ASSERT_TRUE(created) << created.error();
        session.emplace(std::move(*created));
        // Had the driver not attached, it would have started a browser of its own on about:blank.
        auto url = session->currentUrl();
        ASSERT_TRUE(url) << url.error();
        ASSERT_EQ(*url, appPage());
    }

    // The app, then whatever it left of its WebKit processes and launched handlers.
    void stopApp() {
        if (!app)
            return;
        std::vector<platform::ProcessHandle> tree;
        for (pid_t pid : descendants(app->pid()))
            if (auto handle = platform::ProcessHandle::open(pid))
                tree.push_back(std::move(*handle));
        app->terminate();
        if (!app->waitFor(15s)) {
            ADD_FAILURE() << "the app did not end on SIGTERM";
            app->kill();
            app->waitFor(10s);
        }
        for (auto& process : tree) {
            if (!eventually([&] { return !isAlive(process.pid()); }, 15s)) {
                ADD_FAILURE() << "left behind: " << commandName(process.pid()) << " " << process.pid();
                process.kill();
            }
        }
        app.reset();
    }

    Json script(const std::string& code) {
        auto value = session->execute(code);
        EXPECT_TRUE(value) << code << ": " << value.error();
        return value ? *value : Json();
    }

    Json bridgeCalls() { return script("return window.voneBridgeCalls || []"); }

    // Waits until the page has received a call whose state word is `state`, at index `from` or later.
    bool waitForCall(const std::string& state, std::size_t from = 0, std::chrono::milliseconds limit = 30s) {
        return eventually(
            [&] {
                Json calls = bridgeCalls();
                for (std::size_t i = from; i < calls.size(); ++i)
                    if (calls[i].is_array() && !calls[i].empty() && calls[i][0] == state)
                        return true;
                return false;
            },
            limit);
    }

    // WebKitGTK 6.0's automation has no mouse or keyboard ("unsupported operation"), so a press is the
    // element's own click(): the page's listeners run as for a real one, and on a link WebKit decides a
    // navigation of type "link clicked".
    void click(const std::string& css) {
        auto clicked = session->execute(
            "const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true",
            {css});
        ASSERT_TRUE(clicked) << css << ": " << clicked.error();
        ASSERT_EQ(*clicked, true) << "no element " << css;
    }

    // The message is written into the script as a literal: an array handed over as a WebDriver argument
    // reaches the page, but what it posts never arrives at the app.
    void post(const Json& message) {
        auto sent =
            session->execute("window.webkit.messageHandlers.VoneJS.postMessage(" + message.dump() + ")");
        ASSERT_TRUE(sent) << sent.error();
    }
};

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
    EXPECT_EQ(script("return window.VONE_API_HOST"), "127.0.0.1:19690");
    EXPECT_TRUE(eventually(
        [&] { return script("return document.querySelector('#state').dataset.state") == "connected"; }));
}

TEST_F(Window, TheSwitchConnectsAndDisconnectsThroughTheHelper) {
    ASSERT_NO_FATAL_FAILURE(storeSampleProfile());
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(click("#connect"));
    ASSERT_TRUE(waitForCall("true"));
    EXPECT_EQ(ctl({"status"}).out, "connected\n");
    EXPECT_EQ(readFile(root / "resolv.conf"), "# scratch\nnameserver 198.18.0.2\n");
    EXPECT_TRUE(eventually([&] {
        return script("return document.querySelector('#connect').getAttribute('aria-checked')") == "true";
    }));

    const std::size_t before = bridgeCalls().size();
    ASSERT_NO_FATAL_FAILURE(click("#connect"));
    ASSERT_TRUE(waitForCall("false", before));
    EXPECT_EQ(ctl({"status"}).out, "disconnected\n");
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
    EXPECT_EQ(ctl({"status"}).out, "disconnected\n");
}

TEST_F(Window, APastedProfileIsStoredForTheUserAlone) {
    // Quotes, a backslash, Chinese text and line breaks must arrive byte for byte.
    const std::string text = "mixed-port: 7890\nproxies: []\n# 备注 \"quoted\" 'single' back\\slash\n";
    ASSERT_NO_FATAL_FAILURE(launch());
    script("document.querySelector('#profile-text').value = " + Json(text).dump());
    ASSERT_NO_FATAL_FAILURE(click("#profile-save"));
    ASSERT_TRUE(eventually([&] { return readIfThere(profile) == text; }, 20s)) << readIfThere(profile);
    struct stat st {};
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

// The page's CSP lets it reach only the controller's address, so the server stands on that port (the
// core is not running here) and the page fetches from it: the request leaves through the page's view.
TEST_F(Window, ThePagesRequestsCarryExactlyTheAppsUserAgent) {
    // A core of another suite may hold the port a while (CTest's resource lock covers one run only).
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
    LoopbackServer& controller = *listening;
    controller.serve("/version", "application/json", "{\"version\":\"test\"}");
    ASSERT_NO_FATAL_FAILURE(launch());
    script("fetch('http://127.0.0.1:19690/version').catch(() => {})");
    auto seen = controller.waitFor([](const SeenRequest& r) { return r.path == "/version"; }, 30s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->headers["user-agent"], kUserAgent);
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
