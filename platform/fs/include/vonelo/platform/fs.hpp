#pragma once

// File operations the helper needs, with errors as readable descriptions.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "vonelo/platform/unique_fd.hpp"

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

// Whether a write must outlast a power loss. Flushing costs milliseconds on every write; a file whose
// content means nothing after a reboot (the running core's pid, a configuration rewritten at each start)
// need not pay it.
enum class Durability { survivesPowerLoss, thisBootOnly };

// Writes the bytes to a temporary file beside the target and renames it into
// place, so readers see the old or the new content, never a mix. The file has
// `mode` from its creation. The file is flushed before the rename and the folder
// after it, so once this returns a power loss keeps the new content (unless `thisBootOnly`, when a power
// loss may leave the old content or an empty file). When the target is a mount point (a
// bind-mounted file, where rename fails with EBUSY) it is rewritten in place instead.
Result writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644,
                       Durability durability = Durability::survivesPowerLoss);

// Creates an empty file with the mode, replacing whatever was there.
Result createEmptyFile(const std::filesystem::path& path, mode_t mode);

// A descriptor owned by one object and closed with it.
using UniqueFd = platform::UniqueFd;

// The whole file's bytes; the errno when it cannot be read.
std::expected<std::string, int> readFile(const std::filesystem::path& path);
// At most the last `maxBytes` of the file, however large it has grown; the errno when it cannot be read.
std::expected<std::string, int> readFileTail(const std::filesystem::path& path, std::size_t maxBytes);

// Opens an existing file for appending, closed on exec (a child it is handed to as its
// output gets its own copy).
std::expected<UniqueFd, std::string> openForAppending(const std::filesystem::path& path);

// A user whose rights a file operation is checked against.
struct Identity {
    uid_t uid;
    gid_t gid;
};

// While it lives, the calling thread alone opens, creates and searches files as
// `identity`: its filesystem uid and gid become the identity's, and its supplementary
// groups just the identity's gid. Other threads keep theirs (the kernel keeps these
// per thread; the C library's setgroups would change every thread, so it is not used).
// Everything is put back when it goes away; a thread that could not get its own rights
// back would act with the wrong ones, so that ends the process.
class IdentityScope {
  public:
    explicit IdentityScope(const Identity& identity);
    ~IdentityScope();
    IdentityScope(const IdentityScope&) = delete;
    IdentityScope& operator=(const IdentityScope&) = delete;

    // Empty when the thread now acts as the identity; otherwise why it could not
    // (the thread then keeps its own rights).
    const std::optional<std::string>& error() const { return error_; }

  private:
    void restore();

    std::optional<std::string> error_;
    std::vector<gid_t> savedGroups_;
    uid_t savedUid_ = 0;
    gid_t savedGid_ = 0;
    bool groupsChanged_ = false;
    bool idsChanged_ = false;
};

struct ReadableFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

// Opens a file for reading on someone's behalf: as `as` when given (see IdentityScope),
// so that nothing is read that they could not read themselves, otherwise with the
// caller's own rights. Only the open itself runs as `as`. Refuses without blocking
// anything but a regular file (a FIFO, a device, a folder), and a file of more than
// `maxSize` bytes by its size (a sparse file is refused before any byte is read).
// With Links::refuse a symbolic link in place of the file is refused.
std::expected<ReadableFile, std::string> openRegularFile(const std::filesystem::path& path,
                                                         const std::optional<Identity>& as,
                                                         std::uint64_t maxSize, Links links = Links::follow);

// Copies the file behind `fromFd` (from its start, whatever its offset) to a temporary
// file beside `to`, then renames it over `to`: readers and a failure alike find the old
// file or the whole new one, never a part; like writeAtomically it is flushed, and so is
// the folder after the rename. The copy has `mode` from its creation. More
// than `maxSize` bytes (a file that grew after it was opened) fail the copy.
Result replaceWithCopy(int fromFd, const std::filesystem::path& to, mode_t mode, std::uint64_t maxSize);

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
    UniqueFd fd_;
};

} // namespace vonelo::platform::fs
