// What a user waits for at a terminal: the whole `VoneloVPN ctl status` process, one request to the real
// helper and its answer printed, against `/bin/true`, the cheapest process this machine starts. Rounds
// alternate the two, so a slow patch of the machine hits both alike; the ratio of each round is printed as
// min/median/max. The helper runs in a scratch directory (root: it is a root daemon).

#include "helper_daemon.hpp"
#include "measure.hpp"

#include "temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace t = vonelo::testing;
using vonelo::bench::quantile;
using vonelo::bench::timedRun;

namespace {

constexpr int kRounds = 41;
constexpr double kGoal = 2.0;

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
    // Disconnected is status's exit 3, as `systemctl is-active` says "inactive".
    if (timedRun(status, log, out, 3) < 0 || !t::readFile(out).starts_with("状态  disconnected\n") ||
        timedRun({"/bin/true"}, log, out) < 0) {
        std::fprintf(stderr, "bench_ctl_status: ctl status did not answer \"disconnected\"\n%s\n",
                     t::readFile(log).c_str());
        return 1;
    }
    std::vector<double> ctl, bare, ratio;
    for (int round = 0; round < kRounds; ++round) {
        const double c = timedRun(status, log, out, 3);
        const double b = timedRun({"/bin/true"}, log, out);
        if (c < 0 || b < 0) {
            std::fprintf(stderr, "bench_ctl_status: a run failed\n%s\n", t::readFile(log).c_str());
            return 1;
        }
        ctl.push_back(c);
        bare.push_back(b);
        ratio.push_back(c / b);
    }
    const double median = quantile(ratio, 0.5);
    std::printf(
        "VoneloVPN ctl status against /bin/true, %d rounds: ratio min/median/max %.2f/%.2f/%.2fx "
        "(goal <= %.0fx at the median: %s); ctl status %.2f/%.2f/%.2f ms, /bin/true %.2f/%.2f/%.2f ms\n",
        kRounds, quantile(ratio, 0), median, quantile(ratio, 1), kGoal, median <= kGoal ? "met" : "NOT met",
        quantile(ctl, 0), quantile(ctl, 0.5), quantile(ctl, 1), quantile(bare, 0), quantile(bare, 0.5),
        quantile(bare, 1));
    return helper.stop(std::chrono::seconds(10)) == 0 ? 0 : 1;
}
