#pragma once

// Unix stream sockets with deadlines. Every wait is a poll bounded by the caller's
// deadline, and may also end early when a wake descriptor becomes readable, so a
// thread blocked here can always be brought back.
//
// Errors are std::error_code values: the system's errno in the system category, a
// deadline that passed as std::errc::timed_out, a wake as std::errc::operation_canceled.

#include "vonelo/platform/unique_fd.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace vonelo::platform::ipc {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Connects to the socket at `path`. A peer whose backlog is full keeps us waiting
// until it accepts or the deadline passes.
std::expected<UniqueFd, std::error_code> connect(const std::string& path,
                                                 Clock::time_point deadline = kNoDeadline);

// The uid of the process that created the peer's socket (SO_PEERCRED).
std::expected<unsigned, std::error_code> peerUid(int fd);

enum class Ready { toRead, toWrite };

// Waits until `fd` is ready as asked, or has hung up or failed (the next call on it
// then says how). With a `wakeFd`, returns operation_canceled as soon as that one is
// readable.
std::expected<void, std::error_code> waitFor(int fd, Ready ready, Clock::time_point deadline,
                                             int wakeFd = -1);

// Writes every byte (no SIGPIPE for a peer that has gone).
std::expected<void, std::error_code> sendAll(int fd, std::string_view bytes,
                                             Clock::time_point deadline = kNoDeadline);

// Reads what has arrived, at most `size` bytes, once there is something; 0 means the
// peer has closed its end.
std::expected<std::size_t, std::error_code> receiveSome(int fd, char* out, std::size_t size,
                                                        Clock::time_point deadline = kNoDeadline);

} // namespace vonelo::platform::ipc
