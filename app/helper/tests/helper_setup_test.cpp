// HelperManager's status probe against units in a temp root (systemctl works on them
// offline) and helpers on temp sockets: the real one, and stand-ins that answer another
// version or nothing at all.

#include "vonelo/app/helper_manager.hpp"
#include "vonelo/helper/facts.hpp"
#include "vonelo/platform/process.hpp"
#include "vonelo/protocol/transport.hpp"
#include "vonelo/protocol/wire.hpp"

#include "processes.hpp"
#include "run.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::chrono_literals;
using vonelo::app::HelperManager;
using vonelo::app::HelperSetupPaths;
using vonelo::app::HelperStatus;
using vonelo::app::ManualExecutor;
namespace facts = vonelo::helper::facts;
namespace fs = std::filesystem;
namespace protocol = vonelo::protocol;
namespace t = vonelo::testing;

namespace {

// Generous: only there so a broken probe fails the test instead of hanging it.
constexpr auto kHangGuard = 15s;

const char* name(HelperStatus status) {
    switch (status) {
    case HelperStatus::upToDate:
        return "upToDate";
    case HelperStatus::notInstalled:
        return "notInstalled";
    case HelperStatus::awaitingApproval:
        return "awaitingApproval";
    }
    return "?";
}

// A helper stand-in on a real socket: counts the version requests and answers each with
// `version`, or holds the connection without a word when there is none.
class StandInHelper {
  public:
    StandInHelper(const fs::path& path, std::optional<std::string> version)
        : path_(path), version_(std::move(version)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0)
            throw std::system_error(errno, std::system_category(), "listen " + path.string());
        acceptor_ = std::thread([this] {
            for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
                connections_.emplace_back([this, fd] { serve(fd); });
        });
    }
    ~StandInHelper() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        stopping_ = true;
        for (int fd : held_)
            ::shutdown(fd, SHUT_RDWR);
        for (auto& connection : connections_)
            connection.join();
        ::close(listener_);
    }
    int requests() const { return requests_; }

  private:
    void serve(int fd) {
        auto payload = protocol::receiveFrame(fd);
        if (payload && protocol::decodeRequest(*payload))
            ++requests_;
        if (version_) {
            auto frame = protocol::encodeFrame(protocol::encodeReply(protocol::VersionReply{*version_}));
            [[maybe_unused]] auto sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        } else {
            // Silent until the test ends: the client gives up on its own.
            char byte;
            while (!stopping_ && ::recv(fd, &byte, 1, 0) > 0) {
            }
        }
        ::close(fd);
    }

    fs::path path_;
    std::optional<std::string> version_;
    int listener_ = -1;
    std::atomic<int> requests_ = 0;
    std::atomic<bool> stopping_ = false;
    std::vector<int> held_;
    std::list<std::thread> connections_; // touched by the acceptor only, joined after it
    std::thread acceptor_;
};

enum class Socket { absent, enabled, disabled, masked };
enum class UnitsIn { nowhere, installerDirectory, packageDirectory };

class CheckStatus : public ::testing::Test {
  protected:
    void installUnits(UnitsIn where, Socket socket) {
        if (where == UnitsIn::nowhere)
            return;
        auto directory =
            root() / fs::path(where == UnitsIn::installerDirectory ? facts::kInstallerUnitDirectory
                                                                   : facts::kUnitDirectory)
                         .relative_path();
        fs::create_directories(directory);
        t::writeFile(directory / facts::kServiceUnitName, facts::kServiceUnit);
        t::writeFile(directory / facts::kSocketUnitName, facts::kSocketUnit);
        auto systemctl = [&](std::string verb, std::string_view unit) {
            auto r = t::run({"/usr/bin/systemctl", "--root=" + root().string(), verb, std::string(unit)});
            ASSERT_EQ(r.exitCode, 0) << verb << ": " << r.err;
        };
        if (socket == Socket::enabled)
            systemctl("enable", facts::kServiceUnitName);
        else if (socket == Socket::masked)
            systemctl("mask", facts::kSocketUnitName);
    }

    HelperStatus probe(HelperManager& manager) {
        std::optional<HelperStatus> status;
        manager.checkStatus(executor, [&](HelperStatus s) { status = s; });
        auto until = std::chrono::steady_clock::now() + kHangGuard;
        while (!status && std::chrono::steady_clock::now() < until)
            if (executor.runUntilIdle() == 0)
                std::this_thread::sleep_for(2ms);
        EXPECT_TRUE(status.has_value()) << "no outcome within the hang guard";
        return status.value_or(HelperStatus::upToDate);
    }

    HelperSetupPaths paths() const {
        HelperSetupPaths p;
        p.root = root();
        return p;
    }
    fs::path root() const { return dir / "root"; }
    fs::path socket() const { return dir / "helper.sock"; }

    t::TempDir dir{"vonelo-helper-setup"};
    ManualExecutor executor;
};

TEST_F(CheckStatus, ApprovalThenUnitFileThenVersion) {
    struct Case {
        const char* name;
        UnitsIn units;
        Socket socket;
        std::optional<std::optional<std::string>> helper; // none: nobody listens
        HelperStatus expected;
        int requests;
    };
    const std::vector<Case> cases{
        {"enabled, answers the version",
         UnitsIn::installerDirectory,
         Socket::enabled,
         {"1.0.5"},
         HelperStatus::upToDate,
         1},
        {"a package's units, enabled",
         UnitsIn::packageDirectory,
         Socket::enabled,
         {"1.0.5"},
         HelperStatus::upToDate,
         1},
        {"disabled: approval comes first, nothing is asked",
         UnitsIn::installerDirectory,
         Socket::disabled,
         {"1.0.5"},
         HelperStatus::awaitingApproval,
         0},
        {"a package's socket masked: the same",
         UnitsIn::packageDirectory,
         Socket::masked,
         {"1.0.5"},
         HelperStatus::awaitingApproval,
         0},
        {"no unit file: nothing is asked",
         UnitsIn::nowhere,
         Socket::absent,
         {"1.0.5"},
         HelperStatus::notInstalled,
         0},
        {"an older version",
         UnitsIn::installerDirectory,
         Socket::enabled,
         {"1.0.4"},
         HelperStatus::notInstalled,
         1},
        {"a newer one",
         UnitsIn::installerDirectory,
         Socket::enabled,
         {"1.0.50"},
         HelperStatus::notInstalled,
         1},
        {"an empty version",
         UnitsIn::installerDirectory,
         Socket::enabled,
         {""},
         HelperStatus::notInstalled,
         1},
        {"never answers: the 3 s time-out",
         UnitsIn::installerDirectory,
         Socket::enabled,
         {std::optional<std::string>()},
         HelperStatus::notInstalled,
         1},
        {"nobody listens", UnitsIn::installerDirectory, Socket::enabled, std::nullopt,
         HelperStatus::notInstalled, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        fs::remove(socket());
        installUnits(c.units, c.socket);
        std::optional<StandInHelper> helper;
        if (c.helper)
            helper.emplace(socket(), *c.helper);
        HelperManager manager(socket().string(), paths());
        EXPECT_STREQ(name(probe(manager)), name(c.expected));
        if (helper) {
            EXPECT_EQ(helper->requests(), c.requests);
        }
    }
}

// A helper started by hand on a socket of its own has no unit of ours: its units (or their
// absence, or a disabled socket left from an install) say nothing about it, its version does.
TEST_F(CheckStatus, AHelperStartedByHandIsJudgedByItsVersionAlone) {
    struct Case {
        const char* name;
        UnitsIn units;
        Socket socket;
        std::string version;
        HelperStatus expected;
    };
    const std::vector<Case> cases{
        {"no units at all", UnitsIn::nowhere, Socket::absent, "1.0.5", HelperStatus::upToDate},
        {"a disabled socket of ours", UnitsIn::installerDirectory, Socket::disabled, "1.0.5",
         HelperStatus::upToDate},
        {"another version", UnitsIn::nowhere, Socket::absent, "1.0.4", HelperStatus::notInstalled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        fs::remove(socket());
        installUnits(c.units, c.socket);
        StandInHelper helper(socket(), c.version);
        auto byHand = paths();
        byHand.systemUnits = false;
        HelperManager manager(socket().string(), byHand);
        EXPECT_STREQ(name(probe(manager)), name(c.expected));
        EXPECT_EQ(helper.requests(), 1);
    }
}

#ifdef VONELO_CLIENT_SIGNED
// The helper itself, started by hand on a temp socket, answers the version it was built
// with; disabling its socket turns the same helper into one waiting for approval.
TEST_F(CheckStatus, TheRealHelper) {
    fs::create_directories(dir / "state");
    t::writeFile(dir / "resolv.conf", "nameserver 192.0.2.53\n");
    auto helper = vonelo::platform::ChildProcess::spawn(
        {.executable = VONELO_HELPER_PATH,
         .arguments = {"--socket", socket().string(), "--state-dir", (dir / "state").string(),
                       "--dns-backend", "resolvconf:" + (dir / "resolv.conf").string(), "--operators",
                       (dir / "operators").string()}});
    ASSERT_TRUE(helper.has_value()) << helper.error();
    ASSERT_TRUE(t::eventually([&] { return fs::exists(socket()) || !helper->isRunning(); }));
    ASSERT_TRUE(helper->isRunning());

    installUnits(UnitsIn::installerDirectory, Socket::enabled);
    HelperManager manager(socket().string(), paths());
    EXPECT_STREQ(name(probe(manager)), "upToDate");

    auto r = t::run(
        {"/usr/bin/systemctl", "--root=" + root().string(), "disable", std::string(facts::kServiceUnitName)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_STREQ(name(probe(manager)), "awaitingApproval");

    helper->terminate();
    EXPECT_TRUE(helper->waitFor(kHangGuard));
}
#endif

} // namespace

namespace {

// Run by Install.DismissedOrRefusedIsAuthorizationDenied as nobody, in front of a polkit
// that refuses; skipped when run on its own.
TEST(InstallAsNobody, Driver) {
    const char* installer = std::getenv("VONELO_INSTALL_DRIVER");
    if (!installer)
        GTEST_SKIP() << "only run by the pkexec test";
    HelperSetupPaths paths;
    paths.installer = installer;
    HelperManager manager("/nonexistent.sock", paths);
    ManualExecutor executor;
    for (auto verb : {"install", "enable"}) {
        SCOPED_TRACE(verb);
        std::optional<vonelo::app::InstallResult> result;
        auto done = [&](vonelo::app::InstallResult r) { result = std::move(r); };
        if (std::string(verb) == "install")
            manager.install(executor, done);
        else
            manager.allowInBackground(executor, done);
        auto until = std::chrono::steady_clock::now() + kHangGuard;
        while (!result && std::chrono::steady_clock::now() < until)
            if (executor.runUntilIdle() == 0)
                std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error(), vonelo::app::HelperError::authorizationDenied());
    }
}

TEST(Install, DismissedOrRefusedIsAuthorizationDenied) {
    ASSERT_EQ(::geteuid(), 0u) << "a mount namespace and a private polkitd need root";
    t::TempDir work{"vonelo-polkit"};
    ::chmod(work.path().c_str(), 0755);
    // pkexec looks at the program as the user who runs it (nobody here), and polkitd reads the policy as
    // its own user: neither may see into a checkout under /root. Both get copies where anyone can read
    // them, the policy naming the copied installer.
    const auto installer = work.path() / "vonelo-install-helper";
    fs::copy_file(VONELO_INSTALLER, installer);
    fs::permissions(installer, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    const auto actions = work.path() / "actions";
    fs::create_directory(actions);
    ::chmod(actions.c_str(), 0755);
    for (const auto& entry : fs::directory_iterator(VONELO_POLKIT_ACTIONS)) {
        std::string policy = t::readFile(entry.path());
        for (auto at = policy.find(VONELO_INSTALLER); at != std::string::npos;
             at = policy.find(VONELO_INSTALLER, at))
            policy.replace(at, std::string_view(VONELO_INSTALLER).size(), installer.string());
        t::writeFile(actions / entry.path().filename(), policy);
        ::chmod((actions / entry.path().filename()).c_str(), 0644);
    }
    auto self = fs::read_symlink("/proc/self/exe");
    auto r = t::run({"/usr/bin/unshare", "-m", "/usr/bin/env", "VONELO_INSTALL_DRIVER=" + installer.string(),
                     "VONELO_POLKIT_ACTIONS=" + actions.string(), VONELO_POLKIT_DENIES, work.path().string(),
                     self.string(), "--gtest_filter=InstallAsNobody.Driver"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    // pkexec asked polkit about each verb under its own action (our policy, naming this installer), so
    // the password dialog shows that action's message: install first, then enable.
    const std::string log = t::readFile(work.path() / "polkitd.log");
    const auto install = log.find("asked for " + std::string(facts::kInstallerPolkitAction) + "\n");
    const auto enable = log.find("asked for " VONELO_ENABLER_POLKIT_ACTION "\n");
    EXPECT_NE(install, std::string::npos) << log;
    EXPECT_NE(enable, std::string::npos) << log;
    EXPECT_LT(install, enable) << log;
}

// The policy file polkit reads: valid by polkit's own document type, and each action's message says
// what it authorizes, in the same words the window uses for the password.
TEST(PolkitPolicy, IsValidAndEachActionHasItsOwnMessage) {
    const auto policy =
        fs::path(VONELO_POLKIT_ACTIONS) / (std::string(facts::kInstallerPolkitAction) + ".policy");
    const std::string dtd = "/usr/share/polkit-1/policyconfig-1.dtd";
    ASSERT_TRUE(fs::exists(dtd)) << "polkitd is not installed";
    auto valid = t::run({"/usr/bin/xmllint", "--noout", "--nonet", "--dtdvalid", dtd, policy.string()});
    EXPECT_EQ(valid.exitCode, 0) << valid.err;
    auto message = [&](const std::string& action) {
        auto text = t::run({"/usr/bin/xmllint", "--nonet", "--xpath",
                            "string(/policyconfig/action[@id='" + action + "']/message)", policy.string()})
                        .out;
        // xmllint ends what it prints with a line break.
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    };
    EXPECT_EQ(message(std::string(facts::kInstallerPolkitAction)),
              "安装 VoneloVPN 后台服务需要输入管理员密码");
    EXPECT_EQ(message(VONELO_ENABLER_POLKIT_ACTION), "允许 VoneloVPN 后台服务在后台运行需要输入管理员密码");
}

} // namespace
