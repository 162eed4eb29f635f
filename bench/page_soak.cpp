// A long session of page activity: the page connected to a core with proxies in groups, open connections
// whose counters grow every second and log lines streaming, driven round its tabs (a group opened and its
// latency tested, the connections filtered, the log, the rules, home) and now and then disconnected and
// connected again. Every minute the proportional memory (PSS) of the app and of each of its WebKit
// processes is sampled, with what the page holds (elements, log lines, connection rows). The web process
// must stay flat: it may settle in the first minutes, and after that it must not keep growing.
// Minutes from the first argument or SOAK_MINUTES (30 unless given). Runs the staged app with the real
// helper in a scratch directory and the stand-in core as the core, driven through WebKitWebDriver. Needs
// a display and a session bus: run.sh runs it under `xvfb-run -a dbus-run-session`.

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
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
namespace gui = vonelo::testing::gui;
using gui::Json;
namespace page = vonelo::bench::page;

constexpr int kProxies = 300;
constexpr int kGroups = 12;
constexpr int kConnections = 300;
// The first third of the session (at least five minutes) may fill caches that then stay, and opens the
// groups one by one; from there on the web process must not grow.
int settledMinute(int minutes) {
    return std::max(5, minutes / 3);
}
// Growth over the settled part that still counts as flat: a few pages of JIT code or a cache's last entries.
constexpr double kFlatMb = 4.0;

std::string soakProfile() {
    std::ostringstream out;
    out << "mode: rule\nproxies:\n";
    for (int i = 0; i < kProxies; ++i)
        out << "  - {name: \"节点 " << i << "\", type: ss, server: 10.0." << i / 250 << "." << i % 250
            << ", port: 8388, cipher: aes-128-gcm, password: p}\n";
    out << "proxy-groups:\n";
    for (int g = 0; g < kGroups; ++g) {
        out << "  - {name: \"组 " << g << "\", type: " << (g % 2 ? "url-test" : "select") << ", proxies: [";
        for (int m = 0; m < kProxies / 3; ++m)
            out << (m ? ", " : "") << "\"节点 " << (g * 37 + m) % kProxies << "\"";
        out << "]}\n";
    }
    out << "rules:\n";
    for (int i = 0; i < 2000; ++i)
        out << "  - DOMAIN-SUFFIX,site-" << i << ".example.com,组 " << i % kGroups << "\n";
    out << "  - MATCH,DIRECT\nvonelo-standin:\n  log-interval-ms: 200\n  logs:\n"
        << "    - {level: info, message: \"[TCP] 127.0.0.1:50000 --> host.example.com:443 match Match using "
           "DIRECT\"}\n"
        << "    - {level: warning, message: \"dial tcp 10.0.0.1:8388: i/o timeout\"}\n"
        << "  traffic: {up: 20000, down: 900000}\n  connections:\n";
    for (int i = 0; i < kConnections; ++i)
        out << "    - {host: host-" << i << ".example.com, destination-port: \"443\", process: app-" << i % 17
            << ", chains: [DIRECT], rule: Match, up: " << 100 + i % 50 << ", down: " << 1000 + i % 900
            << "}\n";
    return out.str();
}

struct Minute {
    int minute = 0;
    std::map<std::string, double> pssMb; // by command, the app itself under "program"
    Json held;                           // what the page holds
};

// The kernel keeps 15 characters of a command's name: WebKitWebProces, WebKitNetworkPr.
double mbOf(const Minute& m, std::string_view command) {
    double mb = 0;
    for (const auto& [name, value] : m.pssMb)
        if (name.starts_with(command))
            mb += value;
    return mb;
}

double webProcessMb(const Minute& m) {
    return mbOf(m, "WebKitWebProc");
}

// The slope of a least-squares line through the points, per minute.
double slope(const std::vector<std::pair<double, double>>& points) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [x, y] : points) {
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "bench_page_soak: needs a display (run under xvfb-run -a dbus-run-session)\n");
        return 1;
    }
    int minutes = 30;
    if (argc > 1)
        minutes = std::atoi(argv[1]);
    else if (const char* given = std::getenv("SOAK_MINUTES"))
        minutes = std::atoi(given);
    if (minutes < 7) {
        std::fprintf(stderr, "bench_page_soak: give at least 7 minutes\n");
        return 1;
    }
    const int settledAt = settledMinute(minutes);
    // To tell what the page holds from garbage not yet collected: JavaScriptCore's test object, which can
    // collect on demand, in the web process (the app and WebKit pass the environment down).
    const bool collect = std::getenv("SOAK_COLLECT") && std::string_view(std::getenv("SOAK_COLLECT")) == "1";
    if (collect)
        ::setenv("JSC_useDollarVM", "1", 1);
    vonelo::testing::TempDir dir("vonelo-bench-soak");
    std::filesystem::create_directories(dir / "helper");
    vonelo::bench::HelperDaemon helper(VONELO_HELPER_PATH, dir / "helper");
    if (!helper.waitReady(seconds(20))) {
        std::fprintf(stderr, "bench_page_soak: the helper did not come up\n");
        return 1;
    }

    std::vector<Minute> samples;
    const auto run = page::withConnectedPage(
        "bench_page_soak", VONELO_STAGED_APP, helper.socket(), soakProfile(), dir / "session",
        [&](gui::Session& session, const vonelo::platform::ChildProcess& process) {
            const auto script = [&](const std::string& code) {
                return session.execute(code).value_or(Json());
            };
            const auto pause = [](int ms) { std::this_thread::sleep_for(milliseconds(ms)); };
            const auto click = [&](const std::string& selector) {
                script("const e = document.querySelector(\"" + selector + "\"); if (e) e.click();");
            };
            const auto state = [&] {
                return script("return document.querySelector('#state').dataset.state");
            };
            const auto sample = [&](int minute) {
                // SOAK_COLLECT=1 (JavaScriptCore's test object, see main) collects the page's garbage
                // before each sample: what is left is what the page still holds.
                if (collect)
                    script("$vm.gc()");
                Minute m;
                m.minute = minute;
                m.pssMb["program"] = static_cast<double>(gui::pssKiB(process.pid()).value_or(0)) / 1024.0;
                for (pid_t child : gui::descendants(process.pid()))
                    m.pssMb[gui::commandName(child)] +=
                        static_cast<double>(gui::pssKiB(child).value_or(0)) / 1024.0;
                m.held = script("return {elements: document.getElementsByTagName('*').length,"
                                " logLines: document.querySelectorAll('#log-list > li').length,"
                                " connectionRows: document.querySelectorAll('#connections-body > tr').length,"
                                " canvases: document.getElementsByTagName('canvas').length}");
                std::printf(
                    "  minute %2d: web process %6.1f MB, app %6.1f MB, network process %6.1f MB; page "
                    "holds %s\n",
                    minute, webProcessMb(m), m.pssMb["program"], mbOf(m, "WebKitNetwork"),
                    m.held.dump().c_str());
                std::fflush(stdout);
                samples.push_back(std::move(m));
            };
            const auto begun = steady_clock::now();
            int next = 0, cycle = 0;
            while (true) {
                const auto elapsed = duration_cast<seconds>(steady_clock::now() - begun).count();
                if (elapsed >= next * 60) {
                    sample(next);
                    if (++next > minutes)
                        return true;
                }
                if (!process.isRunning())
                    return false;
                // One round of the tabs, about half a minute.
                click("#tab-proxies");
                pause(1500);
                script("const t = document.querySelectorAll('#groups .group-toggle')[" +
                       std::to_string(cycle % kGroups) +
                       "]; if (t && t.getAttribute('aria-expanded') !== 'true') t.click();");
                pause(1000);
                script("const m = document.querySelector('main'); m.scrollTop += 3 * m.clientHeight;");
                pause(500);
                script("const b = document.querySelectorAll('#groups .group-test')[" +
                       std::to_string(cycle % kGroups) + "]; if (b) b.click();");
                pause(3000);
                click("#tab-connections");
                pause(2500);
                script("const f = document.querySelector('#connections-filter'); f.value = 'host-1';"
                       " f.dispatchEvent(new Event('input'));");
                pause(2500);
                script("const f = document.querySelector('#connections-filter'); f.value = '';"
                       " f.dispatchEvent(new Event('input'));");
                pause(1500);
                click("#tab-logs");
                pause(4000);
                click("#tab-rules");
                pause(1500);
                script("const f = document.querySelector('#rules-filter'); f.value = 'site-1';"
                       " f.dispatchEvent(new Event('input'));");
                pause(1500);
                click("#tab-home");
                pause(4000);
                // Every fifth round the core is stopped and started again from the page.
                if (++cycle % 5 == 0) {
                    click("#connect");
                    vonelo::testing::eventually([&] { return state() == "disconnected"; }, seconds(20));
                    pause(1000);
                    click("#connect");
                    if (!vonelo::testing::eventually([&] { return state() == "connected"; }, seconds(30)))
                        return false;
                }
            }
        });
    helper.stop(seconds(20));
    if (!run.measured || samples.size() < static_cast<std::size_t>(minutes + 1)) {
        std::fprintf(stderr, "bench_page_soak: the session did not run to its end\n%s\n",
                     vonelo::testing::readFile(dir / "session" / "app.log").c_str());
        return 1;
    }

    std::vector<std::pair<double, double>> settled;
    for (const auto& m : samples)
        if (m.minute >= settledAt)
            settled.emplace_back(m.minute, webProcessMb(m));
    const double first = webProcessMb(samples.front());
    const double atSettled = settled.front().second;
    const double last = settled.back().second;
    const double growth = last - atSettled;
    std::printf("%s", collect ? "(garbage collected before each sample) " : "");
    std::printf("web process over %d minutes of page activity: %.1f MB at the start, %.1f MB at minute %d, "
                "%.1f MB at the end; growth after minute %d %+.1f MB (%+.2f MB/min fitted; goal flat, "
                "within %.0f MB): %s\n",
                minutes, first, atSettled, settledAt, last, settledAt, growth, slope(settled), kFlatMb,
                growth <= kFlatMb ? "met" : "NOT met");
    return 0;
}
