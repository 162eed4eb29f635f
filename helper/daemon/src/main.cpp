// us.moltenreed.Vonelo.Helper: the privileged helper daemon.

#include "vonelo/codesign/anchor.hpp"
#include "vonelo/helper/admission.hpp"
#include "vonelo/helper/core_runner.hpp"
#include "vonelo/helper/helper_service.hpp"
#include "vonelo/helper/listener.hpp"
#include "vonelo/platform/log.hpp"
#include "vonelo/protocol/wire.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr const char* kUsage = R"(usage: us.moltenreed.Vonelo.Helper [options]
  --socket PATH         listen here when not socket-activated (default /run/us.moltenreed.Vonelo.Helper.sock)
  --state-dir DIR       support directory (default /var/lib/VoneloVPN)
  --dns-backend NAME[:ARG]
                        where DNS is taken over: resolvconf[:PATH], memory:FILE (tests);
                        detected when not given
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

    auto preferences = vonelo::helper::makePreferences(options.dnsBackend);
    if (!preferences) {
        std::fprintf(stderr, "us.moltenreed.Vonelo.Helper: %s\n", preferences.error().c_str());
        return 2;
    }

    // The runner repairs an earlier run (stale core, DNS) before anything is served.
    vonelo::helper::CoreRunnerOptions runnerOptions;
    runnerOptions.supportDir = options.stateDir;
    runnerOptions.preferences = *preferences;
    auto runner = vonelo::helper::CoreRunner::create(runnerOptions);
    vonelo::helper::HelperService service(runner);
    vonelo::helper::Admission admission(vonelo::codesign::compiledAnchors(), options.operators);

    int sigfd = ::signalfd(-1, &term, SFD_CLOEXEC);
    if (sigfd < 0) {
        std::perror("signalfd");
        return 1;
    }

    int listenFd = -1;
    if (auto activated = vonelo::helper::activatedSocket()) {
        listenFd = *activated;
    } else {
        auto bound = vonelo::helper::bindSocket(options.socket);
        if (!bound) {
            vonelo::platform::log::write("VoneloHelper cannot listen: " + bound.error());
            return 1;
        }
        listenFd = *bound;
    }
    vonelo::helper::Listener listener(listenFd, service, admission);
    std::thread([&listener] { listener.run(); }).detach();

    for (;;) {
        signalfd_siginfo info{};
        ssize_t n = ::read(sigfd, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info) && info.ssi_signo == SIGTERM)
            break;
    }
    // Waits for a queued start or stop step, then stops the core and gives DNS back.
    runner->queue().sync([&] { runner->stop(); });
    // Connection threads may still be inside a readiness wait: leave without unwinding them.
    std::fflush(nullptr);
    ::_exit(0);
}
