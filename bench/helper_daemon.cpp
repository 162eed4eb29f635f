/*
 * Launches a child process through posix_spawn, polls until its socket accepts or the child ends,
 * shuts it down, and reads memory figures from /proc. The state that ties the daemon's methods
 * together is pid_: it is positive while a child exists that has not been reaped, and -1 after a
 * failed spawn or once waitpid has collected it. That keeps later calls and the destructor from
 * signalling a process id the kernel may have given to another process.
 */
#include "helper_daemon.hpp"

#include "vonelo/protocol/transport.hpp"

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace vonelo::bench {

// Returns -1 when the spawn fails; otherwise the caller must reap the child. The pointers in raw
// borrow from argv, which must hold at least the program's path.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Must follow the open of descriptor 1: stderr then shares its file description, so both
    // streams append to one log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> raw;
    for (const auto& a : argv)
        raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

HelperDaemon::HelperDaemon(const std::filesystem::path& executable, const std::filesystem::path& dir)
    : socket_((dir / "helper.sock").string()) {
    // The DNS the helper takes over: a file of the run's own, never the machine's.
    std::ofstream(dir / "resolv.conf") << "nameserver 192.0.2.53\n";
    // The temporary stream above closes at the end of its statement, so resolv.conf is complete
    // before the helper starts.
    pid_ = spawn({executable.string(), "--socket", socket_, "--state-dir", (dir / "state").string(),
                  "--dns-backend", "resolvconf:" + (dir / "resolv.conf").string(), "--operators",
                  (dir / "operators").string(), "--foreground"},
                 dir / "helper.log");
}

HelperDaemon::~HelperDaemon() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool HelperDaemon::waitReady(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        // A connection closed without a request is dropped by the helper unanswered.
        if (protocol::connectTo(socket_))
            return true;
        // Notices a helper that died during startup, so the wait ends at once instead of running
        // to the limit.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::optional<int> HelperDaemon::stop(std::chrono::milliseconds limit) {
    if (pid_ <= 0 || ::kill(pid_, SIGTERM) != 0)
        return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (!WIFEXITED(status))
                return std::nullopt;
            return WEXITSTATUS(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On a timeout pid_ stays set, which leaves the kill to the destructor.
    return std::nullopt;
}

double procMegabytes(pid_t pid, std::string_view file, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + std::string(file));
    // The colon makes the match exact: "Pss" finds "Pss:" but not "Pss_Anon:". A value of 3072 kB
    // comes back as 3.0.
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(prefix)) {
            std::istringstream fields(line.substr(prefix.size()));
            double kilobytes = -1;
            fields >> kilobytes;
            return kilobytes / 1024.0;
        }
    }
    return -1;
}

double statusMegabytes(pid_t pid, std::string_view field) {
    return procMegabytes(pid, "status", field);
}

} // namespace vonelo::bench
