/*
 * Drives a HelperManager over real Unix sockets and checks that each call ends in one outcome,
 * delivered through the executor the caller passed. A typical test starts a TestServer whose serve
 * function plays one peer behaviour, makes a call, and steps a Completions object until the result
 * arrives on the test's own thread. Server threads report trouble by throwing, which the
 * connection wrapper turns into a test failure. Declaration order matters: objects that server
 * threads or completions refer to are mostly declared ahead of the server or manager using them,
 * so they are destroyed later. HoldingServer adds a gate on start requests, which lets the worker
 * tests keep a chosen number of calls in flight.
 */
#include "vonelo/app/helper_manager.hpp"

#include "vonelo/protocol/transport.hpp"
#include "vonelo/protocol/wire.hpp"

#include "processes.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using vonelo::app::HelperError;
using vonelo::app::HelperManager;
using vonelo::app::HelperResult;
using vonelo::app::LoopExecutor;
using vonelo::app::ManualExecutor;
namespace protocol = vonelo::protocol;

namespace {

// Generous: only there so a broken client fails the test instead of hanging it.
constexpr auto kHangGuard = 10s;

// The path together with its terminating zero must fit into sun_path, which is 108 bytes on Linux,
// so callers have to keep socket paths short.
sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// The caller owns the returned descriptor. Once listen() has succeeded a client can connect and
// send even if nobody ever accepts, because the kernel completes the connection in the backlog.
int listenAt(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = addressOf(path);
    // The conditions short-circuit, so errno still belongs to the first step that failed, and the
    // message carries the path that was being set up.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 128) != 0)
        throw std::system_error(errno, std::system_category(), "listen " + path);
    return fd;
}

// A stand-in for the helper on a real socket: every connection is handed to
// `serve` on its own thread; the descriptor is closed when `serve` returns, unless
// it has taken it over (set it to -1).
class TestServer {
  public:
    using Serve = std::function<void(int& fd)>;

    // dir_ is declared before path_ and so is built first, which the path expression relies on.
    // The acceptor starts in the body, after every member it uses exists and the socket is already
    // listening, so a client can connect as soon as the constructor returns.
    explicit TestServer(Serve serve) : path_((dir_ / "helper.sock").string()), serve_(std::move(serve)) {
        listener_ = listenAt(path_);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // The order is fixed. Shutting the listener down makes a blocked accept4 fail and ends the
    // loop while the descriptor number stays reserved; closing it first could let the number be
    // reused under the acceptor.
    ~TestServer() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        // With the acceptor joined nobody adds to the list any more, so it can be walked without a
        // lock. Each join waits for its serve function to return, so a serve function that blocks
        // must have a bound or be released beforehand.
        for (auto& connection : connections_)
            connection.join();
    }
    const std::string& path() const { return path_; }
    int accepted() const { return accepted_; }

  private:
    // Runs on the acceptor thread until the listener is shut down. Connections are served in
    // parallel, so one slow serve call does not hold up the next client.
    void acceptLoop() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // A signal or a client that gave up while queued says nothing about the listener,
                // so accepting goes on. Other errors, including the one caused by the shutdown in
                // the destructor, end the loop.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            ++accepted_;
            // The lambda is mutable because serve gets its copy of fd by reference: setting that
            // copy to -1 is how serve keeps the descriptor from being closed below.
            connections_.emplace_back([this, fd]() mutable {
                try {
                    serve_(fd);
                } catch (const std::exception& error) {
                    // An exception leaving a std::thread function would terminate the whole test
                    // program, so it is recorded as a failure of the running test instead.
                    ADD_FAILURE() << "test server: " << error.what();
                }
                if (fd >= 0)
                    ::close(fd);
            });
        }
    }

    vonelo::testing::TempDir dir_{"vonelo-helper-client"};
    std::string path_;
    // One callable is shared by all connection threads and may run in several at once, so state it
    // captures needs its own synchronisation when a test opens more than one connection.
    Serve serve_;
    int listener_ = -1;
    std::atomic<int> accepted_ = 0;
    std::list<std::thread> connections_; // touched by the acceptor only, joined after it
    std::thread acceptor_;
};

// Blocks until one whole frame has arrived. Both a broken stream and an undecodable payload throw,
// which ends the serve function and marks the test as failed.
protocol::Request readRequest(int fd) {
    auto payload = protocol::receiveFrame(fd);
    if (!payload)
        throw std::runtime_error("no request: " + payload.error().message());
    auto request = protocol::decodeRequest(*payload);
    if (!request)
        throw std::runtime_error("bad request: " + request.error());
    return *request;
}

void writeRaw(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would kill the test process.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return; // the client may have gone; that is what some tests are about
        // send may take only part of the buffer, so the view is advanced by what was accepted and
        // the loop sends the rest.
        bytes.remove_prefix(std::size_t(n));
    }
}

void writeReply(int fd, const protocol::Reply& reply) {
    writeRaw(fd, protocol::encodeFrame(protocol::encodeReply(reply)));
}

// True when the client's end of the connection is closed (or shut down): a
// non-blocking peek sees the end of the stream or a reset instead of "no data yet".
bool clientHasClosed(int fd) {
    char byte;
    for (;;) {
        ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // Zero from recv on a stream means the peer ended its side and everything sent before that
        // has been read. Pending bytes would hide this state, which is why the loop drains them
        // first.
        if (n == 0)
            return true;
        if (n < 0 && errno == ECONNRESET)
            return true;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if (n > 0) {
            // Unread bytes from the client; drain them and look again.
            ::recv(fd, &byte, 1, MSG_DONTWAIT);
            continue;
        }
        // An interrupted call is repeated. Any other unexpected error counts as not closed, so a
        // test relying on closure fails rather than passing by accident.
        if (errno != EINTR)
            return false;
    }
}

// Completions land in a hand-stepped executor, so they run on the test's thread and
// only when the test steps it.
struct Completions {
    // The completion lambdas capture this object by address, so it has to stay alive and in place
    // until the last of them has run.
    ManualExecutor executor;
    std::vector<HelperResult> results;
    std::vector<std::thread::id> threads;
    // Optional hook that runs inside the completion, after the result is stored, for checks that
    // must hold at that very moment and not some time later.
    std::function<void()> onCompletion;

    // Can be called repeatedly; every function it returns appends to the same vectors. No lock is
    // needed because only the thread stepping the executor touches them.
    vonelo::app::HelperCompletion completion() {
        return [this](HelperResult result) {
            threads.push_back(std::this_thread::get_id());
            results.push_back(std::move(result));
            if (onCompletion)
                onCompletion();
        };
    }

    // Steps the executor until `count` completions have run; false if the guard ran out.
    bool waitFor(std::size_t count, std::chrono::steady_clock::duration guard = kHangGuard) {
        // The guard is measured on the real clock, since servers and workers run in real time.
        auto until = std::chrono::steady_clock::now() + guard;
        // More results than asked for also end the wait, so tests that care about duplicates
        // compare the size separately afterwards.
        while (results.size() < count) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            // Sleeping only when nothing was run avoids a busy loop without delaying work that is
            // already queued.
            if (executor.runUntilIdle() == 0)
                std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Lets stragglers (late timers, late replies, broken connections) happen, then runs
    // whatever they may have posted.
    void settle(std::chrono::milliseconds time) {
        // The sleep gives other threads real time to post a second completion; stepping afterwards
        // makes it visible in results, where a size check catches it.
        std::this_thread::sleep_for(time);
        executor.runUntilIdle();
    }
};

std::string systemText(int error) {
    return std::system_category().message(error);
}

// An unexpected success is recorded as a failure and yields a default error, because reading
// error() from a result that holds a value would be undefined behaviour. The test can then carry
// on to its remaining checks.
HelperError errorOf(const HelperResult& result) {
    EXPECT_FALSE(result.has_value());
    return result.has_value() ? HelperError{} : result.error();
}

// --- The error texts ---------------------------------------------------------------

TEST(HelperError, UserFacingTexts) {
    struct Case {
        HelperError error;
        std::string text;
    };
    // An install failure keeps its prefix even when the detail is empty, while a transport error
    // is passed through as it came, including leading and trailing spaces.
    const Case cases[] = {
        {HelperError::installFailed("x"), "后台服务安装失败:x"},
        {HelperError::installFailed("无法复制 helper"), "后台服务安装失败:无法复制 helper"},
        {HelperError::installFailed(""), "后台服务安装失败:"},
        {HelperError::authorizationDenied(), "未获得管理员授权"},
        {HelperError::unavailable(), "后台服务不可用"},
        {HelperError::timeout(), "后台服务响应超时"},
        {HelperError::transport("Connection refused"), "Connection refused"},
        {HelperError::transport(" keeps spaces: as it came "), " keeps spaces: as it came "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.text(), c.text) << int(c.error.kind);
}

// Both calls must return the same object, and with nothing configured in this process its path is
// the protocol's default.
TEST(HelperManager, SharedInstanceTalksToTheSystemSocket) {
    auto& shared = HelperManager::shared();
    EXPECT_EQ(&shared, &HelperManager::shared());
    EXPECT_EQ(shared.socketPath(), protocol::kSocketPath);
}

// Runs in a freshly started child process: the shared instance is made once per process,
// and a forked child would inherit one an earlier test made.
TEST(HelperManager, ConfigureSharedNamesTheSocketOnlyBeforeTheFirstUse) {
    // The threadsafe style starts the test binary again for the statement below instead of
    // continuing in a plain fork, so the child begins with no shared instance.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Expectations failing inside the child would not reach the parent, so the three findings are
    // folded into the exit code: 0 only if the path was taken, the late call threw, and the first
    // path survived it. The empty pattern accepts whatever the child prints.
    EXPECT_EXIT(
        {
            HelperManager::configureShared("/tmp/other-helper.sock");
            const bool named = HelperManager::shared().socketPath() == "/tmp/other-helper.sock";
            bool refused = false;
            try {
                // The preceding shared() call has already created the instance, so this must throw
                // std::logic_error and leave the path unchanged.
                HelperManager::configureShared("/tmp/too-late.sock");
            } catch (const std::logic_error&) {
                refused = true;
            }
            const bool kept = HelperManager::shared().socketPath() == "/tmp/other-helper.sock";
            std::exit(named && refused && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// --- Replies -----------------------------------------------------------------------

TEST(HelperClient, ReplyInTimeCompletesOnceOnTheExecutorAndTheLaterTimerChangesNothing) {
    TestServer server([](int& fd) {
        auto request = readRequest(fd);
        if (std::holds_alternative<protocol::GetVersionRequest>(request))
            writeReply(fd, protocol::VersionReply{"1.0.5"});
    });
    Completions done;
    HelperManager manager(server.path());
    manager.call(300ms, protocol::GetVersionRequest{}, done.executor, done.completion());

    // Posted, not run inline on the worker: nothing has run before the test steps.
    auto until = std::chrono::steady_clock::now() + kHangGuard;
    // Looks at the queue without stepping it, so the check that results is still empty shows the
    // worker posted the completion and did not run it itself.
    while (done.executor.pending() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(done.results.empty());
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.threads[0], std::this_thread::get_id());
    ASSERT_TRUE(done.results[0].has_value()) << done.results[0].error().text();
    EXPECT_EQ(*done.results[0], protocol::Reply(protocol::VersionReply{"1.0.5"}));

    // The call's limit is 300 ms and this waits another 500 ms, so a timer that was still armed
    // would have expired and added a second result.
    done.settle(500ms); // well past the time-out
    EXPECT_EQ(done.results.size(), 1u);
}

TEST(HelperClient, EveryRequestGetsItsOwnDecodedReply) {
    TestServer server([](int& fd) {
        auto request = readRequest(fd);
        // The visitor picks the answer by request type. The final branch takes whatever the
        // earlier ones did not, which for the cases below is the status request.
        std::visit(
            [&](const auto& r) {
                using R = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<R, protocol::GetVersionRequest>)
                    writeReply(fd, protocol::VersionReply{"1.0.5"});
                else if constexpr (std::is_same_v<R, protocol::StartCoreRequest>)
                    writeReply(fd,
                               protocol::StartReply{r.config == "bad" ? std::optional<std::string>("配置错误")
                                                                      : std::nullopt});
                else if constexpr (std::is_same_v<R, protocol::StopCoreRequest>)
                    writeReply(fd, protocol::StopReply{});
                else
                    writeReply(fd, protocol::StatusReply{true});
            },
            request);
    });
    struct Case {
        protocol::Request request;
        protocol::Reply reply;
    };
    // The config "bad" makes the server answer with an error message inside StartReply. That is
    // still a decoded reply, so the call has to succeed and hand the message over as a value, not
    // as a HelperError.
    const Case cases[] = {
        {protocol::GetVersionRequest{}, protocol::VersionReply{"1.0.5"}},
        {protocol::StartCoreRequest{"/opt/core", "/opt/res", "mode: rule"}, protocol::StartReply{}},
        {protocol::StartCoreRequest{"/opt/core", "/opt/res", "bad"}, protocol::StartReply{"配置错误"}},
        {protocol::StopCoreRequest{}, protocol::StopReply{}},
        {protocol::GetCoreStatusRequest{}, protocol::StatusReply{true}},
    };
    HelperManager manager(server.path());
    for (const auto& c : cases) {
        Completions done;
        manager.call(5s, c.request, done.executor, done.completion());
        ASSERT_TRUE(done.waitFor(1));
        ASSERT_TRUE(done.results[0].has_value()) << done.results[0].error().text();
        EXPECT_EQ(*done.results[0], c.reply) << protocol::operationName(c.request);
    }
}

// --- Time-outs ---------------------------------------------------------------------

TEST(HelperClient, ReplyAfterTheTimeOutIsIgnored) {
    // The server answers only once the client has given up and closed its end.
    std::promise<void> replied;
    // The request has been read in full, so the next thing poll can report is the client closing
    // its end. Only then is the late reply written, which tests the case deterministically instead
    // of by sleeping.
    TestServer server([&](int& fd) {
        readRequest(fd);
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, int(std::chrono::milliseconds(kHangGuard).count()));
        if (!clientHasClosed(fd))
            ADD_FAILURE() << "the client was still there after the hang guard";
        writeReply(fd, protocol::VersionReply{"1.0.5"});
        // Signals that the late write has been attempted. The test waits for this before its last
        // count, otherwise it might finish before the reply could do any harm.
        replied.set_value();
    });
    Completions done;
    HelperManager manager(server.path());
    manager.call(100ms, protocol::GetVersionRequest{}, done.executor, done.completion());

    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(errorOf(done.results[0]), HelperError::timeout());
    ASSERT_EQ(replied.get_future().wait_for(kHangGuard), std::future_status::ready);
    done.executor.runUntilIdle();
    EXPECT_EQ(done.results.size(), 1u);
}

TEST(HelperClient, AHelperThatNeverAcceptsTimesOut) {
    // A listening socket nobody accepts on: the connection sits in the queue.
    vonelo::testing::TempDir dir;
    std::string path = (dir / "helper.sock").string();
    // The connection succeeds through the backlog, so the call is stuck waiting for a reply rather
    // than failing to connect, and only its 100 ms limit can end it.
    int listener = listenAt(path);
    Completions done;
    HelperManager manager(path);
    manager.call(100ms, protocol::StopCoreRequest{}, done.executor, done.completion());
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(errorOf(done.results[0]), HelperError::timeout());
    done.settle(100ms);
    EXPECT_EQ(done.results.size(), 1u);
    ::close(listener);
}

// --- Transport failures ------------------------------------------------------------

TEST(HelperClient, NoHelperListeningIsATransportErrorAtOnceNotATimeOut) {
    vonelo::testing::TempDir dir;
    // A socket file with nobody listening behind it.
    std::string stale = (dir / "stale.sock").string();
    {
        // Binding creates the socket file and closing the descriptor does not remove it.
        // Connecting to such a leftover gives ECONNREFUSED, whereas a path that does not exist
        // gives ENOENT.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        auto address = addressOf(stale);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {(dir / "missing.sock").string(), ENOENT},
        {stale, ECONNREFUSED},
        {(dir / "no-such-dir" / "helper.sock").string(), ENOENT},
    };
    for (const auto& c : cases) {
        Completions done;
        HelperManager manager(c.path);
        // Far longer than the guard: a time-out here could only be a wrong outcome.
        manager.call(30s, protocol::GetVersionRequest{}, done.executor, done.completion());
        ASSERT_TRUE(done.waitFor(1, 5s)) << c.path;
        auto error = errorOf(done.results[0]);
        EXPECT_EQ(error.kind, HelperError::Kind::transport) << c.path;
        // The user sees the system's own message for the connect error, with nothing added around
        // it.
        EXPECT_EQ(error.text(), systemText(c.error)) << c.path;
    }
}

TEST(HelperClient, AConnectionThatBreaksBeforeTheWholeReplyIsATransportError) {
    struct Case {
        std::string name;
        TestServer::Serve serve;
    };
    // The four cases cut the exchange at different points: before any reply byte with the request
    // read or unread, inside the length, and inside the payload. All must look the same to the
    // caller.
    const Case cases[] = {
        {"closes after reading the request", [](int& fd) { readRequest(fd); }},
        {"closes without reading (reset)",
         [](int& fd) {
             // Wait for the request to be queued, then close with it unread.
             pollfd p{fd, POLLIN, 0};
             ::poll(&p, 1, 5000);
         }},
        {"closes after part of the length",
         [](int& fd) {
             readRequest(fd);
             // The explicit size is needed because a string built from the literal alone would
             // stop at its first zero byte and send nothing.
             writeRaw(fd, std::string("\0\0", 2));
         }},
        {"closes in the middle of the reply",
         [](int& fd) {
             readRequest(fd);
             // Dropping the last three bytes leaves a length that promises more than arrives, so
             // the client is still waiting for payload when the stream ends.
             std::string frame =
                 protocol::encodeFrame(protocol::encodeReply(protocol::VersionReply{"1.0.5"}));
             writeRaw(fd, frame.substr(0, frame.size() - 3));
         }},
    };
    for (const auto& c : cases) {
        TestServer server(c.serve);
        Completions done;
        HelperManager manager(server.path());
        manager.call(30s, protocol::GetVersionRequest{}, done.executor, done.completion());
        ASSERT_TRUE(done.waitFor(1, 5s)) << c.name;
        auto error = errorOf(done.results[0]);
        EXPECT_EQ(error.kind, HelperError::Kind::transport) << c.name;
        // The system's own text, as for any transport failure: an early end reads as a reset.
        EXPECT_EQ(error.text(), std::strerror(ECONNRESET)) << c.name;
    }
}

// --- Peers that are not the helper -------------------------------------------------

TEST(HelperClient, AReplyThatIsNotTheProtocolMeansUnavailable) {
    auto frame = [](std::string_view payload) { return protocol::encodeFrame(payload); };
    struct Case {
        std::string name;
        std::string bytes;
    };
    // Here the peer does answer, but with something that cannot be the wanted reply, so the
    // outcome is unavailable and not a transport error. The status reply is well formed and is
    // refused only because a version was asked for. The last two entries skip encodeFrame, so
    // their first bytes land where the client expects a length.
    const Case cases[] = {
        {"not JSON", frame("hello")},
        {"JSON but not an object", frame("[\"1.0.5\"]")},
        {"a reply to another request",
         protocol::encodeFrame(protocol::encodeReply(protocol::StatusReply{true}))},
        {"an empty frame", frame("")},
        {"an HTTP server", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
        {"a length beyond any reply", std::string("\x7f\xff\xff\xff", 4)},
    };
    for (const auto& c : cases) {
        TestServer server([&](int& fd) {
            readRequest(fd);
            writeRaw(fd, c.bytes);
        });
        Completions done;
        HelperManager manager(server.path());
        manager.call(30s, protocol::GetVersionRequest{}, done.executor, done.completion());
        ASSERT_TRUE(done.waitFor(1, 5s)) << c.name;
        EXPECT_EQ(errorOf(done.results[0]), HelperError::unavailable()) << c.name;
    }
}

// A forked child plays the server because it has to give up root, which the test process itself
// must keep. One pipe tells the parent when to connect and the other brings back how many bytes
// the child received.
TEST(HelperClient, AServerNotRunningAsRootIsNotTheHelperAndHearsNothing) {
    vonelo::testing::TempDir dir;
    std::string path = (dir / "helper.sock").string();
    // The parent closes its write ends after the fork. If the child dies early, reads then see the
    // end of the pipe instead of blocking.
    int ready[2], report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Bound as root (only root can reach the temp directory), listening as nobody:
        // the peer credentials a client sees are those taken at listen().
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        auto address = addressOf(path);
        // The child leaves through _exit so that it does not run the exit handlers and buffered
        // output it inherited from the test program. The codes 2 to 5 tell which step failed and
        // show up in the final status check.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(2);
        // The group has to change first: after the user id is given up the process no longer has
        // the right to change its group.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        if (::listen(fd, 1) != 0)
            ::_exit(4);
        (void)!::write(ready[1], "r", 1);
        int connection = ::accept(fd, nullptr, nullptr);
        if (connection < 0)
            ::_exit(5);
        // Count what the client sends until it closes.
        long received = 0;
        char buffer[256];
        ssize_t n;
        // Ends when the client closes its side, so the count covers everything the connection ever
        // carried.
        while ((n = ::read(connection, buffer, sizeof buffer)) > 0)
            received += n;
        (void)!::write(report[1], &received, sizeof received);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    Completions done;
    HelperManager manager(path);
    manager.call(30s, protocol::StartCoreRequest{"/opt/core", "/opt/res", "secret: s3cret"}, done.executor,
                 done.completion());
    // The outcome is stored and asserted further down, because an assertion here would leave the
    // function before the child is reaped and the pipes are closed.
    bool completed = done.waitFor(1, 5s);

    // Stays at -1 if no report arrives within five seconds, which keeps a silent child apart from
    // a genuine count of 0. A silent child is then killed so that waitpid cannot block.
    long received = -1;
    pollfd p{report[0], POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1)
        (void)!::read(report[0], &received, sizeof received);
    if (received < 0)
        ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(report[0]);

    ASSERT_TRUE(completed);
    EXPECT_EQ(errorOf(done.results[0]), HelperError::unavailable());
    // An error result alone would not be enough, since the start request carries a configuration.
    // Zero bytes shows the peer was rejected before any of it was sent.
    EXPECT_EQ(received, 0) << "the request reached a server that is not root";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// --- The connection is gone before the caller hears the outcome ---------------------

TEST(HelperClient, TheConnectionIsClosedWhenTheCompletionRuns) {
    struct Case {
        std::string name;
        std::function<void(int fd)> answer;
        std::chrono::milliseconds timeout;
        HelperError::Kind expected; // meaningful only when the result is an error
        bool succeeds;
    };
    // The three cases cover a good reply, no reply and a payload that is a valid frame but no
    // reply, because each may end the connection by a different path in the client.
    const Case cases[] = {
        {"reply", [](int fd) { writeReply(fd, protocol::StatusReply{false}); }, 5s, {}, true},
        {"time-out", [](int) {}, 100ms, HelperError::Kind::timeout, false},
        {"garbage", [](int fd) { writeRaw(fd, protocol::encodeFrame("{}")); }, 5s,
         HelperError::Kind::unavailable, false},
    };
    for (const auto& c : cases) {
        // The server hands its end over before it answers, so the test holds it by the
        // time any outcome can reach the caller.
        std::promise<int> handedOver;
        // The descriptor passes to the test through the promise, and setting fd to -1 stops the
        // connection wrapper from closing it too. Handing it over after answering could let the
        // completion run before the test has anything to inspect.
        TestServer server([&](int& fd) {
            readRequest(fd);
            handedOver.set_value(fd);
            c.answer(fd);
            fd = -1; // the test closes it
        });
        // Shared because the value is read twice, in the completion hook and again for closing; a
        // plain future can be read only once.
        auto serverSide = handedOver.get_future().share();

        Completions done;
        bool closedAtCompletion = false;
        // The check runs within the completion itself, so a client that closed its connection
        // shortly afterwards would still be caught.
        done.onCompletion = [&] {
            closedAtCompletion = serverSide.wait_for(kHangGuard) == std::future_status::ready &&
                                 clientHasClosed(serverSide.get());
        };
        HelperManager manager(server.path());
        manager.call(c.timeout, protocol::GetCoreStatusRequest{}, done.executor, done.completion());
        ASSERT_TRUE(done.waitFor(1)) << c.name;
        EXPECT_EQ(done.results[0].has_value(), c.succeeds) << c.name;
        if (!c.succeeds && !done.results[0].has_value()) {
            EXPECT_EQ(done.results[0].error().kind, c.expected) << c.name;
        }
        EXPECT_TRUE(closedAtCompletion) << c.name;
        // The zero wait only asks whether the descriptor was ever handed over, so nothing is
        // closed or waited for if the server never got that far.
        if (serverSide.wait_for(0s) == std::future_status::ready)
            ::close(serverSide.get());
    }
}

// --- Races and many calls ----------------------------------------------------------

TEST(HelperClient, AReplyRacingAResetCompletesExactlyOnce) {
    // The server answers without reading the request and closes with it unread,
    // which resets the connection while the reply may still be on its way.
    TestServer server([](int& fd) {
        // Waiting for input without reading it ensures that the request is still queued when the
        // wrapper closes the descriptor.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 5000);
        writeReply(fd, protocol::StatusReply{true});
    });
    constexpr int kCalls = 40;
    Completions done;
    HelperManager manager(server.path());
    for (int i = 0; i < kCalls; ++i)
        manager.call(5s, protocol::GetCoreStatusRequest{}, done.executor, done.completion());
    ASSERT_TRUE(done.waitFor(kCalls));
    done.settle(200ms);
    EXPECT_EQ(done.results.size(), std::size_t(kCalls));
    // Either side of the race may win, so both a full reply and a transport error are accepted.
    // What is fixed is the kind of error and the total of 40 results.
    for (const auto& result : done.results) {
        if (result.has_value())
            EXPECT_EQ(*result, protocol::Reply(protocol::StatusReply{true}));
        else
            EXPECT_EQ(result.error().kind, HelperError::Kind::transport) << result.error().text();
    }
}

TEST(HelperClient, ManyCallsInFlightEachCompleteOnceWithTheirOwnOutcome) {
    // Every request carries its number in the configuration and gets it back as the
    // reply's message; some answer around their time-out, so replies and time-outs race.
    TestServer server([](int& fd) {
        auto request = std::get<protocol::StartCoreRequest>(readRequest(fd));
        int number = std::stoi(request.config);
        // The delay runs from 0 to 90 ms in steps of 15. Call 3 is held for 45 ms, within its 60
        // ms limit; call 5 for 75 ms, beyond it; call 11 for 60 ms, right at the edge. Even calls
        // have ten seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(number % 7 * 15));
        writeReply(fd, protocol::StartReply{request.config});
    });
    constexpr int kCalls = 64;
    LoopExecutor loop;
    // Plain integers are enough because completions run on the loop, which the test runs on its
    // own thread. They are declared before the manager, so they outlive it.
    std::vector<int> completions(kCalls, 0);
    std::vector<std::optional<HelperResult>> outcomes(kCalls);
    int total = 0;
    bool guardFired = false;
    HelperManager manager(server.path());
    for (int i = 0; i < kCalls; ++i) {
        // Calls with an odd number time out after 60 ms; the server takes 0–90 ms.
        auto timeout = i % 2 ? 60ms : 10000ms;
        manager.call(timeout, protocol::StartCoreRequest{"/opt/core", "/opt/res", std::to_string(i)}, loop,
                     [&, i](HelperResult result) {
                         ++completions[i];
                         outcomes[i] = std::move(result);
                         // The loop keeps running for 300 ms after the last expected completion
                         // instead of quitting at once, so a duplicate would raise a counter to 2
                         // and be noticed.
                         if (++total == kCalls)
                             loop.postAfter(300ms, [&] { loop.quit(); }); // room for stray second completions
                     });
    }
    // Ends the loop even if a completion is lost; otherwise run() would never return.
    loop.postAfter(kHangGuard, [&] {
        guardFired = true;
        loop.quit();
    });
    loop.run();

    ASSERT_FALSE(guardFired) << total << " of " << kCalls << " completed";
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(completions[i], 1) << "call " << i;
        ASSERT_TRUE(outcomes[i]);
        const auto& outcome = *outcomes[i];
        if (outcome.has_value()) {
            // The number echoed by the server must match the call's own index, which would expose
            // a reply delivered to the wrong caller.
            EXPECT_EQ(*outcome, protocol::Reply(protocol::StartReply{std::to_string(i)})) << "call " << i;
        } else {
            EXPECT_EQ(outcome.error(), HelperError::timeout()) << "call " << i;
            EXPECT_EQ(i % 2, 1) << "only the short time-outs may expire";
        }
    }
}

// --- The workers -------------------------------------------------------------------

// A server that holds every start until released and answers everything else at once.
struct HoldingServer {
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    bool released = false;
    TestServer server{[this](int& fd) {
        auto request = readRequest(fd);
        if (std::holds_alternative<protocol::StartCoreRequest>(request)) {
            // The request has been read completely when held goes up, so waitHeld(n) proves that n
            // calls are waiting for a reply and not merely connecting.
            std::unique_lock lock(mutex);
            ++held;
            changed.notify_all();
            // The wait is bounded, so a test that stops before releasing still ends once the guard
            // runs out.
            changed.wait_for(lock, kHangGuard, [&] { return released; });
            lock.unlock();
            writeReply(fd, protocol::StartReply{});
        } else {
            writeReply(fd, protocol::StatusReply{true});
        }
    }};

    bool waitHeld(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kHangGuard, [&] { return held >= count; });
    }
    // The flag is never reset, so starts arriving after the release are answered straight away.
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    // The body runs before the members are destroyed, so held connection threads are let go before
    // the server's destructor joins them. The server is the last member and therefore goes first,
    // while the mutex and condition variable its threads use still exist.
    ~HoldingServer() { release(); }
};

const protocol::Request kStart = protocol::StartCoreRequest{"/opt/core", "/opt/res", "mode: rule"};

TEST(HelperWorkers, AStatusPollDoesNotWaitBehindAStart) {
    HoldingServer helper;
    Completions start, status;
    HelperManager manager(helper.server.path());
    manager.call(30s, kStart, start.executor, start.completion());
    ASSERT_TRUE(helper.waitHeld(1));
    // The start is not released until this reply is in, so the reply can only have come through a
    // second worker, as the final count of 2 confirms.
    manager.call(3s, protocol::GetCoreStatusRequest{}, status.executor, status.completion());
    ASSERT_TRUE(status.waitFor(1));
    ASSERT_TRUE(status.results[0].has_value()) << status.results[0].error().text();
    EXPECT_EQ(*status.results[0], protocol::Reply(protocol::StatusReply{true}));
    EXPECT_TRUE(start.results.empty());

    helper.release();
    ASSERT_TRUE(start.waitFor(1));
    EXPECT_EQ(*start.results[0], protocol::Reply(protocol::StartReply{}));
    EXPECT_EQ(manager.workerCount(), 2u);
}

TEST(HelperWorkers, CallsOneAfterAnotherDoNotMakeAThreadEach) {
    HoldingServer helper;
    HelperManager manager(helper.server.path());
    // Workers are made on demand; constructing a manager starts none.
    EXPECT_EQ(manager.workerCount(), 0u);
    for (int i = 0; i < 5; ++i) {
        Completions done;
        manager.call(5s, protocol::GetCoreStatusRequest{}, done.executor, done.completion());
        ASSERT_TRUE(done.waitFor(1));
        // The worker goes back to waiting right after it posts; the next call may come first.
        EXPECT_LE(manager.workerCount(), 2u);
    }
    EXPECT_LE(manager.workerCount(), 2u);
}

TEST(HelperWorkers, ACallersThreadManagerMakesNoThreadAndStillTellsThroughTheExecutor) {
    TestServer server([](int& fd) {
        if (std::holds_alternative<protocol::GetVersionRequest>(readRequest(fd)))
            writeReply(fd, protocol::VersionReply{"1.0.5"});
    });
    // In this mode the exchange with the server takes place inside call() itself, so unlike the
    // worker tests no polling is needed before looking at the executor's queue.
    HelperManager manager(server.path(), {}, HelperManager::Calls::onCallersThread);
    Completions done;
    manager.call(5s, protocol::GetVersionRequest{}, done.executor, done.completion());
    // The answer is in when the call returns, but its completion waits for the executor.
    EXPECT_TRUE(done.results.empty());
    EXPECT_EQ(done.executor.pending(), 1u);
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(*done.results[0], protocol::Reply(protocol::VersionReply{"1.0.5"}));
    EXPECT_EQ(manager.workerCount(), 0u);

    // Failures come the same way.
    HelperManager absent("/nonexistent/helper.sock", {}, HelperManager::Calls::onCallersThread);
    Completions refused;
    absent.call(5s, protocol::GetVersionRequest{}, refused.executor, refused.completion());
    ASSERT_TRUE(refused.waitFor(1));
    ASSERT_FALSE(refused.results[0].has_value());
    EXPECT_EQ(refused.results[0].error().kind, HelperError::Kind::transport);
}

TEST(HelperWorkers, WhenAllWorkersAreBusyAWaitingCallStillTimesOutOnItsExecutor) {
    HoldingServer helper;
    Completions held, waiting;
    HelperManager manager(helper.server.path());
    for (std::size_t i = 0; i < HelperManager::kMaxWorkers; ++i)
        manager.call(30s, kStart, held.executor, held.completion());
    // Waits until every worker is known to be stuck in a start. Without this the calls below might
    // still find a free worker and be answered.
    ASSERT_TRUE(helper.waitHeld(int(HelperManager::kMaxWorkers)));
    EXPECT_EQ(manager.workerCount(), HelperManager::kMaxWorkers);

    // No worker is free: these two wait, and their time-outs come from the executor's clock.
    manager.call(100ms, protocol::GetCoreStatusRequest{}, waiting.executor, waiting.completion());
    manager.call(200ms, protocol::GetVersionRequest{}, waiting.executor, waiting.completion());
    // This executor's clock moves only when told to. The first step reaches 100 ms and expires
    // just the first call; the second reaches 200 ms and expires the other, so order and count are
    // exact without real waiting.
    waiting.executor.advance(100ms);
    ASSERT_EQ(waiting.results.size(), 1u);
    EXPECT_EQ(errorOf(waiting.results[0]), HelperError::timeout());
    waiting.executor.advance(100ms);
    ASSERT_EQ(waiting.results.size(), 2u);
    EXPECT_EQ(errorOf(waiting.results[1]), HelperError::timeout());
    // Calls beyond the limit queue up and do not raise the number of workers, neither while they
    // wait nor after the release.
    EXPECT_EQ(manager.workerCount(), HelperManager::kMaxWorkers);

    helper.release();
    ASSERT_TRUE(held.waitFor(HelperManager::kMaxWorkers));
    for (const auto& result : held.results)
        EXPECT_EQ(result, HelperResult(protocol::StartReply{}));
    EXPECT_EQ(manager.workerCount(), HelperManager::kMaxWorkers);
}

TEST(HelperWorkers, AManagerThatGoesAwayFinishesWhatItTookAndJoinsItsWorkers) {
    HoldingServer helper;
    Completions done;
    // The optional lets the test destroy the manager at a chosen point, while done and helper,
    // which the unfinished call still needs, live on.
    std::optional<HelperManager> manager(std::in_place, helper.server.path());
    manager->call(30s, kStart, done.executor, done.completion());
    ASSERT_TRUE(helper.waitHeld(1));
    const pid_t destroyingThread = ::gettid();
    std::atomic<bool> releasedWhileWaiting = false;
    // The destructor blocks this thread, so another one has to open the gate. It releases the
    // helper even if the sleep was never observed, so a failing run still comes to an end.
    std::thread releaser([&] {
        // The release comes once the destructor waits: it is what the destructor waits for.
        releasedWhileWaiting =
            vonelo::testing::eventually([&] { return vonelo::testing::isAsleep(destroyingThread); });
        helper.release();
    });
    manager.reset();
    releaser.join();
    EXPECT_TRUE(releasedWhileWaiting) << "the destructor did not wait for the call it took";
    // The manager is already gone here, yet the completion it posted is waiting in the executor
    // and still delivers the real reply, exactly once.
    EXPECT_EQ(done.executor.runUntilIdle(), 1u);
    ASSERT_EQ(done.results.size(), 1u);
    EXPECT_EQ(done.results[0], HelperResult(protocol::StartReply{}));
}

} // namespace
