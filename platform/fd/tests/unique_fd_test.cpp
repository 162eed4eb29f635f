#include "vonelo/platform/unique_fd.hpp"

#include <cerrno>
#include <string>
#include <thread>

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
        c = std::move(c); // self-move keeps it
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

} // namespace
} // namespace vonelo::platform
