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

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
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

struct Backend {
    std::string name;
    std::string dnsBackend; // the helper's --dns-backend
    std::string loggedAs;   // in its "VoneloHelper DNS backend: " line
    std::vector<Daemon> daemons;
    std::function<std::expected<void, std::string>(NetnsSandbox&)> machine;
    bool throughResolvedStub = false;
};

void PrintTo(const Backend& b, std::ostream* os) {
    *os << b.name;
}

// ----- The test -------------------------------------------------------------------------------------

class NamesResolveThroughTheCore : public ::testing::TestWithParam<Backend> {
  protected:
    std::optional<NetnsSandbox> sandbox;
    std::optional<testing::TempDir> root;
    fs::path sock, state, helperLog;
    std::optional<platform::ChildProcess> helper;

    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the helper runs as root";
        sandbox.emplace();
        ASSERT_TRUE(sandbox->ok());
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
    EXPECT_EQ(ctl({"status"}).out, "disconnected\n");
}

INSTANTIATE_TEST_SUITE_P(
    Backends, NamesResolveThroughTheCore,
    ::testing::Values(Backend{"resolvconf", "resolvconf", "resolvconf", {}, resolvConfMachine},
                      Backend{"resolved",
                              "resolved",
                              "systemd-resolved",
                              {Daemon::systemBus, Daemon::resolved},
                              resolvedMachine,
                              true}),
    [](const auto& test) { return test.param.name; });

} // namespace
} // namespace vonelo::e2e
