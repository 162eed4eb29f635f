// The real helper daemon in a temp root, driven over its socket by real client
// processes: the signed test client and variants signed otherwise.

#include "vonelo/codesign/codesign.hpp"
#include "vonelo/helper/admission.hpp"
#include "vonelo/helper/dns_manager.hpp"
#include "vonelo/platform/fs.hpp"
#include "vonelo/platform/process.hpp"
#include "vonelo/platform/unique_fd.hpp"
#include "vonelo/protocol/core_config.hpp"
#include "vonelo/protocol/transport.hpp"
#include "vonelo/protocol/wire.hpp"

#include "processes.hpp"
#include "run.hpp"
#include "signing.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vonelo::helper {
namespace {

using ::testing::HasSubstr;
using testing::readFile;
using ::testing::StartsWith;
using testing::writeFile;

const std::string kHelper = VONELO_HELPER_PATH;
const std::string kClient = VONELO_CLIENT_PATH;
const std::string kCore = VONELO_STANDIN_PATH;

constexpr std::string_view kResolvConf = "nameserver 1.1.1.1\nnameserver 8.8.8.8\nsearch example.test\n";

struct ClientRun {
    pid_t pid = 0;
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs a program (as `uid` when given), with stdout and stderr collected.
ClientRun runAs(const std::vector<std::string>& argv, std::optional<uid_t> uid = std::nullopt,
                int inheritFd = -1) {
    int outPipe[2], errPipe[2];
    EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        if (inheritFd >= 0)
            ::fcntl(inheritFd, F_SETFD, 0);
        if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
            std::perror("runAs: cannot change user");
            _exit(120);
        }
        std::vector<char*> raw;
        for (const auto& a : argv)
            raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        ::execv(raw[0], raw.data());
        std::perror("runAs: exec");
        _exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ClientRun run{pid, -1, {}, {}};
    // The clients write one line at most to stderr: it fits the pipe while stdout is read.
    run.out = platform::readAll(outPipe[0]).value_or("");
    run.err = platform::readAll(errPipe[0]).value_or("");
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// What a client says when the helper closed the connection without a reply.
constexpr std::string_view kNoReply = "no reply: ";

struct ChildRun {
    pid_t pid = 0;
    std::string failure; // empty when the child did all it had to
};

// Runs `body` in a forked child, which reports what went wrong as text.
ChildRun inChild(const std::function<std::string()>& body) {
    int report[2];
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        (void)platform::writeAll(report[1], body());
        _exit(0);
    }
    ::close(report[1]);
    ChildRun run{pid, platform::readAll(report[0]).value_or("the child's report could not be read")};
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        run.failure += " (the child ended with status " + std::to_string(status) + ")";
    return run;
}

// The child's identity becomes another user's, or says why not.
std::string becomeUser(uid_t uid) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0)
        return "cannot become uid " + std::to_string(uid) + ": " + std::strerror(errno);
    return {};
}

// True once the peer has closed the connection: a read then sees its end.
bool closedByPeer(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

class Daemon : public ::testing::Test {
  protected:
    testing::TempDir root{"vonelo-daemon"};
    std::filesystem::path sock = root / "helper.sock";
    std::filesystem::path state = root / "state";
    std::filesystem::path resolv = root / "resolv.conf";
    std::filesystem::path operators = root / "operators";
    std::filesystem::path logPath = root / "helper.log";
    std::filesystem::path client = root / "client";
    std::optional<platform::ChildProcess> helper;

    void SetUp() override {
#ifndef VONELO_CLIENT_SIGNED
        GTEST_SKIP() << "built with a maker's identity: no test client carries it";
#endif
        ASSERT_EQ(::geteuid(), 0u) << "the helper runs as root";
        // Other uids run clients from here.
        ::chmod(root.path().c_str(), 0755);
        writeFile(resolv, kResolvConf);
        writeFile(operators, "# operators\n4242\n");
        std::filesystem::copy_file(kClient, client);
        ::chmod(client.c_str(), 0755);
    }
    void TearDown() override {
        if (helper && helper->isRunning()) {
            helper->terminate();
            if (!helper->waitFor(std::chrono::seconds(10)))
                helper->kill();
            helper->waitFor(std::chrono::seconds(5));
        }
    }

    std::vector<std::string> helperArgs(const std::string& stateDir) {
        return {"--socket",    sock.string(),      "--state-dir",
                stateDir,      "--dns-backend",    "resolvconf:" + resolv.string(),
                "--operators", operators.string(), "--foreground"};
    }
    // Runs the helper (behind `prefix`, a program that runs it, when given) in `workingDirectory`
    // with `stateDir` as given, and waits until its socket answers.
    void startHelper(std::vector<std::string> prefix = {}, const std::filesystem::path& workingDirectory = {},
                     std::optional<std::string> stateDir = std::nullopt) {
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(log, 0);
        platform::SpawnOptions o;
        o.workingDirectory = workingDirectory;
        auto args = helperArgs(stateDir.value_or(state.string()));
        if (prefix.empty()) {
            o.executable = kHelper;
        } else {
            o.executable = prefix.front();
            prefix.erase(prefix.begin());
            prefix.push_back(kHelper);
            args.insert(args.begin(), prefix.begin(), prefix.end());
        }
        o.arguments = args;
        o.outputFd = log;
        auto spawned = platform::ChildProcess::spawn(o);
        ::close(log);
        ASSERT_TRUE(spawned) << spawned.error();
        helper.emplace(std::move(*spawned));
        ASSERT_TRUE(testing::eventually([&] { return protocol::connectTo(sock.string()).has_value(); }))
            << readFile(logPath);
    }
    std::string helperLog() { return platform::fs::readFile(logPath).value_or(""); }

    ClientRun call(std::vector<std::string> op, std::optional<uid_t> uid = std::nullopt,
                   const std::filesystem::path& program = {}) {
        std::vector<std::string> argv = {program.empty() ? client.string() : program.string(), "--socket",
                                         sock.string()};
        argv.insert(argv.end(), op.begin(), op.end());
        return runAs(argv, uid);
    }
    std::filesystem::path config(const std::string& name, const std::string& behaviour) {
        auto path = root / name;
        writeFile(path, "mixed-port: 19691\nvonelo-standin:\n" + behaviour);
        return path;
    }
    ClientRun start(const std::filesystem::path& configFile) {
        return call({"start", kCore, root.path().string(), configFile.string()});
    }
    pid_t corePid() { return std::stoi(readFile(state / "core.pid")); }
    // The number the helper's status gives the core run under way: 0 when no core runs (or no status came).
    std::uint64_t runNumber() {
        std::string out = call({"status"}).out;
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        auto reply = protocol::decodeReply(out, protocol::GetCoreStatusRequest{});
        const auto* status = reply ? std::get_if<protocol::StatusReply>(&*reply) : nullptr;
        EXPECT_TRUE(status) << out;
        return status && status->running ? status->run : 0;
    }

    // A copy of the client without signature, or signed by `signer` as `identifier`.
    std::filesystem::path variant(const std::string& name, const testing::Credential* signer = nullptr,
                                  std::string_view identifier = "us.moltenreed.Vonelo") {
        auto path = root / name;
        writeFile(path, testing::stripSignature(readFile(kClient)));
        ::chmod(path.c_str(), 0755);
        if (signer) {
            auto id = codesign::SigningIdentity::fromPem(signer->keyPem, signer->certPem);
            EXPECT_TRUE(id.has_value());
            EXPECT_TRUE(codesign::sign(path, identifier, *id).has_value());
        }
        return path;
    }
};

TEST_F(Daemon, ServesTheFourOperations) {
    startHelper();
    EXPECT_EQ(call({"version"}).out, "{\"version\":\"1.0.5\"}\n");
    EXPECT_EQ(call({"status"}).out, "{\"running\":false}\n");

    // The version is answered while a start waits for readiness.
    auto slow = config("slow.yaml", "  mode: ready\n  delay-ms: 1500\n");
    auto pending = std::async(std::launch::async, [&] { return start(slow); });
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(state / "core.pid"); }));
    EXPECT_EQ(call({"version"}).out, "{\"version\":\"1.0.5\"}\n");
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(pending.get().out, "{\"message\":null}\n");
    pid_t first = corePid();
    // A running core comes with the number of its run, the same at every look.
    const std::uint64_t firstRun = runNumber();
    EXPECT_NE(firstRun, 0u);
    EXPECT_EQ(runNumber(), firstRun);
    EXPECT_EQ(readFile(resolv), "nameserver 198.18.0.2\nsearch example.test\n");

    // A start while a core runs replaces it, in a run of another number.
    EXPECT_EQ(start(config("fast.yaml", "  mode: ready\n")).out, "{\"message\":null}\n");
    EXPECT_FALSE(testing::isAlive(first));
    EXPECT_TRUE(testing::isAlive(corePid()));
    const std::uint64_t secondRun = runNumber();
    EXPECT_NE(secondRun, 0u);
    EXPECT_NE(secondRun, firstRun);

    EXPECT_EQ(call({"stop"}).out, "{}\n");
    EXPECT_EQ(call({"status"}).out, "{\"running\":false}\n");
    EXPECT_EQ(readFile(resolv), kResolvConf);
    EXPECT_THAT(helperLog(), HasSubstr("VoneloHelper core stopped"));
}

TEST_F(Daemon, StatusTurnsFalseWhenTheCoreExitsByItself) {
    startHelper();
    ASSERT_EQ(start(config("crash.yaml", "  mode: crash-after-ready\n  crash-after-ms: 1500\n")).out,
              "{\"message\":null}\n");
    const std::uint64_t run = runNumber();
    ASSERT_NE(run, 0u) << "the status came after the core's end";
    ASSERT_TRUE(testing::eventually([&] { return runNumber() == 0; }));
    EXPECT_EQ(readFile(resolv), kResolvConf);
    EXPECT_THAT(helperLog(), HasSubstr("VoneloHelper core exited unexpectedly status=1"));
    // The user who started the run learns how it ended; another operator does not.
    EXPECT_EQ(call({"status"}).out,
              "{\"ended\":{\"error\":\"vonelo stand-in core exiting with status 1\",\"run\":" +
                  std::to_string(run) + "},\"running\":false}\n");
    EXPECT_EQ(call({"status"}, 4242).out, "{\"running\":false}\n");
}

TEST_F(Daemon, StopWithNoCoreRestoresALeftoverBackup) {
    startHelper();
    std::filesystem::create_directories(state);
    auto prefs = makePreferences("resolvconf:" + resolv.string());
    ASSERT_TRUE(DNSManager(state / "dns-backup.json", *prefs, [] {}).takeOver("198.18.0.2"));
    ASSERT_NE(readFile(resolv), kResolvConf);
    EXPECT_EQ(call({"stop"}).out, "{}\n");
    EXPECT_EQ(readFile(resolv), kResolvConf);
    EXPECT_FALSE(std::filesystem::exists(state / "dns-backup.json"));
}

TEST_F(Daemon, StartFailuresAndStopsDuringAStart) {
    startHelper();
    // A configuration the guard would read and print by recursion: refused in words, and the helper serves
    // on.
    const auto deep = root / "deep.json";
    writeFile(deep, "{\"b\": 1, \"b\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}");
    EXPECT_EQ(start(deep).out,
              "{\"message\":\"" + std::string(protocol::configNestedTooDeeplyText) + "\"}\n");
    EXPECT_EQ(call({"status"}).out, "{\"running\":false}\n");

    auto reply = start(config("tun.yaml", "  mode: tun-error\n"));
    EXPECT_THAT(reply.out,
                StartsWith("{\"message\":\"TUN 启动失败,请先退出其他 VPN 或代理软件后再连接:\\ntime="));

    auto waiting =
        std::async(std::launch::async, [&] { return start(config("never.yaml", "  mode: never-ready\n")); });
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(state / "core.pid"); }));
    EXPECT_EQ(call({"stop"}).out, "{}\n");
    EXPECT_THAT(waiting.get().out, StartsWith("{\"message\":\"内核启动失败:\\n"));

    // Two starts from two connections: exactly one core is left, the later one.
    // Long enough that the second start always lands while the first still waits.
    auto ready = config("ready.yaml", "  mode: ready\n  delay-ms: 1000\n");
    auto a = std::async(std::launch::async, [&] { return start(ready); });
    auto b = std::async(std::launch::async, [&] { return start(ready); });
    std::string ra = a.get().out, rb = b.get().out;
    const std::string ok = "{\"message\":null}\n";
    ASSERT_TRUE((ra == ok) != (rb == ok)) << ra << rb;
    const std::string& loser = ra == ok ? rb : ra;
    EXPECT_TRUE(loser.starts_with("{\"message\":\"内核启动失败:\\n") ||
                loser == "{\"message\":\"连接已取消\"}\n")
        << loser;
    EXPECT_NE(runNumber(), 0u);
    EXPECT_EQ(call({"stop"}).out, "{}\n");
    EXPECT_EQ(readFile(resolv), kResolvConf);
}

// The start of a command line that runs a program with the setsockopt shim preloaded, failing the
// listed SOL_SOCKET options. A sanitizer build's runtime wants to be first among preloaded libraries;
// the shim intercepts no allocation, so it may come first here.
std::vector<std::string> withSockoptShim(const std::string& failing) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {
        "/usr/bin/env", std::string("LD_PRELOAD=") + VONELO_SOCKOPT_SHIM, "VONELO_FAIL_SOCKOPTS=" + failing,
        std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
}

// Both ways the kernel can tell who wrote: with SCM_PIDFD (Linux 6.5 on), and with
// SCM_CREDENTIALS alone, as on Debian 12's own 6.1 (played by a preloaded shim that
// refuses SO_PASSPIDFD). Admission must give the same answers in both.
struct Kernel {
    std::string name;
    bool withoutPassPidfd;
    std::string modeLine;
};

void PrintTo(const Kernel& kernel, std::ostream* out) {
    *out << kernel.name;
}

class DaemonOnKernel : public Daemon, public ::testing::WithParamInterface<Kernel> {
  protected:
    void startHelperOnKernel() {
        if (GetParam().withoutPassPidfd)
            startHelper(withSockoptShim("76"));
        else
            startHelper();
        // The socket answers as soon as it listens; the line follows a moment later.
        EXPECT_TRUE(testing::eventually([&] {
            return helperLog().find(GetParam().modeLine + "\n") != std::string::npos;
        })) << helperLog();
    }
};

INSTANTIATE_TEST_SUITE_P(
    Kernels, DaemonOnKernel,
    ::testing::Values(Kernel{"PassPidfd", false, "VoneloHelper admission: per-message pidfds"},
                      Kernel{"CredentialsOnly", true,
                             "VoneloHelper admission: per-message credentials with pidfd_open (kernel "
                             "without SO_PASSPIDFD)"}),
    [](const auto& test) { return test.param.name; });

TEST_P(DaemonOnKernel, AdmitsOnlyTheSignedAppRunByAnAllowedUser) {
    startHelperOnKernel();
    auto impostorCa = testing::makeCa(testing::named("VoneloVPN Development CA", "VoneloVPN Development"));
    auto impostorLeaf = testing::makeCert(impostorCa, testing::teamLeaf());
    struct Case {
        std::string name;
        std::filesystem::path program;
        std::optional<uid_t> uid;
        bool served;
    };
    std::vector<Case> cases = {
        {"signed app as root", client, std::nullopt, true},
        {"signed app as a listed operator", client, 4242, true},
        {"signed app as another user", client, 4243, false},
        {"unsigned", variant("unsigned"), std::nullopt, false},
        {"impostor CA with the same names", variant("impostor", &impostorLeaf), std::nullopt, false},
    };
#ifdef VONELO_DEV_CA_KEY
    testing::Credential devCa{readFile(VONELO_DEV_CA_KEY), readFile(VONELO_DEV_CA_CERT)};
    testing::Credential devLeaf{readFile(VONELO_DEV_SIGNING_KEY), readFile(VONELO_DEV_SIGNING_CERT)};
    auto otherTeam = testing::makeCert(devCa, testing::teamLeaf("AAAAAAAAAA"));
    cases.push_back({"other team", variant("other-team", &otherTeam), std::nullopt, false});
    cases.push_back({"other identifier", variant("other-id", &devLeaf, "us.moltenreed.Vonelo.Other"),
                     std::nullopt, false});
    cases.push_back({"re-signed by the maker", variant("resigned", &devLeaf), std::nullopt, true});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = call({"status"}, c.uid, c.program);
        const std::string rejected =
            "VoneloHelper rejected connection from pid " + std::to_string(run.pid) + "\n";
        if (c.served) {
            EXPECT_EQ(run.exitCode, 0);
            EXPECT_EQ(run.out, "{\"running\":false}\n");
            EXPECT_THAT(helperLog(), ::testing::Not(HasSubstr(rejected)));
        } else {
            EXPECT_THAT(run.err, StartsWith(kNoReply));
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(testing::eventually([&] { return helperLog().find(rejected) != std::string::npos; }));
        }
    }
}

TEST_F(Daemon, UsersWhoMayNotDriveTheHelperAreTurnedAwayBeforeTheyWrite) {
    startHelper();
    // Another user's connection that never writes must not hold a helper thread.
    auto child = inChild([&]() -> std::string {
        if (auto failure = becomeUser(4243); !failure.empty())
            return failure;
        auto socket = protocol::connectTo(sock.string());
        if (!socket)
            return "cannot connect: " + socket.error().message();
        // The helper closes the connection without waiting for a word.
        return closedByPeer(socket->fd()) ? "" : "the helper kept the connection open";
    });
    EXPECT_EQ(child.failure, "");
    EXPECT_TRUE(testing::eventually([&] {
        return helperLog().find("VoneloHelper rejected connection from pid " + std::to_string(child.pid)) !=
               std::string::npos;
    }));
}

TEST_P(DaemonOnKernel, TheWriterOfTheRequestIsJudged) {
    startHelperOnKernel();
    // This unsigned test connects; the signed client it starts writes: served.
    auto socket = protocol::connectTo(sock.string());
    ASSERT_TRUE(socket);
    auto served =
        runAs({client.string(), "--fd", std::to_string(socket->fd()), "version"}, std::nullopt, socket->fd());
    EXPECT_EQ(served.out, "{\"version\":\"1.0.5\"}\n");

    // The signed client connects and hands the socket to an unsigned program: refused.
    auto unsignedWriter = variant("unsigned-writer");
    auto refused = runAs({client.string(), "--connect-then-exec", unsignedWriter.string(), "--socket",
                          sock.string(), "version"});
    EXPECT_THAT(refused.err, StartsWith(kNoReply));
    EXPECT_TRUE(testing::eventually([&] {
        return helperLog().find("VoneloHelper rejected connection from pid " + std::to_string(refused.pid)) !=
               std::string::npos;
    }));
}

TEST_F(Daemon, PeersWithoutCredentialsOrRequestsAreDroppedSilently) {
    // A helper in its own pid namespace cannot see our pid: the kernel hands it none.
    startHelper({"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "--mount-proc"});
    // The client hears the end of the connection only after the helper has dealt with
    // it, so a line about it would be in the log by then.
    auto run = call({"version"});
    EXPECT_THAT(run.err, StartsWith(kNoReply));
    {
        // Connecting and leaving without a word; the helper closes its end in turn.
        auto socket = protocol::connectTo(sock.string());
        ASSERT_TRUE(socket);
        ASSERT_EQ(::shutdown(socket->fd(), SHUT_WR), 0);
        EXPECT_TRUE(closedByPeer(socket->fd()));
    }
    EXPECT_THAT(helperLog(), ::testing::Not(HasSubstr("rejected")));
    // unshare keeps SIGTERM to itself; its --kill-child takes the helper along on SIGKILL.
    helper->kill();
    helper->waitFor(std::chrono::seconds(5));
}

// The helper's threads, as the kernel lists them.
std::size_t threadsOf(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        ++count;
    return count;
}

TEST_F(Daemon, ClientsOneAfterAnotherAreServedWithoutNewThreads) {
    startHelper();
    const auto leave = [](protocol::Socket& socket) {
        return ::shutdown(socket.fd(), SHUT_WR) == 0 && closedByPeer(socket.fd());
    };
    // Each client waits until the helper has closed its connection, so the thread that served it is
    // idle again before the next one connects: the threads there are suffice.
    const auto oneClient = [&] {
        auto socket = protocol::connectTo(sock.string());
        return socket && leave(*socket);
    };
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(oneClient());
    const std::size_t settled = threadsOf(helper->pid());
    // As many as the helper must serve without growing; with every idle thread woken by each
    // connection, the count rose within a few thousand.
    for (int i = 0; i < 10'000; ++i)
        ASSERT_TRUE(oneClient()) << "client " << i;
    EXPECT_EQ(threadsOf(helper->pid()), settled);
    // The signed client, as the app does, connects again as soon as it has a reply, before the helper
    // has closed the last connection: served in full, still by the threads there are.
    auto run = call({"--repeat", "5000", "status"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(threadsOf(helper->pid()), settled);
}

TEST_F(Daemon, MalformedFramesCloseOnlyTheirConnection) {
    startHelper();
    auto frame = [](std::string_view payload) { return protocol::encodeFrame(payload); };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"truncated", std::string("\0\0\0\x64", 4) + "{\"op\":"},
        {"oversize", std::string("\x7f\xff\xff\xff", 4) + "{}"},
        {"not JSON", frame("hello")},
        {"wrong types", frame(R"({"op":"startCore","corePath":1,"resourceDir":"b","config":"c"})")},
        {"unknown operation", frame(R"({"op":"selfDestruct"})")},
        {"array", frame("[]")},
        {"invalid UTF-8", frame("{\"op\":\"getVersion\",\"x\":\"\xff\"}")},
        {"nested too deeply", frame(std::string(1 << 20, '['))},
        {"a path cut by a NUL",
         frame(
             R"({"op":"startCore","corePath":"/bin/true","resourceDir":"/etc/shadow\u0000","config":"c"})")},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        auto file = root / "raw";
        writeFile(file, bytes);
        auto run = call({"raw", file.string()});
        EXPECT_THAT(run.err, StartsWith(kNoReply)) << run.out;
        EXPECT_EQ(call({"version"}).out, "{\"version\":\"1.0.5\"}\n");
    }
    EXPECT_TRUE(helper->isRunning());
    EXPECT_FALSE(std::filesystem::exists(state / "core" / "geoip.dat"));
}

TEST_F(Daemon, SigtermStopsTheCoreRestoresDnsAndExitsZero) {
    // Without a core: a leftover backup is still given back.
    startHelper();
    std::filesystem::create_directories(state);
    auto prefs = makePreferences("resolvconf:" + resolv.string());
    ASSERT_TRUE(DNSManager(state / "dns-backup.json", *prefs, [] {}).takeOver("198.18.0.2"));
    helper->terminate();
    ASSERT_TRUE(helper->waitFor(std::chrono::seconds(10)));
    EXPECT_EQ(helper->terminationStatus(), 0);
    EXPECT_FALSE(helper->terminatedBySignal());
    EXPECT_EQ(readFile(resolv), kResolvConf);

    // With a core.
    startHelper();
    ASSERT_EQ(start(config("ready.yaml", "  mode: ready\n")).out, "{\"message\":null}\n");
    pid_t core = corePid();
    helper->terminate();
    ASSERT_TRUE(helper->waitFor(std::chrono::seconds(10)));
    EXPECT_EQ(helper->terminationStatus(), 0);
    EXPECT_FALSE(helper->terminatedBySignal());
    EXPECT_TRUE(testing::eventually([&] { return !testing::isAlive(core); }));
    EXPECT_EQ(readFile(resolv), kResolvConf);
    EXPECT_FALSE(std::filesystem::exists(state / "core.pid"));
}

TEST_F(Daemon, AHelperKilledHardIsRepairedByTheNextStart) {
    startHelper();
    ASSERT_EQ(start(config("ready.yaml", "  mode: ready\n")).out, "{\"message\":null}\n");
    pid_t core = corePid();
    helper->kill();
    ASSERT_TRUE(helper->waitFor(std::chrono::seconds(5)));
    ASSERT_TRUE(testing::isAlive(core));
    ASSERT_NE(readFile(resolv), kResolvConf);

    // The socket file of the dead helper is stale; the new one replaces it.
    startHelper();
    EXPECT_TRUE(testing::eventually([&] { return !testing::isAlive(core); }));
    EXPECT_EQ(readFile(resolv), kResolvConf);
    EXPECT_EQ(call({"status"}).out, "{\"running\":false}\n");
}

TEST_F(Daemon, RefusesToListenOverSomethingElse) {
    writeFile(sock, "not a socket");
    auto run = testing::run({kHelper, "--socket", sock.string(), "--state-dir", state.string(),
                             "--dns-backend", "resolvconf:" + resolv.string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(readFile(sock), "not a socket");

    std::filesystem::remove(sock);
    startHelper();
    // A second helper on a live socket leaves it alone.
    auto second = testing::run({kHelper, "--socket", sock.string(), "--state-dir", (root / "other").string(),
                                "--dns-backend", "resolvconf:" + resolv.string()});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(call({"version"}).out, "{\"version\":\"1.0.5\"}\n");
    struct stat st{};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST_F(Daemon, UsageErrorsExitTwo) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string errPart; // in what it writes to stderr
    };
    const Case cases[] = {
        {{"--bogus"}, 2, "unknown argument --bogus"},
        {{"--socket"}, 2, "--socket needs a path"},
        {{"--dns-backend", "carrier-pigeon"}, 2, "unknown DNS backend “carrier-pigeon”"},
        // The tests' memory store is not built into the helper.
        {{"--socket", (root / "memory.sock").string(), "--state-dir", state.string(), "--dns-backend",
          "memory:" + (root / "dns.json").string()},
         2,
         "unknown DNS backend “memory:"},
        {{"--help"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> argv = {kHelper};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto run = testing::run(argv);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_NE(run.err.find(c.errPart), std::string::npos) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(root / "dns.json"));
}

TEST_P(DaemonOnKernel, AWriterThatIsGoneBeforeItIsJudgedIsDroppedWithoutALine) {
    startHelperOnKernel();
    // Frozen, the helper reads the request only after its writer has exited and been
    // reaped: a client that ends right after writing, as a command-line tool may.
    auto socket = protocol::connectTo(sock.string());
    ASSERT_TRUE(socket);
    ASSERT_TRUE(testing::eventually([&] { return helperLog().find("rejected") == std::string::npos; }));
    ASSERT_EQ(::kill(helper->pid(), SIGSTOP), 0);
    auto writer = inChild([&]() -> std::string {
        auto sent = protocol::sendFrame(socket->fd(), protocol::encodeRequest(protocol::GetVersionRequest{}));
        return sent ? "" : "cannot send: " + sent.error().message();
    });
    ASSERT_EQ(::kill(helper->pid(), SIGCONT), 0);
    ASSERT_EQ(writer.failure, "");
    // The helper closes the connection unanswered.
    EXPECT_FALSE(protocol::receiveFrame(socket->fd()));
    EXPECT_THAT(helperLog(),
                ::testing::Not(HasSubstr("rejected connection from pid " + std::to_string(writer.pid))));
    EXPECT_EQ(call({"version"}).out, "{\"version\":\"1.0.5\"}\n");
}

TEST_F(Daemon, AHelperThatCannotReadCredentialsSaysSoAndExits) {
    auto run = testing::run([&] {
        auto argv = withSockoptShim("16,76");
        argv.insert(argv.end(), {kHelper, "--socket", sock.string(), "--state-dir", state.string(),
                                 "--dns-backend", "resolvconf:" + resolv.string(), "--foreground"});
        return argv;
    }());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, HasSubstr("VoneloHelper cannot listen: SO_PASSCRED: "));
    EXPECT_FALSE(protocol::connectTo(sock.string()));
}

TEST_F(Daemon, RejectionLinesAreRateLimitedPerUser) {
    startHelper();
    // Another user knocks as fast as it can; each knock is refused at connect time.
    constexpr int knocks = 300;
    auto began = std::chrono::steady_clock::now();
    auto child = inChild([&]() -> std::string {
        if (auto failure = becomeUser(4243); !failure.empty())
            return failure;
        for (int i = 0; i < knocks; ++i) {
            auto socket = protocol::connectTo(sock.string());
            if (!socket)
                return "knock " + std::to_string(i) + " cannot connect: " + socket.error().message();
            if (!closedByPeer(socket->fd()))
                return "knock " + std::to_string(i) + " was not turned away";
        }
        return {};
    });
    ASSERT_EQ(child.failure, "");
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    std::string log = helperLog();
    std::size_t lines = 0;
    for (auto at = log.find("VoneloHelper rejected connection from pid"); at != std::string::npos;
         at = log.find("VoneloHelper rejected connection from pid", at + 1))
        ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<std::size_t>(RejectionLog::kBurst * (seconds.count() + 2))) << log;
}

TEST(RejectionLog, WritesABurstASecondPerUidAndCountsTheRest) {
    RejectionLog rejections;
    using namespace std::chrono_literals;
    const auto t0 = RejectionLog::Clock::time_point{} + 100s;
    for (int i = 0; i < RejectionLog::kBurst; ++i)
        EXPECT_EQ(rejections.line(10 + i, 1000, t0 + i * 1ms),
                  "VoneloHelper rejected connection from pid " + std::to_string(10 + i));
    EXPECT_EQ(rejections.line(20, 1000, t0 + 10ms), std::nullopt);
    EXPECT_EQ(rejections.line(21, 1000, t0 + 999ms), std::nullopt);
    // Another uid has a share of its own.
    EXPECT_EQ(rejections.line(30, 1001, t0 + 20ms), "VoneloHelper rejected connection from pid 30");
    // A second later the next line carries the count of the ones left out.
    EXPECT_EQ(rejections.line(40, 1000, t0 + 1s),
              "VoneloHelper rejected connection from pid 40 (2 more rejected before it)");
    EXPECT_EQ(rejections.line(41, 1000, t0 + 1001ms), "VoneloHelper rejected connection from pid 41");
}

TEST_F(Daemon, ASecondHelperOnTheSameStateLeavesTheFirstOnesCoreAlone) {
    startHelper();
    ASSERT_EQ(start(config("ready.yaml", "  mode: ready\n")).out, "{\"message\":null}\n");
    pid_t core = corePid();
    const std::string takenOver = readFile(resolv);
    auto second = testing::run({kHelper, "--socket", sock.string(), "--state-dir", state.string(),
                                "--dns-backend", "resolvconf:" + resolv.string(), "--foreground"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_THAT(second.err,
                HasSubstr("VoneloHelper not started: another helper is running on " + state.string()));
    EXPECT_TRUE(testing::isAlive(core));
    EXPECT_EQ(corePid(), core);
    EXPECT_EQ(readFile(resolv), takenOver);
    EXPECT_NE(runNumber(), 0u);
}

TEST_F(Daemon, ARelativeStateDirectoryStillStartsTheCore) {
    startHelper({}, root.path(), "state");
    EXPECT_EQ(start(config("ready.yaml", "  mode: ready\n")).out, "{\"message\":null}\n") << helperLog();
    EXPECT_TRUE(testing::isAlive(corePid()));
}

TEST_F(Daemon, NothingStartsOnceSigtermHasBegunTheShutdown) {
    startHelper();
    // A core that ignores SIGTERM keeps the shutdown's stop busy for its grace period.
    ASSERT_EQ(start(config("stubborn.yaml", "  mode: ready\n  ignore-sigterm: true\n")).out,
              "{\"message\":null}\n");
    pid_t first = corePid();
    auto socket = protocol::connectTo(sock.string());
    ASSERT_TRUE(socket);
    helper->terminate();
    ASSERT_TRUE(testing::eventually([&] {
        return platform::fs::readFile(state / "core" / "mihomo.log").value_or("").find("ignoring it") !=
               std::string::npos;
    })) << platform::fs::readFile(state / "core" / "mihomo.log").value_or("");
    // A start written now, on a connection made before the signal, must not launch.
    auto late = runAs({client.string(), "--fd", std::to_string(socket->fd()), "start", kCore,
                       root.path().string(), config("ready.yaml", "  mode: ready\n").string()},
                      std::nullopt, socket->fd());
    EXPECT_THAT(late.err, StartsWith(kNoReply)) << late.out;
    ASSERT_TRUE(helper->waitFor(std::chrono::seconds(15)));
    EXPECT_EQ(helper->terminationStatus(), 0);
    EXPECT_TRUE(testing::eventually([&] { return !testing::isAlive(first); }));
    EXPECT_FALSE(std::filesystem::exists(state / "core.pid"));
    // No core of ours is left anywhere.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto exe = platform::fs::executablePathOfPid(std::atoi(entry.path().filename().c_str()));
        EXPECT_FALSE(exe && exe->starts_with((state / "bin" / "mihomo").string())) << entry.path();
    }
    EXPECT_EQ(readFile(resolv), kResolvConf);
}

} // namespace
} // namespace vonelo::helper
