#pragma once

// A sandbox for tests that run the real DNS daemons of a Linux desktop (systemd-resolved,
// NetworkManager, dnsmasq) and a private system bus, without touching the machine they run on.
//
// How a test binary gets one
//   Register it with vonelo_add_netns_test(name sources... LIBS ...) (cmake/VoneloTesting.cmake).
//   Its main() (netns_main.cpp, linked in for you) enters a new network namespace and a new mount
//   namespace before anything else runs and makes every mount private, so each test process has
//   its own `lo`, links, routes, /run and /etc/resolv.conf, and all of them vanish with it.
//   DBUS_SYSTEM_BUS_ADDRESS is pointed at the sandbox's bus socket, so sd-bus's default system
//   bus (sd_bus_open_system) and busctl --system reach the private bus and never the host's.
//
// In a test
//     NetnsSandbox sandbox;                       // lo up, private /run, /sys, resolv.conf …
//     VONELO_REQUIRE_DAEMON(Daemon::resolved);    // GTEST_SKIP when that daemon is not installed
//     ASSERT_TRUE(sandbox.startSystemBus());      // each start* waits until the daemon is ready
//     ASSERT_TRUE(sandbox.addLink("eth0", {"10.1.0.2/24"}));
//     ASSERT_TRUE(sandbox.startResolved());
//     ...                                         // the code under test talks to the real daemon
//   A failed start returns the reason, the daemon's own log included (print it with << *error).
//   The sandbox's destructor stops every daemon it started (SIGTERM, then SIGKILL), deletes the links
//   it added and undoes its mounts, also when the test failed half way, and then kills every other
//   process left in the namespace (a daemon's own helpers too). The tests run in a child of main();
//   when that child ends, however it ends, the parent kills whatever still runs in the namespace,
//   so a crashed test leaves no process behind (only its sandbox directory in $TMPDIR).
//
// What the sandbox mounts (inside the test's namespace only)
//   /run                      a fresh tmpfs (bus socket, resolved's and NM's runtime files, our locks)
//   /sys                      a fresh sysfs, read-only: it shows this namespace's links, and read-only
//                             is what makes NetworkManager manage devices without udev
//   /etc/resolv.conf          bound to resolvConf(), a file in the sandbox directory (initially
//                             "nameserver 127.0.0.1"); a bind-mounted file cannot be renamed over
//                             (EBUSY), so writers must fall back to writing in place
//   /etc/passwd, /etc/group   copies with the "systemd-resolve" user added (resolved switches to it)
//   /etc/NetworkManager, /var/lib/NetworkManager   empty directories of the sandbox (startNetworkManager)
//
// Daemons
//   dbus-daemon        a system bus (<type>system</type>) at /run/dbus/system_bus_socket that allows
//                      everything: the daemons authorise root callers themselves
//   systemd-resolved   from the package's files extracted by scripts/install-deps.sh into
//                      kResolvedRoot (installing the package would take over the host's resolv.conf),
//                      or the system's copy where the package is installed; configured through
//                      /run/systemd/resolved.conf.d (no fallback servers, no LLMNR or mDNS)
//   NetworkManager     --debug (no daemon, logs to stderr: its log file), keyfile plugin, no polkit (root
//                      only), no automatic "Wired connection" (no-auto-default=*): only the given keyfiles
//   dnsmasq            the stand-in for the user's ISP resolver: answers the names it is given and
//                      nothing else (NXDOMAIN for every other name, no upstream)
//
// Links: the kernel this runs on may lack the dummy driver (the CI machines' kernel has none), so
// addLink makes a dummy link where it can and otherwise a bridge without ports, which is equally
// up, carries its addresses and shows a carrier. addVethPair makes an Ethernet-like pair.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

namespace vonelo::testing {

enum class Daemon { systemBus, resolved, networkManager, dnsmasq };

// Where scripts/install-deps.sh extracts the systemd-resolved package.
inline const std::filesystem::path kResolvedRoot = "/usr/local/lib/vonelo-test/systemd-resolved";

// The daemon's executable; nothing when it is not installed.
std::optional<std::filesystem::path> daemonExecutable(Daemon daemon);
// "systemd-resolved is not installed (…)" and the like; nothing when it is there.
std::optional<std::string> missingDaemon(Daemon daemon);

// Written by scripts/install-deps.sh once everything the suite runs is installed.
inline const std::filesystem::path kDepsInstalledMarker = "/usr/local/lib/vonelo-test/deps-installed";

// When the daemon is not installed: skips the current test, with the reason, on a machine where the
// dependency script never ran; fails it where the script ran, since a daemon it installs has gone missing and
// the test would otherwise never run again unnoticed.
#define VONELO_REQUIRE_DAEMON(daemon)                                                                        \
    do {                                                                                                     \
        if (auto vonelo_missing_ = ::vonelo::testing::missingDaemon(daemon)) {                               \
            if (std::filesystem::exists(::vonelo::testing::kDepsInstalledMarker))                            \
                FAIL() << *vonelo_missing_ << ", although scripts/install-deps.sh ran here";                 \
            GTEST_SKIP() << *vonelo_missing_;                                                                \
        }                                                                                                    \
    } while (false)

// True when this process runs in the private namespaces netns_main.cpp made.
bool inPrivateNamespaces();

// A daemon started by the sandbox: its pid and the file its output goes to.
class SandboxProcess {
  public:
    SandboxProcess(std::string name, pid_t pid, std::filesystem::path log);
    ~SandboxProcess();
    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& logFile() const { return log_; }
    std::string log() const;
    // False once it has ended (it is reaped then).
    bool isRunning();
    // SIGTERM, SIGKILL after `grace`; waits for the end. True when it was still running.
    bool stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // SIGKILL and wait.
    void kill();

  private:
    std::string name_;
    pid_t pid_;
    std::filesystem::path log_;
    bool reaped_ = false;
};

struct ResolvedOptions {
    // More lines for the [Resolve] section of its configuration (e.g. "DNS=10.1.0.1").
    std::string extraResolveConfig;
};

struct NetworkManagerOptions {
    // Appended to the configuration file after its [main] section (plugins=keyfile, auth-polkit=false,
    // no-auto-default=*);
    // may open further sections ("[main]\ndns=systemd-resolved\n", "[keyfile]\n…").
    std::string extraConfig;
    // Keyfiles to place in /etc/NetworkManager/system-connections before it starts (file name →
    // content; written with mode 0600 as NetworkManager requires).
    std::map<std::string, std::string> connections;
};

struct DnsmasqOptions {
    // The address it listens on (port 53); it must be on one of the sandbox's links (or lo).
    std::string listenAddress;
    // Names it answers, each with one address (IPv4 or IPv6).
    std::map<std::string, std::string> records;
};

class NetnsSandbox {
  public:
    // Mounts as described above and brings lo up. Fails the test (ADD_FAILURE) when the process is
    // not in the private namespaces or a mount fails; ok() then is false.
    NetnsSandbox();
    ~NetnsSandbox();
    NetnsSandbox(const NetnsSandbox&) = delete;
    NetnsSandbox& operator=(const NetnsSandbox&) = delete;

    bool ok() const { return ok_; }
    // A temp directory of this sandbox (daemon logs, configuration, state).
    const std::filesystem::path& dir() const { return dir_; }

    // The file that is /etc/resolv.conf inside the namespace.
    const std::filesystem::path& resolvConf() const { return resolvConf_; }
    void writeResolvConf(std::string_view content) const;

    // Each start waits until the daemon is ready (its bus name owned, its socket answering); the
    // error holds the reason and the daemon's log so far.
    std::expected<void, std::string> startSystemBus();
    std::expected<void, std::string> startResolved(const ResolvedOptions& options = {});
    // Ready when it owns its bus name and reports its start-up finished.
    std::expected<void, std::string> startNetworkManager(const NetworkManagerOptions& options = {});
    std::expected<void, std::string> startDnsmasq(const DnsmasqOptions& options);

    // The daemon started last of that kind; nullptr when none runs.
    SandboxProcess* process(Daemon daemon);
    // Stops it (SIGTERM, then SIGKILL) and forgets it.
    void stop(Daemon daemon);

    // A link that is up with the given addresses ("10.1.0.2/24", "2001:db8:1::2/64"); a dummy link,
    // or a bridge without ports where the kernel has no dummy driver. Removed by the destructor.
    std::expected<void, std::string> addLink(const std::string& name,
                                             const std::vector<std::string>& addresses);
    // Two connected Ethernet-like links, both up, without addresses. Removed by the destructor.
    std::expected<void, std::string> addVethPair(const std::string& name, const std::string& peer);
    // Deletes a link (made by the sandbox or not).
    std::expected<void, std::string> deleteLink(const std::string& name);
    // Its index; 0 when there is no such link.
    static int linkIndex(const std::string& name);

    // Runs `ip ARGS…`; its output, or the reason it failed.
    static std::expected<std::string, std::string> ip(const std::vector<std::string>& arguments);

  private:
    std::expected<void, std::string> mountAll();
    std::expected<SandboxProcess*, std::string> launch(Daemon daemon, std::string name,
                                                       const std::vector<std::string>& argv);

    bool ok_ = false;
    std::filesystem::path dir_;
    std::filesystem::path resolvConf_;
    std::vector<std::filesystem::path> mounts_; // in mounting order
    std::vector<std::string> links_;
    std::map<Daemon, std::unique_ptr<SandboxProcess>> processes_;
};

// Whether the bus name has an owner on the sandbox's system bus.
bool busNameHasOwner(std::string_view name);

// Asks `server` (port 53 unless given) over UDP for the A (or, with ipv6, AAAA) records of `name`.
// The answer's addresses as text (empty: the name exists without such records or is NXDOMAIN),
// or the reason there was no answer within `timeout`.
std::expected<std::vector<std::string>, std::string>
queryAddresses(const std::string& server, const std::string& name, bool ipv6 = false,
               std::chrono::milliseconds timeout = std::chrono::seconds(2), unsigned short port = 53);

// The addresses `getent ahosts NAME` prints (the C library's resolver, as applications see it),
// in its order without repeats; empty when the name does not resolve.
std::vector<std::string> getentAddresses(const std::string& name);

} // namespace vonelo::testing
