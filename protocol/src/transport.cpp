#include "vonelo/protocol/transport.hpp"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vonelo::protocol {

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::expected<Socket, std::string> connectTo(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return std::unexpected("socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return std::unexpected(std::string("socket: ") + std::strerror(errno));
    while (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR)
            continue;
        return std::unexpected(std::string("connect: ") + std::strerror(errno));
    }
    return socket;
}

std::expected<void, std::string> sendFrame(int fd, std::string_view payload) {
    if (payload.size() > kMaxFrameSize)
        return std::unexpected("frame too large");
    std::string frame = encodeFrame(payload);
    std::string_view rest = frame;
    while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::unexpected(std::string("send: ") + std::strerror(errno));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

std::expected<void, std::string> readExactly(int fd, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, out + done, size - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(std::string("recv: ") + std::strerror(errno));
        if (n == 0)
            return std::unexpected("connection closed");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace

std::expected<std::string, std::string> receiveFrame(int fd, std::size_t maxSize) {
    char header[4];
    if (auto read = readExactly(fd, header, 4); !read)
        return std::unexpected(read.error());
    std::uint32_t n = (std::uint32_t(std::uint8_t(header[0])) << 24) |
                      (std::uint32_t(std::uint8_t(header[1])) << 16) |
                      (std::uint32_t(std::uint8_t(header[2])) << 8) | std::uint32_t(std::uint8_t(header[3]));
    if (n > maxSize)
        return std::unexpected("frame too large");
    std::string payload(n, '\0');
    if (auto read = readExactly(fd, payload.data(), n); !read)
        return std::unexpected(read.error());
    return payload;
}

std::expected<Reply, std::string> call(const std::string& path, const Request& request) {
    auto socket = connectTo(path);
    if (!socket)
        return std::unexpected(socket.error());
    if (auto sent = sendFrame(socket->fd(), encodeRequest(request)); !sent)
        return std::unexpected(sent.error());
    auto payload = receiveFrame(socket->fd());
    if (!payload)
        return std::unexpected(payload.error());
    return decodeReply(*payload, request);
}

} // namespace vonelo::protocol
