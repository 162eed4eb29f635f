// vonelo-standin-core: a stand-in for the mihomo proxy core, used by tests and the demo run.
//
// It honours the contract the helper relies on and nothing more: it takes the core's command line, reads the
// configuration file, logs to stdout in the core's shape and stops on SIGTERM. It opens no socket but the
// controller's listener on loopback, resolves no name, creates no interface and changes no route; it only
// prints the lines a core prints and lives as long as a core would.
//
// When the configuration names `external-controller: 127.0.0.1:PORT`, it listens there (loopback only) and
// closes every connection: enough for the app to find root holding the controller's port.
//
// Command line: exactly `-d DIR -f FILE`, in that order. Anything else is a usage error (stderr, exit 2).
// DIR is accepted and left alone; FILE is read as YAML (a JSON object text is YAML too).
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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

namespace {

constexpr std::string_view kReadyLine =
    "[TUN] Tun adapter listening at: Meta([198.18.0.1/30],[]), mtu: 9000, "
    "auto route: true, auto redir: false, ip stack: Mixed";
constexpr std::string_view kTunErrorLine =
    "Start TUN listening error: configure tun interface: operation not permitted";
constexpr long long kMaxMillis = 24LL * 3600 * 1000;

// ----- Log lines -----------------------------------------------------------------

// Local time as Go's RFC3339Nano prints it: fraction without trailing zeros, "Z" for a zero offset.
std::string timestamp() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out(text, n);
    if (now.tv_nsec != 0) {
        char frac[32];
        std::snprintf(frac, sizeof frac, "%09ld", static_cast<long>(now.tv_nsec));
        std::string digits = frac;
        digits.erase(digits.find_last_not_of('0') + 1);
        out += '.';
        out += digits;
    }
    long offset = local.tm_gmtoff;
    if (offset == 0) {
        out += 'Z';
    } else {
        char sign = offset < 0 ? '-' : '+';
        offset = offset < 0 ? -offset : offset;
        char zone[32];
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, offset % 3600 / 60);
        out += zone;
    }
    return out;
}

// Quotes a message the way the core's logger does (Go's %q for printable ASCII and control bytes).
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // nobody is reading the log any more; carry on like the core would
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One write per line, so a reader polling the log never sees half a line from us.
void logRaw(std::string_view level, std::string_view quotedMessage) {
    std::string line = "time=\"" + timestamp() + "\" level=";
    line += level;
    line += " msg=";
    line += quotedMessage;
    line += '\n';
    writeAll(STDOUT_FILENO, line);
}

void log(std::string_view level, std::string_view message) {
    logRaw(level, quoted(message));
}

[[noreturn]] void fatal(std::string_view message) {
    log("fatal", message);
    std::exit(1);
}

// ----- Configuration -------------------------------------------------------------

enum class Mode { Ready, TunError, ExitBeforeReady, NeverReady, CrashAfterReady, InvalidUtf8 };

struct Behaviour {
    Mode mode = Mode::Ready;
    std::string modeName = "ready";
    long long delayMs = 0;
    int exitStatus = 1;
    std::optional<long long> crashAfterMs;
    bool ignoreSigterm = false;
    // The config's external-controller, when it names one.
    std::optional<std::string> controller;
};

struct ConfigError {
    std::string reason;
};

long long millis(const YAML::Node& node, const std::string& key) {
    long long value = 0;
    try {
        value = node.as<long long>();
    } catch (const YAML::Exception&) {
        throw ConfigError{"vonelo-standin." + key + " must be an integer number of milliseconds"};
    }
    if (value < 0 || value > kMaxMillis)
        throw ConfigError{"vonelo-standin." + key + " is out of range (0.." + std::to_string(kMaxMillis) +
                          ")"};
    return value;
}

Behaviour behaviourOf(const YAML::Node& root) {
    Behaviour b;
    if (root.IsNull())
        return b;
    if (!root.IsMap())
        throw ConfigError{"the configuration is not a mapping"};
    YAML::Node section = root["vonelo-standin"];
    if (!section || section.IsNull())
        return b;
    if (!section.IsMap())
        throw ConfigError{"vonelo-standin is not a mapping"};

    static const std::set<std::string> known = {"mode", "delay-ms", "exit-status", "crash-after-ms",
                                                "ignore-sigterm"};
    for (const auto& entry : section) {
        std::string key = entry.first.as<std::string>();
        if (!known.contains(key))
            throw ConfigError{"unknown key vonelo-standin." + key};
    }

    if (YAML::Node mode = section["mode"]) {
        static const std::vector<std::pair<std::string, Mode>> modes = {
            {"ready", Mode::Ready},
            {"tun-error", Mode::TunError},
            {"exit-before-ready", Mode::ExitBeforeReady},
            {"never-ready", Mode::NeverReady},
            {"crash-after-ready", Mode::CrashAfterReady},
            {"invalid-utf8", Mode::InvalidUtf8},
        };
        std::string name = mode.IsScalar() ? mode.Scalar() : std::string();
        auto it = std::find_if(modes.begin(), modes.end(), [&](const auto& m) { return m.first == name; });
        if (it == modes.end())
            throw ConfigError{"unknown vonelo-standin.mode '" + name + "'"};
        b.mode = it->second;
        b.modeName = name;
    }
    if (YAML::Node n = section["delay-ms"])
        b.delayMs = millis(n, "delay-ms");
    if (YAML::Node n = section["crash-after-ms"]) {
        if (b.mode == Mode::ExitBeforeReady || b.mode == Mode::NeverReady)
            throw ConfigError{"vonelo-standin.crash-after-ms does not apply to mode " + b.modeName};
        b.crashAfterMs = millis(n, "crash-after-ms");
    }
    if (b.mode == Mode::CrashAfterReady && !b.crashAfterMs)
        b.crashAfterMs = 0;
    if (YAML::Node n = section["exit-status"]) {
        int status = -1;
        try {
            status = n.as<int>();
        } catch (const YAML::Exception&) {
        }
        if (status < 0 || status > 255)
            throw ConfigError{"vonelo-standin.exit-status must be an integer from 0 to 255"};
        b.exitStatus = status;
    }
    if (YAML::Node n = section["ignore-sigterm"]) {
        try {
            b.ignoreSigterm = n.as<bool>();
        } catch (const YAML::Exception&) {
            throw ConfigError{"vonelo-standin.ignore-sigterm must be true or false"};
        }
    }
    return b;
}

Behaviour loadBehaviour(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw ConfigError{"open " + file + ": " + std::strerror(errno)};
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            throw ConfigError{"read " + file + ": " + std::strerror(err)};
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        throw ConfigError{e.what()};
    }
    Behaviour b = behaviourOf(root);
    if (root.IsMap() && root["external-controller"] && root["external-controller"].IsScalar())
        b.controller = root["external-controller"].as<std::string>();
    return b;
}

// ----- Controller ----------------------------------------------------------------

// Takes the controller's address the way the core does, so the app finds root
// listening there; every connection is closed at once (no API is served). Only a
// 127.0.0.1 address is ever bound: the stand-in never listens beyond this machine.
void serveController(const std::string& address) {
    const std::string prefix = "127.0.0.1:";
    int port = 0;
    if (address.starts_with(prefix) && address.size() > prefix.size() &&
        address.size() <= prefix.size() + 5 &&
        std::all_of(address.begin() + static_cast<long>(prefix.size()), address.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
        port = std::stoi(address.substr(prefix.size()));
    if (port <= 0 || port > 65535) {
        log("error",
            "External controller listen error: the stand-in listens only on 127.0.0.1:PORT, not " + address);
        return;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd, 16) != 0) {
        // The core only logs a controller it cannot start, and runs on.
        log("error", "External controller listen error: listen tcp " + address + ": " + std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return;
    }
    log("info", "RESTful API listening at: " + address);
    std::thread([fd] {
        for (;;) {
            int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                ::close(client);
            else if (errno != EINTR && errno != ECONNABORTED)
                return;
        }
    }).detach();
}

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
        log("warning", "received signal terminated, ignoring it");
        return;
    }
    log("info", "received signal, exiting");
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
        log("error", "vonelo stand-in core exiting with status " + std::to_string(b.exitStatus));
        std::exit(b.exitStatus);
    }
    waitFor(monotonicNow(), std::nullopt, b);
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

    log("info", "Start initial configuration in progress");
    log("info", "vonelo stand-in core, mode " + b.modeName + ", home directory " + home);
    // Started before the mode's timeline, as the core starts its controller first.
    if (b.controller)
        serveController(*b.controller);

    switch (b.mode) {
    case Mode::Ready:
    case Mode::CrashAfterReady:
        waitFor(started, b.delayMs, b);
        log("info", kReadyLine);
        waitThenExit(b.crashAfterMs, b);
        break;
    case Mode::TunError:
        waitFor(started, b.delayMs, b);
        log("error", kTunErrorLine);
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
        log("info", kReadyLine);
        waitThenExit(b.crashAfterMs, b);
        break;
    }
    return 0;
}
