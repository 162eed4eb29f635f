// The window against the smallest WebKitGTK program that shows a page, in the same run and on the same
// display: time from start to the first finished load of the page, and the proportional memory (PSS) of
// the program plus every process it started (WebKit's network and web processes, their sandbox) once the
// page has loaded and settled. Both run with the test switches that make them write "page loaded <uri>"
// to an events file; the app talks to the real helper in a scratch directory, as it would installed.
// Needs a display and a session bus: run.sh runs it under `xvfb-run -a dbus-run-session`.

#include "helper_daemon.hpp"
#include "measure.hpp"
#include "process_tree.hpp"

#include "temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono;
namespace gui = vonelo::testing::gui;
using vonelo::bench::median;

constexpr int kRounds = 5;
constexpr double kGoalRatio = 1.1;
// Both programs keep working for a moment after their first paint (the web process finishes its
// start, caches fill); memory is read after this pause, the same for both.
constexpr auto kSettle = seconds(3);

struct Sample {
    double startMs = -1;
    double pssMb = -1;
    int processes = 0;
    std::map<std::string, double> pssByCommand; // MB, the program itself under "program"
};

bool hasPageLoaded(const std::filesystem::path& events) {
    std::ifstream in(events);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("page loaded "))
            return true;
    return false;
}

bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Runs one program to its first finished load, measures it, and stops it and everything it started.
Sample measure(const std::vector<std::string>& command, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "config");
    const auto events = dir / "events";
    std::vector<std::string> argv = {
        "/usr/bin/env", "VONELO_WEBDRIVER=1", "VONELO_TEST_EVENTS=" + events.string(),
        "XDG_DATA_HOME=" + (dir / "data").string(), "XDG_CONFIG_HOME=" + (dir / "config").string()};
    argv.insert(argv.end(), command.begin(), command.end());

    Sample sample;
    const auto started = steady_clock::now();
    const pid_t pid = vonelo::bench::spawn(argv, dir / "output.log");
    if (pid <= 0)
        return sample;
    const auto limit = started + seconds(60);
    while (!hasPageLoaded(events) && steady_clock::now() < limit && !gone(pid))
        std::this_thread::sleep_for(milliseconds(1));
    if (hasPageLoaded(events)) {
        sample.startMs = duration<double, std::milli>(steady_clock::now() - started).count();
        std::this_thread::sleep_for(kSettle);
        std::uint64_t kib = gui::pssKiB(pid).value_or(0);
        sample.pssByCommand["program"] = static_cast<double>(kib) / 1024.0;
        const auto tree = gui::descendants(pid);
        for (pid_t child : tree) {
            const std::uint64_t childKib = gui::pssKiB(child).value_or(0);
            kib += childKib;
            sample.pssByCommand[gui::commandName(child)] += static_cast<double>(childKib) / 1024.0;
        }
        sample.pssMb = static_cast<double>(kib) / 1024.0;
        sample.processes = 1 + static_cast<int>(tree.size());
    }

    const auto tree = gui::descendants(pid);
    ::kill(pid, SIGTERM);
    const auto stopLimit = steady_clock::now() + seconds(15);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (steady_clock::now() > stopLimit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    // The single-instance app must be wholly gone before the next round, and no WebKit process may
    // linger into the other program's figures.
    for (pid_t child : tree) {
        const auto childLimit = steady_clock::now() + seconds(15);
        while (!gone(child) && steady_clock::now() < childLimit)
            std::this_thread::sleep_for(milliseconds(10));
        if (!gone(child))
            ::kill(child, SIGKILL);
    }
    return sample;
}

} // namespace

int main() {
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "bench_app_window: needs a display (run under xvfb-run -a dbus-run-session)\n");
        return 1;
    }
    vonelo::testing::TempDir dir("vonelo-bench-window");
    std::filesystem::create_directories(dir / "helper");
    vonelo::bench::HelperDaemon helper(VONELO_HELPER_PATH, dir / "helper");
    if (!helper.waitReady(seconds(20))) {
        std::fprintf(stderr, "bench_app_window: the helper did not come up\n");
        return 1;
    }
    const auto emptyPage = dir / "empty.html";
    vonelo::testing::writeFile(emptyPage, "<!doctype html><title></title>\n");

    std::vector<double> appStart, appPss, minimalStart, minimalPss;
    int appProcesses = 0, minimalProcesses = 0;
    std::map<std::string, double> appParts, minimalParts;
    // Alternating rounds, so a slow phase of the machine touches both programs alike.
    for (int round = 0; round < kRounds; ++round) {
        const auto roundDir = dir / ("round" + std::to_string(round));
        Sample minimal =
            measure({VONELO_WEBKIT_MINIMAL, "file://" + emptyPage.string()}, roundDir / "minimal");
        Sample app = measure({VONELO_STAGED_APP, "--socket", helper.socket()}, roundDir / "app");
        if (minimal.startMs < 0 || app.startMs < 0) {
            std::fprintf(
                stderr, "bench_app_window: round %d: %s never reported its page loaded\n%s\n", round,
                minimal.startMs < 0 ? "webkit_minimal" : "the app",
                vonelo::testing::readFile(roundDir / (minimal.startMs < 0 ? "minimal" : "app") / "output.log")
                    .c_str());
            return 1;
        }
        minimalStart.push_back(minimal.startMs);
        minimalPss.push_back(minimal.pssMb);
        appStart.push_back(app.startMs);
        appPss.push_back(app.pssMb);
        appProcesses = app.processes;
        minimalProcesses = minimal.processes;
        appParts = app.pssByCommand;
        minimalParts = minimal.pssByCommand;
    }
    helper.stop(seconds(20));

    const double startRatio = median(appStart) / median(minimalStart);
    const double pssRatio = median(appPss) / median(minimalPss);
    // Each round's own ratio: the spread shows how far the machine's noise reaches.
    std::vector<double> startRatios, pssRatios;
    for (std::size_t i = 0; i < appStart.size(); ++i) {
        startRatios.push_back(appStart[i] / minimalStart[i]);
        pssRatios.push_back(appPss[i] / minimalPss[i]);
    }
    std::sort(startRatios.begin(), startRatios.end());
    std::sort(pssRatios.begin(), pssRatios.end());
    std::printf("per round, ratio min/median/max: start %.2f/%.2f/%.2fx, PSS %.2f/%.2f/%.2fx\n",
                startRatios.front(), median(startRatios), startRatios.back(), pssRatios.front(),
                median(pssRatios), pssRatios.back());
    std::printf("window start to page loaded, median of %d: app %.0f ms, minimal WebKitGTK program %.0f ms: "
                "%.2fx (goal <= %.1fx: %s)\n",
                kRounds, median(appStart), median(minimalStart), startRatio, kGoalRatio,
                startRatio <= kGoalRatio ? "met" : "NOT met");
    std::printf(
        "window PSS once loaded (+%lld s), program and its WebKit processes, median of %d: app %.1f MB "
        "(%d processes), minimal %.1f MB (%d processes): %.2fx (goal <= %.1fx: %s)\n",
        static_cast<long long>(kSettle.count()), kRounds, median(appPss), appProcesses, median(minimalPss),
        minimalProcesses, pssRatio, kGoalRatio, pssRatio <= kGoalRatio ? "met" : "NOT met");
    std::printf("  by process, last round (MB, app / minimal):");
    for (const auto& [name, mb] : appParts)
        std::printf(" %s %.1f / %.1f;", name.c_str(), mb,
                    minimalParts.contains(name) ? minimalParts[name] : 0.0);
    std::printf("\n");
    return 0;
}
