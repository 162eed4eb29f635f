#include "vonelo/platform/net.hpp"

#include "vonelo/platform/unique_fd.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <cerrno>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vonelo::platform::net {
namespace {

constexpr std::string_view listenState = "0A";

// The kernel prints each 32-bit word of an address as the number it is in host byte order.
std::string hexWords(const unsigned char* bytes, std::size_t size) {
    std::string text;
    for (std::size_t at = 0; at < size; at += 4) {
        std::uint32_t word;
        std::memcpy(&word, bytes + at, sizeof word);
        char buffer[9];
        std::snprintf(buffer, sizeof buffer, "%08X", word);
        text += buffer;
    }
    return text;
}

std::string ipv4(std::array<unsigned char, 4> bytes) {
    return hexWords(bytes.data(), bytes.size());
}

std::string ipv6(std::array<unsigned char, 16> bytes) {
    return hexWords(bytes.data(), bytes.size());
}

// Calls `entry(local, remote, state, uid)` for each row of one table, addresses as the kernel prints them.
template <typename Entry>
void forEachSocket(const char* table, Entry entry) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the column titles
    while (std::getline(in, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        std::uint32_t uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
            continue;
        entry(local, remote, state, uid);
    }
}

std::string portText(std::uint16_t port) {
    char text[5];
    std::snprintf(text, sizeof text, "%04X", port);
    return text;
}

// Scans one table; `owner` becomes the first non-root owner found, or root's if only root listens.
void scan(const char* table, const std::vector<std::string>& addresses, std::uint16_t port,
          std::optional<std::uint32_t>& owner) {
    const std::string wanted = portText(port);
    forEachSocket(table, [&](const std::string& local, const std::string&, const std::string& state,
                             std::uint32_t uid) {
        const auto colon = local.find(':');
        if (state != listenState || colon == std::string::npos || local.substr(colon + 1) != wanted)
            return;
        bool matches = false;
        for (const auto& address : addresses)
            matches = matches || local.substr(0, colon) == address;
        if (matches && (!owner || *owner == 0))
            owner = uid;
    });
}

// The kernel's socket diagnostics (what `ss` reads) answer the same questions as the tables without
// printing every socket of the namespace: reading /proc/net/tcp walks the whole connection table, a few
// milliseconds on each look, and a client looks on every connection to the core. Calls `entry` for each
// socket the kernel answers with; false when it could not be asked, and the caller reads the tables.
template <typename Entry>
bool askKernel(const inet_diag_req_v2& request, bool dump, Entry entry) {
    const UniqueFd diagnostics(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diagnostics)
        return false;
    const int fd = diagnostics.get();
    const timeval bound{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    message.body = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return false;
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        ssize_t size;
        while ((size = ::recv(fd, buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
        }
        if (size <= 0)
            return false;
        int left = static_cast<int>(size);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE)
                return true;
            // Also how a lookup of one socket says there is none: the tables then have the last word.
            if (header->nlmsg_type == NLMSG_ERROR)
                return false;
            if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                entry(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
        }
        if (!dump)
            return true;
    }
}

inet_diag_req_v2 tcpRequest(std::uint8_t family) {
    inet_diag_req_v2 request{};
    request.sdiag_family = family;
    request.sdiag_protocol = IPPROTO_TCP;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// The owner of each listener on `port` at one of `addresses` (the family's bytes), as scan() decides.
bool askForListeners(std::uint8_t family, const std::vector<std::array<unsigned char, 16>>& addresses,
                     std::uint16_t port, std::optional<std::uint32_t>& owner) {
    auto request = tcpRequest(family);
    request.idiag_states = 1u << TCP_LISTEN;
    const std::size_t size = family == AF_INET ? 4 : 16;
    return askKernel(request, true, [&](const inet_diag_msg& socket) {
        if (socket.idiag_state != TCP_LISTEN || ntohs(socket.id.idiag_sport) != port)
            return;
        bool matches = false;
        for (const auto& address : addresses)
            matches = matches || std::memcmp(socket.id.idiag_src, address.data(), size) == 0;
        if (matches && (!owner || *owner == 0))
            owner = socket.idiag_uid;
    });
}

} // namespace

std::optional<std::uint32_t> listenerOwner(std::uint16_t port) {
    std::optional<std::uint32_t> owner;
    const std::array<unsigned char, 16> loopback{127, 0, 0, 1}, any{},
        mappedLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    if (askForListeners(AF_INET, {loopback, any}, port, owner) &&
        askForListeners(AF_INET6, {any, mappedLoopback}, port, owner))
        return owner;
    owner.reset();
    scan("/proc/net/tcp", {ipv4({127, 0, 0, 1}), ipv4({0, 0, 0, 0})}, port, owner);
    scan("/proc/net/tcp6", {ipv6({}), ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1})}, port,
         owner);
    return owner;
}

std::optional<std::uint32_t> connectionPeerOwner(int fd) {
    sockaddr_in self{}, peer{};
    socklen_t selfSize = sizeof self, peerSize = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 || self.sin_family != AF_INET ||
        peer.sin_family != AF_INET)
        return std::nullopt;
    std::array<unsigned char, 4> selfAddress, peerAddress;
    std::memcpy(selfAddress.data(), &self.sin_addr, 4);
    std::memcpy(peerAddress.data(), &peer.sin_addr, 4);
    const auto mapped = [](std::array<unsigned char, 4> v4) {
        return ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, v4[0], v4[1], v4[2], v4[3]});
    };
    // The far end itself, looked up by its four addresses and ports. A connection the listener has not
    // finished taking is still its request, which the kernel answers for with no owner at all (0, which
    // reads as root): only a socket of its own counts, and anything else goes to the tables, which give
    // a request its listener's owner.
    auto request = tcpRequest(AF_INET);
    request.idiag_states = ~0u;
    request.id.idiag_sport = peer.sin_port;
    request.id.idiag_dport = self.sin_port;
    std::memcpy(request.id.idiag_src, &peer.sin_addr, 4);
    std::memcpy(request.id.idiag_dst, &self.sin_addr, 4);
    std::optional<std::uint32_t> found;
    if (askKernel(request, false,
                  [&](const inet_diag_msg& socket) {
                      if (socket.idiag_state != TCP_SYN_RECV && socket.id.idiag_sport == peer.sin_port &&
                          socket.id.idiag_dport == self.sin_port)
                          found = socket.idiag_uid;
                  }) &&
        found)
        return found;
    const std::string selfPort = portText(ntohs(self.sin_port)), peerPort = portText(ntohs(peer.sin_port));
    // The far end's socket lists our end as its remote one: the server's accepted socket (or, before
    // the accept, its pending one), which the kernel gives the listener's owner. A listener on ::
    // holds it in the IPv6 table, with both addresses v4-mapped.
    std::optional<std::uint32_t> owner;
    const auto find = [&](const char* table, const std::string& far, const std::string& near) {
        forEachSocket(table, [&](const std::string& local, const std::string& remote, const std::string&,
                                 std::uint32_t uid) {
            if (local == far + ":" + peerPort && remote == near + ":" + selfPort && !owner)
                owner = uid;
        });
    };
    find("/proc/net/tcp", ipv4(peerAddress), ipv4(selfAddress));
    find("/proc/net/tcp6", mapped(peerAddress), mapped(selfAddress));
    return owner;
}

namespace {

timeval asTimeval(std::chrono::milliseconds bound) {
    return {static_cast<time_t>(bound.count() / 1000),
            static_cast<suseconds_t>((bound.count() % 1000) * 1000)};
}

} // namespace

std::optional<int> connectLoopback(std::uint16_t port, std::chrono::milliseconds sendBound) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    const timeval bound = asTimeval(sendBound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

void boundReceive(int fd, std::chrono::milliseconds bound) {
    const timeval value = asTimeval(bound);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::optional<std::size_t> receiveSome(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return std::nullopt;
    }
}

void closeConnection(int fd) {
    ::close(fd);
}

} // namespace vonelo::platform::net
