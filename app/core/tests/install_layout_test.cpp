/*
 * Checks how InstallLayout derives the core binary and the resource directory from the path of the
 * app binary. Parameterised cases each build a complete installed tree in a temporary directory,
 * damage or rearrange it, and then compare both lookups with the expected presence. Separate tests
 * cover an explicit core override, a relative override, and the layout of the running test binary
 * with the override supplied through the environment.
 */
#include "vonelo/app/install_layout.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include <cstdlib>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace vonelo::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A prefix with the installed shape: lib/VoneloVPN/{VoneloVPN,mihomo}, share/VoneloVPN/.
struct InstalledTree {
    // Must stay the first member: the paths below are initialised from it in declaration order.
    TempDir root{"vonelo-prefix"};
    fs::path app = root / "lib/VoneloVPN/VoneloVPN";
    fs::path core = root / "lib/VoneloVPN/mihomo";
    fs::path resources = root / "share/VoneloVPN";

    InstalledTree() {
        // The core shares this parent directory, so it needs no call of its own.
        fs::create_directories(app.parent_path());
        fs::create_directories(resources);
        testing::writeFile(app, "app");
        testing::writeFile(core, "core");
        ::chmod(app.c_str(), 0755);
        ::chmod(core.c_str(), 0755);
    }
};

struct LayoutCase {
    const char* name;
    std::function<void(InstalledTree&)> change;
    bool coreFound;
    bool resourcesFound;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LayoutCase. Failure messages then show the case name instead of raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class InstallLayoutCases : public ::testing::TestWithParam<LayoutCase> {};

// The change runs before the layout is built, so the layout never sees the intact tree. Both
// lookups are checked in every case, which shows that losing one does not hide the other.
TEST_P(InstallLayoutCases, FindsOnlyWhatIsReallyThere) {
    InstalledTree tree;
    GetParam().change(tree);
    InstallLayout layout(tree.app);
    EXPECT_EQ(layout.corePath(), GetParam().coreFound ? std::optional(tree.core) : std::nullopt);
    EXPECT_EQ(layout.resourceDirectory(),
              GetParam().resourcesFound ? std::optional(tree.resources) : std::nullopt);
}

// The case names become part of the test names, so they must be unique and use only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Trees, InstallLayoutCases,
    ::testing::Values(LayoutCase{"Complete", [](InstalledTree&) {}, true, true},
                      LayoutCase{"CoreMissing", [](InstalledTree& tree) { fs::remove(tree.core); }, false,
                                 true},
                      LayoutCase{"CoreNotExecutable",
                                 [](InstalledTree& tree) { ::chmod(tree.core.c_str(), 0644); }, false, true},
                      LayoutCase{"CoreIsADirectory",
                                 [](InstalledTree& tree) {
                                     // Directories normally carry execute bits too, so a
                                     // permission check alone would accept this one.
                                     fs::remove(tree.core);
                                     fs::create_directory(tree.core);
                                 },
                                 false, true},
                      LayoutCase{"CoreIsALinkToAnExecutable",
                                 [](InstalledTree& tree) {
                                     // Renaming keeps mode 0755, so the link leads to an
                                     // executable. The expected result is still the link's own
                                     // path, not its target.
                                     fs::rename(tree.core, tree.root / "real-mihomo");
                                     fs::create_symlink(tree.root / "real-mihomo", tree.core);
                                 },
                                 true, true},
                      LayoutCase{"CoreIsADanglingLink",
                                 [](InstalledTree& tree) {
                                     fs::remove(tree.core);
                                     fs::create_symlink(tree.root / "nowhere", tree.core);
                                 },
                                 false, true},
                      LayoutCase{"ResourcesMissing",
                                 [](InstalledTree& tree) { fs::remove_all(tree.resources); }, true, false},
                      LayoutCase{"ResourcesIsAFile",
                                 [](InstalledTree& tree) {
                                     fs::remove_all(tree.resources);
                                     testing::writeFile(tree.resources, "not a directory");
                                 },
                                 true, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(InstallLayout, AnOverrideReplacesTheBundledCoreOnlyWhenItNamesAnExistingFile) {
    InstalledTree tree;
    auto developerCore = tree.root / "dev/mihomo";
    fs::create_directories(developerCore.parent_path());
    testing::writeFile(developerCore, "real core");

    // The override wins although a valid bundled core exists in the same tree.
    EXPECT_EQ(InstallLayout(tree.app, developerCore.string()).corePath(), developerCore);
    EXPECT_EQ(InstallLayout(tree.app, "").corePath(), tree.core) << "empty means unset";
    EXPECT_EQ(InstallLayout(tree.app, (tree.root / "dev/missing").string()).corePath(), std::nullopt)
        << "a missing override does not fall back to the bundled core";
    EXPECT_EQ(InstallLayout(tree.app, (tree.root / "dev").string()).corePath(), std::nullopt);
    EXPECT_EQ(InstallLayout(tree.app, developerCore.string()).resourceDirectory(), tree.resources);
}

TEST(InstallLayout, ARelativeOverrideIsHandedOnAsAnAbsolutePath) {
    InstalledTree tree;
    fs::create_directories(tree.root / "dev");
    testing::writeFile(tree.root / "dev/mihomo", "real core");
    auto cwd = fs::current_path();
    // The working directory is process-wide, so it is restored before ASSERT_TRUE, which would
    // leave the test early on failure.
    fs::current_path(tree.root / "dev");
    auto core = InstallLayout(tree.app, "mihomo").corePath();
    fs::current_path(cwd);

    ASSERT_TRUE(core);
    EXPECT_EQ(*core, tree.root / "dev/mihomo");
}

TEST(InstallLayout, TheRunningProgramIsFoundThroughProc) {
    auto layout = InstallLayout::current();
    ASSERT_TRUE(layout);
    // This test binary has no core beside it, so only the environment can supply one.
    TempDir dir("vonelo-core");
    testing::writeFile(dir / "mihomo", "core");
    // The variable is removed again before corePath() is called, so current() itself has to
    // capture the override.
    ASSERT_EQ(::setenv("VONELO_CORE_PATH", (dir / "mihomo").c_str(), 1), 0);
    auto overridden = InstallLayout::current();
    ::unsetenv("VONELO_CORE_PATH");
    ASSERT_TRUE(overridden);
    EXPECT_EQ(overridden->corePath(), dir / "mihomo");
}

} // namespace
} // namespace vonelo::app
