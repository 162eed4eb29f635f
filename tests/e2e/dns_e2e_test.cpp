// Names really resolve through the core: the real helper, started like the system's, takes DNS over for
// the stand-in core (which makes its TUN device and answers DNS on 198.18.0.2 inside this test's network
// namespace) and gives it back, through each DNS backend against the real daemon that backend talks to.
// dnsmasq plays the user's ISP resolver on a link of the namespace; the app's `ctl` connects and
// disconnects. What counts is what applications see: `getent ahosts` through the C library and, where
// systemd-resolved runs, its stub at 127.0.0.53.
//
// Each test process has its own network and mount namespace (netns_main.cpp), so the helper's edits of
// /etc/resolv.conf, the daemons' links and the core's device never reach the machine, and all traffic
// stays inside.

#include "netns_sandbox.hpp"
#include "processes.hpp"
#include "run.hpp"
#include "temp_dir.hpp"

#include "vonelo/platform/process.hpp"
#include "vonelo/protocol/transport.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <net/if.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vonelo::e2e {
namespace {

using testing::Daemon;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::eventually;
using testing::NetnsSandbox;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kApp = VONELO_STAGED_APP;
const std::string kHelper = VONELO_HELPER_PATH;
const std::string kProfile = VONELO_SAMPLE_PROFILE;

const std::string kName = "portal.isp.test";
const std::string kIspAnswer = "203.0.113.80";
const std::string kIspResolver = "10.66.0.1";
const std::string kMachine = "10.66.0.2";
const std::string kResolvedStub = "127.0.0.53";
// Long enough for NetworkManager's Reapply and resolved's link updates to land; they take well under a
// second here.
constexpr auto kSettle = 20s;

std::string resolvectl() {
    auto extracted = testing::kResolvedRoot / "usr/bin/resolvectl";
    return fs::exists(extracted) ? extracted.string() : "/usr/bin/resolvectl";
}

// True once the link is gone (the core's device goes with the core).
bool gone(const std::string& link) {
    return eventually([&] { return ::if_nametoindex(link.c_str()) == 0; });
}

std::expected<void, std::string> runOk(const std::vector<std::string>& argv) {
    auto result = testing::run(argv);
    if (result.exitCode != 0)
        return std::unexpected(argv.front() + " failed: " + result.err);
    return {};
}

// ----- The machine's DNS before the takeover, one way per backend -------------------------------------

// The ISP's resolver on a link of its own, as a router's would be: resolv.conf names it.
std::expected<void, std::string> resolvConfMachine(NetnsSandbox& sandbox) {
    if (auto link = sandbox.addLink("isp0", {kMachine + "/24", kIspResolver + "/24"}); !link)
        return link;
    sandbox.writeResolvConf("nameserver " + kIspResolver + "\n");
    return {};
}

// systemd-resolved owns DNS: the link's server comes from whoever configured the link (here resolvectl,
// as networkd or NetworkManager would), applications ask the stub.
std::expected<void, std::string> resolvedMachine(NetnsSandbox& sandbox) {
    if (auto link = sandbox.addLink("isp0", {kMachine + "/24", kIspResolver + "/24"}); !link)
        return link;
    if (auto bus = sandbox.startSystemBus(); !bus)
        return bus;
    if (auto resolved = sandbox.startResolved(); !resolved)
        return resolved;
    if (auto dns = runOk({resolvectl(), "dns", "isp0", kIspResolver}); !dns)
        return dns;
    if (auto route = runOk({resolvectl(), "default-route", "isp0", "yes"}); !route)
        return route;
    sandbox.writeResolvConf("nameserver " + kResolvedStub + "\noptions edns0 trust-ad\n");
    return {};
}

// NetworkManager manages the machine's Ethernet link and writes /etc/resolv.conf itself (rc-manager=file),
// as on a desktop without systemd-resolved; the ISP's resolver sits on the other end of the cable, which
// NetworkManager leaves alone.
std::expected<void, std::string> networkManagerMachine(NetnsSandbox& sandbox) {
    if (auto pair = sandbox.addVethPair("isp0", "p-isp0"); !pair)
        return pair;
    if (auto address = NetnsSandbox::ip({"addr", "add", kIspResolver + "/24", "dev", "p-isp0"}); !address)
        return std::unexpected(address.error());
    if (auto bus = sandbox.startSystemBus(); !bus)
        return bus;
    testing::NetworkManagerOptions options;
    options.extraConfig = "[main]\nrc-manager=file\nno-auto-default=*\n"
                          "[keyfile]\nunmanaged-devices=interface-name:p-*\n";
    options.connections["isp.nmconnection"] = "[connection]\nid=isp\nuuid=0c7e5a52-6c1d-4e55-9a0b-"
                                              "1b6f3c2d0e2e\ntype=ethernet\ninterface-name=isp0\n"
                                              "[ipv4]\nmethod=manual\naddress1=" +
                                              kMachine + "/24\ndns=" + kIspResolver +
                                              ";\n[ipv6]\nmethod=disabled\n";
    return sandbox.startNetworkManager(options);
}

// NetworkManager replaces /etc/resolv.conf by a rename, which the sandbox's bind mount of that file
// refuses. For it, /etc becomes an overlay whose changes go to a directory of the test (made before the
// sandbox, whose mounts then lie on top of it), and the sandbox's resolv.conf mount is taken away, so
// NetworkManager replaces the overlay's file. Everything happens in the test's own mount namespace;
// nothing is written below the machine's /etc.
class EtcOverlay {
  public:
    EtcOverlay() : dir_("vonelo-dns-e2e-etc") {
        fs::create_directories(dir_ / "upper");
        fs::create_directories(dir_ / "work");
        const std::string options =
            "lowerdir=/etc,upperdir=" + (dir_ / "upper").string() + ",workdir=" + (dir_ / "work").string();
        if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
            error_ = std::string("cannot lay an overlay over /etc: ") + std::strerror(errno);
        else
            mounted_ = true;
    }
    ~EtcOverlay() {
        if (mounted_)
            ::umount2("/etc", MNT_DETACH);
    }
    EtcOverlay(const EtcOverlay&) = delete;
    EtcOverlay& operator=(const EtcOverlay&) = delete;

    const std::optional<std::string>& error() const { return error_; }

    // Takes the sandbox's mount off /etc/resolv.conf, once /etc is surely this overlay.
    std::expected<void, std::string> uncoverResolvConf() {
        struct statfs etc{};
        if (!mounted_ || ::statfs("/etc", &etc) != 0 || etc.f_type != OVERLAYFS_SUPER_MAGIC)
            return std::unexpected(std::string("/etc is not the test's overlay"));
        if (::umount2("/etc/resolv.conf", 0) != 0)
            return std::unexpected(std::string("cannot unmount /etc/resolv.conf: ") + std::strerror(errno));
        testing::writeFile("/etc/resolv.conf", "nameserver 127.0.0.1\n");
        if (!fs::exists(dir_ / "upper/resolv.conf"))
            return std::unexpected(std::string("/etc/resolv.conf was not written to the overlay"));
        return {};
    }

  private:
    testing::TempDir dir_;
    bool mounted_ = false;
    std::optional<std::string> error_;
};

struct Backend {
    std::string name;
    std::string dnsBackend; // the helper's --dns-backend
    std::string loggedAs;   // in its "VoneloHelper DNS backend: " line
    std::vector<Daemon> daemons;
    std::function<std::expected<void, std::string>(NetnsSandbox&)> machine;
    bool throughResolvedStub = false;
    bool daemonWritesResolvConf = false; // by renaming a new file over it (see EtcOverlay)
};

void PrintTo(const Backend& b, std::ostream* os) {
    *os << b.name;
}

// ----- The test -------------------------------------------------------------------------------------

class NamesResolveThroughTheCore : public ::testing::TestWithParam<Backend> {
  protected:
    std::optional<EtcOverlay> etc;
    std::optional<NetnsSandbox> sandbox;
    std::optional<testing::TempDir> root;
    fs::path sock, state, helperLog;
    std::optional<platform::ChildProcess> helper;

    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the helper runs as root";
        ASSERT_TRUE(testing::inPrivateNamespaces());
        if (GetParam().daemonWritesResolvConf) {
            etc.emplace();
            ASSERT_FALSE(etc->error()) << *etc->error();
        }
        sandbox.emplace();
        ASSERT_TRUE(sandbox->ok());
        if (etc) {
            auto uncovered = etc->uncoverResolvConf();
            ASSERT_TRUE(uncovered) << uncovered.error();
        }
        VONELO_REQUIRE_DAEMON(Daemon::dnsmasq);
        for (Daemon d : GetParam().daemons)
            VONELO_REQUIRE_DAEMON(d);
        root.emplace("vonelo-dns-e2e");
        sock = *root / "helper.sock";
        state = *root / "state";
        helperLog = *root / "helper.log";
        fs::create_directories(*root / "data");
        ::setenv("XDG_DATA_HOME", (*root / "data").c_str(), 1);
    }

    void TearDown() override {
        if (helper && helper->isRunning()) {
            helper->terminate();
            if (!helper->waitFor(10s))
                helper->kill();
            helper->waitFor(5s);
        }
        // A core the helper left behind (it was killed, or the test failed half way) ends here, so that
        // the namespace ends with the test.
        if (auto pid = corePid(); pid && testing::isAlive(*pid))
            ::kill(*pid, SIGKILL);
        helper.reset();
        sandbox.reset();
        etc.reset();
    }

    std::optional<pid_t> corePid() {
        if (!root)
            return std::nullopt;
        try {
            return static_cast<pid_t>(std::stoi(testing::readFile(state / "core.pid")));
        } catch (...) {
            return std::nullopt;
        }
    }

    void startHelper() {
        int log = ::open(helperLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(log, 0);
        platform::SpawnOptions o;
        o.executable = kHelper;
        o.arguments = {"--socket",      sock.string(),         "--state-dir", state.string(),
                       "--dns-backend", GetParam().dnsBackend, "--operators", (*root / "operators").string(),
                       "--foreground"};
        o.outputFd = log;
        auto spawned = platform::ChildProcess::spawn(o);
        ::close(log);
        ASSERT_TRUE(spawned) << spawned.error();
        helper.emplace(std::move(*spawned));
        ASSERT_TRUE(eventually([&] { return protocol::connectTo(sock.string()).has_value(); }))
            << testing::readFile(helperLog);
    }

    testing::RunResult ctl(std::vector<std::string> args) {
        std::vector<std::string> argv = {kApp, "ctl", "--socket", sock.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::run(argv);
    }

    // What applications get for the name: through the C library, and through resolved's stub where the
    // machine uses it.
    std::vector<std::vector<std::string>> lookups() {
        std::vector<std::vector<std::string>> seen = {testing::getentAddresses(kName)};
        if (GetParam().throughResolvedStub) {
            auto stub = testing::queryAddresses(kResolvedStub, kName);
            seen.push_back(stub ? *stub : std::vector<std::string>{"no answer: " + stub.error()});
        }
        return seen;
    }

    bool everyLookupGives(const std::string& address) {
        for (const auto& seen : lookups())
            if (seen != std::vector<std::string>{address})
                return false;
        return true;
    }

    // The one fake-ip address every lookup agrees on, once they do.
    std::optional<std::string> fakeIpAnswer() {
        std::optional<std::string> agreed;
        eventually(
            [&] {
                agreed.reset();
                for (const auto& seen : lookups()) {
                    if (seen.size() != 1 || !isFakeIp(seen[0]) || (agreed && *agreed != seen[0]))
                        return false;
                    agreed = seen[0];
                }
                return true;
            },
            kSettle);
        return agreed;
    }

    static bool isFakeIp(const std::string& address) {
        in_addr a{};
        if (::inet_pton(AF_INET, address.c_str(), &a) != 1)
            return false;
        const std::uint32_t host = ntohl(a.s_addr);
        return (host >> 16) == 0xC612 && (host & 0xFFFF) > 2;
    }

    std::string diagnostics() {
        std::string text = "\nlookups:";
        for (const auto& seen : lookups()) {
            text += "\n ";
            for (const auto& address : seen)
                text += " " + address;
        }
        text += "\n/etc/resolv.conf:\n" + testing::readFile("/etc/resolv.conf");
        if (fs::exists(helperLog))
            text += "helper's log:\n" + testing::readFile(helperLog);
        for (Daemon d : GetParam().daemons)
            if (auto* process = sandbox->process(d); process && d != Daemon::systemBus) {
                std::string log = process->log();
                text += process->name() + "'s log (its end):\n" +
                        log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
            }
        if (fs::exists(state / "core/mihomo.log"))
            text += "core's log:\n" + testing::readFile(state / "core/mihomo.log");
        return text;
    }

    void expectIspAnswer(const std::string& when) {
        EXPECT_TRUE(eventually([&] { return everyLookupGives(kIspAnswer); }, kSettle))
            << when << ": not the ISP's answer" << diagnostics();
    }

    void connect() {
        auto started = ctl({"start", "--profile", kProfile});
        ASSERT_EQ(started.exitCode, 0) << started.err << diagnostics();
        ASSERT_THAT(started.out, EndsWith("connected\n"));
        ASSERT_NE(::if_nametoindex("Meta"), 0u) << "the core has no TUN device" << diagnostics();
        auto fake = fakeIpAnswer();
        ASSERT_TRUE(fake) << "connected: not one fake-ip answer" << diagnostics();
        // The core's own answer, asked directly: the lookups went through it.
        auto direct = testing::queryAddresses("198.18.0.2", kName);
        ASSERT_TRUE(direct) << direct.error();
        EXPECT_THAT(*direct, ElementsAre(*fake));
    }
};

TEST_P(NamesResolveThroughTheCore, BeforeDuringAndAfterAConnectionAndAfterAHelperCrash) {
    auto machine = GetParam().machine(*sandbox);
    ASSERT_TRUE(machine) << machine.error();
    auto isp = sandbox->startDnsmasq({kIspResolver, {{kName, kIspAnswer}}});
    ASSERT_TRUE(isp) << isp.error();
    expectIspAnswer("before the helper runs");

    startHelper();
    EXPECT_NE(testing::readFile(helperLog).find("VoneloHelper DNS backend: " + GetParam().loggedAs),
              std::string::npos)
        << testing::readFile(helperLog);
    expectIspAnswer("before connecting");

    connect();
    if (HasFatalFailure())
        return;

    auto stopped = ctl({"stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "disconnected\n");
    EXPECT_TRUE(gone("Meta"));
    expectIspAnswer("after disconnecting");

    // Connected again, the helper dies without a word; the next helper repairs the machine's DNS at its
    // start, before anyone asks it anything.
    connect();
    if (HasFatalFailure())
        return;
    const auto core = corePid();
    ASSERT_TRUE(core);
    ASSERT_TRUE(helper->kill());
    ASSERT_TRUE(helper->waitFor(10s));
    helper.reset();
    startHelper();
    expectIspAnswer("after a helper was killed and another started");
    EXPECT_TRUE(eventually([&] { return !testing::isAlive(*core); })) << "the old core still runs";
    EXPECT_TRUE(gone("Meta"));
    EXPECT_EQ(ctl({"status"}).exitCode, 3) << "disconnected";
}

// With systemd-resolved the core's DNS lives on the core's own device: when the helper and the core are
// killed while connected, the device goes with the core and resolved forgets its settings, so names go
// to the ISP's server again at once, without any helper to repair anything.
using NothingLeftToRepair = NamesResolveThroughTheCore;

TEST_P(NothingLeftToRepair, WhenTheHelperAndTheCoreAreKilledWhileConnected) {
    auto machine = GetParam().machine(*sandbox);
    ASSERT_TRUE(machine) << machine.error();
    auto isp = sandbox->startDnsmasq({kIspResolver, {{kName, kIspAnswer}}});
    ASSERT_TRUE(isp) << isp.error();
    const auto ispLinkBefore = testing::run({resolvectl(), "dns", "isp0"}).out;
    startHelper();
    connect();
    if (HasFatalFailure())
        return;
    EXPECT_NE(testing::readFile(helperLog).find("VoneloHelper DNS backend: systemd-resolved, link Meta"),
              std::string::npos)
        << testing::readFile(helperLog);
    EXPECT_EQ(testing::run({resolvectl(), "dns", "isp0"}).out, ispLinkBefore)
        << "the machine's link is untouched";

    const auto core = corePid();
    ASSERT_TRUE(core);
    ASSERT_TRUE(helper->kill());
    ASSERT_TRUE(helper->waitFor(10s));
    helper.reset();
    ASSERT_EQ(::kill(*core, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return !testing::isAlive(*core); }));
    EXPECT_TRUE(gone("Meta"));
    expectIspAnswer("after the helper and the core were killed, with no helper running");
    EXPECT_EQ(testing::run({resolvectl(), "dns", "isp0"}).out, ispLinkBefore);
}

const Backend kResolvedBackend{
    "resolved", "resolved", "systemd-resolved", {Daemon::systemBus, Daemon::resolved}, resolvedMachine, true};

INSTANTIATE_TEST_SUITE_P(Resolved, NothingLeftToRepair, ::testing::Values(kResolvedBackend),
                         [](const auto& test) { return test.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Backends, NamesResolveThroughTheCore,
    ::testing::Values(Backend{"resolvconf", "resolvconf", "resolvconf", {}, resolvConfMachine},
                      Backend{"resolved",
                              "resolved",
                              "systemd-resolved",
                              {Daemon::systemBus, Daemon::resolved},
                              resolvedMachine,
                              true},
                      Backend{"networkmanager",
                              "networkmanager",
                              "NetworkManager",
                              {Daemon::systemBus, Daemon::networkManager},
                              networkManagerMachine,
                              false,
                              true}),
    [](const auto& test) { return test.param.name; });

} // namespace
} // namespace vonelo::e2e
