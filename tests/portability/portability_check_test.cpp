// The include check that keeps portable logic free of platform headers, run on
// scratch source trees.

#include "run.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace t = vonelo::testing;
using ::testing::HasSubstr;

namespace {

// Gtest builds a new fixture object for each test, so every test starts with its own scratch tree
// and sees no files from another.
class PortabilityCheck : public ::testing::Test {
  protected:
    // Passes the root first and then the paths, which are relative to it. The tests expect exit
    // code 0 for a tree that passes, 1 when a platform header is found and 2 when a path is
    // missing.
    t::RunResult check(std::vector<std::string> paths) {
        std::vector<std::string> argv = {"/bin/sh", VONELO_PORTABILITY_CHECK, root_.path().string()};
        argv.insert(argv.end(), paths.begin(), paths.end());
        return t::run(argv);
    }
    // Creates the parent folders first, so a test can name a nested file directly.
    void write(const std::string& relative, const std::string& text) {
        fs::create_directories((root_ / relative).parent_path());
        t::writeFile(root_ / relative, text);
    }

  private:
    t::TempDir root_{"vonelo-portability"};
};

TEST_F(PortabilityCheck, RefusesEveryPlatformHeader) {
    // Besides plain includes, the list varies the spelling: spaces or tabs around the directive,
    // quotes instead of angle brackets, and a trailing comment.
    const char* lines[] = {
        "#include <unistd.h>",         "#include <fcntl.h>",        "#include <pwd.h>",
        "#include <pthread.h>",        "#include <signal.h>",       "#include <spawn.h>",
        "#include <poll.h>",           "#include <sys/socket.h>",   "#include <sys/types.h>",
        "#  include <linux/if_tun.h>", "\t#include\t<arpa/inet.h>", "#include <netinet/in.h>",
        "#include <gtk/gtk.h>",        "#include <gtkmm.h>",        "#include <webkit/webkit.h>",
        "#include <systemd/sd-bus.h>", "#include \"unistd.h\"",     "#include <sys/random.h> // getrandom",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        write("lib/src/module.cpp", std::string("#include <string>\n\n") + line + "\n");
        auto result = check({"lib"});
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        // Cuts the bare name out of the line: "#include <sys/random.h> // getrandom" first becomes
        // "sys/random.h> // getrandom", then "sys/random.h".
        std::string header = line;
        header = header.substr(header.find_first_of("<\"") + 1);
        header = header.substr(0, header.find_first_of(">\""));
        EXPECT_THAT(result.out, HasSubstr("lib/src/module.cpp:3: " + header));
    }
}

TEST_F(PortabilityCheck, PassesStandardThirdPartyAndOwnInterfaceHeaders) {
    write("lib/include/vonelo/lib/module.hpp",
          "#pragma once\n#include <string_view>\n#include <filesystem>\n");
    // Holds near misses that must pass: the project's own headers under vonelo/platform, the
    // standard <csignal> and <string.h>, and an include that appears only in a comment or a
    // string.
    write("lib/src/module.cpp", "#include \"vonelo/lib/module.hpp\"\n"
                                "#include \"vonelo/platform/fs.hpp\"\n"
                                "#include \"vonelo/platform/env.hpp\"\n"
                                "#include <nlohmann/json.hpp>\n"
                                "#include <csignal>\n"
                                "#include <cstring>\n"
                                "#include <string.h>\n"
                                "#include <system_error>\n"
                                "// #include <unistd.h> in a comment is not an include\n"
                                "const char* text = \"#include <unistd.h>\";\n");
    // Tests drive real files and processes; they are not portable logic.
    write("lib/tests/module_test.cpp", "#include <unistd.h>\n#include <sys/wait.h>\n");
    // The count of 2 is module.hpp and module.cpp. It shows that the file under lib/tests was left
    // out, not merely tolerated.
    auto result = check({"lib"});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("2 portable files include no platform header"));
}

TEST_F(PortabilityCheck, ChecksEveryPathItIsGivenAndOnlyThose) {
    write("a/clean.cpp", "#include <vector>\n");
    write("b/dirty.hpp", "#pragma once\n#include <poll.h>\n");
    write("c/one.cpp", "#include <vector>\n");
    write("c/other.cpp", "#include <dirent.h>\n");
    // Each entry of named must appear in the output; it stays empty for rows that pass.
    struct Case {
        std::vector<std::string> paths;
        int exitCode;
        std::vector<std::string> named;
    };
    // The third row passes although c/other.cpp beside the named file would fail, so naming a file
    // does not take in its folder. The last row wants offences from two paths, so the check may
    // not stop at the first.
    const Case table[] = {
        {{"a"}, 0, {}},
        {{"a", "b"}, 1, {"b/dirty.hpp:2: poll.h"}},
        {{"c/one.cpp"}, 0, {}},
        {{"c/one.cpp", "c/other.cpp", "b"}, 1, {"c/other.cpp:1: dirent.h", "b/dirty.hpp:2: poll.h"}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(::testing::PrintToString(row.paths));
        auto result = check(row.paths);
        EXPECT_EQ(result.exitCode, row.exitCode) << result.out << result.err;
        for (const auto& offence : row.named)
            EXPECT_THAT(result.out, HasSubstr(offence));
    }
}

// A folder that moved away would otherwise leave the check silently.
TEST_F(PortabilityCheck, FailsOnAPathThatIsNotThere) {
    // The existing folder has nothing to report, so the exit code can only come from the missing
    // one.
    write("a/clean.cpp", "#include <vector>\n");
    auto result = check({"a", "gone"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_THAT(result.err, HasSubstr("gone: no such file or folder"));
}

} // namespace
