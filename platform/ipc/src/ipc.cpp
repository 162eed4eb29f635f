/*
 * Makes Unix socket calls end at a caller's deadline. connect puts the deadline into the socket's
 * own send time-out, while sendAll and receiveSome loop over waitFor, which polls, and then make
 * one non-blocking call. Deadlines are absolute, so a retry in those loops gains no extra time.
 * System failures go through lastError, which has to run before another call can change errno.
 */
#include "vonelo/platform/ipc.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

namespace vonelo::platform::ipc {

namespace {

std::unexpected<std::error_code> lastError(int error = errno) {
    return std::unexpected(std::error_code(error, std::system_category()));
}

std::unexpected<std::error_code> failure(std::errc error) {
    return std::unexpected(std::make_error_code(error));
}

// What is left of the deadline in poll's milliseconds, rounded up so that a wait
// never ends just before it; -1 for none.
int pollTimeout(Clock::time_point deadline) {
    if (deadline == kNoDeadline)
        return -1;
    // With 0.2 ms left this gives 1; rounding down would give 0 and make waitFor spin through
    // empty polls until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    // The count must fit poll's int. A wait cut short by this cap is no time-out: waitFor sees
    // that the deadline is still ahead and polls again.
    return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

} // namespace

std::expected<UniqueFd, std::error_code> connect(const std::string& path, Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return lastError(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return lastError();
    // A Unix socket's connect waits for room in the peer's backlog for as long as the
    // send time-out allows (non-blocking, it would only say EAGAIN, with nothing to
    // poll for): that time-out carries the deadline.
    if (deadline != kNoDeadline) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        // A remainder under one microsecond truncates to 0 and ends here too, because the kernel
        // takes a zero time-out as no limit.
        if (left.count() <= 0)
            return failure(std::errc::timed_out);
        timeval tv{static_cast<time_t>(left.count() / 1000000),
                   static_cast<suseconds_t>(left.count() % 1000000)};
        if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
            return lastError();
    }
    while (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR && Clock::now() < deadline)
            continue;
        // EAGAIN is how the send time-out reports that it ran out. With no deadline set it stays a
        // system error.
        if (errno == EINTR || (errno == EAGAIN && deadline != kNoDeadline))
            return failure(std::errc::timed_out);
        return lastError();
    }
    if (deadline != kNoDeadline) {
        // Later writes wait in poll, by the deadline; the socket itself stays unbounded.
        timeval none{};
        (void)::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    }
    return socket;
}

std::expected<unsigned, std::error_code> peerUid(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return lastError();
    return static_cast<unsigned>(peer.uid);
}

std::expected<void, std::error_code> waitFor(int fd, Ready ready, Clock::time_point deadline, int wakeFd) {
    const short events = ready == Ready::toRead ? POLLIN : POLLOUT;
    pollfd waits[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    for (;;) {
        int n = ::poll(waits, count, pollTimeout(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return lastError();
        // Checked first, so a wake wins when both are ready. Nothing is read from the wake
        // descriptor here, so until someone drains it, later waits end too.
        if (count == 2 && waits[1].revents != 0)
            return failure(std::errc::operation_canceled);
        if (waits[0].revents != 0)
            return {};
        // A deadline already past still gets one poll with a zero time-out, so a descriptor that
        // is ready by then counts as ready.
        if (Clock::now() >= deadline)
            return failure(std::errc::timed_out);
    }
}

std::expected<void, std::error_code> sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        if (auto ready = waitFor(fd, Ready::toWrite, deadline); !ready)
            return ready;
        // The room poll reported may be less than what is left to send: without MSG_DONTWAIT the
        // call could block past the deadline.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n < 0)
            return lastError();
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::size_t, std::error_code> receiveSome(int fd, char* out, std::size_t size,
                                                        Clock::time_point deadline) {
    for (;;) {
        if (auto ready = waitFor(fd, Ready::toRead, deadline); !ready)
            return std::unexpected(ready.error());
        ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n < 0)
            return lastError();
        return static_cast<std::size_t>(n);
    }
}

} // namespace vonelo::platform::ipc
