/*
 * Exercises how VoneFile picks its base directory, stores the profile and the controller token
 * below it, and behaves when the disk does not cooperate. Most tests point a VoneFile at a fresh
 * temporary directory, prepare files through it or behind its back, and then check the text, the
 * permission bits and the directory listing. The directory has to exist before a write, so tests
 * call ensureProfileDirectory() or create it themselves. Steps that change environment variables
 * or process limits run in a child process, which keeps them out of the other tests.
 */
#include "vonelo/app/vone_file.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace vonelo::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Masks off the file type and keeps the permission bits. If stat fails the test is marked failed
// and the result is 0, since st starts zeroed.
mode_t modeOf(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sorted because directory iteration has no fixed order. Hidden names are listed too, so a
// leftover temporary file would show up under any name.
std::vector<std::string> namesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// nullopt stands for a variable that is not set, an empty string for one set to nothing. The name
// becomes part of the test's name, so it must be unique and made of letters and digits.
struct DataDirectoryCase {
    const char* name;
    std::optional<std::string_view> xdgDataHome;
    std::optional<std::string_view> home;
    std::optional<fs::path> expected;
};

// GoogleTest finds this by argument type and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const DataDirectoryCase& c, std::ostream* os) {
    *os << c.name;
}

class UserDataDirectory : public ::testing::TestWithParam<DataDirectoryCase> {};

TEST_P(UserDataDirectory, FollowsTheXdgRule) {
    EXPECT_EQ(userDataDirectory(GetParam().xdgDataHome, GetParam().home), GetParam().expected);
}

// An absolute XDG_DATA_HOME wins, even with no home. An empty or relative one is passed over for
// .local/share under the home, which must itself be absolute. When neither serves there is no
// directory at all, rather than one relative to the working directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserDataDirectory,
    ::testing::Values(
        DataDirectoryCase{"XdgDataHome", "/data/u", "/home/u", fs::path("/data/u/VoneloVPN")},
        DataDirectoryCase{"XdgUnset", std::nullopt, "/home/u", fs::path("/home/u/.local/share/VoneloVPN")},
        DataDirectoryCase{"XdgEmpty", "", "/home/u", fs::path("/home/u/.local/share/VoneloVPN")},
        DataDirectoryCase{"XdgRelativeIsIgnored", "data", "/home/u",
                          fs::path("/home/u/.local/share/VoneloVPN")},
        DataDirectoryCase{"XdgWithoutHome", "/data/u", std::nullopt, fs::path("/data/u/VoneloVPN")},
        DataDirectoryCase{"NoHome", std::nullopt, std::nullopt, std::nullopt},
        DataDirectoryCase{"EmptyHome", "", "", std::nullopt},
        DataDirectoryCase{"RelativeHome", std::nullopt, "home/u", std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

// The parent must not call shared() itself: a forked child would inherit an instance whose base is
// already fixed. The child reports through its exit code, 0 only if the first base was taken and a
// later change of the variable did not move it.
TEST(VoneFileShared, TakesItsBaseFromTheEnvironmentOnceAndKeepsIt) {
    TempDir first("vonelo-xdg");
    TempDir second("vonelo-xdg");
    // A child process: the shared instance's base is fixed for the life of its process.
    EXPECT_EXIT(
        {
            ::setenv("XDG_DATA_HOME", first.path().c_str(), 1);
            auto base = VoneFile::shared().baseDirectory();
            ::setenv("XDG_DATA_HOME", second.path().c_str(), 1);
            bool kept = VoneFile::shared().baseDirectory() == base;
            std::exit(base == first.path() / "VoneloVPN" && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // A second child starts from the parent's state again, so neither the first child's instance
    // nor its variables are seen here.
    EXPECT_EXIT(
        {
            ::unsetenv("XDG_DATA_HOME");
            ::setenv("HOME", first.path().c_str(), 1);
            std::exit(VoneFile::shared().baseDirectory() == first.path() / ".local/share/VoneloVPN" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(VoneFile, FirstLaunchCreatesTheDirectoriesAndFindsNoProfileUntilOneIsWritten) {
    TempDir data("vonelo-data");
    VoneFile files(data / "VoneloVPN");
    EXPECT_EQ(files.profileDirectory(), data / "VoneloVPN" / "voneclash");
    EXPECT_EQ(files.profileFile(), data / "VoneloVPN" / "voneclash" / "config.yaml");
    // Reading before anything exists gives nullopt and creates nothing.
    EXPECT_EQ(files.readProfile(), std::nullopt);

    ::testing::internal::CaptureStdout();
    files.ensureProfileDirectory();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "file directory: " + (data / "VoneloVPN" / "voneclash").string() + "\n");
    EXPECT_TRUE(fs::is_directory(files.profileDirectory()));
    // Creating the directory does not create an empty profile: "none yet" and "empty" remain
    // different answers.
    EXPECT_EQ(files.readProfile(), std::nullopt);

    // Running it again at the next launch is harmless.
    ::testing::internal::CaptureStdout();
    files.ensureProfileDirectory();
    EXPECT_FALSE(::testing::internal::GetCapturedStdout().empty());

    const std::string profile = "proxies:\r\n  - name: 香港\r\n"; // stored byte for byte
    ASSERT_TRUE(files.writeProfile(profile));
    EXPECT_EQ(files.readProfile(), profile);
    // Read once more without VoneFile, since a conversion undone on reading would escape the check
    // above.
    EXPECT_EQ(testing::readFile(files.profileFile()), profile);
}

TEST(VoneFile, EnsureProfileDirectoryReportsThePathEvenWhenItCannotCreateIt) {
    TempDir data("vonelo-data");
    // A regular file in the way makes creation fail for every user, root included, which
    // permission bits would not do.
    testing::writeFile(data / "VoneloVPN", "a file where the base directory belongs");
    VoneFile files(data / "VoneloVPN");

    ::testing::internal::CaptureStdout();
    files.ensureProfileDirectory();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "file directory: " + files.profileDirectory().string() + "\n");
    EXPECT_FALSE(fs::exists(files.profileDirectory()));
    // The write must report the failure; the missing directory is not created on the side.
    EXPECT_FALSE(files.writeProfile("a: 1\n"));
    EXPECT_EQ(files.readProfile(), std::nullopt);
}

// expected is nullopt where the bytes are not valid UTF-8. An empty file is valid and gives an
// empty string.
struct ReadCase {
    const char* name;
    std::string bytes;
    std::optional<std::string> expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class VoneFileRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(VoneFileRead, GivesTheTextOnlyWhenItIsUtf8) {
    TempDir data("vonelo-data");
    VoneFile files(data.path());
    fs::create_directories(files.profileDirectory());
    // Written directly, so the reader meets bytes that did not pass through writeProfile.
    testing::writeFile(files.profileFile(), GetParam().bytes);
    EXPECT_EQ(files.readProfile(), GetParam().expected);
}

// The hard cases are well-formed in length but not allowed. C0 AF and E0 80 AF both spell "/" in
// more bytes than it needs, ED A0 80 is the surrogate U+D800, and F4 90 80 80 is U+110000, one
// past the last code point. F4 8F BF BF is U+10FFFF and must pass. The UTF-16 text is given its
// length of 6 because it contains zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Encodings, VoneFileRead,
    ::testing::Values(ReadCase{"EmptyFileIsEmptyText", "", std::string()},
                      ReadCase{"Ascii", "mode: rule\n", std::string("mode: rule\n")},
                      ReadCase{"ChineseAndEmoji", "name: 🇭🇰 香港\n", std::string("name: 🇭🇰 香港\n")},
                      ReadCase{"Latin1", "name: caf\xe9\n", std::nullopt},
                      ReadCase{"Gbk", "name: \xcf\xe3\xb8\xdb\n", std::nullopt},
                      ReadCase{"Utf16WithBom", std::string("\xff\xfem\0o\0", 6), std::nullopt},
                      ReadCase{"TruncatedAtTheEnd", "name: \xe9\xa6", std::nullopt},
                      ReadCase{"OverlongSlash", "a\xc0\xaf", std::nullopt},
                      ReadCase{"OverlongThreeBytes", "a\xe0\x80\xaf", std::nullopt},
                      ReadCase{"Surrogate", "a\xed\xa0\x80", std::nullopt},
                      ReadCase{"AboveUnicode", "a\xf4\x90\x80\x80", std::nullopt},
                      ReadCase{"LargestCodePoint", "a\xf4\x8f\xbf\xbf", std::string("a\xf4\x8f\xbf\xbf")},
                      ReadCase{"StrayContinuation", "a\x80", std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

// On Linux a directory can be opened for reading and only the read fails, so a successful open
// does not prove there is a profile.
TEST(VoneFile, AProfilePathThatIsADirectoryReadsAsNothing) {
    TempDir data("vonelo-data");
    VoneFile files(data.path());
    fs::create_directories(files.profileFile());
    EXPECT_EQ(files.readProfile(), std::nullopt);
}

// The old file is both longer and more widely readable than the new one, so a write that reused it
// would show in its tail or in its mode.
TEST(VoneFile, WriteReplacesTheWholeProfileWithAPrivateFile) {
    TempDir data("vonelo-data");
    VoneFile files(data.path());
    fs::create_directories(files.profileDirectory());
    // A profile left by an earlier version, readable by everyone.
    testing::writeFile(files.profileFile(), std::string(4096, 'x'));
    ::chmod(files.profileFile().c_str(), 0644);

    ASSERT_TRUE(files.writeProfile("short: 1\n"));
    EXPECT_EQ(files.readProfile(), "short: 1\n") << "no tail of the longer old profile survives";
    // The 0644 of the old file must not carry over, because a profile holds server passwords.
    EXPECT_EQ(modeOf(files.profileFile()), 0600u);
    // Empty text is a profile like any other: the file stays, and reads back as "" and not as
    // nullopt.
    ASSERT_TRUE(files.writeProfile(""));
    EXPECT_EQ(files.readProfile(), "");
    EXPECT_EQ(namesIn(files.profileDirectory()), std::vector<std::string>{"config.yaml"})
        << "no temporary file is left behind";
}

// With SIGXFSZ ignored, going past the limit makes the write fail with an error instead of killing
// the child, so writeProfile gets to report it. The limit applies to the child alone; the parent
// then examines what was left on disk.
TEST(VoneFile, AnInterruptedWriteKeepsTheOldProfile) {
    TempDir data("vonelo-data");
    VoneFile files(data.path());
    fs::create_directories(files.profileDirectory());
    const std::string old = "proxies:\n  - name: old\n";
    ASSERT_TRUE(files.writeProfile(old));

    // The child may write at most 4 KiB per file, so writing the 64 KiB profile stops part way
    // (as a full disk would). A write in place would have truncated the old profile by then.
    EXPECT_EXIT(
        {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit;
            limit.rlim_cur = limit.rlim_max = 4096;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            auto written = files.writeProfile(std::string(64 * 1024, 'n'));
            std::exit(written ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");

    EXPECT_EQ(files.readProfile(), old);
    EXPECT_EQ(modeOf(files.profileFile()), 0600u);
    // The partly written data must be gone as well, not just kept away from config.yaml.
    EXPECT_EQ(namesIn(files.profileDirectory()), std::vector<std::string>{"config.yaml"});
}

TEST(VoneFile, AfterTheDirectoryIsRemovedWritesFailAndNothingIsRead) {
    TempDir data("vonelo-data");
    VoneFile files(data / "VoneloVPN");
    ::testing::internal::CaptureStdout();
    files.ensureProfileDirectory();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(files.writeProfile("a: 1\n"));
    // Creates the token while the directory is there, so the failure further down comes from the
    // removal and shows that no remembered value is handed out.
    ASSERT_TRUE(files.controllerToken());

    fs::remove_all(files.profileDirectory());

    auto written = files.writeProfile("a: 2\n");
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().empty());
    EXPECT_EQ(files.readProfile(), std::nullopt);
    EXPECT_FALSE(files.controllerToken());
    EXPECT_FALSE(fs::exists(files.profileDirectory())) << "only the next launch creates it again";
}

// An empty base stands for "no place to store". Joined with the directory name it would become a
// relative path and land in the working directory, so reads and writes must both stop before that.
TEST(VoneFile, WithoutAHomeNothingIsReadOrWritten) {
    VoneFile files{fs::path()};
    EXPECT_EQ(files.readProfile(), std::nullopt);
    EXPECT_FALSE(files.writeProfile("a: 1\n"));
    EXPECT_FALSE(files.controllerToken());
}

// The first call creates the token and later ones read it back, so this also pins the file's
// content to the token alone, with no line break after it.
TEST(ControllerToken, IsCreatedOnceAsPrivateHexAndReadBackAfterwards) {
    TempDir data("vonelo-data");
    VoneFile files(data.path());
    fs::create_directories(files.profileDirectory());

    auto token = files.controllerToken();
    ASSERT_TRUE(token) << token.error();
    EXPECT_TRUE(isControllerToken(*token)) << *token;
    EXPECT_EQ(files.controllerTokenFile(), files.profileDirectory() / "controller-token");
    EXPECT_EQ(testing::readFile(files.controllerTokenFile()), *token);
    EXPECT_EQ(modeOf(files.controllerTokenFile()), 0600u);

    EXPECT_EQ(files.controllerToken(), token);
    // A new object has nothing in memory, so this value can only come from the file.
    EXPECT_EQ(VoneFile(data.path()).controllerToken(), token) << "stable across launches";
    EXPECT_EQ(namesIn(files.profileDirectory()), std::vector<std::string>{"controller-token"});
}

// controllerToken() keeps what is stored, while newControllerToken() always replaces it. Each
// round checks that the two agree on the latest value.
TEST(ControllerToken, EveryNewOneDiffersAndReplacesTheStoredOne) {
    TempDir data("vonelo-data");
    VoneFile files(data.path());
    fs::create_directories(files.profileDirectory());
    auto first = files.controllerToken();
    ASSERT_TRUE(first) << first.error();
    std::set<std::string> seen{*first};
    for (int run = 0; run < 4; ++run) {
        auto fresh = files.newControllerToken();
        ASSERT_TRUE(fresh) << fresh.error();
        EXPECT_TRUE(isControllerToken(*fresh)) << *fresh;
        // insert() reports false for a value already in the set, so a repeat of any earlier token
        // fails, not only of the previous one.
        EXPECT_TRUE(seen.insert(*fresh).second) << "a secret came back: " << *fresh;
        EXPECT_EQ(files.controllerToken(), fresh) << "the stored one is the latest run's";
        EXPECT_EQ(modeOf(files.controllerTokenFile()), 0600u);
    }
    EXPECT_FALSE(VoneFile{fs::path()}.newControllerToken());
}

// Each round has its own base directory, as separate users would. Eight distinct values show that
// the token does not derive from anything the rounds share.
TEST(ControllerToken, DiffersPerUser) {
    std::set<std::string> seen;
    for (int user = 0; user < 8; ++user) {
        TempDir data("vonelo-data");
        VoneFile files(data.path());
        fs::create_directories(files.profileDirectory());
        auto token = files.controllerToken();
        ASSERT_TRUE(token);
        seen.insert(*token);
    }
    EXPECT_EQ(seen.size(), 8u);
}

struct CorruptTokenCase {
    const char* name;
    std::string content;
};

void PrintTo(const CorruptTokenCase& c, std::ostream* os) {
    *os << c.name;
}

class CorruptToken : public ::testing::TestWithParam<CorruptTokenCase> {};

// A stored token that is not exactly 64 lowercase hex digits is treated as absent. The file is
// also made readable by everyone first, so the replacement has to bring its own 0600.
TEST_P(CorruptToken, IsReplacedByAFreshOne) {
    const auto& corrupt = GetParam().content;
    TempDir data("vonelo-data");
    VoneFile files(data.path());
    fs::create_directories(files.profileDirectory());
    testing::writeFile(files.controllerTokenFile(), corrupt);
    ::chmod(files.controllerTokenFile().c_str(), 0644);

    auto token = files.controllerToken();
    ASSERT_TRUE(token) << token.error();
    EXPECT_TRUE(isControllerToken(*token));
    EXPECT_NE(*token, corrupt);
    EXPECT_EQ(testing::readFile(files.controllerTokenFile()), *token);
    EXPECT_EQ(modeOf(files.controllerTokenFile()), 0600u);
    // The replacement is itself valid, so the next call keeps it instead of making another.
    EXPECT_EQ(files.controllerToken(), token);
}

// 63 and 65 digits sit on either side of the right length. InnerBlank is 32 + 1 + 31 = 64
// characters, so only a check of each character refuses it. TrailingNewline shows that the content
// is not trimmed before it is judged.
INSTANTIATE_TEST_SUITE_P(Contents, CorruptToken,
                         ::testing::Values(CorruptTokenCase{"Empty", ""}, CorruptTokenCase{"Word", "secret"},
                                           CorruptTokenCase{"TooShort", std::string(63, 'a')},
                                           CorruptTokenCase{"TooLong", std::string(65, 'a')},
                                           CorruptTokenCase{"Uppercase", std::string(64, 'A')},
                                           CorruptTokenCase{"NotHex", std::string(64, 'g')},
                                           CorruptTokenCase{"TrailingNewline", std::string(64, 'a') + "\n"},
                                           CorruptTokenCase{"InnerBlank", std::string(32, 'a') + " " +
                                                                              std::string(31, 'a')}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ControllerToken, ADirectoryInItsPlaceIsAFailureNotAnEmptySecret) {
    TempDir data("vonelo-data");
    VoneFile files(data.path());
    // The inner directory keeps the obstacle from being empty, so it can be neither overwritten by
    // a file nor removed by a plain delete. The caller must get an error, because an empty token
    // would look like a usable value.
    fs::create_directories(files.controllerTokenFile() / "inner");
    auto token = files.controllerToken();
    EXPECT_FALSE(token);
}

} // namespace
} // namespace vonelo::app
