#include "vonelo/platform/fs.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vonelo::platform::fs {

namespace {

std::unexpected<std::string> failure(std::string_view what, const std::filesystem::path& path, int error) {
    return std::unexpected(std::string(what) + " “" + path.string() + "”: " + std::strerror(error));
}

// Copies what lies behind `from`, from its start whatever its offset, to `to`. More
// than `maxSize` bytes fail with EFBIG. The error is the errno.
std::expected<void, int> copyContents(int from, int to, std::uint64_t maxSize) {
    std::vector<char> buf(1 << 20);
    std::uint64_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(from, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno);
        if (n == 0)
            return {};
        offset += static_cast<std::uint64_t>(n);
        if (offset > maxSize)
            return std::unexpected(EFBIG);
        if (auto written = writeAll(to, std::string_view(buf.data(), static_cast<std::size_t>(n))); !written)
            return written;
    }
}

// Flushes the folder that holds `item`, so that a rename into it survives a power
// loss: without it the old name may come back, whatever was flushed to the new file.
// The error is the errno.
std::expected<void, int> syncFolderOf(const std::filesystem::path& item) {
    auto folder = item.parent_path();
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return std::unexpected(errno);
    // A file system that cannot flush a folder (EINVAL) has nothing more to offer.
    if (::fsync(dir.get()) != 0 && errno != EINVAL)
        return std::unexpected(errno);
    return {};
}

// Replaces `path` whole: a temporary file beside it (created 0600 by mkostemp, so nobody
// else can open it before it has `mode`) is filled by `fill`, flushed and renamed over
// it, then the folder is flushed. Readers see the old or the new file, never a mix. On
// failure the temporary is gone and the error is the errno.
template <typename Fill>
std::expected<void, int> replaceWhole(const std::filesystem::path& path, mode_t mode, Fill&& fill,
                                      Durability durability = Durability::survivesPowerLoss) {
    const bool flush = durability == Durability::survivesPowerLoss;
    std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueFd out(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!out)
        return std::unexpected(errno);
    auto fail = [&](int error) {
        ::unlink(tmpl.c_str());
        return std::unexpected(error);
    };
    if (::fchmod(out.get(), mode) != 0)
        return fail(errno);
    if (auto filled = fill(out.get()); !filled)
        return fail(filled.error());
    if ((flush && ::fsync(out.get()) != 0) || ::rename(tmpl.c_str(), path.c_str()) != 0)
        return fail(errno);
    if (!flush)
        return {};
    return syncFolderOf(path);
}

} // namespace

Result setAttributes(const std::filesystem::path& path, const Attributes& a) {
    if (!a.mode && !a.owner && !a.group)
        return {};
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return failure("Couldn't read the attributes of", path, errno);
    // Only what differs is changed, so a folder that is already right needs no write
    // permission (a read-only mount, for one).
    bool ownerDiffers = a.owner && *a.owner != st.st_uid;
    bool groupDiffers = a.group && *a.group != st.st_gid;
    if (ownerDiffers || groupDiffers) {
        if (::lchown(path.c_str(), ownerDiffers ? *a.owner : static_cast<uid_t>(-1),
                     groupDiffers ? *a.group : static_cast<gid_t>(-1)) != 0)
            return failure("Couldn't set the owner of", path, errno);
        // A change of owner clears setuid and setgid bits: look at the mode again.
        if (::lstat(path.c_str(), &st) != 0)
            return failure("Couldn't read the attributes of", path, errno);
    }
    if (a.mode && !S_ISLNK(st.st_mode) && (st.st_mode & 07777) != *a.mode &&
        ::chmod(path.c_str(), *a.mode) != 0)
        return failure("Couldn't set the permissions of", path, errno);
    return {};
}

Result createDirectory(const std::filesystem::path& path, const Attributes& attributes) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec)
        return std::unexpected("Couldn't create the folder “" + path.string() + "”: " + ec.message());
    if (!std::filesystem::is_directory(path, ec))
        return failure("Couldn't create the folder", path, ENOTDIR);
    return setAttributes(path, attributes);
}

bool itemExists(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::uint64_t> fileSize(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

Result removeItem(const std::filesystem::path& path) {
    std::error_code ec;
    if (!itemExists(path))
        return failure("Couldn't remove", path, ENOENT);
    std::filesystem::remove_all(path, ec);
    if (ec)
        return std::unexpected("Couldn't remove “" + path.string() + "”: " + ec.message());
    return {};
}

Result copyFile(const std::filesystem::path& from, const std::filesystem::path& to,
                std::optional<mode_t> mode, Links links) {
    UniqueFd in(
        ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0)));
    struct stat st{};
    if (!in || ::fstat(in.get(), &st) != 0)
        return failure("Couldn't copy", from, errno);
    if (!S_ISREG(st.st_mode))
        return failure("Couldn't copy", from, EINVAL);
    mode_t finalMode = mode ? *mode : (st.st_mode & 0777);
    // Created without group/other bits whatever the umask, then given the final mode.
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out)
        return failure("Couldn't copy to", to, errno);
    auto fail = [&](int error) {
        ::unlink(to.c_str());
        return failure("Couldn't copy to", to, error);
    };
    if (::fchmod(out.get(), finalMode) != 0)
        return fail(errno);
    if (auto copied = copyContents(in.get(), out.get(), std::numeric_limits<std::uint64_t>::max()); !copied)
        return fail(copied.error());
    if (::fsync(out.get()) != 0)
        return fail(errno);
    return {};
}

Result writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                       Durability durability) {
    auto replaced = replaceWhole(path, mode, [&](int fd) { return writeAll(fd, bytes); }, durability);
    if (replaced)
        return {};
    if (replaced.error() != EBUSY)
        return failure("Couldn't write", path, replaced.error());
    // A bind-mounted file cannot be replaced; rewrite it where it is.
    UniqueFd inPlace(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!inPlace)
        return failure("Couldn't write", path, errno);
    if (auto written = writeAll(inPlace.get(), bytes); !written)
        return failure("Couldn't write", path, written.error());
    if (durability == Durability::survivesPowerLoss && ::fsync(inPlace.get()) != 0)
        return failure("Couldn't write", path, errno);
    return {};
}

Result createEmptyFile(const std::filesystem::path& path, mode_t mode) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return failure("Couldn't replace", path, errno);
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out)
        return failure("Couldn't create", path, errno);
    if (::fchmod(out.get(), mode) != 0)
        return failure("Couldn't set the permissions of", path, errno);
    return {};
}

std::expected<UniqueFd, std::string> openForAppending(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd)
        return failure("Couldn't open", path, errno);
    return fd;
}

std::expected<std::string, int> readFile(const std::filesystem::path& path) {
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
        return std::unexpected(errno);
    return readAll(in.get());
}

std::expected<std::string, int> readFileTail(const std::filesystem::path& path, std::size_t maxBytes) {
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
        return std::unexpected(errno);
    struct stat status{};
    if (::fstat(in.get(), &status) != 0)
        return std::unexpected(errno);
    // Files that say nothing of their size (a pipe, /proc) are read whole and cut.
    if (S_ISREG(status.st_mode) && std::uint64_t(status.st_size) > maxBytes &&
        ::lseek(in.get(), status.st_size - off_t(maxBytes), SEEK_SET) < 0)
        return std::unexpected(errno);
    auto bytes = readAll(in.get());
    if (bytes && bytes->size() > maxBytes)
        bytes->erase(0, bytes->size() - maxBytes);
    return bytes;
}

namespace {

// setfsuid/setfsgid answer with the value before the call and never report failure:
// an invalid id changes nothing and so reads the current one.
uid_t currentFsuid() {
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}
gid_t currentFsgid() {
    return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
}

// The raw call: it changes the calling thread only.
int setThreadGroups(const std::vector<gid_t>& groups) {
    return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

} // namespace

IdentityScope::IdentityScope(const Identity& identity) {
    auto fail = [&](std::string_view what, int error) {
        error_ = std::string(what) + " " + std::to_string(identity.uid) + ":" + std::to_string(identity.gid) +
                 ": " + std::strerror(error);
        restore();
    };
    int count = ::getgroups(0, nullptr);
    if (count < 0) {
        fail("Couldn't act as", errno);
        return;
    }
    savedGroups_.resize(static_cast<std::size_t>(count));
    if (count > 0 && ::getgroups(count, savedGroups_.data()) != count) {
        fail("Couldn't act as", errno);
        return;
    }
    savedUid_ = currentFsuid();
    savedGid_ = currentFsgid();
    // A thread without root's rights that already is this user can gain nothing by a
    // change it would not be allowed to make anyway.
    if (::geteuid() != 0 && savedUid_ == identity.uid && savedGid_ == identity.gid)
        return;

    if (setThreadGroups({identity.gid}) != 0) {
        fail("Couldn't act as", errno);
        return;
    }
    groupsChanged_ = true;
    idsChanged_ = true;
    ::setfsgid(identity.gid);
    ::setfsuid(identity.uid);
    if (currentFsgid() != identity.gid || currentFsuid() != identity.uid) {
        fail("Couldn't act as", EPERM);
        return;
    }
}

IdentityScope::~IdentityScope() {
    restore();
}

void IdentityScope::restore() {
    bool ok = true;
    if (idsChanged_) {
        // The uid first: back to root, the thread regains the rights that setting its
        // groups and gid needs.
        ::setfsuid(savedUid_);
        ::setfsgid(savedGid_);
        ok = currentFsuid() == savedUid_ && currentFsgid() == savedGid_;
        idsChanged_ = false;
    }
    if (groupsChanged_) {
        ok = setThreadGroups(savedGroups_) == 0 && ok;
        groupsChanged_ = false;
    }
    if (!ok)
        std::abort();
}

std::expected<ReadableFile, std::string> openRegularFile(const std::filesystem::path& path,
                                                         const std::optional<Identity>& as,
                                                         std::uint64_t maxSize, Links links) {
    // Non-blocking, so that a FIFO without a writer cannot hold the open up.
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0);
    UniqueFd fd;
    int openError = 0;
    {
        std::optional<IdentityScope> scope;
        if (as) {
            scope.emplace(*as);
            if (scope->error())
                return std::unexpected("Couldn't open “" + path.string() + "”: " + *scope->error());
        }
        fd.reset(::open(path.c_str(), flags));
        openError = errno;
    }
    if (!fd)
        return std::unexpected(failure("Couldn't open", path, openError).error());
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(failure("Couldn't read the attributes of", path, errno).error());
    if (!S_ISREG(st.st_mode))
        return std::unexpected("“" + path.string() + "” is not a regular file");
    ReadableFile file{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
    if (file.size > maxSize) {
        std::string limit = maxSize % (1u << 20) == 0 ? std::to_string(maxSize >> 20) + " MiB"
                                                      : std::to_string(maxSize) + " bytes";
        return std::unexpected("“" + path.string() + "” is larger than " + limit);
    }
    return file;
}

Result replaceWithCopy(int fromFd, const std::filesystem::path& to, mode_t mode, std::uint64_t maxSize) {
    if (auto replaced = replaceWhole(to, mode, [&](int fd) { return copyContents(fromFd, fd, maxSize); });
        !replaced)
        return failure("Couldn't copy to", to, replaced.error());
    return {};
}

std::optional<std::string> executablePathOfPid(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    char buf[4096] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

} // namespace vonelo::platform::fs

namespace vonelo::platform::fs {

WriteWatch::WriteWatch(const std::filesystem::path& path) {
    fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd_ && ::inotify_add_watch(fd_.get(), path.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0)
        fd_.reset();
}

WriteWatch::~WriteWatch() = default;

void WriteWatch::waitFor(std::chrono::milliseconds timeout) {
    if (!fd_) {
        std::this_thread::sleep_for(timeout);
        return;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
        // Drain: one wake-up stands for every write so far.
        alignas(inotify_event) char buf[4096];
        while (::read(fd_.get(), buf, sizeof buf) > 0) {
        }
    }
}

} // namespace vonelo::platform::fs
