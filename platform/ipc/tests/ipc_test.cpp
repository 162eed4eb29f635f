// Real Unix sockets in a temp directory: connect, send and receive with deadlines,
// and the wake descriptor that brings a waiting thread back.

#include "vonelo/platform/ipc.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vonelo::platform::ipc {
namespace {

using namespace std::chrono_literals;

// Short: each waits for a peer that never moves, so the deadline is the only way out.
Clock::time_point soon() {
    return Clock::now() + 100ms;
}

UniqueFd listenAt(const std::string& path, int backlog) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
    return fd;
}

struct Pair {
    UniqueFd a, b;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

TEST(Ipc, ConnectFailuresAreTheSystemsOwn) {
    vonelo::testing::TempDir dir;
    const std::string stale = (dir / "stale.sock").string();
    {
        listenAt(stale, 1);
    } // bound, then closed: a file with nobody behind it
    struct Case {
        std::string path;
        std::errc error;
    };
    const Case cases[] = {
        {(dir / "missing.sock").string(), std::errc::no_such_file_or_directory},
        {stale, std::errc::connection_refused},
        {"/" + std::string(200, 'x'), std::errc::filename_too_long},
    };
    for (const auto& c : cases) {
        auto connected = connect(c.path, soon());
        ASSERT_FALSE(connected) << c.path;
        EXPECT_EQ(connected.error(), c.error) << c.path << ": " << connected.error().message();
    }
}

TEST(Ipc, ConnectingToAFullBacklogEndsAtTheDeadline) {
    vonelo::testing::TempDir dir;
    const std::string path = (dir / "busy.sock").string();
    auto listener = listenAt(path, 0);
    // Nobody accepts: the first connection fills the backlog, the next waits for room.
    std::vector<UniqueFd> queued;
    std::error_code last;
    for (int i = 0; i < 8 && !last; ++i) {
        auto connected = connect(path, soon());
        if (connected)
            queued.push_back(std::move(*connected));
        else
            last = connected.error();
    }
    EXPECT_FALSE(queued.empty());
    EXPECT_EQ(last, std::errc::timed_out) << last.message();
    // An accept makes room, and the next connection gets in.
    auto accepted = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(connect(path));
}

TEST(Ipc, ReceivingEndsWithDataTheEndOfTheStreamTheDeadlineOrAWake) {
    char buffer[16];
    {
        Pair pair;
        ASSERT_TRUE(sendAll(pair.a.get(), "hello", soon()));
        auto n = receiveSome(pair.b.get(), buffer, sizeof buffer, soon());
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(std::string(buffer, *n), "hello");
        pair.a.reset();
        EXPECT_EQ(receiveSome(pair.b.get(), buffer, sizeof buffer, soon()), 0u);
    }
    {
        Pair pair;
        auto n = receiveSome(pair.b.get(), buffer, sizeof buffer, soon());
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error(), std::errc::timed_out);
    }
    {
        // Another thread wakes one that waits without a deadline.
        Pair pair;
        UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
        std::thread waker([&] {
            std::uint64_t one = 1;
            EXPECT_EQ(::write(wake.get(), &one, sizeof one), ssize_t(sizeof one));
        });
        auto waited = waitFor(pair.b.get(), Ready::toRead, kNoDeadline, wake.get());
        waker.join();
        ASSERT_FALSE(waited);
        EXPECT_EQ(waited.error(), std::errc::operation_canceled);
    }
}

TEST(Ipc, SendingToAPeerThatDoesNotReadEndsAtTheDeadlineAndToAGoneOneWithoutASignal) {
    Pair pair;
    // More than any socket buffer holds.
    auto sent = sendAll(pair.a.get(), std::string(8 << 20, 'x'), soon());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), std::errc::timed_out);

    pair.b.reset();
    sent = sendAll(pair.a.get(), "late", soon());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), std::errc::broken_pipe); // and the test is still alive: no SIGPIPE
}

TEST(Ipc, ThePeersUidIsTheOneThatMadeItsSocket) {
    Pair pair;
    EXPECT_EQ(peerUid(pair.a.get()), ::geteuid());
    EXPECT_FALSE(peerUid(-1));
}

} // namespace
} // namespace vonelo::platform::ipc
