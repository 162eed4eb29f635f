#pragma once

// The helper's socket: inherited from systemd's socket unit, or bound by the helper
// itself; one thread per connection, one request per connection.

#include "vonelo/helper/admission.hpp"
#include "vonelo/helper/helper_service.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace vonelo::helper {

// A listening socket passed by systemd (LISTEN_PID/LISTEN_FDS), if there is one.
std::optional<int> activatedSocket();

// Binds and listens on `path`, open to every local user (each peer is checked per
// message). A stale socket file left by a dead helper is replaced; a live helper on
// it, or anything that is not a socket, is an error.
std::expected<int, std::string> bindSocket(const std::string& path);

class Listener {
  public:
    Listener(int listenFd, HelperService& service, Admission& admission, std::size_t maxConnections = 16,
             std::chrono::seconds ioTimeout = std::chrono::seconds(10));

    // Accepts until the socket fails; each connection is served on its own thread.
    void run();

    // Serves one accepted connection to its end and closes it.
    void serve(int fd);

  private:
    int listenFd_;
    HelperService& service_;
    Admission& admission_;
    std::size_t maxConnections_;
    std::chrono::seconds ioTimeout_;
    std::atomic<std::size_t> active_{0};
};

} // namespace vonelo::helper
