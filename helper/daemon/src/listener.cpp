#include "vonelo/helper/listener.hpp"

#include "vonelo/platform/ipc.hpp"
#include "vonelo/platform/log.hpp"
#include "vonelo/protocol/transport.hpp"
#include "vonelo/protocol/wire.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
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

// Reads what one message brought, at most `size` bytes, into `out` and insists that
// every part of a request was written by the same process: the first part's
// credentials and pidfd are kept in `peer`/`pidfd`, later parts must match them.
enum class ReadResult { ok, closed, refused, vanished };

ReadResult readFromOneWriter(int fd, CredentialMode mode, char* out, std::size_t size, std::size_t& got,
                             std::optional<PeerCredentials>& peer, platform::UniqueFd& pidfd,
                             std::chrono::steady_clock::time_point deadline, int stopFd) {
    for (;;) {
        // One deadline for the whole request, however slowly its bytes trickle in; a
        // stop ends the wait as well.
        if (!platform::ipc::waitFor(fd, platform::ipc::Ready::toRead, deadline, stopFd))
            return ReadResult::refused;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
        iovec iov{out, size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return n == 0 ? ReadResult::closed : ReadResult::refused;
        std::optional<ucred> cred;
        platform::UniqueFd partPidfd;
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
                partPidfd.reset(f);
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
            if (mode == CredentialMode::credentials && !partPidfd) {
                // Taken at once: the sooner, the smaller the window in which the pid
                // could pass to another process.
                partPidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, cred->pid, 0)));
                if (!partPidfd)
                    return errno == ESRCH ? ReadResult::vanished : ReadResult::refused;
                ::fcntl(partPidfd.get(), F_SETFD, FD_CLOEXEC);
            }
            peer = PeerCredentials{cred->pid, cred->uid, cred->gid, partPidfd.get()};
            pidfd = std::move(partPidfd);
        } else if (peer->pid != cred->pid || peer->uid != cred->uid || peer->gid != cred->gid) {
            return ReadResult::refused;
        }
        got = static_cast<std::size_t>(n);
        return ReadResult::ok;
    }
}

} // namespace

std::optional<platform::UniqueFd> activatedSocket() {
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
    return platform::UniqueFd(first);
}

std::expected<platform::UniqueFd, std::string> bindSocket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return std::unexpected("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return std::unexpected(path + " exists and is not a socket");
        auto probe = platform::ipc::connect(path);
        if (probe)
            return std::unexpected("another helper is listening on " + path);
        if (probe.error() != std::errc::connection_refused)
            return std::unexpected("cannot probe " + path + ": " + probe.error().message());
        ::unlink(path.c_str());
    }
    platform::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return std::unexpected(std::string("socket: ") + std::strerror(errno));
    // The socket file is created with its final mode: no window in which it has another.
    mode_t old = ::umask(0);
    int bound = ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int error = errno;
    ::umask(old);
    if (bound != 0)
        return std::unexpected("bind " + path + ": " + std::strerror(error));
    if (::listen(sock.get(), 64) != 0)
        return std::unexpected(std::string("listen: ") + std::strerror(errno));
    return sock;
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
      admission_(admission), maxConnections_(std::max<std::size_t>(maxConnections, 1)),
      ioTimeout_(ioTimeout) {
    // Accept never blocks: a thread waits in poll, where stop() can wake it, and a
    // connection gone before it was taken (or taken by another helper sharing the
    // socket) sends it back there.
    ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
}

Listener::~Listener() {
    stop();
    join();
}

void Listener::start() {
    std::lock_guard lock(mutex_);
    if (workers_.empty())
        spawn();
}

void Listener::stop() {
    stopping_ = true;
    // Never read: the eventfd stays readable, so every wait on it, now or later, ends.
    std::uint64_t one = 1;
    (void)!::write(stopFd_.get(), &one, sizeof one);
}

void Listener::join() {
    // A thread may still add another while this runs; the list is taken one at a time.
    for (;;) {
        std::thread next;
        {
            std::lock_guard lock(mutex_);
            if (workers_.empty())
                return;
            next = std::move(workers_.front());
            workers_.pop_front();
        }
        next.join();
    }
}

// Under mutex_. The new thread counts as idle from here, not from when it first runs: a connection
// taken meanwhile must not start yet another.
void Listener::spawn() {
    if (stopping_ || workers_.size() >= maxConnections_)
        return;
    try {
        workers_.emplace_back([this] { work(); });
        ++idle_;
    } catch (const std::system_error& error) {
        // The threads there are keep serving; connections wait in the backlog meanwhile.
        platform::log::write(std::string("VoneloHelper cannot start a thread: ") + error.what());
    }
}

void Listener::work() {
    for (;;) {
        int fd = -1;
        int error = 0;
        {
            // One idle thread at a time waits on the socket, so a connection wakes that thread alone;
            // the others wait here for their turn, each woken only when the one before took a
            // connection or is leaving.
            std::lock_guard turn(acceptTurn_);
            if (stopping_)
                error = ECANCELED;
            else if (auto ready = platform::ipc::waitFor(listenFd_, platform::ipc::Ready::toRead,
                                                         platform::ipc::kNoDeadline, stopFd_.get());
                     !ready)
                error = ready.error().value();
            else if (stopping_)
                error = ECANCELED;
            else if ((fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC)) < 0)
                error = errno;
        }
        platform::UniqueFd connection(fd);
        if (!connection) {
            if (error == EINTR || error == ECONNABORTED || error == EAGAIN || error == EWOULDBLOCK)
                continue;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            if (error != ECANCELED)
                platform::log::write(std::string("VoneloHelper cannot accept: ") + std::strerror(error));
            std::lock_guard lock(mutex_);
            --idle_;
            return;
        }
        {
            // Only a thread that took a connection stops being idle, so the count never dips while
            // another thread is merely between two waits. Keep one thread waiting for connections while
            // this one serves, as long as the cap allows.
            std::lock_guard lock(mutex_);
            if (--idle_ == 0)
                spawn();
        }
        bool idleAgain = false;
        serve(connection.get(), idleAgain);
        // Idle again before the connection closes, where no reply did so: a client that waits for the
        // close before its next connection never finds this thread still counted as busy.
        if (!idleAgain)
            becomeIdle();
    }
}

void Listener::becomeIdle() {
    std::lock_guard lock(mutex_);
    ++idle_;
}

void Listener::serve(int fd, bool& idleAgain) {
    if (stopping_)
        return;
    if (auto enabled = enableCredentials(fd, mode_); !enabled) {
        platform::log::write("VoneloHelper cannot read credentials: " + enabled.error());
        return;
    }
    // Users who may not drive the helper are turned away before anything is read.
    ucred connector{};
    socklen_t length = sizeof connector;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &connector, &length) != 0)
        return;
    if (!admission_.uidAllowed(connector.uid)) {
        admission_.logRejection(connector.pid, connector.uid);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + ioTimeout_;

    // Each read asks for no more than the frame still misses: the first one takes the
    // header alone, so the writer is judged before a payload of up to megabytes is
    // read and held.
    std::optional<PeerCredentials> peer;
    platform::UniqueFd pidfd;
    protocol::FrameDecoder frame;
    char chunk[64 * 1024];
    bool judged = false;
    while (frame.status() == protocol::FrameDecoder::Status::needMore) {
        std::size_t got = 0;
        if (readFromOneWriter(fd, mode_, chunk, std::min(sizeof chunk, frame.missing()), got, peer, pidfd,
                              deadline, stopFd_.get()) != ReadResult::ok)
            return;
        frame.feed(std::string_view(chunk, got));
        if (!judged && frame.hasHeader()) {
            judged = true;
            if (admission_.admit(*peer) != Verdict::admitted)
                return;
        }
    }
    if (frame.status() != protocol::FrameDecoder::Status::complete)
        return;
    auto request = protocol::decodeRequest(frame.takePayload());
    if (!request)
        return;
    // Once shutdown has begun, nothing new starts: a start let through here could
    // launch a core after the shutdown stopped the last one.
    if (stopping_)
        return;
    protocol::Reply reply = service_.handle(*request, CallerIdentity{peer->uid, peer->gid});
    // Idle again before the client can read its reply, so a next request sent as soon as it has finds
    // this thread counted among the idle ones and starts no other. Every reply fits the socket's
    // buffer, so the send below does not keep the thread long.
    becomeIdle();
    idleAgain = true;
    (void)protocol::sendFrame(fd, protocol::encodeReply(reply),
                              std::chrono::steady_clock::now() + ioTimeout_);
}

} // namespace vonelo::helper
