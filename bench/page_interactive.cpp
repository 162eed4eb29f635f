// The page with a large profile (1,000 proxies in 200 groups, or as many proxies and groups as the arguments
// say) against a nearly empty one, in the same run:
//  - start to interactive: the app's start until its page has loaded (the app's "page loaded" event),
//    connected to the stand-in core, and then the Proxies tab's open until its group cards and the first
//    of the open group's members are on screen (measured in the page, from the script click), and until
//    it is wholly drawn (every member, or the window of them a long group draws);
//  - memory: PSS of the app and its WebKit processes once the Proxies tab is drawn and settled;
//  - the longest main-thread stall while opening the Proxies tab, while scrolling down the open group and
//    while choosing a member: WebKit's 'longtask' entries when it reports them, and always the longest gap
//    between animation frames.
// Runs the staged app with the real helper in a scratch directory and the stand-in core as the core,
// driven through WebKitWebDriver. Needs a display and a session bus: run.sh runs it under
// `xvfb-run -a dbus-run-session`.

#include "helper_daemon.hpp"
#include "page_bench.hpp"
#include "process_tree.hpp"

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

constexpr int kRounds = 3;
constexpr int kDefaultProxies = 1000;
int proxyCount = kDefaultProxies; // the first argument, when given
constexpr int kDefaultGroups = 200;
int groupCount = kDefaultGroups; // the second argument, when given
constexpr auto kSettle = seconds(3);

// proxyCount proxies; the first group holds them all (the open one, the worst case for drawing), the others
// 30 each, every fourth an automatic group.
std::string largeProfile() {
    std::ostringstream out;
    out << "mode: rule\nproxies:\n";
    for (int i = 0; i < proxyCount; ++i)
        out << "  - {name: 节点-" << i << ", type: ss, server: 127.0.0.1, port: " << 10000 + i
            << ", cipher: aes-128-gcm, password: x}\n";
    out << "proxy-groups:\n  - {name: 分组-0, type: select, proxies: [";
    for (int i = 0; i < proxyCount; ++i)
        out << (i ? ", " : "") << "节点-" << i;
    out << "]}\n";
    for (int g = 1; g < groupCount; ++g) {
        out << "  - {name: 分组-" << g << ", type: " << (g % 4 == 0 ? "url-test" : "select")
            << (g % 4 == 0 ? ", url: \"https://www.gstatic.com/generate_204\", interval: 300" : "")
            << ", proxies: [";
        for (int k = 0; k < 30; ++k)
            out << (k ? ", " : "") << "节点-" << (g * 37 + k * 13) % proxyCount;
        out << "]}\n";
    }
    out << "rules:\n  - MATCH,分组-0\n";
    return out.str();
}

constexpr std::string_view kEmptyProfile = "mode: rule\nproxies: []\nproxy-groups:\n"
                                           "  - {name: PROXY, type: select, proxies: [DIRECT]}\n"
                                           "rules:\n  - MATCH,DIRECT\n";

struct Sample {
    double loadedMs = -1;    // app start to "page loaded"
    double groupsMs = -1;    // Proxies tab click to the cards and the first members drawn
    double groupsAllMs = -1; // ... to the open group wholly drawn (or its window of members)
    double openGapMs = -1;   // longest frame gap while opening the tab
    double openLongMs = 0;   // longest long task while opening the tab
    double scrollGapMs = -1; // longest frame gap while scrolling down the open group
    double selectGapMs = -1; // longest frame gap while choosing a member
    double selectLongMs = 0;
    double idleGapMs = -1; // longest frame gap over a second of doing nothing, for scale
    bool longtask = false;
    double pssMb = -1;
    int processes = 0;
    bool ok = false;
};

double longest(const Json& tasks) {
    double out = 0;
    for (const auto& t : tasks)
        out = std::max(out, t.get<double>());
    return out;
}

Sample measure(const std::string& app, const std::string& socket, const std::string& profileText,
               const std::filesystem::path& dir) {
    Sample sample;
    const auto run = page::withConnectedPage(
        "bench_page_interactive", app, socket, profileText, dir,
        [&](gui::Session& session, const vonelo::platform::ChildProcess& process) {
            const std::string cards = "document.querySelectorAll('#groups section.group').length > 0";
            const std::string members = "document.querySelector('#groups section.group .members')";
            // Wholly drawn: every member has its tile, or (a list drawn a window at a time) the drawn
            // tiles are followed by the spacer that stands in for the rest.
            const std::string drawn = "(() => { const m = " + members +
                                      "; const n = m.querySelectorAll('.member').length;"
                                      " return n === Number(document.querySelector('#groups section.group "
                                      ".group-count').textContent) || (n > 0 && "
                                      "!m.lastElementChild.classList.contains('member')); })()";
            auto opened = session.executeAsync(
                measuredAction("document.querySelector('#tab-proxies').click()",
                               cards + " && " + members + " && " + members + ".querySelector('.member')",
                               cards + " && " + members + " && " + drawn, 500));
            if (!opened || opened->contains("timedOut"))
                return false;
            sample.groupsMs = (*opened)["first"].get<double>();
            sample.groupsAllMs = (*opened)["done"].get<double>();
            sample.openGapMs = (*opened)["maxGap"].get<double>();
            sample.openLongMs = longest((*opened)["tasks"]);
            sample.longtask = (*opened)["longtask"].get<bool>();

            // Down the page a screen every frame, 40 frames: through the open group's members when it is
            // long.
            auto scrolled = session.executeAsync(measuredAction(
                "window.__scrolled = false; let steps = 0; const main = document.querySelector('main');"
                "const step = () => { main.scrollTop += main.clientHeight;"
                "  if (++steps < 40) requestAnimationFrame(step); else window.__scrolled = true; };"
                "requestAnimationFrame(step)",
                "window.__scrolled", "window.__scrolled", 300));
            if (!scrolled || scrolled->contains("timedOut"))
                return false;
            sample.scrollGapMs = (*scrolled)["maxGap"].get<double>();

            // The last member drawn in the open group: the one farthest down the list.
            const std::string tile = "[...document.querySelectorAll('#groups section.group .member')].at(-1)";
            auto selected = session.executeAsync(
                measuredAction("window.__tile = " + tile + "; window.__tile.querySelector('.pick').click()",
                               "window.__tile.classList.contains('selected')",
                               "window.__tile.classList.contains('selected')", 1000));
            if (!selected || selected->contains("timedOut"))
                return false;
            sample.selectGapMs = (*selected)["maxGap"].get<double>();
            sample.selectLongMs = longest((*selected)["tasks"]);

            std::this_thread::sleep_for(kSettle);
            std::uint64_t kib = gui::pssKiB(process.pid()).value_or(0);
            const auto tree = gui::descendants(process.pid());
            for (pid_t child : tree)
                kib += gui::pssKiB(child).value_or(0);
            sample.pssMb = static_cast<double>(kib) / 1024.0;
            sample.processes = 1 + static_cast<int>(tree.size());
            return true;
        });
    sample.loadedMs = run.loadedMs;
    sample.idleGapMs = run.idleGapMs;
    sample.ok = run.measured;
    return sample;
}

struct Series {
    std::vector<double> loaded, groups, groupsAll, idleGap, openGap, openLong, scrollGap, selectGap,
        selectLong, pss;
    bool longtask = false;
    int processes = 0;
    void add(const Sample& s) {
        loaded.push_back(s.loadedMs);
        groups.push_back(s.groupsMs);
        groupsAll.push_back(s.groupsAllMs);
        idleGap.push_back(s.idleGapMs);
        openGap.push_back(s.openGapMs);
        openLong.push_back(s.openLongMs);
        scrollGap.push_back(s.scrollGapMs);
        selectGap.push_back(s.selectGapMs);
        selectLong.push_back(s.selectLongMs);
        pss.push_back(s.pssMb);
        longtask = s.longtask;
        processes = s.processes;
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc > 1)
        proxyCount = std::atoi(argv[1]);
    if (argc > 2)
        groupCount = std::atoi(argv[2]);
    if (proxyCount < 30 || groupCount < 1) {
        std::fprintf(
            stderr,
            "usage: bench_page_interactive [PROXIES (at least 30, default %d) [GROUPS (default %d)]]\n",
            kDefaultProxies, kDefaultGroups);
        return 2;
    }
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
        std::printf("  %-52s large %8.1f %s, empty %8.1f %s: %.2fx, %+.1f %s\n", what, mb, unit, ma, unit,
                    ma > 0 ? mb / ma : 0.0, mb - ma, unit);
    };
    std::printf("page with %d proxies in %d groups against an empty profile, median of %d rounds:\n",
                proxyCount, groupCount, kRounds);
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
    line("longest frame gap scrolling the open group", small.scrollGap, big.scrollGap, "ms");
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
