// Quitting the real window: with the real helper in a temp root running the stand-in core, a quit
// while connected has the helper stop the core before the app exits cleanly; a quit while
// disconnected asks the helper nothing. Runs under xvfb-run -a dbus-run-session.

#include "vonelo/platform/process.hpp"
#include "vonelo/protocol/build_constants.hpp"
#include "vonelo/protocol/transport.hpp"
#include "vonelo/protocol/wire.hpp"

#include "processes.hpp"
#include "run.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <type_traits>
#include <variant>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace vonelo::app {
namespace {

using testing::eventually;
using testing::readFile;
using testing::writeFile;

// Runs the staged window binary as a child process, makes it quit, and judges the result by its
// exit status, the event lines it wrote, the helper's log and ctl's exit codes. One fixture owns
// the temp root, the environment changes and both child processes. The order matters: the helper
// must accept connections before ctl or the window uses it, launch() must have seen its event
// before a quit is sent, and the results are read after the app has ended. For the disconnected
// case the window talks to a recording socket instead of the helper.
const std::string kApp = VONELO_STAGED_APP;
const std::string kHelper = VONELO_HELPER_PATH;
const std::string kSample = VONELO_SAMPLE_PROFILE;
constexpr std::string_view kResolvConf = "# scratch\nnameserver 1.1.1.1\n";

std::string readIfThere(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A socket in the helper's place that writes down the kind of every request it is sent. It
// answers the version request as the helper would (so the status screen gives way to the page)
// and no other (the connection is closed after the request).
class RequestRecorder {
  public:
    explicit RequestRecorder(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0)
            return;
        // The thread starts after listen() has succeeded, so a client connecting right after
        // construction waits in the backlog even if serve() has not polled yet.
        thread_ = std::thread([this] { serve(); });
    }
    // Joining comes before closing, so serve() never polls a closed descriptor. An idle loop sees
    // stop_ within one 50 ms poll; a client in progress can hold the join until its ten-second
    // receive or send deadline.
    ~RequestRecorder() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }
    // Hands out a copy taken under the lock, because the serving thread may append while the
    // caller searches the list.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout is what lets the loop look at stop_ again when nobody connects. An
            // interrupted poll returns -1 and takes the same path.
            if (::poll(&p, 1, 50) != 1)
                continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            auto frame = protocol::receiveFrame(client, protocol::kMaxFrameSize,
                                                protocol::Clock::now() + std::chrono::seconds(10));
            // This value stays when no whole frame arrives or the frame does not decode, so a
            // client that connects and leaves is recorded too.
            std::string kind = "unreadable";
            if (frame)
                if (auto request = protocol::decodeRequest(*frame))
                    kind = std::visit(
                        [](const auto& r) -> std::string {
                            using R = std::decay_t<decltype(r)>;
                            if constexpr (std::is_same_v<R, protocol::StopCoreRequest>)
                                return "stop";
                            else if constexpr (std::is_same_v<R, protocol::GetCoreStatusRequest>)
                                return "status";
                            else if constexpr (std::is_same_v<R, protocol::GetVersionRequest>)
                                return "version";
                            else
                                return "other";
                        },
                        *request);
            if (kind == "version")
                (void)protocol::sendFrame(
                    client,
                    protocol::encodeReply(protocol::VersionReply{std::string(protocol::kHelperVersion)}),
                    protocol::Clock::now() + std::chrono::seconds(10));
            {
                // Recorded before the client is closed, so whoever sees the connection end can
                // already find the request in the list. The lock covers just the append, not the
                // network calls above.
                std::lock_guard lock(mutex_);
                requests_.push_back(kind);
            }
            ::close(client);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

class Quit : public ::testing::Test {
  protected:
    // Declared first because sock and eventsFile are built from it, and members are initialised in
    // declaration order.
    testing::TempDir root{"vonelo-quit"};
    std::filesystem::path sock = root / "helper.sock";
    std::filesystem::path eventsFile = root / "events";
    std::optional<platform::ChildProcess> helper;
    std::optional<platform::ChildProcess> app;
    // The value each changed variable had before the test; nullopt means it was unset, and
    // TearDown() then removes it rather than setting it empty.
    std::map<std::string, std::optional<std::string>> savedEnvironment;

    // A fatal failure here skips the test body, but GoogleTest still calls TearDown(), which is
    // why that checks helper and app before using them.
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the helper runs as root";
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run -a dbus-run-session";
        for (auto folder : {"data", "config", "home"})
            std::filesystem::create_directories(root / folder);
        // Set before anything is spawned, so that the window's files land under root. The
        // disconnected test looks for data/VoneloVPN/voneclash there.
        setEnvironment("XDG_DATA_HOME", (root / "data").string());
        setEnvironment("XDG_CONFIG_HOME", (root / "config").string());
        setEnvironment("HOME", (root / "home").string());

        writeFile(root / "resolv.conf", kResolvConf);
        int log = ::open((root / "helper.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        platform::SpawnOptions o;
        o.executable = kHelper;
        o.arguments = {"--socket",      sock.string(),
                       "--state-dir",   (root / "state").string(),
                       "--dns-backend", "resolvconf:" + (root / "resolv.conf").string(),
                       "--foreground"};
        o.outputFd = log;
        auto spawned = platform::ChildProcess::spawn(o);
        ::close(log);
        ASSERT_TRUE(spawned) << spawned.error();
        helper.emplace(std::move(*spawned));
        // A spawned helper is not yet a listening one. Without this wait the first ctl call could
        // find no socket.
        ASSERT_TRUE(eventually([&] { return protocol::connectTo(sock.string()).has_value(); }, 10s));
    }

    // The window goes first, so it is no longer a client while the helper is shut down. The core
    // is then stopped through ctl before the helper is asked to terminate, and kill() is used if
    // 15 seconds were not enough.
    void TearDown() override {
        if (app && app->isRunning()) {
            app->kill();
            app->waitFor(10s);
        }
        if (helper) {
            ctl({"stop"});
            helper->terminate();
            if (!helper->waitFor(15s))
                helper->kill();
            helper->waitFor(10s);
        }
        if (HasFailure())
            for (auto name : {"app.log", "helper.log", "events"})
                std::cerr << "---- " << name << "\n" << readIfThere(root / name) << "\n";
        for (auto& [name, value] : savedEnvironment)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

    void setEnvironment(const std::string& name, const std::string& value) {
        // Just the first change of a name saves its value; a second call would otherwise store the
        // test's own value as the one to restore.
        if (!savedEnvironment.contains(name)) {
            const char* old = std::getenv(name.c_str());
            savedEnvironment[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    // Talks to the fixture's helper through sock, whichever socket the window was launched on.
    testing::RunResult ctl(std::vector<std::string> args) {
        std::vector<std::string> argv = {kApp, "ctl", "--socket", sock.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::run(argv);
    }

    // Reopens the file on each call, so it sees lines added since the last one, and a file not yet
    // created counts as having no events. A prefix is matched at the line's start: "status
    // connected" does not match "status disconnected".
    bool hasEvent(const std::string& line, bool prefix = false) const {
        std::istringstream in(readIfThere(eventsFile));
        for (std::string each; std::getline(in, each);)
            if (prefix ? each.starts_with(line) : each == line)
                return true;
        return false;
    }

    // The window on `socket`, with its events written down; returns once a line starting with
    // `event` was written.
    void launch(const std::filesystem::path& socket, const std::string& event) {
        platform::SpawnOptions o;
        // env sets the two variables for this child alone and then replaces itself with the app,
        // so the pid and any signal sent to it belong to the app.
        o.executable = "/usr/bin/env";
        o.arguments = {"VONELO_WEBDRIVER=1", "VONELO_TEST_EVENTS=" + eventsFile.string(), kApp, "--socket",
                       socket.string()};
        int log = ::open((root / "app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        o.outputFd = log;
        auto spawned = platform::ChildProcess::spawn(o);
        ::close(log);
        ASSERT_TRUE(spawned) << spawned.error();
        app.emplace(std::move(*spawned));
        // Also stops waiting when the app has ended, so a crash at startup fails at once instead
        // of after 60 seconds. The assertion after it catches an app that wrote the event and then
        // died.
        ASSERT_TRUE(eventually([&] { return hasEvent(event, true) || !app->isRunning(); }, 60s))
            << "no " << event;
        ASSERT_TRUE(app->isRunning()) << "the app ended: " << app->terminationStatus().value_or(-1);
    }

    // The app must end by itself, with status 0.
    void expectCleanExit() {
        // Fatal, because the two checks below it mean something only for a process that has ended.
        ASSERT_TRUE(app->waitFor(60s)) << "the app did not end";
        EXPECT_FALSE(app->terminatedBySignal());
        EXPECT_EQ(app->terminationStatus(), 0);
    }
};

// The application's quit action, through the session bus as any other process can reach it.
void activateQuitAction() {
    // A GTK application exports its actions at its identifier with slashes for dots, so
    // "org.example.App" would give "/org/example/App".
    const std::string path = "/" + [] {
        std::string p(protocol::kAppIdentifier);
        std::replace(p.begin(), p.end(), '.', '/');
        return p;
    }();
    // The last three arguments are in GVariant text form: the action name, whose inner quotes make
    // it a string, an empty parameter list and empty platform data.
    auto result =
        testing::run({"/usr/bin/gdbus", "call", "--session", "--dest", std::string(protocol::kAppIdentifier),
                      "--object-path", path, "--method", "org.gtk.Actions.Activate", "'quit'", "[]", "{}"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

struct Way {
    const char* name;
    // Receives the running app. The bus variant ignores it, since the bus finds the app by name.
    std::function<void(platform::ChildProcess&)> quit;
};

class QuitWhileConnected : public Quit, public ::testing::WithParamInterface<Way> {};

TEST_P(QuitWhileConnected, TheHelperStopsTheCoreBeforeTheAppExits) {
    auto started = ctl({"start", "--profile", kSample});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    ASSERT_EQ(ctl({"status"}).exitCode, 0) << "connected";

    // The window finds the running core through its first status poll.
    ASSERT_NO_FATAL_FAILURE(launch(sock, "status connected"));
    GetParam().quit(*app);
    ASSERT_NO_FATAL_FAILURE(expectCleanExit());

    EXPECT_TRUE(hasEvent("quit waiting for stop"));
    EXPECT_TRUE(hasEvent("status disconnecting"));
    EXPECT_TRUE(hasEvent("status disconnected"));
    // Asks the helper itself once the window is gone. ctl status exits with 0 while connected, as
    // checked at the start, and with 3 when disconnected.
    EXPECT_EQ(ctl({"status"}).exitCode, 3) << "disconnected";
    EXPECT_THAT(readIfThere(root / "helper.log"), ::testing::HasSubstr("VoneloHelper core stopped"));
    // The helper was given this file as its DNS backend, so after the stop it must hold exactly
    // the bytes SetUp() wrote.
    EXPECT_EQ(readFile(root / "resolv.conf"), kResolvConf);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, QuitWhileConnected,
    ::testing::Values(Way{"SIGTERM", [](platform::ChildProcess& app) { app.terminate(); }},
                      Way{"QuitAction", [](platform::ChildProcess&) { activateQuitAction(); }}),
    [](const auto& each) { return std::string(each.param.name); });

TEST_F(Quit, DisconnectedExitsWithoutAskingTheHelperToStop) {
    auto recorderSocket = root / "recorder.sock";
    // Must be listening before the window is launched on its socket. The fixture's real helper
    // keeps running on sock, unused by this window.
    RequestRecorder recorder(recorderSocket);
    // The first status poll reaches the recorder, which answers nothing: the app stays disconnected.
    ASSERT_NO_FATAL_FAILURE(launch(recorderSocket, "page loaded vone://app/"));
    // The command became the window's own program in the same process, which kept the app's name.
    const std::string process = "/proc/" + std::to_string(app->pid());
    // The kernel adds the newline and cuts this name to 15 characters, so a process named after
    // the 16-character "VoneloVPN-window" would read "VoneloVPN-windo" here.
    EXPECT_EQ(readIfThere(process + "/comm"), "VoneloVPN\n");
    EXPECT_EQ(std::filesystem::read_symlink(process + "/exe").filename(), "VoneloVPN-window");
    // Waits until a status request was really recorded; otherwise the missing "stop" below could
    // just mean that the window never reached this socket.
    ASSERT_TRUE(eventually(
        [&] {
            auto seen = recorder.requests();
            return std::find(seen.begin(), seen.end(), "status") != seen.end();
        },
        30s));
    // kill() may fail only if the app has already ended; expectCleanExit() then decides whether
    // that end was a clean one.
    ASSERT_TRUE(::kill(app->pid(), SIGINT) == 0 || !app->isRunning());
    ASSERT_NO_FATAL_FAILURE(expectCleanExit());
    EXPECT_THAT(recorder.requests(), ::testing::Not(::testing::Contains("stop")));
    EXPECT_FALSE(hasEvent("quit waiting for stop"));
    // The profile folder is there from the first launch on, before any profile was handed over.
    EXPECT_TRUE(std::filesystem::is_directory(root / "data/VoneloVPN/voneclash"));
}

} // namespace
} // namespace vonelo::app
