// The core runner on real processes: the stand-in core, signed at test time with a
// test PKI, in a temp support directory, with the DNS takeover on a temp resolv.conf.

#include "vonelo/helper/core_runner.hpp"

#include "vonelo/codesign/codesign.hpp"
#include "vonelo/platform/fs.hpp"
#include "vonelo/platform/log.hpp"
#include "vonelo/platform/process.hpp"

#include "processes.hpp"
#include "signing.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vonelo::helper {
namespace {

using ::testing::HasSubstr;
using testing::readFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::writeFile;

// The device the DNS takeover is pointed at is the one the core's readiness line names, and only
// a name the kernel could have given a device.
TEST(TunDeviceOfLog, TakesOnlyANameTheKernelGives) {
    const auto lineFor = [](std::string_view device) {
        return "time=\"2026-12-18T00:00:00Z\" level=info msg=\"[TUN] Tun adapter listening at: " +
               std::string(device) + "([198.18.0.1/30],[]), mtu: 9000, auto route: true\"\n";
    };
    // The first readiness line wins, so utun9 is taken and other is ignored. Linux leaves 15 bytes
    // for a name, with the 16th for the terminator, and refuses an empty name, the two dot names,
    // a slash, a colon and white space. The kernel's white space includes the single byte A0,
    // hence that case; the last name is multi-byte but holds no such byte. The embedded zero needs
    // the explicit length 3, or the string would end at a.
    const struct {
        std::string log;
        std::string device;
    } cases[] = {
        {lineFor("Meta"), "Meta"},
        {"level=info msg=\"started\"\n" + lineFor("utun9") + lineFor("other"), "utun9"},
        {lineFor("fifteen-bytes15"), "fifteen-bytes15"},
        {lineFor("sixteen-bytes-16"), ""},
        {"level=info msg=\"no readiness line\"\n", ""},
        {"[TUN] Tun adapter listening at Meta([198.18.0.1/30],[])", ""},
        {"[TUN] Tun adapter listening at: Meta", ""},
        {lineFor(""), ""},
        {lineFor("."), ""},
        {lineFor(".."), ""},
        {lineFor("..."), "..."},
        {lineFor("a/b"), ""},
        {lineFor("a:b"), ""},
        {lineFor("tun%d"), ""},
        {lineFor("a b"), ""},
        {lineFor("a\tb"), ""},
        {lineFor("a\vb"), ""},
        {lineFor("a\fb"), ""},
        {lineFor(std::string("a\0b", 3)), ""},
        {lineFor("a\xA0z"), ""},
        {lineFor("\xE7\xBD\x91\xE5\x8D\xA1"), "\xE7\xBD\x91\xE5\x8D\xA1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tunDevice(c.log), c.device) << c.log;
}

// Two nameservers, so a file that was taken over, which holds a single one, cannot be mistaken for
// the restored text. The other lines show that a takeover leaves them as they were.
constexpr std::string_view kResolvConf = "# written by the test\n"
                                         "nameserver 1.1.1.1\n"
                                         "nameserver 8.8.8.8\n"
                                         "search example.test\n"
                                         "options ndots:2\n";

// The stand-in core without the build's signature, so each test signs its own.
std::string standinBody() {
    return testing::stripSignature(readFile(VONELO_STANDIN_PATH));
}

// Collects the platform log's lines while it lives. The observer holds a pointer to this object,
// so the destructor takes it out again before the vector and the mutex go. The mutex is there
// because lines may arrive from threads other than the test's.
struct LogCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
    LogCapture() {
        platform::log::setObserver([this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        });
    }
    ~LogCapture() { platform::log::setObserver({}); }
    // Empties the buffer as it returns it, so a test can call it once to drop earlier lines and
    // later see only what followed.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
    bool contains(std::string_view needle) {
        std::lock_guard lock(mutex);
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
};

// Keeps the setuid, setgid and sticky bits along with the nine permission bits, so 04755 would not
// pass for 0755. A failed stat leaves the structure zeroed: mode and owner then read as 0, and it
// is the expectation in here that fails the test.
mode_t modeOf(const std::filesystem::path& p, uid_t* uid = nullptr, gid_t* gid = nullptr) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    if (uid)
        *uid = st.st_uid;
    if (gid)
        *gid = st.st_gid;
    return st.st_mode & 07777;
}

// What a start reply carries: no message for a start that succeeded.
std::optional<std::string> replyMessage(const std::expected<void, std::string>& started) {
    return started ? std::nullopt : std::optional<std::string>(started.error());
}

// The extra text goes under the vonelo-standin key, so callers indent it by two spaces and end it
// with a newline. With ready and a delay-ms of 100 the key gets two entries, mode: ready and
// delay-ms: 100.
std::string standinConfig(std::string_view mode, std::string_view extra = "") {
    return "mixed-port: 19691\nvonelo-standin:\n  mode: " + std::string(mode) + "\n" + std::string(extra);
}

// Member order matters: the temp folder comes before the paths in it, the maker before the leaf it
// signs and the anchors read from its certificate. A runner made as a local in a test body is gone
// before the members its options point at.
class CoreRunnerTest : public ::testing::Test {
  protected:
    TempDir root{"vonelo-runner"};
    testing::Credential maker = testing::makeCa(testing::named("Runner Test Maker", "Moltenreed"));
    testing::Credential leaf = testing::makeCert(maker, testing::teamLeaf());
    codesign::AnchorStore anchors = std::move(*codesign::AnchorStore::fromPem(maker.certPem));
    std::filesystem::path resolv = root / "resolv.conf";
    std::filesystem::path resources = root / "resources";
    std::atomic<int> flushes{0};
    LogCapture log;

    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the runner sets root ownership; run the suite as root";
        writeFile(resolv, kResolvConf);
        std::filesystem::create_directories(resources);
    }

    // With no argument the DNS backend is the temp resolv.conf. The returned options point into
    // the fixture, at the anchors and through the flush callback at the counter, so they must not
    // outlive it.
    CoreRunnerOptions options(std::string backend = {}) {
        CoreRunnerOptions o;
        o.supportDir = root / "support";
        auto prefs = makePreferences(backend.empty() ? "resolvconf:" + resolv.string() : backend);
        EXPECT_TRUE(prefs.has_value()) << prefs.error();
        o.preferences = *prefs;
        o.flushCaches = [this] { ++flushes; };
        o.anchors = &anchors;
        return o;
    }

    // A core signed at test time; `variant` changes the body, and so the code hash.
    std::string core(const std::string& name, const testing::Credential& signer, std::string_view identifier,
                     int variant = 0) {
        auto path = root / name;
        writeFile(path, standinBody() + std::string(static_cast<std::size_t>(variant), '\0'));
        ::chmod(path.c_str(), 0755);
        auto id = codesign::SigningIdentity::fromPem(signer.keyPem, signer.certPem);
        EXPECT_TRUE(codesign::sign(path, identifier, *id).has_value());
        return path.string();
    }
    // Writes and signs the file anew on each call, but name and content depend on variant alone,
    // so two calls with the same number give the same code hash.
    std::string goodCore(int variant = 0) {
        return core("mihomo-" + std::to_string(variant), leaf, "us.moltenreed.Vonelo.mihomo", variant);
    }

    std::optional<std::string> startOn(CoreRunner& runner, const std::string& corePath,
                                       const std::string& config) {
        return replyMessage(runner.start(corePath, resources.string(), config));
    }
    // Runs on the runner's queue, as the start's own steps there do, so the two cannot interleave;
    // it returns once the stop is done.
    void stop(CoreRunner& runner) {
        runner.queue().sync([&] { runner.stop(); });
    }
    bool running(CoreRunner& runner) {
        return runner.queue().sync([&] { return runner.isRunning(); });
    }
    pid_t pidOf(CoreRunner& runner) { return std::stoi(readFile(runner.paths().pidFile)); }
};

// Three starts on one runner follow the copy and validation counts: (1,1) after the first, still
// (1,1) for the same code, (2,2) for another code hash. The final stop must leave no trace in the
// pid file, the backup or resolv.conf.
TEST_F(CoreRunnerTest, StartsInstallsValidatesCachesAndHandsDnsOverAndBack) {
    auto runner = CoreRunner::create(options());
    const auto& p = runner->paths();
    auto config = standinConfig("ready", "  delay-ms: 100\n");
    ASSERT_EQ(startOn(*runner, goodCore(), config), std::nullopt);

    for (const auto& [dir, mode] : {std::pair{p.supportDir, 0755u}, {p.binDir, 0755u}, {p.coreDir, 0700u}}) {
        uid_t uid = 1;
        gid_t gid = 1;
        EXPECT_EQ(modeOf(dir, &uid, &gid), mode) << dir;
        EXPECT_EQ(uid, 0u);
        EXPECT_EQ(gid, 0u);
    }
    EXPECT_EQ(modeOf(p.coreBinary), 0755u);
    EXPECT_EQ(modeOf(p.configFile), 0600u);
    EXPECT_EQ(modeOf(p.logFile), 0600u);
    EXPECT_EQ(readFile(p.configFile), config);
    EXPECT_THAT(readFile(p.logFile), HasSubstr("Tun adapter listening at"));
    pid_t first = pidOf(*runner);
    EXPECT_TRUE(testing::isAlive(first));
    EXPECT_TRUE(running(*runner));
    EXPECT_EQ(readFile(resolv),
              "# written by the test\nnameserver 198.18.0.2\nsearch example.test\noptions ndots:2\n");
    EXPECT_TRUE(log.contains("VoneloHelper core started pid=" + std::to_string(first)));
    EXPECT_EQ(runner->queue().sync([&] { return std::pair(runner->copyCount(), runner->validationCount()); }),
              std::pair(1, 1));
    int flushesAfterFirst = flushes.load();
    EXPECT_GE(flushesAfterFirst, 1);

    // Same core again: the old core stops first; no copy, no validation.
    struct stat before{};
    ::stat(p.coreBinary.c_str(), &before);
    // goodCore() has just rewritten and re-signed the source, so its timestamps are new; that the
    // counts stay at (1,1) shows the code hash decides.
    ASSERT_EQ(startOn(*runner, goodCore(), config), std::nullopt);
    struct stat after{};
    ::stat(p.coreBinary.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_FALSE(testing::isAlive(first));
    EXPECT_TRUE(log.contains("VoneloHelper core stopped"));
    EXPECT_EQ(runner->queue().sync([&] { return std::pair(runner->copyCount(), runner->validationCount()); }),
              std::pair(1, 1));

    // An update with another code hash replaces the copy and is validated fully.
    ASSERT_EQ(startOn(*runner, goodCore(1), config), std::nullopt);
    EXPECT_EQ(runner->queue().sync([&] { return std::pair(runner->copyCount(), runner->validationCount()); }),
              std::pair(2, 2));
    EXPECT_EQ(codesign::codeHash(p.coreBinary), codesign::codeHash(std::filesystem::path(goodCore(1))));

    pid_t last = pidOf(*runner);
    stop(*runner);
    EXPECT_FALSE(testing::isAlive(last));
    EXPECT_FALSE(running(*runner));
    EXPECT_FALSE(std::filesystem::exists(p.pidFile));
    EXPECT_FALSE(std::filesystem::exists(p.backupFile));
    EXPECT_EQ(readFile(resolv), kResolvConf);
}

// The core stores subscriptions (servers, passwords, the subscription's token) and its cache in its home,
// with modes open to everyone: only root may reach them, also in a home an earlier version left open.
TEST_F(CoreRunnerTest, WhatTheCoreWritesInItsHomeIsRootsAlone) {
    // Under 022 an ordinary create gives 0644 files and 0755 folders, so the tighter modes checked
    // below cannot come from the test's own mask. It is put back once the core has started.
    const mode_t own = ::umask(022);
    auto runner = CoreRunner::create(options());
    const auto& p = runner->paths();
    // The folder exists with 0755 before the start, so the start has to tighten it rather than
    // merely create it closed.
    std::filesystem::create_directories(p.coreDir);
    ::chmod(p.coreDir.c_str(), 0755);
    auto config = standinConfig("ready", "  home-files: [cache.db, proxies/subscription]\n");
    ASSERT_EQ(startOn(*runner, goodCore(), config), std::nullopt);
    ::umask(own);

    EXPECT_EQ(modeOf(p.coreDir), 0700u);
    EXPECT_EQ(modeOf(p.coreDir / "cache.db"), 0600u);
    EXPECT_EQ(modeOf(p.coreDir / "proxies"), 0700u);
    EXPECT_EQ(modeOf(p.coreDir / "proxies" / "subscription"), 0600u);
    stop(*runner);
}

// The core stays root (a process rule must read the /proc entries of every user's processes) but keeps
// only what its TUN, its sockets and those rules use, and can never gain more.
TEST_F(CoreRunnerTest, TheCoreRunsAsRootWithOnlyTheCapabilitiesItUses) {
    auto runner = CoreRunner::create(options());
    ASSERT_EQ(startOn(*runner, goodCore(), standinConfig("ready")), std::nullopt);
    // Taken while the core runs: after the stop both its pid file and its /proc entry are gone.
    const std::string status = readFile("/proc/" + std::to_string(pidOf(*runner)) + "/status");
    stop(*runner);

    std::string lines;
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Uid:") || line.starts_with("Cap") || line.starts_with("NoNewPrivs:"))
            lines += line + "\n";
    // The bits are 12, 13, 10, 19 and 2, which add up to hex 83404; printed with 16 digits that is
    // 0000000000083404, the form the kernel uses in status. The buffer of 17 leaves room for the
    // terminator.
    const std::uint64_t kept = 1ULL << CAP_NET_ADMIN | 1ULL << CAP_NET_RAW | 1ULL << CAP_NET_BIND_SERVICE |
                               1ULL << CAP_SYS_PTRACE | 1ULL << CAP_DAC_READ_SEARCH;
    char mask[17];
    std::snprintf(mask, sizeof mask, "%016llx", static_cast<unsigned long long>(kept));
    const std::string m = mask;
    // The four Uid fields are the real, effective, saved and filesystem ids. The bounding set
    // matters as much as the effective one: an exec by root regains what the bounding set allows,
    // so it has to be cut to the same mask. NoNewPrivs closes the way through setuid programs and
    // file capabilities.
    EXPECT_EQ(lines, "Uid:\t0\t0\t0\t0\nCapInh:\t" + m + "\nCapPrm:\t" + m + "\nCapEff:\t" + m +
                         "\nCapBnd:\t" + m + "\nCapAmb:\t0000000000000000\nNoNewPrivs:\t1\n");
}

// A process rule finds the program behind a socket as the core does: it lists /proc/<pid>/fd of the
// socket owner's processes, reads each link, then /proc/<pid>/exe. With the core's capabilities that works
// for another user's process; without either of the two kept for it, the lookup finds nothing.
TEST(CoreCapabilities, LetTheCoreFindTheProgramBehindAnotherUsersSocket) {
    ASSERT_EQ(::geteuid(), 0u) << "confining the core takes root; run the suite as root";
    // Async-signal-safe steps only between the fork and the exec: the test runs threads.
    const pid_t owner = ::fork();
    if (owner == 0) {
        // Groups go first: once the uid has left root, the process may no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(127);
        int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
        // A fixed descriptor number lets the parent find the link by name. A duplicate made by
        // dup2 stays open across the exec that follows.
        if (sock < 0 || ::dup2(sock, 7) < 0)
            ::_exit(127);
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(owner, 0);
    const std::string procDir = "/proc/" + std::to_string(owner);
    auto linkOf = [](const std::string& path) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(path, ec);
        return ec ? std::string() : target.string();
    };
    std::string socketLink, program;
    // Until the exec, exe still names the test program, and fd 7 need not exist yet; both links
    // have to be in their final form before the lookups begin.
    ASSERT_TRUE(testing::eventually([&] {
        socketLink = linkOf(procDir + "/fd/7");
        program = linkOf(procDir + "/exe");
        return socketLink.starts_with("socket:[") && program.ends_with("/sleep");
    }));

    // In the script, $1 is the owner's pid and $2 the socket link, with the word sh filling $0. If
    // the fd folder cannot be listed, the pattern stays unexpanded, no link matches, and the
    // output is empty.
    const std::string lookup =
        "for f in /proc/$1/fd/*; do "
        "if [ \"$(readlink \"$f\")\" = \"$2\" ]; then readlink /proc/$1/exe; exit; fi; done";
    // The fd folder belongs to the other user and is closed to others, so listing it takes
    // CAP_DAC_READ_SEARCH; reading the links in it and exe passes a ptrace access check, which
    // takes CAP_SYS_PTRACE for another user's process. Dropping either bit empties the result.
    for (const auto& [kept, found] : {std::pair{kCoreCapabilities, true},
                                      {kCoreCapabilities & ~(1ULL << CAP_DAC_READ_SEARCH), false},
                                      {kCoreCapabilities & ~(1ULL << CAP_SYS_PTRACE), false}}) {
        testing::TempDir dir("vonelo-lookup");
        const auto outPath = dir / "out";
        platform::UniqueFd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(out);
        platform::SpawnOptions options{.executable = "/bin/sh",
                                       .arguments = {"-c", lookup, "sh", std::to_string(owner), socketLink},
                                       .outputFd = out.get()};
        options.keptCapabilities = kept;
        auto child = platform::ChildProcess::spawn(options);
        ASSERT_TRUE(child) << child.error();
        ASSERT_TRUE(child->waitFor(std::chrono::seconds(10)));
        EXPECT_EQ(readFile(outPath), found ? program + "\n" : "") << std::hex << kept;
    }
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
}

// Each case begins with a good core running, so a refused one has to bring down more than itself:
// the earlier core stops, its installed copy and pid file go, and DNS returns to the original
// text.
TEST_F(CoreRunnerTest, CoresThatFailTheCheckAreNeverRunNorLeftBehind) {
    // Signed by the right maker but for another team, so the chain holds and only the team is
    // wrong.
    auto otherTeam = testing::makeCert(maker, testing::teamLeaf("AAAAAAAAAA"));
    // Same name as the real maker but another key: the issuer name on its leaf matches, the
    // signature does not.
    auto impostorCa = testing::makeCa(testing::named("Runner Test Maker", "Moltenreed"));
    auto impostor = testing::makeCert(impostorCa, testing::teamLeaf());
    struct Case {
        std::string name;
        std::string path;
    };
    std::vector<Case> cases = {
        {"unsigned",
         [&] {
             auto path = root / "unsigned";
             writeFile(path, standinBody());
             ::chmod(path.c_str(), 0755);
             return path.string();
         }()},
        {"other identifier", core("other-id", leaf, "us.moltenreed.Vonelo")},
        // Other bodies: the code hash names identifier and body only, so the same body
        // under another signature is the very code already installed and checked.
        {"other team", core("other-team", otherTeam, "us.moltenreed.Vonelo.mihomo", 2)},
        {"impostor CA", core("impostor", impostor, "us.moltenreed.Vonelo.mihomo", 3)},
    };
    auto runner = CoreRunner::create(options());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The refusal in the previous round removed the installed copy, so this start has to
        // install and check it afresh.
        ASSERT_EQ(startOn(*runner, goodCore(), standinConfig("ready")), std::nullopt);
        pid_t earlier = pidOf(*runner);
        EXPECT_EQ(startOn(*runner, c.path, standinConfig("ready")), "内核签名校验失败");
        EXPECT_FALSE(testing::isAlive(earlier));
        EXPECT_FALSE(running(*runner));
        EXPECT_FALSE(std::filesystem::exists(runner->paths().coreBinary));
        EXPECT_FALSE(std::filesystem::exists(runner->paths().pidFile));
        EXPECT_EQ(readFile(resolv), kResolvConf);
    }
}

TEST_F(CoreRunnerTest, AMissingCorePathRemovesTheInstalledCopy) {
    auto runner = CoreRunner::create(options());
    ASSERT_EQ(startOn(*runner, goodCore(), standinConfig("ready")), std::nullopt);
    auto reply = startOn(*runner, (root / "no-such-core").string(), standinConfig("ready"));
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, StartsWith("准备内核失败:"));
    EXPECT_THAT(*reply, HasSubstr("No such file or directory"));
    EXPECT_FALSE(std::filesystem::exists(runner->paths().coreBinary));
    EXPECT_FALSE(running(*runner));
    EXPECT_EQ(readFile(resolv), kResolvConf);
}

TEST_F(CoreRunnerTest, GeoDataIsCopiedOnlyWhenMissingOrOfAnotherSize) {
    auto runner = CoreRunner::create(options());
    const auto& coreDir = runner->paths().coreDir;
    std::filesystem::create_directories(coreDir);
    // Only sizes are compared: NEWGEOIP and OLDGEOIP both have 8 bytes, so the old file stays,
    // while country-v2 has 10 against 7 for country and is copied.
    writeFile(resources / "geoip.dat", "NEWGEOIP");
    writeFile(coreDir / "geoip.dat", "OLDGEOIP"); // same size, other content
    writeFile(resources / "Country.mmdb", "country-v2");
    writeFile(coreDir / "Country.mmdb", "country");
    // A setuid source does not become a setuid copy owned by root.
    ::chmod((resources / "Country.mmdb").c_str(), 04755);
    // geosite.dat has no source: skipped silently.
    ASSERT_EQ(startOn(*runner, goodCore(), standinConfig("ready")), std::nullopt);
    EXPECT_EQ(readFile(coreDir / "geoip.dat"), "OLDGEOIP");
    EXPECT_EQ(readFile(coreDir / "Country.mmdb"), "country-v2");
    EXPECT_EQ(modeOf(coreDir / "Country.mmdb"), 0600u);
    EXPECT_FALSE(std::filesystem::exists(coreDir / "geosite.dat"));

    // A link in the requested folder is not followed by root.
    writeFile(root / "private", "not for the core folder");
    std::filesystem::create_symlink(root / "private", resources / "geosite.dat");
    // This start has no caller identity, so the link would be opened as root; it is passed over
    // and the start still succeeds.
    ASSERT_EQ(startOn(*runner, goodCore(), standinConfig("ready")), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(coreDir / "geosite.dat"));
    stop(*runner);
}

// The customary uid and gid of nobody on Linux. It owns nothing the tests create, so it gets only
// the permissions for others.
constexpr CallerIdentity kNobody{65534, 65534};

// Replaces every occurrence of `from` with `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not replaced again. from must not be empty, since an empty string is found at every
    // position.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST_F(CoreRunnerTest, FilesAreOpenedWithTheSendersRightsOnly) {
    // The sender may pass through the test's folder, but not into "private".
    ::chmod(root.path().c_str(), 0755);
    ::chmod(resources.c_str(), 0755);
    // Mode 0700 on the folder alone hides what is in it: the files below may be readable by their
    // own modes, yet nobody cannot reach them.
    const auto privateDir = root / "private";
    std::filesystem::create_directories(privateDir);
    ::chmod(privateDir.c_str(), 0700);
    const std::string hiddenCore = privateDir / "mihomo";
    std::filesystem::copy_file(goodCore(), hiddenCore);
    const std::string rootOnlyCore = goodCore(1);
    ::chmod(rootOnlyCore.c_str(), 0600);
    // Root-only geodata beside a root-only folder of it.
    writeFile(resources / "geoip.dat", "root only geoip");
    ::chmod((resources / "geoip.dat").c_str(), 0600);
    const auto privateResources = privateDir / "resources";
    std::filesystem::create_directories(privateResources);
    for (const char* name : kGeoDataFiles)
        writeFile(privateResources / name, std::string("secret ") + name);

    auto runner = CoreRunner::create(options());
    const auto& p = runner->paths();
    // The helper itself could read every one of these: the sender could not.
    auto start = [&](const std::string& core, const std::filesystem::path& dir) {
        return replyMessage(runner->start(core, dir.string(), standinConfig("ready"), kNobody));
    };
    // Four replies pair up: a core that exists and one that does not, first in the closed folder,
    // then in the open one.
    auto hidden = start(hiddenCore, resources);
    auto hiddenMissing = start(privateDir / "absent", resources);
    auto rootOnly = start(rootOnlyCore, privateResources);
    auto missing = start((root / "absent").string(), privateResources);
    for (const auto& reply : {hidden, hiddenMissing, rootOnly, missing}) {
        ASSERT_TRUE(reply);
        EXPECT_THAT(*reply, StartsWith("准备内核失败:"));
    }
    // A file in a folder the sender cannot search reads exactly as a missing one.
    EXPECT_EQ(replaced(*hidden, hiddenCore, "X"),
              replaced(*hiddenMissing, (privateDir / "absent").string(), "X"));
    EXPECT_THAT(*hidden, HasSubstr("Permission denied"));
    // Where the sender can look, only the system's own answer to the open differs.
    EXPECT_THAT(*rootOnly, HasSubstr("Permission denied"));
    EXPECT_EQ(
        replaced(replaced(*rootOnly, rootOnlyCore, "X"), "Permission denied", "E"),
        replaced(replaced(*missing, (root / "absent").string(), "X"), "No such file or directory", "E"));

    EXPECT_FALSE(std::filesystem::exists(p.coreBinary));
    EXPECT_FALSE(running(*runner));
    for (const char* name : kGeoDataFiles)
        EXPECT_FALSE(std::filesystem::exists(p.coreDir / name)) << name;
    EXPECT_EQ(runner->queue().sync([&] { return runner->copyCount(); }), 0);

    // A readable core starts; the root-only geodata is still not copied.
    ASSERT_EQ(start(goodCore(2), privateResources), std::nullopt);
    // After the closed folder comes the open one, where geoip.dat itself is 0600. Geodata that
    // cannot be opened with the sender's rights is left out without failing the start.
    ASSERT_EQ(start(goodCore(2), resources), std::nullopt);
    for (const char* name : kGeoDataFiles)
        EXPECT_FALSE(std::filesystem::exists(p.coreDir / name)) << name;
    stop(*runner);
}

TEST_F(CoreRunnerTest, AnOversizedCoreFailsTheStartBeforeAnyByteIsRead) {
    auto runner = CoreRunner::create(options());
    const auto core = root / "huge-core";
    {
        int fd = ::open(core.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
        ASSERT_GE(fd, 0);
        // off_t makes the shift 64 bits wide; an int would overflow. The size is 4294967296 bytes,
        // sixteen times the limit, and its low 32 bits are all zero, so a size kept in 32 bits
        // would read as an empty file.
        ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0); // 4 GiB, sparse
        ::close(fd);
    }
    auto reply = startOn(*runner, core.string(), standinConfig("ready"));
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, StartsWith("准备内核失败:"));
    EXPECT_THAT(*reply, HasSubstr("larger than 256 MiB"));
    EXPECT_FALSE(std::filesystem::exists(runner->paths().coreBinary));
    EXPECT_FALSE(running(*runner));
}

TEST_F(CoreRunnerTest, GeoDataFromTheSenderReplacesAGoodCopyOnlyWithACompleteOne) {
    ::chmod(root.path().c_str(), 0755);
    ::chmod(resources.c_str(), 0755);
    writeFile(root / "packaged-geoip", "packaged geoip data");
    ::chmod((root / "packaged-geoip").c_str(), 0644);
    writeFile(root / "root-only", "root-only data");
    ::chmod((root / "root-only").c_str(), 0600);
    // The sizes matter, as equal ones would count as unchanged: this text has 13 bytes, against 16
    // for the fresh data, 19 for the packaged and 14 for the root-only one.
    const std::string good = "the good copy";
    const auto source = resources / "geoip.dat";
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string expected;
    };
    // A case that expects the good copy has a source the runner must turn down without failing the
    // start. Links are opened with the sender's rights here, so one to a readable file is followed
    // and one to a root-only file is not.
    const std::vector<Case> cases = {
        {"regular file",
         [&] {
             writeFile(source, "fresh geoip data");
             ::chmod(source.c_str(), 0644);
         },
         "fresh geoip data"},
        {"link to a file", [&] { std::filesystem::create_symlink(root / "packaged-geoip", source); },
         "packaged geoip data"},
        {"link to a file the sender cannot read",
         [&] { std::filesystem::create_symlink(root / "root-only", source); }, good},
        {"larger than allowed",
         [&] {
             int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
             // One byte over the limit, the smallest size that has to be refused.
             ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxGeoDataSize + 1)), 0);
             ::close(fd);
         },
         good},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(source.c_str(), 0644), 0); }, good},
    };
    auto runner = CoreRunner::create(options());
    const auto& coreDir = runner->paths().coreDir;
    const auto core = goodCore();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(coreDir);
        writeFile(coreDir / "geoip.dat", good);
        ::chmod((coreDir / "geoip.dat").c_str(), 0600);
        struct stat before{};
        ::stat((coreDir / "geoip.dat").c_str(), &before);
        std::filesystem::remove(source);
        c.make();
        // An ordinary read-only open of the fifo would wait for a writer that never comes, so a
        // start that returns also shows that the copy did not block on it.
        ASSERT_EQ(replyMessage(runner->start(core, resources.string(), standinConfig("ready"), kNobody)),
                  std::nullopt);
        EXPECT_EQ(readFile(coreDir / "geoip.dat"), c.expected);
        struct stat after{};
        ::stat((coreDir / "geoip.dat").c_str(), &after);
        // Kept means untouched; replaced means a new file put in place whole.
        EXPECT_EQ(after.st_ino == before.st_ino, c.expected == good);
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        EXPECT_EQ(after.st_uid, 0u);
        for (const auto& entry : std::filesystem::directory_iterator(coreDir))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".geoip.dat")) << entry.path();
    }
    stop(*runner);
}

// The runner tells three ends of the wait apart: a TUN error line in the log, an exit before
// readiness and the timeout. The first answers with that one line, the others with their message
// followed by log text.
TEST_F(CoreRunnerTest, ReadinessFailuresAnswerTheirMessagesAndCleanUp) {
    struct Case {
        std::string name;
        std::string config;
        std::string prefix;
        std::string contains;
    };
    const std::string tunLine = "Start TUN listening error: configure tun interface: operation not permitted";
    std::vector<Case> cases = {
        {"TUN error line", standinConfig("tun-error", "  delay-ms: 50\n"),
         "TUN 启动失败,请先退出其他 VPN 或代理软件后再连接:\ntime=\"", tunLine},
        {"exit before ready", standinConfig("exit-before-ready", "  exit-status: 4\n"), "内核启动失败:\n",
         "level=info"},
        {"never ready", standinConfig("never-ready"), "内核启动超时:\n", "level=info"},
        {"bad configuration", "mode: [unclosed\n", "内核启动失败:\n", "level=fatal msg=\"Parse config error"},
    };
    auto o = options();
    // Only the never-ready case runs into this limit; the others end sooner by a log line or an
    // exit.
    o.readinessTimeout = std::chrono::milliseconds(1500);
    auto runner = CoreRunner::create(o);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = startOn(*runner, goodCore(), c.config);
        ASSERT_TRUE(reply);
        EXPECT_THAT(*reply, StartsWith(c.prefix));
        EXPECT_THAT(*reply, HasSubstr(c.contains));
        if (c.name == "TUN error line") {
            // Exactly one line follows the message.
            auto tail = reply->substr(reply->find('\n') + 1);
            EXPECT_EQ(tail.find('\n'), std::string::npos);
            EXPECT_THAT(tail, ::testing::EndsWith(tunLine + "\""));
        }
        // Polled, so the test does not rely on the cleanup being finished at the moment the reply
        // arrives.
        EXPECT_TRUE(testing::eventually([&] { return !running(*runner); }));
        EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(runner->paths().pidFile); }));
        EXPECT_EQ(readFile(resolv), kResolvConf);
    }
}

// The core prints names from the profile as they are: bytes that are not UTF-8 before the readiness line
// must not hide it, and the tail of the log carries them replaced.
TEST_F(CoreRunnerTest, BytesThatAreNotUTF8DoNotHideTheReadinessLine) {
    auto runner = CoreRunner::create(options());
    ASSERT_EQ(startOn(*runner, goodCore(), standinConfig("invalid-utf8", "  delay-ms: 100\n")), std::nullopt);
    EXPECT_TRUE(running(*runner));
    const std::string written = readFile(runner->paths().logFile);
    // The raw bytes are in the file and come first, so the search for readiness did have to pass
    // them; logTail, not the file, is where EF BF BD, the UTF-8 form of U+FFFD, takes their place.
    EXPECT_LT(written.find("\xFF\xFE"), written.find("Tun adapter listening at"));
    EXPECT_THAT(runner->logTail(kLogTailBytes), HasSubstr("\xEF\xBF\xBD"));
    stop(*runner);
}

TEST_F(CoreRunnerTest, LogTailReplacesACharacterCutAtItsStart) {
    auto runner = CoreRunner::create(options());
    std::filesystem::create_directories(runner->paths().coreDir);
    // 1000 three-byte characters: the last 2000 bytes begin inside one.
    std::string text;
    // 3000 bytes in all, so the tail starts at offset 1000, the second byte of a character, as
    // 1000 = 3 * 333 + 1. The two leftover bytes become one replacement of 3 bytes, and 666 whole
    // characters follow: 3 + 1998 = 2001 bytes, one more than was taken from the file.
    for (int i = 0; i < 1000; ++i)
        text += "内";
    writeFile(runner->paths().logFile, text);
    std::string tail = runner->logTail(kLogTailBytes);
    EXPECT_THAT(tail, StartsWith("\xEF\xBF\xBD内"));
    EXPECT_EQ(tail.find("\xEF\xBF\xBD", 3), std::string::npos);
    EXPECT_EQ(tail.size(), 3u + 666u * 3u);
    writeFile(runner->paths().logFile, "short");
    EXPECT_EQ(runner->logTail(kLogTailBytes), "short");
    std::filesystem::remove(runner->paths().logFile);
    EXPECT_EQ(runner->logTail(kLogTailBytes), "");
}

TEST_F(CoreRunnerTest, StopWhileIdleOnlyRestoresALeftoverBackup) {
    {
        // Plays an earlier helper: it takes DNS over and goes out of scope without a restore,
        // leaving the backup file and the changed resolv.conf behind.
        DNSManager dns((root / "support" / "dns-backup.json"),
                       *makePreferences("resolvconf:" + resolv.string()), [] {});
        std::filesystem::create_directories(root / "support");
        ASSERT_TRUE(dns.takeOver(kCoreDNSAddress));
    }
    ASSERT_NE(readFile(resolv), kResolvConf);
    // Construction restores; take over again to leave a backup for the idle stop.
    auto runner = CoreRunner::create(options());
    EXPECT_EQ(readFile(resolv), kResolvConf);
    DNSManager((root / "support" / "dns-backup.json"), *makePreferences("resolvconf:" + resolv.string()), [] {
    }).takeOver(kCoreDNSAddress);
    // Creating the runner has already restored DNS once, so the buffer is emptied to make sure the
    // line found below comes from the stop.
    log.take();
    stop(*runner);
    EXPECT_EQ(readFile(resolv), kResolvConf);
    auto lines = log.take();
    EXPECT_THAT(lines, ::testing::Contains("VoneloHelper DNS restored"));
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains("VoneloHelper core stopped")));
}

TEST_F(CoreRunnerTest, ACoreThatCrashesWhileRunningIsCleanedUp) {
    auto runner = CoreRunner::create(options());
    // The 300 ms between readiness and the crash leave time for the checks made while the core
    // still runs.
    ASSERT_EQ(startOn(*runner, goodCore(),
                      standinConfig("crash-after-ready", "  crash-after-ms: 300\n  exit-status: 3\n")),
              std::nullopt);
    const std::uint64_t run = runner->queue().sync([&] { return runner->runNumber(); });
    // nullopt stands for the caller of startOn, who gave no identity; a number stands for that
    // uid.
    auto endTold = [&](std::optional<std::uint32_t> user) {
        return runner->queue().sync([&] { return runner->lastRunEnd(user); });
    };
    EXPECT_EQ(endTold(std::nullopt), std::nullopt) << "nothing ended while the core runs";
    EXPECT_EQ(readFile(resolv).find("198.18.0.2") != std::string::npos, true);
    ASSERT_TRUE(
        testing::eventually([&] { return log.contains("VoneloHelper core exited unexpectedly status=3"); }));
    EXPECT_FALSE(running(*runner));
    EXPECT_FALSE(std::filesystem::exists(runner->paths().pidFile));
    EXPECT_EQ(readFile(resolv), kResolvConf);
    // The user whose run it was learns its last error; another user learns nothing of it.
    EXPECT_EQ(endTold(std::nullopt), (protocol::RunEnd{run, "vonelo stand-in core exiting with status 3"}));
    EXPECT_EQ(endTold(1000), std::nullopt);
    // A run stopped by a user ended as asked: the next run's stop tells no end, nor the old one's.
    ASSERT_EQ(startOn(*runner, goodCore(), standinConfig("ready")), std::nullopt);
    stop(*runner);
    // The earlier crash would still show here if the new run did not clear it.
    EXPECT_EQ(endTold(std::nullopt), std::nullopt);
}

TEST(LastCoreError, IsTheMessageOfTheCoresLastErrorLine) {
    // The last character takes three bytes in UTF-8 and starts at the last byte the limit allows,
    // so two of its bytes would fall outside; the whole character has to go, leaving the limit
    // minus one.
    const std::string longMessage = std::string(kLastErrorBytes - 1, 'x') + "断";
    // Later errors win over earlier ones, yet a later info line does not hide an error. In the raw
    // string case the log holds backslash escapes: the quotes and the double backslash are undone,
    // the n escape becomes a space, and the escape with u stays as written.
    const struct {
        std::string log;
        std::string error;
    } cases[] = {
        {"", ""},
        {"time=\"t\" level=info msg=\"[TUN] Tun adapter listening at: Meta(…)\"\n", ""},
        {"time=\"t\" level=error msg=\"dial tcp: refused\"\ntime=\"t\" level=info msg=\"later\"\n",
         "dial tcp: refused"},
        {"time=\"t\" level=error msg=\"first\"\ntime=\"t\" level=fatal msg=\"Parse config error: bad\"",
         "Parse config error: bad"},
        // Go's quoting undone, a message's own line break kept on one line, a bare value
        {R"(time="t" level=error msg="say \"hi\" at C:\\x\nnext \u00e9")", R"(say "hi" at C:\x next \u00e9)"},
        {"time=t level=error msg=unquoted\n", "unquoted"},
        // a level named inside a message is no level
        {"time=\"t\" level=info msg=\"level=error msg=fake\"\n", ""},
        // a Go runtime failure, after its goroutine dump
        {"time=\"t\" level=error msg=\"old\"\npanic: runtime error: index out of range\n\ngoroutine 1 "
         "[running]:\nmain.main()\n",
         "panic: runtime error: index out of range"},
        {"fatal error: concurrent map writes\r\n", "fatal error: concurrent map writes"},
        // an error line with no message is shown whole; bytes that are not UTF-8 replaced
        {"time=\"t\" level=error\n", "time=\"t\" level=error"},
        {"time=\"t\" level=error msg=\"bad \xff byte\"\n", "bad \uFFFD byte"},
        // cut at the limit without splitting the character that crosses it
        {"level=error msg=\"" + longMessage + "\"", std::string(kLastErrorBytes - 1, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        EXPECT_EQ(lastCoreError(c.log), c.error);
    }
}

TEST_F(CoreRunnerTest, ACoreIgnoringSigtermIsKilledAfterTheGracePeriod) {
    auto runner = CoreRunner::create(options());
    ASSERT_EQ(startOn(*runner, goodCore(), standinConfig("ready", "  ignore-sigterm: true\n")), std::nullopt);
    pid_t pid = pidOf(*runner);
    auto started = std::chrono::steady_clock::now();
    stop(*runner);
    // The lower bound shows that the core was given the grace period and did not die of SIGTERM;
    // 100 ms are allowed for timer differences.
    EXPECT_GE(std::chrono::steady_clock::now() - started, kStopGrace - std::chrono::milliseconds(100));
    EXPECT_TRUE(testing::eventually([&] { return !testing::isAlive(pid); }));
    EXPECT_EQ(readFile(resolv), kResolvConf);
}

// Three moments of the same wait: before any telling log line, with a TUN error in the log, and
// after readiness but before DNS. Each answers with a different message.
TEST_F(CoreRunnerTest, StopDuringTheReadinessWait) {
    auto runner = CoreRunner::create(options());
    const auto& p = runner->paths();
    const auto path = goodCore();
    auto startAsync = [&](std::string config) {
        // config is copied because the new thread may read it after startAsync has returned; path
        // and the runner outlive each block.
        return std::async(std::launch::async, [&, config] { return startOn(*runner, path, config); });
    };
    // The pid file marks that the core was launched. Each stop removes it, so the next block's
    // wait cannot be satisfied by the previous core.
    auto launched = [&] { return std::filesystem::exists(p.pidFile); };

    // No readiness line yet: the core is gone, the start reports the early exit.
    {
        auto pending = startAsync(standinConfig("never-ready"));
        ASSERT_TRUE(testing::eventually(launched));
        stop(*runner);
        auto reply = pending.get();
        ASSERT_TRUE(reply);
        EXPECT_THAT(*reply, StartsWith("内核启动失败:\n"));
    }
    // The log already holds the TUN error line when the stop comes.
    {
        auto pending = startAsync(standinConfig("never-ready"));
        ASSERT_TRUE(testing::eventually(launched));
        std::ofstream(p.logFile, std::ios::app)
            << "time=\"x\" level=error msg=\"Start TUN listening error: busy\"\n";
        stop(*runner);
        auto reply = pending.get();
        ASSERT_TRUE(reply);
        // Though the core is gone, the TUN message wins over the early exit one.
        EXPECT_EQ(*reply, "TUN 启动失败,请先退出其他 VPN 或代理软件后再连接:\ntime=\"x\" level=error "
                          "msg=\"Start TUN listening error: busy\"");
    }
    // The readiness line is there, the stop lands before the DNS step.
    {
        std::latch stopped(1);
        auto pending = startAsync(standinConfig("ready", "  delay-ms: 300\n"));
        ASSERT_TRUE(testing::eventually(launched));
        // Hold the queue until the core is ready, and stop it there: the start's
        // DNS step can only run after this.
        runner->queue().async([&] {
            // This block watches the log file itself, so the core can become ready while the queue
            // is held; the start's next step stays queued behind the block.
            testing::eventually(
                [&] { return readFile(p.logFile).find("Tun adapter listening at") != std::string::npos; });
            runner->stop();
            stopped.count_down();
        });
        stopped.wait();
        // The core was ready, so this is no failed launch: the DNS step finds its run stopped and
        // answers that the connection was cancelled, without taking DNS over.
        EXPECT_EQ(pending.get(), "连接已取消");
    }
    EXPECT_FALSE(running(*runner));
    EXPECT_EQ(readFile(resolv), kResolvConf);
}

TEST_F(CoreRunnerTest, AfterShutDownNoStartLaunchesACore) {
    auto runner = CoreRunner::create(options());
    const auto& p = runner->paths();
    ASSERT_EQ(startOn(*runner, goodCore(), standinConfig("ready")), std::nullopt);
    // The local hides the fixture's running(), which is why the check further down goes through
    // this.
    pid_t running = pidOf(*runner);
    log.take();
    runner->queue().sync([&] { runner->shutDown(); });
    EXPECT_FALSE(testing::isAlive(running));
    EXPECT_EQ(readFile(resolv), kResolvConf);
    EXPECT_THAT(log.take(), ::testing::Contains("VoneloHelper core stopped"));

    // A start that reaches the queue afterwards touches nothing and launches nothing.
    std::filesystem::remove(p.configFile);
    // Variant 1 would need a new copy, a configuration file and a launch; the missing files and a
    // copy count still at 1 show the start gave up before all three.
    EXPECT_EQ(startOn(*runner, goodCore(1), standinConfig("ready")), "连接已取消");
    EXPECT_FALSE(std::filesystem::exists(p.pidFile));
    EXPECT_FALSE(std::filesystem::exists(p.configFile));
    EXPECT_FALSE(this->running(*runner));
    EXPECT_EQ(runner->queue().sync([&] { return runner->copyCount(); }), 1);
    EXPECT_EQ(readFile(resolv), kResolvConf);
}

TEST_F(CoreRunnerTest, AShutDownDuringTheReadinessWaitCancelsTheStart) {
    auto runner = CoreRunner::create(options());
    const auto& p = runner->paths();
    std::latch shut(1);
    auto pending = std::async(std::launch::async, [&] {
        return startOn(*runner, goodCore(), standinConfig("ready", "  delay-ms: 300\n"));
    });
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(p.pidFile); }));
    // Held on the queue until the core is ready, so the start's DNS step comes after.
    runner->queue().async([&] {
        testing::eventually(
            [&] { return readFile(p.logFile).find("Tun adapter listening at") != std::string::npos; });
        // Where the stop test calls stop(), this shuts the runner down; the start has to answer as
        // cancelled in both cases.
        runner->shutDown();
        shut.count_down();
    });
    shut.wait();
    EXPECT_EQ(pending.get(), "连接已取消");
    EXPECT_FALSE(running(*runner));
    EXPECT_EQ(readFile(resolv), kResolvConf);
}

TEST_F(CoreRunnerTest, AFailedDnsTakeoverStopsTheCore) {
    // The folder of this resolv.conf does not exist, so the takeover cannot succeed, and the
    // failure comes only after the core is ready. The start then has to undo its own launch.
    auto runner =
        CoreRunner::create(options("resolvconf:" + (root / "missing-dir" / "resolv.conf").string()));
    log.take();
    EXPECT_EQ(startOn(*runner, goodCore(), standinConfig("ready")), "DNS 接管失败");
    EXPECT_FALSE(running(*runner));
    EXPECT_FALSE(std::filesystem::exists(runner->paths().pidFile));
    auto lines = log.take();
    EXPECT_THAT(lines, ::testing::Contains(StartsWith("VoneloHelper DNS override failed")));
    EXPECT_THAT(lines, ::testing::Contains("VoneloHelper core stopped"));
}

TEST_F(CoreRunnerTest, TwoStartsAtOnceLeaveExactlyTheLaterCoreRunning) {
    auto runner = CoreRunner::create(options());
    // Long enough that the second start always lands while the first still waits.
    auto config = standinConfig("ready", "  delay-ms: 1000\n");
    // Made once before both threads start, because goodCore() writes the file and two writers
    // would collide on it.
    const auto path = goodCore();
    auto a = std::async(std::launch::async, [&] { return startOn(*runner, path, config); });
    auto b = std::async(std::launch::async, [&] { return startOn(*runner, path, config); });
    auto ra = a.get(), rb = b.get();
    // has_value() is true for a failure message, so the inequality means exactly one start
    // succeeded; which of the two came later is not fixed.
    ASSERT_NE(ra.has_value(), rb.has_value()) << ra.value_or("ok") << " / " << rb.value_or("ok");
    const std::string& loser = ra ? *ra : *rb;
    // The loser's core may be stopped before its readiness line, which reads as an early exit, or
    // after it, which reads as cancelled.
    EXPECT_TRUE(loser.starts_with("内核启动失败:\n") || loser == "连接已取消") << loser;
    EXPECT_TRUE(running(*runner));
    EXPECT_THAT(readFile(resolv), HasSubstr("nameserver 198.18.0.2"));
    stop(*runner);
    EXPECT_EQ(readFile(resolv), kResolvConf);
}

// Processes running the installed core, found the way the runner's repair finds them.
bool anyCoreRuns(const CoreRunner& runner) {
    return !platform::ProcessHandle::openAllRunning(runner.paths().coreBinary).empty();
}

TEST_F(CoreRunnerTest, ACoreWhosePidCannotBeRecordedNeverRuns) {
    auto runner = CoreRunner::create(options());
    const auto& p = runner->paths();
    // Something that is not a file where the pid goes: the write fails.
    std::filesystem::create_directories(p.pidFile);
    auto reply = startOn(*runner, goodCore(), standinConfig("ready"));
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, StartsWith("内核启动失败:"));
    EXPECT_THAT(*reply, HasSubstr("Is a directory"));
    EXPECT_THAT(*reply, HasSubstr(p.pidFile.string()));
    // The runner's own view and the process table are asked separately: a child that was forgotten
    // but still alive would pass the first check alone.
    EXPECT_FALSE(running(*runner));
    EXPECT_FALSE(anyCoreRuns(*runner));
    // The held child was killed before it ran: the core never wrote its log.
    EXPECT_EQ(readFile(p.logFile), "");
    EXPECT_EQ(readFile(resolv), kResolvConf);
}

TEST_F(CoreRunnerTest, ConstructionKillsACoreRunningTheInstalledCopyWithoutAPidFile) {
    struct Case {
        std::string name;
        bool replaceCopy; // the copy was replaced after the core started: its link reads "(deleted)"
    };
    const std::vector<Case> cases = {{"installed copy", false}, {"since replaced", true}};
    // The same folder options() uses, so the core launched by hand is one the runner has to
    // recognise as its own.
    const CorePaths paths(root / "support");
    auto bystander = platform::ChildProcess::spawn({"/bin/sleep", {"30"}, {}, -1});
    ASSERT_TRUE(bystander);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(paths.binDir);
        std::filesystem::create_directories(paths.coreDir);
        writeFile(paths.coreBinary, standinBody());
        ::chmod(paths.coreBinary.c_str(), 0700);
        writeFile(paths.configFile, standinConfig("never-ready", "  ignore-sigterm: true\n"));
        int out = ::open(paths.logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        auto core =
            platform::ChildProcess::spawn({paths.coreBinary,
                                           {"-d", paths.coreDir.string(), "-f", paths.configFile.string()},
                                           paths.coreDir,
                                           out});
        ::close(out);
        ASSERT_TRUE(core) << core.error();
        // Output proves the exec has happened; before it, the process would not yet show the copy
        // as its executable.
        ASSERT_TRUE(testing::eventually([&] { return !readFile(paths.logFile).empty(); }));
        if (c.replaceCopy) {
            // Removed before writing, because Linux refuses to write into a file that is being
            // executed; the new file gets the old path, and the running core keeps the removed
            // one.
            std::filesystem::remove(paths.coreBinary);
            writeFile(paths.coreBinary, "a newer copy");
        }
        ASSERT_FALSE(std::filesystem::exists(paths.pidFile));

        // Creating the runner is the act under test; it finds the core by executable, as no pid
        // file names it.
        auto runner = CoreRunner::create(options());
        // It ignores SIGTERM, so only the SIGKILL after the grace period ends it.
        ASSERT_TRUE(core->waitFor(std::chrono::seconds(30)));
        EXPECT_EQ(core->terminationStatus(), SIGKILL);
        EXPECT_TRUE(bystander->isRunning());
        std::filesystem::remove_all(paths.supportDir);
    }
    bystander->kill();
}

TEST_F(CoreRunnerTest, StalePidFilesAreRemovedAndOnlyOurCoreIsKilled) {
    std::filesystem::create_directories(root / "support" / "bin");
    const auto pidFile = root / "support" / "core.pid";
    // A bystander with another executable must survive.
    auto bystander = platform::ChildProcess::spawn({"/bin/sleep", {"30"}, {}, -1});
    ASSERT_TRUE(bystander);
    // Texts that are no number, blank, doubly signed, too large for a 32-bit pid, or -1, which
    // kill() would take as every process it may signal. 2147483646 fits the type but lies above
    // the highest pid Linux gives out. The last two name a live process with another executable,
    // once with white space around the number.
    const std::vector<std::string> texts = {"not a number",
                                            "",
                                            "  \n",
                                            "+-5",
                                            "99999999999",
                                            "-1",
                                            "2147483646",
                                            std::to_string(bystander->pid()),
                                            " " + std::to_string(bystander->pid()) + "\n"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        writeFile(pidFile, text);
        // Construction alone does the repair: whatever the text, the file goes and the bystander
        // lives.
        auto runner = CoreRunner::create(options());
        EXPECT_FALSE(std::filesystem::exists(pidFile));
        EXPECT_TRUE(bystander->isRunning());
    }
    bystander->kill();

    // Our own core left by a helper that died: killed, and the DNS comes back.
    pid_t stale = 0;
    {
        auto first = CoreRunner::create(options());
        ASSERT_EQ(startOn(*first, goodCore(), standinConfig("ready", "  ignore-sigterm: true\n")),
                  std::nullopt);
        stale = pidOf(*first);
        // Shows that DNS still points at the core when the runner goes, so the restore found at
        // the end is the second runner's work.
        ASSERT_NE(readFile(resolv), kResolvConf);
        // Forget the core as a dead helper would: the runner goes away without a stop.
        first->queue().sync([] {});
    }
    ASSERT_TRUE(testing::isAlive(stale));
    log.take();
    // The core ignores SIGTERM, so its end also shows that the repair goes on to SIGKILL.
    auto second = CoreRunner::create(options());
    EXPECT_TRUE(testing::eventually([&] { return !testing::isAlive(stale); }));
    EXPECT_FALSE(std::filesystem::exists(pidFile));
    EXPECT_EQ(readFile(resolv), kResolvConf);
    EXPECT_THAT(log.take(), ::testing::Contains("VoneloHelper DNS restored"));
}

} // namespace
} // namespace vonelo::helper
