// The stand-in core's TUN device, for real: in a network namespace of the test's own it creates the device
// with the core's address and answers UDP queries sent to 198.18.0.2:53; where it may not, it creates
// nothing. The namespace ends with the test (its last user is the stand-in, which the test ends), taking any
// device with it.

#include "tun_dns.hpp"

#include "standin_child.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace standin;
using namespace vonelo::standin_test;
using vonelo::testing::TempDir;
using vonelo::testing::writeFile;

// The line for a run that makes no device. It says "auto route: true" where readyLineFor says
// false, so the two stay distinct even when the device is called Meta.
const std::string kPlainReadyLine = "[TUN] Tun adapter listening at: Meta([198.18.0.1/30],[]), mtu: 9000, "
                                    "auto route: true, auto redir: false, ip stack: Mixed";

std::string readyLineFor(const std::string& device) {
    return "[TUN] Tun adapter listening at: " + device +
           "([198.18.0.1/30],[]), mtu: 9000, auto route: false, auto redir: false, ip stack: Mixed";
}

// This thread (and what it spawns) in a fresh network namespace until the end of the scope.
class OwnNetworkNamespace {
  public:
    // Opens the current namespace before leaving it, because the descriptor is the way back. If
    // that fails, unshare() is not tried, and entered() reports false. The path goes through
    // thread-self since unshare() moves the calling thread alone.
    OwnNetworkNamespace() {
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        entered_ = original_ >= 0 && ::unshare(CLONE_NEWNET) == 0;
    }
    // Returns the thread to where it came from, so later tests in this process do not run in the
    // leftover namespace. A destructor has no result to hand back, hence ADD_FAILURE.
    ~OwnNetworkNamespace() {
        if (original_ >= 0) {
            if (entered_ && ::setns(original_, CLONE_NEWNET) != 0)
                ADD_FAILURE() << "cannot go back to the test's network namespace";
            ::close(original_);
        }
    }
    // A copy would switch back and close the same descriptor a second time.
    OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
    OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;
    bool entered() const { return entered_; }

  private:
    int original_ = -1;
    bool entered_ = false;
};

// Two paths that lead to the same inode on the same device are one file, so this process shares
// the network namespace of process 1. If either stat() fails the answer is false, and the caller
// then skips its test.
bool inFirstNetworkNamespace() {
    struct stat own{}, first{};
    return ::stat("/proc/self/net/dev", &own) == 0 && ::stat("/proc/1/net/dev", &first) == 0 &&
           own.st_ino == first.st_ino && own.st_dev == first.st_dev;
}

// Addresses are in host byte order. A field stays zero or false when the kernel did not answer for
// it, which then fails the test's comparison.
struct Interface {
    std::uint32_t address = 0;
    std::uint32_t netmask = 0;
    int mtu = 0;
    bool up = false;
};

// Looks the name up in the calling thread's namespace, so it must run while the
// OwnNetworkNamespace is alive. The socket carries no traffic; it is just the handle that the
// ioctl calls need.
std::optional<Interface> interfaceNamed(const std::string& name) {
    if (::if_nametoindex(name.c_str()) == 0)
        return std::nullopt;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Interface found;
    // Clears the request each time because the answers share one union. At most 15 bytes of the
    // name are copied into the 16-byte field, so a terminating zero remains.
    auto ask = [&](unsigned long request, ifreq& r) {
        r = {};
        std::memcpy(r.ifr_name, name.data(), std::min(name.size(), sizeof r.ifr_name - 1));
        return ::ioctl(fd, request, &r) == 0;
    };
    ifreq r{};
    auto ipv4 = [](const sockaddr& a) {
        sockaddr_in in{};
        std::memcpy(&in, &a, sizeof in);
        return ntohl(in.sin_addr.s_addr);
    };
    if (ask(SIOCGIFADDR, r))
        found.address = ipv4(r.ifr_addr);
    if (ask(SIOCGIFNETMASK, r))
        found.netmask = ipv4(r.ifr_netmask);
    if (ask(SIOCGIFMTU, r))
        found.mtu = r.ifr_mtu;
    if (ask(SIOCGIFFLAGS, r))
        found.up = (r.ifr_flags & IFF_UP) != 0;
    ::close(fd);
    return found;
}

// Polls 500 times, 10 ms apart, so the device has about five seconds to vanish. Like
// interfaceNamed, it sees the calling thread's namespace.
bool gone(const std::string& name) {
    for (int i = 0; i < 500; ++i) {
        if (::if_nametoindex(name.c_str()) == 0)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Builds a DNS query by hand: a 12-byte header asking for recursion with one question, then the
// name as length-prefixed labels, a zero byte, the type and class IN. "portal.isp.test" becomes 6
// portal 3 isp 4 test 0, which is 17 bytes, so the query has 12 + 17 + 4 = 33.
Bytes aQuery(std::uint16_t id, const std::string& name, std::uint16_t type) {
    Bytes m = {
        static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start < name.size()) {
        // The last label has no dot after it: find() gives npos, and min() turns that into the end
        // of the name.
        std::size_t dot = std::min(name.find('.', start), name.size());
        m.push_back(static_cast<std::uint8_t>(dot - start));
        m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    m.insert(m.end(), {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
    return m;
}

// Sends one query over UDP to 198.18.0.2:53 from this thread's namespace; the reply, or nothing.
std::optional<Bytes> askCoreDns(const Bytes& query) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    to.sin_addr.s_addr = htonl(kCoreDnsAddress);
    std::optional<Bytes> reply;
    // Connecting a UDP socket sends nothing; it fixes the peer, so a datagram from another address
    // is not taken for the reply.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size())) {
        pollfd p{fd, POLLIN, 0};
        // Waits up to the 20000 ms of the guard. poll() also reports a socket error as an event;
        // recv() then fails and the result stays empty.
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) == 1) {
            Bytes buffer(4096);
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n >= 0) {
                buffer.resize(static_cast<std::size_t>(n));
                reply = buffer;
            }
        }
    }
    ::close(fd);
    return reply;
}

// The A record's address in a reply to a query made by aQuery (one answer, name compressed).
std::optional<std::uint32_t> answeredAddress(const Bytes& query, const Bytes& reply) {
    // The reply repeats the query and adds one record of 16 bytes: name pointer 2, type 2, class
    // 2, TTL 4, length 2, address 4. For the 33-byte query that makes 49. The size check also
    // keeps the reads below inside the buffer.
    if (reply.size() != query.size() + 16 || reply[7] != 1)
        return std::nullopt;
    // Skips the 12 bytes of the record in front of the address: 33 + 12 = 45, so the address is in
    // bytes 45 to 48. The first byte is widened before its shift because 198 << 24 does not fit a
    // signed int.
    const std::size_t at = query.size() + 12;
    return static_cast<std::uint32_t>(reply[at]) << 24 | reply[at + 1] << 16 | reply[at + 2] << 8 |
           reply[at + 3];
}

// Ends the child with SIGTERM and expects a normal exit with status 0. A failing ASSERT leaves
// just this function; the child's destructor still cleans up.
void stop(Child& child) {
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    auto status = child.waitExit();
    ASSERT_TRUE(status) << "SIGTERM did not end it";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

class StandinTun : public ::testing::Test {
  protected:
    // A skip in SetUp keeps the test body from running, so the tests built on this fixture can
    // count on being root.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "creating a network namespace and a TUN device needs root";
    }
};

// ----- The device and its DNS ------------------------------------------------------

struct DeviceCase {
    std::string name;
    std::string config;
    std::string device;
    // Network and mask of the fake addresses, in host byte order to fit answeredAddress.
    std::uint32_t rangeNetwork;
    std::uint32_t rangeMask;
};

void PrintTo(const DeviceCase& c, std::ostream* os) {
    *os << c.name;
}

// StandinTun brings the check for root, WithParamInterface brings GetParam().
class StandinTunDevice : public StandinTun, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(StandinTunDevice, IsUpBeforeTheReadinessLineAndAnswersDnsUntilTheCoreEnds) {
    const DeviceCase& c = GetParam();
    // Comes before the child because a spawned process inherits the namespace of the thread that
    // starts it. It also has to outlive the child, so that gone() at the end still looks in the
    // right place.
    OwnNetworkNamespace netns;
    ASSERT_TRUE(netns.entered()) << std::strerror(errno);
    TempDir dir("vonelo-standin-tun");
    writeFile(dir / "config.yaml", c.config);
    {
        Child child(dir, standardArgs(dir));
        // Nothing below polls for the device: once this line is out, the interface and its DNS
        // must already work.
        ASSERT_TRUE(child.waitForOutput(readyLineFor(c.device))) << child.out();

        auto device = interfaceNamed(c.device);
        ASSERT_TRUE(device) << "no interface " << c.device;
        EXPECT_EQ(formatAddress(device->address), "198.18.0.1");
        EXPECT_EQ(formatAddress(device->netmask), "255.255.255.252");
        EXPECT_EQ(device->mtu, 9000);
        EXPECT_TRUE(device->up);

        const Bytes portalQuery = aQuery(0x4242, "portal.isp.test", dns::kTypeA);
        auto reply = askCoreDns(portalQuery);
        ASSERT_TRUE(reply) << "no answer from 198.18.0.2:53\n" << child.out();
        EXPECT_EQ((*reply)[0], 0x42);
        EXPECT_EQ((*reply)[1], 0x42);
        // The low four bits of byte 3 are the response code.
        EXPECT_EQ((*reply)[3] & 0x0F, dns::kNoError);
        auto address = answeredAddress(portalQuery, *reply);
        ASSERT_TRUE(address) << "not one A record";
        EXPECT_EQ(*address & c.rangeMask, c.rangeNetwork) << formatAddress(*address);
        EXPECT_GE(*address & ~c.rangeMask, 3u) << formatAddress(*address);

        // The same name keeps its address; another gets its own; AAAA is empty.
        auto again = askCoreDns(aQuery(7, "PORTAL.isp.test", dns::kTypeA));
        ASSERT_TRUE(again);
        // Other letter case and another id, yet the same address is expected. The query is rebuilt
        // because answeredAddress needs its length.
        EXPECT_EQ(answeredAddress(aQuery(7, "PORTAL.isp.test", dns::kTypeA), *again), address);
        auto other = askCoreDns(aQuery(8, "other.isp.test", dns::kTypeA));
        ASSERT_TRUE(other);
        auto otherAddress = answeredAddress(aQuery(8, "other.isp.test", dns::kTypeA), *other);
        ASSERT_TRUE(otherAddress);
        EXPECT_NE(*otherAddress, *address);
        const Bytes sixQuery = aQuery(9, "portal.isp.test", dns::kTypeAAAA);
        auto six = askCoreDns(sixQuery);
        ASSERT_TRUE(six);
        // As long as the query: the question comes back with no record behind it.
        EXPECT_EQ(six->size(), sixQuery.size());
        EXPECT_EQ((*six)[3] & 0x0F, dns::kNoError);
        EXPECT_EQ((*six)[7], 0) << "no answer records";

        stop(child);
        EXPECT_EQ(child.err(), "");
    }
    EXPECT_TRUE(gone(c.device)) << "the device outlived the core";
}

INSTANTIATE_TEST_SUITE_P(
    Configs, StandinTunDevice,
    ::testing::Values(DeviceCase{"CoreDefaults", "mixed-port: 19691\ntun:\n  enable: true\n  stack: mixed\n",
                                 "Meta", 0xC6120000, 0xFFFF0000},
                      DeviceCase{
                          "OwnDeviceAndRange",
                          "tun:\n  enable: true\n  device: vonelo-e2e0\n"
                          "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  fake-ip-range: 10.77.0.1/24\n",
                          "vonelo-e2e0", 0x0A4D0000, 0xFFFFFF00}),
    [](const auto& test) { return test.param.name; });

// ----- Where it makes none ------------------------------------------------------------

struct NoDeviceCase {
    std::string name;
    std::string config;
    bool ownNamespace;
    std::vector<std::string> launcher;
};

void PrintTo(const NoDeviceCase& c, std::ostream* os) {
    *os << c.name;
}

class StandinNoTun : public StandinTun, public ::testing::WithParamInterface<NoDeviceCase> {};

TEST_P(StandinNoTun, OnlyLogsTheReadinessLine) {
    const NoDeviceCase& c = GetParam();
    if (!c.ownNamespace && !inFirstNetworkNamespace())
        GTEST_SKIP()
            << "this test does not run in the machine's network namespace: a device here would be real";
    // Constructing the object already changes the namespace, so it is held in an optional and made
    // only on request.
    std::optional<OwnNetworkNamespace> netns;
    if (c.ownNamespace) {
        netns.emplace();
        ASSERT_TRUE(netns->entered()) << std::strerror(errno);
    }
    TempDir dir("vonelo-standin-tun");
    writeFile(dir / "config.yaml", c.config);
    Child child(dir, standardArgs(dir), {}, c.launcher);
    ASSERT_TRUE(child.waitForOutput(kPlainReadyLine)) << child.out() << child.err();
    // Index 0 means that no such interface exists. The child shares this thread's namespace, so a
    // device it had made would show up here.
    EXPECT_EQ(::if_nametoindex("vonelo-no0"), 0u);
    EXPECT_EQ(child.out().find("Start TUN listening error"), std::string::npos);
    stop(child);
}

const std::string kTunOn = "tun:\n  enable: true\n  device: vonelo-no0\n";

INSTANTIATE_TEST_SUITE_P(
    Places, StandinNoTun,
    ::testing::Values(NoDeviceCase{"TunOff", "tun:\n  enable: false\n  device: vonelo-no0\n", true, {}},
                      NoDeviceCase{"NoTunKey", "mixed-port: 19691\n", true, {}},
                      NoDeviceCase{
                          "WithoutNetAdmin",
                          kTunOn,
                          true,
                          {"/usr/bin/setpriv", "--bounding-set", "-net_admin", "--inh-caps", "-net_admin"}},
                      NoDeviceCase{"MachinesOwnNamespace", kTunOn, false, {}}),
    [](const auto& test) { return test.param.name; });

// ----- A device it cannot make ------------------------------------------------------------

TEST_F(StandinTun, ADeviceItCannotMakeGivesTheCoresTunErrorAndItRunsOn) {
    OwnNetworkNamespace netns;
    ASSERT_TRUE(netns.entered()) << std::strerror(errno);
    TempDir firstDir("vonelo-standin-tun");
    writeFile(firstDir / "config.yaml", "tun:\n  enable: true\n");
    // Holds the device Meta for the whole test, so the first case below finds the name taken.
    Child first(firstDir, standardArgs(firstDir));
    ASSERT_TRUE(first.waitForOutput(readyLineFor("Meta"))) << first.out();

    struct Case {
        std::string config;
        std::string error;
    };
    // The second name has 19 characters where an interface name allows 15. The error must quote it
    // in full, which shows it was refused and not cut short.
    for (const Case& c : {Case{"tun:\n  enable: true\n", "create device: Device or resource busy"},
                          Case{"tun:\n  enable: true\n  device: a-name-far-too-long\n",
                               "invalid device name: a-name-far-too-long"}}) {
        TempDir dir("vonelo-standin-tun");
        writeFile(dir / "config.yaml", c.config);
        Child child(dir, standardArgs(dir));
        ASSERT_TRUE(child.waitForOutput(
            "level=error msg=\"Start TUN listening error: configure tun interface: " + c.error + "\""))
            << child.out();
        EXPECT_EQ(child.out().find("Tun adapter listening at"), std::string::npos);
        // The failure is logged but not fatal, so the child has to be alive for stop() to end it
        // with status 0.
        EXPECT_FALSE(child.exited());
        stop(child);
    }
    // The first one's device still answers.
    auto reply = askCoreDns(aQuery(1, "still.there.test", dns::kTypeA));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(answeredAddress(aQuery(1, "still.there.test", dns::kTypeA), *reply));
    // Stopped last, because its device both causes the busy error above and answers the final
    // query.
    stop(first);
    EXPECT_TRUE(gone("Meta"));
}

} // namespace
