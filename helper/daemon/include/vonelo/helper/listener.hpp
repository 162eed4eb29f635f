#pragma once

// The helper's socket: inherited from systemd's socket unit, or bound by the helper
// itself; one thread per connection, one request per connection.

#include "vonelo/helper/admission.hpp"
#include "vonelo/helper/helper_service.hpp"

#include <chrono>
#include <expected>
#include <mutex>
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

    // Accepts and serves on the calling thread and on up to maxConnections - 1 more,
    // started when no thread is left waiting in accept and kept for later
    // connections. When all are busy, new connections wait in the socket's backlog.
    void run();

    // Serves one accepted connection to its end and closes it.
    void serve(int fd);

  private:
    int listenFd_;
    HelperService& service_;
    Admission& admission_;
    std::size_t maxConnections_;
    std::chrono::seconds ioTimeout_;
    // Every thread of the pool accepts and serves by itself, so a connection goes
    // from the kernel to the thread that serves it without a hand-over.
    void work();
    std::mutex mutex_;
    std::size_t threads_ = 0;
    std::size_t accepting_ = 0;
};

} // namespace vonelo::helper
