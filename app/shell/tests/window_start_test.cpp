// The window's start: its page is made and loaded while the helper is still being checked, not only once
// the helper answered. The helper here is a socket that takes every connection and never answers, so
// the check cannot end while the test waits. Runs under xvfb-run -a dbus-run-session.

#include "vonelo/platform/process.hpp"

#include "processes.hpp"
#include "run.hpp"
#include "temp_dir.hpp"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace vonelo::app {
namespace {

const std::string kApp = VONELO_STAGED_APP;

std::string readIfThere(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A helper that never answers: every connection is taken and held open, unread, until the end.
class SilentHelper {
  public:
    explicit SilentHelper(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0)
            return;
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) != 1)
                    continue;
                int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0)
                    held_.push_back(client);
                ++connections_;
            }
        });
    }
    ~SilentHelper() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int fd : held_)
            ::close(fd);
        ::close(fd_);
    }
    int connections() const { return connections_; }

  private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::vector<int> held_;
    std::thread thread_;
};

TEST(WindowStart, ThePageLoadsWhileTheHelperIsStillBeingChecked) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run -a dbus-run-session";
    testing::TempDir root{"vonelo-window-start"};
    for (auto folder : {"data", "config", "home"})
        std::filesystem::create_directories(root / folder);
    const auto events = root / "events";
    SilentHelper helper(root / "helper.sock");

    platform::SpawnOptions o;
    o.executable = "/usr/bin/env";
    o.arguments = {"VONELO_WEBDRIVER=1",
                   "VONELO_TEST_EVENTS=" + events.string(),
                   "XDG_DATA_HOME=" + (root / "data").string(),
                   "XDG_CONFIG_HOME=" + (root / "config").string(),
                   "HOME=" + (root / "home").string(),
                   kApp,
                   "--socket",
                   (root / "helper.sock").string()};
    int log = ::open((root / "app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    o.outputFd = log;
    auto app = platform::ChildProcess::spawn(o);
    ::close(log);
    ASSERT_TRUE(app) << app.error();

    const bool loaded = testing::eventually(
        [&] { return readIfThere(events).find("page loaded ") != std::string::npos || !app->isRunning(); },
        60s);
    // The check was asked and never answered: the page loaded before any answer could come.
    EXPECT_GE(helper.connections(), 1);
    EXPECT_TRUE(loaded && app->isRunning()) << "no page loaded while the helper was checked\n"
                                            << readIfThere(events) << readIfThere(root / "app.log");
    if (app->isRunning()) {
        app->kill();
        app->waitFor(10s);
    }
}

} // namespace
} // namespace vonelo::app
