// vonelo-standin-core: a stand-in for the mihomo proxy core, used by tests and the demo run.
//
// It honours the contract the helper relies on and nothing more: it takes the core's command line, reads the
// configuration file, logs to stdout in the core's shape and stops on SIGTERM. It opens no socket but the
// controller's listener on loopback, resolves no name for real and changes no route.
//
// TUN: where it may (root with CAP_NET_ADMIN in a network namespace other than PID 1's: a test's or a demo's
// own, never the machine's) and the config's `tun.enable` is true, it creates a real TUN device before its
// readiness line: `tun.device` (default "Meta"), 198.18.0.1/30, up, MTU 9000. On it, the core's DNS address
// 198.18.0.2:53 answers A queries with fake-ip addresses from `dns.fake-ip-range` (default 198.18.0.1/16),
// one per name for the process's life, AAAA and other types with an empty answer (see tun_dns.hpp); nothing
// else is routed. A device it cannot make gives the core's "Start TUN listening error: ..." line instead of
// the readiness line, and it runs on, as the core does. Anywhere else it only prints the readiness line.
//
// When the configuration names `external-controller: 127.0.0.1:PORT`, it serves the core's REST controller
// there (loopback only; any other address is refused with the core's error line): see controller.hpp and
// model.hpp. Without `secret` the controller checks nothing, as the core.
//
// Command line: exactly `-d DIR -f FILE`, in that order. Anything else is a usage error (stderr, exit 2).
// DIR is only read, but for `home-files`: relative `path`s of proxy providers are taken from it. FILE is read
// as YAML (a JSON object text is YAML too).
//
// Log lines go to stdout, one write(2) per line, shaped like the core's:
//   time="2026-01-22T11:22:34.952767753+08:00" level=info msg="Start initial configuration in progress"
// (local time, RFC 3339 with trimmed nanoseconds, "Z" for UTC, as the core's Go logger prints it).
// An unreadable or unparsable FILE ends with level=fatal msg="Parse config error: <reason>" and exit 1.
//
// Behaviour comes from an optional top-level mapping, which the real core ignores as an unknown key:
//
//   vonelo-standin:
//     mode: ready            # default when the mapping or the key is absent
//     delay-ms: 0            # wait before the readiness, TUN error or exit line
//     exit-status: 1         # status of any exit the mode schedules (0..255)
//     crash-after-ms: 200    # exit with exit-status this long after the readiness or TUN error line
//     ignore-sigterm: false  # log SIGTERM and keep running, so only SIGKILL ends it
//     home-files: [cache.db, proxies/p1]  # written below DIR at the start with the core's own modes:
//                            # folders 0755, files 0666, both as the umask leaves them
//     # What the controller reports where the real core would measure (it never sends traffic anywhere):
//     delays: {香港-01: 120} # latency test result per proxy (ms; 0 = the test fails); others get a stable
//                            # number from their name. A test through a group uses its current choice's.
//     timeouts: [日本-02]    # proxies whose tests run into the caller's time-out
//     traffic: {up: 1024, down: 20480}  # bytes per second reported besides the connections' own
//     connections:           # appear after-ms after the start; counters grow by up/down every second
//       - {host: www.example.com, chains: [香港-01, 节点选择], rule: Match, up: 100, down: 2000, after-ms: 0}
//     logs:                  # logged in turn, one every log-interval-ms (printed as the log-level allows)
//       - {level: warning, message: "[TCP] dial failed"}
//     log-interval-ms: 1000
//     version: v1.19.2       # what /version reports
//   Connection keys: id, host, network, type, source-ip, source-port, destination-ip, destination-port,
//   process, process-path, chains, rule, rule-payload, upload, download, up, down, after-ms.
//
// Modes:
//   ready              after delay-ms the line "[TUN] Tun adapter listening at: ..."; then runs on
//   tun-error          after delay-ms the line "Start TUN listening error: ..."; then runs on, as the real
//                      core does after that error
//   exit-before-ready  after delay-ms an error line, then exit with exit-status
//   never-ready        no further lines; runs until signalled
//   crash-after-ready  the readiness line after delay-ms, then exit with exit-status after crash-after-ms
//                      (default 0)
//   invalid-utf8       at once a line holding the bytes 0xFF 0xFE, then after delay-ms the readiness line;
//                      then runs on. A reader that treats a non-UTF-8 log as empty never sees readiness and
//                      must end by the core's exit or by its own time-out.
// crash-after-ms also applies to ready, tun-error and invalid-utf8: with it they exit with exit-status that
// long after their readiness or error line. E.g. invalid-utf8 + crash-after-ms gives a core that looks ready
// to a byte reader and then dies, while a strict UTF-8 reader only sees the early exit.
//
// A malformed vonelo-standin mapping (unknown key or mode, wrong type, number out of range, crash-after-ms in
// a mode that never gets ready) is a configuration error like any other, so a mistyped test setup fails
// loudly instead of quietly running the default.
//
// SIGTERM and SIGINT log "received signal, exiting" and exit 0; under ignore-sigterm a SIGTERM is logged
// and ignored instead. Signals stay blocked and are taken with sigtimedwait, so no work runs in a handler.

#include "config.hpp"
#include "controller.hpp"
#include "log.hpp"
#include "model.hpp"
#include "tun_device.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace standin;

constexpr std::string_view kReadyLine =
    "[TUN] Tun adapter listening at: Meta([198.18.0.1/30],[]), mtu: 9000, "
    "auto route: true, auto redir: false, ip stack: Mixed";
// With a real device: its name, and no route taken over.
std::string readyLineFor(const std::string& device) {
    return "[TUN] Tun adapter listening at: " + device +
           "([198.18.0.1/30],[]), mtu: 9000, auto route: false, auto redir: false, ip stack: Mixed";
}
constexpr std::string_view kTunErrorLine =
    "Start TUN listening error: configure tun interface: operation not permitted";

// ----- Timeline and signals ------------------------------------------------------

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

timespec monotonicNow() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

long long nanosBetween(const timespec& from, const timespec& to) {
    return (static_cast<long long>(to.tv_sec) - from.tv_sec) * 1'000'000'000LL + (to.tv_nsec - from.tv_nsec);
}

void onSignal(int sig, const Behaviour& b) {
    if (sig == SIGTERM && b.ignoreSigterm) {
        log(Level::Warning, "received signal terminated, ignoring it");
        return;
    }
    log(Level::Info, "received signal, exiting");
    std::exit(0);
}

// Waits until `ms` milliseconds after `from` (forever when empty), serving stop signals meanwhile.
void waitFor(const timespec& from, std::optional<long long> ms, const Behaviour& b) {
    const sigset_t set = stopSignals();
    for (;;) {
        siginfo_t info{};
        int sig = 0;
        if (ms) {
            long long left = *ms * 1'000'000LL - nanosBetween(from, monotonicNow());
            if (left <= 0)
                return;
            timespec timeout{static_cast<time_t>(left / 1'000'000'000LL),
                             static_cast<long>(left % 1'000'000'000LL)};
            sig = ::sigtimedwait(&set, &info, &timeout);
        } else {
            sig = ::sigwaitinfo(&set, &info);
        }
        if (sig > 0)
            onSignal(sig, b);
        else if (errno != EAGAIN && errno != EINTR)
            fatal(std::string("waiting for signals: ") + std::strerror(errno));
    }
}

void waitThenExit(std::optional<long long> ms, const Behaviour& b) {
    if (ms) {
        waitFor(monotonicNow(), ms, b);
        log(Level::Error, "vonelo stand-in core exiting with status " + std::to_string(b.exitStatus));
        std::exit(b.exitStatus);
    }
    waitFor(monotonicNow(), std::nullopt, b);
}

// The readiness line, after the device is up where the stand-in may make one; or the core's TUN error line.
void announceReady(const Behaviour& b) {
    if (b.tun.enable) {
        if (auto why = whyNoTun()) {
            logFiltered(Level::Debug, "vonelo stand-in core: no TUN device (" + *why + ")");
        } else {
            auto device = startTun(b.tun);
            if (!device) {
                log(Level::Error, "Start TUN listening error: " + device.error());
                return;
            }
            log(Level::Info, readyLineFor(*device));
            return;
        }
    }
    log(Level::Info, kReadyLine);
}

// As the core stores its cache and downloaded providers: its own modes, narrowed by the umask only.
void writeHomeFiles(const std::string& home, const std::vector<std::string>& files) {
    for (const auto& relative : files) {
        const std::string path = home + "/" + relative;
        for (auto slash = path.find('/', home.size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            if (::mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST)
                fatal("can't make the folder of " + path + ": " + std::strerror(errno));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0)
            fatal("can't write " + path + ": " + std::strerror(errno));
        writeAll(fd, "vonelo stand-in core\n");
        ::close(fd);
    }
}

int usage(const char* argv0) {
    std::string name = argv0 && *argv0 ? argv0 : "vonelo-standin-core";
    writeAll(STDERR_FILENO, "usage: " + name + " -d DIR -f FILE\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // Blocked before anything else: a SIGTERM that arrives early is served by the wait loop, not lost.
    const sigset_t set = stopSignals();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    // A launcher may hand us ignored dispositions; the blocked signals must stay pending for sigtimedwait.
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);

    if (argc != 5 || std::string_view(argv[1]) != "-d" || std::string_view(argv[3]) != "-f" || !*argv[2] ||
        !*argv[4])
        return usage(argc > 0 ? argv[0] : nullptr);
    const std::string home = argv[2];
    const std::string file = argv[4];

    ::tzset();
    const timespec started = monotonicNow();

    Behaviour b;
    try {
        b = loadBehaviour(file);
    } catch (const ConfigError& e) {
        fatal("Parse config error: " + e.reason);
    } catch (const std::exception& e) {
        fatal("Parse config error: " + std::string(e.what()));
    }

    log(Level::Info, "Start initial configuration in progress");
    log(Level::Info, "vonelo stand-in core, mode " + b.modeName + ", home directory " + home);
    writeHomeFiles(home, b.homeFiles);
    // Started before the mode's timeline, as the core starts its controller first.
    if (b.controller) {
        // Lives as long as the process, like the controller's threads that use it; held in a static so
        // leak checkers see it reachable.
        static Model* model = new Model(b, home);
        serveController(*b.controller, *model, b.root);
        model->startTimeline();
    }

    switch (b.mode) {
    case Mode::Ready:
    case Mode::CrashAfterReady:
        waitFor(started, b.delayMs, b);
        announceReady(b);
        waitThenExit(b.crashAfterMs, b);
        break;
    case Mode::TunError:
        waitFor(started, b.delayMs, b);
        log(Level::Error, kTunErrorLine);
        waitThenExit(b.crashAfterMs, b);
        break;
    case Mode::ExitBeforeReady:
        waitFor(started, b.delayMs, b);
        waitThenExit(0, b);
        break;
    case Mode::NeverReady:
        waitFor(started, std::nullopt, b);
        break;
    case Mode::InvalidUtf8:
        // Raw bytes on purpose: the core's own logger would escape them, but a reader must cope with
        // whatever ends up in the file.
        logRaw("info", "\"DNS name \xFF\xFE is not valid UTF-8\"");
        waitFor(started, b.delayMs, b);
        announceReady(b);
        waitThenExit(b.crashAfterMs, b);
        break;
    }
    return 0;
}
