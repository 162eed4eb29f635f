#pragma once

// The client side of the helper's socket: one connection, one request frame, one
// reply frame. The kernel attaches the sender's credentials to what it writes; the
// helper judges the writer of every frame by them.
//
// Every step takes a deadline (none by default). Errors are std::error_code values:
// the system's errno for what the system refused, and
//   std::errc::timed_out          the deadline passed,
//   std::errc::connection_reset   the peer closed before the whole frame had come,
//   std::errc::message_size       a frame longer than the limit, to be sent or
//                                 announced by the peer,
//   std::errc::protocol_error     (call only) the peer is not who was asked for, or
//                                 its reply is not a reply to the request.

#include "vonelo/platform/ipc.hpp"
#include "vonelo/platform/unique_fd.hpp"
#include "vonelo/protocol/wire.hpp"

#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace vonelo::protocol {

using Clock = platform::ipc::Clock;
using platform::ipc::kNoDeadline;

// An open socket, closed when it goes away: the shared descriptor owner, which also
// answers to fd().
class Socket : public platform::UniqueFd {
  public:
    using UniqueFd::UniqueFd;
    Socket(UniqueFd&& fd) : UniqueFd(std::move(fd)) {}
    int fd() const { return get(); }
};

std::expected<Socket, std::error_code> connectTo(const std::string& path,
                                                 Clock::time_point deadline = kNoDeadline);

// Writes the whole frame.
std::expected<void, std::error_code> sendFrame(int fd, std::string_view payload,
                                               Clock::time_point deadline = kNoDeadline);
// Reads exactly one frame's payload and nothing after it.
std::expected<std::string, std::error_code> receiveFrame(int fd, std::size_t maxSize = kMaxFrameSize,
                                                         Clock::time_point deadline = kNoDeadline);

struct CallOptions {
    Clock::time_point deadline = kNoDeadline;
    // When set, a peer whose socket belongs to another uid hears nothing: the request
    // is not sent, and the call fails with protocol_error.
    std::optional<unsigned> peerUid;
};

// Connects, sends the request, reads and decodes the reply; the socket is closed
// when it returns.
std::expected<Reply, std::error_code> call(const std::string& path, const Request& request,
                                           const CallOptions& options = {});

} // namespace vonelo::protocol
