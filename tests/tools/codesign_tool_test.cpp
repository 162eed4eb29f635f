// vonelo-codesign driven as a real program on real executables.

#include "vonelo/codesign/codesign.hpp"
#include "vonelo/protocol/identity.hpp"

#include "run.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace vonelo {
namespace {

using testing::run;

const std::string kTool = VONELO_CODESIGN_TOOL;

// Each test gets a fixture of its own, with a fresh directory, root certificate and leaf
// certificate, so no files carry over between tests. The root goes to disk as the anchor for
// verify, the leaf's key and certificate as the signer's. The members initialise in order: leaf
// needs ca, and anchor needs dir.
class CodesignTool : public ::testing::Test {
  protected:
    testing::TempDir dir{"vonelo-codesign-tool"};
    testing::Credential ca = testing::makeCa(testing::named("Tool Test CA", "Moltenreed"));
    testing::Credential leaf = testing::makeCert(ca, testing::teamLeaf());
    std::filesystem::path anchor = dir / "anchor.pem";
    // Empty until SetUp writes the leaf's files and stores their paths.
    std::filesystem::path key, cert;

    void SetUp() override {
        testing::writeFile(anchor, ca.certPem);
        std::tie(key, cert) = leaf.writeTo(dir.path(), "leaf");
    }

    // /bin/true exits with 0 and needs no arguments, which makes damage from signing easy to
    // notice. copy_file throws when the target exists, so a test needs a new name for each copy.
    std::filesystem::path copyOfTrue(const std::string& name) {
        auto path = dir / name;
        std::filesystem::copy_file("/bin/true", path);
        return path;
    }
    // Signs the file in place; the tests go on to use the same path.
    testing::RunResult signAs(const std::filesystem::path& file, const std::string& identifier) {
        return run({kTool, "sign", "--identifier", identifier, "--key", key, "--cert", cert, file});
    }
    testing::RunResult verifyAs(const std::filesystem::path& file, const std::string& requirement) {
        return run({kTool, "verify", "--anchor", anchor, "--requirement", requirement, file});
    }
};

TEST_F(CodesignTool, SignsARealExecutableThatStillRunsAndVerifies) {
    auto exe = copyOfTrue("core");
    auto signedRun = signAs(exe, "us.moltenreed.Vonelo.mihomo");
    ASSERT_EQ(signedRun.exitCode, 0) << signedRun.err;
    // Signing must leave the program runnable, not just verifiable.
    EXPECT_EQ(run({exe.string()}).exitCode, 0);

    auto ok = verifyAs(exe, protocol::coreRequirement());
    EXPECT_EQ(ok.exitCode, 0) << ok.err;

    auto hash = run({kTool, "hash", exe});
    EXPECT_EQ(hash.exitCode, 0);
    // The output is 32 bytes as 64 lower-case hex digits and one newline. The next check then
    // holds the tool to the library's own value for the same file.
    EXPECT_TRUE(std::regex_match(hash.out, std::regex("[0-9a-f]{64}\n"))) << hash.out;
    EXPECT_EQ(hash.out, codesign::toHex(*codesign::codeHash(exe)) + "\n");

    // As the app it is not the core.
    auto wrong = verifyAs(exe, protocol::clientRequirement());
    EXPECT_EQ(wrong.exitCode, 1);
    // Checking the reason as well keeps a refusal for some other cause from passing the test.
    EXPECT_NE(wrong.err.find("identifier"), std::string::npos) << wrong.err;
}

TEST_F(CodesignTool, RefusalsCarryTheirReasonOnStderr) {
    auto exe = copyOfTrue("tampered");
    ASSERT_EQ(signAs(exe, "us.moltenreed.Vonelo").exitCode, 0);
    auto content = testing::readFile(exe);
    // Flips one bit and leaves the size alone, so only a comparison of the contents can notice.
    // SignsWithAChainFile shows the same identifier and requirement passing on an untouched file.
    content[64] ^= 0x20;
    testing::writeFile(exe, content);
    auto tampered = verifyAs(exe, protocol::clientRequirement());
    EXPECT_EQ(tampered.exitCode, 1);
    EXPECT_NE(tampered.err.find("file contents do not match"), std::string::npos) << tampered.err;

    auto plain = copyOfTrue("plain");
    auto unsignedVerify = verifyAs(plain, protocol::clientRequirement());
    EXPECT_EQ(unsignedVerify.exitCode, 1);
    EXPECT_NE(unsignedVerify.err.find("not signed"), std::string::npos);
    auto unsignedHash = run({kTool, "hash", plain});
    EXPECT_EQ(unsignedHash.exitCode, 1);
    // A failed hash leaves stdout empty, so a script reading it cannot mistake an error text for a
    // hash.
    EXPECT_TRUE(unsignedHash.out.empty());

    // This file is unsigned too, yet the expected reason is the requirement text, so the text has
    // to be judged before the signature is looked for.
    auto otherForm = verifyAs(plain, "anchor trusted");
    EXPECT_EQ(otherForm.exitCode, 1);
    EXPECT_NE(otherForm.err.find("unsupported requirement text"), std::string::npos);
}

// The leaf is issued by an intermediate, not by the root. verifyAs passes only the root as anchor
// and no chain, so it succeeds only if signing kept the intermediate where verify can find it.
TEST_F(CodesignTool, SignsWithAChainFile) {
    auto intermediate = testing::makeCert(ca, testing::named("Tool Test Signing CA", "Moltenreed", true));
    auto issued = testing::makeCert(intermediate, testing::teamLeaf());
    auto [ikey, icert] = issued.writeTo(dir.path(), "issued");
    testing::writeFile(dir / "chain.pem", intermediate.certPem);
    auto exe = copyOfTrue("chained");
    auto signedRun = run({kTool, "sign", "--identifier", "us.moltenreed.Vonelo", "--key", ikey, "--cert",
                          icert, "--chain", dir / "chain.pem", exe});
    ASSERT_EQ(signedRun.exitCode, 0) << signedRun.err;
    EXPECT_EQ(verifyAs(exe, protocol::clientRequirement()).exitCode, 0);
}

// Pins down the exit codes: 0 for help, 2 for a wrong command line, 1 for a well-formed command
// that fails.
TEST_F(CodesignTool, UsageErrorsExitTwoAndHelpExitsZero) {
    auto help = run({kTool, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("vonelo-codesign sign --identifier ID"), std::string::npos);
    auto exe = copyOfTrue("usage");
    // One mistake per row: no command, an unknown command, no key, no file, no requirement, an
    // unknown option, hash without a file, hash with two, and a repeated option. The executable is
    // unsigned, which alone would make verify exit with 1, so a 2 shows the arguments are checked
    // first.
    const std::vector<std::vector<std::string>> bad = {
        {kTool},
        {kTool, "frobnicate", exe},
        {kTool, "sign", "--identifier", "us.moltenreed.Vonelo", "--cert", cert, exe},
        {kTool, "sign", "--identifier", "us.moltenreed.Vonelo", "--key", key, "--cert", cert},
        {kTool, "verify", "--anchor", anchor, exe},
        {kTool, "verify", "--anchor", anchor, "--requirement", "x", "--bogus", "y", exe},
        {kTool, "hash"},
        {kTool, "hash", exe, exe},
        {kTool, "verify", "--anchor", anchor, "--anchor", anchor, "--requirement", "x", exe},
    };
    for (const auto& argv : bad) {
        auto r = run(argv);
        // The argument count in the message helps to find the row that failed.
        EXPECT_EQ(r.exitCode, 2) << argv.size() << " args: " << r.err;
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
    // A key that is not a key is an error of the run, not of the usage.
    auto badKey =
        run({kTool, "sign", "--identifier", "us.moltenreed.Vonelo", "--key", anchor, "--cert", cert, exe});
    // The anchor is a readable PEM file but holds a certificate, so the failure comes from its
    // content and not from a missing file.
    EXPECT_EQ(badKey.exitCode, 1);
    EXPECT_NE(badKey.err.find("signing key"), std::string::npos) << badKey.err;
}

} // namespace
} // namespace vonelo
