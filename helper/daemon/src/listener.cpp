#include "vonelo/helper/listener.hpp"

#include "vonelo/platform/log.hpp"
#include "vonelo/protocol/transport.hpp"
#include "vonelo/protocol/wire.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

// Debian 12's headers predate per-message pidfds.
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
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

std::expected<void, std::string> enableOption(int fd, int option, const char* name) {
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, option, &on, sizeof on) == 0)
        return {};
    return std::unexpected(std::string(name) + ": " + std::strerror(errno));
}

std::expected<void, std::string> enableCredentials(int fd, CredentialMode mode) {
    if (auto passcred = enableOption(fd, SO_PASSCRED, "SO_PASSCRED"); !passcred)
        return passcred;
    if (mode == CredentialMode::pidfd)
        return enableOption(fd, SO_PASSPIDFD, "SO_PASSPIDFD");
    return {};
}

// Reads exactly `size` bytes and insists that every part of them was written by the
// same process. The first part's credentials and pidfd are kept in `peer`/`pidfd`.
enum class ReadResult { ok, closed, refused, vanished };

ReadResult readFromOneWriter(int fd, CredentialMode mode, char* out, std::size_t size,
                             std::optional<PeerCredentials>& peer, Fd& pidfd,
                             std::chrono::steady_clock::time_point deadline) {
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
            if (mode == CredentialMode::credentials && partPidfd.fd < 0) {
                // Taken at once: the sooner, the smaller the window in which the pid
                // could pass to another process.
                partPidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, cred->pid, 0)));
                if (partPidfd.fd < 0)
                    return errno == ESRCH ? ReadResult::vanished : ReadResult::refused;
                ::fcntl(partPidfd.fd, F_SETFD, FD_CLOEXEC);
            }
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

std::string_view describe(CredentialMode mode) {
    return mode == CredentialMode::pidfd ? "VoneloHelper admission: per-message pidfds"
                                         : "VoneloHelper admission: per-message credentials with pidfd_open "
                                           "(kernel without SO_PASSPIDFD)";
}

std::expected<CredentialMode, std::string> enableCredentialPassing(int listenFd) {
    // Set on the listener so that even bytes sent before accept() carry credentials.
    if (auto passcred = enableOption(listenFd, SO_PASSCRED, "SO_PASSCRED"); !passcred)
        return std::unexpected(passcred.error());
    if (enableOption(listenFd, SO_PASSPIDFD, "SO_PASSPIDFD"))
        return CredentialMode::pidfd;
    if (errno == ENOPROTOOPT || errno == EINVAL)
        return CredentialMode::credentials;
    return std::unexpected(std::string("SO_PASSPIDFD: ") + std::strerror(errno));
}

Listener::Listener(int listenFd, CredentialMode mode, HelperService& service, Admission& admission,
                   std::size_t maxConnections, std::chrono::seconds ioTimeout)
    : listenFd_(listenFd), mode_(mode), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), service_(service),
      admission_(admission), maxConnections_(maxConnections), ioTimeout_(ioTimeout) {
    // Accept never blocks: a thread waits in poll, where stop() can wake it, and a
    // connection another thread took first sends it back there.
    ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
}

Listener::~Listener() {
    if (stopFd_ >= 0)
        ::close(stopFd_);
}

void Listener::stop() {
    stopping_ = true;
    std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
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
        pollfd waits[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int fd = -1;
        int error = 0;
        if (::poll(waits, 2, -1) < 0)
            error = errno;
        else if (stopping_ || (waits[1].revents & POLLIN))
            error = ECANCELED;
        else if ((fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC)) < 0)
            error = errno;
        bool spawn = false;
        {
            std::lock_guard lock(mutex_);
            --accepting_;
            // Keep one thread waiting for connections while this one serves, as long as the cap allows.
            if (fd >= 0 && accepting_ == 0 && threads_ < maxConnections_) {
                ++threads_;
                spawn = true;
            }
        }
        if (spawn)
            std::thread([this] { work(); }).detach();
        if (fd < 0) {
            if (error == ECANCELED)
                return;
            if (error == EINTR || error == ECONNABORTED || error == EAGAIN || error == EWOULDBLOCK)
                continue;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            platform::log::write(std::string("VoneloHelper cannot accept: ") + std::strerror(error));
            return;
        }
        serve(fd);
    }
}

void Listener::serve(int rawFd) {
    Fd fd(rawFd);
    if (stopping_)
        return;
    if (auto enabled = enableCredentials(fd.fd, mode_); !enabled) {
        platform::log::write("VoneloHelper cannot read credentials: " + enabled.error());
        return;
    }
    // Users who may not drive the helper are turned away before anything is read.
    ucred connector{};
    socklen_t length = sizeof connector;
    if (::getsockopt(fd.fd, SOL_SOCKET, SO_PEERCRED, &connector, &length) != 0)
        return;
    if (!admission_.uidAllowed(connector.uid)) {
        admission_.logRejection(connector.pid, connector.uid);
        return;
    }
    timeval tv{static_cast<time_t>(ioTimeout_.count()), 0};
    ::setsockopt(fd.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const auto deadline = std::chrono::steady_clock::now() + ioTimeout_;

    std::optional<PeerCredentials> peer;
    Fd pidfd;
    char header[4];
    if (readFromOneWriter(fd.fd, mode_, header, sizeof header, peer, pidfd, deadline) != ReadResult::ok)
        return;
    // Judge the writer before reading (and holding) a payload of up to megabytes.
    if (admission_.admit(*peer) != Verdict::admitted)
        return;
    std::uint32_t size =
        (std::uint32_t(std::uint8_t(header[0])) << 24) | (std::uint32_t(std::uint8_t(header[1])) << 16) |
        (std::uint32_t(std::uint8_t(header[2])) << 8) | std::uint32_t(std::uint8_t(header[3]));
    if (size > protocol::kMaxFrameSize)
        return;
    std::string payload(size, '\0');
    if (size > 0 &&
        readFromOneWriter(fd.fd, mode_, payload.data(), size, peer, pidfd, deadline) != ReadResult::ok)
        return;
    auto request = protocol::decodeRequest(payload);
    payload = std::string();
    if (!request)
        return;
    // Once shutdown has begun, nothing new starts: a start let through here could
    // launch a core after the shutdown stopped the last one.
    if (stopping_)
        return;
    protocol::Reply reply = service_.handle(*request, CallerIdentity{peer->uid, peer->gid});
    (void)protocol::sendFrame(fd.fd, protocol::encodeReply(reply));
}

} // namespace vonelo::helper
