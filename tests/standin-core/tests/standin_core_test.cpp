// The stand-in core as the helper sees it: a real child process with its output in a file.

#include "vonelo/codesign/anchor.hpp"
#include "vonelo/codesign/codesign.hpp"
#include "vonelo/platform/net.hpp"
#include "vonelo/protocol/identity.hpp"

#include "standin_child.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vonelo::testing::TempDir;
using vonelo::testing::writeFile;
using namespace vonelo::standin_test;

// Searched for as a substring of stdout, so it starts at the level: the time stamp in front
// differs from run to run. The escaped quotes belong to the log line itself.
const std::string kReadyLine =
    "level=info msg=\"[TUN] Tun adapter listening at: Meta([198.18.0.1/30],[]), mtu: "
    "9000, auto route: true, auto redir: false, ip stack: Mixed\"";
// What the tun-error mode has to log. Cases that must become ready list it under neverShows
// instead.
const std::string kTunErrorLine =
    "level=error msg=\"Start TUN listening error: configure tun interface: operation not permitted\"";
const std::string kStartLine = "level=info msg=\"Start initial configuration in progress\"";
// Logged on the way out after SIGTERM. The RunsOn branch wants it after the last expected line;
// the IgnoresSigterm branch wants it absent.
const std::string kExitingLine = "level=info msg=\"received signal, exiting\"";
// Shares the words "received signal" with kExitingLine but differs right after them, so a search
// for one cannot hit the other.
const std::string kIgnoringLine = "received signal terminated, ignoring it";

// Returns the lines without their newlines. A final newline adds no empty line: "a\nb\n" gives "a"
// and "b", while "a\n\nb" keeps the empty one in the middle. Empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // An unterminated last line runs to the end of the text; start then becomes size + 1,
        // which ends the loop.
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The real core's line shape: RFC 3339 local time with trimmed nanoseconds, a level, a quoted message.
void expectCoreLineShape(const std::string& text) {
    // Static, so the pattern is compiled once for all calls. The fraction is one to nine digits
    // and may not end in 0: ".5" and ".000000001" match, ".50" does not, and a whole second has no
    // fraction at all. regex_match needs the entire line to fit, so stray text before or after it
    // fails.
    static const std::regex shape(
        R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d)")re"
        R"re( level=(info|warning|error|fatal) msg=".*")re");
    // Has to come before back(), which is undefined on an empty string. A failing ASSERT leaves
    // just this helper; the calling test goes on.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the last line is unterminated";
    for (const auto& line : splitLines(text))
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

// Looks for each part after the end of the previous match, so one piece of text cannot satisfy two
// parts. With {kTunErrorLine, "level=error"} the second part needs another error line, because the
// "level=error" inside the first is already used up. Other text may stand between the parts.
void expectInOrder(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const auto& part : parts) {
        std::size_t found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\nin:\n" << text;
        at = found + part.size();
    }
}

// ----- Modes -----------------------------------------------------------------------

enum class Ending {
    Exits,          // ends by itself with `status`
    RunsOn,         // still running; SIGTERM makes it log and exit 0
    IgnoresSigterm, // logs SIGTERM, keeps running; only SIGKILL ends it
};

struct ModeCase {
    std::string name;
    std::string config;
    std::vector<std::string> shows; // in this order
    // Looked for in the complete output once the child has ended, so a late line counts too.
    std::vector<std::string> neverShows;
    Ending ending;
    // Compared for Ending::Exits alone; the other two endings have a fixed result.
    int status = 0;
};

// Case names only, so CTest lists readable test names.
void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class StandinMode : public ::testing::TestWithParam<ModeCase> {};

// Waits until the last expected line is out, drives the child to its end in the way the case
// names, and then judges the whole output. The ending has to come first, since the text could
// still grow while the child lives.
TEST_P(StandinMode, LogsAndEndsAsConfigured) {
    const ModeCase& c = GetParam();
    TempDir dir("vonelo-standin");
    writeFile(dir / "config.yaml", c.config);
    // The configuration must exist before the child starts. Being declared after dir, the child is
    // destroyed first, so it is killed and reaped while its directory is still there.
    Child child(dir, standardArgs(dir));

    // Fixes the moment for the signals below. In StopDuringDelay the last expected line is the
    // mode line, so SIGTERM lands inside the 600000 ms delay; ending within the 20 s guard then
    // proves that the delay can be interrupted.
    ASSERT_TRUE(child.waitForOutput(c.shows.back())) << child.out();
    switch (c.ending) {
    case Ending::Exits: {
        auto status = child.waitExit();
        ASSERT_TRUE(status) << "still running";
        // WEXITSTATUS has a meaning only if the child exited by itself, so death by a signal has
        // to stop the test here.
        ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), c.status);
        break;
    }
    case Ending::RunsOn: {
        // Shows that the child outlives its last expected line. It also protects the kill below:
        // exited() reaps a finished child, and after that its pid may belong to another process.
        ASSERT_FALSE(child.exited());
        ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
        auto status = child.waitExit();
        ASSERT_TRUE(status) << "SIGTERM did not end it";
        ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        expectInOrder(child.out(), {c.shows.back(), kExitingLine});
        break;
    }
    case Ending::IgnoresSigterm: {
        ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
        // Signals arrive asynchronously. A check made right after kill() could find the child
        // alive merely because SIGTERM had not reached it yet, so its own log line is awaited
        // first.
        ASSERT_TRUE(child.waitForOutput(kIgnoringLine)) << child.out();
        EXPECT_FALSE(child.exited()) << "a SIGTERM it claims to ignore ended it";
        ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
        auto status = child.waitExit();
        ASSERT_TRUE(status);
        // The wait status must name SIGKILL as the cause of death; a normal exit at this point
        // would mean that SIGTERM had worked after all.
        ASSERT_TRUE(WIFSIGNALED(*status));
        EXPECT_EQ(WTERMSIG(*status), SIGKILL);
        EXPECT_EQ(child.out().find(kExitingLine), std::string::npos);
        break;
    }
    }

    // All three branches have seen the child end by now, so this text is final and the absence
    // checks below are conclusive.
    std::string out = child.out();
    expectInOrder(out, c.shows);
    for (const auto& absent : c.neverShows)
        EXPECT_EQ(out.find(absent), std::string::npos) << "unexpected: " << absent << "\nin:\n" << out;
    // The invalid UTF-8 cases pass through here too: a std::regex over char compares single bytes,
    // so \xFF\xFE inside the message is matched by the dot.
    expectCoreLineShape(out);
    EXPECT_EQ(child.err(), "") << "log lines belong on stdout";
}

// Cases append the mode they expect. StopDuringDelay sets no mode and still expects "ready", which
// pins the default.
const std::string kModeLine = "vonelo stand-in core, mode ";

INSTANTIATE_TEST_SUITE_P(
    Modes, StandinMode,
    ::testing::Values(
        ModeCase{"ReadyWithoutOwnKeys",
                 "mixed-port: 19691\nlog-level: info\n",
                 {kStartLine, kReadyLine},
                 {kTunErrorLine},
                 Ending::RunsOn},
        ModeCase{"EmptyConfigIsReady", "", {kStartLine, kReadyLine}, {}, Ending::RunsOn},
        ModeCase{"ReadyAfterDelay",
                 "vonelo-standin:\n  mode: ready\n  delay-ms: 100\n",
                 {kStartLine, kModeLine + "ready", kReadyLine},
                 {kTunErrorLine},
                 Ending::RunsOn},
        ModeCase{"TunErrorFromJsonText",
                 R"({"mixed-port": 19691, "vonelo-standin": {"mode": "tun-error", "delay-ms": 20}})",
                 {kStartLine, kTunErrorLine},
                 {"Tun adapter listening at"},
                 Ending::RunsOn},
        ModeCase{"TunErrorThenExit",
                 "vonelo-standin:\n  mode: tun-error\n  crash-after-ms: 30\n  exit-status: 5\n",
                 {kTunErrorLine, "level=error"},
                 {"Tun adapter listening at"},
                 Ending::Exits,
                 5},
        ModeCase{"NeverReady",
                 "vonelo-standin:\n  mode: never-ready\n",
                 {kStartLine, kModeLine + "never-ready"},
                 {"Tun adapter listening at", "Start TUN listening error"},
                 Ending::RunsOn},
        ModeCase{"StopDuringDelay",
                 "vonelo-standin:\n  delay-ms: 600000\n",
                 {kStartLine, kModeLine + "ready"},
                 {"Tun adapter listening at"},
                 Ending::RunsOn},
        ModeCase{"ExitBeforeReady",
                 "vonelo-standin:\n  mode: exit-before-ready\n  delay-ms: 30\n  exit-status: 3\n",
                 {kStartLine, "level=error"},
                 {"Tun adapter listening at", "Start TUN listening error"},
                 Ending::Exits,
                 3},
        ModeCase{"ExitBeforeReadyDefaultStatus",
                 "vonelo-standin:\n  mode: exit-before-ready\n",
                 {kStartLine, "level=error"},
                 {"Tun adapter listening at"},
                 Ending::Exits,
                 1},
        ModeCase{"ExitBeforeReadyWithStatusZero",
                 "vonelo-standin:\n  mode: exit-before-ready\n  exit-status: 0\n",
                 {kStartLine, "level=error"},
                 {"Tun adapter listening at"},
                 Ending::Exits,
                 0},
        ModeCase{"CrashAfterReady",
                 "vonelo-standin:\n  mode: crash-after-ready\n  crash-after-ms: 100\n  exit-status: 4\n",
                 {kReadyLine, "level=error"},
                 {},
                 Ending::Exits,
                 4},
        ModeCase{"CrashAfterReadyDefaults",
                 "vonelo-standin:\n  mode: crash-after-ready\n",
                 {kReadyLine},
                 {},
                 Ending::Exits,
                 1},
        ModeCase{"InvalidUtf8ThenReady",
                 "vonelo-standin:\n  mode: invalid-utf8\n  delay-ms: 50\n",
                 {kStartLine, "\xFF\xFE", kReadyLine},
                 {},
                 Ending::RunsOn},
        ModeCase{"InvalidUtf8ThenExit",
                 "vonelo-standin:\n  mode: invalid-utf8\n  crash-after-ms: 50\n  exit-status: 6\n",
                 {"\xFF\xFE", kReadyLine},
                 {},
                 Ending::Exits,
                 6},
        ModeCase{"IgnoresSigterm",
                 "vonelo-standin:\n  ignore-sigterm: true\n",
                 {kReadyLine},
                 {},
                 Ending::IgnoresSigterm},
        ModeCase{"HonoursSigtermWhenNotIgnoring",
                 "vonelo-standin:\n  ignore-sigterm: false\n",
                 {kReadyLine},
                 {},
                 Ending::RunsOn}),
    [](const auto& test) { return test.param.name; });

// ----- Configuration errors --------------------------------------------------------

struct BadConfigCase {
    // Becomes part of the test name through the lambda at the instantiation.
    std::string name;
    std::optional<std::string> config; // nothing: no file at all
    std::string reason;                // part of the fatal line
};

void PrintTo(const BadConfigCase& c, std::ostream* os) {
    *os << c.name;
}

class StandinBadConfig : public ::testing::TestWithParam<BadConfigCase> {};

// A configuration that is refused must end the child by itself with status 1, which sets it apart
// from the 2 that a bad command line gives.
TEST_P(StandinBadConfig, FatalLineAndStatusOne) {
    const BadConfigCase& c = GetParam();
    TempDir dir("vonelo-standin");
    if (c.config)
        writeFile(dir / "config.yaml", *c.config);
    Child child(dir, standardArgs(dir));

    auto status = child.waitExit();
    ASSERT_TRUE(status) << "still running";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    std::string out = child.out();
    // Exactly one line: the configuration has to be judged as a whole before anything such as
    // kStartLine is logged.
    ASSERT_EQ(splitLines(out).size(), 1u) << out;
    EXPECT_NE(out.find("level=fatal msg=\"Parse config error: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << out;
    expectCoreLineShape(out);
    EXPECT_EQ(child.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Configs, StandinBadConfig,
    ::testing::Values(
        BadConfigCase{"MissingFile", std::nullopt, "No such file or directory"},
        BadConfigCase{"Unparsable", "mixed-port: [19691,\n", "yaml-cpp: error"},
        BadConfigCase{"NotAMapping", "- tun\n- dns\n", "not a mapping"},
        BadConfigCase{"SectionNotAMapping", "vonelo-standin: ready\n", "vonelo-standin is not a mapping"},
        BadConfigCase{"UnknownMode", "vonelo-standin:\n  mode: sleepy\n",
                      "unknown vonelo-standin.mode 'sleepy'"},
        BadConfigCase{"UnknownKey", "vonelo-standin:\n  delay: 5\n", "unknown key vonelo-standin.delay"},
        BadConfigCase{"NegativeDelay", "vonelo-standin:\n  delay-ms: -1\n", "delay-ms is out of range"},
        BadConfigCase{"TextDelay", "vonelo-standin:\n  delay-ms: soon\n", "delay-ms must be an integer"},
        BadConfigCase{"ExitStatusTooLarge", "vonelo-standin:\n  exit-status: 256\n", "exit-status must be"},
        BadConfigCase{"CrashWithoutReadiness", "vonelo-standin:\n  mode: never-ready\n  crash-after-ms: 10\n",
                      "crash-after-ms does not apply to mode never-ready"},
        BadConfigCase{"IgnoreSigtermNotBoolean", "vonelo-standin:\n  ignore-sigterm: maybe\n",
                      "ignore-sigterm must be true or false"},
        BadConfigCase{"TunEnableNotBoolean", "tun:\n  enable: yes please\n",
                      "tun.enable must be true or false"},
        BadConfigCase{"FakeIpRangeNotIpv4", "dns:\n  fake-ip-range: fdfe:dcba:9876::1/64\n",
                      "dns.fake-ip-range is not an IPv4 range"},
        BadConfigCase{"FakeIpRangeTooSmall", "dns:\n  fake-ip-range: 198.18.0.1/30\n",
                      "dns.fake-ip-range is not an IPv4 range"}),
    [](const auto& test) { return test.param.name; });

// Stands outside the table because BadConfigCase can describe a file's text or no file, but not a
// directory. The expected text stops after "read ", which leaves the rest of the message open.
TEST(StandinBadConfig, DirectoryAsConfigFile) {
    TempDir dir("vonelo-standin");
    fs::create_directory(dir / "config.yaml");
    Child child(dir, standardArgs(dir));
    auto status = child.waitExit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(child.out().find("level=fatal msg=\"Parse config error: read "), std::string::npos)
        << child.out();
}

// ----- Command line ----------------------------------------------------------------

struct UsageCase {
    std::string name;
    std::vector<std::string> args; // "DIR" and "FILE" stand for a real directory and configuration
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class StandinUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(StandinUsage, ExitsTwoWithoutRunning) {
    TempDir dir("vonelo-standin");
    // A valid configuration, so the command line is the one thing that can be wrong.
    writeFile(dir / "config.yaml", "vonelo-standin:\n  mode: ready\n");
    std::vector<std::string> args;
    // The real paths exist only once the test has made its directory, so the table carries
    // placeholders. They are replaced only as whole arguments; the rest, including the empty
    // string, is passed on unchanged.
    for (const auto& a : GetParam().args)
        args.push_back(a == "DIR" ? dir.path().string() : a == "FILE" ? (dir / "config.yaml").string() : a);
    Child child(dir, args);

    auto status = child.waitExit();
    ASSERT_TRUE(status) << "it ran with a bad command line:\n" << child.out();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    // The usage text belongs on stderr, and no log line may come before it on stdout.
    EXPECT_EQ(child.out(), "");
    EXPECT_NE(child.err().find("usage: "), std::string::npos) << child.err();
    EXPECT_NE(child.err().find("-d DIR -f FILE"), std::string::npos) << child.err();
}

// The command line is accepted in one exact form. SwappedOrder has both options with good values
// and still fails, and so does RepeatedConfig, although it names the same file twice.
INSTANTIATE_TEST_SUITE_P(CommandLines, StandinUsage,
                         ::testing::Values(UsageCase{"Nothing", {}}, UsageCase{"OnlyHome", {"-d", "DIR"}},
                                           UsageCase{"OnlyConfig", {"-f", "FILE"}},
                                           UsageCase{"MissingConfigValue", {"-d", "DIR", "-f"}},
                                           UsageCase{"SwappedOrder", {"-f", "FILE", "-d", "DIR"}},
                                           UsageCase{"ExtraArgument", {"-d", "DIR", "-f", "FILE", "-v"}},
                                           UsageCase{"RepeatedConfig",
                                                     {"-d", "DIR", "-f", "FILE", "-f", "FILE"}},
                                           UsageCase{"LongOption", {"--d", "DIR", "-f", "FILE"}},
                                           UsageCase{"EmptyHome", {"-d", "", "-f", "FILE"}},
                                           UsageCase{"EmptyConfig", {"-d", "DIR", "-f", ""}}),
                         [](const auto& test) { return test.param.name; });

// ----- Timestamps ------------------------------------------------------------------

struct ZoneCase {
    std::string name;
    std::string tz; // POSIX TZ string, so no time-zone database is needed
    // The sign is the reverse of the one in tz, because POSIX counts hours west of Greenwich as
    // positive: CST-8 is eight hours ahead, +08:00, and EST5 is five behind, -05:00.
    std::string suffix;
};

void PrintTo(const ZoneCase& c, std::ostream* os) {
    *os << c.name;
}

class StandinTimestamp : public ::testing::TestWithParam<ZoneCase> {};

// Runs the child with its own TZ, which Child puts in place of an inherited one, and compares the
// offset on all its log lines. The mode is one that ends by itself, so no signal is needed.
TEST_P(StandinTimestamp, CarriesTheLocalOffset) {
    TempDir dir("vonelo-standin");
    writeFile(dir / "config.yaml", "vonelo-standin:\n  mode: exit-before-ready\n");
    Child child(dir, standardArgs(dir), {"TZ=" + GetParam().tz});
    ASSERT_TRUE(child.waitExit());
    std::string out = child.out();
    expectCoreLineShape(out);
    // The character class accepts "-", ":" and digits, so it first swallows an offset such as
    // -05:00 as well. The quote after the group then forces it back until the group holds exactly
    // those last six characters.
    static const std::regex stamp(R"re(time="[0-9T:.-]+(Z|[+-]\d\d:\d\d)" .*)re");
    for (const auto& line : splitLines(out)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, stamp)) << line;
        EXPECT_EQ(m[1].str(), GetParam().suffix) << line;
    }
}

// WestQuarter is 13500 seconds behind UTC, which must come out as -03:45: one sign for hours and
// minutes together. Utc expects the short "Z", not +00:00.
INSTANTIATE_TEST_SUITE_P(Zones, StandinTimestamp,
                         ::testing::Values(ZoneCase{"Utc", "UTC0", "Z"}, ZoneCase{"East", "CST-8", "+08:00"},
                                           ZoneCase{"West", "EST5", "-05:00"},
                                           ZoneCase{"HalfHour", "IST-5:30", "+05:30"},
                                           ZoneCase{"WestQuarter", "XST3:45", "-03:45"}),
                         [](const auto& test) { return test.param.name; });

// ----- The staged core -------------------------------------------------------------

// ----- Controller ------------------------------------------------------------------

TEST(StandinController, HoldsTheLoopbackControllerPortAndNoOther) {
    const std::uint16_t port = freeLoopbackPort();
    {
        TempDir dir("vonelo-standin");
        vonelo::testing::writeFile(dir / "config.yaml",
                                   "external-controller: 127.0.0.1:" + std::to_string(port) + "\n");
        Child child(dir, standardArgs(dir));
        ASSERT_TRUE(child.waitForOutput("RESTful API listening at: 127.0.0.1:" + std::to_string(port)))
            << child.out();
        // The child was spawned without a change of user, so the listener must belong to the user
        // running this test.
        EXPECT_EQ(vonelo::platform::net::listenerOwner(port), ::geteuid());
        int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
        // It answers HTTP there (the controller's own tests cover what it answers).
        const std::string request = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        // With MSG_NOSIGNAL a connection closed by the peer makes send() fail, and the assertion
        // reports it; otherwise SIGPIPE could end the whole test program.
        ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        // Twelve bytes are exactly the length of "HTTP/1.1 200". There is no room for a
        // terminator, so the string below is built with an explicit length. MSG_WAITALL keeps
        // recv() from returning early with a part of them.
        char reply[12] = {};
        ASSERT_EQ(::recv(client, reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
        EXPECT_EQ(std::string(reply, sizeof reply), "HTTP/1.1 200");
        ::close(client);
        ::kill(child.pid(), SIGTERM);
        // The second half needs the port without a listener, so the first child has to be gone,
        // not merely signalled.
        child.waitExit();
    }
    // Anything but 127.0.0.1 is refused with the core's error line, and the core runs on.
    TempDir dir("vonelo-standin");
    vonelo::testing::writeFile(dir / "config.yaml",
                               "external-controller: 0.0.0.0:" + std::to_string(port) + "\n");
    // Gets no SIGTERM: the destructor kills and reaps it at the end of the test.
    Child child(dir, standardArgs(dir));
    ASSERT_TRUE(child.waitForOutput("External controller listen error:")) << child.out();
    EXPECT_TRUE(child.waitForOutput(kReadyLine));
    // Asked after the ready line, so the child has had its whole start in which to open the port.
    EXPECT_EQ(vonelo::platform::net::listenerOwner(port), std::nullopt);
}

TEST(StagedCore, SatisfiesTheCoreRequirement) {
    const fs::path staged = VONELO_STAGED_CORE_PATH;
    struct stat st{};
    ASSERT_EQ(::stat(staged.c_str(), &st), 0) << staged << ": " << std::strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask includes the set-user-ID, set-group-ID and sticky bits, so 0755 also demands that
    // all three are off.
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    const auto& anchors = vonelo::codesign::compiledAnchors();
    auto verdict = vonelo::codesign::verify(staged, vonelo::protocol::coreRequirement(), anchors);
    EXPECT_TRUE(verdict) << verdict.reason;
    // Signed as the core, and only as the core: the app's requirement names another identifier.
    EXPECT_FALSE(vonelo::codesign::verify(staged, vonelo::protocol::clientRequirement(), anchors));

    // Where the staged core is something else, there is nothing to compare it with and the
    // signature checks above stand alone.
    if (VONELO_STAGED_IS_STANDIN) {
        EXPECT_EQ(vonelo::testing::readFile(staged), vonelo::testing::readFile(VONELO_STANDIN_PATH))
            << "the staged core is not the signed stand-in";
    }
}

} // namespace
