/*
 * Answers HTTP requests on the loopback interface from canned routes and keeps a record of what
 * was asked. One thread accepts connections and starts another for each, which reads a request
 * head, looks up its route, sends the answer and then records the request. Routes and records are
 * shared with the test's threads under mutex_, and seen_ wakes those waiting for a record. A pipe
 * that the destructor writes to interrupts the accepting thread and connections still waiting for
 * input.
 */
#include "loopback_server.hpp"

#include <cctype>
#include <cerrno>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vonelo::testing::gui {
namespace {

// The unsigned char cast matters: std::tolower is undefined for negative values, which bytes above
// 127 are where char is signed.
std::string lower(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string& text) {
    auto begin = text.find_first_not_of(" \t");
    auto end = text.find_last_not_of(" \t\r");
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

void sendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end
        // the whole test process.
        auto n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

LoopbackServer::LoopbackServer(std::uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets bind succeed while earlier connections on a fixed port linger in TIME_WAIT.
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_port = htons(port);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("loopback server: cannot listen");
    // getsockname has overwritten address with the bound one, so a requested port 0 has become the
    // port the kernel picked.
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

// The byte is never read, so the pipe stays readable for every thread that polls it. thread_ is
// joined first because run() appends to connections_; the descriptors are closed once no thread
// can use them.
LoopbackServer::~LoopbackServer() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (auto& connection : connections_)
        connection.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::serve(const std::string& path, const std::string& contentType, const std::string& body,
                           std::function<void()> onServe) {
    std::lock_guard lock(mutex_);
    routes_[path] = Route{contentType, body, std::move(onServe)};
}

std::vector<SeenRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::optional<SeenRequest> LoopbackServer::waitFor(const std::function<bool(const SeenRequest&)>& match,
                                                   std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<SeenRequest> found;
    // The predicate runs before the first wait, so a request recorded earlier also counts. match
    // runs with mutex_ held and must not call back into this server.
    seen_.wait_for(lock, limit, [&] {
        for (const auto& request : requests_)
            if (match(request)) {
                found = request;
                return true;
            }
        return false;
    });
    return found;
}

void LoopbackServer::run() {
    while (true) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // One thread per connection: a view holds several open at once, some idle.
        connections_.emplace_back([this, fd] {
            answer(fd);
            ::close(fd);
        });
    }
}

// One request per connection ("Connection: close"); the views open as many connections as they need.
void LoopbackServer::answer(int fd) {
    std::string head;
    // A view may open a connection ahead of a request it never sends (a preconnect); waiting on it
    // must not hold up the server's end.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        // The 10 s limit applies to each wait for data, not to the whole head. A connection
        // dropped here is neither answered nor recorded.
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, 10000) < 1 || p[1].revents)
            return;
        char buffer[4096];
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    SeenRequest request;
    auto lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    auto firstSpace = line.find(' ');
    auto secondSpace = line.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos)
        return;
    request.method = line.substr(0, firstSpace);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters from
    // 4.
    request.path = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    std::size_t at = lineEnd + 2;
    while (true) {
        auto end = head.find("\r\n", at);
        if (end == std::string::npos || end == at)
            break;
        const std::string header = head.substr(at, end - at);
        auto colon = header.find(':');
        if (colon != std::string::npos)
            request.headers[lower(header.substr(0, colon))] = trim(header.substr(colon + 1));
        at = end + 2;
    }

    std::string status = "404 Not Found", contentType = "text/plain", body = "not here\n";
    std::function<void()> onServe;
    {
        // The route is copied out so that onServe runs without the lock and may itself call
        // serve() or requests().
        std::lock_guard lock(mutex_);
        auto route = routes_.find(request.path.substr(0, request.path.find('?')));
        if (route != routes_.end()) {
            status = "200 OK";
            contentType = route->second.contentType;
            body = route->second.body;
            onServe = route->second.onServe;
        }
    }
    if (onServe)
        onServe();
    // HEAD gets the Content-Length of the full body but no body.
    sendAll(fd, "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + (request.method == "HEAD" ? "" : body));
    request.answeredAt = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        // Recorded after the send, even if that failed, and for 404s too; the order is that of
        // finishing, not of arrival.
        requests_.push_back(std::move(request));
    }
    seen_.notify_all();
}

} // namespace vonelo::testing::gui
