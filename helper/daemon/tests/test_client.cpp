// A client of the helper for tests, signed by the build as the app.
//
//   vonelo-test-client (--socket PATH | --fd N) OP [ARGS]
//   vonelo-test-client --connect-then-exec PROGRAM --socket PATH OP [ARGS]
//       connects, then replaces itself with PROGRAM --fd N OP [ARGS], so that another
//       executable in the same process writes the request.
// OP: version | status | stop | start COREPATH RESOURCEDIR CONFIGFILE
//     raw FILE: writes FILE's bytes as they are, ends its writing side, and waits for a reply
// Prints the reply as JSON on stdout and exits 0; when no reply came, says why on
// stderr ("no reply: " and the reason) and exits 3.

#include "vonelo/protocol/transport.hpp"
#include "vonelo/protocol/wire.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace p = vonelo::protocol;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string socketPath, execProgram;
    int fd = -1;
    int repeat = 1;
    std::size_t i = 0;
    for (; i + 1 < args.size() && args[i].starts_with("--"); i += 2) {
        if (args[i] == "--socket")
            socketPath = args[i + 1];
        else if (args[i] == "--fd")
            fd = std::stoi(args[i + 1]);
        else if (args[i] == "--connect-then-exec")
            execProgram = args[i + 1];
        else if (args[i] == "--repeat")
            repeat = std::stoi(args[i + 1]);
        else
            return 2;
    }
    if (i >= args.size())
        return 2;
    std::vector<std::string> op(args.begin() + static_cast<long>(i), args.end());

    p::Request request;
    std::string raw;
    bool rawMode = op[0] == "raw" && op.size() == 2;
    if (rawMode) {
        std::ifstream in(op[1], std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        raw = bytes.str();
    } else if (op[0] == "version")
        request = p::GetVersionRequest{};
    else if (op[0] == "status")
        request = p::GetCoreStatusRequest{};
    else if (op[0] == "stop")
        request = p::StopCoreRequest{};
    else if (op[0] == "start" && op.size() == 4) {
        std::ifstream in(op[3], std::ios::binary);
        std::stringstream config;
        config << in.rdbuf();
        request = p::StartCoreRequest{op[1], op[2], config.str()};
    } else
        return 2;

    auto noReply = [](const std::error_code& error) {
        std::fprintf(stderr, "no reply: %s\n", error.message().c_str());
        return 3;
    };

    // The same request that many times before the one below, one connection each and one right after
    // another's reply, as the app sends them.
    for (int time = 1; time < repeat && fd < 0 && !rawMode && execProgram.empty(); ++time) {
        auto connected = p::connectTo(socketPath);
        if (!connected)
            return noReply(connected.error());
        if (auto sent = p::sendFrame(connected->fd(), p::encodeRequest(request)); !sent)
            return noReply(sent.error());
        if (auto payload = p::receiveFrame(connected->fd()); !payload)
            return noReply(payload.error());
    }

    p::Socket owned;
    if (fd < 0) {
        auto connected = p::connectTo(socketPath);
        if (!connected)
            return noReply(connected.error());
        owned = std::move(*connected);
        fd = owned.fd();
    }
    if (!execProgram.empty()) {
        ::fcntl(fd, F_SETFD, 0);
        std::vector<std::string> next = {execProgram, "--fd", std::to_string(fd)};
        next.insert(next.end(), op.begin(), op.end());
        std::vector<char*> nextArgv;
        for (auto& s : next)
            nextArgv.push_back(s.data());
        nextArgv.push_back(nullptr);
        ::execv(nextArgv[0], nextArgv.data());
        std::perror("execv");
        return 4;
    }
    if (rawMode) {
        if (auto sent = vonelo::platform::ipc::sendAll(fd, raw); !sent)
            return noReply(sent.error());
        ::shutdown(fd, SHUT_WR);
    } else if (auto sent = p::sendFrame(fd, p::encodeRequest(request)); !sent) {
        return noReply(sent.error());
    }
    auto payload = p::receiveFrame(fd);
    if (!payload)
        return noReply(payload.error());
    std::printf("%s\n", payload->c_str());
    return 0;
}
