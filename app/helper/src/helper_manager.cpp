#include "vonelo/app/helper_manager.hpp"

#include "vonelo/protocol/transport.hpp"
#include "vonelo/protocol/wire.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace vonelo::app {

std::string HelperError::text() const {
    switch (kind) {
    case Kind::installFailed:
        return "后台服务安装失败:" + message;
    case Kind::authorizationDenied:
        return "未获得管理员授权";
    case Kind::unavailable:
        return "后台服务不可用";
    case Kind::timeout:
        return "后台服务响应超时";
    case Kind::transport:
        return message;
    }
    return message;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string systemText(int error) {
    return std::system_category().message(error);
}

// One thread serves every call's time-out; it lives as long as the process, so it
// is never joined and never destroyed.
class Deadlines {
  public:
    static Deadlines& instance() {
        static Deadlines* deadlines = new Deadlines;
        return *deadlines;
    }

    void at(Clock::time_point when, std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.emplace(when, std::move(task));
        }
        wake_.notify_one();
    }

  private:
    Deadlines() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (tasks_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto first = tasks_.begin();
            if (first->first > Clock::now()) {
                wake_.wait_until(lock, first->first);
                continue;
            }
            auto task = std::move(first->second);
            tasks_.erase(first);
            lock.unlock();
            task();
            task = nullptr; // drop what it holds before waiting again
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, std::function<void()>> tasks_;
};

// What one call shares between its worker and its timer. The worker owns the
// socket; `fd` is only a view of it so the timer can shut it down, which wakes a
// worker blocked on it and tells the helper the client has gone.
class Call {
  public:
    Call(Executor& executor, HelperCompletion completion)
        : executor_(executor), completion_(std::move(completion)) {}

    // Makes the worker's socket visible to the timer; false when the call is
    // already over and the worker should stop.
    bool attach(int fd) {
        std::lock_guard lock(mutex_);
        if (finished_)
            return false;
        fd_ = fd;
        return true;
    }

    // The worker's end: the socket is closed before the outcome goes to the caller.
    void finishFromWorker(protocol::Socket& socket, HelperResult outcome) {
        bool won;
        {
            std::lock_guard lock(mutex_);
            won = !finished_;
            finished_ = true;
            fd_ = -1;
        }
        socket = protocol::Socket();
        if (won)
            deliver(std::move(outcome));
    }

    // The timer's end. The shutdown runs under the lock because only the lock
    // keeps the worker from closing the descriptor (and the number being reused)
    // at the same moment.
    void finishFromTimer() {
        {
            std::lock_guard lock(mutex_);
            if (finished_)
                return;
            finished_ = true;
            if (fd_ >= 0)
                ::shutdown(fd_, SHUT_RDWR);
        }
        deliver(std::unexpected(HelperError::timeout()));
    }

  private:
    void deliver(HelperResult outcome) {
        // Only the winner gets here, once; moving the completion out releases what
        // the caller captured as soon as it has run.
        executor_.post([completion = std::move(completion_), outcome = std::move(outcome)]() mutable {
            completion(std::move(outcome));
        });
    }

    std::mutex mutex_;
    bool finished_ = false;
    int fd_ = -1;
    Executor& executor_;
    HelperCompletion completion_;
};

using Outcome = HelperResult;
using Step = std::expected<void, HelperError>;

std::unexpected<HelperError> transportFailure(int error) {
    return std::unexpected(HelperError::transport(systemText(error)));
}

// Connecting blocks while the helper's accept queue is full; the send time-out
// bounds that wait by the call's deadline.
void boundConnectWait(int fd, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left < std::chrono::milliseconds(1))
        left = std::chrono::milliseconds(1);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Step sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return transportFailure(errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Reads exactly `size` bytes. A connection that ends first is a broken transport, reported in the
// system's words for a reset like any other transport failure, so the user sees no text of ours in
// another language.
Step receiveExactly(int fd, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, out + done, size - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return transportFailure(errno);
        if (n == 0)
            return transportFailure(ECONNRESET);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Everything the worker does between opening the socket and having an outcome.
Outcome exchange(Call& call, protocol::Socket& socket, const std::string& path,
                 const protocol::Request& request, Clock::time_point deadline) {
    std::string payload = protocol::encodeRequest(request);
    if (payload.size() > protocol::kMaxFrameSize)
        return std::unexpected(HelperError::transport("The request is larger than the helper accepts"));

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return transportFailure(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    socket = protocol::Socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return transportFailure(errno);
    if (!call.attach(socket.fd()))
        return std::unexpected(HelperError::timeout());
    boundConnectWait(socket.fd(), deadline);
    while (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR)
            continue;
        return transportFailure(errno);
    }

    // The request carries configurations and core paths, and a reply decides what the
    // app believes about the machine: only a peer running as root counts as the helper.
    ucred peer{};
    socklen_t peerSize = sizeof peer;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0)
        return transportFailure(errno);
    if (peer.uid != 0)
        return std::unexpected(HelperError::unavailable());

    if (auto sent = sendAll(socket.fd(), protocol::encodeFrame(payload)); !sent)
        return std::unexpected(sent.error());

    char header[4];
    if (auto read = receiveExactly(socket.fd(), header, sizeof header); !read)
        return std::unexpected(read.error());
    std::uint32_t size =
        (std::uint32_t(std::uint8_t(header[0])) << 24) | (std::uint32_t(std::uint8_t(header[1])) << 16) |
        (std::uint32_t(std::uint8_t(header[2])) << 8) | std::uint32_t(std::uint8_t(header[3]));
    // A length no helper would send means the peer speaks something else.
    if (size > protocol::kMaxFrameSize)
        return std::unexpected(HelperError::unavailable());
    std::string reply(size, '\0');
    if (auto read = receiveExactly(socket.fd(), reply.data(), size); !read)
        return std::unexpected(read.error());

    auto decoded = protocol::decodeReply(reply, request);
    if (!decoded)
        return std::unexpected(HelperError::unavailable());
    return std::move(*decoded);
}

} // namespace

HelperManager& HelperManager::shared() {
    static HelperManager* instance = new HelperManager(std::string(protocol::kSocketPath));
    return *instance;
}

HelperManager::HelperManager(std::string socketPath) : socketPath_(std::move(socketPath)) {}

void HelperManager::call(std::chrono::milliseconds timeout, protocol::Request request, Executor& executor,
                         HelperCompletion completion) {
    auto call = std::make_shared<Call>(executor, std::move(completion));
    auto deadline = Clock::now() + timeout;

    // The timer is never cancelled: after the call has ended it finds nothing to do.
    Deadlines::instance().at(deadline, [call] { call->finishFromTimer(); });

    auto work = [call, deadline, path = socketPath_, request = std::move(request)] {
        protocol::Socket socket;
        Outcome outcome = exchange(*call, socket, path, request, deadline);
        // Whatever the worker learns after the deadline has lost to the time-out,
        // even when the timer thread has not got round to saying so yet.
        if (Clock::now() >= deadline)
            outcome = std::unexpected(HelperError::timeout());
        call->finishFromWorker(socket, std::move(outcome));
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& error) {
        protocol::Socket none;
        call->finishFromWorker(none, std::unexpected(HelperError::transport(error.what())));
    }
}

} // namespace vonelo::app
