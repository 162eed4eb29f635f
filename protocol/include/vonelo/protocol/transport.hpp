#pragma once

// The client side of the helper's socket: one connection, one request frame, one
// reply frame. The kernel attaches the sender's credentials to what it writes; the
// helper judges the writer of every frame by them.

#include "vonelo/protocol/wire.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <utility>

namespace vonelo::protocol {

// An open socket, closed when it goes away.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    ~Socket();
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

std::expected<Socket, std::string> connectTo(const std::string& path);

// Writes the whole frame; false with errno set on failure.
std::expected<void, std::string> sendFrame(int fd, std::string_view payload);
// Reads exactly one frame's payload; an error on EOF before its end or when too large.
std::expected<std::string, std::string> receiveFrame(int fd, std::size_t maxSize = kMaxFrameSize);

// Connects, sends the request, reads and decodes the reply. Blocking, no time-out:
// callers that need one run it off their thread or shut the socket down.
std::expected<Reply, std::string> call(const std::string& path, const Request& request);

} // namespace vonelo::protocol
