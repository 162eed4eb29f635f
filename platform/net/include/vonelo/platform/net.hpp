#pragma once

// Who is behind a local TCP port, read from the kernel's socket tables; and the few socket calls
// portable code needs to talk to a loopback port.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vonelo::platform::net {

// The user id owning the listening TCP socket that takes connections to 127.0.0.1:`port`: one bound to
// 127.0.0.1, to 0.0.0.0, to :: or to ::ffff:127.0.0.1, read from /proc/net/tcp and /proc/net/tcp6 (this
// process's network namespace). Nothing when no such socket listens or the tables cannot be read. When
// several listen (a v6-only socket on :: beside one on 127.0.0.1), one that root does not own wins: any of
// them might take the connection.
std::optional<std::uint32_t> listenerOwner(std::uint16_t port);

// The user id owning the socket at the far end of the connected IPv4 TCP socket `fd` (a loopback
// connection: the far end is in this network namespace's tables), which for a connection a listener
// took is that listener's owner. Read on this very connection, so a listener that took the port after
// any earlier look is the one reported. Nothing when the far end is not found or `fd` is no such socket.
std::optional<std::uint32_t> connectionPeerOwner(int fd);

// A TCP connection (close-on-exec) to 127.0.0.1:`port` whose writes give up after `sendBound`;
// nothing when it cannot be made. The caller closes it with closeConnection.
std::optional<int> connectLoopback(std::uint16_t port, std::chrono::milliseconds sendBound);

// Bounds how long a read on `fd` waits for data (a read that waits longer fails).
void boundReceive(int fd, std::chrono::milliseconds bound);

// Writes all of `data`, retrying interrupted writes and never raising SIGPIPE; false once the peer
// is gone or a write fails.
bool sendAll(int fd, std::string_view data);

// Reads what has come, at most `buffer.size()` bytes: their count, 0 at the end of the stream,
// nothing on an error (interrupted reads are retried).
std::optional<std::size_t> receiveSome(int fd, std::span<char> buffer);

void closeConnection(int fd);

} // namespace vonelo::platform::net
