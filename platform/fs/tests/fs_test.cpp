/*
 * Checks the file-system functions against real files in temporary folders, looking at the
 * returned value, the text or errno of an error, and what is left on disk. Cases that need mounts
 * or a permanent loss of root run in a forked child, which reports through its exit status because
 * a gtest failure recorded there would not reach the parent. Tests that need root skip themselves
 * without it. The identity tests work with the calling thread's rights, so the order in which
 * threads start, signal and join is part of what they prove.
 */
#include "vonelo/platform/fs.hpp"

#include "temp_dir.hpp"

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vonelo::platform::fs {
namespace {

using testing::TempDir;

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps setuid,
// setgid and sticky as well as the permission bits, which lets the copy test notice special bits
// that slipped through. A failed lstat is a non-fatal failure and yields 0 from the zeroed struct.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(Fs, CreateDirectoryAppliesAttributesToNewAndExistingFolders) {
    TempDir dir;
    auto nested = dir / "a/b/c";
    ASSERT_TRUE(createDirectory(nested, {0755, ::getuid(), ::getgid()}));
    EXPECT_EQ(modeOf(nested), 0755u);
    ::chmod(nested.c_str(), 0700);
    // The folder now exists with 0700, so nothing is created and only the attribute step can bring
    // it back to 0755.
    ASSERT_TRUE(createDirectory(nested, {0755, ::getuid(), ::getgid()}));
    EXPECT_EQ(modeOf(nested), 0755u);
    testing::writeFile(dir / "file", "x");
    // A regular file stands where the folder should be. The call must fail and name the path, and
    // not go on to change the file's attributes.
    auto notDir = createDirectory(dir / "file", {0755, {}, {}});
    ASSERT_FALSE(notDir);
    EXPECT_NE(notDir.error().find("file"), std::string::npos);
}

// Runs `body` in a forked child inside a private mount namespace, so no mount made
// there is seen outside; the child's exit status is what `body` returns.
template <class Body>
int inPrivateMountNamespace(Body body) {
    pid_t child = ::fork();
    if (child == 0) {
        // A new mount namespace starts as a copy whose mounts may still propagate to the parent's.
        // Making the whole tree private first keeps the body's mounts inside the child. Status 100
        // marks a failed setup, apart from the codes the bodies return.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(100);
        // _exit ends the child without unwinding, so the destructors of objects copied from the
        // test by fork, and the exit handlers, do not run a second time here.
        _exit(body());
    }
    int status = 0;
    // A child killed by a signal, such as one that aborted, gives -1, which no exit status (0 to
    // 255) can equal.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(Fs, AttributesThatAlreadyMatchNeedNoWriteAccess) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    TempDir dir;
    auto state = dir / "state";
    auto nested = state / "core";
    ASSERT_TRUE(createDirectory(nested, {0755, 0, 0}));
    // createDirectory applies the attributes to the last folder only. The parent `state` was made
    // along the way with a mode that depends on the umask, so it is set here to match what the
    // child asks for.
    ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
    // On a read-only mount: right attributes pass untouched, a needed change fails.
    int status = inPrivateMountNamespace([&] {
        // Binding the folder onto itself makes it a mount point that can be made read-only alone.
        // It takes two calls because the kernel ignores the read-only flag on the first bind and
        // honours it on the remount.
        if (::mount(state.c_str(), state.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, state.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return 101;
        if (!createDirectory(state, {0755, 0, 0}) || !createDirectory(nested, {0755, 0, 0}))
            return 1;
        // The second call asks for an owner only: fields left empty are not compared, so the mode
        // and group play no part.
        if (!setAttributes(nested, {0755, 0, 0}) || !setAttributes(nested, {std::nullopt, 0, std::nullopt}))
            return 2;
        // Here 0755 differs from 0700, so chmod is really called and the mount refuses it. This
        // also proves that the mount is read-only, without which the passing calls above would
        // show nothing.
        auto modeChange = setAttributes(nested, {0700, 0, 0});
        if (modeChange || modeChange.error().find("Read-only file system") == std::string::npos)
            return 3;
        // Only the owner differs, so lchown is called with the group left alone (-1) and fails
        // before the mode is looked at.
        auto ownerChange = setAttributes(nested, {0755, 1, 0});
        if (ownerChange || ownerChange.error().find("Read-only file system") == std::string::npos)
            return 4;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(modeOf(nested), 0755u);
}

TEST(Fs, CopyNeverExposesTheCopyWithAWiderMode) {
    TempDir dir;
    testing::writeFile(dir / "src", "payload");
    ::chmod((dir / "src").c_str(), 0755);
    ::umask(0);
    // With the umask at 0 nothing is masked off by the system, so 0700 has to come from the
    // requested mode and not from the source's 0755. The umask belongs to the whole process, hence
    // the reset straight after.
    ASSERT_TRUE(copyFile(dir / "src", dir / "private", 0700));
    ::umask(022);
    EXPECT_EQ(modeOf(dir / "private"), 0700u);
    EXPECT_EQ(testing::readFile(dir / "private"), "payload");
    // Without a mode the copy takes the source's permission bits.
    ASSERT_TRUE(copyFile(dir / "src", dir / "same"));
    EXPECT_EQ(modeOf(dir / "same"), 0755u);
    // The target must not exist; a missing source names itself.
    EXPECT_FALSE(copyFile(dir / "src", dir / "same"));
    // The source is opened before the target is created, so a missing source leaves no empty `x`
    // behind.
    auto missing = copyFile(dir / "nope", dir / "x");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file"), std::string::npos);
    EXPECT_FALSE(itemExists(dir / "x"));

    // Special bits never survive; links are refused on request; a FIFO does not block.
    ::chmod((dir / "src").c_str(), 06755);
    // The source mode is cut to its lower nine bits: 06755 & 0777 = 0755, so setuid and setgid are
    // dropped.
    ASSERT_TRUE(copyFile(dir / "src", dir / "plain"));
    EXPECT_EQ(modeOf(dir / "plain"), 0755u);
    std::filesystem::create_symlink(dir / "src", dir / "link");
    EXPECT_TRUE(copyFile(dir / "link", dir / "followed"));
    EXPECT_FALSE(copyFile(dir / "link", dir / "refused", std::nullopt, Links::refuse));
    EXPECT_FALSE(itemExists(dir / "refused"));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The non-blocking open of a FIFO returns at once though nobody writes to it. The type check
    // then rejects it before any target is created.
    EXPECT_FALSE(copyFile(dir / "fifo", dir / "from-fifo"));
}

TEST(Fs, AtomicWriteReplacesWholeAndKeepsNoTemporaries) {
    TempDir dir;
    auto target = dir / "config.yaml";
    testing::writeFile(target, "old");
    ASSERT_TRUE(writeAtomically(target, "new content", 0600));
    EXPECT_EQ(testing::readFile(target), "new content");
    EXPECT_EQ(modeOf(target), 0600u);
    // The iterator lists dot files too, so a leftover `.config.yaml.XXXXXX` would raise the count
    // to 2.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1);
    // The temporary file is created beside the target, so a missing parent folder already fails
    // there.
    EXPECT_FALSE(writeAtomically(dir / "missing-dir/file", "x"));
}

// Renaming over a mount point fails with EBUSY, the one error on which writeAtomically rewrites
// the existing file in place. The bind mount in the child provokes exactly that.
TEST(Fs, AtomicWriteFallsBackInPlaceOnABindMountedFile) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    TempDir dir;
    auto source = dir / "source";
    auto target = dir / "target";
    testing::writeFile(source, "from the bind\n");
    testing::writeFile(target, "placeholder\n");
    pid_t child = ::fork();
    if (child == 0) {
        // In a private mount namespace, so nothing leaks out of the test.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(10);
        auto written = writeAtomically(target, "rewritten\n", 0644);
        if (!written)
            _exit(11);
        auto content = readFile(target);
        // An errno in place of the content compares unequal to the string and so also ends in 12.
        // The codes tell the stages apart: 10 is the setup, 11 the write, 12 the content read
        // back.
        _exit(content == "rewritten\n" ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The write went through the bind into the source file.
    EXPECT_EQ(testing::readFile(source), "rewritten\n");
}

TEST(Fs, WholeFileReplacementsOnAReadOnlyFolderFailAndKeepTheOldFile) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    TempDir dir;
    auto folder = dir / "state";
    ASSERT_TRUE(createDirectory(folder, {0755, {}, {}}));
    testing::writeFile(folder / "target", "old");
    testing::writeFile(dir / "source", "new content");
    struct Case {
        const char* name;
        std::function<Result()> replace;
    };
    // Each callable runs twice, first in the child on the read-only mount and then in the parent
    // on the writable folder. It must therefore carry no state from one run to the next.
    const Case cases[] = {
        {"writeAtomically", [&] { return writeAtomically(folder / "target", "new content", 0644); }},
        {"replaceWithCopy",
         [&] {
             // Opened anew on each run. The source lies outside the read-only folder, and its 11
             // bytes are well under the limit of 1024, so the target folder alone decides the
             // outcome.
             UniqueFd source(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
             return replaceWithCopy(source.get(), folder / "target", 0644, 1024);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = inPrivateMountNamespace([&] {
            if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return 101;
            // Creating the temporary file already fails with EROFS. That is not EBUSY, so
            // writeAtomically must not fall back to truncating the target in place.
            auto replaced = c.replace();
            if (replaced || replaced.error().find("Read-only file system") == std::string::npos)
                return 1;
            return readFile(folder / "target") == "old" ? 0 : 2;
        });
        EXPECT_EQ(status, 0);
        // Writable again outside the namespace: the same call replaces the file whole.
        ASSERT_TRUE(c.replace());
        EXPECT_EQ(testing::readFile(folder / "target"), "new content");
        // Counts what both runs left in the folder: anything above 1 is a stray temporary file.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
        // Puts the old content back, since the next case expects to find it in its child.
        testing::writeFile(folder / "target", "old");
    }
}

TEST(Fs, ReadFileGivesTheBytesOrTheErrno) {
    TempDir dir;
    testing::writeFile(dir / "file", std::string(200000, 'x') + "end");
    testing::writeFile(dir / "empty", "");
    struct Case {
        std::filesystem::path path;
        std::expected<std::string, int> result;
    };
    // The folder case fails later than the missing one: a folder can be opened read-only, and it
    // is the read that answers EISDIR.
    const Case cases[] = {
        {dir / "file", std::string(200000, 'x') + "end"},
        {dir / "empty", std::string()},
        {dir / "missing", std::unexpected(ENOENT)},
        {dir.path(), std::unexpected(EISDIR)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(readFile(c.path), c.result);
    }
}

TEST(Fs, ReadFileTailGivesAtMostTheLastBytes) {
    TempDir dir;
    testing::writeFile(dir / "file", std::string(200000, 'x') + "end");
    // Read beforehand to build the expected tail. The file holds the process name and a newline,
    // so its last two bytes are the name's last character and that newline.
    const std::string comm = testing::readFile("/proc/self/comm");
    struct Case {
        std::filesystem::path path;
        std::size_t maxBytes;
        std::expected<std::string, int> result;
    };
    // The file has 200003 bytes. With a limit of 5 the read starts at 200003 - 5 = 199998 and
    // gives "xxend"; with 0 it starts at the very end and gives nothing; 300000 exceeds the size,
    // so there is no seek and the whole file comes back.
    const Case cases[] = {
        {dir / "file", 5, std::string("xxend")},
        {dir / "file", 0, std::string()},
        {dir / "file", 300000, std::string(200000, 'x') + "end"},
        // no size to seek by: read and cut
        {"/proc/self/comm", 2, comm.substr(comm.size() - 2)},
        {dir / "missing", 5, std::unexpected(ENOENT)},
        {dir.path(), 5, std::unexpected(EISDIR)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + " " + std::to_string(c.maxBytes));
        EXPECT_EQ(readFileTail(c.path, c.maxBytes), c.result);
    }
}

TEST(Fs, OpenForAppendingAddsAtTheEnd) {
    TempDir dir;
    testing::writeFile(dir / "log", "first\n");
    {
        auto log = openForAppending(dir / "log");
        ASSERT_TRUE(log) << log.error();
        ::lseek(log->get(), 0, SEEK_SET); // appending ignores the offset
        ASSERT_TRUE(writeAll(log->get(), "second\n"));
    }
    EXPECT_EQ(testing::readFile(dir / "log"), "first\nsecond\n");
    // The file is opened without being created, so a missing log is an error and not a new file.
    auto missing = openForAppending(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

TEST(Fs, SizesRemovalAndEmptyFiles) {
    TempDir dir;
    testing::writeFile(dir / "f", "12345");
    EXPECT_EQ(fileSize(dir / "f"), 5u);
    EXPECT_FALSE(fileSize(dir / "missing"));
    // A folder has a size in its stat data too, but only regular files are answered for.
    EXPECT_FALSE(fileSize(dir.path()));
    // The old file is unlinked first, so its 5 bytes and its mode go with it and a new empty file
    // takes the name.
    ASSERT_TRUE(createEmptyFile(dir / "f", 0644));
    EXPECT_EQ(fileSize(dir / "f"), 0u);
    EXPECT_EQ(modeOf(dir / "f"), 0644u);
    std::filesystem::create_directories(dir / "tree/sub");
    testing::writeFile(dir / "tree/sub/x", "x");
    EXPECT_TRUE(removeItem(dir / "tree"));
    EXPECT_FALSE(itemExists(dir / "tree"));
    // remove_all would count a missing path as success. removeItem looks for the item first, so a
    // second removal fails.
    EXPECT_FALSE(removeItem(dir / "tree"));
}

TEST(Fs, AWriteWatchWakesOnAWriteAndOtherwiseWaitsItsTime) {
    TempDir dir;
    auto file = dir / "log";
    testing::writeFile(file, "");
    // The watch must exist before either write, because inotify queues only events that occur
    // after it was added.
    WriteWatch watch(file);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ofstream(file, std::ios::app) << "line\n";
    });
    auto started = std::chrono::steady_clock::now();
    watch.waitFor(std::chrono::seconds(60)); // a hang guard, not a timing
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // The writer's stream is closed by the time the thread ends. Joining here means all its events
    // are queued before the last wait drains them, so none can arrive late and cut that wait
    // short.
    writer.join();
    // A write made before the wait is not lost.
    std::ofstream(file, std::ios::app) << "more\n";
    started = std::chrono::steady_clock::now();
    watch.waitFor(std::chrono::seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // Nothing written: it waits out its time.
    started = std::chrono::steady_clock::now();
    // The wait before this one emptied the queue, so poll finds nothing and runs into its timeout.
    watch.waitFor(std::chrono::milliseconds(50));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
}

// Neither root nor the owner of what the tests create, so access as this identity rests on the
// permission bits for others.
constexpr Identity kNobody{65534, 65534};

// Linux keeps supplementary groups per thread and getgroups reads the caller's, so the result
// depends on which thread asks. The first call, with size 0, only returns the count.
std::vector<gid_t> threadGroups() {
    std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
    ::getgroups(static_cast<int>(groups.size()), groups.data());
    return groups;
}

// When the open fails nothing else is called, so errno still holds the reason and the caller may
// check it right away.
bool canOpen(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

TEST(Fs, AnIdentityScopeChangesTheCallingThreadOnlyAndPutsItBack) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    auto secret = dir / "secret";
    testing::writeFile(secret, "root only");
    ::chmod(secret.c_str(), 0600);
    ::chmod(dir.path().c_str(), 01777);
    const auto groupsBefore = threadGroups();
    // A thread that exists before the scope (a new one would inherit the scope's rights).
    std::promise<void> go;
    // Carries the other thread's findings back: whether it could open the file, and its groups at
    // that moment.
    std::promise<std::pair<bool, std::vector<gid_t>>> seen;
    std::thread other([&] {
        go.get_future().wait();
        seen.set_value({canOpen(secret), threadGroups()});
    });
    {
        IdentityScope scope(kNobody);
        // The thread is waiting on `go`, and FAIL returns from the test. It has to be released and
        // joined first, since destroying a joinable std::thread ends the process.
        if (scope.error()) {
            go.set_value();
            other.join();
            FAIL() << *scope.error();
        }
        EXPECT_FALSE(canOpen(secret));
        EXPECT_EQ(errno, EACCES);
        // The scope replaces the whole group list with the identity's gid, so no group of root's
        // can still grant access.
        EXPECT_EQ(threadGroups(), std::vector<gid_t>{kNobody.gid});
        // The other thread keeps root's rights meanwhile.
        go.set_value();
        // Blocks until the other thread has looked, which keeps the scope alive throughout its
        // check.
        auto [otherCould, otherGroups] = seen.get_future().get();
        EXPECT_TRUE(otherCould);
        EXPECT_EQ(otherGroups, groupsBefore);
        // Files it creates belong to the identity.
        testing::writeFile(dir / "made-as-nobody", "");
    }
    other.join();
    // The scope ended with the block above, so the thread must have root's access and its old
    // groups again.
    EXPECT_TRUE(canOpen(secret));
    EXPECT_EQ(threadGroups(), groupsBefore);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "made-as-nobody").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody.uid);
    EXPECT_EQ(st.st_gid, kNobody.gid);
}

// The child gives up root for good, then tries two scopes: one for the user it already is, which
// must succeed, and one for root, which must fail.
TEST(Fs, WithoutRootAnIdentityScopeActsOnlyAsItsOwnUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    pid_t child = ::fork();
    if (child == 0) {
        // A single-threaded child: setting its ids process-wide touches nobody else.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody.gid) != 0 || ::setuid(kNobody.uid) != 0)
            _exit(10);
        {
            // The filesystem ids follow setuid and setgid, so they already match. The constructor
            // returns before it tries to set groups, a call that would fail without root's rights.
            IdentityScope self(kNobody);
            if (self.error())
                _exit(11);
        }
        // The ids differ this time, so the scope tries to set the groups and is refused. Nothing
        // was changed by then, so its destructor has nothing to restore.
        IdentityScope root(Identity{0, 0});
        _exit(root.error() ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Fs, OpenRegularFileOnSomeonesBehalf) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    testing::writeFile(dir / "public", "shared");
    ::chmod((dir / "public").c_str(), 0644);
    testing::writeFile(dir / "secret", "root only");
    ::chmod((dir / "secret").c_str(), 0600);
    std::filesystem::create_symlink(dir / "public", dir / "link-to-public");
    std::filesystem::create_symlink(dir / "secret", dir / "link-to-secret");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    {
        int fd = ::open((dir / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        // The size check goes by the size in the file's attributes, so a sparse file tests the
        // limit without using disk space or being read.
        ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0); // 4 GiB of nothing
        ::close(fd);
    }
    struct Case {
        std::string name;
        std::optional<Identity> as;
        Links links;
        std::string content; // empty: refused
        std::string error;
    };
    const std::vector<Case> cases = {
        {"public, as nobody", kNobody, Links::follow, "shared", ""},
        {"link to public, as nobody", kNobody, Links::follow, "shared", ""},
        {"secret, as nobody", kNobody, Links::follow, "", "Permission denied"},
        {"link to secret, as nobody", kNobody, Links::follow, "", "Permission denied"},
        {"secret, as the caller (root)", std::nullopt, Links::follow, "root only", ""},
        {"link to public, refused", std::nullopt, Links::refuse, "", "Too many levels of symbolic links"},
        {"missing", kNobody, Links::follow, "", "No such file or directory"},
        {"fifo", kNobody, Links::follow, "", "is not a regular file"},
        {"folder", kNobody, Links::follow, "", "is not a regular file"},
        {"sparse", kNobody, Links::follow, "", "is larger than 64 MiB"},
    };
    // Looked up by case name with at(), which throws if a case is added above without a path here.
    const std::map<std::string, std::filesystem::path> paths = {
        {"public, as nobody", dir / "public"},
        {"link to public, as nobody", dir / "link-to-public"},
        {"secret, as nobody", dir / "secret"},
        {"link to secret, as nobody", dir / "link-to-secret"},
        {"secret, as the caller (root)", dir / "secret"},
        {"link to public, refused", dir / "link-to-public"},
        {"missing", dir / "missing"},
        {"fifo", dir / "fifo"},
        {"folder", dir.path()},
        {"sparse", dir / "sparse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is 64 << 20 = 67108864 bytes. It divides evenly by 1 << 20, so the message
        // gives it as "64 MiB" and not in bytes.
        auto file = openRegularFile(paths.at(c.name), c.as, std::uint64_t{64} << 20, c.links);
        if (c.content.empty()) {
            ASSERT_FALSE(file);
            EXPECT_NE(file.error().find(c.error), std::string::npos) << file.error();
            // The error names the path as it was asked for, so for a link it is the link's path
            // and not its target's.
            EXPECT_NE(file.error().find(paths.at(c.name).string()), std::string::npos) << file.error();
            continue;
        }
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(file->size, c.content.size());
        char buf[64] = {};
        // The identity scope is over by now. Permission was checked at the open, so the descriptor
        // stays readable whoever the thread acts as.
        EXPECT_EQ(::read(file->fd.get(), buf, sizeof buf), static_cast<ssize_t>(c.content.size()));
        EXPECT_EQ(std::string(buf), c.content);
    }
    // The thread has its own rights back after every case.
    EXPECT_TRUE(canOpen(dir / "secret"));
}

TEST(Fs, ReplaceWithCopyIsWholeOrNothing) {
    TempDir dir;
    testing::writeFile(dir / "source", "new content");
    testing::writeFile(dir / "target", "old");
    int fd = ::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char skip[4];
    ASSERT_EQ(::read(fd, skip, sizeof skip), 4); // the offset does not matter
    // The copy reads from position 0 with pread, so the 4 bytes skipped above are still part of
    // the result.
    ASSERT_TRUE(replaceWithCopy(fd, dir / "target", 0600, 1024));
    EXPECT_EQ(testing::readFile(dir / "target"), "new content");
    EXPECT_EQ(modeOf(dir / "target"), 0600u);
    // More bytes than allowed: the old file stays, and no temporary is left.
    testing::writeFile(dir / "target", "old");
    // The first read returns all 11 bytes, and 11 > 5 gives EFBIG before anything is written. The
    // temporary file is unlinked and the rename never happens.
    auto tooBig = replaceWithCopy(fd, dir / "target", 0600, 5);
    ASSERT_FALSE(tooBig);
    EXPECT_NE(tooBig.error().find("File too large"), std::string::npos) << tooBig.error();
    EXPECT_EQ(testing::readFile(dir / "target"), "old");
    ::close(fd);
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    // Just `source` and `target`.
    EXPECT_EQ(entries, 2);
}

TEST(Fs, ExecutablePathOfPid) {
    auto self = executablePathOfPid(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(*self, std::filesystem::read_symlink("/proc/self/exe").string());
    // Zero and negative ids are turned away before any path under /proc is built.
    EXPECT_FALSE(executablePathOfPid(0));
    EXPECT_FALSE(executablePathOfPid(-5));
    // 0x3fffffff is above the highest pid Linux hands out, so it has no entry under /proc and the
    // readlink fails.
    EXPECT_FALSE(executablePathOfPid(0x3fffffff));
}

} // namespace
} // namespace vonelo::platform::fs
