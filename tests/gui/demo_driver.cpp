// The headless run's user. On the virtual display scripts/run.sh makes when there is none, it starts the
// app with its test switches, attaches WebKitWebDriver to the page, presses the home tab's switch as a
// user would, waits for the connected state, saves a screenshot, presses the switch again and quits the
// app. A development tool, built for the run command only: never installed or packaged.
//
//   vonelo-demo-driver --screenshot FILE --log-dir DIR [--pid-file FILE] -- APP [ARGUMENT...]
//
// Exit 0 once the page has connected, been captured and disconnected; 1 on a failure (said on stderr);
// 130 when SIGINT or SIGTERM asked it to stop. In every case the app is quit the orderly way (SIGTERM:
// it disconnects first) and the tool waits until the app and its WebKit processes have ended.

#include "process_tree.hpp"
#include "webdriver.hpp"

#include "vonelo/platform/process.hpp"

#include "processes.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace vonelo::testing::gui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopSignal = 0;
void onStopSignal(int signal) {
    stopSignal = signal;
}

struct Options {
    std::filesystem::path screenshot;
    std::filesystem::path logDir;
    std::filesystem::path pidFile;
    std::vector<std::string> app;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc)
            return std::nullopt;
        if (arg == "--screenshot")
            options.screenshot = argv[++i];
        else if (arg == "--log-dir")
            options.logDir = argv[++i];
        else if (arg == "--pid-file")
            options.pidFile = argv[++i];
        else
            return std::nullopt;
    }
    options.app.assign(argv + i, argv + argc);
    if (options.screenshot.empty() || options.logDir.empty() || options.app.empty())
        return std::nullopt;
    return options;
}

std::string readIfThere(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls until `condition` holds: false when `limit` passes first or a stop signal arrives.
template <typename F>
bool waitUntil(F&& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!stopSignal) {
        if (condition())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

class Demo {
  public:
    explicit Demo(Options options) : options_(std::move(options)) {}
    Demo(const Demo&) = delete;
    Demo& operator=(const Demo&) = delete;
    ~Demo() { stopApp(); }

    int run() {
        if (!launch())
            return outcome();
        std::cout << "The page is loaded; pressing its switch to connect." << std::endl;
        if (!connect())
            return outcome();
        std::cout << "Connected from the page." << std::endl;
        if (!capture())
            return outcome();
        std::cout << "Screenshot saved: " << options_.screenshot.string() << std::endl;
        if (!disconnect())
            return outcome();
        std::cout << "Disconnected from the page; closing the window." << std::endl;
        if (!stopApp())
            return 1;
        return stopSignal ? 130 : 0;
    }

  private:
    Options options_;
    std::filesystem::path events_ = options_.logDir / "events";
    std::optional<platform::ChildProcess> app_;
    std::optional<WebDriverProcess> driver_;
    std::optional<Session> session_;

    int outcome() const { return stopSignal ? 130 : 1; }

    // Says what failed, unless a stop signal is the reason.
    bool fail(const std::string& what) const {
        if (!stopSignal)
            std::cerr << "vonelo-demo-driver: " << what << std::endl;
        return false;
    }

    bool launch() {
        const std::uint16_t inspector = freeLoopbackPort();
        if (inspector == 0)
            return fail("no free loopback port for the page's inspector");
        std::filesystem::remove(events_);
        platform::SpawnOptions o;
        o.executable = "/usr/bin/env";
        o.arguments = {"VONELO_WEBDRIVER=1", "VONELO_TEST_EVENTS=" + events_.string(),
                       "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector)};
        o.arguments.insert(o.arguments.end(), options_.app.begin(), options_.app.end());
        const auto appLog = options_.logDir / "app.log";
        int log = ::open(appLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        o.outputFd = log;
        auto spawned = platform::ChildProcess::spawn(o);
        if (log >= 0)
            ::close(log);
        if (!spawned)
            return fail("the app did not start: " + spawned.error());
        app_.emplace(std::move(*spawned));

        // The status screen comes first; the page loads once the helper has answered.
        auto pageLoaded = [&] {
            std::istringstream lines(readIfThere(events_));
            for (std::string line; std::getline(lines, line);)
                if (line.starts_with("page loaded ") && line.ends_with("/app.html"))
                    return true;
            return false;
        };
        if (!waitUntil([&] { return pageLoaded() || !app_->isRunning(); }, 60s))
            return fail("the page did not load within a minute; see " + appLog.string());
        if (!app_->isRunning())
            return fail("the app ended; see " + appLog.string());
        if (!waitForListener(inspector, 20s))
            return fail("the app's inspector never listened");

        auto started = WebDriverProcess::start(inspector, options_.logDir / "webdriver.log");
        if (!started)
            return fail(started.error());
        driver_.emplace(std::move(*started));
        auto created =
            Session::create(driver_->port(), {{"alwaysMatch", {{"timeouts", {{"pageLoad", 20000}}}}}});
        if (!created)
            return fail("no WebDriver session: " + created.error());
        session_.emplace(std::move(*created));
        // Had the driver not attached, it would have started a browser of its own on about:blank.
        auto url = session_->currentUrl();
        if (!url || !url->is_string() || !url->get<std::string>().ends_with("/app.html"))
            return fail("the driver is not on the app's page: " + (url ? url->dump() : url.error()));
        return true;
    }

    std::string text(const std::string& code) {
        auto value = session_->execute(code);
        return value && value->is_string() ? value->get<std::string>() : "";
    }
    std::string state() { return text("return document.querySelector('#state').dataset.state"); }
    std::string error() {
        return text(
            "const e = document.querySelector('#error'); return e.hidden ? '' : e.textContent.trim()");
    }

    // The switch's own click(): WebKitGTK's automation has no pointer, and the page's listeners run as for
    // a real press.
    bool pressSwitch() {
        auto pressed = session_->execute("document.querySelector('#connect').click()");
        return pressed ? true : fail("pressing the switch: " + pressed.error());
    }

    bool connect() {
        // A helper that was already connected shows the page connected at load.
        if (!waitUntil([&] { return state() == "disconnected" || state() == "connected"; }, 20s))
            return fail("the switch never became ready (state \"" + state() + "\")");
        if (state() == "connected")
            return true;
        if (!pressSwitch())
            return false;
        // The helper waits for the core's TUN adapter before it answers.
        std::string shown;
        if (!waitUntil(
                [&] {
                    shown = error();
                    return !shown.empty() || state() == "connected";
                },
                90s))
            return fail("the page did not connect (state \"" + state() + "\")");
        return shown.empty() ? true : fail("the page did not connect: " + shown);
    }

    bool capture() {
        // The core's version and the first rates make the picture show a working connection; without
        // them it is still worth taking.
        (void)waitUntil(
            [&] {
                return text("return document.querySelector('#core-version').textContent") != "" &&
                       text("return document.querySelector('#rate-down').textContent") != "—";
            },
            15s);
        auto painted =
            session_->executeAsync("const done = arguments[arguments.length - 1]; "
                                   "requestAnimationFrame(() => requestAnimationFrame(() => done(true)))");
        if (!painted)
            return fail("the page did not paint: " + painted.error());
        std::filesystem::remove(options_.screenshot);
        // The run makes the display exactly the window's size, so the root window is the app's window.
        auto shot = platform::runTool("/usr/bin/import", {"-window", "root", options_.screenshot.string()});
        if (shot.status != 0 || !std::filesystem::exists(options_.screenshot))
            return fail("import could not take the screenshot: " + shot.output);
        return true;
    }

    bool disconnect() {
        if (!pressSwitch())
            return false;
        if (!waitUntil([&] { return state() == "disconnected"; }, 60s))
            return fail("the page did not disconnect (state \"" + state() + "\")");
        return true;
    }

    // The app quits the orderly way (disconnecting first when connected); then its WebKit processes are
    // waited for, and whatever stays is ended. False when something had to be killed.
    bool stopApp() {
        session_.reset();
        driver_.reset();
        if (!app_)
            return true;
        std::vector<platform::ProcessHandle> tree;
        for (pid_t pid : descendants(app_->pid()))
            if (auto handle = platform::ProcessHandle::open(pid))
                tree.push_back(std::move(*handle));
        bool orderly = true;
        app_->terminate();
        if (!app_->waitFor(30s)) {
            orderly = fail("the app did not quit within 30 s of SIGTERM; killing it");
            app_->kill();
            app_->waitFor(10s);
        }
        for (auto& process : tree) {
            if (!eventually([&] { return !isAlive(process.pid()); }, 15s)) {
                orderly = fail("the app left " + commandName(process.pid()) + " running; killing it");
                process.kill();
            }
        }
        app_.reset();
        return orderly;
    }
};

} // namespace
} // namespace vonelo::testing::gui

int main(int argc, char** argv) {
    using namespace vonelo::testing::gui;
    auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "usage: vonelo-demo-driver --screenshot FILE --log-dir DIR [--pid-file FILE] -- APP "
                     "[ARGUMENT...]\n";
        return 2;
    }
    struct sigaction action{};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // The run command stops the tool through this file, so it can quit the app while the display lives.
    if (!options->pidFile.empty())
        std::ofstream(options->pidFile) << ::getpid() << "\n";
    int status = 0;
    {
        Demo demo(*options);
        status = demo.run();
    }
    if (!options->pidFile.empty())
        std::filesystem::remove(options->pidFile);
    return stopSignal && status == 0 ? 130 : status;
}
