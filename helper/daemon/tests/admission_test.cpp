#include "vonelo/helper/admission.hpp"

#include "vonelo/codesign/anchor.hpp"
#include "vonelo/platform/log.hpp"

#include "temp_dir.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vonelo::helper {
namespace {

TEST(Operators, OnlyARootOwnedFileNobodyElseMayWriteCounts) {
    testing::TempDir dir;
    auto file = dir / "operators";
    testing::writeFile(file,
                       "# who may connect\n1000\n  1001  # trailing comment\nbob\n-5\n99999999999\n\n1002\n");
    ::chown(file.c_str(), 0, 0);
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(readOperators(file), (std::vector<uid_t>{1000, 1001, 1002}));
    ::chmod(file.c_str(), 0664);
    EXPECT_TRUE(readOperators(file).empty());
    ::chmod(file.c_str(), 0646);
    EXPECT_TRUE(readOperators(file).empty());
    ::chmod(file.c_str(), 0644);
    ::chown(file.c_str(), 1000, 0);
    EXPECT_TRUE(readOperators(file).empty());
    EXPECT_TRUE(readOperators(dir / "missing").empty());
    std::filesystem::create_symlink(file, dir / "link");
    ::chown(file.c_str(), 0, 0);
    EXPECT_TRUE(readOperators(dir / "link").empty());
}

// Read whole: a uid after long comments counts; a file too large to read whole counts for
// nobody, whatever its first lines say.
TEST(Operators, TheWholeFileCountsAndALargerOneThanTheCapNone) {
    testing::TempDir dir;
    auto file = dir / "operators";
    std::string comments;
    while (comments.size() < (std::size_t{96} << 10))
        comments += "# who may connect, and why\n";
    for (const auto& [text, expected] :
         {std::pair{comments + "1005\n", std::vector<uid_t>{1005}},
          std::pair{"1000\n" + std::string(kMaxOperatorsFileSize, '#'), std::vector<uid_t>{}},
          std::pair{"1000\n" + std::string(kMaxOperatorsFileSize - 5, '#'), std::vector<uid_t>{1000}}}) {
        testing::writeFile(file, text);
        ::chown(file.c_str(), 0, 0);
        ::chmod(file.c_str(), 0644);
        EXPECT_EQ(readOperators(file), expected) << text.size() << " bytes";
    }
    testing::writeFile(file, "1000\n" + std::string(kMaxOperatorsFileSize, '#'));
    EXPECT_FALSE(readTrustedOperatorsText(file).has_value()) << "an error, not an empty list";
    const auto missing = readTrustedOperatorsText(dir / "missing");
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_FALSE(missing->has_value()) << "no file is no list";
}

TEST(Admission, FailsClosedAndChecksEachExecutableOnce) {
    testing::TempDir dir;
    std::vector<std::string> lines;
    platform::log::setObserver([&](std::string_view l) { lines.emplace_back(l); });
    Admission admission(codesign::compiledAnchors(), dir / "operators");

    int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    ASSERT_GE(self, 0);
    // This test program is not the signed app.
    EXPECT_EQ(admission.admit({::getpid(), 0, 0, self}), Verdict::rejected);
    EXPECT_EQ(admission.admit({::getpid(), 0, 0, self}), Verdict::rejected);
    EXPECT_EQ(admission.verifications(), 1);
    // No pidfd, no pid, or a uid that is not allowed: refused without a signature check.
    EXPECT_EQ(admission.admit({::getpid(), 0, 0, -1}), Verdict::rejected);
    EXPECT_EQ(admission.admit({0, 0, 0, self}), Verdict::rejected);
    EXPECT_EQ(admission.admit({::getpid(), 4321, 4321, self}), Verdict::rejected);
    EXPECT_EQ(admission.verifications(), 1);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "VoneloHelper rejected connection from pid " + std::to_string(::getpid()));

    // A pidfd of a process that is gone never vouches for a pid; a writer that is
    // simply gone is no failed check, so it is dropped without a line.
    pid_t child = ::fork();
    if (child == 0)
        _exit(0);
    int dead = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(admission.admit({child, 0, 0, dead}), Verdict::vanished);
    EXPECT_EQ(lines.size(), 5u);
    ::close(dead);
    ::close(self);
    platform::log::setObserver({});
}

} // namespace
} // namespace vonelo::helper
