// `VoneloVPN ctl` end to end: the staged, signed app against the real helper in a
// temp root, with the stand-in core and a scratch resolv.conf.

#include "vonelo/platform/process.hpp"
#include "vonelo/protocol/transport.hpp"

#include "run.hpp"
#include "temp_dir.hpp"

#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vonelo::app {
namespace {

using ::testing::HasSubstr;
using testing::readFile;
using testing::writeFile;

const std::string kApp = VONELO_STAGED_APP;
const std::string kHelper = VONELO_HELPER_PATH;
const std::string kSample = VONELO_SAMPLE_PROFILE;
constexpr std::string_view kResolvConf =
    "# scratch\nnameserver 1.1.1.1\nsearch example.test\noptions ndots:1\n";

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

TEST_F(Ctl, ConnectsAndDisconnectsThroughTheRealHelper) {
    EXPECT_EQ(ctl({"version"}).out, "1.0.5\n");
    EXPECT_EQ(ctl({"status"}).out, "disconnected\n");

    auto started = ctl({"start", "--profile", kSample});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    EXPECT_THAT(started.out, ::testing::EndsWith("connected\n"));
    EXPECT_THAT(started.out, HasSubstr("file directory: " + (root / "data/VoneloVPN/voneclash").string()));
    EXPECT_EQ(ctl({"status"}).out, "connected\n");
    EXPECT_EQ(readFile(resolv), "# scratch\nnameserver 198.18.0.2\nsearch example.test\noptions ndots:1\n");
    // The profile is stored for the user alone; the core got the forced settings and a secret.
    auto profile = root / "data/VoneloVPN/voneclash/config.yaml";
    EXPECT_EQ(readFile(profile), readFile(kSample));
    struct stat st {};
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

TEST_F(Ctl, FailuresCarryTheSystemsOwnTexts) {
    auto noProfile = ctl({"start"});
    EXPECT_EQ(noProfile.exitCode, 1);
    EXPECT_EQ(noProfile.err, "未获取到节点配置\n");
    EXPECT_EQ(readFile(resolv), kResolvConf);

    auto absent = testing::run({kApp, "ctl", "--socket", (root / "nobody.sock").string(), "status"});
    EXPECT_EQ(absent.exitCode, 1);
    EXPECT_EQ(absent.err, "No such file or directory\n");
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

} // namespace
} // namespace vonelo::app
