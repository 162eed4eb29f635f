#include "vonelo/platform/fs.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

Result setAttributes(const std::filesystem::path& path, const Attributes& a) {
    if (!a.mode && !a.owner && !a.group)
        return {};
    struct stat st {};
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
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::uint64_t> fileSize(const std::filesystem::path& path) {
    struct stat st {};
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
    Fd in(
        ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0)));
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0)
        return failure("Couldn't copy", from, errno);
    if (!S_ISREG(st.st_mode))
        return failure("Couldn't copy", from, EINVAL);
    mode_t finalMode = mode ? *mode : (st.st_mode & 0777);
    // Created without group/other bits whatever the umask, then given the final mode.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.fd < 0)
        return failure("Couldn't copy to", to, errno);
    auto fail = [&](int error) {
        ::unlink(to.c_str());
        return failure("Couldn't copy to", to, error);
    };
    if (::fchmod(out.fd, finalMode) != 0)
        return fail(errno);
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno);
        if (n == 0)
            break;
        if (!writeAll(out.fd, std::string_view(buf.data(), static_cast<std::size_t>(n))))
            return fail(errno);
    }
    if (::fsync(out.fd) != 0)
        return fail(errno);
    return {};
}

Result writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    Fd out(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (out.fd < 0)
        return failure("Couldn't write", path, errno);
    auto fail = [&](int error) {
        ::unlink(tmpl.c_str());
        return failure("Couldn't write", path, error);
    };
    if (::fchmod(out.fd, mode) != 0 || !writeAll(out.fd, bytes) || ::fsync(out.fd) != 0)
        return fail(errno);
    if (::rename(tmpl.c_str(), path.c_str()) == 0)
        return {};
    int error = errno;
    ::unlink(tmpl.c_str());
    if (error != EBUSY)
        return failure("Couldn't write", path, error);
    // A bind-mounted file cannot be replaced; rewrite it where it is.
    Fd inPlace(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (inPlace.fd < 0 || !writeAll(inPlace.fd, bytes) || ::fsync(inPlace.fd) != 0)
        return failure("Couldn't write", path, errno);
    return {};
}

Result createEmptyFile(const std::filesystem::path& path, mode_t mode) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return failure("Couldn't replace", path, errno);
    Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.fd < 0)
        return failure("Couldn't create", path, errno);
    if (::fchmod(out.fd, mode) != 0)
        return failure("Couldn't set the permissions of", path, errno);
    return {};
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        return std::nullopt;
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return bytes;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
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
    int fd = -1;
    int openError = 0;
    {
        std::optional<IdentityScope> scope;
        if (as) {
            scope.emplace(*as);
            if (scope->error())
                return std::unexpected("Couldn't open “" + path.string() + "”: " + *scope->error());
        }
        fd = ::open(path.c_str(), flags);
        openError = errno;
    }
    if (fd < 0)
        return std::unexpected(failure("Couldn't open", path, openError).error());
    ReadableFile file{UniqueFd(fd), 0};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(failure("Couldn't read the attributes of", path, errno).error());
    if (!S_ISREG(st.st_mode))
        return std::unexpected("“" + path.string() + "” is not a regular file");
    file.size = static_cast<std::uint64_t>(st.st_size);
    if (file.size > maxSize) {
        std::string limit = maxSize % (1u << 20) == 0 ? std::to_string(maxSize >> 20) + " MiB"
                                                      : std::to_string(maxSize) + " bytes";
        return std::unexpected("“" + path.string() + "” is larger than " + limit);
    }
    return file;
}

Result replaceWithCopy(int fromFd, const std::filesystem::path& to, mode_t mode, std::uint64_t maxSize) {
    std::string tmpl = (to.parent_path() / ("." + to.filename().string() + ".XXXXXX")).string();
    // mkostemp creates it 0600: nobody else can open it before its final mode is set.
    Fd out(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (out.fd < 0)
        return failure("Couldn't copy to", to, errno);
    auto fail = [&](int error) {
        ::unlink(tmpl.c_str());
        return failure("Couldn't copy to", to, error);
    };
    if (::fchmod(out.fd, mode) != 0)
        return fail(errno);
    std::vector<char> buf(1 << 20);
    std::uint64_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fromFd, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno);
        if (n == 0)
            break;
        offset += static_cast<std::uint64_t>(n);
        if (offset > maxSize)
            return fail(EFBIG);
        if (!writeAll(out.fd, std::string_view(buf.data(), static_cast<std::size_t>(n))))
            return fail(errno);
    }
    if (::fsync(out.fd) != 0)
        return fail(errno);
    if (::rename(tmpl.c_str(), to.c_str()) != 0)
        return fail(errno);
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
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

WriteWatch::~WriteWatch() {
    if (fd_ >= 0)
        ::close(fd_);
}

void WriteWatch::waitFor(std::chrono::milliseconds timeout) {
    if (fd_ < 0) {
        std::this_thread::sleep_for(timeout);
        return;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
        // Drain: one wake-up stands for every write so far.
        alignas(inotify_event) char buf[4096];
        while (::read(fd_, buf, sizeof buf) > 0) {
        }
    }
}

} // namespace vonelo::platform::fs
