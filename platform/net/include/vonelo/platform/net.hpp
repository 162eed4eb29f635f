#pragma once

// Who is behind a local TCP port, read from the kernel's socket tables.

#include <cstdint>
#include <optional>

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

} // namespace vonelo::platform::net
