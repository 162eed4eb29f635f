#include "vonelo/platform/fs.hpp"

#include "temp_dir.hpp"

#include <fstream>
#include <thread>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vonelo::platform::fs {
namespace {

using testing::TempDir;

mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(Fs, CreateDirectoryAppliesAttributesToNewAndExistingFolders) {
    TempDir dir;
    auto nested = dir / "a/b/c";
    ASSERT_TRUE(createDirectory(nested, {0755, ::getuid(), ::getgid()}));
    EXPECT_EQ(modeOf(nested), 0755u);
    ::chmod(nested.c_str(), 0700);
    ASSERT_TRUE(createDirectory(nested, {0755, ::getuid(), ::getgid()}));
    EXPECT_EQ(modeOf(nested), 0755u);
    testing::writeFile(dir / "file", "x");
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
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(100);
        _exit(body());
    }
    int status = 0;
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
    ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
    // On a read-only mount: right attributes pass untouched, a needed change fails.
    int status = inPrivateMountNamespace([&] {
        if (::mount(state.c_str(), state.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, state.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return 101;
        if (!createDirectory(state, {0755, 0, 0}) || !createDirectory(nested, {0755, 0, 0}))
            return 1;
        if (!setAttributes(nested, {0755, 0, 0}) || !setAttributes(nested, {std::nullopt, 0, std::nullopt}))
            return 2;
        auto modeChange = setAttributes(nested, {0700, 0, 0});
        if (modeChange || modeChange.error().find("Read-only file system") == std::string::npos)
            return 3;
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
    ASSERT_TRUE(copyFile(dir / "src", dir / "private", 0700));
    ::umask(022);
    EXPECT_EQ(modeOf(dir / "private"), 0700u);
    EXPECT_EQ(testing::readFile(dir / "private"), "payload");
    ASSERT_TRUE(copyFile(dir / "src", dir / "same"));
    EXPECT_EQ(modeOf(dir / "same"), 0755u);
    // The target must not exist; a missing source names itself.
    EXPECT_FALSE(copyFile(dir / "src", dir / "same"));
    auto missing = copyFile(dir / "nope", dir / "x");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file"), std::string::npos);
    EXPECT_FALSE(itemExists(dir / "x"));

    // Special bits never survive; links are refused on request; a FIFO does not block.
    ::chmod((dir / "src").c_str(), 06755);
    ASSERT_TRUE(copyFile(dir / "src", dir / "plain"));
    EXPECT_EQ(modeOf(dir / "plain"), 0755u);
    std::filesystem::create_symlink(dir / "src", dir / "link");
    EXPECT_TRUE(copyFile(dir / "link", dir / "followed"));
    EXPECT_FALSE(copyFile(dir / "link", dir / "refused", std::nullopt, Links::refuse));
    EXPECT_FALSE(itemExists(dir / "refused"));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(copyFile(dir / "fifo", dir / "from-fifo"));
}

TEST(Fs, AtomicWriteReplacesWholeAndKeepsNoTemporaries) {
    TempDir dir;
    auto target = dir / "config.yaml";
    testing::writeFile(target, "old");
    ASSERT_TRUE(writeAtomically(target, "new content", 0600));
    EXPECT_EQ(testing::readFile(target), "new content");
    EXPECT_EQ(modeOf(target), 0600u);
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1);
    EXPECT_FALSE(writeAtomically(dir / "missing-dir/file", "x"));
}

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
        _exit(content == "rewritten\n" ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The write went through the bind into the source file.
    EXPECT_EQ(testing::readFile(source), "rewritten\n");
}

TEST(Fs, SizesRemovalAndEmptyFiles) {
    TempDir dir;
    testing::writeFile(dir / "f", "12345");
    EXPECT_EQ(fileSize(dir / "f"), 5u);
    EXPECT_FALSE(fileSize(dir / "missing"));
    EXPECT_FALSE(fileSize(dir.path()));
    ASSERT_TRUE(createEmptyFile(dir / "f", 0644));
    EXPECT_EQ(fileSize(dir / "f"), 0u);
    EXPECT_EQ(modeOf(dir / "f"), 0644u);
    std::filesystem::create_directories(dir / "tree/sub");
    testing::writeFile(dir / "tree/sub/x", "x");
    EXPECT_TRUE(removeItem(dir / "tree"));
    EXPECT_FALSE(itemExists(dir / "tree"));
    EXPECT_FALSE(removeItem(dir / "tree"));
}

TEST(Fs, AWriteWatchWakesOnAWriteAndOtherwiseWaitsItsTime) {
    TempDir dir;
    auto file = dir / "log";
    testing::writeFile(file, "");
    WriteWatch watch(file);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ofstream(file, std::ios::app) << "line\n";
    });
    auto started = std::chrono::steady_clock::now();
    watch.waitFor(std::chrono::seconds(60)); // a hang guard, not a timing
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    writer.join();
    // A write made before the wait is not lost.
    std::ofstream(file, std::ios::app) << "more\n";
    started = std::chrono::steady_clock::now();
    watch.waitFor(std::chrono::seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // Nothing written: it waits out its time.
    started = std::chrono::steady_clock::now();
    watch.waitFor(std::chrono::milliseconds(50));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
}

TEST(Fs, ExecutablePathOfPid) {
    auto self = executablePathOfPid(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(*self, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_FALSE(executablePathOfPid(0));
    EXPECT_FALSE(executablePathOfPid(-5));
    EXPECT_FALSE(executablePathOfPid(0x3fffffff));
}

} // namespace
} // namespace vonelo::platform::fs
