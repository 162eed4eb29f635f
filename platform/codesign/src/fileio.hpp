#pragma once

// Small positional-read helpers over a plain descriptor, shared by the reader,
// the verifier and the signer.

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "vonelo/platform/unique_fd.hpp"

namespace vonelo::codesign::detail {

using Fd = platform::UniqueFd;

inline bool preadFull(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Where the parts of a signed file lie. Found from the trailer alone.
struct Layout {
    std::uint64_t fileSize = 0;
    std::uint64_t bodyLength = 0;
    std::uint32_t cmsLength = 0;
    std::uint32_t codeDirectoryLength = 0;

    std::uint64_t cmsOffset() const { return bodyLength; }
    std::uint64_t codeDirectoryOffset() const { return bodyLength + cmsLength; }
};

// Reads the trailer of the file behind fd. Nothing when the file is unreadable,
// carries no trailer, or the trailer's lengths are out of bounds.
std::optional<Layout> locate(int fd);

std::optional<std::vector<std::uint8_t>> readRange(int fd, std::uint64_t offset, std::size_t length);

} // namespace vonelo::codesign::detail
