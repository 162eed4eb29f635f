// The NetworkManager backend against a real NetworkManager on a private system bus, in
// the test's own network and mount namespace. Connections come from keyfiles on veth
// links; what the tests compare is NetworkManager's own view (its applied connections,
// saved profiles and DNS configuration) and the resolv.conf it writes.

#include "vonelo/helper/dns_manager.hpp"
#include "vonelo/helper/network_manager_preferences.hpp"
#include "vonelo/helper/resolv_conf_preferences.hpp"
#include "vonelo/helper/resolved_preferences.hpp"
#include "vonelo/platform/fs.hpp"
#include "vonelo/platform/process.hpp"

#include "netns_sandbox.hpp"
#include "processes.hpp"
#include "run.hpp"
#include "temp_dir.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vonelo::helper {
namespace {

using namespace test;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vonelo::testing::Daemon;
using vonelo::testing::eventually;
using vonelo::testing::NetnsSandbox;
using vonelo::testing::TempDir;

constexpr const char* kLanUuid = "6a1e0b52-6c1d-4e55-9a0b-1b6f3c2d0001";
constexpr const char* kCorpUuid = "6a1e0b52-6c1d-4e55-9a0b-1b6f3c2d0002";
constexpr const char* kLateUuid = "6a1e0b52-6c1d-4e55-9a0b-1b6f3c2d0003";
constexpr const char* kCore = "198.18.0.2";

// A LAN with IPv4 and IPv6 servers, a VPN-like connection with split DNS, and one that
// only comes up when a test says so.
const std::map<std::string, std::string> kConnections = {
    {"lan.nmconnection", std::string("[connection]\nid=lan\nuuid=") + kLanUuid +
                             "\ntype=ethernet\ninterface-name=eth0\n"
                             "[ipv4]\nmethod=manual\naddress1=10.10.0.2/24,10.10.0.1\n"
                             "dns=192.0.2.53;192.0.2.54;\n"
                             "[ipv6]\nmethod=manual\naddress1=fd00:10::2/64\ndns=fd00:53::1;\n"},
    {"corp.nmconnection", std::string("[connection]\nid=corp\nuuid=") + kCorpUuid +
                              "\ntype=ethernet\ninterface-name=corp0\n"
                              "[ipv4]\nmethod=manual\naddress1=10.20.0.2/24\ndns=10.20.0.53;\n"
                              "dns-search=~corp.example;\n"
                              "[ipv6]\nmethod=disabled\n"},
    {"late.nmconnection", std::string("[connection]\nid=late\nuuid=") + kLateUuid +
                              "\ntype=ethernet\ninterface-name=late0\nautoconnect=false\n"
                              "[ipv4]\nmethod=manual\naddress1=10.30.0.2/24\ndns=192.0.2.99;\n"
                              "[ipv6]\nmethod=disabled\n"},
};

// The veth peers stay out of NetworkManager's hands. It cannot replace the sandbox's
// /etc/resolv.conf (a bind mount: its rename fails with EBUSY), but writes the same text to
// its own copy in /run first, which the tests read.
constexpr const char* kConfig = "[main]\nrc-manager=file\nno-auto-default=*\n"
                                "[keyfile]\nunmanaged-devices=interface-name:p-*\n";

testing::RunResult tool(std::vector<std::string> argv) {
    return testing::run(argv);
}

// busctl's JSON for a call or property on NetworkManager; null when it failed.
json bus(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/busctl", "--system", "--json=short"});
    auto result = tool(arguments);
    if (result.exitCode != 0) {
        ADD_FAILURE() << "busctl failed: " << result.err;
        return nullptr;
    }
    return json::parse(result.out, nullptr, false);
}

std::string devicePath(const std::string& interface) {
    auto reply = bus({"call", "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                      "org.freedesktop.NetworkManager", "GetDeviceByIpIface", "s", interface});
    return reply.is_null() ? std::string() : reply["data"][0].get<std::string>();
}

// The device's applied connection as NetworkManager reports it: settings and version.
json appliedReply(const std::string& interface) {
    return bus({"call", "org.freedesktop.NetworkManager", devicePath(interface),
                "org.freedesktop.NetworkManager.Device", "GetAppliedConnection", "u", "0"});
}
json applied(const std::string& interface) {
    auto reply = appliedReply(interface);
    return reply.is_null() ? reply : reply["data"][0];
}
std::uint64_t appliedVersion(const std::string& interface) {
    auto reply = appliedReply(interface);
    return reply.is_null() ? 0 : reply["data"][1].get<std::uint64_t>();
}

json savedProfile(const std::string& uuid) {
    auto path = bus({"call", "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager/Settings",
                     "org.freedesktop.NetworkManager.Settings", "GetConnectionByUuid", "s", uuid});
    if (path.is_null())
        return path;
    auto reply = bus({"call", "org.freedesktop.NetworkManager", path["data"][0].get<std::string>(),
                      "org.freedesktop.NetworkManager.Settings.Connection", "GetSettings"});
    return reply.is_null() ? reply : reply["data"][0];
}

json dnsConfiguration() {
    auto reply =
        bus({"get-property", "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager/DnsManager",
             "org.freedesktop.NetworkManager.DnsManager", "Configuration"});
    return reply.is_null() ? reply : reply["data"];
}

// The value of a setting in busctl's JSON of a connection; null when it is not there.
json setting(const json& connection, const std::string& group, const std::string& key) {
    if (!connection.is_object() || !connection.contains(group) || !connection[group].contains(key))
        return nullptr;
    return connection[group][key]["data"];
}

std::vector<std::string> sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
}

std::vector<std::string> sortedEntries(const json& configuration) {
    std::vector<std::string> entries;
    if (configuration.is_array())
        for (const auto& entry : configuration)
            entries.push_back(entry.dump());
    return sorted(entries);
}

bool nmcli(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/bin/nmcli");
    auto result = tool(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    return result.exitCode == 0;
}

bool isActive(const std::string& connection) {
    auto result = tool({"/usr/bin/nmcli", "-g", "GENERAL.STATE", "connection", "show", connection});
    return result.exitCode == 0 && result.out == "activated\n";
}

class NetworkManagerDNS : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sandbox.ok());
        VONELO_REQUIRE_DAEMON(Daemon::networkManager);
        auto bus = sandbox.startSystemBus();
        ASSERT_TRUE(bus) << bus.error();
        for (const char* link : {"eth0", "corp0", "late0"}) {
            auto made = sandbox.addVethPair(link, std::string("p-") + link);
            ASSERT_TRUE(made) << made.error();
        }
        auto started = sandbox.startNetworkManager({kConfig, kConnections});
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(eventually([] { return isActive("lan") && isActive("corp"); }, std::chrono::seconds(30)))
            << sandbox.process(Daemon::networkManager)->log();
        // Its resolv.conf shows both connections' servers once it has written them.
        ASSERT_TRUE(eventually([&] { return servers().size() == 4; })) << resolvConf();
    }

    std::string resolvConf() const { return testing::readFile("/run/NetworkManager/resolv.conf"); }
    std::vector<std::string> servers() const { return resolvConfServers(resolvConf()); }

    DNSManager manager() {
        return DNSManager(backup, networkManagerPreferences(state, dir / "nm.lock"), [] {});
    }

    NetnsSandbox sandbox;
    TempDir dir;
    std::filesystem::path backup = dir / "dns-backup.json";
    std::filesystem::path state = dir / "nm-state.json";
};

TEST_F(NetworkManagerDNS, TakeOverPointsEveryConnectionAtTheCoreAndRestoreGivesBackWhatWasApplied) {
    const json lanBefore = applied("eth0");
    const json corpBefore = applied("corp0");
    const json lanSaved = savedProfile(kLanUuid);
    const json corpSaved = savedProfile(kCorpUuid);
    const json dnsBefore = dnsConfiguration();
    const auto serversBefore = servers();
    ASSERT_EQ(setting(lanBefore, "ipv6", "dns-data"), json({"fd00:53::1"}));

    LogCapture log;
    auto dns = manager();
    ASSERT_TRUE(dns.takeOver(kCore));
    EXPECT_EQ(log.take(), std::vector<std::string>{"VoneloHelper DNS overridden for 2 services"});

    // The backup holds every connection's own servers, IPv4 before IPv6.
    EXPECT_EQ(json::parse(testing::readFile(backup)),
              json({{kLanUuid, {"192.0.2.53", "192.0.2.54", "fd00:53::1"}}, {kCorpUuid, {"10.20.0.53"}}}));
    struct stat st{};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    for (const char* interface : {"eth0", "corp0"}) {
        SCOPED_TRACE(interface);
        auto now = applied(interface);
        EXPECT_EQ(setting(now, "ipv4", "dns-data"), json({kCore}));
        EXPECT_EQ(setting(now, "ipv4", "ignore-auto-dns"), json(true));
        EXPECT_EQ(setting(now, "ipv6", "ignore-auto-dns"), json(true));
        EXPECT_EQ(setting(now, "ipv6", "dns-data"), nullptr);
        EXPECT_EQ(setting(now, "ipv6", "dns"), nullptr);
    }
    // Split DNS stays: the VPN-like connection still routes its domain, now to the core.
    EXPECT_EQ(setting(applied("corp0"), "ipv4", "dns-search"), json({"~corp.example"}));
    // Runtime changes only: the saved profiles are as they were.
    EXPECT_EQ(savedProfile(kLanUuid), lanSaved);
    EXPECT_EQ(savedProfile(kCorpUuid), corpSaved);

    // NetworkManager's DNS configuration and the resolv.conf it writes know only the core.
    ASSERT_TRUE(eventually([&] { return servers() == std::vector<std::string>{kCore}; })) << resolvConf();
    auto configuration = dnsConfiguration();
    ASSERT_TRUE(configuration.is_array());
    EXPECT_EQ(configuration.size(), 2u) << configuration.dump();
    std::map<std::string, json> byInterface;
    for (const auto& entry : configuration) {
        EXPECT_EQ(entry["nameservers"]["data"], json({kCore})) << entry.dump();
        byInterface[entry["interface"]["data"].get<std::string>()] = entry;
    }
    ASSERT_TRUE(byInterface.contains("corp0"));
    EXPECT_EQ(byInterface["corp0"]["domains"]["data"], json({"~corp.example"}));
    EXPECT_TRUE(byInterface.contains("eth0"));

    // A second takeover keeps the first backup and state.
    const auto backupBytes = testing::readFile(backup);
    const auto stateBytes = testing::readFile(state);
    ASSERT_TRUE(manager().takeOver(kCore));
    EXPECT_EQ(testing::readFile(backup), backupBytes);
    EXPECT_EQ(testing::readFile(state), stateBytes);
    log.take();

    dns.restore();
    EXPECT_EQ(log.take(), std::vector<std::string>{"VoneloHelper DNS restored"});
    EXPECT_EQ(applied("eth0"), lanBefore);
    EXPECT_EQ(applied("corp0"), corpBefore);
    EXPECT_EQ(savedProfile(kLanUuid), lanSaved);
    EXPECT_EQ(savedProfile(kCorpUuid), corpSaved);
    // The same servers and entries; among connections of equal DNS priority NetworkManager
    // lists the one updated last first, so their order may change.
    EXPECT_TRUE(eventually([&] { return sorted(servers()) == sorted(serversBefore); })) << resolvConf();
    EXPECT_EQ(sortedEntries(dnsConfiguration()), sortedEntries(dnsBefore));
    EXPECT_FALSE(std::filesystem::exists(backup));
    EXPECT_FALSE(std::filesystem::exists(state));
}

// Someone's runtime change from before the takeover, and one made during it, both
// outlive the restore: only the takeover's own settings are undone.
TEST_F(NetworkManagerDNS, RestoreKeepsRuntimeChangesMadeBeforeAndDuringTheTakeover) {
    ASSERT_TRUE(nmcli({"device", "modify", "eth0", "ipv4.dns-search", "lan.example"}));
    const json lanBefore = applied("eth0");
    ASSERT_EQ(setting(lanBefore, "ipv4", "dns-search"), json({"lan.example"}));
    ASSERT_NE(lanBefore, savedProfile(kLanUuid));
    json corpExpected = applied("corp0");

    auto dns = manager();
    ASSERT_TRUE(dns.takeOver(kCore));
    ASSERT_TRUE(nmcli({"device", "modify", "corp0", "ipv4.dns-priority", "10"}));
    corpExpected["ipv4"]["dns-priority"] = {{"type", "i"}, {"data", 10}};

    LogCapture log;
    dns.restore();
    EXPECT_EQ(log.take(), std::vector<std::string>{"VoneloHelper DNS restored"});
    EXPECT_EQ(applied("eth0"), lanBefore);
    EXPECT_EQ(applied("corp0"), corpExpected);
}

// Without the state file (a reboot, say) the saved profile tells what ignore-auto-dns was.
TEST_F(NetworkManagerDNS, RestoreWithoutTheStateFileTakesTheSavedProfile) {
    const json lanBefore = applied("eth0");
    auto dns = manager();
    ASSERT_TRUE(dns.takeOver(kCore));
    ASSERT_TRUE(std::filesystem::remove(state));
    dns.restore();
    EXPECT_FALSE(std::filesystem::exists(backup));
    EXPECT_EQ(applied("eth0"), lanBefore);
}

TEST_F(NetworkManagerDNS, ConnectionsThatCameOrWentDuringTheTakeoverAreLeftAlone) {
    const json lanBefore = applied("eth0");
    auto dns = manager();
    ASSERT_TRUE(dns.takeOver(kCore));

    ASSERT_TRUE(nmcli({"connection", "up", "late"}));
    ASSERT_TRUE(nmcli({"connection", "down", "corp"}));
    const json lateApplied = applied("late0");
    const auto lateVersion = appliedVersion("late0");
    ASSERT_EQ(setting(lateApplied, "ipv4", "dns-data"), json({"192.0.2.99"}));

    LogCapture log;
    dns.restore();
    EXPECT_EQ(log.take(), std::vector<std::string>{"VoneloHelper DNS restored"});
    EXPECT_EQ(applied("eth0"), lanBefore);
    // Not reapplied at all: its version is the one activation gave it.
    EXPECT_EQ(applied("late0"), lateApplied);
    EXPECT_EQ(appliedVersion("late0"), lateVersion);
    EXPECT_FALSE(std::filesystem::exists(backup));
}

// Roaming while connected: servers someone else gave a connection during the takeover are
// newer than the backup's, and the restore leaves that connection as it is.
TEST_F(NetworkManagerDNS, ServersSetWhileTakenOverStay) {
    auto dns = manager();
    ASSERT_TRUE(dns.takeOver(kCore));
    // A runtime change of the applied connection (a dispatcher script, the user in nmcli) ...
    ASSERT_TRUE(nmcli({"device", "modify", "eth0", "ipv4.dns", "10.9.9.9"}));
    // ... and a connection activated again, on a new network, with its profile's servers.
    ASSERT_TRUE(nmcli({"connection", "up", "corp"}));
    ASSERT_TRUE(eventually([] { return isActive("corp"); }));
    const json lanSet = applied("eth0");
    const json corpSet = applied("corp0");
    ASSERT_EQ(setting(lanSet, "ipv4", "dns-data"), json({"10.9.9.9"}));
    ASSERT_EQ(setting(corpSet, "ipv4", "dns-data"), json({"10.20.0.53"}));
    const auto lanVersion = appliedVersion("eth0");
    const auto corpVersion = appliedVersion("corp0");

    LogCapture log;
    dns.restore();
    EXPECT_EQ(log.take(), std::vector<std::string>{"VoneloHelper DNS restored"});
    // The runtime change's server stays; only the takeover's ignore-auto-dns goes, so DHCP's
    // servers would count again.
    json lanExpected = lanSet;
    lanExpected["ipv4"].erase("ignore-auto-dns");
    lanExpected["ipv6"].erase("ignore-auto-dns");
    EXPECT_EQ(applied("eth0"), lanExpected);
    EXPECT_EQ(applied("corp0"), corpSet);
    EXPECT_GT(appliedVersion("eth0"), lanVersion);
    EXPECT_EQ(appliedVersion("corp0"), corpVersion) << "not reapplied";
    EXPECT_FALSE(std::filesystem::exists(backup));
}

// An address NetworkManager will not take: the takeover fails with its words, and the
// restore the core runner then runs leaves nothing of it behind.
TEST_F(NetworkManagerDNS, ARefusedReapplyFailsTheTakeoverWithNetworkManagersReason) {
    const json lanBefore = applied("eth0");
    const json corpBefore = applied("corp0");
    LogCapture log;
    auto dns = manager();
    EXPECT_FALSE(dns.takeOver("not-an-address"));
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("VoneloHelper DNS override failed: cannot apply the changes: "
                                     "NetworkManager refused Reapply on "));
    dns.restore();
    EXPECT_EQ(log.take(), std::vector<std::string>{"VoneloHelper DNS restored"});
    EXPECT_EQ(applied("eth0"), lanBefore);
    EXPECT_EQ(applied("corp0"), corpBefore);
}

// The real helper, killed while the core runs and the DNS is taken over: the next helper
// start gives every connection back what was applied, from the backup and its state in /run.
// The stand-in core makes its real TUN device here, which NetworkManager shows as an external
// connection that the takeover must leave alone.
TEST_F(NetworkManagerDNS, AHelperKilledWhileTakenOverIsRepairedByTheNextStart) {
#ifndef VONELO_CLIENT_SIGNED
    GTEST_SKIP() << "built with a maker's identity: no test client carries it";
#endif
    const json lanBefore = applied("eth0");
    const json corpBefore = applied("corp0");
    const auto sock = dir / "helper.sock";
    const auto stateDir = dir / "state";
    const auto operators = dir / "operators";
    const auto logPath = dir / "helper.log";
    testing::writeFile(operators, "# operators\n");
    ::chmod(dir.path().c_str(), 0755);

    auto startHelper = [&]() -> std::optional<platform::ChildProcess> {
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        EXPECT_GE(log, 0);
        platform::SpawnOptions o;
        o.executable = VONELO_HELPER_PATH;
        o.arguments = {"--socket",        sock.string(),      "--state-dir",
                       stateDir.string(), "--dns-backend",    "networkmanager",
                       "--operators",     operators.string(), "--foreground"};
        o.outputFd = log;
        auto spawned = platform::ChildProcess::spawn(o);
        ::close(log);
        if (!spawned) {
            ADD_FAILURE() << spawned.error();
            return std::nullopt;
        }
        return std::move(*spawned);
    };
    auto helperLog = [&] { return platform::fs::readFile(logPath).value_or(""); };
    auto stop = [](std::optional<platform::ChildProcess>& helper) {
        if (helper && helper->isRunning()) {
            helper->terminate();
            if (!helper->waitFor(std::chrono::seconds(10)))
                helper->kill();
            helper->waitFor(std::chrono::seconds(5));
        }
    };

    auto first = startHelper();
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(sock); })) << helperLog();
    const auto config = dir / "core.yaml";
    testing::writeFile(config, "mixed-port: 19691\ntun:\n  enable: true\nvonelo-standin:\n  mode: ready\n");
    auto reply = tool({VONELO_CLIENT_PATH, "--socket", sock.string(), "start", VONELO_STANDIN_PATH,
                       dir.path().string(), config.string()});
    EXPECT_EQ(reply.out, "{\"message\":null}\n") << reply.err << helperLog();
    EXPECT_EQ(setting(applied("eth0"), "ipv4", "dns-data"), json({kCore})) << helperLog();
    EXPECT_EQ(setting(applied("corp0"), "ipv4", "dns-data"), json({kCore}));
    auto meta = tool({"/usr/bin/nmcli", "-g", "GENERAL.STATE,GENERAL.CONNECTION", "device", "show", "Meta"});
    // NetworkManager mirrors the core's TUN device as an external connection; not a service.
    EXPECT_EQ(meta.out, "100 (connected (externally))\nMeta\n") << meta.err;
    EXPECT_THAT(helperLog(), HasSubstr("VoneloHelper DNS overridden for 2 services"));
    EXPECT_TRUE(std::filesystem::exists(stateDir / "dns-backup.json"));
    EXPECT_TRUE(std::filesystem::exists(kNetworkManagerStateFile));

    first->kill();
    first->waitFor(std::chrono::seconds(5));
    EXPECT_EQ(setting(applied("eth0"), "ipv4", "dns-data"), json({kCore}));

    auto second = startHelper();
    ASSERT_TRUE(second);
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(stateDir / "dns-backup.json"); }))
        << helperLog();
    EXPECT_EQ(applied("eth0"), lanBefore);
    EXPECT_EQ(applied("corp0"), corpBefore);
    EXPECT_FALSE(std::filesystem::exists(kNetworkManagerStateFile));
    EXPECT_THAT(helperLog(), HasSubstr("VoneloHelper DNS restored"));
    stop(second);
}

// Where NetworkManager hands DNS to systemd-resolved, the backend still works when chosen:
// NetworkManager passes the takeover on to resolved's link, and the restore back.
TEST(NetworkManagerDNSOverResolved, TheTakeoverReachesResolvedsLinks) {
    NetnsSandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    VONELO_REQUIRE_DAEMON(Daemon::networkManager);
    VONELO_REQUIRE_DAEMON(Daemon::resolved);
    auto bus = sandbox.startSystemBus();
    ASSERT_TRUE(bus) << bus.error();
    auto made = sandbox.addVethPair("eth0", "p-eth0");
    ASSERT_TRUE(made) << made.error();
    auto resolved = sandbox.startResolved();
    ASSERT_TRUE(resolved) << resolved.error();
    auto started =
        sandbox.startNetworkManager({std::string("[main]\ndns=systemd-resolved\nno-auto-default=*\n"
                                                 "[keyfile]\nunmanaged-devices=interface-name:p-*\n"),
                                     {*kConnections.find("lan.nmconnection")}});
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(eventually([] { return isActive("lan"); }, std::chrono::seconds(30)));

    // resolved's own view of the link's servers, as busctl prints them.
    auto linkDNS = [&] {
        auto link = tool({"/usr/bin/busctl", "--system", "call", "org.freedesktop.resolve1",
                          "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", "GetLink", "i",
                          std::to_string(sandbox.linkIndex("eth0"))});
        auto path = link.out.substr(link.out.find('"') + 1);
        path = path.substr(0, path.find('"'));
        return tool({"/usr/bin/busctl", "--system", "get-property", "org.freedesktop.resolve1", path,
                     "org.freedesktop.resolve1.Link", "DNS"})
            .out;
    };
    // The connection's own IPv4 servers, as resolved has them from NetworkManager (whether its
    // IPv6 server is there yet depends on the address having passed duplicate detection).
    auto hasOwn = [&] {
        auto servers = linkDNS();
        return servers.find("2 4 192 0 2 53 2 4 192 0 2 54") != std::string::npos &&
               servers.find("198 18 0 2") == std::string::npos;
    };
    ASSERT_TRUE(eventually(hasOwn)) << linkDNS();
    const json before = applied("eth0");

    TempDir dir;
    DNSManager dns(dir / "dns-backup.json", networkManagerPreferences(dir / "state.json", dir / "lock"),
                   [] {});
    ASSERT_TRUE(dns.takeOver(kCore));
    EXPECT_TRUE(eventually([&] { return linkDNS() == "a(iay) 1 2 4 198 18 0 2\n"; })) << linkDNS();
    dns.restore();
    EXPECT_EQ(applied("eth0"), before);
    EXPECT_TRUE(eventually(hasOwn)) << linkDNS();
}

// Where NetworkManager feeds systemd-resolved, detection picks the resolved backend, which puts the
// core's DNS on the core's own device. NetworkManager pushing its links' DNS again while connected (a
// runtime change, a connection activated anew after roaming) must not undo that.
TEST(NetworkManagerDNSOverResolved, ItsPushesLeaveTheCoresLinkAlone) {
    NetnsSandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    VONELO_REQUIRE_DAEMON(Daemon::networkManager);
    VONELO_REQUIRE_DAEMON(Daemon::resolved);
    auto bus = sandbox.startSystemBus();
    ASSERT_TRUE(bus) << bus.error();
    auto made = sandbox.addVethPair("eth0", "p-eth0");
    ASSERT_TRUE(made) << made.error();
    auto resolved = sandbox.startResolved();
    ASSERT_TRUE(resolved) << resolved.error();
    auto started =
        sandbox.startNetworkManager({std::string("[main]\ndns=systemd-resolved\nno-auto-default=*\n"
                                                 "[keyfile]\nunmanaged-devices=interface-name:p-*\n"),
                                     {*kConnections.find("lan.nmconnection")}});
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(eventually([] { return isActive("lan"); }, std::chrono::seconds(30)));
    // The core's device appears while NetworkManager runs, as it does on a desktop.
    auto core = sandbox.addLink("Meta", {"198.18.0.1/30"});
    ASSERT_TRUE(core) << core.error();

    // resolved's own view of a link: its DNSEx, Domains and DefaultRoute properties.
    auto view = [&](const std::string& name) {
        auto link = tool({"/usr/bin/busctl", "--system", "call", "org.freedesktop.resolve1",
                          "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", "GetLink", "i",
                          std::to_string(sandbox.linkIndex(name))});
        auto path = link.out.substr(link.out.find('"') + 1);
        path = path.substr(0, path.find('"'));
        return tool({"/usr/bin/busctl", "--system", "get-property", "org.freedesktop.resolve1", path,
                     "org.freedesktop.resolve1.Link", "DNSEx", "Domains", "DefaultRoute"})
            .out;
    };
    const std::string takenOver = "a(iayqs) 1 2 4 198 18 0 2 0 \"\"\na(sb) 1 \".\" true\nb true\n";
    auto hasServer = [&](const std::string& bytes) { return view("eth0").find(bytes) != std::string::npos; };
    ASSERT_TRUE(eventually([&] { return hasServer("2 4 192 0 2 53 0"); })) << view("eth0");
    ASSERT_TRUE(eventually([&] { return view("Meta").starts_with("a(iayqs)"); })) << view("Meta");
    ASSERT_TRUE(eventually([] {
        return tool({"/usr/bin/nmcli", "-g", "DEVICE", "device"}).out.find("Meta\n") != std::string::npos;
    })) << "NetworkManager knows the core's device";

    TempDir dir;
    DNSManager dns(dir / "dns-backup.json", resolvedPreferences(dir / "lock", dir / "original"), [] {});
    ASSERT_TRUE(dns.takeOver(kCore, "Meta"));
    EXPECT_EQ(view("Meta"), takenOver);

    // Each push is seen landing on eth0 before the core's link is looked at.
    ASSERT_TRUE(nmcli({"device", "modify", "eth0", "ipv4.dns", "192.0.2.77"}));
    ASSERT_TRUE(eventually([&] { return hasServer("2 4 192 0 2 77 0"); })) << view("eth0");
    EXPECT_EQ(view("Meta"), takenOver) << "after a runtime change";
    ASSERT_TRUE(nmcli({"connection", "up", "lan"}));
    ASSERT_TRUE(eventually([&] { return hasServer("2 4 192 0 2 53 0") && !hasServer("2 4 192 0 2 77 0"); }))
        << view("eth0");
    EXPECT_EQ(view("Meta"), takenOver) << "after the connection came up again";
    const auto eth0 = view("eth0");

    dns.restore();
    EXPECT_EQ(view("Meta"), "a(iayqs) 0\na(sb) 0\nb false\n");
    EXPECT_EQ(view("eth0"), eth0);
}

TEST(NetworkManagerDNSWithoutNetworkManager, TakeOverFailsSayingSoAndTheProbeSaysNo) {
    NetnsSandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    auto bus = sandbox.startSystemBus();
    ASSERT_TRUE(bus) << bus.error();
    TempDir dir;
    LogCapture log;
    DNSManager dns(dir / "dns-backup.json", networkManagerPreferences(dir / "state.json", dir / "lock"),
                   [] {});
    EXPECT_FALSE(dns.takeOver(kCore));
    EXPECT_EQ(log.take(),
              std::vector<std::string>{"VoneloHelper DNS override failed: cannot list the network "
                                       "services: NetworkManager is not running"});
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
    EXPECT_FALSE(networkManagerManagesDNS());
}

TEST(NetworkManagerDNSProbe, SaysWhetherNetworkManagerManagesTheResolver) {
    struct Case {
        const char* config;
        bool manages;
    };
    const Case cases[] = {
        {"[main]\nrc-manager=file\n", true},
        {"[main]\ndns=none\n", false},
        {"[main]\nrc-manager=unmanaged\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        NetnsSandbox sandbox;
        ASSERT_TRUE(sandbox.ok());
        VONELO_REQUIRE_DAEMON(Daemon::networkManager);
        auto bus = sandbox.startSystemBus();
        ASSERT_TRUE(bus) << bus.error();
        auto started = sandbox.startNetworkManager({c.config, {}});
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(networkManagerManagesDNS(), c.manages);
    }
}

} // namespace
} // namespace vonelo::helper
