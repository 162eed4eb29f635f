/*
 * Builds a Linux TUN interface and answers the DNS queries that arrive on it. startTun opens and
 * configures the device, then hands its descriptor to a detached thread running serve, which reads
 * one packet at a time, passes it to answerTunPacket and writes the reply back. startTun does not
 * consult whyNoTun, so a caller has to ask that first. Failures in startTun come back as text,
 * while those in serve go to the log.
 */
#include "tun_device.hpp"

#include "log.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace standin {

namespace {

// Pid 0 means the calling thread. Version 3 spreads the capabilities over 32-bit words:
// CAP_NET_ADMIN is 12, so the test reads bit 12 of word 0, in the effective set.
bool hasNetAdmin() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

// Reads errno, so call it straight after the step that failed, before another call can overwrite
// it.
std::string errorText(const char* step) {
    return std::string("configure tun interface: ") + step + ": " + std::strerror(errno);
}

// Closes on every early return; released once the device serves.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// The zeroed struct supplies the name's terminator, which holds only while the name is shorter
// than IFNAMSIZ. startTun checks that before its first call here.
ifreq requestFor(const std::string& device) {
    ifreq request{};
    std::memcpy(request.ifr_name, device.data(), device.size());
    return request;
}

// Takes host byte order. Also serves for the netmask, because ifr_netmask shares its union storage
// with ifr_addr.
void setIpv4(ifreq& request, std::uint32_t address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(address);
    std::memcpy(&request.ifr_addr, &in, sizeof in);
}

void serve(int fd, FakeIpPool* pool) {
    // The largest packet a device with our MTU hands over, and then some.
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read and no packet was lost; any other error ends the
            // thread and with it the DNS service.
            if (errno == EINTR)
                continue;
            log(Level::Error, std::string("[TUN] read: ") + std::strerror(errno));
            return;
        }
        auto reply = answerTunPacket(std::span(buffer.data(), static_cast<std::size_t>(n)), *pool);
        if (!reply)
            continue;
        if (::write(fd, reply->packet.data(), reply->packet.size()) < 0)
            logFiltered(Level::Warning, std::string("[TUN] write: ") + std::strerror(errno));
        // Replies refusing an opcode or a malformed question carry no question, so they are sent
        // without a log line.
        if (reply->dns.question) {
            std::string line =
                "[DNS] " + reply->dns.question->name + " type " + std::to_string(reply->dns.question->type);
            if (reply->dns.address)
                line += " --> " + formatAddress(*reply->dns.address);
            logFiltered(Level::Debug, line);
        }
    }
}

} // namespace

std::optional<std::string> whyNoTun() {
    if (::geteuid() != 0)
        return "not root";
    if (!hasNetAdmin())
        return "no CAP_NET_ADMIN";
    auto differ = [](const char* own, const char* first) -> std::optional<bool> {
        struct stat a{}, b{};
        if (::stat(own, &a) != 0 || ::stat(first, &b) != 0)
            return std::nullopt;
        // An inode number is unique only within its device, so both must match for the two paths
        // to be one object.
        return a.st_dev != b.st_dev || a.st_ino != b.st_ino;
    };
    auto other = differ("/proc/self/ns/net", "/proc/1/ns/net");
    // PID 1's namespace links need ptrace access to it, which a container may deny even to root. Each
    // network namespace has proc entries of its own, readable by anyone: their identity tells the same.
    if (!other)
        other = differ("/proc/self/net/dev", "/proc/1/net/dev");
    if (!other)
        return std::string("cannot compare network namespaces: ") + std::strerror(errno);
    if (!*other)
        return "in the network namespace of PID 1";
    return std::nullopt;
}

std::expected<std::string, std::string> startTun(const TunSettings& settings) {
    const std::string& device = settings.device;
    // The kernel would quietly shorten a long name, and read '%' as a pattern.
    if (device.empty() || device.size() >= IFNAMSIZ || device.find_first_of("/% \t\n:") != std::string::npos)
        return std::unexpected("configure tun interface: invalid device name: " + device);

    // Close-on-exec keeps a child program from inheriting the descriptor and holding the device
    // open.
    Fd tun{::open("/dev/net/tun", O_RDWR | O_CLOEXEC)};
    if (tun.fd < 0)
        return std::unexpected(errorText("open /dev/net/tun"));
    ifreq request = requestFor(device);
    // IFF_NO_PI drops the four-byte prefix, so each read starts at the IP header, where
    // answerTunPacket expects it.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(tun.fd, TUNSETIFF, &request) != 0)
        return std::unexpected(errorText("create device"));

    // Carries no traffic: the interface ioctls below just need some socket to go through.
    Fd control{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (control.fd < 0)
        return std::unexpected(errorText("socket"));
    request = requestFor(device);
    setIpv4(request, kTunAddress);
    if (::ioctl(control.fd, SIOCSIFADDR, &request) != 0)
        return std::unexpected(errorText("set address"));
    request = requestFor(device);
    // A prefix of 30 shifts by 2, giving 0xFFFFFFFC, or 255.255.255.252. The address must be set
    // already, as the mask applies to an existing one.
    setIpv4(request, ~std::uint32_t{0} << (32 - kTunPrefixLength));
    if (::ioctl(control.fd, SIOCSIFNETMASK, &request) != 0)
        return std::unexpected(errorText("set netmask"));
    request = requestFor(device);
    request.ifr_mtu = kTunMtu;
    if (::ioctl(control.fd, SIOCSIFMTU, &request) != 0)
        return std::unexpected(errorText("set mtu"));
    request = requestFor(device);
    if (::ioctl(control.fd, SIOCGIFFLAGS, &request) != 0)
        return std::unexpected(errorText("get flags"));
    // Added to the flags just read, so the others stay as they were.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(control.fd, SIOCSIFFLAGS, &request) != 0)
        return std::unexpected(errorText("bring up"));

    // Both live as long as the process, like the thread that uses them; the device goes with its fd at exit.
    static FakeIpPool* pool = new FakeIpPool(settings.fakeIpRange);
    // release() keeps tun's destructor from closing the descriptor the thread now reads; control
    // still closes on return.
    std::thread(serve, tun.release(), pool).detach();
    return device;
}

} // namespace standin
