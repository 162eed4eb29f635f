#include "vonelo/gtk/controller_client.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <utility>

namespace vonelo::gtk {

namespace {

constexpr auto kTimeout = std::chrono::seconds(5);

// "127.0.0.1:19690" into an IPv4 loopback address; anything else is refused: the secret goes
// nowhere but the local controller.
std::optional<sockaddr_in> loopbackAddress(const std::string& host) {
    const auto colon = host.rfind(':');
    if (colon == std::string::npos || host.substr(0, colon) != "127.0.0.1")
        return std::nullopt;
    unsigned port = 0;
    const char* first = host.data() + colon + 1;
    const char* last = host.data() + host.size();
    auto [end, error] = std::from_chars(first, last, port);
    if (error != std::errc() || end != last || port == 0 || port > 65535)
        return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) == 1;
}

std::optional<std::string> roundTrip(const sockaddr_in& address, const std::string& request) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> answer;
    do {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline))
                break;
            int failure = 0;
            socklen_t length = sizeof failure;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0)
                break;
        }
        std::size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR) && waitFor(fd, POLLOUT, deadline))
                continue;
            break;
        }
        if (sent < request.size())
            break;
        // HTTP/1.0: the server closes after the response, which has no chunked framing.
        std::string response;
        char buffer[16384];
        bool complete = false;
        while (response.size() < (8u << 20)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                response.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                complete = true;
                break;
            }
            if ((errno == EAGAIN || errno == EINTR) && waitFor(fd, POLLIN, deadline))
                continue;
            break;
        }
        if (complete)
            answer = std::move(response);
    } while (false);
    ::close(fd);
    return answer;
}

std::optional<std::string> bodyOf2xx(const std::string& response) {
    // "HTTP/1.x 2yz ..."
    if (response.size() < 12 || !response.starts_with("HTTP/1.") || response[9] != '2')
        return std::nullopt;
    const auto end = response.find("\r\n\r\n");
    if (end == std::string::npos)
        return std::nullopt;
    return response.substr(end + 4);
}

} // namespace

void controllerRequest(app::Executor& main, const app::ControllerAccess& access, std::string method,
                       std::string path, std::string body,
                       std::function<void(std::optional<std::string> body)> done) {
    auto address = loopbackAddress(access.host);
    if (!address) {
        main.post([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    std::string request = method + " " + path + " HTTP/1.0\r\nHost: " + access.host +
                          "\r\nAuthorization: Bearer " + access.secret + "\r\n";
    if (!body.empty())
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    std::thread([&main, address = *address, request = std::move(request), done = std::move(done)]() mutable {
        auto answer = roundTrip(address, request);
        std::optional<std::string> result;
        if (answer)
            result = bodyOf2xx(*answer);
        main.post([done = std::move(done), result = std::move(result)] { done(result); });
    }).detach();
}

std::optional<app::ProxyMode> modeOfConfigs(const std::string& body) {
    auto document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object())
        return std::nullopt;
    auto mode = document.find("mode");
    if (mode == document.end() || !mode->is_string())
        return std::nullopt;
    return app::parseProxyMode(mode->get<std::string>());
}

} // namespace vonelo::gtk
