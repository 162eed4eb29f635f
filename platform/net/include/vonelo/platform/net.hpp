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

} // namespace vonelo::platform::net
