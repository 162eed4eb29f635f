// The Connections tab with 2,000 open connections (every counter growing, so each 1 Hz refresh changes
// cells) against an empty profile, in the same run: the longest gap between animation frames while
// opening the tab, over three seconds of refreshes, and while scrolling the table down. Xvfb's software
// rendering makes absolute gaps meaningless; the difference to the empty profile is the figure.
// Runs the staged app with the real helper in a scratch directory and the stand-in core as the core,
// driven through WebKitWebDriver. Needs a display and a session bus: run.sh runs it under
// `xvfb-run -a dbus-run-session`.

#include "helper_daemon.hpp"
#include "process_tree.hpp"
#include "webdriver.hpp"

#include "processes.hpp"
#include "run.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::chrono;
namespace gui = vonelo::testing::gui;
using gui::Json;

constexpr int kRounds = 5;
constexpr int kConnections = 2000;
constexpr std::uint16_t kControllerPort = 19690;

// The stand-in core reports the scripted connections; their counters grow every second.
std::string connectionsProfile(int count) {
    std::ostringstream out;
    out << "mode: rule\nproxies: []\nproxy-groups:\n  - {name: PROXY, type: select, proxies: [DIRECT]}\n"
        << "rules:\n  - MATCH,DIRECT\n";
    if (count > 0) {
        out << "vonelo-standin:\n  connections:\n";
        for (int i = 0; i < count; ++i)
            out << "    - {host: host-" << i << ".example.com, destination-port: \"443\", process: app-"
                << i % 17 << ", chains: [DIRECT], rule: Match, up: " << 100 + i % 50
                << ", down: " << 1000 + i % 900 << "}\n";
    }
    return out.str();
}

// In the page: watches frames (and long tasks when WebKit reports them) from before `action` runs until
// `settleMs` after `doneWhen` first holds; answers the times from the action to the first and to the
// final state, the longest frame gap and the long tasks' durations.
std::string measuredAction(const std::string& action, const std::string& firstWhen,
                           const std::string& doneWhen, int settleMs) {
    return "const finish = arguments[arguments.length - 1];"
           "const longtask = typeof PerformanceObserver !== 'undefined' &&"
           "  (PerformanceObserver.supportedEntryTypes || []).includes('longtask');"
           "const tasks = []; let observer = null;"
           "if (longtask) { observer = new PerformanceObserver((l) => tasks.push(...l.getEntries()"
           "  .map((e) => e.duration))); observer.observe({type: 'longtask'}); }"
           "let last = performance.now(), maxGap = 0, first = -1, done = -1, t0 = 0;"
           "const frame = () => { const now = performance.now(); maxGap = Math.max(maxGap, now - last);"
           "  last = now;"
           "  if (first < 0 && (" +
           firstWhen +
           ")) first = now - t0;"
           "  if (done < 0 && (" +
           doneWhen +
           ")) done = now - t0;"
           "  if (done >= 0 && now - t0 - done > " +
           std::to_string(settleMs) +
           ") {"
           "    if (observer) observer.disconnect();"
           "    finish({first, done, maxGap, longtask, tasks}); return; }"
           "  if (now - t0 > 20000) { finish({first, done, maxGap, longtask, tasks, timedOut: true}); "
           "return; }"
           "  requestAnimationFrame(frame); };"
           "requestAnimationFrame(() => { last = performance.now(); t0 = last;" +
           action + "; requestAnimationFrame(frame); });";
}

struct Sample {
    double idleGapMs = -1;    // longest frame gap over an idle second, for scale
    double openGapMs = -1;    // opening the Connections tab until its count shows and a second after
    double refreshGapMs = -1; // three seconds of 1 Hz refreshes with the tab open
    double scrollGapMs = -1;  // scrolling the table down a screen a frame for a second
    bool ok = false;
};

bool hasLine(const std::filesystem::path& file, std::string_view prefix) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix))
            return true;
    return false;
}

Sample measure(const std::string& app, const std::string& socket, const std::string& profileText,
               int expected, const std::filesystem::path& dir) {
    Sample sample;
    for (auto folder : {"data", "config", "home"})
        std::filesystem::create_directories(dir / folder);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    vonelo::testing::writeFile(dir / "profile.yaml", profileText);

    // Another core on the controller's port would answer the page instead.
    if (!vonelo::testing::eventually([] { return !gui::waitForListener(kControllerPort, milliseconds(100)); },
                                     seconds(60))) {
        std::fprintf(stderr, "bench_page_connections: 127.0.0.1:19690 stays taken\n");
        return sample;
    }
    auto started = vonelo::testing::run(
        {app, "ctl", "--socket", socket, "start", "--profile", (dir / "profile.yaml").string()});
    if (started.exitCode != 0) {
        std::fprintf(stderr, "bench_page_connections: ctl start: %s\n", started.err.c_str());
        return sample;
    }

    const std::uint16_t inspector = gui::freeLoopbackPort();
    const auto events = dir / "events";
    vonelo::platform::SpawnOptions o;
    o.executable = "/usr/bin/env";
    o.arguments = {"VONELO_WEBDRIVER=1",
                   "VONELO_TEST_EVENTS=" + events.string(),
                   "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector),
                   app,
                   "--socket",
                   socket};
    const int log = ::open((dir / "app.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    o.outputFd = log;
    const auto start = steady_clock::now();
    auto spawned = vonelo::platform::ChildProcess::spawn(o);
    ::close(log);
    if (!spawned) {
        std::fprintf(stderr, "bench_page_connections: %s\n", spawned.error().c_str());
        return sample;
    }
    auto process = std::move(*spawned);
    while (!hasLine(events, "page loaded ") && process.isRunning() &&
           steady_clock::now() - start < seconds(60))
        std::this_thread::sleep_for(milliseconds(1));

    [&] {
        if (!hasLine(events, "page loaded ") || !gui::waitForListener(inspector, seconds(20)))
            return;
        auto driver = gui::WebDriverProcess::start(inspector, dir / "driver.log");
        if (!driver)
            return;
        auto session =
            gui::Session::create(driver->port(), {{"alwaysMatch", {{"timeouts", {{"pageLoad", 20000}}}}}});
        if (!session)
            return;
        auto script = [&](const std::string& code) { return session->execute(code).value_or(Json()); };
        if (!vonelo::testing::eventually(
                [&] {
                    return script("return document.querySelector('#state').dataset.state") == "connected";
                },
                seconds(20)))
            return;
        auto idle = session->executeAsync(measuredAction("", "true", "true", 1000));
        if (!idle || idle->contains("timedOut"))
            return;
        sample.idleGapMs = (*idle)["maxGap"].get<double>();
        const std::string counted =
            "document.querySelector('#connections-count').textContent === '" +
            (expected > 0 ? std::to_string(expected) + " 个连接" : std::string("0 个连接")) + "'";
        auto opened = session->executeAsync(
            measuredAction("document.querySelector('#tab-connections').click()", counted, counted, 1000));
        if (!opened || opened->contains("timedOut"))
            return;
        sample.openGapMs = (*opened)["maxGap"].get<double>();
        auto refreshing = session->executeAsync(measuredAction("", "true", "true", 3000));
        if (!refreshing || refreshing->contains("timedOut"))
            return;
        sample.refreshGapMs = (*refreshing)["maxGap"].get<double>();
        auto scrolled = session->executeAsync(measuredAction(
            "window.vbScroll = setInterval(() => { const m = document.querySelector('main');"
            " m.scrollTop += m.clientHeight; }, 16); setTimeout(() => clearInterval(window.vbScroll), 1000)",
            "true", "true", 1100));
        if (!scrolled || scrolled->contains("timedOut"))
            return;
        sample.scrollGapMs = (*scrolled)["maxGap"].get<double>();
        sample.ok = true;
    }();

    const auto tree = gui::descendants(process.pid());
    process.terminate();
    if (!process.waitFor(seconds(15))) {
        process.kill();
        process.waitFor(seconds(10));
    }
    // The single-instance app and its WebKit processes must be gone before the next sample.
    for (pid_t child : tree)
        if (!vonelo::testing::eventually([&] { return gui::commandName(child).empty(); }, seconds(15)))
            ::kill(child, SIGKILL);
    vonelo::testing::run({app, "ctl", "--socket", socket, "stop"});
    return sample;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

struct Series {
    std::vector<double> idle, open, refresh, scroll;
    void add(const Sample& s) {
        idle.push_back(s.idleGapMs);
        open.push_back(s.openGapMs);
        refresh.push_back(s.refreshGapMs);
        scroll.push_back(s.scrollGapMs);
    }
};

} // namespace

int main() {
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr,
                     "bench_page_connections: needs a display (run under xvfb-run -a dbus-run-session)\n");
        return 1;
    }
    vonelo::testing::TempDir dir("vonelo-bench-connections");
    std::filesystem::create_directories(dir / "helper");
    vonelo::bench::HelperDaemon helper(VONELO_HELPER_PATH, dir / "helper");
    if (!helper.waitReady(seconds(20))) {
        std::fprintf(stderr, "bench_page_connections: the helper did not come up\n");
        return 1;
    }
    Series small, big;
    // Alternating rounds, so a slow phase of the machine touches both profiles alike.
    for (int round = 0; round < kRounds; ++round) {
        const auto roundDir = dir / ("round" + std::to_string(round));
        for (const auto& [name, count, series] :
             {std::tuple{"empty", 0, &small}, std::tuple{"connections", kConnections, &big}}) {
            Sample s = measure(VONELO_STAGED_APP, helper.socket(), connectionsProfile(count), count,
                               roundDir / name);
            if (!s.ok) {
                std::fprintf(stderr, "bench_page_connections: round %d, %s profile: no figures\n%s\n", round,
                             name, vonelo::testing::readFile(roundDir / name / "app.log").c_str());
                helper.stop(seconds(20));
                return 1;
            }
            series->add(s);
        }
    }
    helper.stop(seconds(20));

    // Per round: the gap with 2,000 connections minus the empty profile's in the same round.
    auto line = [](const char* what, const std::vector<double>& empty, const std::vector<double>& full) {
        std::vector<double> diff;
        for (std::size_t i = 0; i < empty.size(); ++i)
            diff.push_back(full[i] - empty[i]);
        std::vector<double> sorted = diff;
        std::sort(sorted.begin(), sorted.end());
        std::printf("  %-44s %d: %7.1f ms, empty %7.1f ms; difference min/median/max %6.1f/%6.1f/%6.1f ms"
                    " (goal <= 16): %s\n",
                    what, kConnections, median(full), median(empty), sorted.front(), median(diff),
                    sorted.back(), median(diff) <= 16.0 ? "met" : "not met");
    };
    std::printf(
        "longest frame gap, %d connections refreshed every second against an empty profile, %d rounds:\n",
        kConnections, kRounds);
    line("idle second before opening the tab", small.idle, big.idle);
    line("opening the Connections tab", small.open, big.open);
    line("three seconds of refreshes", small.refresh, big.refresh);
    line("scrolling down a screen a frame for 1 s", small.scroll, big.scroll);
    return 0;
}
