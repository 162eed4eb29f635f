/*
 * Checks where the login entry is placed, what it contains, and how turning it on can fail. The
 * tests write real files below a temporary directory passed as the XDG configuration home. Entries
 * are also run through /usr/bin/desktop-file-validate, so that tool has to be installed.
 */
#include "vonelo/app/autostart.hpp"

#include "run.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace vonelo::app {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text.
std::string contentOf(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives what follows the first "Exec=" (5 characters), or empty text when there is no such line.
std::string execLine(const std::string& entry) {
    std::istringstream in(entry);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Exec="))
            return line.substr(5);
    return {};
}

TEST(AutostartFile, FollowsTheXdgRule) {
    struct Case {
        std::optional<std::string_view> xdg;
        std::optional<std::string_view> home;
        std::optional<fs::path> expected;
    };
    // A relative XDG value is passed over in favour of the home directory, and two empty values
    // give no path at all.
    for (const auto& c : std::vector<Case>{
             {"/x/config", "/home/u", fs::path("/x/config/autostart/us.moltenreed.Vonelo.desktop")},
             {std::nullopt, "/home/u", fs::path("/home/u/.config/autostart/us.moltenreed.Vonelo.desktop")},
             {"relative", "/home/u", fs::path("/home/u/.config/autostart/us.moltenreed.Vonelo.desktop")},
             {"", "", std::nullopt},
         })
        EXPECT_EQ(autostartFile(c.xdg, c.home), c.expected) << c.xdg.value_or("(unset)");
}

TEST(Autostart, TurnedOnWritesAValidEntryLaunchingTheAppHiddenAndTurnedOffRemovesIt) {
    testing::TempDir root("vonelo-autostart");
    auto file = *autostartFile(root.path().string(), std::nullopt);
    // Quoted as the desktop entry rules ask, then escaped as any value of the file.
    struct Case {
        std::string executable;
        std::string exec;
    };
    for (const auto& c : std::vector<Case>{
             {"/usr/lib/VoneloVPN/VoneloVPN", R"("/usr/lib/VoneloVPN/VoneloVPN" --hidden)"},
             {"/opt/my apps/V$\"`\\N", R"("/opt/my apps/V\\$\\"\\`\\\\N" --hidden)"},
         }) {
        // Both rows use the same file, so the second also shows that an existing entry is
        // replaced.
        ASSERT_TRUE(setStartAtLogin(file, true, c.executable));
        const auto entry = contentOf(file);
        EXPECT_EQ(execLine(entry), c.exec);
        EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\nName=VoneloVPN\n"), std::string::npos);
        // Exactly 0644: the owner writes, everyone reads.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read);
        auto validated = testing::run({"/usr/bin/desktop-file-validate", file.string()});
        EXPECT_EQ(validated.exitCode, 0) << validated.out << validated.err;
    }
    ASSERT_TRUE(setStartAtLogin(file, false, "/unused"));
    EXPECT_FALSE(fs::exists(file));
    // Already off.
    EXPECT_TRUE(setStartAtLogin(file, false, "/unused"));
}

TEST(Autostart, AFolderThatCannotBeMadeIsSaidInTheUsersWords) {
    testing::TempDir root("vonelo-autostart");
    std::ofstream(root / "config") << "a file where the folder would be";
    auto file = *autostartFile((root / "config").string(), std::nullopt);
    auto result = setStartAtLogin(file, true, "/usr/bin/VoneloVPN");
    ASSERT_FALSE(result);
    // Only the fixed beginning is compared; the rest of the reason is left open.
    EXPECT_TRUE(result.error().starts_with("无法创建登录启动项：")) << result.error();
}

} // namespace
} // namespace vonelo::app
