/*
 * Gives a test binary its own small machine inside the namespaces its main() entered: fresh /run
 * and /sys, a replaceable resolv.conf, dummy links, and real daemons run as children. The
 * constructor mounts everything, the start functions write a configuration, fork the daemon
 * through launch() and poll in waitReady() until it answers, and the destructor undoes it all in
 * reverse. The bus must be started before resolved or NetworkManager, because their readiness is
 * asked over it. The DNS and getent functions at the end are how a start function or a test sees
 * what a resolver really answers.
 */
#include "netns_sandbox.hpp"

#include "processes.hpp"
#include "run.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

// POSIX leaves the declaration of environ to the program. launch() copies it to build each
// daemon's environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vonelo::testing {

namespace detail {
namespace {
// Set by main() once the mounts are private and before it forks, so the child that runs the tests
// inherits it. The constructor refuses to mount without it, and the destructor kills no stray
// processes without it.
bool privateNamespaces = false;
}
void markPrivateNamespaces() {
    privateNamespaces = true;
}
} // namespace detail

bool inPrivateNamespaces() {
    return detail::privateNamespaces;
}

namespace detail {
// Every process in this network namespace but the spared ones gets SIGKILL, until none is left.
// A daemon that switches to its own user (resolved does) loses PR_SET_PDEATHSIG, and daemons start
// helpers of their own (NetworkManager's dnsmasq): neither would end with the test otherwise.
void killOtherProcessesInNamespace(const std::set<pid_t>& spared) {
    // The link reads like "net:[4026531840]", and two processes share a network namespace exactly
    // when their links are equal. Without our own link there is nothing to compare with, so
    // nothing is killed.
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/ns/net", ec);
    if (ec)
        return;
    // Each round scans /proc afresh, because a process may have forked just before its SIGKILL
    // took effect. Fifty rounds with 20 ms between them bound the wait to about a second plus the
    // scans; after that it gives up silently.
    for (int round = 0; round < 50; ++round) {
        bool found = false;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            // Only all-digit names are processes; entries such as "self" or "meminfo" are passed
            // over, which also keeps std::stol from throwing on them.
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            pid_t pid = static_cast<pid_t>(std::stol(name));
            std::error_code gone;
            // A process can end between the listing and this read. The read then yields an empty
            // path and sets `gone`, and the entry is skipped instead of counting as still running.
            if (spared.contains(pid) || fs::read_symlink(entry.path() / "ns/net", gone) != self || gone)
                continue;
            found = true;
            ::kill(pid, SIGKILL);
        }
        if (!found)
            return;
        // Reap those that are our children; the others are reaped by init.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(20ms);
    }
}
} // namespace detail

namespace {

constexpr const char* kBusSocket = "/run/dbus/system_bus_socket";
constexpr auto kReadyLimit = 20s;

// Reads errno, so it has to be called straight after the failing call, before another library call
// can overwrite it.
std::string errnoText(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// A file that is missing or cannot be read gives an empty string, not an error.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool writeAll(const fs::path& path, std::string_view content, mode_t mode = 0644) {
    // Truncating and rewriting keeps the same inode, which is what lets new content show through a
    // bind mount of this file; replacing it by rename would leave the mount on the old one. The
    // fchmod below is needed because open() cuts the mode by the umask and ignores it for a file
    // that already exists.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    ::fchmod(fd, mode);
    // A short write counts as a failure. The descriptor is closed whatever the write did, since
    // close() stands first in the return expression.
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return ::close(fd) == 0 && ok;
}

// The end of a daemon's log, for an error message.
std::string logTail(const fs::path& log) {
    std::string text = readAll(log);
    // Counted in bytes: a log of 7000 bytes loses its first 1000 and is marked with a leading
    // ellipsis.
    constexpr std::size_t keep = 6000;
    if (text.size() > keep)
        text = "…" + text.substr(text.size() - keep);
    return text;
}

std::optional<fs::path> firstExecutable(std::initializer_list<fs::path> candidates) {
    for (const auto& path : candidates)
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    return std::nullopt;
}

// A user name that /etc/passwd and /etc/group of the sandbox must know.
bool hasEntry(const std::string& file, const std::string& name) {
    std::istringstream in(file);
    std::string line;
    // The colon makes this a match of the whole name: "systemd-resolve" does not match a line that
    // starts with "systemd-resolved:".
    while (std::getline(in, line))
        if (line.starts_with(name + ":"))
            return true;
    return false;
}

// The first id from 999 down that neither file uses.
unsigned freeSystemId(const std::string& passwd, const std::string& group) {
    // One number is going to serve as both user and group id, so the ids of both files go into one
    // set.
    std::set<unsigned> used;
    for (const std::string* file : {&passwd, &group}) {
        std::istringstream in(*file);
        std::string line;
        while (std::getline(in, line)) {
            auto first = line.find(':');
            // The id is the third field in both formats. In "daemon:x:1:1:..." the second colon is
            // followed by "1", and strtoul stops at the next colon. Lines with fewer than two
            // colons hold no id and are skipped.
            auto second = first == std::string::npos ? first : line.find(':', first + 1);
            if (second == std::string::npos)
                continue;
            used.insert(static_cast<unsigned>(std::strtoul(line.c_str() + second + 1, nullptr, 10)));
        }
    }
    // With 999 and 998 taken, the result is 997.
    unsigned id = 999;
    while (used.contains(id))
        --id;
    return id;
}

// Opens a new connection on each call, which the caller must release with
// sd_bus_flush_close_unref(). A bus that is not up yet gives nullptr, so the readiness checks can
// simply try again. The address comes from DBUS_SYSTEM_BUS_ADDRESS, which main() points at the
// sandbox's socket.
sd_bus* openBus() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return nullptr;
    return bus;
}

} // namespace

std::optional<fs::path> daemonExecutable(Daemon daemon) {
    switch (daemon) {
    case Daemon::systemBus:
        return firstExecutable({"/usr/bin/dbus-daemon"});
    case Daemon::resolved:
        // Order decides: a copy below kResolvedRoot wins over an installed one, and both roots are
        // tried with the /lib and the /usr/lib layout.
        return firstExecutable({kResolvedRoot / "lib/systemd/systemd-resolved",
                                kResolvedRoot / "usr/lib/systemd/systemd-resolved",
                                "/lib/systemd/systemd-resolved", "/usr/lib/systemd/systemd-resolved"});
    case Daemon::networkManager:
        return firstExecutable({"/usr/sbin/NetworkManager"});
    case Daemon::dnsmasq:
        return firstExecutable({"/usr/sbin/dnsmasq"});
    }
    return std::nullopt;
}

// An empty result means the daemon can be started. The start functions dereference the result
// unchecked, which holds because they ask only after daemonExecutable() has found nothing.
std::optional<std::string> missingDaemon(Daemon daemon) {
    if (daemonExecutable(daemon))
        return std::nullopt;
    switch (daemon) {
    case Daemon::systemBus:
        return "dbus-daemon is not installed (package dbus-daemon; scripts/install-deps.sh)";
    case Daemon::resolved:
        return "systemd-resolved is not there (scripts/install-deps.sh extracts it into " +
               kResolvedRoot.string() + ")";
    case Daemon::networkManager:
        return "NetworkManager is not installed (package network-manager; scripts/install-deps.sh)";
    case Daemon::dnsmasq:
        return "dnsmasq is not installed (package dnsmasq-base; scripts/install-deps.sh)";
    }
    return "unknown daemon";
}

// ---- SandboxProcess

SandboxProcess::SandboxProcess(std::string name, pid_t pid, fs::path log)
    : name_(std::move(name)), pid_(pid), log_(std::move(log)) {}

// Destroying the object ends the process, so erasing an entry from processes_ is all it takes to
// stop a daemon; launch() and stop(Daemon) rely on that.
SandboxProcess::~SandboxProcess() {
    stop();
}

std::string SandboxProcess::log() const {
    return readAll(log_);
}

// Also reaps the child when it has ended. From then on reaped_ keeps the pid from being signalled
// or waited for again, as the kernel may have given it to another process. ECHILD means that
// somebody else collected it, as the waitpid(-1) in killOtherProcessesInNamespace() can.
bool SandboxProcess::isRunning() {
    if (reaped_)
        return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped_ = true;
        return false;
    }
    return true;
}

// True when this call ended the process, false when it was already gone, so a test can tell a
// daemon that crashed earlier from one it stopped. Polling isRunning() reaps the child during the
// grace period; only a process that outlasts it gets SIGKILL.
bool SandboxProcess::stop(std::chrono::milliseconds grace) {
    if (!isRunning())
        return false;
    ::kill(pid_, SIGTERM);
    if (!eventually([&] { return !isRunning(); }, grace))
        kill();
    return true;
}

// Blocks until the child is reaped, which SIGKILL makes certain to come because it cannot be
// caught or ignored. Inside this class a plain kill() means this method, so the system call needs
// its leading "::".
void SandboxProcess::kill() {
    if (reaped_)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

// ---- NetnsSandbox

NetnsSandbox::NetnsSandbox() {
    // Outside the private namespaces the mounts below would land on the machine's own /run and
    // /etc, so nothing is touched and ok_ stays false, which makes launch() refuse.
    if (!inPrivateNamespaces()) {
        ADD_FAILURE() << "the sandbox needs the private namespaces its main() makes: register the test with "
                         "vonelo_add_netns_test";
        return;
    }
    // A failure halfway leaves the mounts made so far in mounts_, and the destructor takes exactly
    // those down again.
    auto made = mountAll();
    if (!made) {
        ADD_FAILURE() << "sandbox: " << made.error();
        return;
    }
    ok_ = true;
}

NetnsSandbox::~NetnsSandbox() {
    // Clients first, the bus last.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it)
        it->second->stop();
    processes_.clear();
    // The parent is spared as well: it is the process in main() that waits for the tests, and it
    // lives in the same network namespace. Killing it would lose the exit status of the run.
    if (inPrivateNamespaces())
        detail::killOtherProcessesInNamespace({::getpid(), ::getppid()});
    // Links and mounts go in reverse order of creation, so a later mount is gone before one it may
    // lie on. MNT_DETACH takes a mount away even while something still has files open there.
    for (auto it = links_.rbegin(); it != links_.rend(); ++it)
        (void)ip({"link", "del", *it});
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
        ::umount2(it->c_str(), MNT_DETACH);
    // Last, because the files bound over /etc lie in this directory. It is empty when mkdtemp
    // failed, and then there is nothing to remove.
    if (!dir_.empty()) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
}

std::expected<void, std::string> NetnsSandbox::mountAll() {
    // mkdtemp writes the chosen name over the X's in place, hence a string of our own instead of a
    // constant.
    std::string pattern = (fs::temp_directory_path() / "vonelo-netns-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return std::unexpected(errnoText("mkdtemp"));
    dir_ = pattern;

    auto lo = ip({"link", "set", "lo", "up"});
    if (!lo)
        return std::unexpected(lo.error());

    // Where /etc/resolv.conf leads when it is a link (into /run on a machine whose resolv.conf
    // belongs to systemd-resolved): that file must exist in the fresh /run to be bound over.
    std::optional<fs::path> resolvTarget;
    if (fs::is_symlink("/etc/resolv.conf")) {
        fs::path target = fs::read_symlink("/etc/resolv.conf");
        // A relative link counts from /etc: "../run/systemd/resolve/stub-resolv.conf" becomes
        // "/etc/../run/systemd/resolve/stub-resolv.conf" and then
        // "/run/systemd/resolve/stub-resolv.conf".
        resolvTarget = (target.is_absolute() ? target : fs::path("/etc") / target).lexically_normal();
    }

    // Hides the host's sockets and runtime files, its system bus among them, and gives the daemons
    // an empty /run to write to. Each mount is recorded only once it has succeeded, so the
    // destructor never unmounts something that was not put there.
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return std::unexpected(errnoText("mount tmpfs on /run"));
    mounts_.push_back("/run");
    // The read-only sysfs of this namespace: its links, and NetworkManager manages devices without udev.
    if (::mount("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return std::unexpected(errnoText("mount sysfs on /sys"));
    mounts_.push_back("/sys");

    resolvConf_ = dir_ / "resolv.conf";
    writeResolvConf("nameserver 127.0.0.1\n");
    if (resolvTarget) {
        std::error_code ignored;
        fs::create_directories(resolvTarget->parent_path(), ignored);
        // Created only when absent: a target outside /run may be a real file of the machine, and
        // writing to it would empty it.
        if (!fs::exists(*resolvTarget))
            writeAll(*resolvTarget, "");
    }
    if (::mount(resolvConf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return std::unexpected(errnoText("bind resolv.conf"));
    mounts_.push_back("/etc/resolv.conf");

    // systemd-resolved switches to its own user, which only its package creates.
    std::string passwd = readAll("/etc/passwd");
    std::string group = readAll("/etc/group");
    // The two files are checked separately, so one that already knows the name is left without a
    // second line for it. With id 997 the added lines begin "systemd-resolve:x:997:997:" in passwd
    // and "systemd-resolve:x:997:" in group.
    if (!hasEntry(passwd, "systemd-resolve") || !hasEntry(group, "systemd-resolve")) {
        unsigned id = freeSystemId(passwd, group);
        if (!hasEntry(passwd, "systemd-resolve"))
            passwd += "systemd-resolve:x:" + std::to_string(id) + ":" + std::to_string(id) +
                      ":systemd Resolver:/:/usr/sbin/nologin\n";
        if (!hasEntry(group, "systemd-resolve"))
            group += "systemd-resolve:x:" + std::to_string(id) + ":\n";
        // Changed copies are bound over the real files, so the entry exists only in this mount
        // namespace and the files on disk stay as they were.
        for (auto [name, content] : {std::pair{"passwd", &passwd}, std::pair{"group", &group}}) {
            fs::path copy = dir_ / name;
            fs::path target = fs::path("/etc") / name;
            if (!writeAll(copy, *content))
                return std::unexpected(errnoText("write " + copy.string()));
            if (::mount(copy.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return std::unexpected(errnoText("bind " + target.string()));
            mounts_.push_back(target);
        }
    }
    return {};
}

void NetnsSandbox::writeResolvConf(std::string_view content) const {
    // In place: the file is a mount point.
    if (!writeAll(resolvConf_, content))
        ADD_FAILURE() << errnoText("write " + resolvConf_.string());
}

std::expected<SandboxProcess*, std::string> NetnsSandbox::launch(Daemon daemon, std::string name,
                                                                 const std::vector<std::string>& argv) {
    if (!ok_)
        return std::unexpected(std::string("the sandbox is not set up"));
    // Stops an earlier instance first and waits for it, so that old and new never compete for the
    // same bus name or port. Pointers returned for that instance are invalid from here on.
    processes_.erase(daemon);
    fs::path log = dir_ / (name + ".log");
    // O_APPEND keeps the output of earlier instances with the same name in the log after a
    // restart. Both descriptors are close-on-exec; dup2 in the child makes copies without that
    // flag, so the daemon gets just its standard streams from here.
    int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (logFd < 0 || nullFd < 0)
        return std::unexpected(errnoText("open " + log.string()));

    // All of this is built before the fork, because the child may not allocate memory. The
    // pointers refer into argv, which has to stay unchanged until execve; execve does not write
    // through them, so the const_cast does no harm.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        envStrings.emplace_back(*e);
    // Every systemd daemon reads this; the others ignore it.
    envStrings.emplace_back("SYSTEMD_LOG_LEVEL=debug");
    // Filled only after the last string has been added: growing envStrings would move the strings
    // and leave earlier pointers dangling.
    std::vector<char*> env;
    for (auto& e : envStrings)
        env.push_back(e.data());
    env.push_back(nullptr);

    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(logFd);
        ::close(nullFd);
        return std::unexpected(errnoText("fork"));
    }
    if (pid == 0) {
        // Only async-signal-safe calls here. The daemon dies with the test process, so a test that
        // crashes leaves nothing running.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died between fork and prctl, in which case the death signal would
        // never come. A changed parent pid shows that, and the child ends by itself.
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(nullFd, 0);
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        // A blocked-signal mask survives both fork and exec. Clearing it makes sure that the
        // SIGTERM from stop() is delivered.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(logFd);
    ::close(nullFd);
    auto process = std::make_unique<SandboxProcess>(name, pid, log);
    SandboxProcess* raw = process.get();
    // The map owns the process. The returned pointer is good until stop() or another launch() for
    // the same daemon, or the end of the sandbox.
    processes_[daemon] = std::move(process);
    return raw;
}

// Null when the daemon was never launched or has been stopped. One that ended by itself is still
// returned, so its log can be read.
SandboxProcess* NetnsSandbox::process(Daemon daemon) {
    auto it = processes_.find(daemon);
    return it == processes_.end() ? nullptr : it->second.get();
}

void NetnsSandbox::stop(Daemon daemon) {
    processes_.erase(daemon);
}

namespace {

// Waits until `ready` holds while the process runs; the error names the daemon and holds its log.
std::expected<void, std::string> waitReady(SandboxProcess& process, const std::function<bool()>& ready) {
    // A daemon that dies ends the wait at once instead of after the full limit. As the wait can
    // therefore succeed for either reason, `ready` is asked once more to tell them apart.
    bool isReady = eventually([&] { return ready() || !process.isRunning(); }, kReadyLimit) && ready();
    if (isReady)
        return {};
    std::string why = process.isRunning() ? " did not get ready" : " ended";
    return std::unexpected(process.name() + why + "; its log:\n" + logTail(process.logFile()));
}

} // namespace

std::expected<void, std::string> NetnsSandbox::startSystemBus() {
    auto executable = daemonExecutable(Daemon::systemBus);
    if (!executable)
        return std::unexpected(*missingDaemon(Daemon::systemBus));
    std::error_code ec;
    fs::create_directories("/run/dbus", ec);
    fs::path config = dir_ / "system-bus.conf";
    // Everything is allowed: the daemons on it check their callers themselves (root passes).
    writeAll(config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
)");
    // --nofork keeps the daemon in the forked child, so the pid held by SandboxProcess is the
    // daemon's own.
    auto process =
        launch(Daemon::systemBus, "dbus-daemon",
               {executable->string(), "--config-file=" + config.string(), "--nofork", "--nopidfile"});
    if (!process)
        return std::unexpected(process.error());
    // The socket file alone shows only that it was bound; asking the bus who owns its own name
    // proves that it answers calls.
    return waitReady(**process,
                     [] { return fs::exists(kBusSocket) && busNameHasOwner("org.freedesktop.DBus"); });
}

std::expected<void, std::string> NetnsSandbox::startResolved(const ResolvedOptions& options) {
    auto executable = daemonExecutable(Daemon::resolved);
    if (!executable)
        return std::unexpected(*missingDaemon(Daemon::resolved));
    std::error_code ec;
    // A drop-in below the sandbox's /run, so no configuration on disk changes. The settings leave
    // plain unicast DNS without built-in fallback servers, and the caller's extra lines follow
    // within the same [Resolve] section.
    fs::create_directories("/run/systemd/resolved.conf.d", ec);
    writeAll("/run/systemd/resolved.conf.d/vonelo-test.conf",
             "[Resolve]\nFallbackDNS=\nLLMNR=no\nMulticastDNS=no\nDNSSEC=no\nDNSOverTLS=no\n" +
                 options.extraResolveConfig + "\n");
    auto process = launch(Daemon::resolved, "systemd-resolved", {executable->string()});
    if (!process)
        return std::unexpected(process.error());
    return waitReady(**process, [] { return busNameHasOwner("org.freedesktop.resolve1"); });
}

std::expected<void, std::string> NetnsSandbox::startNetworkManager(const NetworkManagerOptions& options) {
    auto executable = daemonExecutable(Daemon::networkManager);
    if (!executable)
        return std::unexpected(*missingDaemon(Daemon::networkManager));
    fs::path etc = dir_ / "NetworkManager-etc";
    fs::path state = dir_ / "NetworkManager-lib";
    std::error_code ec;
    fs::create_directories(etc / "system-connections", ec);
    fs::create_directories(etc / "conf.d", ec);
    fs::create_directories(state, ec);
    ::chmod(state.c_str(), 0700);
    // no-auto-default=* stops NetworkManager from making wired connections of its own, so the
    // profiles present are those written below. auth-polkit=false is needed because no polkit runs
    // on this bus.
    writeAll(etc / "NetworkManager.conf",
             "[main]\nplugins=keyfile\nauth-polkit=false\nno-auto-default=*\n\n[logging]\nlevel=DEBUG\n\n" +
                 options.extraConfig + "\n");
    // NetworkManager ignores connection files that others can read, hence mode 0600.
    for (const auto& [file, content] : options.connections)
        if (!writeAll(etc / "system-connections" / file, content, 0600))
            return std::unexpected(errnoText("write connection " + file));
    for (auto [source, target] : {std::pair{etc, fs::path("/etc/NetworkManager")},
                                  std::pair{state, fs::path("/var/lib/NetworkManager")}}) {
        // After a restart the directories are still bound, and the files just written already show
        // through; a second bind would only stack another mount on top.
        if (std::find(mounts_.begin(), mounts_.end(), target) != mounts_.end())
            continue;
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::unexpected(errnoText("bind " + target.string()));
        mounts_.push_back(target);
    }
    auto process = launch(Daemon::networkManager, "NetworkManager", {executable->string(), "--debug"});
    if (!process)
        return std::unexpected(process.error());
    return waitReady(**process, [] {
        if (!busNameHasOwner("org.freedesktop.NetworkManager"))
            return false;
        sd_bus* bus = openBus();
        if (!bus)
            return false;
        // NetworkManager takes its bus name early and reports Startup as true while it is still
        // bringing devices and connections up. Starting from 1 keeps a failed read from looking
        // ready. It is an int because sd-bus stores a boolean as one.
        int startup = 1;
        int r = sd_bus_get_property_trivial(
            bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
            "org.freedesktop.NetworkManager", "Startup", nullptr, 'b', &startup);
        sd_bus_flush_close_unref(bus);
        return r >= 0 && !startup;
    });
}

std::expected<void, std::string> NetnsSandbox::startDnsmasq(const DnsmasqOptions& options) {
    auto executable = daemonExecutable(Daemon::dnsmasq);
    if (!executable)
        return std::unexpected(*missingDaemon(Daemon::dnsmasq));
    // The first record is also the readiness probe below, so without one there would be nothing to
    // wait for.
    if (options.records.empty())
        return std::unexpected(std::string("dnsmasq needs at least one record to answer"));
    // The host's configuration, hosts file and resolv.conf are all shut out, so answers come only
    // from the records. --bind-interfaces takes port 53 on the listen address alone, which leaves
    // other addresses to other servers. Staying root avoids the change of user that would drop the
    // parent-death signal, and the log goes to stderr, which launch() sends to the log file.
    std::vector<std::string> argv = {
        executable->string(),
        "--keep-in-foreground",
        "--conf-file=/dev/null",
        "--no-resolv",
        "--no-hosts",
        "--no-poll",
        "--bind-interfaces",
        "--listen-address=" + options.listenAddress,
        "--port=53",
        "--user=root",
        "--group=root",
        "--pid-file=",
        "--log-facility=-",
        "--log-queries",
        // No upstream: every other name is answered NXDOMAIN rather than refused.
        "--address=/#/",
    };
    for (const auto& [name, address] : options.records)
        argv.push_back("--host-record=" + name + "," + address);
    auto process = launch(Daemon::dnsmasq, "dnsmasq", argv);
    if (!process)
        return std::unexpected(process.error());
    const auto& [name, address] = *options.records.begin();
    // Only an IPv6 address contains a colon. The probe has to ask for the matching record type, or
    // a working server would return an empty list and never count as ready.
    bool ipv6 = address.find(':') != std::string::npos;
    std::string server = options.listenAddress;
    return waitReady(**process, [&] {
        auto answer = queryAddresses(server, name, ipv6, 200ms);
        return answer && !answer->empty();
    });
}

// ---- links

std::expected<std::string, std::string> NetnsSandbox::ip(const std::vector<std::string>& arguments) {
    static const fs::path ipTool =
        fs::exists("/usr/sbin/ip") ? fs::path("/usr/sbin/ip") : fs::path("/sbin/ip");
    std::vector<std::string> argv = {ipTool.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    RunResult result = run(argv);
    // The error repeats the whole command line before the tool's own output, so a failure deep in
    // a test names the step that caused it.
    if (result.exitCode != 0) {
        std::string command = "ip";
        for (const auto& a : arguments)
            command += " " + a;
        return std::unexpected(command + ": " + result.err + result.out);
    }
    return result.out;
}

std::expected<void, std::string> NetnsSandbox::addLink(const std::string& name,
                                                       const std::vector<std::string>& addresses) {
    // A kernel without the dummy driver refuses the first command; a bridge without ports serves
    // as well, since it too needs no peer. If both fail, the error returned is the bridge's.
    if (!ip({"link", "add", name, "type", "dummy"})) {
        auto bridge = ip({"link", "add", name, "type", "bridge"});
        if (!bridge)
            return std::unexpected(bridge.error());
    }
    // Recorded before the addresses are added, so a link whose later setup fails is still deleted
    // by the destructor.
    links_.push_back(name);
    for (const auto& address : addresses) {
        std::vector<std::string> args = {"addr", "add", address, "dev", name};
        // No duplicate address detection: the address is usable at once, not "tentative".
        if (address.find(':') != std::string::npos)
            args.push_back("nodad");
        auto added = ip(args);
        if (!added)
            return std::unexpected(added.error());
    }
    auto up = ip({"link", "set", name, "up"});
    if (!up)
        return std::unexpected(up.error());
    return {};
}

std::expected<void, std::string> NetnsSandbox::addVethPair(const std::string& name, const std::string& peer) {
    auto added = ip({"link", "add", name, "type", "veth", "peer", "name", peer});
    if (!added)
        return std::unexpected(added.error());
    // One end is enough: deleting it makes the kernel remove its peer too.
    links_.push_back(name);
    for (const auto& link : {name, peer}) {
        auto up = ip({"link", "set", link, "up"});
        if (!up)
            return std::unexpected(up.error());
    }
    return {};
}

std::expected<void, std::string> NetnsSandbox::deleteLink(const std::string& name) {
    auto deleted = ip({"link", "del", name});
    if (!deleted)
        return std::unexpected(deleted.error());
    // Forgotten here so that the destructor does not try to delete it again.
    std::erase(links_, name);
    return {};
}

// 0 when there is no such interface; real indexes start at 1.
int NetnsSandbox::linkIndex(const std::string& name) {
    return static_cast<int>(::if_nametoindex(name.c_str()));
}

// ---- the bus

bool busNameHasOwner(std::string_view name) {
    // Every failure, a bus that is not running included, counts as "no owner", which is what lets
    // waitReady() poll this from the first moment.
    sd_bus* bus = openBus();
    if (!bus)
        return false;
    sd_bus_message* reply = nullptr;
    // A string_view need not end in a null byte, which the "s" argument of sd-bus requires.
    std::string owned(name);
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", owned.c_str());
    int has = 0;
    if (r >= 0)
        r = sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return r >= 0 && has;
}

// ---- DNS queries

namespace {

std::vector<unsigned char> dnsQuery(std::uint16_t id, const std::string& name, std::uint16_t type) {
    // The fixed 12-byte header: the id, the flags, then four 16-bit counts, of which only the
    // number of questions is 1.
    std::vector<unsigned char> packet = {static_cast<unsigned char>(id >> 8),
                                         static_cast<unsigned char>(id & 0xff),
                                         0x01,
                                         0x00, // recursion desired
                                         0x00,
                                         0x01,
                                         0x00,
                                         0x00,
                                         0x00,
                                         0x00,
                                         0x00,
                                         0x00};
    std::size_t start = 0;
    // Each label is written as its length and its bytes: "a.example" becomes 1 "a" 7 "example",
    // and the zero byte after the loop ends the name. Empty labels are left out, so "a.example."
    // with a trailing dot gives the same packet.
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        std::size_t length = dot - start;
        if (length > 0) {
            packet.push_back(static_cast<unsigned char>(length));
            packet.insert(packet.end(), name.begin() + static_cast<long>(start),
                          name.begin() + static_cast<long>(dot));
        }
        start = dot + 1;
    }
    packet.push_back(0);
    packet.insert(packet.end(), {static_cast<unsigned char>(type >> 8),
                                 static_cast<unsigned char>(type & 0xff), 0x00, 0x01});
    return packet;
}

// Skips a (possibly compressed) name; false when it runs past the end.
bool skipName(const unsigned char* data, std::size_t size, std::size_t& at) {
    while (at < size) {
        unsigned char length = data[at];
        // Two set top bits mark a compression pointer, which is two bytes long and always ends the
        // name. It is stepped over, not followed, because only the position after the name matters
        // here.
        if ((length & 0xc0) == 0xc0) {
            at += 2;
            return at <= size;
        }
        ++at;
        if (length == 0)
            return true;
        at += length;
    }
    return false;
}

std::optional<std::vector<std::string>> parseAnswer(const unsigned char* data, std::size_t size,
                                                    std::uint16_t id, std::uint16_t type) {
    // Anything shorter than a header, with another id, or without the response bit is not the
    // answer to our query. An empty optional tells queryAddresses() to keep waiting, whereas an
    // empty list is a valid answer without addresses.
    if (size < 12 || ((data[0] << 8) | data[1]) != id || !(data[2] & 0x80))
        return std::nullopt;
    int rcode = data[3] & 0x0f;
    std::vector<std::string> addresses;
    if (rcode == 3) // NXDOMAIN
        return addresses;
    if (rcode != 0)
        return std::nullopt;
    unsigned questions = (data[4] << 8) | data[5];
    unsigned answers = (data[6] << 8) | data[7];
    std::size_t at = 12;
    for (unsigned i = 0; i < questions; ++i) {
        if (!skipName(data, size, at))
            return std::nullopt;
        // Steps over the question's type and class, two bytes each. Nothing is read at the new
        // position before skipName() has checked it against the size.
        at += 4;
    }
    for (unsigned i = 0; i < answers; ++i) {
        // Ten bytes follow the name: type, class, a four-byte time to live, and the data length at
        // offset 8. Both these bytes and the data are checked against the packet's size before
        // they are read.
        if (!skipName(data, size, at) || at + 10 > size)
            return std::nullopt;
        std::uint16_t rtype = static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
        std::size_t length = static_cast<std::size_t>((data[at + 8] << 8) | data[at + 9]);
        at += 10;
        if (at + length > size)
            return std::nullopt;
        char text[INET6_ADDRSTRLEN] = {};
        // Type 1 is an IPv4 address of 4 bytes and type 28 an IPv6 address of 16. Other records,
        // such as the CNAMEs in front of an address, are stepped over by their length.
        if (rtype == type && type == 1 && length == 4 && ::inet_ntop(AF_INET, data + at, text, sizeof text))
            addresses.emplace_back(text);
        if (rtype == type && type == 28 && length == 16 &&
            ::inet_ntop(AF_INET6, data + at, text, sizeof text))
            addresses.emplace_back(text);
        at += length;
    }
    return addresses;
}

} // namespace

std::expected<std::vector<std::string>, std::string> queryAddresses(const std::string& server,
                                                                    const std::string& name, bool ipv6,
                                                                    std::chrono::milliseconds timeout,
                                                                    unsigned short port) {
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    int family = AF_INET;
    // The server must be a literal address; it is tried as IPv4 first, then as IPv6. A host name
    // is refused, since looking it up would depend on the very resolver under test.
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        ::inet_pton(AF_INET, server.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        addressLength = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
               ::inet_pton(AF_INET6, server.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        addressLength = sizeof(sockaddr_in6);
        family = AF_INET6;
    } else {
        return std::unexpected("not an address: " + server);
    }
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(errnoText("socket"));
    std::uint16_t type = ipv6 ? 28 : 1;
    auto id = static_cast<std::uint16_t>(std::random_device{}());
    std::vector<unsigned char> query = dnsQuery(id, name, type);
    std::string lastError = "no answer from " + server;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Connecting a UDP socket sends nothing. It makes the kernel drop datagrams from other
    // senders, and lets a closed port show up as an error on send or recv instead of as silence.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), addressLength) != 0) {
        lastError = errnoText("connect to " + server);
        ::close(fd);
        return std::unexpected(lastError);
    }
    while (std::chrono::steady_clock::now() < deadline) {
        // Sent again every 100 ms: a server that is only starting refuses the first ones.
        if (::send(fd, query.data(), query.size(), 0) < 0)
            lastError = errnoText("send to " + server);
        // The last window is cut at the deadline: with a limit of 250 ms the query goes out at
        // about 0, 100 and 200 ms, and the final wait lasts 50 ms.
        auto resend = std::min(deadline, std::chrono::steady_clock::now() + 100ms);
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                resend - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd, POLLIN, 0};
            // A time-out or an interrupting signal goes back to the top, where the time left is
            // worked out again.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            std::array<unsigned char, 4096> buffer{};
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0) {
                lastError = errnoText("receive from " + server);
                // A refused port fails at once. The short pause keeps the loop from spinning, and
                // leaving the window early sends the query again sooner than the usual 100 ms.
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(left.count(), 20)));
                break;
            }
            if (auto addresses = parseAnswer(buffer.data(), static_cast<std::size_t>(n), id, type)) {
                ::close(fd);
                return *addresses;
            }
            // Not final: the loop goes on listening and resending, so a server that first reports
            // an error can still give a proper answer. This text is returned only if nothing
            // better arrives in time.
            lastError = "an answer from " + server + " that was an error or unreadable";
        }
    }
    ::close(fd);
    return std::unexpected(lastError);
}

std::vector<std::string> getentAddresses(const std::string& name) {
    // Goes through the C library's own lookup and so sees the sandbox's resolv.conf, as an
    // ordinary program would. An unknown name prints nothing and gives an empty list.
    RunResult result = run({"/usr/bin/getent", "ahosts", name});
    std::vector<std::string> addresses;
    std::istringstream in(result.out);
    std::string line;
    while (std::getline(in, line)) {
        std::string address = line.substr(0, line.find_first_of(" \t"));
        // getent prints an address once for each socket type (STREAM, DGRAM, RAW). Only the first
        // is kept, which preserves the resolver's order.
        if (!address.empty() && std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    return addresses;
}

} // namespace vonelo::testing
