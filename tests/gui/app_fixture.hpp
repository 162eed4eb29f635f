#pragma once

// The app under test, end to end: the staged, signed app under Xvfb, driven through WebKitWebDriver,
// talking to the real helper in a temp root with the stand-in core and a scratch resolv.conf. Every test
// runs with its own XDG folders and HOME, so the user's own files are never touched. The window tests
// and the page tests share it; a target using it defines VONELO_STAGED_APP, VONELO_STAGED_WEB,
// VONELO_HELPER_PATH and VONELO_SAMPLE_PROFILE.

#include "loopback_server.hpp"
#include "process_tree.hpp"
#include "webdriver.hpp"

#include "vonelo/platform/process.hpp"
#include "vonelo/protocol/transport.hpp"

#include "processes.hpp"
#include "run.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vonelo::testing::gui {

using namespace std::chrono_literals;

inline const std::string kApp = VONELO_STAGED_APP;
inline const std::string kHelper = VONELO_HELPER_PATH;
inline const std::string kSample = VONELO_SAMPLE_PROFILE;
inline const std::filesystem::path kWebRoot = VONELO_STAGED_WEB;
inline constexpr std::string_view kResolvConf = "# scratch\nnameserver 1.1.1.1\n";

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class AppFixture : public ::testing::Test {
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

    std::string appPage() const { return "vone://app/app.html"; }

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
        // Nothing is pressed before the page says its views are set up: on a fresh Debian 12 root under load
        // (its first web process still filling the shader cache) the first press right after the load did
        // nothing at all.
        ASSERT_TRUE(eventually(
            [&] {
                auto ready = session->execute("return document.body.dataset.ready === 'true'");
                return ready && *ready == true;
            },
            30s))
            << "the page never finished starting";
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

} // namespace vonelo::testing::gui
