// The helper's systemd units as installed: read by systemd's own offline tools in a
// temp root, and the installed command line run under socket activation.

#include "vonelo/helper/facts.hpp"
#include "vonelo/helper/network_manager_preferences.hpp"
#include "vonelo/helper/resolv_conf_preferences.hpp"
#include "vonelo/helper/resolved_preferences.hpp"
#include "vonelo/platform/process.hpp"
#include "vonelo/protocol/identity.hpp"

#include "run.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace facts = vonelo::helper::facts;
namespace fs = std::filesystem;
namespace t = vonelo::testing;
using namespace std::chrono_literals;

namespace {

// A unit file as systemd reads it: sections of key=value lines; a key may repeat.
using Unit = std::map<std::string, std::multimap<std::string, std::string>>;

std::string trim(std::string s) {
    auto first = s.find_first_not_of(" \t\r\n");
    auto last = s.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

Unit parseUnit(const std::string& text) {
    Unit unit;
    std::string section;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            unit[section];
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        unit[section].emplace(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    return unit;
}

std::vector<std::string> values(const Unit& unit, const std::string& section, const std::string& key) {
    std::vector<std::string> out;
    auto s = unit.find(section);
    if (s == unit.end())
        return out;
    auto [from, to] = s->second.equal_range(key);
    for (auto it = from; it != to; ++it)
        out.push_back(it->second);
    return out;
}

std::optional<std::string> value(const Unit& unit, const std::string& section, const std::string& key) {
    auto all = values(unit, section, key);
    if (all.empty())
        return std::nullopt;
    return all.back();
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

std::string str(std::string_view v) {
    return std::string(v);
}

// A root that systemd's offline tools treat as a machine: the helper component
// installed with DESTDIR, plus the few targets the units hang off.
class InstalledRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        auto installed = t::run({"/usr/bin/env", "DESTDIR=" + dir_.path().string(), VONELO_TEST_CMAKE,
                                 "--install", VONELO_TEST_BUILD_DIR, "--component", "helper"});
        ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
        fs::path units = inRoot(facts::kUnitDirectory);
        ASSERT_TRUE(fs::exists(units / facts::kServiceUnitName)) << units;
        ASSERT_TRUE(fs::exists(units / facts::kSocketUnitName)) << units;
        // The host's own targets, where systemd in the root looks for them.
        fs::path targets = root() / "usr/lib/systemd/system";
        fs::create_directories(targets);
        for (const char* target :
             {"sysinit.target", "sockets.target", "multi-user.target", "basic.target", "shutdown.target"}) {
            fs::path from = fs::path("/usr/lib/systemd/system") / target;
            if (!fs::exists(from))
                from = fs::path("/lib/systemd/system") / target;
            ASSERT_TRUE(fs::exists(from)) << "systemd's " << target << " is missing on this machine";
            fs::copy_file(from, targets / target, fs::copy_options::skip_existing);
        }
    }

    const fs::path& root() const { return dir_.path(); }
    fs::path inRoot(std::string_view absolute) const { return root() / fs::path(absolute).relative_path(); }
    Unit installedUnit(std::string_view name) const {
        return parseUnit(t::readFile(inRoot(facts::kUnitDirectory) / name));
    }

    t::RunResult systemctl(const std::string& verb, std::vector<std::string> units) const {
        std::vector<std::string> argv = {"/usr/bin/systemctl", "--root=" + root().string(), verb};
        argv.insert(argv.end(), units.begin(), units.end());
        return t::run(argv);
    }

  private:
    t::TempDir dir_{"vonelo-packaging"};
};

// What an installer is told about the helper it installs. (Where the names and paths lead is held by
// the installed-root tests below: the units land under those names, and the signed helper at the path
// the service starts.)
TEST(HelperFacts, DescribeTheInstalledHelper) {
    // The helper reports the project's version, whatever the build configured.
    EXPECT_EQ(facts::kVersion, VONELO_TEST_PROJECT_VERSION);
    // The texts handed to an installer are the generated unit files.
    EXPECT_EQ(facts::kServiceUnit, t::readFile(VONELO_TEST_SERVICE_FILE));
    EXPECT_EQ(facts::kSocketUnit, t::readFile(VONELO_TEST_SOCKET_FILE));
}

// The units as a unit parser reads them carry exactly the facts the programs use.
TEST(HelperUnits, CarryTheFacts) {
    Unit service = parseUnit(str(facts::kServiceUnit));
    Unit socket = parseUnit(str(facts::kSocketUnit));
    struct Expected {
        const Unit* unit;
        const char* section;
        const char* key;
        std::string value;
    };
    const std::string socketUnit = str(facts::kSocketUnitName);
    const Expected table[] = {
        {&socket, "Socket", "ListenStream", str(facts::kSocketPath)},
        {&socket, "Socket", "SocketMode", "0666"},
        {&socket, "Socket", "Accept", "no"},
        {&socket, "Install", "WantedBy", "sockets.target"},
        {&service, "Unit", "Requires", socketUnit},
        {&service, "Unit", "After", socketUnit},
        {&service, "Service", "ExecStart", str(facts::kExecutablePath)},
        {&service, "Service", "User", "root"},
        {&service, "Service", "Restart", "on-failure"},
        {&service, "Service", "KillMode", "mixed"},
        {&service, "Service", "KillSignal", "SIGTERM"},
        {&service, "Service", "TimeoutStopSec", "15"},
        {&service, "Service", "StateDirectory", fs::path(facts::kStateDirectory).filename().string()},
        {&service, "Service", "StateDirectoryMode", "0755"},
        {&service, "Service", "UMask", "0022"},
        {&service, "Install", "WantedBy", facts::kRunAtLoad ? "multi-user.target" : ""},
        {&service, "Install", "Also", socketUnit},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.section) + "/" + row.key);
        EXPECT_EQ(value(*row.unit, row.section, row.key).value_or(""), row.value);
        EXPECT_LE(values(*row.unit, row.section, row.key).size(), 1u) << "given more than once";
    }
    // systemd creates the state directory under /var/lib; the programs use the same path.
    EXPECT_EQ(fs::path("/var/lib") / *value(service, "Service", "StateDirectory"),
              fs::path(facts::kStateDirectory));
}

// The sandbox must leave the helper and its core what they use.
TEST(HelperUnits, SandboxLeavesWhatTheHelperAndCoreNeed) {
    Unit service = parseUnit(str(facts::kServiceUnit));
    auto capabilities = words(value(service, "Service", "CapabilityBoundingSet").value_or(""));
    for (const char* needed :
         {"CAP_NET_ADMIN", "CAP_NET_RAW", "CAP_NET_BIND_SERVICE", "CAP_SYS_PTRACE", "CAP_CHOWN", "CAP_FOWNER",
          "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_KILL", "CAP_SETUID", "CAP_SETGID", "CAP_SETPCAP"})
        EXPECT_NE(std::find(capabilities.begin(), capabilities.end(), needed), capabilities.end()) << needed;

    auto families = words(value(service, "Service", "RestrictAddressFamilies").value_or(""));
    for (const char* needed : {"AF_UNIX", "AF_INET", "AF_INET6", "AF_NETLINK"})
        EXPECT_NE(std::find(families.begin(), families.end(), needed), families.end()) << needed;

    // The core opens /dev/net/tun.
    EXPECT_NE(value(service, "Service", "PrivateDevices").value_or("no"), "yes");
    EXPECT_FALSE(value(service, "Service", "DynamicUser")) << "the helper runs as root";
    auto protectHome = value(service, "Service", "ProtectHome").value_or("no");
    EXPECT_TRUE(protectHome != "yes" && protectHome != "tmpfs") << "a development app may live in /home";

    // Any DeviceAllow= entry, including the one ProtectClock=yes implies, closes the
    // device list: then the TUN device has to be on it.
    bool closedDeviceList = value(service, "Service", "ProtectClock").value_or("no") == "yes" ||
                            !values(service, "Service", "DeviceAllow").empty() ||
                            value(service, "Service", "DevicePolicy").value_or("auto") != "auto";
    if (closedDeviceList) {
        auto allowed = values(service, "Service", "DeviceAllow");
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), "/dev/net/tun rw"), allowed.end())
            << "the device list is closed and does not allow /dev/net/tun";
    }
}

// The file system is read-only but for what the helper writes: every file a DNS backend
// replaces or keeps, and the state directory. A path counts as writable when a ReadWritePaths=
// entry holds it and no ReadOnlyPaths= or InaccessiblePaths= entry does.
TEST(HelperUnits, EveryFileTheHelperWritesIsWritableAndTheCredentialStoresAreHidden) {
    Unit service = parseUnit(str(facts::kServiceUnit));
    EXPECT_EQ(value(service, "Service", "ProtectSystem"), "strict");
    EXPECT_EQ(value(service, "Service", "ProtectHome"), "read-only") << "a development app may live in /home";
    EXPECT_EQ(value(service, "Service", "PrivateTmp"), "yes");
    const auto entries = [&](const char* key) {
        std::vector<fs::path> paths;
        for (const auto& line : values(service, "Service", key))
            for (auto word : words(line))
                paths.emplace_back(word.starts_with('-') ? word.substr(1) : word);
        return paths;
    };
    const auto under = [](const fs::path& path, const std::vector<fs::path>& roots) {
        return std::ranges::any_of(roots, [&](const fs::path& root) {
            auto [end, at] = std::ranges::mismatch(root, path);
            return end == root.end();
        });
    };
    const auto readWrite = entries("ReadWritePaths");
    const auto readOnly = entries("ReadOnlyPaths");
    const auto hidden = entries("InaccessiblePaths");
    const auto writable = [&](const fs::path& path) {
        return under(path, readWrite) && !under(path, readOnly) && !under(path, hidden);
    };
    // The resolv.conf backend writes a new file beside the old one and renames it over it.
    using namespace vonelo::helper;
    const fs::path written[] = {kSystemResolvConf.parent_path() / "resolv.conf.new",
                                kSystemResolvConf,
                                kSystemResolvConfLock,
                                kSystemResolvConfOriginal,
                                resolvConfLockFile(kSystemResolvConf),
                                resolvConfOriginalFile(kSystemResolvConf),
                                kNetworkManagerStateFile,
                                kNetworkManagerLockFile,
                                kResolvedLock,
                                kResolvedOriginal};
    for (const auto& path : written)
        EXPECT_TRUE(writable(path)) << path;
    EXPECT_TRUE(value(service, "Service", "StateDirectory")) << "systemd makes the state directory writable";

    for (const char* path : {"/etc/shadow", "/etc/gshadow", "/root", "/root/.ssh/id_ed25519"})
        EXPECT_TRUE(under(path, hidden)) << path;
    // What would let root's writes outlast the core: read-only although /etc is writable.
    for (const char* path : {"/etc/passwd", "/etc/group", "/etc/sudoers.d/x", "/etc/cron.d/x", "/etc/crontab",
                             "/etc/systemd/system/x.service", "/etc/ld.so.preload", "/etc/pam.d/sudo",
                             "/etc/VoneloVPN/operators", "/usr/bin/sudo", "/var/spool/cron/root"})
        EXPECT_FALSE(writable(path)) << path;
}

TEST_F(InstalledRoot, InstallsTheUnitsAndTheSignedHelperWhereTheUnitsSayItIs) {
    EXPECT_EQ(t::readFile(inRoot(facts::kUnitDirectory) / facts::kServiceUnitName), facts::kServiceUnit);
    EXPECT_EQ(t::readFile(inRoot(facts::kUnitDirectory) / facts::kSocketUnitName), facts::kSocketUnit);

    fs::path exe = inRoot(*value(installedUnit(facts::kServiceUnitName), "Service", "ExecStart"));
    ASSERT_TRUE(fs::exists(exe)) << exe;
    EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
    // Installing must not touch the bytes the signature covers.
    auto verified = t::run({VONELO_TEST_CODESIGN, "verify", "--anchor", VONELO_TEST_ANCHOR, "--requirement",
                            vonelo::protocol::codeRequirement(facts::kLabel), exe.string()});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
}

// verify exits 0 even for unknown keys and unparsable values, which it only prints;
// so a clean run must also print nothing.
TEST_F(InstalledRoot, SystemdVerifiesTheUnitsWithoutAWord) {
    auto verified = t::run({"/usr/bin/systemd-analyze", "verify", "--root=" + root().string(),
                            str(facts::kServiceUnitName), str(facts::kSocketUnitName)});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    EXPECT_EQ(verified.err, "");
    EXPECT_EQ(verified.out, "");
}

// The same check must catch a broken unit, or the clean result above proves nothing.
TEST_F(InstalledRoot, SystemdVerifyReportsABrokenUnit) {
    fs::path servicePath = inRoot(facts::kUnitDirectory) / facts::kServiceUnitName;
    struct Breakage {
        const char* what;
        std::string from, to;
    };
    const Breakage table[] = {
        {"misspelt key", "ProtectClock=yes", "ProtectClok=yes"},
        {"unparsable value", "KillMode=mixed", "KillMode=mixd"},
        {"missing executable", "ExecStart=" + str(facts::kExecutablePath),
         "ExecStart=" + str(facts::kExecutablePath) + ".missing"},
    };
    const std::string good = str(facts::kServiceUnit);
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        std::string text = good;
        auto at = text.find(row.from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, row.from.size(), row.to);
        t::writeFile(servicePath, text);
        auto verified = t::run({"/usr/bin/systemd-analyze", "verify", "--root=" + root().string(),
                                str(facts::kServiceUnitName)});
        EXPECT_TRUE(verified.exitCode != 0 || !verified.err.empty());
    }
}

// systemd's own reading of the sandbox: what it takes away and what it leaves.
TEST_F(InstalledRoot, SystemdReadsTheSandboxAsIntended) {
    auto assessed = t::run({"/usr/bin/systemd-analyze", "security", "--offline=yes",
                            "--root=" + root().string(), "--json=short", str(facts::kServiceUnitName)});
    ASSERT_EQ(assessed.exitCode, 0) << assessed.err;
    auto rows = nlohmann::json::parse(assessed.out, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << assessed.out;
    std::map<std::string, nlohmann::json> byField;
    for (const auto& row : rows)
        byField[row.value("json_field", "")] = row.value("set", nlohmann::json());

    const std::pair<const char*, bool> table[] = {
        // taken away
        {"NoNewPrivileges", true},
        {"ProtectSystem", true},
        {"ProtectHome", false},
        {"PrivateTmp", true},
        {"ProtectKernelModules", true},
        {"ProtectKernelLogs", true},
        {"ProtectControlGroups", true},
        {"ProtectClock", true},
        {"ProtectHostname", true},
        {"RestrictRealtime", true},
        {"RestrictSUIDSGID", true},
        {"LockPersonality", true},
        {"RestrictNamespaces_net", true},
        {"RestrictNamespaces_user", true},
        {"SystemCallArchitectures", true},
        {"RestrictAddressFamilies_AF_PACKET", true},
        {"RestrictAddressFamilies_OTHER", true},
        {"CapabilityBoundingSet_CAP_SYS_ADMIN", true},
        {"CapabilityBoundingSet_CAP_SYS_MODULE", true},
        {"CapabilityBoundingSet_CAP_BPF", true},
        {"CapabilityBoundingSet_CAP_MKNOD", true},
        // left, because the helper or its core uses them
        {"PrivateDevices", false},
        {"PrivateNetwork", false},
        {"CapabilityBoundingSet_CAP_NET_ADMIN", false},
        {"CapabilityBoundingSet_CAP_SYS_PTRACE", false},
        {"CapabilityBoundingSet_CAP_KILL", false},
        {"CapabilityBoundingSet_CAP_DAC_FOWNER_IPC_OWNER", false},
        // setfsuid and setfsgid, to open what a request names as its sender
        {"CapabilityBoundingSet_CAP_SET_UID_GID_PCAP", false},
        {"RestrictAddressFamilies_AF_NETLINK", false},
        {"RestrictAddressFamilies_AF_INET_INET6", false},
        {"RestrictAddressFamilies_AF_UNIX", false},
    };
    for (const auto& [field, restricted] : table) {
        SCOPED_TRACE(field);
        auto found = byField.find(field);
        ASSERT_NE(found, byField.end()) << "systemd-analyze no longer reports this field";
        EXPECT_EQ(found->second, nlohmann::json(restricted));
    }
}

TEST_F(InstalledRoot, EnablesOfflineAndDisablesAgain) {
    const std::string service = str(facts::kServiceUnitName), socket = str(facts::kSocketUnitName);
    auto state = [&](const std::string& unit) { return trim(systemctl("is-enabled", {unit}).out); };
    EXPECT_EQ(state(service), "disabled");
    EXPECT_EQ(state(socket), "disabled");

    // Enabling the service brings its socket along (Also=).
    auto enabled = systemctl("enable", {service});
    ASSERT_EQ(enabled.exitCode, 0) << enabled.err;
    EXPECT_EQ(state(service), "enabled");
    EXPECT_EQ(state(socket), "enabled");
    EXPECT_TRUE(fs::is_symlink(root() / "etc/systemd/system/multi-user.target.wants" / service));
    EXPECT_TRUE(fs::is_symlink(root() / "etc/systemd/system/sockets.target.wants" / socket));

    auto disabled = systemctl("disable", {service});
    ASSERT_EQ(disabled.exitCode, 0) << disabled.err;
    EXPECT_EQ(state(service), "disabled");
    EXPECT_EQ(state(socket), "disabled");
}

// The installed command line, handed a listening socket the way the socket unit does.
TEST_F(InstalledRoot, InstalledHelperServesTheActivatedSocketAndStopsCleanlyOnSigterm) {
#ifndef VONELO_CLIENT_SIGNED
    GTEST_SKIP() << "built with a maker's identity: no test client carries it";
#endif
    auto execStart = words(*value(installedUnit(facts::kServiceUnitName), "Service", "ExecStart"));
    ASSERT_FALSE(execStart.empty());
    execStart[0] = inRoot(execStart[0]).string();

    t::TempDir work("vonelo-activation");
    const fs::path socket = work / "helper.sock";
    const fs::path unused = work / "self-bound.sock";
    const fs::path resolvConf = work / "resolv.conf";
    const std::string resolvText = "nameserver 192.0.2.53\n";
    t::writeFile(resolvConf, resolvText);

    std::vector<std::string> argv = {"/usr/bin/systemd-socket-activate", "-l", socket.string()};
    argv.insert(argv.end(), execStart.begin(), execStart.end());
    // Test-only places, so nothing of the machine is touched; --socket is where it
    // would bind itself, which it must not do when handed one.
    const std::vector<std::string> testPlaces = {
        "--state-dir", (work / "state").string(),     "--dns-backend", "resolvconf:" + resolvConf.string(),
        "--operators", (work / "operators").string(), "--socket",      unused.string()};
    argv.insert(argv.end(), testPlaces.begin(), testPlaces.end());
    int log = ::open((work / "helper.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    auto spawned = vonelo::platform::ChildProcess::spawn(
        {argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), {}, log});
    ::close(log);
    ASSERT_TRUE(spawned) << spawned.error();
    auto& helper = *spawned;
    // Whatever assertion ends the test early, the helper does not outlive it.
    struct KillOnExit {
        vonelo::platform::ChildProcess& child;
        ~KillOnExit() {
            if (child.isRunning() && child.kill())
                child.waitFor(5s);
        }
    } killOnExit{helper};

    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(socket)) << t::readFile(work / "helper.log");

    struct Call {
        const char* operation;
        std::string reply;
    };
    const Call calls[] = {
        {"version", R"({"version":")" + str(facts::kVersion) + R"("})"},
        {"status", R"({"running":false})"},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.operation);
        auto answered = t::run(
            {"/usr/bin/timeout", "20", VONELO_TEST_CLIENT, "--socket", socket.string(), call.operation});
        EXPECT_EQ(answered.exitCode, 0) << answered.err << t::readFile(work / "helper.log");
        EXPECT_EQ(trim(answered.out), call.reply);
    }
    EXPECT_FALSE(fs::exists(unused))
        << "the helper bound a socket of its own instead of using the one it was handed";

    ASSERT_TRUE(helper.terminate());
    ASSERT_TRUE(helper.waitFor(20s)) << "the helper did not stop on SIGTERM";
    EXPECT_FALSE(helper.terminatedBySignal())
        << "ended by signal " << helper.terminationStatus().value_or(-1);
    EXPECT_EQ(helper.terminationStatus(), 0) << t::readFile(work / "helper.log");
    // No core ran, so DNS was never taken over.
    EXPECT_EQ(t::readFile(resolvConf), resolvText);
}

} // namespace
