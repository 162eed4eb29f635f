// What a user waits for at a terminal: the whole `VoneloVPN ctl status` process, one request to the real
// helper and its answer printed, against `/bin/true`, the cheapest process this machine starts. Rounds
// alternate the two, so a slow patch of the machine hits both alike; the ratio of each round is printed as
// min/median/max. The helper runs in a scratch directory (root: it is a root daemon).

#include "helper_daemon.hpp"

#include "temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace t = vonelo::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 41;
constexpr double kGoal = 2.0;

// The whole process, from spawn to its exit, with stdout to `out`; negative when it failed.
double timedRun(const std::vector<std::string>& argv, const std::filesystem::path& out,
                const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> raw;
    for (const auto& a : argv)
        raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double at(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

} // namespace

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_ctl_status: needs root, the helper runs as root\n");
        return 1;
    }
    t::TempDir dir("vonelo-bench-ctl-status");
    vonelo::bench::HelperDaemon helper(VONELO_HELPER_PATH, dir.path());
    if (!helper.waitReady(std::chrono::seconds(20))) {
        std::fprintf(stderr, "bench_ctl_status: the helper did not come up\n%s\n",
                     t::readFile(dir / "helper.log").c_str());
        return 1;
    }
    const std::vector<std::string> status = {VONELO_STAGED_APP, "ctl", "--socket", helper.socket(), "status"};
    const auto out = dir / "out";
    const auto log = dir / "stderr.log";
    // Once first: the helper checks a new client's signature once, and the page cache takes both programs.
    if (timedRun(status, out, log) < 0 || t::readFile(out) != "disconnected\n" ||
        timedRun({"/bin/true"}, out, log) < 0) {
        std::fprintf(stderr, "bench_ctl_status: ctl status did not answer \"disconnected\"\n%s\n",
                     t::readFile(log).c_str());
        return 1;
    }
    std::vector<double> ctl, bare, ratio;
    for (int round = 0; round < kRounds; ++round) {
        const double c = timedRun(status, out, log);
        const double b = timedRun({"/bin/true"}, out, log);
        if (c < 0 || b < 0) {
            std::fprintf(stderr, "bench_ctl_status: a run failed\n%s\n", t::readFile(log).c_str());
            return 1;
        }
        ctl.push_back(c);
        bare.push_back(b);
        ratio.push_back(c / b);
    }
    const double median = at(ratio, 0.5);
    std::printf(
        "VoneloVPN ctl status against /bin/true, %d rounds: ratio min/median/max %.2f/%.2f/%.2fx "
        "(goal <= %.0fx at the median: %s); ctl status %.2f/%.2f/%.2f ms, /bin/true %.2f/%.2f/%.2f ms\n",
        kRounds, at(ratio, 0), median, at(ratio, 1), kGoal, median <= kGoal ? "met" : "NOT met", at(ctl, 0),
        at(ctl, 0.5), at(ctl, 1), at(bare, 0), at(bare, 0.5), at(bare, 1));
    return helper.stop(std::chrono::seconds(10)) == 0 ? 0 : 1;
}
