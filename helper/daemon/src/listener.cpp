#include "vonelo/helper/listener.hpp"

#include "vonelo/platform/log.hpp"
#include "vonelo/protocol/transport.hpp"
#include "vonelo/protocol/wire.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Debian 12's headers predate per-message pidfds.
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace vonelo::helper {

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

bool enableCredentials(int fd) {
    int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) == 0;
}

// Reads exactly `size` bytes and insists that every part of them was written by the
// same process. The first part's credentials and pidfd are kept in `peer`/`pidfd`.
enum class ReadResult { ok, closed, refused };

ReadResult readFromOneWriter(int fd, char* out, std::size_t size, std::optional<PeerCredentials>& peer,
                             Fd& pidfd, std::chrono::steady_clock::time_point deadline) {
    std::size_t done = 0;
    while (done < size) {
        // One deadline for the whole request, however slowly its bytes trickle in.
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return ReadResult::refused;
        timeval tv{static_cast<time_t>(left.count() / 1000000),
                   static_cast<suseconds_t>(left.count() % 1000000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
        iovec iov{out + done, size - done};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done == 0 && n == 0 ? ReadResult::closed : ReadResult::refused;
        std::optional<ucred> cred;
        Fd partPidfd;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET)
                continue;
            if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                ucred u;
                std::memcpy(&u, CMSG_DATA(c), sizeof u);
                cred = u;
            } else if (c->cmsg_type == SCM_PIDFD && c->cmsg_len == CMSG_LEN(sizeof(int))) {
                int f;
                std::memcpy(&f, CMSG_DATA(c), sizeof f);
                partPidfd = Fd(f);
            } else if (c->cmsg_type == SCM_RIGHTS) {
                // Descriptors are never part of the protocol; close whatever came.
                int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
                for (int i = 0; i < count; ++i) {
                    int f;
                    std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
                    ::close(f);
                }
            }
        }
        if (msg.msg_flags & MSG_CTRUNC)
            return ReadResult::refused;
        // No credentials, or a writer we cannot see (another pid namespace): nothing to judge.
        if (!cred || cred->pid <= 0)
            return ReadResult::refused;
        if (!peer) {
            peer = PeerCredentials{cred->pid, cred->uid, cred->gid, partPidfd.fd};
            pidfd = std::move(partPidfd);
        } else if (peer->pid != cred->pid || peer->uid != cred->uid || peer->gid != cred->gid) {
            return ReadResult::refused;
        }
        done += static_cast<std::size_t>(n);
    }
    return ReadResult::ok;
}

} // namespace

std::optional<int> activatedSocket() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (!pid || !fds || std::strtol(pid, nullptr, 10) != ::getpid() || std::strtol(fds, nullptr, 10) < 1)
        return std::nullopt;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    constexpr int first = 3; // SD_LISTEN_FDS_START
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(first, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
        return std::nullopt;
    ::fcntl(first, F_SETFD, FD_CLOEXEC);
    return first;
}

std::expected<int, std::string> bindSocket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return std::unexpected("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return std::unexpected(path + " exists and is not a socket");
        Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(probe.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return std::unexpected("another helper is listening on " + path);
        if (errno != ECONNREFUSED)
            return std::unexpected("cannot probe " + path + ": " + std::strerror(errno));
        ::unlink(path.c_str());
    }
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.fd < 0)
        return std::unexpected(std::string("socket: ") + std::strerror(errno));
    // The socket file is created with its final mode: no window in which it has another.
    mode_t old = ::umask(0);
    int bound = ::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int error = errno;
    ::umask(old);
    if (bound != 0)
        return std::unexpected("bind " + path + ": " + std::strerror(error));
    if (::listen(sock.fd, 64) != 0)
        return std::unexpected(std::string("listen: ") + std::strerror(errno));
    int fd = sock.fd;
    sock.fd = -1;
    return fd;
}

Listener::Listener(int listenFd, HelperService& service, Admission& admission, std::size_t maxConnections,
                   std::chrono::seconds ioTimeout)
    : listenFd_(listenFd), service_(service), admission_(admission), maxConnections_(maxConnections),
      ioTimeout_(ioTimeout) {
    // Set on the listener so that even bytes sent before accept() carry credentials.
    enableCredentials(listenFd_);
}

void Listener::run() {
    {
        std::lock_guard lock(mutex_);
        ++threads_;
    }
    work();
}

void Listener::work() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            ++accepting_;
        }
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        bool spawn = false;
        {
            std::lock_guard lock(mutex_);
            --accepting_;
            // Keep one thread in accept while this one serves, as long as the cap allows.
            if (fd >= 0 && accepting_ == 0 && threads_ < maxConnections_) {
                ++threads_;
                spawn = true;
            }
        }
        if (spawn)
            std::thread([this] { work(); }).detach();
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return;
        }
        serve(fd);
    }
}

void Listener::serve(int rawFd) {
    Fd fd(rawFd);
    if (!enableCredentials(fd.fd))
        return;
    // Users who may not drive the helper are turned away before anything is read.
    ucred connector{};
    socklen_t length = sizeof connector;
    if (::getsockopt(fd.fd, SOL_SOCKET, SO_PEERCRED, &connector, &length) != 0)
        return;
    if (!admission_.uidAllowed(connector.uid)) {
        platform::log::write("VoneloHelper rejected connection from pid " + std::to_string(connector.pid));
        return;
    }
    timeval tv{static_cast<time_t>(ioTimeout_.count()), 0};
    ::setsockopt(fd.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const auto deadline = std::chrono::steady_clock::now() + ioTimeout_;

    std::optional<PeerCredentials> peer;
    Fd pidfd;
    char header[4];
    if (readFromOneWriter(fd.fd, header, sizeof header, peer, pidfd, deadline) != ReadResult::ok)
        return;
    // Judge the writer before reading (and holding) a payload of up to megabytes.
    if (!admission_.admit(*peer))
        return;
    std::uint32_t size =
        (std::uint32_t(std::uint8_t(header[0])) << 24) | (std::uint32_t(std::uint8_t(header[1])) << 16) |
        (std::uint32_t(std::uint8_t(header[2])) << 8) | std::uint32_t(std::uint8_t(header[3]));
    if (size > protocol::kMaxFrameSize)
        return;
    std::string payload(size, '\0');
    if (size > 0 && readFromOneWriter(fd.fd, payload.data(), size, peer, pidfd, deadline) != ReadResult::ok)
        return;
    auto request = protocol::decodeRequest(payload);
    if (!request)
        return;
    protocol::Reply reply = service_.handle(*request);
    (void)protocol::sendFrame(fd.fd, protocol::encodeReply(reply));
}

} // namespace vonelo::helper
