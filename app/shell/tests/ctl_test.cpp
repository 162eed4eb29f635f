// `VoneloVPN ctl` end to end: the staged, signed app against the real helper in a
// temp root, with the stand-in core and a scratch resolv.conf.

#include "vonelo/platform/process.hpp"
#include "vonelo/protocol/build_constants.hpp"
#include "vonelo/protocol/core_config.hpp"
#include "vonelo/protocol/transport.hpp"

#include "run.hpp"
#include "temp_dir.hpp"

#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vonelo::app {
namespace {

using ::testing::HasSubstr;
using testing::readFile;
using testing::writeFile;

const std::string kApp = VONELO_STAGED_APP;
const std::string kWindow = VONELO_STAGED_WINDOW;
const std::string kHelper = VONELO_HELPER_PATH;
const std::string kSample = VONELO_SAMPLE_PROFILE;
constexpr std::string_view kResolvConf =
    "# scratch\nnameserver 1.1.1.1\nsearch example.test\noptions ndots:1\n";

// A listener on the controller port, 127.0.0.1:19690, in a child running as `uid`: another user's
// squats the port before the core (which then only logs that it cannot listen).
class ControllerListener {
  public:
    explicit ControllerListener(uid_t uid) {
        int report[2], hold[2];
        if (::pipe(report) != 0 || ::pipe(hold) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
                ::_exit(3);
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(19690);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd, 8) != 0)
                ::_exit(4);
            (void)!::write(report[1], "r", 1);
            char byte;
            (void)!::read(hold[0], &byte, 1); // until the test lets go
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        pollfd p{report[0], POLLIN, 0};
        char byte;
        ready_ = child_ > 0 && ::poll(&p, 1, 10000) == 1 && ::read(report[0], &byte, 1) == 1;
        ::close(report[0]);
    }
    ~ControllerListener() {
        ::close(hold_);
        if (child_ > 0)
            ::waitpid(child_, nullptr, 0);
    }
    bool ready() const { return ready_; }

  private:
    pid_t child_ = -1;
    int hold_ = -1;
    bool ready_ = false;
};

class Ctl : public ::testing::Test {
  protected:
    testing::TempDir root{"vonelo-ctl"};
    std::filesystem::path sock = root / "helper.sock";
    std::filesystem::path resolv = root / "resolv.conf";
    std::optional<platform::ChildProcess> helper;

    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the helper runs as root";
        writeFile(resolv, kResolvConf);
        std::filesystem::create_directories(root / "data");
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        int log = ::open((root / "helper.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        platform::SpawnOptions o;
        o.executable = kHelper;
        o.arguments = {"--socket",      sock.string(),
                       "--state-dir",   (root / "state").string(),
                       "--dns-backend", "resolvconf:" + resolv.string(),
                       "--foreground"};
        o.outputFd = log;
        auto spawned = platform::ChildProcess::spawn(o);
        ::close(log);
        ASSERT_TRUE(spawned) << spawned.error();
        helper.emplace(std::move(*spawned));
        for (int i = 0; i < 500 && !protocol::connectTo(sock.string()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void TearDown() override {
        if (helper) {
            helper->terminate();
            helper->waitFor(std::chrono::seconds(10));
        }
    }
    testing::RunResult ctl(std::vector<std::string> args) {
        std::vector<std::string> argv = {kApp, "ctl", "--socket", sock.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::run(argv);
    }
};

// The libraries the dynamic loader maps for `program`, as it lists them when asked to only trace.
std::string loadedLibraries(const std::string& program) {
    auto traced = testing::run({"/usr/bin/env", "LD_TRACE_LOADED_OBJECTS=1", program});
    EXPECT_EQ(traced.exitCode, 0) << traced.err;
    return traced.out;
}

// A terminal command pays for no GUI: the command's executable maps none of the toolkit's libraries,
// while the window's program, which it becomes for the window, maps them all.
TEST(CtlExecutable, TheCommandLoadsNoGuiLibraryAndTheWindowProgramDoes) {
    const std::string command = loadedLibraries(kApp);
    const std::string window = loadedLibraries(kWindow);
    ASSERT_THAT(command, HasSubstr("libc.so"));
    for (const char* library :
         {"libgtk-4.so", "libwebkitgtk-6.0.so", "libjavascriptcoregtk", "libglib-2.0.so", "libgio-2.0.so",
          "libgobject-2.0.so", "libsoup-3.0.so", "libgtkmm-4.0.so"}) {
        SCOPED_TRACE(library);
        EXPECT_THAT(command, ::testing::Not(HasSubstr(library)));
        EXPECT_THAT(window, HasSubstr(library));
    }
}

// The window is found beside the command's real file (the command on the PATH is a link to it), not from
// argv[0]: a copy alone still runs `ctl` and says which window program it cannot open.
TEST(CtlExecutable, TheWindowIsTheProgramBesideTheCommandsOwnFile) {
    testing::TempDir dir{"vonelo-alone"};
    const auto alone = dir / "VoneloVPN";
    std::filesystem::copy_file(kApp, alone);
    std::filesystem::create_symlink(alone, dir / "link");
    for (const auto& invoked : {alone, dir / "link"}) {
        SCOPED_TRACE(invoked.string());
        auto version = testing::run({invoked.string(), "ctl", "--version"});
        EXPECT_EQ(version.exitCode, 0) << version.err;
        EXPECT_EQ(version.out, "VoneloVPN " + std::string(protocol::kHelperVersion) + "\n");
        auto window = testing::run({"/usr/bin/env", "DISPLAY=:99", invoked.string()});
        EXPECT_EQ(window.exitCode, 1);
        EXPECT_EQ(window.out, "");
        EXPECT_EQ(window.err, "VoneloVPN: 无法打开窗口程序 " + (dir / "VoneloVPN-window").string() +
                                  "：No such file or directory\n");
    }
}

TEST_F(Ctl, ConnectsAndDisconnectsThroughTheRealHelper) {
    // The stand-in core, run by the root helper, holds the controller's port itself.
    EXPECT_EQ(ctl({"version"}).out, std::string(protocol::kHelperVersion) + "\n");
    EXPECT_EQ(ctl({"status"}).out, "disconnected\n");

    auto started = ctl({"start", "--profile", kSample});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    // The result alone on standard output; diagnostics on standard error.
    EXPECT_EQ(started.out, "connected\n");
    EXPECT_THAT(started.err, HasSubstr("file directory: " + (root / "data/VoneloVPN/voneclash").string()));
    EXPECT_EQ(ctl({"status"}).out, "connected\n");
    EXPECT_EQ(readFile(resolv), "# scratch\nnameserver 198.18.0.2\nsearch example.test\noptions ndots:1\n");
    // The profile is stored for the user alone; the core got the forced settings and a secret.
    auto profile = root / "data/VoneloVPN/voneclash/config.yaml";
    EXPECT_EQ(readFile(profile), readFile(kSample));
    struct stat st{};
    ASSERT_EQ(::stat(profile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto token = readFile(root / "data/VoneloVPN/voneclash/controller-token");
    auto config = readFile(root / "state/core/config.yaml");
    EXPECT_THAT(config, HasSubstr("external-controller: 127.0.0.1:19690\nsecret: \"" + token + "\"\n"));
    EXPECT_THAT(config, HasSubstr("\nmixed-port: 19691\n"));

    // A second start while connected replaces the core and stays connected.
    EXPECT_EQ(ctl({"start"}).exitCode, 0);

    auto stopped = ctl({"stop"});
    EXPECT_EQ(stopped.exitCode, 0);
    EXPECT_EQ(stopped.out, "disconnected\n");
    EXPECT_EQ(ctl({"status"}).out, "disconnected\n");
    EXPECT_EQ(readFile(resolv), kResolvConf);
}

// Another local user bound the controller port first: the start fails with a text naming the port,
// and the core it started is stopped again, DNS and all.
TEST_F(Ctl, AControllerPortHeldByAnotherUserFailsTheStartAndStopsTheCore) {
    ControllerListener squatter(65534);
    ASSERT_TRUE(squatter.ready());
    auto started = ctl({"start", "--profile", kSample});
    EXPECT_EQ(started.exitCode, 1);
    EXPECT_THAT(started.err, ::testing::EndsWith("\n控制端口 19690 被其他程序占用\n"));
    EXPECT_EQ(ctl({"status"}).out, "disconnected\n");
    EXPECT_EQ(readFile(resolv), kResolvConf);
}

TEST_F(Ctl, FailuresCarryTheSystemsOwnTexts) {
    auto noProfile = ctl({"start"});
    EXPECT_EQ(noProfile.exitCode, 1);
    EXPECT_EQ(noProfile.err, "未获取到节点配置\n");
    EXPECT_EQ(readFile(resolv), kResolvConf);

    // The system's own words, then what they mean here and what to do.
    auto absent = testing::run({kApp, "ctl", "--socket", (root / "nobody.sock").string(), "status"});
    EXPECT_EQ(absent.exitCode, 1);
    EXPECT_EQ(absent.err,
              "No such file or directory\n后台服务没有运行：请打开 VoneloVPN 窗口按提示安装后台服务，"
              "或请管理员运行 systemctl start us.moltenreed.Vonelo.Helper.socket\n");

    // A user the helper does not serve.
    ::chmod(root.path().c_str(), 0755);
    auto refused = testing::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kApp,
                                 "ctl", "--socket", sock.string(), "status"});
    ::chmod(root.path().c_str(), 0700);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err,
                ::testing::EndsWith("\n后台服务不接受这个账户的请求：请管理员在这个账户里打开 VoneloVPN "
                                    "窗口安装后台服务，安装后这个账户即可使用\n"));
    EXPECT_NE(refused.err.find('\n'), 0u) << "the system's own text comes first";
}

// A file the page would refuse is refused here too, with where and why: `start` keeps the stored profile
// and connects nothing, `config` prints nothing and fails.
TEST_F(Ctl, AProfileThePageWouldRefuseIsNeitherStoredNorPreviewed) {
    const auto stored = root / "data/VoneloVPN/voneclash/config.yaml";
    const std::string good = "mode: rule\nrules:\n  - MATCH,DIRECT\n";
    std::filesystem::create_directories(stored.parent_path());
    writeFile(stored, good);
    const std::string repeated = (root / "repeated.yaml").string();
    writeFile(repeated, "mode: rule\nrules: []\nmode: global\n");
    const std::string deep = (root / "deep.json").string();
    writeFile(deep, "{\"b\": 1, \"b\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}");
    const std::string where = repeated + ":3:1: YAML 格式错误：同一层级出现了重复的键\n    mode: global\n";

    auto started = ctl({"start", "--profile", repeated});
    EXPECT_EQ(started.exitCode, 1);
    EXPECT_EQ(started.err, where + "配置未保存，仍使用原来的配置\n");
    EXPECT_EQ(readFile(stored), good);
    EXPECT_EQ(ctl({"status"}).out, "disconnected\n");
    EXPECT_EQ(readFile(resolv), kResolvConf);

    auto previewed = testing::run({kApp, "ctl", "config", repeated});
    EXPECT_EQ(previewed.exitCode, 1);
    EXPECT_EQ(previewed.out, "");
    EXPECT_EQ(previewed.err, where);

    auto tooDeep = testing::run({kApp, "ctl", "config", deep});
    EXPECT_EQ(tooDeep.exitCode, 1);
    EXPECT_EQ(tooDeep.out, "");
    EXPECT_EQ(tooDeep.err, deep + ": " + std::string(protocol::configNestedTooDeeplyText) + "\n");
}

TEST_F(Ctl, ConfigPreviewRedactsTheSecretAndUsageErrorsExitTwo) {
    auto preview = testing::run({kApp, "ctl", "config", kSample});
    EXPECT_EQ(preview.exitCode, 0);
    EXPECT_THAT(preview.out, HasSubstr("secret: \"<redacted>\"\n"));
    EXPECT_THAT(preview.out, HasSubstr("tun:\n  enable: true\n"));
    EXPECT_FALSE(std::filesystem::exists(root / "data/VoneloVPN/voneclash/controller-token"));

    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{kApp, "ctl"},
                                               {kApp, "ctl", "frobnicate"},
                                               {kApp, "ctl", "start", "--profile"},
                                               {kApp, "ctl", "status", "extra"},
                                               {kApp, "ctl", "--socket"},
                                               {kApp}}) {
        EXPECT_EQ(testing::run(args).exitCode, 2) << args.size();
    }
    EXPECT_EQ(testing::run({kApp, "ctl", "--help"}).exitCode, 0);
}

// Both entries answer --help and --version themselves, with a display or without one (GTK's own help
// knows nothing of ours).
TEST_F(Ctl, BothEntriesAnswerHelpAndVersion) {
    const std::string version = "VoneloVPN " + std::string(protocol::kHelperVersion) + "\n";
    for (const std::vector<std::string>& display :
         {std::vector<std::string>{"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"},
          std::vector<std::string>{"DISPLAY=:99"}}) {
        const auto run = [&](std::vector<std::string> args) {
            std::vector<std::string> argv = {"/usr/bin/env"};
            argv.insert(argv.end(), display.begin(), display.end());
            argv.push_back(kApp);
            argv.insert(argv.end(), args.begin(), args.end());
            return testing::run(argv);
        };
        SCOPED_TRACE(display.back());
        auto shown = run({"--version"});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        EXPECT_EQ(shown.out, version);
        shown = run({"--help"});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        EXPECT_THAT(shown.out, HasSubstr("usage: VoneloVPN [--socket PATH]"));
        EXPECT_THAT(shown.out, HasSubstr("VoneloVPN ctl [--socket PATH]"));
        shown = run({"ctl", "--version"});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        EXPECT_EQ(shown.out, version);
        shown = run({"ctl", "--help"});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        EXPECT_THAT(shown.out, HasSubstr("--version"));
    }
}

} // namespace
} // namespace vonelo::app
