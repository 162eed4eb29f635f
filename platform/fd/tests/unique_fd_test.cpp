#include "vonelo/platform/unique_fd.hpp"

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vonelo::platform {
namespace {

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) >= 0;
}

TEST(UniqueFd, ClosesExactlyOnceWhicheverWayItsOwnerEnds) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int raw = fds[0];
    {
        UniqueFd a(fds[0]);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        UniqueFd c;
        c = std::move(b);
        UniqueFd& same = c;  // through a reference: a self-move the compiler cannot see, as in a swap
        c = std::move(same); // self-move keeps it
        EXPECT_EQ(c.get(), raw);
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));

    UniqueFd w(fds[1]);
    int released = w.release();
    EXPECT_FALSE(w);
    EXPECT_TRUE(isOpen(released));
    w.reset(released);
    w.reset();
    EXPECT_FALSE(isOpen(released));
}

TEST(UniqueFd, WholeBuffersGoThroughAPipeInBothDirections) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd in(fds[0]), out(fds[1]);
    // Larger than a pipe's buffer, so the writes are short and the reads partial.
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    std::thread writer([&] {
        EXPECT_TRUE(writeAll(out.get(), bytes));
        out.reset();
    });
    auto read = readAll(in.get());
    writer.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, bytes);

    EXPECT_EQ(readAll(-1).error(), EBADF);
    EXPECT_EQ(writeAll(-1, "x").error(), EBADF);
}

// Many pieces, more than one call takes, through a pipe whose reader is slower than the writer: the writes
// are cut inside pieces and between them, and the reader gets the pieces' text exactly once, in order.
TEST(UniqueFd, PiecesGoThroughAPipeAsOneText) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd in(fds[0]), out(fds[1]);
    std::vector<std::string> texts;
    std::string expected;
    for (std::size_t i = 0; i < 5000; ++i) {
        texts.push_back(std::string(i % 7 == 0 ? 0 : (i * 37) % 1500, static_cast<char>('a' + i % 26)));
        expected += texts.back();
    }
    const std::vector<std::string_view> pieces(texts.begin(), texts.end());
    std::thread writer([&] {
        EXPECT_TRUE(writeAll(out.get(), pieces));
        out.reset();
    });
    auto read = readAll(in.get());
    writer.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, expected);
    EXPECT_TRUE(writeAll(in.get(), std::vector<std::string_view>{}));
    EXPECT_EQ(writeAll(-1, pieces).error(), EBADF);
}

// Regular files are read into a buffer sized from their length (large ones faulted in up front):
// sizes around the buffer's edges, and one past the size where that starts, come back whole.
TEST(UniqueFd, RegularFilesOfEverySizeAreReadWhole) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                             std::size_t{65537}, (std::size_t{3} << 20) + 1}) {
        char path[] = "/tmp/vonelo-fd-test-XXXXXX";
        UniqueFd file(::mkostemp(path, O_CLOEXEC));
        ASSERT_TRUE(file);
        ::unlink(path);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 13 + i / 4096);
        ASSERT_TRUE(writeAll(file.get(), bytes));
        ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
        auto read = readAll(file.get());
        ASSERT_TRUE(read) << size;
        EXPECT_EQ(read->size(), size);
        EXPECT_TRUE(*read == bytes) << size;
    }
}

// Files that report no size (those under /proc) are read to their end all the same.
TEST(UniqueFd, AFileThatReportsNoSizeIsReadToItsEnd) {
    UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(status);
    auto read = readAll(status.get());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->starts_with("Name:"));
    EXPECT_NE(read->find("\nThreads:"), std::string::npos);
}

} // namespace
} // namespace vonelo::platform
