#pragma once

// The helper's socket: inherited from systemd's socket unit, or bound by the helper
// itself; one thread per connection (up to a cap), one request per connection.

#include "vonelo/helper/admission.hpp"
#include "vonelo/helper/helper_service.hpp"

#include "vonelo/platform/unique_fd.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vonelo::helper {

// A listening socket passed by systemd (LISTEN_PID/LISTEN_FDS), if there is one.
std::optional<platform::UniqueFd> activatedSocket();

// Binds and listens on `path`, open to every local user (each peer is checked per
// message). A stale socket file left by a dead helper is replaced; a live helper on
// it, or anything that is not a socket, is an error.
std::expected<platform::UniqueFd, std::string> bindSocket(const std::string& path);

// How the kernel tells us who wrote each message.
enum class CredentialMode {
    // SCM_CREDENTIALS with SCM_PIDFD (Linux 6.5 and later): the pidfd names the very
    // process that wrote, taken by the kernel at send time.
    pidfd,
    // SCM_CREDENTIALS alone (older kernels, Debian 12's 6.1 among them): the kernel
    // checks the pid at send time, and we open a pidfd for it as soon as the message
    // is read. A writer that exits and whose pid is reused in that gap would be judged
    // by the newcomer's executable; the uid gate still holds for the writer's uid.
    credentials,
};

// The line logged once at start that says which mode is in force.
std::string_view describe(CredentialMode mode);

// Turns on per-message credentials on the listening socket, with pidfds where the
// kernel has them. An error means no writer could ever be judged: the helper must not
// serve at all then.
std::expected<CredentialMode, std::string> enableCredentialPassing(int listenFd);

class Listener {
  public:
    // `listenFd` stays the caller's: under systemd it is shared, and connections
    // waiting in it belong to the next helper.
    Listener(int listenFd, CredentialMode mode, HelperService& service, Admission& admission,
             std::size_t maxConnections = 16, std::chrono::seconds ioTimeout = std::chrono::seconds(10));
    // Stops and joins.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Accepts and serves on up to maxConnections threads of its own, each started when
    // no thread is left waiting in accept and kept for later connections. When all are
    // busy, new connections wait in the socket's backlog.
    void start();

    // No connection is accepted from now on, and a request that has not begun to be
    // handled is dropped unanswered: threads waiting in accept or for a request's bytes
    // return at once. One being handled runs to its end.
    void stop();

    // Waits for every thread to end; after stop(), a request being handled is the only
    // thing it waits for.
    void join();

  private:
    // Every thread accepts and serves by itself, so a connection goes from the kernel
    // to the thread that serves it without a hand-over.
    void work();
    // Sets `idleAgain` once it has counted this thread as idle again, which it does before a reply.
    void serve(int fd, bool& idleAgain);
    void spawn();
    void becomeIdle();

    int listenFd_;
    CredentialMode mode_;
    // Readable once stop() has run: every wait polls it beside its own descriptor.
    platform::UniqueFd stopFd_;
    std::atomic<bool> stopping_{false};
    HelperService& service_;
    Admission& admission_;
    std::size_t maxConnections_;
    std::chrono::seconds ioTimeout_;
    // Held by the one thread that waits on the listening socket.
    std::mutex acceptTurn_;
    std::mutex mutex_;
    std::list<std::thread> workers_;
    // Threads not serving a connection: waiting on the socket or for their turn to.
    std::size_t idle_ = 0;
};

} // namespace vonelo::helper
