// A status request through the real helper against a bare echo over a Unix socket.
//
// Both sides do the same client work in this process: connect, write one request
// frame, read one frame back, close. The echo server answers from a single thread
// with the request itself; the helper checks the writer's credentials and signature
// (cached after the first request), serves the connection on its own thread, decodes
// the request, asks the core runner's queue for the status and encodes the reply.
// This program is signed as the app, so the helper admits it.

#include "helper_daemon.hpp"

#include "vonelo/protocol/transport.hpp"

#include "temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <variant>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
namespace p = vonelo::protocol;

namespace {

// Answers every connection with the frame it received, one connection at a time.
class EchoServer {
  public:
    explicit EchoServer(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 64) != 0) {
            std::perror("echo server");
            return;
        }
        thread_ = std::thread([this] {
            for (;;) {
                int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    return;
                if (auto frame = p::receiveFrame(client))
                    (void)p::sendFrame(client, *frame);
                ::close(client);
            }
        });
    }
    ~EchoServer() {
        ::shutdown(fd_, SHUT_RDWR); // wakes accept()
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }
    bool ok() const { return thread_.joinable(); }

  private:
    int fd_ = -1;
    std::thread thread_;
};

bool helperStatus(const std::string& socket) {
    auto reply = p::call(socket, p::GetCoreStatusRequest{});
    return reply && std::holds_alternative<p::StatusReply>(*reply);
}

bool echo(const std::string& socket, const std::string& request) {
    auto connected = p::connectTo(socket);
    if (!connected || !p::sendFrame(connected->fd(), request))
        return false;
    auto answer = p::receiveFrame(connected->fd());
    return answer && *answer == request;
}

// Seconds per call: the best mean over several batches.
template <typename F>
double perCall(int batches, int calls, F&& f, bool& ok) {
    double best = 1e300;
    for (int b = 0; b < batches; ++b) {
        auto start = Clock::now();
        for (int i = 0; i < calls; ++i)
            ok = f() && ok;
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / calls);
    }
    return best;
}

} // namespace

int main() {
    vonelo::testing::TempDir dir("vonelo-bench");
    vonelo::bench::HelperDaemon helper(VONELO_HELPER_PATH, dir.path());
    if (!helper.waitReady(std::chrono::seconds(20))) {
        std::fprintf(stderr, "bench_helper_roundtrip: the helper did not come up\n%s\n",
                     vonelo::testing::readFile(dir / "helper.log").c_str());
        return 1;
    }
    EchoServer server((dir / "echo.sock").string());
    if (!server.ok())
        return 1;
    const std::string echoSocket = (dir / "echo.sock").string();
    const std::string request = p::encodeRequest(p::GetCoreStatusRequest{});

    // The first request pays for checking this program's signature.
    bool ok = true;
    auto firstStart = Clock::now();
    ok = helperStatus(helper.socket()) && ok;
    double first = std::chrono::duration<double>(Clock::now() - firstStart).count();

    const int batches = 5, calls = 2000;
    double helperSeconds = 0, echoSeconds = 0;
    for (int round = 0; round < 2; ++round) { // the first round warms both up
        helperSeconds = perCall(batches, calls, [&] { return helperStatus(helper.socket()); }, ok);
        echoSeconds = perCall(batches, calls, [&] { return echo(echoSocket, request); }, ok);
    }

    auto stopped = helper.stop(std::chrono::seconds(20));
    if (!ok || stopped != 0) {
        std::fprintf(stderr, "bench_helper_roundtrip: a request failed or the helper did not exit 0\n%s\n",
                     vonelo::testing::readFile(dir / "helper.log").c_str());
        return 1;
    }
    double ratio = helperSeconds / echoSeconds;
    // The helper inherits this program's environment (an old kernel played by a preloaded shim, for one):
    // the mode it says it admits callers in labels the figures.
    const std::string log = vonelo::testing::readFile(dir / "helper.log");
    if (auto at = log.find("VoneloHelper admission:"); at != std::string::npos)
        std::printf("[%s]\n", log.substr(at, log.find('\n', at) - at).c_str());
    std::printf("helper status round trip: %.1f us per request (first, with the signature check: %.1f ms)\n",
                helperSeconds * 1e6, first * 1e3);
    std::printf("bare Unix-socket echo round trip: %.1f us per request\n", echoSeconds * 1e6);
    std::printf("helper/echo ratio: %.2fx (goal <= 3x: %s)\n", ratio, ratio <= 3.0 ? "met" : "NOT met");
    return 0;
}
