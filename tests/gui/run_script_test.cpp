// The README's run command end to end on a machine without a display: scripts/run.sh on this build tree
// as it stands (it installs and builds nothing here), its files in a temp directory. It starts the helper
// with the stand-in core and a scratch resolv.conf, opens the window on a virtual display, connects from
// the page, saves a screenshot and disconnects. Whether it ends on its own or on Ctrl-C (SIGINT to the
// script's process group) at any step, nothing of it may stay running and the DNS it changed is back.
//
// This process is a child subreaper, so everything the run started (the helper and the virtual display
// run in sessions of their own) stays below it in the process tree, also once orphaned.

#include "process_tree.hpp"

#include "vonelo/platform/process.hpp"

#include "processes.hpp"
#include "temp_dir.hpp"

#include <csignal>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vonelo::testing::gui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::filesystem::path kSourceDir = VONELO_SOURCE_DIR;
const std::filesystem::path kBuildDir = VONELO_BUILD_DIR;

std::string readIfThere(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RunCommand : public ::testing::Test {
  protected:
    TempDir dir{"vonelo-run"};
    std::filesystem::path runDir = dir / "run";
    std::filesystem::path output = dir / "output";
    std::optional<platform::ChildProcess> script;
    // What the helper's scratch resolv.conf starts as: the run copies the machine's.
    std::string originalDns;

    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the run starts a root helper";
        ASSERT_TRUE(descendants(::getpid()).empty()) << "a process of an earlier run is still here";
        originalDns = std::filesystem::exists("/etc/resolv.conf") ? readIfThere("/etc/resolv.conf")
                                                                  : "nameserver 127.0.0.53\n";
    }

    void TearDown() override {
        if (script && script->isRunning()) {
            ::kill(-script->pid(), SIGKILL);
            script->waitFor(10s);
        }
        // Whatever a failed run left is ended here, so the next case starts clean.
        for (pid_t pid : descendants(::getpid()))
            if (auto process = platform::ProcessHandle::open(pid))
                process->kill();
        eventually([] { return reapOrphans(), descendants(::getpid()).empty(); }, 10s);
        if (HasFailure())
            for (auto name :
                 {"output", "run/helper.log", "run/app.log", "run/webdriver.log", "run/display.log"})
                std::cerr << "---- " << name << "\n" << readIfThere(dir / name) << "\n";
    }

    // Orphans of the run become this process's children; their exit statuses are collected here.
    static void reapOrphans() {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // The script as a terminal would run it without a display: in a process group of its own (the
    // group Ctrl-C signals), its output to a file.
    void start() {
        platform::SpawnOptions o;
        o.executable = "/usr/bin/env";
        o.arguments = {"-u",
                       "DISPLAY",
                       "-u",
                       "WAYLAND_DISPLAY",
                       "-u",
                       "VONELO_MIHOMO",
                       "-u",
                       "PROFILE",
                       "VONELO_RUN_PREBUILT=1",
                       "VONELO_BUILD_DIR=" + kBuildDir.string(),
                       "VONELO_RUN_DIR=" + runDir.string(),
                       "/usr/bin/setsid",
                       "/bin/bash",
                       (kSourceDir / "scripts/run.sh").string()};
        int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        o.outputFd = log;
        auto spawned = platform::ChildProcess::spawn(o);
        ::close(log);
        ASSERT_TRUE(spawned) << spawned.error();
        script.emplace(std::move(*spawned));
    }

    // Waits for the script's end (bounded: every wait inside the run is) and returns its exit status.
    int finish() {
        EXPECT_TRUE(script->waitFor(150s)) << "the run did not end";
        return script->terminatedBySignal() ? -1 : script->terminationStatus().value_or(-1);
    }

    // Nothing of the run is running, the scratch DNS is as it was and the helper stopped its core itself.
    void expectMachineAsItWas() {
        const bool empty = eventually([] { return reapOrphans(), descendants(::getpid()).empty(); }, 20s);
        std::string left;
        for (pid_t pid : descendants(::getpid()))
            left += commandName(pid) + " (" + std::to_string(pid) + ") ";
        EXPECT_TRUE(empty) << "left running: " << left;
        if (std::filesystem::exists(runDir / "resolv.conf")) {
            EXPECT_EQ(readIfThere(runDir / "resolv.conf"), originalDns);
        }
        EXPECT_THAT(readIfThere(runDir / "helper.log"), Not(HasSubstr("core exited unexpectedly")));
        EXPECT_FALSE(std::filesystem::exists(runDir / "xauthority"));
    }
};

TEST_F(RunCommand, WithoutADisplayItConnectsFromThePageSavesAScreenshotAndLeavesNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(finish(), 0);
    const std::string said = readIfThere(output);
    const std::filesystem::path shot = runDir / "connected.png";
    EXPECT_THAT(said, HasSubstr("Connected from the page."));
    EXPECT_THAT(said, HasSubstr("Screenshot of the connected window: " + shot.string() + "\n"));
    // A PNG of the window's size (660×700), not an empty file.
    const std::string png = readIfThere(shot);
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto bigEndian = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(bigEndian(16), 660);
    EXPECT_EQ(bigEndian(20), 700);
    // The page's switch went through the helper, which ran the core and took the scratch DNS over.
    const std::string helperLog = readIfThere(runDir / "helper.log");
    EXPECT_THAT(helperLog, HasSubstr("DNS overridden"));
    EXPECT_THAT(helperLog, HasSubstr("core started"));
    EXPECT_THAT(helperLog, HasSubstr("core stopped"));
    expectMachineAsItWas();
}

struct Interruption {
    std::string name;
    // Ctrl-C comes once the run has said this.
    std::string after;
    // What the helper's log shows afterwards ("" for nothing in particular).
    std::string helperSays;
};
void PrintTo(const Interruption& step, std::ostream* out) {
    *out << step.name;
}

class RunCommandInterrupted : public RunCommand, public ::testing::WithParamInterface<Interruption> {};

TEST_P(RunCommandInterrupted, CtrlCLeavesTheMachineAsItWas) {
    ASSERT_NO_FATAL_FAILURE(start());
    const bool reached = eventually(
        [&] {
            return readIfThere(output).find(GetParam().after) != std::string::npos || !script->isRunning();
        },
        120s);
    ASSERT_TRUE(reached && script->isRunning()) << "the run never said \"" << GetParam().after << "\"";
    ASSERT_EQ(::kill(-script->pid(), SIGINT), 0);
    EXPECT_EQ(finish(), 130);
    expectMachineAsItWas();
    EXPECT_THAT(readIfThere(runDir / "helper.log"), HasSubstr(GetParam().helperSays));
}

INSTANTIATE_TEST_SUITE_P(
    AtEachStep, RunCommandInterrupted,
    ::testing::Values(Interruption{"WhileTheHelperStarts", "Starting the built helper", ""},
                      Interruption{"WhileTheWindowOpens", "No display: opening the window", ""},
                      Interruption{"WhenThePageHasLoaded", "The page is loaded; pressing its switch", ""},
                      Interruption{"WhileConnected", "Connected from the page.", "core stopped"}),
    [](const ::testing::TestParamInfo<Interruption>& step) { return step.param.name; });

} // namespace
} // namespace vonelo::testing::gui
