// The sandbox itself: private links, bus and resolv.conf; real daemons that answer; nothing left behind.

#include "netns_sandbox.hpp"

#include "processes.hpp"
#include "run.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vonelo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Reads to the end of the stream instead of asking for the size first, which matters because files
// under /proc report a size of 0. A file that cannot be opened gives an empty string, not an
// exception.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(NetnsSandbox, GivesTheTestItsOwnLinksResolvConfAndBus) {
    NetnsSandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    VONELO_REQUIRE_DAEMON(Daemon::systemBus);

    // Only lo exists until the test adds links, and it is up.
    auto links = NetnsSandbox::ip({"-o", "link", "show"});
    // The result is dereferenced below, so a failed command has to end the test here.
    ASSERT_TRUE(links) << links.error();
    EXPECT_NE(links->find("lo:"), std::string::npos);
    EXPECT_EQ(links->find("eth0"), std::string::npos) << *links;
    // Both addresses are searched for verbatim in the output of ip, so the IPv6 one must be in the
    // shortened form ip prints.
    ASSERT_TRUE(sandbox.addLink("isp0", {"10.10.0.2/24", "2001:db8:10::2/64"}));
    EXPECT_GT(sandbox.linkIndex("isp0"), 0);
    auto addresses = NetnsSandbox::ip({"-o", "addr", "show", "dev", "isp0"});
    ASSERT_TRUE(addresses) << addresses.error();
    EXPECT_NE(addresses->find("10.10.0.2/24"), std::string::npos) << *addresses;
    EXPECT_NE(addresses->find("2001:db8:10::2/64"), std::string::npos) << *addresses;
    // A sysfs mount keeps showing the network namespace it was mounted in, so this can fail even
    // though ip above already lists the link.
    EXPECT_TRUE(std::filesystem::exists("/sys/class/net/isp0")) << "/sys shows this namespace's links";

    sandbox.writeResolvConf("nameserver 10.10.0.1\n");
    EXPECT_EQ(fileText("/etc/resolv.conf"), "nameserver 10.10.0.1\n");

    // Asked before the start so that the later success can only come from the sandbox's own bus.
    // The bus itself owns this name.
    EXPECT_FALSE(busNameHasOwner("org.freedesktop.DBus")) << "no bus before startSystemBus";
    auto bus = sandbox.startSystemBus();
    ASSERT_TRUE(bus) << bus.error();
    EXPECT_TRUE(busNameHasOwner("org.freedesktop.DBus"));
    // Nothing here started resolved, so an owner would mean that the call reached some other bus.
    EXPECT_FALSE(busNameHasOwner("org.freedesktop.resolve1"));
}

TEST(NetnsSandbox, DnsmasqAnswersItsNamesAndNothingElse) {
    NetnsSandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    VONELO_REQUIRE_DAEMON(Daemon::dnsmasq);
    // The listening address has to be on a link before dnsmasq starts; the next test shows the
    // start failing without it.
    ASSERT_TRUE(sandbox.addLink("isp0", {"10.10.0.1/24", "2001:db8:10::1/64"}));
    auto started = sandbox.startDnsmasq(
        {"10.10.0.1", {{"known.example", "203.0.113.7"}, {"six.example", "2001:db8:77::7"}}});
    ASSERT_TRUE(started) << started.error();

    auto known = queryAddresses("10.10.0.1", "known.example");
    ASSERT_TRUE(known) << known.error();
    EXPECT_THAT(*known, ElementsAre("203.0.113.7"));
    // six.example was given only an IPv6 address, hence the extra true that the other queries
    // leave out.
    auto six = queryAddresses("10.10.0.1", "six.example", true);
    ASSERT_TRUE(six) << six.error();
    EXPECT_THAT(*six, ElementsAre("2001:db8:77::7"));
    auto unknown = queryAddresses("10.10.0.1", "unknown.example");
    // An unknown name is a successful query with an empty list, not an error, so both parts are
    // checked.
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_THAT(*unknown, IsEmpty());

    // Applications see it through the C library once resolv.conf names it.
    sandbox.writeResolvConf("nameserver 10.10.0.1\n");
    EXPECT_THAT(getentAddresses("known.example"), ElementsAre("203.0.113.7"));
    EXPECT_THAT(getentAddresses("unknown.example"), IsEmpty());
}

TEST(NetnsSandbox, ResolvedResolvesThroughALinkItWasToldAbout) {
    NetnsSandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    VONELO_REQUIRE_DAEMON(Daemon::systemBus);
    VONELO_REQUIRE_DAEMON(Daemon::resolved);
    VONELO_REQUIRE_DAEMON(Daemon::dnsmasq);
    ASSERT_TRUE(sandbox.addLink("isp0", {"10.10.0.2/24"}));
    auto dnsmasq = sandbox.startDnsmasq({"10.10.0.1", {{"known.example", "203.0.113.7"}}});
    // dnsmasq listens on an address of the link, as the ISP's resolver would be reached through it.
    ASSERT_FALSE(dnsmasq) << "10.10.0.1 is not on any link yet";
    // ip is static and acts on the link directly, giving isp0 a second address next to 10.10.0.2.
    // The same startDnsmasq call then has to succeed, which also shows that a failed start does
    // not block another try.
    ASSERT_TRUE(NetnsSandbox::ip({"addr", "add", "10.10.0.1/24", "dev", "isp0"}));
    dnsmasq = sandbox.startDnsmasq({"10.10.0.1", {{"known.example", "203.0.113.7"}}});
    ASSERT_TRUE(dnsmasq) << dnsmasq.error();
    // The bus comes first: resolved takes its name on it, and resolvectl reaches resolved through
    // it.
    ASSERT_TRUE(sandbox.startSystemBus());
    auto resolved = sandbox.startResolved();
    ASSERT_TRUE(resolved) << resolved.error();
    sandbox.writeResolvConf("nameserver 127.0.0.53\noptions edns0 trust-ad\n");

    auto resolvectl = (kResolvedRoot / "usr/bin/resolvectl").string();
    if (!std::filesystem::exists(resolvectl))
        resolvectl = "/usr/bin/resolvectl";
    auto set = run({resolvectl, "dns", "isp0", "10.10.0.1"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    // Makes isp0's server the one for names that no link claims with a domain of its own, as
    // known.example is.
    ASSERT_EQ(run({resolvectl, "default-route", "isp0", "yes"}).exitCode, 0);

    // Through resolved's stub, as glibc on a resolved machine asks.
    EXPECT_TRUE(eventually([] {
        return getentAddresses("known.example") == std::vector<std::string>{"203.0.113.7"};
    })) << "resolved's log:\n"
        << sandbox.process(Daemon::resolved)->log();
}

TEST(NetnsSandbox, NetworkManagerStartsAndSeesTheNamespacesLinks) {
    NetnsSandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    VONELO_REQUIRE_DAEMON(Daemon::systemBus);
    VONELO_REQUIRE_DAEMON(Daemon::networkManager);
    ASSERT_TRUE(sandbox.addVethPair("lan0", "lan0p"));
    ASSERT_TRUE(sandbox.startSystemBus());
    auto nm = sandbox.startNetworkManager();
    ASSERT_TRUE(nm) << nm.error();
    // The method takes an interface name and fails for one NetworkManager does not know, so the
    // exit code alone tells whether it sees lan0.
    auto devices = run({"/usr/bin/busctl", "--system", "call", "org.freedesktop.NetworkManager",
                        "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
                        "GetDeviceByIpIface", "s", "lan0"});
    EXPECT_EQ(devices.exitCode, 0) << devices.err << "\n" << sandbox.process(Daemon::networkManager)->log();
}

TEST(NetnsSandbox, LeavesNoDaemonRunningAndNoMount) {
    // Declared outside the inner block because they are checked after the sandbox is destroyed.
    pid_t bus = -1, dnsmasq = -1, orphan = -1;
    std::filesystem::path dir;
    std::string mountsBefore = fileText("/proc/self/mounts");
    {
        // The block exists to end the sandbox's lifetime; its destructor is what this test
        // examines.
        NetnsSandbox sandbox;
        ASSERT_TRUE(sandbox.ok());
        VONELO_REQUIRE_DAEMON(Daemon::systemBus);
        VONELO_REQUIRE_DAEMON(Daemon::dnsmasq);
        ASSERT_TRUE(sandbox.addLink("isp0", {"10.10.0.1/24"}));
        ASSERT_TRUE(sandbox.startSystemBus());
        ASSERT_TRUE(sandbox.startDnsmasq({"10.10.0.1", {{"known.example", "203.0.113.7"}}}));
        // A process the test did not start itself (as a daemon's own helper would be): an orphan.
        auto started = run({"/bin/sh", "-c", "sleep 600 >/dev/null 2>&1 & echo $!"});
        // The shell prints the background sleep's pid and exits, leaving sleep without its parent.
        // Its output goes to /dev/null so that it does not hold run's pipes open for 600 seconds.
        orphan = std::stoi(started.out);
        ASSERT_TRUE(isAlive(orphan));
        bus = sandbox.process(Daemon::systemBus)->pid();
        dnsmasq = sandbox.process(Daemon::dnsmasq)->pid();
        dir = sandbox.dir();
        ASSERT_TRUE(isAlive(bus));
        ASSERT_TRUE(isAlive(dnsmasq));
    }
    // Both daemons must be gone once the destructor has returned, while the orphan below is given
    // time to disappear.
    EXPECT_FALSE(isAlive(bus));
    EXPECT_FALSE(isAlive(dnsmasq));
    EXPECT_TRUE(eventually([&] { return !isAlive(orphan); }));
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(NetnsSandbox::linkIndex("isp0"), 0);
    // Comparing the whole text catches a mount left behind as well as one that went missing.
    EXPECT_EQ(fileText("/proc/self/mounts"), mountsBefore);
}

} // namespace
} // namespace vonelo::testing
