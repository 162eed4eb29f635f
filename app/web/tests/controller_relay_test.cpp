/*
 * Proves on real loopback sockets that a relayed request, and the controller secret it carries,
 * leaves only after the connection's far end has been checked, and that answers are cut and judged
 * by their HTTP framing. The socket tests put a listener behind the relay, either a forked child
 * under another uid or the test process itself, and pass relay::open an access check and a
 * callback that names the peer's owner. ConnectedManager supplies that check from a manager driven
 * by hand to the connected state. Threads and socket pairs pace the streaming test, so joins and
 * closes have to come in order. The text tests at the end need no socket and feed strings straight
 * to the request writer, the head parser and the body decoder.
 */
#include "vonelo/app/controller_relay.hpp"

#include "fake_helper.hpp"
#include "vonelo/app/core_manager.hpp"
#include "vonelo/platform/net.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vonelo::app {
namespace {

using ::testing::HasSubstr;
using vonelo::testing::FakeHelper;

// Serves as both uid and gid of the forked listener. What matters is that it differs from 0, the
// owner the manager is told of while it connects.
constexpr std::uint32_t nobody = 65534;
// Both secret callbacks of the managers below return this, so a request that got through can be
// searched for it.
const std::string kSecret(64, 'e');

// A listening socket on 127.0.0.1, on a port the kernel picks; -1 on failure.
int listenOnLoopback(std::uint16_t& port) {
    // Every failure takes the one exit below, so a caller has only -1 to test and no descriptor is
    // left open.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves sin_port at 0, which asks the kernel for a free port, so tests do
    // not clash over a fixed one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The order matters: fd is tested before bind uses it, and getsockname runs last because it
    // overwrites address with the port the kernel chose.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd >= 0)
            ::close(fd);
        // port is left as it was, so the callers check the descriptor and not the port.
        return -1;
    }
    // The kernel hands the port back in network byte order. Callers get it in host order and must
    // convert it again for a connect of their own.
    port = ntohs(address.sin_port);
    return fd;
}

// Another local user's listener: a child running as nobody listens on a loopback port and, once told
// to stop, takes every connection that came and counts them and the bytes they carried.
class ForeignListener {
  public:
    // Returns once the child has reported its port, so the listener is already up when a test
    // connects. If a pipe, the fork or the child's setup fails, port() stays 0, which the test
    // asserts against.
    ForeignListener() {
        // report carries the port and later the counts from child to parent. Nothing is ever
        // written to hold: closing its write end is the signal to stop.
        int report[2], hold[2];
        if (::pipe(report) != 0 || ::pipe(hold) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            std::uint16_t port = 0;
            // The group has to change first, because once the uid is no longer root the process
            // may not change its gid. The socket is opened after both, so the kernel records it as
            // nobody's.
            if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0)
                ::_exit(3);
            const int listener = listenOnLoopback(port);
            if (listener < 0)
                ::_exit(4);
            (void)!::write(report[1], &port, sizeof port);
            // End of file arrives only when no write end of hold is left open, which is why the
            // child closed its own copy above.
            char byte;
            (void)!::read(hold[0], &byte, 1); // until the parent closes its end
            // Only what is queued by now is taken: the first accept that would wait ends the count.
            ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
            // Sent to the parent as raw bytes, so the order and type must match the array that
            // finish() reads into.
            std::uint64_t counts[2] = {0, 0}; // connections, bytes
            for (;;) {
                // The kernel completes connections while the child is still blocked, up to the
                // backlog of 8. The three requests of a case therefore wait here even though the
                // relay has long closed them.
                const int connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                if (connection < 0)
                    break;
                ++counts[0];
                char buffer[4096];
                ssize_t got;
                // Bytes sent before the peer closed are still readable. The loop ends on 0 for a
                // closed peer or on -1 when nothing is waiting, so a connection left open cannot
                // hang the child.
                while ((got = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                    counts[1] += static_cast<std::uint64_t>(got);
                ::close(connection);
            }
            (void)!::write(report[1], counts, sizeof counts);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        report_ = report[0];
        // A child that exits early also wakes the poll, because the parent has closed its own
        // write end. The read then gives 0 bytes instead of 2 and port_ is set to 0.
        pollfd p{report_, POLLIN, 0};
        if (child_ > 0 && ::poll(&p, 1, 10000) == 1 && ::read(report_, &port_, sizeof port_) != sizeof port_)
            port_ = 0;
    }
    // A test may have called finish() already. The -1 marks make this second call skip the closes
    // and the wait.
    ~ForeignListener() { (void)finish(); }

    std::uint16_t port() const { return port_; }

    // Stops the child; what it was sent: {connections, bytes}.
    std::pair<std::uint64_t, std::uint64_t> finish() {
        // Starts at all ones so that a report that never came cannot pass for "no bytes sent". A
        // repeated call returns these values too.
        std::uint64_t counts[2] = {~0ull, ~0ull};
        // hold_ has to be closed before the waitpid below, since the child stays in its read until
        // then and the wait would not end.
        if (hold_ >= 0) {
            ::close(hold_);
            hold_ = -1;
            pollfd p{report_, POLLIN, 0};
            if (::poll(&p, 1, 10000) == 1)
                (void)!::read(report_, counts, sizeof counts);
            ::close(report_);
        }
        // Reaps the child so that no zombie is left behind. Its exit status is not looked at: a
        // failed setup shows as port 0 instead.
        if (child_ > 0) {
            int status;
            ::waitpid(child_, &status, 0);
            child_ = -1;
        }
        return {counts[0], counts[1]};
    }

  private:
    pid_t child_ = -1;
    int hold_ = -1;
    int report_ = -1;
    std::uint16_t port_ = 0;
};

// The core manager as the app has it, connected to a core that root runs; who listens on the port is
// read from the kernel's tables for `port` (the manager asks about its own fixed port).
struct ConnectedManager {
    // The core came up behind root's listener; what listens on the port is then left to `staleOwner`
    // and the tables.
    explicit ConnectedManager(std::uint16_t listenedPort) : port(listenedPort) {
        // The outer optional says whether to override the tables and the inner one is the owner
        // reported. Here the manager is told uid 0, so it connects even when the real listener is
        // another user's.
        staleOwner = std::optional<std::uint32_t>(0);
        // The manager has to run first so that its status request is pending when the helper
        // completes it. The second run lets it act on the answer.
        main.runUntilIdle();
        helper.complete<protocol::GetCoreStatusRequest>(testing::running(true));
        main.runUntilIdle();
        staleOwner.reset();
    }

    // The returned function points back to this object, so it must not outlive it. It is asked
    // during relay::open, so a staleOwner set after construction still takes effect.
    relay::AccessCheck check() {
        return [this](std::optional<std::uint32_t> peer) { return manager.controllerAccess(peer); };
    }

    std::uint16_t port;
    // When set, what the manager is told listens on the port instead of what the tables say: a core that
    // was root's when the port was looked at, just before another user's listener took it.
    std::optional<std::optional<std::uint32_t>> staleOwner;
    // Members are built in the order they are declared, so the executor and the helper must stay
    // above the manager that is constructed from them.
    ManualExecutor main;
    FakeHelper helper;
    // The owner callback ignores the port it is given and looks up the test's own, because the
    // listener sits on whatever port the kernel picked.
    voneMger manager{
        main,
        helper,
        [] { return std::optional<std::string>("proxies: []\n"); },
        [] { return CoreLocation{"/opt/vonelo/mihomo", "/opt/vonelo/share"}; },
        [] { return std::expected<std::string, std::string>(kSecret); },
        [this](std::uint16_t) { return staleOwner ? *staleOwner : platform::net::listenerOwner(port); },
        [] { return std::expected<std::string, std::string>(kSecret); }};
};

// The fields are method, target, body and user agent. An empty body on a GET adds no
// Content-Length.
relay::Request versionRequest() {
    return {"GET", "/version", "", "Vone 1.0.0 MacOS"};
}

// Asks about the connected socket itself, not about the port, so a listener that changed hands
// after the manager's look is still noticed.
const relay::PeerOwner kPeerOwner = [](int fd) { return platform::net::connectionPeerOwner(fd); };

// Each case makes a fresh listener and manager and sends three requests through relay::open. The
// proof is taken from the listener's side, by counting what reached it.
TEST(ControllerRelay, AnotherUsersListenerOnThePortIsSentNothingAndTheRequestFails) {
    ASSERT_EQ(::geteuid(), 0u) << "listening as another user needs root";
    struct Case {
        const char* name;
        // What the manager's look at the port's listener finds; nothing: the kernel's tables.
        std::optional<std::optional<std::uint32_t>> staleOwner;
    };
    // In the first case the tables already show uid 65534 on the port. In the second the port
    // lookup answers 0, so only the owner of the connection's peer can bring the refusal.
    for (const auto& c : {Case{"the port's listener is seen to be another user's", std::nullopt},
                          Case{"the port was root's a moment ago", std::optional<std::uint32_t>(0)}}) {
        SCOPED_TRACE(c.name);
        ForeignListener thief;
        ASSERT_NE(thief.port(), 0);
        ConnectedManager app(thief.port());
        ASSERT_EQ(app.manager.status(), CoreStatus::connected);
        // Must come after the constructor, which uses staleOwner for its own start and then clears
        // it.
        app.staleOwner = c.staleOwner;

        // One request without a body, one with a body and one without a user agent, so none of
        // these shapes gets anything out early.
        for (const auto& request :
             {versionRequest(), relay::Request{"PATCH", "/configs", R"({"mode":"global"})", ""},
              relay::Request{"GET", "/traffic", "", ""}}) {
            const auto opened = relay::open(thief.port(), request, app.check(), kPeerOwner);
            ASSERT_FALSE(opened.has_value()) << request.target;
            EXPECT_EQ(opened.error(), relay::Failure::refused);
        }
        // The child counts only once it is told to stop, so this has to follow all three requests.
        const auto [connections, bytes] = thief.finish();
        // Three connections with zero bytes show that the relay connects first, asks who is there
        // and then closes without writing. A count of 0 would mean the peer was never looked at.
        EXPECT_EQ(connections, 3u) << "each request's connection reached the listener and was looked at";
        EXPECT_EQ(bytes, 0u) << "the listener was sent something";
    }

    // The count is real: what a client does send is counted.
    ForeignListener listener;
    std::uint16_t port = listener.port();
    int direct = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::connect(direct, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    // The five bytes are queued before the close and the close comes before finish(), so the child
    // finds one connection holding 5 bytes and reports {1, 5}.
    ASSERT_EQ(::send(direct, "hello", 5, MSG_NOSIGNAL), 5);
    ::close(direct);
    EXPECT_EQ(listener.finish(), (std::pair<std::uint64_t, std::uint64_t>{1, 5}));
}

// Root's listener stands for the core: it records the request and answers as the core streams, one
// chunk at a time, the next only once the test has seen the previous one come out of the relay.
TEST(ControllerRelay, TheCoresListenerGetsTheSecretAndItsStreamComesBackPieceByPiece) {
    // The listener belongs to the test process, so the manager's check passes only when the tests
    // run as root.
    std::uint16_t port = 0;
    const int listener = listenOnLoopback(port);
    ASSERT_GE(listener, 0);
    ConnectedManager app(port);
    ASSERT_EQ(app.manager.status(), CoreStatus::connected);

    // The core thread reads from turns[1] after each chunk and the test writes one byte to
    // turns[0] once that chunk has arrived. A relay that held data back until the end would stall
    // here.
    int turns[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, turns), 0);
    std::string received;
    std::thread core([&] {
        const int connection = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        // A request may arrive in several pieces, so seeing the end of the head is not enough: the
        // loop also waits for the JSON body at the tail. An error or a close ends it early.
        while (received.find("\r\n\r\n") == std::string::npos || !received.ends_with(R"({"mode":"rule"})")) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        (void)!::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
        for (const std::string line : {R"({"up":1,"down":2})", R"({"up":3,"down":4})"}) {
            std::ostringstream chunk;
            // The size is in hex and counts the added newline: {"up":1,"down":2} is 17 characters,
            // so 18 is sent as "12". The CRLF after the newline closes the chunk and is not
            // counted.
            chunk << std::hex << line.size() + 1 << "\r\n" << line << "\n\r\n";
            (void)!::send(connection, chunk.str().data(), chunk.str().size(), MSG_NOSIGNAL);
            char go;
            (void)!::read(turns[1], &go, 1);
        }
        (void)!::send(connection, "0\r\n\r\n", 5, MSG_NOSIGNAL);
        ::close(connection);
    });

    // The query and the escaped %2F are there to show that the target reaches the core exactly as
    // given, neither decoded nor normalised.
    const relay::Request request{"PATCH", "/traffic?x=%2F", R"({"mode":"rule"})", "Vone 1.0.0 MacOS"};
    const auto opened = relay::open(port, request, app.check(), kPeerOwner);
    ASSERT_TRUE(opened.has_value());
    // readHead fills this and relayBody takes it: body bytes that came in together with the head
    // would otherwise be lost.
    std::string rest;
    const auto head = relay::readHead(*opened, rest);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
    // The core wrote "Content-Type", so finding it by a lower-case name shows that the lookup
    // ignores case.
    EXPECT_EQ(head->header("content-type"), "application/json");

    // Stands for the page's connection: the relay writes the body to page[1] and the test reads it
    // from page[0].
    int page[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, page), 0);
    // relayBody keeps running until the body ends, so it needs its own thread while the test
    // reads. Closing page[1] afterwards gives the reader its end of file.
    std::thread pump([&] {
        relay::relayBody(*opened, *head, rest, page[1]);
        ::close(page[1]);
    });
    std::string body;
    for (const std::string expected : {"{\"up\":1,\"down\":2}\n", "{\"up\":3,\"down\":4}\n"}) {
        std::string piece;
        char buffer[256];
        // A stream socket may split a chunk, so pieces are gathered up to the expected length.
        // Anything extra, such as chunk framing that leaked through, fails the comparison.
        while (piece.size() < expected.size()) {
            const ssize_t got = ::recv(page[0], buffer, sizeof buffer, 0);
            ASSERT_GT(got, 0);
            piece.append(buffer, static_cast<std::size_t>(got));
        }
        EXPECT_EQ(piece, expected);
        body += piece;
        (void)!::write(turns[0], "g", 1);
    }
    char after;
    // A result of 0 is end of file; a 1 would mean that something followed the last chunk.
    EXPECT_EQ(::recv(page[0], &after, 1, 0), 0) << "the body ends with the last chunk";
    // Both threads must finish before their descriptors are closed, and received may be read only
    // after the core thread, which writes it, has been joined.
    pump.join();
    core.join();
    ::close(*opened);
    ::close(page[0]);
    ::close(turns[0]);
    ::close(turns[1]);
    ::close(listener);

    EXPECT_THAT(received, HasSubstr("PATCH /traffic?x=%2F HTTP/1.1\r\n"));
    EXPECT_THAT(received, HasSubstr("\r\nAuthorization: Bearer " + kSecret + "\r\n"));
    EXPECT_THAT(received, HasSubstr("\r\nUser-Agent: Vone 1.0.0 MacOS\r\n"));
    // {"mode":"rule"} is 15 bytes long, and the blank line before it ends the head.
    EXPECT_THAT(
        received,
        HasSubstr("\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"mode\":\"rule\"}"));
}

// The helper reports a core that is not running, so the manager never reaches connected and grants
// no access, whoever owns the listener.
TEST(ControllerRelay, NothingIsSentWhileTheManagerIsNotConnected) {
    std::uint16_t port = 0;
    const int listener = listenOnLoopback(port);
    ASSERT_GE(listener, 0);
    ManualExecutor main;
    FakeHelper helper;
    voneMger manager{main,
                     helper,
                     [] { return std::optional<std::string>(); },
                     [] { return CoreLocation{}; },
                     [] { return std::expected<std::string, std::string>(kSecret); },
                     [port](std::uint16_t) { return platform::net::listenerOwner(port); },
                     [] { return std::expected<std::string, std::string>(kSecret); }};
    main.runUntilIdle();
    helper.complete<protocol::GetCoreStatusRequest>(testing::running(false));
    main.runUntilIdle();
    const auto opened = relay::open(
        port, versionRequest(),
        [&](std::optional<std::uint32_t> peer) { return manager.controllerAccess(peer); }, kPeerOwner);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), relay::Failure::refused);
    // relay::open has already connected and given up, so its connection waits in the backlog.
    // SOCK_NONBLOCK applies to the accepted socket, not to this accept.
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    ASSERT_GE(connection, 0);
    char byte;
    // 0 means the peer closed without sending. A result of 1 would be a leaked byte, and -1 a
    // connection still open.
    EXPECT_EQ(::recv(connection, &byte, 1, MSG_DONTWAIT), 0) << "closed without a byte";
    ::close(connection);
    ::close(listener);
}

// A whole answer for a client that waits: only a body its framing says is complete counts, so a core
// that went away mid-answer is a failure, not a short list.
TEST(ControllerRelay, AWholeAnswerIsOnlyOneTheFramingSaysIsComplete) {
    struct Case {
        const char* name;
        std::string sent; // then the server closes
        // Empty means that the call must fail with Failure::broken.
        std::optional<std::string> body;
        // The limit on the body's size, 1 MiB unless a case sets it. "past the cap" allows 9 bytes
        // against a complete body of 10, so only the limit can fail it.
        std::size_t cap = 1 << 20;
    };
    const std::vector<Case> cases = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc"},
        {"length", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", "no"},
        {"until the close", "HTTP/1.1 200 OK\r\n\r\nall of it", "all of it"},
        {"chunked, cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", std::nullopt},
        {"length, cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", std::nullopt},
        {"past the cap", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", std::nullopt, 9},
        {"no head", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = 0;
        const int listener = listenOnLoopback(port);
        ASSERT_GE(listener, 0);
        std::string request;
        std::thread server([&] {
            const int connection = ::accept(listener, nullptr, nullptr);
            char buffer[4096];
            // The answer goes out only after the request was read. Closing with unread input could
            // reset the connection and lose the answer.
            const auto got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got > 0)
                request.assign(buffer, static_cast<std::size_t>(got));
            (void)!::send(connection, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
            ::close(connection);
        });
        relay::Request r{"GET", "/version", "", "test"};
        // Access is granted and the peer is reported as root without looking, so the outcome rests
        // on the framing alone.
        auto answer = relay::call(
            port, r, [](std::optional<std::uint32_t>) { return ControllerAccess{"127.0.0.1:1", kSecret}; },
            [](int) { return std::optional<std::uint32_t>(0); }, std::chrono::seconds(5), c.cap);
        // The server thread writes request, so it has to be joined before request is checked.
        server.join();
        ::close(listener);
        EXPECT_THAT(request, HasSubstr("GET /version HTTP/1.1\r\n"));
        // Stops the test on a mismatch, so c.body is dereferenced below only when it holds a
        // value.
        ASSERT_EQ(answer.has_value(), c.body.has_value());
        if (answer)
            EXPECT_EQ(answer->body, *c.body);
        else
            EXPECT_EQ(answer.error(), relay::Failure::broken);
    }
}

// The accepted texts are compared whole, so header order and spelling are fixed here as well. An
// empty result means the request is not turned into text at all.
TEST(ControllerRelayText, OnlyThePagesMethodsAndOriginFormTargetsAreSent) {
    const ControllerAccess access{"127.0.0.1:19690", "s3cret"};
    struct Case {
        relay::Request request;
        std::optional<std::string> text;
    };
    // An empty user agent drops its header. A PUT without a body still states Content-Length: 0,
    // while GET and DELETE state none. Methods are case-sensitive and a target must begin with a
    // slash; a space or a line break in it would end the target early or add a header of its own.
    const std::vector<Case> cases = {
        {{"GET", "/version", "", "UA"},
         "GET /version HTTP/1.1\r\nHost: 127.0.0.1:19690\r\nAuthorization: Bearer s3cret\r\nUser-Agent: "
         "UA\r\nConnection: close\r\n\r\n"},
        {{"DELETE", "/connections/ab-1", "", ""},
         "DELETE /connections/ab-1 HTTP/1.1\r\nHost: 127.0.0.1:19690\r\nAuthorization: Bearer "
         "s3cret\r\nConnection: close\r\n\r\n"},
        {{"PUT", "/providers/proxies/a%20b", "", ""},
         "PUT /providers/proxies/a%20b HTTP/1.1\r\nHost: 127.0.0.1:19690\r\nAuthorization: Bearer "
         "s3cret\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {{"PUT", "/proxies/g", R"({"name":"n"})", ""},
         "PUT /proxies/g HTTP/1.1\r\nHost: 127.0.0.1:19690\r\nAuthorization: Bearer s3cret\r\nConnection: "
         "close\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"name\":\"n\"}"},
        {{"CONNECT", "/version", "", ""}, std::nullopt},
        {{"get", "/version", "", ""}, std::nullopt},
        {{"GET", "version", "", ""}, std::nullopt},
        {{"GET", "http://elsewhere/x", "", ""}, std::nullopt},
        {{"GET", "/a b", "", ""}, std::nullopt},
        {{"GET", "/a\r\nX-Injected: 1", "", ""}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relay::requestText(c.request, access), c.text)
            << c.request.method << " " << c.request.target;
}

// Each answer is decoded three times, cut into different piece sizes, and must give the same
// result each time.
TEST(ControllerRelayText, AnswersAreReadByTheirOwnFramingWhateverPiecesTheyComeIn) {
    struct Case {
        const char* name;
        std::string answer;
        int status;
        std::string body;
        bool ended; // by its own framing, not by the connection's end
        bool broken = false;
    };
    // A chunk extension such as ";x=y" is skipped, "Chunked" matches in any case, and a 204 ends
    // at once with no body. With Content-Length: 5, "hello and more" yields only "hello". In
    // "chunk overrun" the size is 1, so "a" is delivered and the "b" found where the line end
    // belongs breaks it.
    const std::vector<Case> cases = {
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n", 200,
         "abcdef", true},
        {"chunked with a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\nz\r\n0\r\nX: 1\r\n\r\n", 200, "z", true},
        {"length", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello and more", 404, "hello", true},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true},
        {"until the end",
         "HTTP/1.0 401 Unauthorized\r\nContent-Type: application/json\r\n\r\n{\"message\":\"x\"}", 401,
         "{\"message\":\"x\"}", false},
        {"broken chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", 200, "",
         false, true},
        {"chunk overrun", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", 200, "a", false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Single bytes split every CRLF and size line, threes cut at shifting places, and the full
        // size brings head and body in one push.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, c.answer.size()}) {
            std::string received, body;
            std::optional<relay::Head> head;
            std::optional<relay::BodyDecoder> decoder;
            for (std::size_t at = 0; at < c.answer.size(); at += piece) {
                const auto bytes = std::string_view(c.answer).substr(at, piece);
                // Once the head is parsed, later pieces go straight to the decoder; adding them to
                // received as well would push them twice.
                if (decoder) {
                    decoder->push(bytes, body);
                    continue;
                }
                received += bytes;
                // Empty until the whole head has arrived. The length includes the closing blank
                // line, so whatever follows it is already body and is pushed at once.
                if (auto length = relay::headLength(received)) {
                    head = relay::parseHead(received.substr(0, *length));
                    ASSERT_TRUE(head);
                    decoder.emplace(*head);
                    decoder->push(std::string_view(received).substr(*length), body);
                }
            }
            ASSERT_TRUE(head);
            EXPECT_EQ(head->status, c.status);
            EXPECT_EQ(body, c.body) << piece;
            // With neither a length nor chunks, only the end of the connection ends the body, so
            // done() stays false there without being a failure.
            EXPECT_EQ(decoder->done(), c.ended) << piece;
            EXPECT_EQ(decoder->failed(), c.broken) << piece;
        }
    }
    // In turn: an unsupported version, a two-digit status, a different protocol, a header line
    // without a colon, and a length that is not a number.
    for (const char* bad :
         {"HTTP/2 200 OK\r\n\r\n", "HTTP/1.1 20 OK\r\n\r\n", "SSH-2.0-x\r\n\r\n",
          "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"})
        EXPECT_EQ(relay::parseHead(bad), std::nullopt) << bad;
}

} // namespace
} // namespace vonelo::app
