#include "vonelo/platform/unique_fd.hpp"

#include <cerrno>
#include <cstdint>

#include <sys/mman.h>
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

namespace {

// Fresh memory is faulted in a page at a time as it is first written, and on a virtual machine each of
// those traps costs far more than the copy into the page: for a file of megabytes they were most of the
// read. A large buffer is asked for in huge pages and faulted in by one call instead. Both are hints; a
// kernel without them leaves the pages to be faulted in as they are written.
void prefault(char* data, std::size_t size) {
    constexpr std::size_t worthIt = 2u << 20;
    if (size < worthIt)
        return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end <= begin)
        return;
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

} // namespace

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
