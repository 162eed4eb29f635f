/*
 * Checks where the settings folder is placed and how string settings are kept in a JSON file. The
 * tests write through one UserDefaults and read back through a fresh one on the same path, so the
 * value must come from disk and not from the first object's memory. They also cover unreadable
 * content, a path that cannot be written and an object that has no file.
 */
#include "vonelo/app/user_defaults.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vonelo::app {
namespace {

namespace fs = std::filesystem;

// Masked so that only permission bits, and no special value such as perms::unknown, enter the
// comparison.
fs::perms permissionsOf(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::mask;
}

TEST(UserConfigDirectory, FollowsTheXdgRule) {
    struct Case {
        std::optional<std::string_view> xdg;
        std::optional<std::string_view> home;
        std::optional<fs::path> expected;
    };
    // A relative XDG value counts as unset and falls back to .config below the home folder. If the
    // home folder is relative too there is no directory at all, rather than one that depends on
    // the working directory.
    const std::vector<Case> cases = {
        {"/x/config", "/home/u", fs::path("/x/config/VoneloVPN")},
        {std::nullopt, "/home/u", fs::path("/home/u/.config/VoneloVPN")},
        {"", "/home/u", fs::path("/home/u/.config/VoneloVPN")},
        {"relative", "/home/u", fs::path("/home/u/.config/VoneloVPN")},
        {"relative", "also-relative", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(userConfigDirectory(c.xdg, c.home), c.expected)
            << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
}

TEST(UserDefaults, ASettingSurvivesInAPrivateFileReplacedWhole) {
    testing::TempDir base;
    const auto file = base / "config" / "VoneloVPN" / "defaults.json";
    {
        UserDefaults defaults(file);
        EXPECT_EQ(defaults.string("VoneChatlink"), std::nullopt);
        ASSERT_TRUE(defaults.set("VoneChatlink", "https://chat.example/a"));
        EXPECT_EQ(defaults.string("VoneChatlink"), "https://chat.example/a");
    }
    // Only the owner may read or write the file, and the folder created for it is closed to others
    // as well. The check is repeated after the second write, since a replaced file gets its
    // permissions anew.
    EXPECT_EQ(permissionsOf(file), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(permissionsOf(file.parent_path()), fs::perms::owner_all);
    EXPECT_EQ(nlohmann::json::parse(testing::readFile(file)),
              (nlohmann::json{{"VoneChatlink", "https://chat.example/a"}}));

    // A second name for the old file keeps the old text: the change is a new file put in
    // place, never a rewrite of the old one.
    fs::create_hard_link(file, base / "before.json");
    // Starts from the stored file, so setting "other" has to carry the existing link over into the
    // new one.
    UserDefaults again(file);
    EXPECT_EQ(again.string("VoneChatlink"), "https://chat.example/a");
    ASSERT_TRUE(again.set("other", "value"));
    EXPECT_EQ(nlohmann::json::parse(testing::readFile(base / "before.json")),
              (nlohmann::json{{"VoneChatlink", "https://chat.example/a"}}));
    EXPECT_EQ(UserDefaults(file).string("other"), "value");
    EXPECT_EQ(UserDefaults(file).string("VoneChatlink"), "https://chat.example/a");
    EXPECT_EQ(permissionsOf(file), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(UserDefaults, AMalformedFileReadsAsNoSettingsAndIsReplaced) {
    // One bad member discards the whole file: in the fourth text the link is a valid string, but
    // the null beside it makes it read as unset too. The fifth holds a lone 0xE9 byte, which is
    // not valid UTF-8.
    const std::vector<std::string> contents = {
        "not json",
        R"(["VoneChatlink"])",
        R"({"VoneChatlink": 42})",
        R"({"VoneChatlink": "a", "n": null})",
        "{\"VoneChatlink\": \"caf\xe9\"}",
        "",
    };
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        testing::TempDir base;
        const auto file = base / "defaults.json";
        testing::writeFile(file, content);

        UserDefaults defaults(file);
        EXPECT_EQ(defaults.string("VoneChatlink"), std::nullopt);
        // This is the four-letter text "null", which must come back as a string and not be
        // confused with JSON null.
        ASSERT_TRUE(defaults.set("VoneChatlink", "null"));
        EXPECT_EQ(UserDefaults(file).string("VoneChatlink"), "null");
    }
}

TEST(UserDefaults, AFileThatCannotBeWrittenStillKeepsTheValueForThisRun) {
    testing::TempDir base;
    // A regular file stands where the parent folder would go, so creating the folder fails even
    // for root, which a permission bit would not ensure.
    testing::writeFile(base / "blocker", "a file where the folder should be");
    UserDefaults defaults(base / "blocker" / "defaults.json");

    auto written = defaults.set("VoneChatlink", "https://chat.example/");

    EXPECT_FALSE(written);
    EXPECT_EQ(defaults.string("VoneChatlink"), "https://chat.example/");
}

TEST(UserDefaults, WithoutAFileTheSettingsLiveInMemory) {
    UserDefaults defaults{fs::path()};
    EXPECT_TRUE(defaults.set("VoneChatlink", "x"));
    EXPECT_EQ(defaults.string("VoneChatlink"), "x");
}

} // namespace
} // namespace vonelo::app
