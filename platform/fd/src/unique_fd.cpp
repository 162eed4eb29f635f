#include "vonelo/platform/unique_fd.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace vonelo::platform {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd)
        ::close(fd_);
    fd_ = fd;
}

std::expected<void, int> writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno);
        if (n == 0)
            return std::unexpected(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::string, int> readAll(int fd) {
    // A regular file says how big it is: the bytes go straight into one buffer of that size, instead of
    // through a small one into a string that keeps growing (a profile can be megabytes). One byte more
    // lets the end be seen without growing; a file that grows meanwhile is still read to its end, and
    // pipes, which have no size, grow the buffer as they go.
    std::size_t capacity = 65536;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        capacity = static_cast<std::size_t>(st.st_size) + 1;
    std::string bytes(capacity, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size())
            bytes.resize(2 * bytes.size());
        ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno);
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

} // namespace vonelo::platform
