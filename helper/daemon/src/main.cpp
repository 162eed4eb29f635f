// us.moltenreed.Vonelo.Helper: the privileged helper daemon.

#include "vonelo/codesign/anchor.hpp"
#include "vonelo/helper/admission.hpp"
#include "vonelo/helper/core_runner.hpp"
#include "vonelo/helper/helper_service.hpp"
#include "vonelo/helper/listener.hpp"
#include "vonelo/platform/log.hpp"
#include "vonelo/platform/unique_fd.hpp"
#include "vonelo/protocol/wire.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr const char* kUsage = R"(usage: us.moltenreed.Vonelo.Helper [options]
  --socket PATH         listen here when not socket-activated (default /run/us.moltenreed.Vonelo.Helper.sock)
  --state-dir DIR       support directory (default /var/lib/VoneloVPN)
  --dns-backend NAME[:ARG]
                        where DNS is taken over: auto (the default: detected), resolved,
                        networkmanager, resolvconf[:PATH]
  --operators FILE      uids allowed besides root (default /etc/VoneloVPN/operators; must be
                        owned by root and writable by nobody else)
  --foreground          also log to stderr
  --help
)";

struct Options {
    std::string socket = std::string(vonelo::protocol::kSocketPath);
    std::string stateDir = std::string(vonelo::helper::kDefaultSupportDir);
    std::string dnsBackend;
    std::string operators = std::string(vonelo::helper::kDefaultOperatorsFile);
    bool foreground = false;
};

int usage(const std::string& why) {
    std::fprintf(stderr, "us.moltenreed.Vonelo.Helper: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// One helper per state directory: a second one (a manual start beside the
// socket-activated one, say) must not run the start-up repair, which would kill the
// first one's core and take its DNS back. The lock is on the directory itself, so it
// also holds where the directory is read-only; it lasts as long as the process.
std::expected<vonelo::platform::UniqueFd, std::string> lockStateDirectory(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec)
            return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
        ::chmod(dir.c_str(), 0755);
    }
    vonelo::platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return std::unexpected("cannot open " + dir.string() + ": " + std::strerror(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return std::unexpected("another helper is running on " + dir.string());
        return std::unexpected("cannot lock " + dir.string() + ": " + std::strerror(errno));
    }
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    // SIGTERM is taken from a signalfd on the main thread; block it before any thread
    // exists so none of them takes the default action.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Options options;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size())
                return false;
            out = args[++i];
            return true;
        };
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--foreground") {
            options.foreground = true;
        } else if (a == "--socket") {
            if (!value(options.socket))
                return usage("--socket needs a path");
        } else if (a == "--state-dir") {
            if (!value(options.stateDir))
                return usage("--state-dir needs a directory");
            // The runner starts the core in another working directory with paths
            // below this one: a relative one would name other files there.
            std::error_code ec;
            auto absolute = std::filesystem::absolute(options.stateDir, ec);
            if (ec || options.stateDir.empty())
                return usage("--state-dir needs a directory");
            options.stateDir = absolute.lexically_normal().string();
        } else if (a == "--dns-backend") {
            if (!value(options.dnsBackend))
                return usage("--dns-backend needs a name");
        } else if (a == "--operators") {
            if (!value(options.operators))
                return usage("--operators needs a file");
        } else {
            return usage("unknown argument " + a);
        }
    }

    ::openlog("us.moltenreed.Vonelo.Helper", LOG_PID, LOG_DAEMON);
    vonelo::platform::log::setForeground(options.foreground);

    auto lock = lockStateDirectory(options.stateDir);
    if (!lock) {
        vonelo::platform::log::write("VoneloHelper not started: " + lock.error());
        return 1;
    }

    std::string dnsBackend = options.dnsBackend;
    if (dnsBackend.empty() || dnsBackend == "auto")
        dnsBackend = vonelo::helper::detectDNSBackend();
    auto preferences = vonelo::helper::makePreferences(dnsBackend);
    if (!preferences) {
        std::fprintf(stderr, "us.moltenreed.Vonelo.Helper: %s\n", preferences.error().c_str());
        return 2;
    }
    if (dnsBackend == "resolved")
        dnsBackend = "systemd-resolved";
    else if (dnsBackend == "networkmanager")
        dnsBackend = "NetworkManager";
    vonelo::platform::log::write("VoneloHelper DNS backend: " + dnsBackend);

    // The runner repairs an earlier run (stale core, DNS) before anything is served.
    vonelo::helper::CoreRunnerOptions runnerOptions;
    runnerOptions.supportDir = options.stateDir;
    runnerOptions.preferences = *preferences;
    auto runner = vonelo::helper::CoreRunner::create(runnerOptions);
    vonelo::helper::HelperService service(runner);
    vonelo::helper::Admission admission(vonelo::codesign::compiledAnchors(), options.operators);

    vonelo::platform::UniqueFd sigfd(::signalfd(-1, &term, SFD_CLOEXEC));
    if (!sigfd) {
        std::perror("signalfd");
        return 1;
    }

    vonelo::platform::UniqueFd listenFd;
    if (auto activated = vonelo::helper::activatedSocket()) {
        listenFd = std::move(*activated);
    } else {
        auto bound = vonelo::helper::bindSocket(options.socket);
        if (!bound) {
            vonelo::platform::log::write("VoneloHelper cannot listen: " + bound.error());
            return 1;
        }
        listenFd = std::move(*bound);
    }
    // Without per-message credentials every request would be refused: better no
    // helper at all, with a reason, than one that silently drops everyone.
    auto mode = vonelo::helper::enableCredentialPassing(listenFd.get());
    if (!mode) {
        vonelo::platform::log::write("VoneloHelper cannot listen: " + mode.error());
        return 1;
    }
    vonelo::platform::log::write(vonelo::helper::describe(*mode));
    vonelo::helper::Listener listener(listenFd.get(), *mode, service, admission);
    listener.start();

    for (;;) {
        signalfd_siginfo info{};
        ssize_t n = ::read(sigfd.get(), &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info) && info.ssi_signo == SIGTERM)
            break;
    }
    // First nothing new, then the core: a start let in after the stop would leave a
    // core running with nobody to stop it.
    listener.stop();
    // Waits for a queued start or stop step, then stops the core, gives DNS back and
    // refuses any start step still queued. A start still waiting for readiness ends
    // soon after, its core gone.
    runner->queue().sync([&] { runner->shutDown(); });
    // The last requests being handled end, then everything unwinds in order.
    listener.join();
    return 0;
}
