// What connecting costs on top of the core itself: `VoneloVPN ctl start` timed as a whole process, from
// spawning it to its exit with "connected", minus the core's own time to readiness.
//
// The real helper runs in a scratch directory with a scratch resolv.conf, the staged app talks to it, and
// the staged core is the stand-in, told to report readiness at once. The core's own time is measured in
// the same round by running the stand-in alone on the very configuration the helper gave it, from spawn to
// its readiness line on stdout. That span covers exec, loading and reading the configuration, which any
// launcher waits for; the core's log alone cannot show it, as its first line is written only after the
// configuration has been read. The log's stamps still split each start into the parts printed below.
//
// Needs root (the helper runs as root). Leaves the machine as it found it: the helper gets SIGTERM at the
// end, which stops the core and puts the scratch resolv.conf back.

#include "core_log.hpp"
#include "helper_daemon.hpp"
#include "measure.hpp"

#include "vonelo/helper/core_runner.hpp"
#include "vonelo/protocol/transport.hpp"

#include "temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace t = vonelo::testing;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using vonelo::bench::median;
using vonelo::bench::quantile;

namespace {

constexpr int kRounds = 30;
constexpr double kGoalMs = 25.0;

// A small profile of the usual shape; the stand-in's mapping makes it ready without delay.
constexpr const char* kProfile = R"(mixed-port: 7890
allow-lan: false
mode: rule
log-level: warning
external-controller: 127.0.0.1:9090
dns:
  enable: true
  listen: 0.0.0.0:1053
  enhanced-mode: fake-ip
  nameserver:
    - https://doh.pub/dns-query
proxies:
  - {name: "HK 01", type: ss, server: hk01.example.net, port: 443, cipher: aes-256-gcm, password: "x1"}
  - {name: "JP 01", type: trojan, server: jp01.example.net, port: 443, password: "x2", sni: jp01.example.net}
proxy-groups:
  - name: PROXY
    type: select
    proxies: ["HK 01", "JP 01", DIRECT]
rules:
  - DOMAIN-SUFFIX,example.org,PROXY
  - MATCH,DIRECT
vonelo-standin:
  mode: ready
  delay-ms: 0
)";

double msSince(Steady::time_point since, Steady::time_point until = Steady::now()) {
    return std::chrono::duration<double, std::milli>(until - since).count();
}

double msBetween(Wall::time_point from, Wall::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Runs argv with its output in `log`, waits for it, and gives its exit status (-1: no normal exit).
int runToEnd(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    ::unlink(log.c_str());
    pid_t pid = vonelo::bench::spawn(argv, log);
    if (pid < 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct StandaloneCore {
    double firstLineMs = 0; // spawn to the first line on stdout
    double readyMs = 0;     // spawn to the readiness line on stdout
};

// The stand-in started the way the helper starts the core, timed to its readiness line on stdout.
std::optional<StandaloneCore> runStandalone(const std::string& core, const std::filesystem::path& home,
                                            const std::filesystem::path& config) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {core, "-d", home.string(), "-f", config.string()};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const auto started = Steady::now();
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return std::nullopt;
    }

    StandaloneCore figures;
    bool sawFirst = false, ready = false;
    std::string text;
    char buffer[4096];
    pollfd readable{out[0], POLLIN, 0};
    // A generous hang guard: the stand-in is told to be ready at once.
    while (!ready && ::poll(&readable, 1, 10000) > 0) {
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const double now = msSince(started);
        text.append(buffer, static_cast<std::size_t>(n));
        if (!sawFirst && text.find('\n') != std::string::npos) {
            sawFirst = true;
            figures.firstLineMs = now;
        }
        if (text.find(vonelo::helper::kReadinessLine) != std::string::npos) {
            ready = true;
            figures.readyMs = now;
        }
    }
    ::kill(pid, SIGTERM);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(out[0]);
    if (!ready)
        return std::nullopt;
    return figures;
}

int failure(const std::string& what, const std::filesystem::path& log) {
    std::fprintf(stderr, "bench_connect_overhead: %s\n%s\n", what.c_str(), t::readFile(log).c_str());
    return 1;
}

} // namespace

int main() {
    if (!VONELO_STAGED_IS_STANDIN) {
        // A real core in TUN mode would change the machine's routes and DNS for real.
        std::printf("connect overhead: skipped, the staged core is not the stand-in\n");
        return 0;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_connect_overhead: needs root, the helper runs as root\n");
        return 1;
    }

    t::TempDir root("vonelo-bench-connect");
    const std::string app = VONELO_STAGED_APP;
    const auto socket = (root / "helper.sock").string();
    const auto stateDir = root / "state";
    const auto resolvConf = root / "resolv.conf";
    const auto profile = root / "profile.yaml";
    const auto ctlLog = root / "ctl.log";
    const vonelo::helper::CorePaths corePaths(stateDir);
    const std::string originalResolvConf = "# scratch\nnameserver 192.0.2.53\nsearch example.test\n";
    t::writeFile(resolvConf, originalResolvConf);
    t::writeFile(profile, kProfile);
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "standalone");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);

    pid_t helper =
        vonelo::bench::spawn({VONELO_HELPER_PATH, "--socket", socket, "--state-dir", stateDir.string(),
                              "--dns-backend", "resolvconf:" + resolvConf.string()},
                             root / "helper.log");
    if (helper < 0)
        return failure("cannot start the helper", root / "helper.log");
    // Whatever happens below, the helper does not outlive this program, nor does its core: SIGTERM lets it
    // stop the core and give DNS back; SIGKILL only when it does not go.
    struct Reaper {
        pid_t& pid;
        ~Reaper() {
            if (pid <= 0)
                return;
            ::kill(pid, SIGTERM);
            for (int i = 0; i < 1000; ++i) {
                if (::waitpid(pid, nullptr, WNOHANG) == pid)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{helper};
    for (auto deadline = Steady::now() + std::chrono::seconds(20); !vonelo::protocol::connectTo(socket);) {
        if (::waitpid(helper, nullptr, WNOHANG) == helper) {
            helper = -1;
            return failure("the helper exited at start", root / "helper.log");
        }
        if (Steady::now() > deadline)
            return failure("the helper did not come up", root / "helper.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    const auto ctl = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {app, "ctl", "--socket", socket};
        argv.insert(argv.end(), args.begin(), args.end());
        return runToEnd(argv, ctlLog);
    };
    const std::vector<std::string> start = {"start", "--profile", profile.string()};

    // The first start copies and validates the core and checks the app's signature; later ones hit caches.
    auto firstStarted = Steady::now();
    if (ctl(start) != 0)
        return failure("the first ctl start failed", ctlLog);
    const double firstStartMs = msSince(firstStarted);
    // The standalone core reads exactly what the helper's core read.
    const auto standaloneConfig = root / "standalone" / "config.yaml";
    t::writeFile(standaloneConfig, t::readFile(corePaths.configFile));

    std::vector<double> overhead, ctlStart, standaloneReady, standaloneFirst, spawnToFirstLine, firstToReady,
        readyToExit, version, bareProcess;
    for (int round = 0; round < kRounds; ++round) {
        if (ctl({"stop"}) != 0)
            return failure("ctl stop failed", ctlLog);

        auto core = runStandalone(VONELO_STANDIN_PATH, root / "standalone", standaloneConfig);
        if (!core)
            return failure("the stand-in alone never reported readiness on this configuration",
                           standaloneConfig);

        const auto wallStart = Wall::now();
        const auto started = Steady::now();
        const int status = ctl(start);
        const double startMs = msSince(started);
        const auto wallEnd = Wall::now();
        const std::string out = t::readFile(ctlLog);
        if (status != 0 || !out.ends_with("connected\n"))
            return failure("ctl start did not connect", ctlLog);
        auto stamps = vonelo::bench::coreLogStamps(t::readFile(corePaths.logFile));
        if (!stamps)
            return failure("no first line or readiness line with a time stamp in the core's log",
                           corePaths.logFile);

        ctlStart.push_back(startMs);
        standaloneReady.push_back(core->readyMs);
        standaloneFirst.push_back(core->firstLineMs);
        overhead.push_back(startMs - core->readyMs);
        spawnToFirstLine.push_back(msBetween(wallStart, stamps->first));
        firstToReady.push_back(msBetween(stamps->first, stamps->ready));
        readyToExit.push_back(msBetween(stamps->ready, wallEnd));

        // A ctl process that only makes one request to the helper: the floor of any ctl command.
        const auto versionStarted = Steady::now();
        if (ctl({"version"}) != 0)
            return failure("ctl version failed", ctlLog);
        version.push_back(msSince(versionStarted));
        // And the floor of any process on this machine.
        const auto trueStarted = Steady::now();
        if (runToEnd({"/bin/true"}, ctlLog) != 0)
            return failure("/bin/true failed", ctlLog);
        bareProcess.push_back(msSince(trueStarted));
    }

    // The core is still running: SIGTERM must stop it and give DNS back.
    ::kill(helper, SIGTERM);
    int status = 0;
    bool exited = false;
    for (auto deadline = Steady::now() + std::chrono::seconds(20); Steady::now() < deadline;) {
        if (::waitpid(helper, &status, WNOHANG) == helper) {
            exited = true;
            helper = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return failure("the helper did not exit 0 on SIGTERM", root / "helper.log");
    if (t::readFile(resolvConf) != originalResolvConf)
        return failure("the scratch resolv.conf was not given back", root / "helper.log");

    const double p50 = quantile(overhead, 0.5), p90 = quantile(overhead, 0.9);
    std::printf("connect overhead (ctl start minus the stand-in's own spawn-to-readiness), %d starts: "
                "p50 %.1f ms, p90 %.1f ms; p50 is %.2fx the %.0f ms goal (%s)\n",
                kRounds, p50, p90, p50 / kGoalMs, kGoalMs, p50 <= kGoalMs ? "met" : "NOT met");
    std::printf(
        "  ctl start, whole process: p50 %.1f ms, p90 %.1f ms; first start (core copied and validated, "
        "app signature checked): %.1f ms\n",
        median(ctlStart), quantile(ctlStart, 0.9), firstStartMs);
    std::printf("  stand-in alone: spawn to first line %.1f ms, to readiness line %.1f ms (p50)\n",
                median(standaloneFirst), median(standaloneReady));
    std::printf("  one start from the core's log stamps (p50): ctl spawned -> core's first line %.1f ms; "
                "first line -> readiness line %.1f ms; readiness line -> ctl exited %.1f ms "
                "(the helper reads the log when it is written, at least every %lld ms)\n",
                median(spawnToFirstLine), median(firstToReady), median(readyToExit),
                static_cast<long long>(vonelo::helper::kReadinessPoll.count()));
    std::printf("  ctl version, whole process with one helper request: p50 %.1f ms; /bin/true: p50 %.1f ms\n",
                median(version), median(bareProcess));
    return 0;
}
