/*
 * Checks which user is reported behind a loopback port or connection, using real sockets owned by
 * root and by another user. ForeignListener forks a child that drops to the other uid, listens and
 * reports its port, while bindSocket also makes root's sockets in the test process. Tests that use
 * ForeignListener need root for that change of uid. withoutNetlink repeats the lookups where
 * netlink is refused, so that the /proc tables have to answer.
 */
#include "vonelo/platform/net.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vonelo::platform::net {
namespace {

constexpr std::uint32_t nobody = 65534;

struct Bind {
    const char* name;
    int family;
    const char* address;
    bool v6only;
};

// Binds a TCP socket to the address on `port`, or on one the kernel picks when it is 0, and says which;
// listens when asked. -1 on failure.
int bindSocket(const Bind& bind, bool listen, std::uint16_t& port) {
    int fd = ::socket(bind.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage storage{};
    socklen_t size;
    if (bind.family == AF_INET) {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        ::inet_pton(AF_INET, bind.address, &address->sin_addr);
        address->sin_port = htons(port);
        size = sizeof *address;
    } else {
        // Set either way and before bind, so the result does not hang on the system's default;
        // with 0, a socket on :: takes IPv4 connections as well.
        int only = bind.v6only ? 1 : 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, bind.address, &address->sin6_addr);
        address->sin6_port = htons(port);
        size = sizeof *address;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || (listen && ::listen(fd, 1) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(bind.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return fd;
}

// A socket bound and listening in a child that runs as `uid`; the child lives until the object goes.
class ForeignListener {
  public:
    // Two pipes tie parent and child: the child sends its port through `report`, then blocks on
    // `hold` until the parent closes its end. A port of 0 means failure, so tests check port()
    // first.
    ForeignListener(const Bind& bind, std::uint32_t uid, std::uint16_t wanted = 0) {
        int report[2], hold[2];
        if (::pipe(report) != 0 || ::pipe(hold) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            // The group goes first: once the uid is no longer root's, the process may not switch
            // its gid. Both come before bindSocket, because a socket belongs to the user who
            // creates it.
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(3);
            std::uint16_t port = wanted;
            if (bindSocket(bind, true, port) < 0)
                ::_exit(4);
            (void)!::write(report[1], &port, sizeof port);
            char byte;
            (void)!::read(hold[0], &byte, 1); // until the parent closes its end
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        pollfd p{report[0], POLLIN, 0};
        // A child that exits early closes its end of the pipe: poll then reports a hang-up, read
        // returns 0 bytes and the port is set to 0. Ten seconds of silence leave it at 0 as well.
        if (child_ > 0 && ::poll(&p, 1, 10000) == 1 &&
            ::read(report[0], &port_, sizeof port_) != sizeof port_)
            port_ = 0;
        ::close(report[0]);
    }
    ~ForeignListener() {
        // Must come before waitpid: the child leaves its read only when this end is closed, so the
        // other order would wait for ever.
        if (hold_ >= 0)
            ::close(hold_);
        if (child_ > 0) {
            int status;
            ::waitpid(child_, &status, 0);
        }
    }
    std::uint16_t port() const { return port_; }

  private:
    pid_t child_ = -1;
    int hold_ = -1;
    std::uint16_t port_ = 0;
};

const Bind binds[] = {
    {"loopback", AF_INET, "127.0.0.1", false},
    {"any-ipv4", AF_INET, "0.0.0.0", false},
    {"any-ipv6", AF_INET6, "::", false},
    {"any-ipv6-only", AF_INET6, "::", true},
    {"mapped-loopback", AF_INET6, "::ffff:127.0.0.1", false},
};

TEST(ListenerOwner, IsTheUserWhoseProcessListens) {
    ASSERT_EQ(::geteuid(), 0u) << "binding as another user needs root";
    for (const auto& bind : binds) {
        SCOPED_TRACE(bind.name);
        ForeignListener foreign(bind, nobody);
        ASSERT_NE(foreign.port(), 0);
        EXPECT_EQ(listenerOwner(foreign.port()), nobody);

        std::uint16_t port = 0;
        const int own = bindSocket(bind, true, port);
        ASSERT_GE(own, 0) << std::strerror(errno);
        EXPECT_EQ(listenerOwner(port), 0u);
        ::close(own);
    }
}

TEST(ListenerOwner, NothingWhenNoSocketListensOnThePort) {
    // Bound but not listening: the port is held, nobody accepts on it.
    std::uint16_t port = 0;
    const int held = bindSocket(binds[0], false, port);
    ASSERT_GE(held, 0);
    EXPECT_EQ(listenerOwner(port), std::nullopt);
    ::close(held);

    // Listening on an address a connection to 127.0.0.1 never reaches.
    const int other = bindSocket({"ipv6-loopback", AF_INET6, "::1", true}, true, port);
    ASSERT_GE(other, 0);
    EXPECT_EQ(listenerOwner(port), std::nullopt);
    ::close(other);
}

TEST(ListenerOwner, AForeignListenerBesideRootsIsReported) {
    // A v6-only socket on :: can share a port with one on 127.0.0.1; whichever the tables list first,
    // the foreign one is what counts.
    std::uint16_t port = 0;
    const int own = bindSocket(binds[0], true, port);
    ASSERT_GE(own, 0);
    ASSERT_EQ(listenerOwner(port), 0u);
    {
        ForeignListener foreign({"beside", AF_INET6, "::", true}, nobody, port);
        ASSERT_EQ(foreign.port(), port);
        // In listenerOwner a uid of 0 gives way to a later match, while a non-root uid is kept, so
        // both listing orders end in 65534.
        EXPECT_EQ(listenerOwner(port), nobody);
    }
    ::close(own);
}

// A connection to 127.0.0.1:port, or -1.
int connectTo(std::uint16_t port) {
    // The kernel completes the handshake for a listening socket by itself, so this returns without
    // any accept.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(ConnectionPeerOwner, IsTheOwnerOfTheListenerThatTookThisConnection) {
    ASSERT_EQ(::geteuid(), 0u) << "binding as another user needs root";
    // Every kind of listener a connection to 127.0.0.1 reaches; the listeners never accept, so the far
    // end is still waiting in their queue when it is looked up.
    for (const auto& bind : binds) {
        // This one listens for IPv6 alone, so the IPv4 connection from connectTo would be refused.
        if (bind.family == AF_INET6 && bind.v6only)
            continue;
        SCOPED_TRACE(bind.name);
        ForeignListener foreign(bind, nobody);
        ASSERT_NE(foreign.port(), 0);
        const int toForeign = connectTo(foreign.port());
        ASSERT_GE(toForeign, 0) << std::strerror(errno);
        EXPECT_EQ(connectionPeerOwner(toForeign), nobody);

        std::uint16_t port = 0;
        const int own = bindSocket(bind, true, port);
        ASSERT_GE(own, 0) << std::strerror(errno);
        const int toOwn = connectTo(port);
        ASSERT_GE(toOwn, 0) << std::strerror(errno);
        EXPECT_EQ(connectionPeerOwner(toOwn), 0u);
        ::close(toOwn);
        ::close(toForeign);
        ::close(own);
    }
}

TEST(ConnectionPeerOwner, NothingForASocketWithoutAFarEnd) {
    std::uint16_t port = 0;
    const int bound = bindSocket(binds[0], false, port);
    ASSERT_GE(bound, 0);
    EXPECT_EQ(connectionPeerOwner(bound), std::nullopt);
    ::close(bound);
    EXPECT_EQ(connectionPeerOwner(-1), std::nullopt);
}

// Runs `look` in a child whose netlink sockets are refused, as in a sandbox or a kernel without socket
// diagnostics; the child's exit code is what `look` returns.
template <typename Look>
int withoutNetlink(Look look) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The jump counts are instructions to skip. A call other than socket skips three, straight
        // to ALLOW. socket(AF_INET, ...) passes the first test, loads its first argument and skips
        // one, again to ALLOW; socket(AF_NETLINK, ...) falls through to the line that returns
        // EAFNOSUPPORT.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // The kernel wants no_new_privs or CAP_SYS_ADMIN before it takes a filter. Neither setting
        // can be undone, so they belong in a child and not in the test process.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(100);
        ::_exit(look());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // 100 says the filter was not installed, 101 that the child did not exit normally, so `look`
    // has to return smaller values.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST(SocketOwners, TheTablesAnswerWhenTheKernelCannotBeAskedDirectly) {
    ASSERT_EQ(::geteuid(), 0u) << "binding as another user needs root";
    ForeignListener foreign(binds[2], nobody);
    ASSERT_NE(foreign.port(), 0);
    std::uint16_t port = 0;
    const int own = bindSocket(binds[0], true, port);
    ASSERT_GE(own, 0);
    // 1 to 4: which answer was wrong.
    const int wrong = withoutNetlink([&] {
        // 5 means the filter let a netlink socket through; without this check the lookups could
        // succeed through netlink and prove nothing about the tables.
        if (::socket(AF_NETLINK, SOCK_DGRAM, 0) >= 0)
            return 5;
        if (listenerOwner(foreign.port()) != nobody)
            return 1;
        if (listenerOwner(port) != 0u)
            return 2;
        const int toForeign = connectTo(foreign.port()), toOwn = connectTo(port);
        if (connectionPeerOwner(toForeign) != nobody)
            return 3;
        if (connectionPeerOwner(toOwn) != 0u)
            return 4;
        return 0;
    });
    EXPECT_EQ(wrong, 0);
    ::close(own);
}

} // namespace
} // namespace vonelo::platform::net
