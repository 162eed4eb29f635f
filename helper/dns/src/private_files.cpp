/*
 * Serialises access to preferences through an flock on a separate lock file, and reads files that
 * only their owner may write. LockedPreferences takes its descriptor from lockExclusively and
 * keeps it while locked, so holding a descriptor is also its locked state.
 */
#include "private_files.hpp"

#include "vonelo/platform/unique_fd.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vonelo::helper {

std::expected<platform::UniqueFd, std::string> lockExclusively(const std::filesystem::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return std::unexpected("cannot open the lock file “" + path.string() + "”: " + std::strerror(errno));
    int rc;
    // Waits without a time limit; a signal that interrupts the wait just starts it again.
    do
        rc = ::flock(fd.get(), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return std::unexpected("cannot lock “" + path.string() + "”: " + std::strerror(errno));
    return fd;
}

std::optional<std::string> readPrivateFile(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO at this path from hanging the open before the type check below.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return std::nullopt;
    struct stat st{};
    // Checks the opened descriptor, not the path, so the file examined is the file read. Mode 0644
    // passes, 0664 does not.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::nullopt;
    auto text = platform::readAll(fd.get());
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

bool LockedPreferences::lock() {
    // A second open would get its own flock and wait forever for the one this handle holds.
    if (lockFd_)
        return fail("this handle holds the lock already");
    auto locked = lockExclusively(lockFile_);
    if (!locked)
        return fail(locked.error());
    lockFd_ = std::move(*locked);
    return true;
}

bool LockedPreferences::unlock() {
    if (!lockFd_)
        return fail("this handle does not hold the lock");
    ::flock(lockFd_.get(), LOCK_UN);
    lockFd_.reset();
    return true;
}

} // namespace vonelo::helper
