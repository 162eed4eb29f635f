// The systemd-resolved backend against a real systemd-resolved on a private bus, in the test's own
// network namespace (tests/netns): what resolved itself reports before, during and after a takeover.

#include "vonelo/helper/dns_manager.hpp"
#include "vonelo/helper/network_preferences.hpp"
#include "vonelo/helper/resolved_preferences.hpp"

#include "netns_sandbox.hpp"
#include "processes.hpp"
#include "run.hpp"

#include <filesystem>
#include <fstream>
#include <map>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vonelo::helper {
namespace {

using testing::Daemon;
using testing::NetnsSandbox;
using testing::run;

constexpr const char* kCore = "198.18.0.2";

std::string resolvectl() {
    auto extracted = testing::kResolvedRoot / "usr/bin/resolvectl";
    return std::filesystem::exists(extracted) ? extracted.string() : "/usr/bin/resolvectl";
}

void resolvectlOK(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {resolvectl()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto result = run(argv);
    ASSERT_EQ(result.exitCode, 0) << "resolvectl failed: " << result.err;
}

// resolved's own view of a link: its DNSEx, Domains and DefaultRoute properties as busctl prints them.
std::string linkView(const std::string& link) {
    int index = NetnsSandbox::linkIndex(link);
    auto path =
        run({"/usr/bin/busctl", "--system", "call", "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
             "org.freedesktop.resolve1.Manager", "GetLink", "i", std::to_string(index)});
    if (path.exitCode != 0)
        return "no link " + link + ": " + path.err;
    std::string object = path.out.substr(path.out.find('"') + 1);
    object = object.substr(0, object.find('"'));
    auto view = run({"/usr/bin/busctl", "--system", "get-property", "org.freedesktop.resolve1", object,
                     "org.freedesktop.resolve1.Link", "DNSEx", "Domains", "DefaultRoute"});
    return view.out + view.err;
}

std::map<std::string, std::string> views(const std::vector<std::string>& links) {
    std::map<std::string, std::string> out;
    for (const auto& link : links)
        out[link] = linkView(link);
    return out;
}

const std::string kTakenOverView = "a(iayqs) 1 2 4 198 18 0 2 0 \"\"\na(sb) 1 \".\" true\nb true\n";

class Resolved : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sandbox.ok());
        VONELO_REQUIRE_DAEMON(Daemon::systemBus);
        VONELO_REQUIRE_DAEMON(Daemon::resolved);
        // A wired link with IPv4 and IPv6 servers and a search domain; a VPN-like link with split DNS
        // (a routing domain only, a server with port and TLS name, not the default route); a wireless
        // link without servers of its own; a link that is down.
        ASSERT_TRUE(sandbox.addLink("eth0", {"10.1.0.2/24", "2001:db8:1::2/64"}));
        ASSERT_TRUE(sandbox.addLink("vpn0", {"10.8.0.2/24"}));
        ASSERT_TRUE(sandbox.addLink("wlan0", {"10.2.0.2/24"}));
        ASSERT_TRUE(sandbox.addLink("down0", {"10.4.0.2/24"}));
        ASSERT_TRUE(NetnsSandbox::ip({"link", "set", "down0", "down"}));
        ASSERT_TRUE(sandbox.startSystemBus());
        auto started = sandbox.startResolved();
        ASSERT_TRUE(started) << started.error();
        resolvectlOK({"dns", "eth0", "10.1.0.1", "2001:db8:1::1"});
        resolvectlOK({"domain", "eth0", "home.example"});
        resolvectlOK({"dns", "vpn0", "10.8.0.1:5353#dns.corp.example"});
        resolvectlOK({"domain", "vpn0", "~corp.example"});
        resolvectlOK({"default-route", "vpn0", "no"});
        resolvectlOK({"dns", "down0", "10.4.0.1"});
        before = views(links);
    }

    DNSManager manager() const {
        return DNSManager(backup, resolvedPreferences(sandbox.dir() / "lock", original), [] {});
    }

    NetnsSandbox sandbox;
    const std::vector<std::string> links = {"eth0", "vpn0", "wlan0", "down0"};
    std::filesystem::path backup = sandbox.dir() / "dns-backup.json";
    std::filesystem::path original = sandbox.dir() / "resolved.original";
    std::map<std::string, std::string> before;
};

TEST_F(Resolved, TakeOverPointsEveryUpLinkAtTheCoreAndRestoreGivesResolvedsOwnViewBack) {
    auto dns = manager();
    ASSERT_TRUE(dns.takeOver(kCore));
    for (const auto& link : {"eth0", "vpn0", "wlan0"})
        EXPECT_EQ(linkView(link), kTakenOverView) << link;
    EXPECT_EQ(linkView("down0"), before["down0"]) << "a link that is down is no selected service";
    // The backup keeps the servers as text, IPv6 and the extended form included.
    std::ifstream in(backup);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto backed = nlohmann::json::parse(text);
    EXPECT_EQ(backed, nlohmann::json::parse(R"({"eth0":["10.1.0.1","2001:db8:1::1"],
        "vpn0":["10.8.0.1:5353#dns.corp.example"],"wlan0":[]})"));
    EXPECT_TRUE(std::filesystem::exists(original));
    EXPECT_EQ(std::filesystem::status(original).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A second takeover keeps the first backup and what was kept of the links.
    ASSERT_TRUE(dns.takeOver(kCore));
    // A link that appears while taken over is left alone, by the takeover and by the restore.
    ASSERT_TRUE(sandbox.addLink("late0", {"10.5.0.2/24"}));
    ASSERT_TRUE(testing::eventually([] { return linkView("late0").starts_with("a(iayqs)"); }));
    resolvectlOK({"dns", "late0", "10.5.0.1"});
    std::string late = linkView("late0");

    dns.restore();
    EXPECT_EQ(views(links), before);
    EXPECT_EQ(linkView("late0"), late);
    EXPECT_FALSE(std::filesystem::exists(backup));
    EXPECT_FALSE(std::filesystem::exists(original));
}

TEST_F(Resolved, AKilledHelperIsRepairedByTheNextStart) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        bool ok = manager().takeOver(kCore);
        char byte = ok ? '1' : '0';
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(byte, '1');
    EXPECT_EQ(linkView("eth0"), kTakenOverView);

    // The next helper's start-up repair.
    manager().restore();
    EXPECT_EQ(views(links), before);
    EXPECT_FALSE(std::filesystem::exists(backup));
}

TEST_F(Resolved, WithoutTheKeptSettingsTheBackupStillBringsTheServersBack) {
    // A reboot empties /run; here the kept file is lost while the links still carry the takeover.
    ASSERT_TRUE(manager().takeOver(kCore));
    std::filesystem::remove(original);
    manager().restore();
    auto after = views(links);
    EXPECT_EQ(after["wlan0"], before["wlan0"]) << "a link without servers is reverted";
    EXPECT_THAT(after["eth0"], ::testing::StartsWith("a(iayqs) 2 2 4 10 1 0 1 0 \"\" 10 16 32 1 13 184 0 1"));
    EXPECT_THAT(after["eth0"], ::testing::HasSubstr("a(sb) 0\n")) << "the takeover's ~. is gone";
    EXPECT_FALSE(std::filesystem::exists(backup));
}

TEST_F(Resolved, AVanishedLinkIsSkippedAndTheOthersAreRestored) {
    ASSERT_TRUE(manager().takeOver(kCore));
    ASSERT_TRUE(sandbox.deleteLink("vpn0"));
    manager().restore();
    EXPECT_EQ(linkView("eth0"), before["eth0"]);
    EXPECT_EQ(linkView("wlan0"), before["wlan0"]);
    EXPECT_FALSE(std::filesystem::exists(backup));
}

TEST_F(Resolved, FailuresSayWhatToFix) {
    // resolved refuses changes to a link systemd-networkd manages; it learns that from networkd's
    // state file, which the sandbox's /run lets us write.
    ASSERT_TRUE(sandbox.addLink("nd0", {"10.6.0.2/24"}));
    std::filesystem::create_directories("/run/systemd/netif/links");
    std::ofstream("/run/systemd/netif/links/" + std::to_string(NetnsSandbox::linkIndex("nd0")))
        << "ADMIN_STATE=configured\nOPER_STATE=routable\n";
    sandbox.stop(Daemon::resolved);
    ASSERT_TRUE(sandbox.startResolved());

    auto preferences = resolvedPreferences(sandbox.dir() / "lock", original)();
    preferences->setPurpose(EditPurpose::takeOver);
    ASSERT_TRUE(preferences->lock()) << preferences->failureReason();
    auto services = preferences->currentSet()->services();
    ASSERT_TRUE(services);
    for (auto* service : *services)
        if (service->interfaceName() == "nd0")
            service->dnsProtocol()->setConfiguration({{kDNSServerAddresses, {kCore}}});
    EXPECT_FALSE(preferences->commitChanges());
    EXPECT_THAT(preferences->failureReason(),
                ::testing::StartsWith("systemd-resolved refused SetLinkDNS on nd0: "));
    preferences->unlock();

    sandbox.stop(Daemon::resolved);
    auto again = resolvedPreferences(sandbox.dir() / "lock", original)();
    EXPECT_FALSE(again->lock());
    EXPECT_EQ(again->failureReason(), "systemd-resolved is not running");
    EXPECT_FALSE(manager().takeOver(kCore));
    EXPECT_FALSE(std::filesystem::exists(backup)) << "nothing is backed up when nothing can change";
}

TEST(ResolvedServerText, RoundTripsEveryFormResolvedReports) {
    struct Case {
        std::string text;
        int family;
        unsigned short port;
        std::string name;
    };
    const Case cases[] = {
        {"192.0.2.1", AF_INET, 0, ""},
        {"2001:db8::1", AF_INET6, 0, ""},
        {"192.0.2.1:853", AF_INET, 853, ""},
        {"[2001:db8::1]:853", AF_INET6, 853, ""},
        {"192.0.2.1#dns.example", AF_INET, 0, "dns.example"},
        {"[fe80::1]:5353#dns.example", AF_INET6, 5353, "dns.example"},
    };
    for (const auto& c : cases) {
        auto server = parseResolvedServer(c.text);
        ASSERT_TRUE(server) << c.text;
        EXPECT_EQ(server->family, c.family) << c.text;
        EXPECT_EQ(server->port, c.port) << c.text;
        EXPECT_EQ(server->name, c.name) << c.text;
        EXPECT_EQ(resolvedServerText(*server), c.text);
    }
    for (const char* bad : {"", "dns.example", "192.0.2.1:", "192.0.2.1:0", "192.0.2.1:70000",
                            "[2001:db8::1]", "2001:db8::1:53x", "192.0.2.1#", "[192.0.2.1]:53"})
        EXPECT_FALSE(parseResolvedServer(bad)) << bad;
}

// Detection: resolved when its stub is in resolv.conf or its bus name is owned, else the file
// (NetworkManager is not running here).
TEST(ResolvedDetection, ChoosesResolvedWhereItOwnsDNS) {
    NetnsSandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    VONELO_REQUIRE_DAEMON(Daemon::systemBus);
    VONELO_REQUIRE_DAEMON(Daemon::resolved);
    ASSERT_TRUE(sandbox.startSystemBus());
    struct Case {
        const char* what;
        const char* resolvConf;
        bool resolvedRuns;
        const char* backend;
    };
    const Case cases[] = {
        {"the stub in resolv.conf", "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n", false,
         "resolved"},
        {"the local-only stub", "nameserver 127.0.0.54\n", false, "resolved"},
        {"its bus name owned", "nameserver 10.1.0.1\n", true, "resolved"},
        {"neither", "nameserver 10.1.0.1\n", false, "resolvconf"},
        {"the stub's address only in a comment", "# nameserver 127.0.0.53\nnameserver 10.1.0.1\n", false,
         "resolvconf"},
    };
    for (const auto& c : cases) {
        sandbox.writeResolvConf(c.resolvConf);
        if (c.resolvedRuns && !sandbox.process(Daemon::resolved)) {
            ASSERT_TRUE(sandbox.startResolved());
        }
        if (!c.resolvedRuns)
            sandbox.stop(Daemon::resolved);
        EXPECT_EQ(detectDNSBackend(), c.backend) << c.what;
        EXPECT_TRUE(makePreferences("auto")) << c.what;
    }
}

} // namespace
} // namespace vonelo::helper
