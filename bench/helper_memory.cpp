// The helper's memory when idle, after start and a few requests with no core running: resident,
// proportional (shared pages divided among the processes that map them) and anonymous, with an idle
// `sleep` process measured in the same run for comparison. Then whether 10,000 more requests leave
// anything behind (anonymous memory, threads), and the peak the largest frames cost.
// This program is signed as the app, so the helper admits its requests.

#include "helper_daemon.hpp"

#include "vonelo/protocol/transport.hpp"

#include "temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <sys/wait.h>

namespace p = vonelo::protocol;

namespace {

// A figure from /proc/PID/smaps_rollup in megabytes ("Pss", "Anonymous"...); negative when unreadable.
double rollupMegabytes(pid_t pid, std::string_view field) {
    return vonelo::bench::procMegabytes(pid, "smaps_rollup", field);
}

int threads(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Threads:"))
            return std::atoi(line.c_str() + 8);
    return -1;
}

// Connection threads end a moment after their reply: waits until the thread count has stayed the same
// for a while (or a generous limit passed) and returns it.
int settledThreads(pid_t pid) {
    using namespace std::chrono;
    const auto limit = steady_clock::now() + seconds(10);
    int count = threads(pid);
    auto stableSince = steady_clock::now();
    while (steady_clock::now() < limit && steady_clock::now() - stableSince < milliseconds(300)) {
        std::this_thread::sleep_for(milliseconds(10));
        const int now = threads(pid);
        if (now != count) {
            count = now;
            stableSince = steady_clock::now();
        }
    }
    return count;
}

bool versionAndStatus(const std::string& socket) {
    auto version = p::call(socket, p::GetVersionRequest{});
    auto status = p::call(socket, p::GetCoreStatusRequest{});
    return version && std::holds_alternative<p::VersionReply>(*version) && status &&
           std::holds_alternative<p::StatusReply>(*status);
}

} // namespace

int main() {
    constexpr double kGoalPssMegabytes = 3.0;
    constexpr int kRequests = 10000;
    constexpr double kGrowthLimitMegabytes = 0.25;
    vonelo::testing::TempDir dir("vonelo-bench");
    vonelo::bench::HelperDaemon helper(VONELO_HELPER_PATH, dir.path());
    if (!helper.waitReady(std::chrono::seconds(20))) {
        std::fprintf(stderr, "bench_helper_memory: the helper did not come up\n%s\n",
                     vonelo::testing::readFile(dir / "helper.log").c_str());
        return 1;
    }
    bool ok = true;
    for (int i = 0; i < 5; ++i)
        ok = versionAndStatus(helper.socket()) && ok;
    const int idleThreads = settledThreads(helper.pid());
    const double helperMb = vonelo::bench::statusMegabytes(helper.pid(), "VmRSS");
    const double helperPssMb = rollupMegabytes(helper.pid(), "Pss");
    const double helperAnonMb = rollupMegabytes(helper.pid(), "Anonymous");

    pid_t sleeper = vonelo::bench::spawn({"/bin/sleep", "60"}, dir / "sleep.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double sleepMb = sleeper > 0 ? vonelo::bench::statusMegabytes(sleeper, "VmRSS") : -1;
    double sleepPssMb = sleeper > 0 ? rollupMegabytes(sleeper, "Pss") : -1;
    double sleepAnonMb = sleeper > 0 ? rollupMegabytes(sleeper, "Anonymous") : -1;
    if (sleeper > 0) {
        ::kill(sleeper, SIGKILL);
        ::waitpid(sleeper, nullptr, 0);
    }

    // Many requests, one connection each as the app makes them: nothing may stay behind. Twice: from
    // idle, and again from there, which separates what the first burst sets up once from what every
    // burst would leave.
    struct Window {
        int threadsBefore, threadsAfter;
        double anonBefore, anonAfter;
    };
    std::vector<Window> windows;
    for (int round = 0; round < 2; ++round) {
        Window w{settledThreads(helper.pid()), 0, rollupMegabytes(helper.pid(), "Anonymous"), 0};
        for (int i = 0; i < kRequests / 2; ++i)
            ok = versionAndStatus(helper.socket()) && ok;
        w.threadsAfter = settledThreads(helper.pid());
        w.anonAfter = rollupMegabytes(helper.pid(), "Anonymous");
        ok = ok && w.anonBefore > 0 && w.anonAfter > 0;
        windows.push_back(w);
    }

    // The largest frames a writer may send: the peak they cost the helper, as a multiple
    // of the frame. A config that fills the frame goes through decoding and the
    // controller-key guard (the start then fails on a missing core); a frame of
    // brackets is turned away before parsing.
    double beforePeakMb = vonelo::bench::statusMegabytes(helper.pid(), "VmHWM");
    const double frameMb = static_cast<double>(p::kMaxFrameSize) / (1 << 20);
    auto bigConfig = p::StartCoreRequest{"/nonexistent/mihomo", "/nonexistent",
                                         "x-pad: " + std::string(p::kMaxFrameSize - 200, 'a')};
    auto bigReply = p::call(helper.socket(), bigConfig);
    ok = ok && bigReply && std::holds_alternative<p::StartReply>(*bigReply);
    double configPeakMb = vonelo::bench::statusMegabytes(helper.pid(), "VmHWM");
    if (auto socket = p::connectTo(helper.socket()))
        ok = p::sendFrame(socket->fd(), std::string(p::kMaxFrameSize, '[')).has_value() &&
             !p::receiveFrame(socket->fd()) && ok;
    double bracketPeakMb = vonelo::bench::statusMegabytes(helper.pid(), "VmHWM");

    auto stopped = helper.stop(std::chrono::seconds(20));
    if (!ok || helperMb <= 0 || helperPssMb <= 0 || idleThreads <= 0 || sleepMb <= 0 || stopped != 0) {
        std::fprintf(
            stderr,
            "bench_helper_memory: a request or a measurement failed, or the helper did not exit 0\n%s\n",
            vonelo::testing::readFile(dir / "helper.log").c_str());
        return 1;
    }
    std::printf("helper idle: resident %.2f MB, proportional (PSS) %.2f MB (goal <= %.0f MB: %s), anonymous "
                "%.2f MB\n",
                helperMb, helperPssMb, kGoalPssMegabytes,
                helperPssMb <= kGoalPssMegabytes ? "met" : "NOT met", helperAnonMb);
    std::printf("idle sleep: resident %.2f MB, proportional (PSS) %.2f MB, anonymous %.2f MB\n", sleepMb,
                sleepPssMb, sleepAnonMb);
    const char* const windowNames[] = {"from idle", "again"};
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const Window& w = windows[i];
        const double growthMb = w.anonAfter - w.anonBefore;
        const bool steady = growthMb < kGrowthLimitMegabytes && w.threadsAfter <= w.threadsBefore;
        std::printf("%d requests %s: anonymous %.2f MB -> %.2f MB (%+.0f KB), threads %d -> %d (goal: under "
                    "+%.0f KB and no more threads: %s)\n",
                    kRequests, windowNames[i], w.anonBefore, w.anonAfter, growthMb * 1024, w.threadsBefore,
                    w.threadsAfter, kGrowthLimitMegabytes * 1024, steady ? "met" : "NOT met");
    }
    double configGrowth = (configPeakMb - beforePeakMb) / frameMb;
    std::printf("peak memory for a %.0f MB start request: +%.1f MB, %.2fx the frame (goal <= 4x: %s)\n",
                frameMb, configPeakMb - beforePeakMb, configGrowth, configGrowth <= 4.0 ? "met" : "NOT met");
    std::printf(
        "peak memory after a %.0f MB frame of '[': %.1f MB (%.2fx the frame above the previous peak)\n",
        frameMb, bracketPeakMb, (bracketPeakMb - configPeakMb) / frameMb);
    return 0;
}
