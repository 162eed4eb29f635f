// The stand-in core as a real child process, for the stand-in's own test suites.
#pragma once

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vonelo::standin_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vonelo::testing::TempDir;

// Only a guard against hangs; every wait normally ends long before it.
inline constexpr auto kHangGuard = 20s;

inline std::string readOrEmpty(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec))
        return {};
    return vonelo::testing::readFile(path);
}

// A child whose stdout and stderr go to separate files; killed and reaped if a test leaves it behind.
class Child {
  public:
    // `launcher`, when given, is a program (absolute path) and its arguments that run the stand-in.
    Child(const TempDir& dir, const std::vector<std::string>& args,
          const std::vector<std::string>& extraEnv = {}, const std::vector<std::string>& launcher = {})
        : out_(dir / "stdout.log"), err_(dir / "stderr.log") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> argvStrings = launcher;
        argvStrings.push_back(VONELO_STANDIN_PATH);
        argvStrings.insert(argvStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argvStrings)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) {
            std::string_view entry = *e;
            bool replaced = false;
            for (const auto& extra : extraEnv)
                replaced =
                    replaced || entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
            if (!replaced)
                envStrings.emplace_back(entry);
        }
        envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        for (auto& e : envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    }
    ~Child() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const { return readOrEmpty(out_); }
    std::string err() const { return readOrEmpty(err_); }

    bool exited() {
        if (status_)
            return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
        return status_.has_value();
    }

    // The raw wait status, or nothing when the guard ran out.
    std::optional<int> waitExit() {
        auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (!exited() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return status_;
    }

    // True once stdout holds `text`; false when the child exited without it or the guard ran out.
    bool waitForOutput(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            bool gone = exited();
            if (out().find(text) != std::string::npos)
                return true;
            if (gone)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

  private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

inline std::vector<std::string> standardArgs(const TempDir& dir) {
    return {"-d", dir.path().string(), "-f", (dir / "config.yaml").string()};
}

// A loopback port nobody listens on right now.
inline std::uint16_t freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof in;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length), 0);
    ::close(fd);
    return ntohs(in.sin_port);
}

} // namespace vonelo::standin_test
