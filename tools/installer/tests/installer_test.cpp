// The bundled installer run as root into a temp root: what it refuses, what it writes,
// and that the units it writes are the ones systemd's offline tools then see enabled.

#include "vonelo/codesign/codesign.hpp"
#include "vonelo/helper/admission.hpp"
#include "vonelo/helper/facts.hpp"

#include "run.hpp"
#include "signing.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace facts = vonelo::helper::facts;
namespace fs = std::filesystem;
namespace t = vonelo::testing;

namespace {

// Runs the built installer as a child process against a temporary root, then judges it by its exit
// status, its stderr and the files it left. The fixture gives each test a bundle directory, with
// copies of the installer and helper side by side, and an empty root. A test prepares either one,
// calls install() and looks up the results through under(), which strips the leading slash because
// joining an absolute path would discard the root. Unit state is asked of systemctl with --root,
// so it is read from the temporary tree and not from the running system.
fs::path under(const fs::path& root, std::string_view absolute) {
    return root / fs::path(absolute).relative_path();
}

// The exit status is ignored because is-enabled also reports a disabled unit with a nonzero
// status; the printed word is the answer. Without a newline, find gives npos and substr takes the
// whole output.
std::string isEnabled(const fs::path& root, std::string_view unit) {
    auto r = t::run({"/usr/bin/systemctl", "--root=" + root.string(), "is-enabled", std::string(unit)});
    auto word = r.out.substr(0, r.out.find('\n'));
    return word;
}

// Directories are listed too, so an empty result means that not even a parent directory was
// created.
std::vector<fs::path> everythingUnder(const fs::path& dir) {
    std::vector<fs::path> found;
    for (auto& entry : fs::recursive_directory_iterator(dir))
        found.push_back(entry.path());
    return found;
}

// A copy of the built installer with a helper of the test's choosing beside it, and an
// empty root to install into.
class Installer : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so without root nothing
        // further runs.
        ASSERT_EQ(::geteuid(), 0u) << "the installer writes root-owned files";
        fs::create_directories(bundle());
        fs::create_directories(root());
        fs::copy_file(VONELO_INSTALLER, installer());
        // The installer looks for the helper beside its own executable under the name kLabel.
        // Working on a copy lets a test spoil it without touching the built helper.
        fs::copy_file(VONELO_HELPER, helper());
    }

    fs::path bundle() const { return dir / "bundle"; }
    fs::path root() const { return dir / "root"; }
    fs::path installer() const { return bundle() / facts::kInstallerName; }
    fs::path helper() const { return bundle() / facts::kLabel; }

    // Passing --root also makes the installer treat this as a test root, so it only enables the
    // units offline and starts nothing. Without --operator in extra, the recorded user would be
    // the caller's own uid.
    t::RunResult install(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{installer().string(), "install", "--root=" + root().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return t::run(argv);
    }

    // GoogleTest builds a new fixture object for each test, so each one gets its own TempDir.
    t::TempDir dir{"vonelo-installer"};
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this function: the
// test is marked failed, but its caller carries on.
void resign(const fs::path& file, const t::Credential& leaf, std::string_view identifier) {
    auto identity = vonelo::codesign::SigningIdentity::fromPem(leaf.keyPem, leaf.certPem);
    ASSERT_TRUE(identity.has_value()) << identity.error();
    auto signedOk = vonelo::codesign::sign(file, identifier, *identity);
    ASSERT_TRUE(signedOk.has_value()) << signedOk.error();
}

// The installer verifies the source helper before it writes anything, so each spoiled helper must
// leave the root empty as well as fail. Every case starts from a new copy of the good helper and
// spoils it in one way.
TEST_F(Installer, RefusesAHelperNotSignedAsTheMakersHelperAndWritesNothing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    };
    const std::vector<Case> cases{
        {"a byte of the body changed",
         [](const fs::path& file) {
             auto bytes = t::readFile(file);
             // XOR with a nonzero mask always changes the byte, and the file keeps its length.
             bytes[bytes.size() / 3] ^= 0x20;
             t::writeFile(file, bytes);
         }},
        {"signed by a team leaf of another anchor",
         [](const fs::path& file) {
             // The identifier is still kLabel, so a wrong identifier cannot be what gets this
             // helper refused.
             auto ca = t::makeCa(t::named("VoneloVPN Development CA", "VoneloVPN Development", true));
             resign(file, t::makeCert(ca, t::teamLeaf()), facts::kLabel);
         }},
        {"the signature taken off",
         [](const fs::path& file) { t::writeFile(file, t::stripSignature(t::readFile(file))); }},
#ifdef VONELO_DEV_SIGNING_KEY
        {"signed by the maker, but as the app",
         [](const fs::path& file) {
             // The reverse of the foreign anchor case: the key is the maker's and only the
             // identifier differs. It is built only when the signing key is configured.
             resign(file, {t::readFile(VONELO_DEV_SIGNING_KEY), t::readFile(VONELO_DEV_SIGNING_CERT)},
                    vonelo::protocol::kAppIdentifier);
         }},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // copy_file without an overwrite option fails on an existing target, so the previous
        // case's helper has to go first.
        fs::remove(helper());
        fs::copy_file(VONELO_HELPER, helper());
        c.spoil(helper());
        auto r = install({"--operator=1000"});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("签名无效"), std::string::npos) << r.err;
        // The app shows the last line of this output to the user, so the whole reason must fit on
        // one.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line for the user: " << r.err;
        EXPECT_TRUE(everythingUnder(root()).empty());
    }
}

TEST_F(Installer, InstallsTheSignedHelperRootOwnedWithTheUnitsEnabled) {
    // Someone already recorded, with a comment of the administrator's.
    auto operators = under(root(), facts::kOperatorsFile);
    fs::create_directories(operators.parent_path());
    // The existing lines count only if the file is root's and not writable by others. This process
    // runs as root, and the chmod below fixes the mode whatever the umask.
    t::writeFile(operators, "# the administrator's note\n1001\n");
    ::chmod(operators.c_str(), 0644);

    auto r = install({"--operator=1002"});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    auto executable = under(root(), facts::kExecutablePath);
    EXPECT_EQ(t::readFile(executable), t::readFile(VONELO_HELPER));
    struct stat st{};
    ASSERT_EQ(::stat(executable.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The copy is staged under this name and renamed into place once checked, so a successful
    // install leaves no staging file.
    EXPECT_FALSE(fs::exists(executable.string() + ".installing"));

    auto unitDir = under(root(), facts::kInstallerUnitDirectory);
    for (auto [name, text] : {std::pair{facts::kServiceUnitName, facts::kServiceUnit},
                              std::pair{facts::kSocketUnitName, facts::kSocketUnit}}) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(t::readFile(unitDir / name), text);
        ASSERT_EQ(::stat((unitDir / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, 0u);
        // The installer passes only the service to "systemctl enable", so the check on the socket
        // shows that enabling the service enabled it too.
        EXPECT_EQ(isEnabled(root(), name), "enabled");
    }
    // The service unit names the executable that was installed.
    EXPECT_NE(std::string(facts::kServiceUnit).find("ExecStart=" + std::string(facts::kExecutablePath)),
              std::string::npos);

    EXPECT_EQ(t::readFile(operators), "# the administrator's note\n1001\n1002\n");
    ASSERT_EQ(::stat(operators.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);

    // Installing again for a user already listed changes nothing in the list.
    ASSERT_EQ(install({"--operator=1001"}).exitCode, 0);
    EXPECT_EQ(t::readFile(operators), "# the administrator's note\n1001\n1002\n");
}

// A package already put the helper and its units in the vendor directory, and the window offers the
// install to a user the package did not record: the user is recorded and the package's units are
// enabled, with no second set under /etc that would shadow them after an upgrade.
TEST_F(Installer, BesideAPackageItWritesNoSecondSetOfUnits) {
    // Both units have to be present: the installer treats them as packaged only when it finds the
    // service and the socket in this directory.
    auto vendorUnits = under(root(), facts::kUnitDirectory);
    fs::create_directories(vendorUnits);
    t::writeFile(vendorUnits / facts::kServiceUnitName, std::string(facts::kServiceUnit));
    t::writeFile(vendorUnits / facts::kSocketUnitName, std::string(facts::kSocketUnit));

    auto r = install({"--operator=1002"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // No helper was placed at the target here, so the installer still copies its own there; only
    // the writing of units is skipped.
    EXPECT_EQ(t::readFile(under(root(), facts::kExecutablePath)), t::readFile(VONELO_HELPER));
    EXPECT_FALSE(fs::exists(under(root(), facts::kInstallerUnitDirectory) / facts::kServiceUnitName));
    EXPECT_FALSE(fs::exists(under(root(), facts::kInstallerUnitDirectory) / facts::kSocketUnitName));
    EXPECT_EQ(isEnabled(root(), facts::kServiceUnitName), "enabled");
    EXPECT_EQ(isEnabled(root(), facts::kSocketUnitName), "enabled");
    // There was no operators file before, so the list starts empty and holds just the new uid.
    EXPECT_EQ(t::readFile(under(root(), facts::kOperatorsFile)), "1002\n");
}

// The file belongs to root, but mode 0666 is enough to distrust it. Its whole text is dropped, so
// 1003 disappears, and the list is written anew with mode 0644.
TEST_F(Installer, AnOperatorsFileOthersCouldWriteContributesNobody) {
    auto operators = under(root(), facts::kOperatorsFile);
    fs::create_directories(operators.parent_path());
    t::writeFile(operators, "1003\n");
    ::chmod(operators.c_str(), 0666);

    ASSERT_EQ(install({"--operator=1002"}).exitCode, 0);
    EXPECT_EQ(t::readFile(operators), "1002\n");
    struct stat st{};
    ASSERT_EQ(::stat(operators.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The list is read whole: a file that names nobody early on (only comments, or a long one) keeps
// everything it holds; one too large to read whole fails the install in words and stays as it was.
TEST_F(Installer, AnOperatorsFileIsKeptWholeAndOneTooLargeIsRefusedInWords) {
    const std::string longComments = [] {
        std::string text;
        // Stops at the first whole line that reaches 96 KiB: lines of 49 bytes make 2007 lines,
        // 98343 bytes against a threshold of 98304.
        while (text.size() < (std::size_t{96} << 10))
            text += "# a note of the administrator's, kept as written\n";
        return text;
    }();
    // One byte over the limit. The parentheses matter: braces would select the initializer-list
    // constructor and not a repeated character.
    const std::string tooLarge(vonelo::helper::kMaxOperatorsFileSize + 1, '#');
    struct Case {
        const char* name;
        std::string before;
        std::string after;
        bool installs;
    };
    const std::vector<Case> cases = {
        {"CommentsOnly", "# nobody yet\n", "# nobody yet\n1002\n", true},
        {"AUidAfterLongComments", longComments + "1001\n", longComments + "1001\n1002\n", true},
        {"AlreadyListedAfterLongComments", longComments + "1002\n", longComments + "1002\n", true},
        {"TooLarge", tooLarge, tooLarge, false},
    };
    auto operators = under(root(), facts::kOperatorsFile);
    fs::create_directories(operators.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t::writeFile(operators, c.before);
        ::chmod(operators.c_str(), 0644);
        // The operators file is recorded after the helper and units are written, so the refused
        // case fails partway through the install; that is why only the list is compared here.
        auto r = install({"--operator=1002"});
        EXPECT_EQ(r.exitCode == 0, c.installs) << r.err;
        // Compared inside EXPECT_TRUE so that a mismatch does not print both long texts.
        EXPECT_TRUE(t::readFile(operators) == c.after) << "the list changed as it should not";
        // A refusal must name the operators list as its cause. In the other cases 1002 ends up
        // last, whether it was just appended or already there.
        if (!c.installs)
            EXPECT_NE(r.err.find("无法读取操作者名单"), std::string::npos) << r.err;
        else
            EXPECT_EQ(vonelo::helper::readOperators(operators).back(), 1002u)
                << "the helper sees the new one";
    }
}

TEST_F(Installer, UnderPkexecNoOptionMayRedirectWhatRootWrites) {
    // Each option is tried by itself, so the refusal of one cannot hide that the other was
    // accepted.
    for (const char* option : {"--root=", "--operator="}) {
        SCOPED_TRACE(option);
        // Both values would be valid without pkexec, so the refusal is about the option and not
        // what it holds.
        std::string value = std::string(option) == "--root=" ? root().string() : "0";
        // env sets PKEXEC_UID for the child alone. The installer takes the mere presence of that
        // variable to mean it runs under pkexec.
        auto r = t::run({"/usr/bin/env", "PKEXEC_UID=1000", installer().string(), "install", option + value});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("not accepted under pkexec"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(everythingUnder(root()).empty());
}

TEST_F(Installer, EnableTurnsADisabledInstallBackOnAndNeedsAnInstall) {
    // The root is still empty, so no service unit is found in either unit directory and enable
    // stops before calling systemctl.
    auto before = t::run({installer().string(), "enable", "--root=" + root().string()});
    EXPECT_EQ(before.exitCode, 1);
    EXPECT_EQ(before.err, "后台服务尚未安装\n");

    ASSERT_EQ(install({"--operator=1000"}).exitCode, 0);
    auto disabled = t::run(
        {"/usr/bin/systemctl", "--root=" + root().string(), "disable", std::string(facts::kServiceUnitName)});
    ASSERT_EQ(disabled.exitCode, 0) << disabled.err;
    // Confirms that disabling the service turned the socket off too; otherwise the checks after
    // enable would prove nothing about the socket.
    ASSERT_EQ(isEnabled(root(), facts::kSocketUnitName), "disabled");

    auto r = t::run({installer().string(), "enable", "--root=" + root().string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(isEnabled(root(), facts::kSocketUnitName), "enabled");
    EXPECT_EQ(isEnabled(root(), facts::kServiceUnitName), "enabled");
}

} // namespace
