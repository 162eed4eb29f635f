// The helper's resident memory when idle: after start and a few requests, with no
// core running. Baseline: an idle `sleep` process measured in the same run.
// This program is signed as the app, so the helper admits its requests.

#include "helper_daemon.hpp"

#include "vonelo/protocol/transport.hpp"

#include "temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <variant>

#include <sys/wait.h>

namespace p = vonelo::protocol;

int main() {
    constexpr double kGoalMegabytes = 4.0;
    vonelo::testing::TempDir dir("vonelo-bench");
    vonelo::bench::HelperDaemon helper(VONELO_HELPER_PATH, dir.path());
    if (!helper.waitReady(std::chrono::seconds(20))) {
        std::fprintf(stderr, "bench_helper_memory: the helper did not come up\n%s\n",
                     vonelo::testing::readFile(dir / "helper.log").c_str());
        return 1;
    }
    bool ok = true;
    for (int i = 0; i < 5; ++i) {
        auto version = p::call(helper.socket(), p::GetVersionRequest{});
        auto status = p::call(helper.socket(), p::GetCoreStatusRequest{});
        ok = ok && version && std::holds_alternative<p::VersionReply>(*version) && status &&
             std::holds_alternative<p::StatusReply>(*status);
    }
    // Let the connection threads finish before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double helperMb = vonelo::bench::statusMegabytes(helper.pid(), "VmRSS");
    double helperAnonMb = vonelo::bench::statusMegabytes(helper.pid(), "RssAnon");

    pid_t sleeper = vonelo::bench::spawn({"/bin/sleep", "60"}, dir / "sleep.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double sleepMb = sleeper > 0 ? vonelo::bench::statusMegabytes(sleeper, "VmRSS") : -1;
    double sleepAnonMb = sleeper > 0 ? vonelo::bench::statusMegabytes(sleeper, "RssAnon") : -1;
    if (sleeper > 0) {
        ::kill(sleeper, SIGKILL);
        ::waitpid(sleeper, nullptr, 0);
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
    if (!ok || helperMb <= 0 || sleepMb <= 0 || stopped != 0) {
        std::fprintf(
            stderr,
            "bench_helper_memory: a request or a measurement failed, or the helper did not exit 0\n%s\n",
            vonelo::testing::readFile(dir / "helper.log").c_str());
        return 1;
    }
    std::printf("helper idle resident memory: %.2f MB (goal %.0f MB: %s)\n", helperMb, kGoalMegabytes,
                helperMb <= kGoalMegabytes ? "met" : "NOT met");
    // Shared libraries' pages count in full once touched; the anonymous part is the
    // helper's own.
    std::printf("  of which anonymous %.2f MB, file-backed (executable and libraries) %.2f MB\n",
                helperAnonMb, helperMb - helperAnonMb);
    std::printf("idle sleep resident memory: %.2f MB (anonymous %.2f MB)\n", sleepMb, sleepAnonMb);
    std::printf("helper/sleep ratio: %.2fx\n", helperMb / sleepMb);
    double configGrowth = (configPeakMb - beforePeakMb) / frameMb;
    std::printf("peak memory for a %.0f MB start request: +%.1f MB, %.2fx the frame (goal <= 4x: %s)\n",
                frameMb, configPeakMb - beforePeakMb, configGrowth, configGrowth <= 4.0 ? "met" : "NOT met");
    std::printf(
        "peak memory after a %.0f MB frame of '[': %.1f MB (%.2fx the frame above the previous peak)\n",
        frameMb, bracketPeakMb, (bracketPeakMb - configPeakMb) / frameMb);
    return 0;
}
