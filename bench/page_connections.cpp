// The Connections tab with 2,000 open connections (every counter growing, so each 1 Hz refresh changes
// cells) against an empty profile, in the same run: the longest gap between animation frames while
// opening the tab, over three seconds of refreshes, and while scrolling the table down. Xvfb's software
// rendering makes absolute gaps meaningless; the difference to the empty profile is the figure.
// Runs the staged app with the real helper in a scratch directory and the stand-in core as the core,
// driven through WebKitWebDriver. Needs a display and a session bus: run.sh runs it under
// `xvfb-run -a dbus-run-session`.

#include "helper_daemon.hpp"
#include "page_bench.hpp"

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
namespace page = vonelo::bench::page;
using page::measuredAction;
using vonelo::bench::median;

constexpr int kRounds = 5;
constexpr int kConnections = 2000;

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

struct Sample {
    double idleGapMs = -1;    // longest frame gap over an idle second, for scale
    double openGapMs = -1;    // opening the Connections tab until its count shows and a second after
    double refreshGapMs = -1; // three seconds of 1 Hz refreshes with the tab open
    double scrollGapMs = -1;  // scrolling the table down a screen a frame for a second
    bool ok = false;
};

Sample measure(const std::string& app, const std::string& socket, const std::string& profileText,
               int expected, const std::filesystem::path& dir) {
    Sample sample;
    const auto run = page::withConnectedPage(
        "bench_page_connections", app, socket, profileText, dir,
        [&](gui::Session& session, const vonelo::platform::ChildProcess&) {
            const std::string counted =
                "document.querySelector('#connections-count').textContent === '" +
                (expected > 0 ? std::to_string(expected) + " 个连接" : std::string("0 个连接")) + "'";
            auto opened = session.executeAsync(
                measuredAction("document.querySelector('#tab-connections').click()", counted, counted, 1000));
            if (!opened || opened->contains("timedOut"))
                return false;
            sample.openGapMs = (*opened)["maxGap"].get<double>();
            auto refreshing = session.executeAsync(measuredAction("", "true", "true", 3000));
            if (!refreshing || refreshing->contains("timedOut"))
                return false;
            sample.refreshGapMs = (*refreshing)["maxGap"].get<double>();
            auto scrolled = session.executeAsync(measuredAction(
                "window.vbScroll = setInterval(() => { const m = document.querySelector('main');"
                " m.scrollTop += m.clientHeight; }, 16); setTimeout(() => clearInterval(window.vbScroll), "
                "1000)",
                "true", "true", 1100));
            if (!scrolled || scrolled->contains("timedOut"))
                return false;
            sample.scrollGapMs = (*scrolled)["maxGap"].get<double>();
            return true;
        });
    sample.idleGapMs = run.idleGapMs;
    sample.ok = run.measured;
    return sample;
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
