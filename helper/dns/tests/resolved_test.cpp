// The systemd-resolved backend against a real systemd-resolved on a private bus, in the test's own
// network namespace (tests/netns): what resolved itself reports before, during and after a takeover.

#include "vonelo/helper/dns_manager.hpp"
#include "vonelo/helper/network_preferences.hpp"
#include "vonelo/helper/resolved_preferences.hpp"

#include "netns_sandbox.hpp"
#include "processes.hpp"
#include "run.hpp"
#include "test_support.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <signal.h>
#include <sys/stat.h>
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
// The core's device as the core brings it up; resolved knows nothing of it but the link.
const std::string kCoreLink = "Meta";

// resolved's own answer to ResolveHostname for an IPv4 address of `name`: the addresses as text,
// or why there was none.
std::string resolvedAnswer(const std::string& name) {
    auto reply =
        run({"/usr/bin/busctl", "--system", "call", "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
             "org.freedesktop.resolve1.Manager", "ResolveHostname", "isit", "0", name, "2", "0"});
    if (reply.exitCode != 0)
        return "no answer: " + reply.err;
    // a(iiay)st N  IFINDEX FAMILY 4 B1 B2 B3 B4 ... "NAME" FLAGS
    std::istringstream in(reply.out);
    std::string signature;
    int count = 0;
    in >> signature >> count;
    std::string out;
    for (int i = 0; i < count; ++i) {
        int ifindex = 0, family = 0, size = 0;
        in >> ifindex >> family >> size;
        std::string address;
        for (int b = 0; b < size; ++b) {
            int byte = 0;
            in >> byte;
            address += (b ? "." : "") + std::to_string(byte);
        }
        out += (out.empty() ? "" : " ") + address;
    }
    return out;
}

class Resolved : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sandbox.ok());
        VONELO_REQUIRE_DAEMON(Daemon::systemBus);
        VONELO_REQUIRE_DAEMON(Daemon::resolved);
        // A wired link with IPv4 and IPv6 servers and a search domain; a VPN-like link with split DNS
        // (a routing domain only, a server with port and TLS name, not the default route); a wireless
        // link without servers of its own; a link that is down; the core's device.
        ASSERT_TRUE(sandbox.addLink("eth0", {"10.1.0.2/24", "2001:db8:1::2/64"}));
        ASSERT_TRUE(sandbox.addLink("vpn0", {"10.8.0.2/24"}));
        ASSERT_TRUE(sandbox.addLink("wlan0", {"10.2.0.2/24"}));
        ASSERT_TRUE(sandbox.addLink("down0", {"10.4.0.2/24"}));
        ASSERT_TRUE(NetnsSandbox::ip({"link", "set", "down0", "down"}));
        ASSERT_TRUE(sandbox.addLink(kCoreLink, {"198.18.0.1/30"}));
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
        coreBefore = linkView(kCoreLink);
    }

    DNSManager manager() const {
        return DNSManager(backup, resolvedPreferences(sandbox.dir() / "lock", original), [] {});
    }

    NetnsSandbox sandbox;
    const std::vector<std::string> links = {"eth0", "vpn0", "wlan0", "down0"};
    std::filesystem::path backup = sandbox.dir() / "dns-backup.json";
    std::filesystem::path original = sandbox.dir() / "resolved.original";
    std::map<std::string, std::string> before;
    std::string coreBefore;
};

TEST_F(Resolved, TakeOverPutsTheCoreOnItsOwnLinkAndLeavesEveryOtherLinkAlone) {
    auto dns = manager();
    test::LogCapture log;
    ASSERT_TRUE(dns.takeOver(kCore, kCoreLink));
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{"VoneloHelper DNS overridden for 1 services",
                                        "VoneloHelper DNS backend: systemd-resolved, link Meta"}));
    EXPECT_EQ(linkView(kCoreLink), kTakenOverView);
    EXPECT_EQ(views(links), before);
    // The backup's one member is the core's link, which had no servers of its own; nothing else is kept.
    std::ifstream in(backup);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(R"({"Meta":[]})"));
    EXPECT_FALSE(std::filesystem::exists(original));

    // A second takeover keeps the first backup.
    ASSERT_TRUE(dns.takeOver(kCore, kCoreLink));
    std::ifstream again(backup);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), text);
    // A link that appears while taken over is left alone, by the takeover and by the restore.
    ASSERT_TRUE(sandbox.addLink("late0", {"10.5.0.2/24"}));
    ASSERT_TRUE(testing::eventually([] { return linkView("late0").starts_with("a(iayqs)"); }));
    resolvectlOK({"dns", "late0", "10.5.0.1"});
    std::string late = linkView("late0");

    dns.restore();
    EXPECT_EQ(linkView(kCoreLink), coreBefore);
    EXPECT_EQ(views(links), before);
    EXPECT_EQ(linkView("late0"), late);
    EXPECT_FALSE(std::filesystem::exists(backup));
}

// What went wrong when every link was taken over, each as a row: whatever the links' managers set
// during or after the takeover is what they hold after the restore.
TEST_F(Resolved, EveryOtherLinkKeepsWhatItsManagerSet) {
    struct Case {
        const char* name;
        // Between the takeover and the restore; true when the restore is a new helper's.
        std::function<bool(NetnsSandbox&)> meanwhile;
    };
    const Case cases[] = {
        // Roaming: the link's manager (DHCP, NetworkManager) sets the new network's DNS while connected.
        {"eth0 joins another network while connected",
         [](NetnsSandbox&) {
             resolvectlOK({"dns", "eth0", "10.9.9.9"});
             resolvectlOK({"domain", "eth0", "office.example"});
             return false;
         }},
        // The helper and the core are killed; after the reboot the managers set wlan0 up anew, and
        // the next helper's start-up repair finds the backup.
        {"a crash, then the managers set wlan0 up",
         [](NetnsSandbox& box) {
             EXPECT_TRUE(box.deleteLink(kCoreLink));
             resolvectlOK({"dns", "wlan0", "10.2.0.1"});
             resolvectlOK({"domain", "wlan0", "home.example"});
             return true;
         }},
        // NetworkManager pushes its links' DNS again (a DHCP renewal): the core's link is not its.
        {"another manager sets every link it knows again",
         [](NetnsSandbox&) {
             resolvectlOK({"dns", "eth0", "10.1.0.1", "2001:db8:1::1"});
             resolvectlOK({"domain", "eth0", "home.example"});
             resolvectlOK({"dns", "wlan0", ""});
             EXPECT_EQ(linkView(kCoreLink), kTakenOverView);
             return false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sandbox.process(Daemon::resolved));
        if (NetnsSandbox::linkIndex(kCoreLink) == 0) {
            ASSERT_TRUE(sandbox.addLink(kCoreLink, {"198.18.0.1/30"}));
            ASSERT_TRUE(
                testing::eventually([] { return linkView(kCoreLink) == "a(iayqs) 0\na(sb) 0\nb false\n"; }));
        }
        auto dns = manager();
        ASSERT_TRUE(dns.takeOver(kCore, kCoreLink));
        EXPECT_EQ(views(links), before);
        bool newHelper = c.meanwhile(sandbox);
        auto managersSet = views(links);
        if (newHelper)
            manager().restore();
        else
            dns.restore();
        EXPECT_EQ(views(links), managersSet);
        if (NetnsSandbox::linkIndex(kCoreLink) != 0) {
            EXPECT_EQ(linkView(kCoreLink), coreBefore);
        }
        EXPECT_FALSE(std::filesystem::exists(backup));
        // The next row starts from the fixture's links again.
        resolvectlOK({"dns", "eth0", "10.1.0.1", "2001:db8:1::1"});
        resolvectlOK({"domain", "eth0", "home.example"});
        resolvectlOK({"revert", "wlan0"});
        ASSERT_EQ(views(links), before);
    }
}

TEST_F(Resolved, AKilledHelperIsRepairedByTheNextStart) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        bool ok = manager().takeOver(kCore, kCoreLink);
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
    EXPECT_EQ(linkView(kCoreLink), kTakenOverView);

    // The next helper's start-up repair, which has not been told the core's link: the core's
    // device still being there (its core still running) is found by the takeover's "~.".
    manager().restore();
    EXPECT_EQ(linkView(kCoreLink), coreBefore);
    EXPECT_EQ(views(links), before);
    EXPECT_FALSE(std::filesystem::exists(backup));
}

// A helper of an earlier version took over every link that was up, and kept their domains and
// default routes in the kept file (gone after a reboot); its backup is still given back.
TEST_F(Resolved, ATakeOverOfEveryLinkByAnEarlierVersionIsStillRestored) {
    for (bool keptFile : {true, false}) {
        SCOPED_TRACE(keptFile ? "with its kept settings" : "after a reboot emptied /run");
        for (const auto& link : {"eth0", "vpn0", "wlan0"}) {
            resolvectlOK({"dns", link, kCore});
            resolvectlOK({"domain", link, "~."});
            resolvectlOK({"default-route", link, "yes"});
        }
        std::ofstream(backup) << R"({"eth0":["10.1.0.1","2001:db8:1::1"],)"
                              << R"("vpn0":["10.8.0.1:5353#dns.corp.example"],"wlan0":[]})";
        if (keptFile) {
            std::ofstream(original) << R"({"eth0":{"domains":[["home.example",false]],"defaultRoute":true},)"
                                    << R"("vpn0":{"domains":[["corp.example",true]],"defaultRoute":false},)"
                                    << R"("wlan0":{"domains":[],"defaultRoute":false}})";
            ASSERT_EQ(::chmod(original.c_str(), 0600), 0);
        }
        manager().restore();
        auto after = views(links);
        EXPECT_FALSE(std::filesystem::exists(backup));
        EXPECT_FALSE(std::filesystem::exists(original));
        EXPECT_EQ(after["wlan0"], before["wlan0"]) << "a link without servers is reverted";
        if (keptFile) {
            EXPECT_EQ(after, before);
        } else {
            EXPECT_THAT(after["eth0"],
                        ::testing::StartsWith("a(iayqs) 2 2 4 10 1 0 1 0 \"\" 10 16 32 1 13 184 0 1"));
            EXPECT_THAT(after["eth0"], ::testing::HasSubstr("a(sb) 0\n")) << "the takeover's ~. is gone";
        }
        resolvectlOK({"domain", "eth0", "home.example"});
        resolvectlOK({"domain", "vpn0", "~corp.example"});
        resolvectlOK({"default-route", "vpn0", "no"});
    }
}

TEST_F(Resolved, FailuresSayWhatToFix) {
    // resolved refuses changes to a link systemd-networkd manages; it learns that from networkd's
    // state file, which the sandbox's /run lets us write. Only the core's link is ever changed, so a
    // managed link elsewhere is no matter; a core's link networkd claimed is refused by name.
    ASSERT_TRUE(sandbox.addLink("nd0", {"10.6.0.2/24"}));
    std::filesystem::create_directories("/run/systemd/netif/links");
    std::ofstream("/run/systemd/netif/links/" + std::to_string(NetnsSandbox::linkIndex("nd0")))
        << "ADMIN_STATE=configured\nOPER_STATE=routable\n";
    sandbox.stop(Daemon::resolved);
    ASSERT_TRUE(sandbox.startResolved());
    resolvectlOK({"dns", "eth0", "10.1.0.1", "2001:db8:1::1"});
    resolvectlOK({"domain", "eth0", "home.example"});
    resolvectlOK({"dns", "vpn0", "10.8.0.1:5353#dns.corp.example"});
    resolvectlOK({"domain", "vpn0", "~corp.example"});
    resolvectlOK({"default-route", "vpn0", "no"});
    resolvectlOK({"dns", "down0", "10.4.0.1"});
    auto managed = linkView("nd0");

    ASSERT_TRUE(manager().takeOver(kCore, kCoreLink)) << "a link networkd manages is none of the takeover's";
    EXPECT_EQ(linkView("nd0"), managed);
    manager().restore();
    EXPECT_EQ(linkView("nd0"), managed);

    struct Case {
        std::string link;
        std::string reason;
    };
    const Case cases[] = {
        {"nd0", "systemd-resolved refused SetLinkDNS on nd0: "},
        {"gone0", "the core's network link gone0 does not exist"},
        {"", "the core's network link is not known"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        auto preferences = resolvedPreferences(sandbox.dir() / "lock", original)();
        preferences->setPurpose(EditPurpose::takeOver);
        if (!c.link.empty())
            preferences->setCoreInterface(c.link);
        ASSERT_TRUE(preferences->lock()) << preferences->failureReason();
        auto services = preferences->currentSet()->services();
        if (services) {
            for (auto* service : *services)
                service->dnsProtocol()->setConfiguration({{kDNSServerAddresses, {kCore}}});
            EXPECT_FALSE(preferences->commitChanges());
        }
        EXPECT_THAT(preferences->failureReason(), ::testing::StartsWith(c.reason));
        preferences->unlock();
    }

    sandbox.stop(Daemon::resolved);
    auto again = resolvedPreferences(sandbox.dir() / "lock", original)();
    EXPECT_FALSE(again->lock());
    EXPECT_EQ(again->failureReason(), "systemd-resolved is not running");
    EXPECT_FALSE(manager().takeOver(kCore, kCoreLink));
    EXPECT_FALSE(std::filesystem::exists(backup)) << "nothing is backed up when nothing can change";
}

// Where names go while taken over, by resolved's own ResolveHostname: each link's server is a
// dnsmasq that answers every name with an address of its own.
TEST_F(Resolved, NamesNoOtherLinkClaimsGoToTheCore) {
    VONELO_REQUIRE_DAEMON(Daemon::dnsmasq);
    ASSERT_TRUE(NetnsSandbox::ip({"addr", "add", "198.18.0.2/32", "dev", kCoreLink}));
    ASSERT_TRUE(NetnsSandbox::ip({"addr", "add", "10.1.0.1/32", "dev", "eth0"}));
    ASSERT_TRUE(NetnsSandbox::ip({"addr", "add", "10.8.0.1/32", "dev", "vpn0"}));
    ASSERT_TRUE(NetnsSandbox::ip({"addr", "add", "10.2.0.1/32", "dev", "wlan0"}));
    const std::vector<std::string> names = {"www.example.org", "nas.home.example", "printer.corp.example"};
    // Each server answers with its own network's .100, .101 and .102 for the names in order. The
    // sandbox runs one dnsmasq at a time, so these go to the background by themselves; the sandbox
    // kills them with everything else left in the namespace.
    auto dnsmasq = testing::daemonExecutable(Daemon::dnsmasq);
    ASSERT_TRUE(dnsmasq);
    for (const std::string server : {"198.18.0.2", "10.1.0.1", "10.8.0.1", "10.2.0.1"}) {
        std::vector<std::string> argv = {
            dnsmasq->string(), "--conf-file=/dev/null", "--no-resolv",
            "--no-hosts",      "--bind-interfaces",     "--listen-address=" + server,
            "--port=53",       "--user=root",           "--group=root",
            "--pid-file=",     "--address=/#/"};
        for (std::size_t i = 0; i < names.size(); ++i)
            argv.push_back("--host-record=" + names[i] + "," + server.substr(0, server.rfind('.') + 1) +
                           std::to_string(100 + i));
        auto started = run(argv);
        ASSERT_EQ(started.exitCode, 0) << started.err;
        ASSERT_TRUE(testing::eventually([&] {
            auto answer = testing::queryAddresses(server, names[0]);
            return answer && !answer->empty();
        })) << server;
    }
    // vpn0's server without port and TLS name, which dnsmasq cannot serve; wlan0 a default-route
    // link with a server and no domains.
    resolvectlOK({"dns", "vpn0", "10.8.0.1"});
    resolvectlOK({"dns", "wlan0", "10.2.0.1"});
    resolvectlOK({"default-route", "wlan0", "yes"});
    resolvectlOK({"default-route", "eth0", "yes"});

    // Before: the machine's own links answer, never the core.
    auto beforeAnswer = resolvedAnswer("www.example.org");
    EXPECT_THAT(beforeAnswer, ::testing::Not(::testing::HasSubstr("198.18.0.")));

    ASSERT_TRUE(manager().takeOver(kCore, kCoreLink));
    resolvectlOK({"flush-caches"});
    // A name no link claims goes to the core alone, though eth0 and wlan0 are default routes.
    EXPECT_EQ(resolvedAnswer("www.example.org"), "198.18.0.100");
    // A link's search domain and a VPN's routing domain are more specific than "~.": those names
    // still go to that link's server, as the link's manager meant.
    EXPECT_EQ(resolvedAnswer("nas.home.example"), "10.1.0.101");
    EXPECT_EQ(resolvedAnswer("printer.corp.example"), "10.8.0.102");

    manager().restore();
    resolvectlOK({"flush-caches"});
    EXPECT_THAT(resolvedAnswer("www.example.org"), ::testing::Not(::testing::HasSubstr("198.18.0.")));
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
