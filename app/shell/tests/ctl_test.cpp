// `VoneloVPN ctl` end to end: the staged, signed app against the real helper in a
// temp root, with the stand-in core and a scratch resolv.conf.

#include "vonelo/platform/process.hpp"
#include "vonelo/protocol/build_constants.hpp"
#include "vonelo/protocol/core_config.hpp"
#include "vonelo/protocol/transport.hpp"

#include "run.hpp"
#include "temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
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
    // `status --json`, parsed; its exit code says the same as its state.
    nlohmann::json status() {
        auto shown = ctl({"status", "--json"});
        auto document = nlohmann::json::parse(shown.out, nullptr, false);
        EXPECT_TRUE(document.is_object()) << shown.out << shown.err;
        if (!document.is_object())
            return nlohmann::json::object();
        EXPECT_EQ(shown.exitCode, document["state"] == "connected" ? 0 : 3) << shown.err;
        return document;
    }
    void expectState(std::string_view state) { EXPECT_EQ(status()["state"], state); }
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
        // The program's own --help and --version need no window program either.
        for (const char* asked : {"--version", "--help"}) {
            auto answered = testing::run({"/usr/bin/env", "DISPLAY=:99", invoked.string(), asked});
            EXPECT_EQ(answered.exitCode, 0) << asked << ": " << answered.err;
            EXPECT_THAT(answered.out, HasSubstr("VoneloVPN ")) << asked;
        }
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
    expectState("disconnected");

    auto started = ctl({"start", "--profile", kSample});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    // The result alone on standard output; diagnostics on standard error.
    EXPECT_EQ(started.out, "connected\n");
    EXPECT_THAT(started.err, HasSubstr("file directory: " + (root / "data/VoneloVPN/voneclash").string()));
    expectState("connected");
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
    expectState("disconnected");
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
    expectState("disconnected");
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
    expectState("disconnected");
    EXPECT_EQ(readFile(resolv), kResolvConf);

    auto previewed = testing::run({kApp, "ctl", "config", repeated});
    EXPECT_EQ(previewed.exitCode, 1);
    EXPECT_EQ(previewed.out, "");
    EXPECT_EQ(previewed.err, where);

    auto tooDeep = testing::run({kApp, "ctl", "config", deep});
    EXPECT_EQ(tooDeep.exitCode, 1);
    EXPECT_EQ(tooDeep.out, "");
    EXPECT_EQ(tooDeep.err, deep + ": " + std::string(protocol::configNestedTooDeeplyText) + "\n");

    // A profile of megabytes is checked while its configuration is built: the check still decides, and
    // a good one comes out whole.
    std::string rules;
    for (int i = 0; i < 40'000; ++i)
        rules += "  - DOMAIN-SUFFIX,site-" + std::to_string(i) + ".example.com,DIRECT\n";
    const std::string bigRepeated = (root / "big-repeated.yaml").string();
    writeFile(bigRepeated, "mode: rule\nrules:\n" + rules + "mode: global\n");
    auto bigRefused = testing::run({kApp, "ctl", "config", bigRepeated});
    EXPECT_EQ(bigRefused.exitCode, 1);
    EXPECT_EQ(bigRefused.out, "");
    EXPECT_EQ(bigRefused.err,
              bigRepeated + ":40003:1: YAML 格式错误：同一层级出现了重复的键\n    mode: global\n");
    const std::string big = (root / "big.yaml").string();
    writeFile(big, "mode: rule\nsecret: big-secret\nrules:\n" + rules);
    auto bigPreview = testing::run({kApp, "ctl", "config", big});
    EXPECT_EQ(bigPreview.exitCode, 0);
    EXPECT_THAT(bigPreview.out, ::testing::StartsWith("mode: rule\nrules:\n" + rules));
    EXPECT_THAT(bigPreview.out, HasSubstr("secret: \"<redacted>\"\n"));
    EXPECT_THAT(bigPreview.out, ::testing::Not(HasSubstr("big-secret")));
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

// A profile with names that need the controller's encoding (a slash, a space, emoji), scripted for the
// stand-in core: latencies, a node whose test times out, two connections and a cycle of log lines.
constexpr std::string_view kScripted = R"(mode: rule
proxies:
  - {name: "🇯🇵 东京/1", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: x}
  - {name: 香港-01, type: ss, server: 127.0.0.1, port: 8389, cipher: aes-128-gcm, password: x}
  - {name: 慢节点, type: ss, server: 127.0.0.1, port: 8390, cipher: aes-128-gcm, password: x}
proxy-groups:
  - {name: "港/澳 🚀", type: select, proxies: [香港-01, "🇯🇵 东京/1", 慢节点]}
  - {name: 自动选择, type: url-test, proxies: [香港-01, 慢节点], url: "https://www.gstatic.com/generate_204", interval: 300}
rules:
  - DOMAIN-SUFFIX,example.com,港/澳 🚀
  - DOMAIN-KEYWORD,video,自动选择
  - MATCH,DIRECT
vonelo-standin:
  version: v1.19.2-standin
  delays: {"🇯🇵 东京/1": 40, 香港-01: 86}
  timeouts: [慢节点]
  connections:
    - {id: 11111111-aaaa-4000-8000-000000000001, host: www.example.com, chains: [香港-01, "港/澳 🚀"], rule: DomainSuffix, rule-payload: example.com, upload: 120, download: 4000}
    - {id: 22222222-bbbb-4000-8000-000000000002, host: video.example.org, chains: [香港-01, 自动选择], rule: DomainKeyword, rule-payload: video, upload: 300, download: 90000}
  logs:
    - {level: info, message: "[TCP] www.example.com:443 match DomainSuffix(example.com) using 港/澳 🚀[香港-01]"}
    - {level: warning, message: "[TCP] dial 慢节点 error: i/o timeout"}
  log-interval-ms: 50
)";

nlohmann::json parsed(const testing::RunResult& shown) {
    auto document = nlohmann::json::parse(shown.out, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << shown.out << shown.err;
    return document;
}

class CtlConnected : public Ctl {
  protected:
    void SetUp() override {
        Ctl::SetUp();
        if (HasFatalFailure())
            return;
        profile = (root / "scripted.yaml").string();
        writeFile(profile, kScripted);
        auto started = ctl({"start", "--profile", profile});
        ASSERT_EQ(started.exitCode, 0) << started.err;
    }
    std::string profile;
};

// Every read command in both forms: the human one lists what the page shows, the JSON one has the
// documented fields, and both say the same.
TEST_F(CtlConnected, EveryReadCommandAnswersForPeopleAndForScripts) {
    auto state = status();
    EXPECT_EQ(state["state"], "connected");
    EXPECT_EQ(state["mode"], "rule");
    EXPECT_EQ(state["coreVersion"], "v1.19.2-standin");
    EXPECT_EQ(state["profile"], "当前配置");
    EXPECT_TRUE(state["upload"].is_number_unsigned() && state["download"].is_number_unsigned());
    EXPECT_TRUE(state["connections"].is_number_unsigned());
    auto shown = ctl({"status"});
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_THAT(shown.out,
                ::testing::StartsWith("状态      connected\n配置      当前配置\n模式      rule\n"));

    auto proxies = parsed(ctl({"proxies", "--json"}));
    ASSERT_EQ(proxies["groups"].size(), 2u) << proxies.dump();
    EXPECT_EQ(proxies["groups"][0]["name"], "港/澳 🚀") << "the profile's order, not the names' order";
    EXPECT_EQ(proxies["groups"][0]["type"], "Selector");
    EXPECT_EQ(proxies["groups"][0]["now"], "香港-01");
    EXPECT_EQ(proxies["groups"][0]["members"][1],
              (nlohmann::json{{"name", "🇯🇵 东京/1"}, {"type", "Shadowsocks"}, {"delay", nullptr}}));
    shown = ctl({"proxies", "港/澳 🚀"});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    // Columns line up by what a terminal shows: the emoji and Chinese names take two columns a character.
    EXPECT_EQ(shown.out, "代理组       成员       类型         延迟\n"
                         "港/澳 🚀  *  香港-01    Shadowsocks     -\n"
                         "             🇯🇵 东京/1  Shadowsocks     -\n"
                         "             慢节点     Shadowsocks     -\n");
    EXPECT_EQ(ctl({"proxies", "--names"}).out, "港/澳 🚀\n自动选择\n");
    EXPECT_EQ(ctl({"proxies", "--names", "--all"}).out, "港/澳 🚀\n自动选择\n香港-01\n🇯🇵 东京/1\n慢节点\n");

    auto mode = ctl({"mode", "--json"});
    EXPECT_EQ(parsed(mode), (nlohmann::json{{"mode", "rule"}}));

    auto rules = parsed(ctl({"rules", "VIDEO", "--json"}));
    EXPECT_EQ(rules,
              (nlohmann::json{
                  {"rules", {{{"type", "DomainKeyword"}, {"payload", "video"}, {"proxy", "自动选择"}}}}}));
    EXPECT_EQ(ctl({"rules", "港/澳"}).out,
              "类型          内容         目标\nDomainSuffix  example.com  港/澳 🚀\n");

    auto connections = parsed(ctl({"connections", "--json"}));
    ASSERT_EQ(connections["connections"].size(), 2u) << connections.dump();
    const auto& web = connections["connections"][0];
    EXPECT_EQ(web["id"], "11111111-aaaa-4000-8000-000000000001");
    EXPECT_EQ(web["host"], "www.example.com");
    EXPECT_EQ(web["chains"], (nlohmann::json{"香港-01", "港/澳 🚀"}));
    EXPECT_EQ(web["rule"], "DomainSuffix");
    EXPECT_EQ(web["rulePayload"], "example.com");
    EXPECT_EQ(web["upload"], 120);
    EXPECT_EQ(web["download"], 4000);
    for (const char* field : {"network", "type", "destination", "start"})
        EXPECT_TRUE(web[field].is_string()) << field;
    shown = ctl({"connections"});
    EXPECT_THAT(shown.out, HasSubstr("11111111  www.example.com"));
    EXPECT_THAT(shown.out, HasSubstr("港/澳 🚀 → 香港-01"));

    auto traffic = ctl({"traffic", "--json"});
    EXPECT_EQ(traffic.exitCode, 0) << traffic.err;
    auto sample = parsed(traffic);
    EXPECT_TRUE(sample["up"].is_number_unsigned() && sample["down"].is_number_unsigned()) << traffic.out;

    // Without --follow the log is what the core says for a moment: the script logs every 50 ms.
    auto logs = ctl({"logs", "--level", "warning", "--json"});
    EXPECT_EQ(logs.exitCode, 0) << logs.err;
    std::istringstream lines(logs.out);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        EXPECT_EQ(
            nlohmann::json::parse(line),
            (nlohmann::json{{"level", "warning"}, {"message", "[TCP] dial 慢节点 error: i/o timeout"}}));
    EXPECT_GT(count, 0);
}

// Names reach the core whole whatever they hold, and what a command changes is what the next one reads.
TEST_F(CtlConnected, ChoosingTestingAndClosingChangeWhatTheCoreSays) {
    auto chosen = ctl({"select", "港/澳 🚀", "🇯🇵 东京/1"});
    EXPECT_EQ(chosen.exitCode, 0) << chosen.err;
    EXPECT_EQ(chosen.out, "港/澳 🚀：已选择 🇯🇵 东京/1\n");
    EXPECT_EQ(parsed(ctl({"proxies", "港/澳 🚀", "--json"}))["groups"][0]["now"], "🇯🇵 东京/1");

    // One node, then a group: its members that do not answer in the page's time-out timed out.
    auto one = parsed(ctl({"test", "🇯🇵 东京/1", "--json"}));
    EXPECT_EQ(one,
              (nlohmann::json{{"results", {{{"name", "🇯🇵 东京/1"}, {"delay", 40}, {"error", nullptr}}}}}));
    auto group = parsed(ctl({"test", "自动选择", "--json"}));
    EXPECT_EQ(group, (nlohmann::json{{"results",
                                      {{{"name", "香港-01"}, {"delay", 86}, {"error", nullptr}},
                                       {{"name", "慢节点"}, {"delay", nullptr}, {"error", "timeout"}}}}}));
    // The core keeps the result: the listing shows it.
    auto listed = parsed(ctl({"proxies", "自动选择", "--json"}));
    EXPECT_EQ(listed["groups"][0]["members"][0]["delay"], 86);
    EXPECT_EQ(ctl({"test", "🇯🇵 东京/1"}).out, "名称        延迟\n🇯🇵 东京/1  40 ms\n");

    auto mode = ctl({"mode", "global"});
    EXPECT_EQ(mode.exitCode, 0) << mode.err;
    EXPECT_EQ(mode.out, "global\n");
    EXPECT_EQ(status()["mode"], "global");
    // In global mode GLOBAL leads the groups, as on the page.
    EXPECT_EQ(parsed(ctl({"proxies", "--json"}))["groups"][0]["name"], "GLOBAL");

    // A unique beginning of an id is enough; the closed one is gone from the list.
    auto closed = ctl({"connections", "--close", "2222"});
    EXPECT_EQ(closed.exitCode, 0) << closed.err;
    EXPECT_EQ(closed.out, "已断开连接 22222222-bbbb-4000-8000-000000000002\n");
    auto left = parsed(ctl({"connections", "--json"}))["connections"];
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], "11111111-aaaa-4000-8000-000000000001");
    EXPECT_EQ(ctl({"connections", "--close-all"}).exitCode, 0);
    EXPECT_EQ(parsed(ctl({"connections", "--json"}))["connections"].size(), 0u);
}

// Each failure is one line with its reason, and its exit code says which kind it is.
TEST_F(CtlConnected, FailuresSayWhyAndExitAsDocumented) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err; // empty: only its exit code is checked
    };
    const std::vector<Case> cases = {
        {{"select", "没有这组", "香港-01"}, 4, "没有名为 “没有这组” 的代理组\n"},
        {{"select", "港/澳 🚀", "没有这个"}, 4, "代理组 “港/澳 🚀” 中没有 “没有这个”\n"},
        {{"select", "自动选择x", "香港-01"}, 4, "没有名为 “自动选择x” 的代理组\n"},
        {{"select", "香港-01", "DIRECT"}, 1, "代理组 “香港-01” 不能手动选择\n"},
        {{"proxies", "香港-01"}, 4, "没有名为 “香港-01” 的代理组\n"},
        {{"test", "a/b?c#d"}, 4, "没有名为 “a/b?c#d” 的代理组或节点\n"},
        {{"connections", "--close", "ffff"}, 4, "没有编号为 ffff 的连接\n"},
        {{"connections", "--close", "ffff", "--close-all"}, 2, ""},
        {{"mode", "fast"}, 2, ""},
        {{"logs", "--level", "warn"}, 2, ""},
        {{"proxies", "--follow"}, 2, ""},
        {{"select", "港/澳 🚀"}, 2, ""},
    };
    for (const auto& c : cases) {
        auto shown = ctl(c.args);
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        EXPECT_EQ(shown.exitCode, c.exitCode) << shown.err;
        EXPECT_EQ(shown.out, "");
        if (!c.err.empty()) {
            EXPECT_EQ(shown.err, c.err);
        }
    }

    // Disconnected, a command that needs the core says so and exits 3.
    ASSERT_EQ(ctl({"stop"}).exitCode, 0);
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"mode"},
                                               {"proxies"},
                                               {"select", "港/澳 🚀", "香港-01"},
                                               {"test"},
                                               {"connections"},
                                               {"logs"},
                                               {"rules"},
                                               {"traffic"}}) {
        auto shown = ctl(args);
        EXPECT_EQ(shown.exitCode, 3) << args.front() << shown.err;
        EXPECT_EQ(shown.err, "未连接：请先运行 VoneloVPN ctl start 或在窗口中连接\n") << args.front();
    }
}

// A command that follows a stream, run as a terminal runs it: its output read line by line as it comes.
class Following {
  public:
    explicit Following(std::vector<std::string> argv) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        errFile_ = std::tmpfile();
        child_ = ::fork();
        if (child_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(::fileno(errFile_), STDERR_FILENO);
            std::vector<char*> args;
            for (auto& arg : argv)
                args.push_back(arg.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~Following() {
        if (child_ > 0 && !exited_) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
        if (errFile_)
            std::fclose(errFile_);
    }
    // The next whole line of output, waiting at most `bound`.
    std::optional<std::string> line(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                return std::nullopt;
            char chunk[4096];
            const auto got = ::read(out_, chunk, sizeof chunk);
            if (got <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    void signal(int number) { ::kill(child_, number); }
    // The exit code once it has ended, waiting at most `bound`; nothing when it has not.
    std::optional<int> exitCode(std::chrono::milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        int status = 0;
        while (::waitpid(child_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string err() {
        std::fflush(errFile_);
        std::rewind(errFile_);
        std::string text;
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, errFile_)) > 0;)
            text.append(chunk, got);
        return text;
    }

  private:
    pid_t child_ = -1;
    int out_ = -1;
    std::FILE* errFile_ = nullptr;
    std::string buffer_;
    bool exited_ = false;
};

// Ctrl-C ends a followed stream at once and as a success; a core that goes away ends it as a failure.
TEST_F(CtlConnected, FollowingEndsOnCtrlCAndFailsWhenTheCoreGoes) {
    for (std::vector<std::string> args : {std::vector<std::string>{"logs", "--follow", "--json"},
                                          std::vector<std::string>{"traffic", "--follow"}}) {
        SCOPED_TRACE(args.front());
        std::vector<std::string> argv = {kApp, "ctl", "--socket", sock.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        Following followed(argv);
        ASSERT_TRUE(followed.line()) << followed.err();
        ASSERT_TRUE(followed.line()) << "it goes on: " << followed.err();
        const auto interrupted = std::chrono::steady_clock::now();
        followed.signal(SIGINT);
        // Bounded only so a hang fails the test; the time it took is printed for the record.
        EXPECT_EQ(followed.exitCode(std::chrono::seconds(5)), 0) << followed.err();
        std::cout << args.front() << " --follow ended "
                  << std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                           interrupted)
                         .count()
                  << " µs after SIGINT\n";
        EXPECT_EQ(followed.err(), "");
    }

    std::vector<std::string> argv = {kApp, "ctl", "--socket", sock.string(), "logs", "--follow"};
    Following followed(argv);
    ASSERT_TRUE(followed.line()) << followed.err();
    ASSERT_EQ(ctl({"stop"}).exitCode, 0);
    EXPECT_EQ(followed.exitCode(std::chrono::seconds(10)), 1);
    EXPECT_EQ(followed.err(), "内核控制接口没有回应：内核可能已停止运行，请重新连接\n");
}

// A subscription provider on loopback: every GET gets the body of the moment, whole.
class Provider {
  public:
    Provider() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0)
                    return; // shut down
                std::string request;
                char chunk[4096];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const auto got = ::recv(connection, chunk, sizeof chunk, 0);
                    if (got <= 0)
                        break;
                    request.append(chunk, static_cast<std::size_t>(got));
                }
                std::string body;
                {
                    std::lock_guard lock(mutex_);
                    body = body_;
                }
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                           body;
                (void)!::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(connection);
            }
        });
    }
    ~Provider() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sub?token=secret"; }
    void serve(std::string body) {
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
    }

  private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string body_;
};

std::string subscriptionProfile(std::string_view group) {
    return "mode: rule\nproxies: []\nproxy-groups:\n  - {name: " + std::string(group) +
           ", type: select, proxies: [DIRECT]}\nrules:\n  - MATCH,DIRECT\n";
}

// The profile list from a terminal, through the requests the window's page sends: a file and a
// subscription added, the one in use switched and updated (a running core restarts with it), removal
// refused for the one in use, names that are not there or not unique refused with why.
TEST_F(Ctl, ProfilesAreAddedSwitchedUpdatedAndRemovedAsInTheWindow) {
    const auto list = [&] { return parsed(ctl({"profile", "list", "--json"})); };
    EXPECT_EQ(list(), (nlohmann::json{{"active", ""}, {"profiles", nlohmann::json::array()}}));
    auto none = ctl({"profile", "update"});
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(none.out, "没有订阅配置需要更新\n");

    auto added = ctl({"profile", "add", "家里 🏠", kSample});
    EXPECT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(added.out, "已添加并使用配置 家里 🏠\n");

    Provider provider;
    provider.serve(subscriptionProfile("第一版"));
    added = ctl({"profile", "add", "机场 A/B", provider.address()});
    EXPECT_EQ(added.exitCode, 0) << added.err;
    auto listed = list();
    ASSERT_EQ(listed["profiles"].size(), 2u) << listed.dump();
    const auto& subscription = listed["profiles"][1];
    EXPECT_EQ(subscription["name"], "机场 A/B");
    EXPECT_EQ(subscription["source"], "address");
    EXPECT_EQ(subscription["host"], "127.0.0.1")
        << "the address carries the user's token: only its host is shown";
    EXPECT_EQ(listed["active"], subscription["id"]);
    EXPECT_EQ(listed["profiles"][0]["source"], "file");
    EXPECT_EQ(ctl({"profile", "list", "--names"}).out, "家里 🏠\n机场 A/B\n");
    EXPECT_THAT(ctl({"profile", "list"}).out, HasSubstr("\n*  机场 A/B  订阅 127.0.0.1"));
    const auto inUse = root / "data/VoneloVPN/voneclash/config.yaml";
    EXPECT_EQ(readFile(inUse), subscriptionProfile("第一版"));

    // Connected, a change of the profile in use restarts the core with it.
    ASSERT_EQ(ctl({"start"}).exitCode, 0);
    provider.serve(subscriptionProfile("第二版"));
    auto updated = ctl({"profile", "update", "机场 A/B"});
    EXPECT_EQ(updated.exitCode, 0) << updated.err;
    EXPECT_EQ(updated.out, "机场 A/B：已更新\nconnected\n");
    EXPECT_THAT(updated.err, HasSubstr("正在用新的配置重新连接…\n"));
    EXPECT_THAT(readFile(root / "state/core/config.yaml"), HasSubstr("第二版"));
    updated = ctl({"profile", "update"});
    EXPECT_EQ(updated.out, "机场 A/B：没有变化\n") << "the same text restarts nothing";

    auto used = ctl({"profile", "use", "家里 🏠"});
    EXPECT_EQ(used.exitCode, 0) << used.err;
    EXPECT_EQ(used.out, "正在使用配置 家里 🏠\nconnected\n");
    EXPECT_EQ(readFile(inUse), readFile(kSample));
    EXPECT_THAT(readFile(root / "state/core/config.yaml"), HasSubstr("name: PROXY"));
    expectState("connected");

    auto refused = ctl({"profile", "remove", "家里 🏠"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "这份配置正在使用，请先选用另一份配置再删除\n");
    EXPECT_EQ(ctl({"profile", "remove", "机场 A/B"}).exitCode, 0);
    EXPECT_EQ(ctl({"profile", "list", "--names"}).out, "家里 🏠\n");

    auto missing = ctl({"profile", "use", "机场 A/B"});
    EXPECT_EQ(missing.exitCode, 4);
    EXPECT_EQ(missing.err, "没有名为 “机场 A/B” 的配置\n");
    ASSERT_EQ(ctl({"profile", "add", "家里 🏠", kSample}).exitCode, 0);
    auto twice = ctl({"profile", "use", "家里 🏠"});
    EXPECT_EQ(twice.exitCode, 1);
    EXPECT_THAT(twice.err, ::testing::StartsWith("有多个名为 “家里 🏠” 的配置"));
    // The id in the JSON listing picks one.
    const std::string first = list()["profiles"][0]["id"];
    EXPECT_EQ(ctl({"profile", "use", first}).exitCode, 0);
    EXPECT_EQ(list()["active"], first);

    // Without the background service there is no core to restart: the profile is added all the same.
    auto offline = testing::run(
        {kApp, "ctl", "--socket", (root / "nobody.sock").string(), "profile", "add", "离线", kSample});
    EXPECT_EQ(offline.exitCode, 0) << offline.err;
    EXPECT_EQ(offline.out, "已添加并使用配置 离线\n");
}

// What `command` writes to a terminal: run on a pseudo-terminal of its own, with `environment` added.
std::string onATerminal(std::vector<std::string> command, std::vector<std::string> environment) {
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        for (auto& assignment : environment)
            ::putenv(assignment.data());
        std::vector<char*> argv;
        for (auto& arg : command)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::string out;
    char chunk[4096];
    for (ssize_t got; (got = ::read(terminal, chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<std::size_t>(got));
    ::close(terminal);
    ::waitpid(child, nullptr, 0);
    return out;
}

// Colour only where a person reads it: on a terminal, unless NO_COLOR says no; never in a pipe.
TEST_F(Ctl, ColourOnATerminalOnlyAndNotUnderNoColor) {
    const std::vector<std::string> status = {kApp, "ctl", "--socket", sock.string(), "status"};
    const std::string coloured = onATerminal(status, {"TERM=xterm"});
    EXPECT_THAT(coloured, HasSubstr("\x1b[")) << coloured;
    EXPECT_THAT(coloured, HasSubstr("disconnected"));
    for (const char* off : {"NO_COLOR=1", "TERM=dumb"}) {
        const std::string plain = onATerminal(status, {"TERM=xterm", off});
        EXPECT_EQ(plain.find('\x1b'), std::string::npos) << off << plain;
        EXPECT_THAT(plain, HasSubstr("disconnected")) << off;
    }
    EXPECT_EQ(ctl({"status"}).out.find('\x1b'), std::string::npos);
    // JSON is for programs: never coloured, even on a terminal.
    const std::string json =
        onATerminal({kApp, "ctl", "--socket", sock.string(), "status", "--json"}, {"TERM=xterm"});
    EXPECT_EQ(json.find('\x1b'), std::string::npos) << json;
}

} // namespace
} // namespace vonelo::app
