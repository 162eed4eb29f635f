#pragma once

// File operations the helper needs, with errors as readable descriptions.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vonelo::platform::fs {

using Result = std::expected<void, std::string>;

struct Attributes {
    std::optional<mode_t> mode;
    std::optional<uid_t> owner;
    std::optional<gid_t> group;
};

// Creates the directory and any missing parents (an existing directory is fine),
// then applies the attributes to it explicitly (as setAttributes does: only those
// that differ).
Result createDirectory(const std::filesystem::path& path, const Attributes& attributes);

// Applies mode, owner and group (only those given, and only where they differ from
// what the item already has, so an item that is already right is never written to).
// Symlinks are not followed.
Result setAttributes(const std::filesystem::path& path, const Attributes& attributes);

bool itemExists(const std::filesystem::path& path);

// Size of a regular file; nothing when its attributes cannot be read.
std::optional<std::uint64_t> fileSize(const std::filesystem::path& path);

// Removes a file or a whole directory tree. Missing is an error, like any other.
Result removeItem(const std::filesystem::path& path);

enum class Links { follow, refuse };

// Copies a regular file to a path that must not exist yet. The copy gets `mode`
// when given (from the moment it exists), otherwise the source's permission bits
// without setuid, setgid or sticky: a copy made by root must never become a setuid
// program. With Links::refuse a symbolic link in place of the source is an error.
// Anything but a regular file (a FIFO, a device) is refused without blocking.
Result copyFile(const std::filesystem::path& from, const std::filesystem::path& to,
                std::optional<mode_t> mode = std::nullopt, Links links = Links::follow);

// Writes the bytes to a temporary file beside the target and renames it into
// place, so readers see the old or the new content, never a mix. The file has
// `mode` from its creation. When the target is a mount point (a bind-mounted
// file, where rename fails with EBUSY) it is rewritten in place instead.
Result writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Creates an empty file with the mode, replacing whatever was there.
Result createEmptyFile(const std::filesystem::path& path, mode_t mode);

// The whole file's bytes; nothing when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);

// The executable path of a running process (readlink /proc/<pid>/exe); nothing
// when there is no such process or it cannot be read.
std::optional<std::string> executablePathOfPid(pid_t pid);

} // namespace vonelo::platform::fs

namespace vonelo::platform::fs {

// Wakes a waiter when a file is written, so a poll loop can react at once instead
// of at its next tick. Without inotify it degrades to plain sleeping.
class WriteWatch {
  public:
    explicit WriteWatch(const std::filesystem::path& path);
    ~WriteWatch();
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    // Returns when the file was written since the last call (at once if it already
    // was), or after `timeout`, whichever comes first.
    void waitFor(std::chrono::milliseconds timeout);

  private:
    int fd_ = -1;
};

} // namespace vonelo::platform::fs
