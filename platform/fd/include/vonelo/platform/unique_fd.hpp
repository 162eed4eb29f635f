#pragma once

// The one owner of a file descriptor, and the one pair of loops that move whole
// buffers through one. Every descriptor the programs hold lives in a UniqueFd, so it
// is closed exactly once, whichever way its owner ends.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vonelo::platform {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Closes what it holds and takes `fd` instead.
    void reset(int fd = -1);
    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// Writes every byte, retrying after EINTR and short writes. The error is the errno.
std::expected<void, int> writeAll(int fd, std::string_view bytes);

// Writes the pieces one after another as one text, many to a system call.
std::expected<void, int> writeAll(int fd, std::span<const std::string_view> pieces);

// Reads until the end of the file. The error is the errno.
std::expected<std::string, int> readAll(int fd);

} // namespace vonelo::platform
