/*
 * Runs real programs through runTool and checks the status and the single output string it
 * returns. Most tests hand a script to /bin/sh through shell; the descriptor and start-failure
 * tests name the program themselves, because there the program or its path is what matters. A
 * status of -1 covers both a killed tool and one that never started, so the output has to tell
 * them apart.
 */
#include "vonelo/platform/process.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace vonelo::platform {
namespace {

// After `-c script`, sh takes the next argument as $0 and the rest from $1 on, so extra[0] is not
// part of "$@".
ToolResult shell(const std::string& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"-c", script};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runTool("/bin/sh", arguments);
}

TEST(RunTool, JoinsStdoutAndStderrInWriteOrderAndReturnsTheExitStatus) {
    auto result = shell("echo one; echo two >&2; echo three; echo four >&2; exit 4");
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.output, "one\ntwo\nthree\nfour\n");
}

TEST(RunTool, PassesArgumentsUnchanged) {
    // printf repeats its format for each argument, so the empty one still shows as [].
    auto result = shell("printf '[%s]' \"$0\" \"$@\"", {"zero", "with space", "", "$HOME;*"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "[zero][with space][][$HOME;*]");
}

TEST(RunTool, ReportsMinusOneForAToolKilledBySignalButKeepsItsOutput) {
    // $$ is the shell's own process id, so it dies before the second echo.
    auto result = shell("echo before; kill -KILL $$; echo after");
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.output, "before\n");
}

TEST(RunTool, ReadsOutputLargerThanThePipeBuffer) {
    // A reader that waited for the exit before draining would deadlock here.
    auto result = shell("head -c 1048576 /dev/zero | tr '\\0' a; echo end >&2");
    EXPECT_EQ(result.status, 0);
    // The extra 4 bytes are "end\n". A shorter output must stop the test here, since substr below
    // throws when its start is past the end.
    ASSERT_EQ(result.output.size(), 1048576u + 4u);
    EXPECT_EQ(result.output.find_first_not_of('a'), 1048576u);
    EXPECT_EQ(result.output.substr(1048576), "end\n");
}

TEST(RunTool, DecodesInvalidOutputLossily) {
    auto result = shell("printf 'ok \\377 \\342\\202\\254'");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "ok \xEF\xBF\xBD \xE2\x82\xAC");
}

TEST(RunTool, GivesTheToolOnlyTheStandardDescriptors) {
    // Without that flag the descriptor survives exec, so if runTool let it through, ls would list
    // an extra number.
    int leaky = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 0);
    auto result = runTool("/bin/ls", {"/proc/self/fd"});
    ::close(leaky);
    EXPECT_EQ(result.status, 0);
    // 3 is the directory ls itself opened to list.
    EXPECT_EQ(result.output, "0\n1\n2\n3\n");
}

TEST(RunTool, ReportsAToolThatCannotStart) {
    testing::TempDir dir;
    testing::writeFile(dir / "not-executable", "#!/bin/sh\necho hi\n");
    ::chmod((dir / "not-executable").c_str(), 0644);
    // Executing a directory fails with the same error as a file lacking the execute bit.
    struct Case {
        std::filesystem::path path;
        std::string output;
    } cases[] = {
        {dir / "missing", "No such file or directory"},
        {dir / "not-executable", "Permission denied"},
        {dir.path(), "Permission denied"},
    };
    for (const auto& c : cases) {
        auto result = runTool(c.path, {"x"});
        EXPECT_EQ(result.status, -1) << c.path;
        EXPECT_EQ(result.output, c.output) << c.path;
    }
}

} // namespace
} // namespace vonelo::platform
