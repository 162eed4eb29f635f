#include "vonelo/platform/unique_fd.hpp"

#include "vonelo/platform/memory.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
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

std::expected<void, int> writeAll(int fd, std::span<const std::string_view> pieces) {
    std::vector<iovec> vectors;
    vectors.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
    std::size_t next = 0;
    // What is left of the first piece a short write cut.
    std::string_view cut;
    while (next < pieces.size() || !cut.empty()) {
        vectors.clear();
        if (!cut.empty())
            vectors.push_back({const_cast<char*>(cut.data()), cut.size()});
        for (std::size_t i = next; i < pieces.size() && vectors.size() < IOV_MAX; ++i)
            vectors.push_back({const_cast<char*>(pieces[i].data()), pieces[i].size()});
        ssize_t n = ::writev(fd, vectors.data(), static_cast<int>(vectors.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno);
        std::size_t written = static_cast<std::size_t>(n);
        std::size_t total = 0;
        for (const auto& v : vectors)
            total += v.iov_len;
        if (n == 0 && total > 0)
            return std::unexpected(EIO);
        // Step over what went out: whole pieces, then part of one.
        if (!cut.empty()) {
            const std::size_t taken = std::min(written, cut.size());
            cut.remove_prefix(taken);
            written -= taken;
            if (!cut.empty())
                continue;
        }
        while (next < pieces.size() && written >= pieces[next].size()) {
            written -= pieces[next].size();
            ++next;
        }
        if (written > 0) {
            cut = pieces[next].substr(written);
            ++next;
        }
    }
    return {};
}

std::expected<std::string, int> readAll(int fd) {
    // A regular file says how big it is: the bytes go straight into one buffer of that size, instead of
    // through a small one into a string that keeps growing (a profile can be megabytes). One byte more
    // lets the end be seen without growing; a file that grows meanwhile is still read to its end, and
    // pipes, which have no size, grow the buffer as they go.
    std::size_t capacity = 65536;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        capacity = static_cast<std::size_t>(st.st_size) + 1;
    std::string bytes;
    bytes.reserve(capacity);
    prefault(bytes.data(), bytes.capacity());
    for (;;) {
        if (bytes.size() == bytes.capacity())
            bytes.reserve(2 * bytes.capacity());
        const std::size_t filled = bytes.size();
        ssize_t n = 0;
        int error = 0;
        // Read straight into the string's spare capacity, which nothing needs to clear first.
        bytes.resize_and_overwrite(bytes.capacity(), [&](char* data, std::size_t size) {
            do
                n = ::read(fd, data + filled, size - filled);
            while (n < 0 && errno == EINTR);
            error = errno;
            return filled + (n > 0 ? static_cast<std::size_t>(n) : 0);
        });
        if (n < 0)
            return std::unexpected(error);
        if (n == 0)
            return bytes;
    }
}

} // namespace vonelo::platform
