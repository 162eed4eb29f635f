// The page with a large profile (1,000 proxies in 200 groups) against a nearly empty one, in the same run:
//  - start to interactive: the app's start until its page has loaded (the app's "page loaded" event),
//    connected to the stand-in core, and then the Proxies tab's open until its group cards and the first
//    chunk of the open group's members are on screen (measured in the page, from the script click);
//  - memory: PSS of the app and its WebKit processes once the Proxies tab is drawn and settled;
//  - the longest main-thread stall while opening the Proxies tab and while choosing a member: WebKit's
//    'longtask' entries when it reports them, and always the longest gap between animation frames.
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

constexpr int kRounds = 3;
constexpr int kProxies = 1000;
constexpr int kGroups = 200;
constexpr std::uint16_t kControllerPort = 19690;
constexpr auto kSettle = seconds(3);

// 1,000 proxies; the first group holds them all (the open one, the worst case for drawing), the others
// 30 each, every fourth an automatic group.
std::string largeProfile() {
    std::ostringstream out;
    out << "mode: rule\nproxies:\n";
    for (int i = 0; i < kProxies; ++i)
        out << "  - {name: 节点-" << i << ", type: ss, server: 127.0.0.1, port: " << 10000 + i
            << ", cipher: aes-128-gcm, password: x}\n";
    out << "proxy-groups:\n  - {name: 分组-0, type: select, proxies: [";
    for (int i = 0; i < kProxies; ++i)
        out << (i ? ", " : "") << "节点-" << i;
    out << "]}\n";
    for (int g = 1; g < kGroups; ++g) {
        out << "  - {name: 分组-" << g << ", type: " << (g % 4 == 0 ? "url-test" : "select")
            << (g % 4 == 0 ? ", url: \"https://www.gstatic.com/generate_204\", interval: 300" : "")
            << ", proxies: [";
        for (int k = 0; k < 30; ++k)
            out << (k ? ", " : "") << "节点-" << (g * 37 + k * 13) % kProxies;
        out << "]}\n";
    }
    out << "rules:\n  - MATCH,分组-0\n";
    return out.str();
}

constexpr std::string_view kEmptyProfile = "mode: rule\nproxies: []\nproxy-groups:\n"
                                           "  - {name: PROXY, type: select, proxies: [DIRECT]}\n"
                                           "rules:\n  - MATCH,DIRECT\n";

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
    double loadedMs = -1;    // app start to "page loaded"
    double groupsMs = -1;    // Proxies tab click to the cards and the first members drawn
    double groupsAllMs = -1; // ... to every member of the open group drawn
    double openGapMs = -1;   // longest frame gap while opening the tab
    double openLongMs = 0;   // longest long task while opening the tab
    double selectGapMs = -1; // longest frame gap while choosing a member
    double selectLongMs = 0;
    double idleGapMs = -1; // longest frame gap over a second of doing nothing, for scale
    bool longtask = false;
    double pssMb = -1;
    int processes = 0;
    bool ok = false;
};

bool hasLine(const std::filesystem::path& file, std::string_view prefix) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix))
            return true;
    return false;
}

double longest(const Json& tasks) {
    double out = 0;
    for (const auto& t : tasks)
        out = std::max(out, t.get<double>());
    return out;
}

Sample measure(const std::string& app, const std::string& socket, const std::string& profileText,
               const std::filesystem::path& dir) {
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
        std::fprintf(stderr, "bench_page_interactive: 127.0.0.1:19690 stays taken\n");
        return sample;
    }
    auto started = vonelo::testing::run(
        {app, "ctl", "--socket", socket, "start", "--profile", (dir / "profile.yaml").string()});
    if (started.exitCode != 0) {
        std::fprintf(stderr, "bench_page_interactive: ctl start: %s\n", started.err.c_str());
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
        std::fprintf(stderr, "bench_page_interactive: %s\n", spawned.error().c_str());
        return sample;
    }
    auto process = std::move(*spawned);
    while (!hasLine(events, "page loaded ") && process.isRunning() &&
           steady_clock::now() - start < seconds(60))
        std::this_thread::sleep_for(milliseconds(1));
    sample.loadedMs = duration<double, std::milli>(steady_clock::now() - start).count();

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
        const std::string cards = "document.querySelectorAll('#groups section.group').length > 0";
        const std::string members = "document.querySelector('#groups section.group .members')";
        auto opened = session->executeAsync(measuredAction(
            "document.querySelector('#tab-proxies').click()",
            cards + " && " + members + " && " + members + ".childElementCount > 0",
            cards + " && " + members + " && " + members + ".childElementCount === " +
                "Number(document.querySelector('#groups section.group .group-count').textContent)",
            500));
        if (!opened || opened->contains("timedOut"))
            return;
        sample.groupsMs = (*opened)["first"].get<double>();
        sample.groupsAllMs = (*opened)["done"].get<double>();
        sample.openGapMs = (*opened)["maxGap"].get<double>();
        sample.openLongMs = longest((*opened)["tasks"]);
        sample.longtask = (*opened)["longtask"].get<bool>();

        // The last member of the open group: the one farthest down the list.
        const std::string tile = "document.querySelector('#groups section.group .member:last-child')";
        auto selected = session->executeAsync(measuredAction(tile + ".querySelector('.pick').click()",
                                                             tile + ".classList.contains('selected')",
                                                             tile + ".classList.contains('selected')", 1000));
        if (!selected || selected->contains("timedOut"))
            return;
        sample.selectGapMs = (*selected)["maxGap"].get<double>();
        sample.selectLongMs = longest((*selected)["tasks"]);

        std::this_thread::sleep_for(kSettle);
        std::uint64_t kib = gui::pssKiB(process.pid()).value_or(0);
        const auto tree = gui::descendants(process.pid());
        for (pid_t child : tree)
            kib += gui::pssKiB(child).value_or(0);
        sample.pssMb = static_cast<double>(kib) / 1024.0;
        sample.processes = 1 + static_cast<int>(tree.size());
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
    std::vector<double> loaded, groups, groupsAll, idleGap, openGap, openLong, selectGap, selectLong, pss;
    bool longtask = false;
    int processes = 0;
    void add(const Sample& s) {
        loaded.push_back(s.loadedMs);
        groups.push_back(s.groupsMs);
        groupsAll.push_back(s.groupsAllMs);
        idleGap.push_back(s.idleGapMs);
        openGap.push_back(s.openGapMs);
        openLong.push_back(s.openLongMs);
        selectGap.push_back(s.selectGapMs);
        selectLong.push_back(s.selectLongMs);
        pss.push_back(s.pssMb);
        longtask = s.longtask;
        processes = s.processes;
    }
};

} // namespace

int main() {
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr,
                     "bench_page_interactive: needs a display (run under xvfb-run -a dbus-run-session)\n");
        return 1;
    }
    vonelo::testing::TempDir dir("vonelo-bench-page");
    std::filesystem::create_directories(dir / "helper");
    vonelo::bench::HelperDaemon helper(VONELO_HELPER_PATH, dir / "helper");
    if (!helper.waitReady(seconds(20))) {
        std::fprintf(stderr, "bench_page_interactive: the helper did not come up\n");
        return 1;
    }
    const std::string large = largeProfile();
    Series small, big;
    // Alternating rounds, so a slow phase of the machine touches both profiles alike.
    for (int round = 0; round < kRounds; ++round) {
        const auto roundDir = dir / ("round" + std::to_string(round));
        for (const auto& [name, text, series] :
             {std::tuple{"empty", std::string(kEmptyProfile), &small}, std::tuple{"large", large, &big}}) {
            Sample s = measure(VONELO_STAGED_APP, helper.socket(), text, roundDir / name);
            if (!s.ok) {
                std::fprintf(stderr, "bench_page_interactive: round %d, %s profile: no figures\n%s\n", round,
                             name, vonelo::testing::readFile(roundDir / name / "app.log").c_str());
                helper.stop(seconds(20));
                return 1;
            }
            series->add(s);
        }
    }
    helper.stop(seconds(20));

    auto line = [](const char* what, const std::vector<double>& a, const std::vector<double>& b,
                   const char* unit) {
        const double ma = median(a), mb = median(b);
        std::printf("  %-52s large %8.1f %s, empty %8.1f %s: %.2fx\n", what, mb, unit, ma, unit,
                    ma > 0 ? mb / ma : 0.0);
    };
    std::printf("page with %d proxies in %d groups against an empty profile, median of %d rounds:\n",
                kProxies, kGroups, kRounds);
    std::vector<double> interactiveSmall, interactiveBig;
    for (int i = 0; i < kRounds; ++i) {
        interactiveSmall.push_back(small.loaded[i] + small.groups[i]);
        interactiveBig.push_back(big.loaded[i] + big.groups[i]);
    }
    line("start to page loaded", small.loaded, big.loaded, "ms");
    line("Proxies tab to first groups drawn", small.groups, big.groups, "ms");
    line("interactive (the two above)", interactiveSmall, interactiveBig, "ms");
    line("Proxies tab to the open group wholly drawn", small.groupsAll, big.groupsAll, "ms");
    line("PSS, app and its WebKit processes (+3 s)", small.pss, big.pss, "MB");
    line("longest frame gap over an idle second", small.idleGap, big.idleGap, "ms");
    line("longest frame gap opening the Proxies tab", small.openGap, big.openGap, "ms");
    line("longest frame gap choosing a member", small.selectGap, big.selectGap, "ms");
    if (big.longtask) {
        line("longest long task opening the Proxies tab", small.openLong, big.openLong, "ms");
        line("longest long task choosing a member", small.selectLong, big.selectLong, "ms");
    } else {
        std::printf("  (WebKit reports no 'longtask' entries here; the frame gaps stand for them)\n");
    }
    std::printf("  processes: %d (large), %d (empty)\n", big.processes, small.processes);
    return 0;
}
