/*
 * Signs small files with certificates made on the spot and puts the helper's requirement strings
 * to codesign::verify. Each requirement meets all three programs, and then its own identifier
 * signed by another team. Both teams' certificates come from the one maker in the anchor store, so
 * in that last check the team is what has to cause the refusal.
 */
#include "vonelo/protocol/identity.hpp"

#include "vonelo/codesign/codesign.hpp"

#include "temp_dir.hpp"
#include "test_pki.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vonelo::protocol {
namespace {

// The requirements the helper demands, put to the real verifier over files signed at test time under a
// maker's anchor: each program's requirement admits that program signed by the build's team, and
// nothing signed as another program or by another team.
TEST(CodeRequirement, AdmitsEachProgramSignedByTheTeamAndNothingElse) {
    testing::TempDir dir{"vonelo-identity"};
    const auto maker = testing::makeCa(testing::named("Maker Root", "Moltenreed"));
    auto anchors = codesign::AnchorStore::fromPem(maker.certPem);
    ASSERT_TRUE(anchors.has_value()) << anchors.error();
    const auto team = testing::makeCert(maker, testing::teamLeaf(std::string(kTeamIdentifier)));
    // Has to differ from kTeamIdentifier whatever its value, or the foreign file would be
    // accepted.
    const std::string otherTeamId = kTeamIdentifier == "AAAAAAAAAA" ? "BBBBBBBBBB" : "AAAAAAAAAA";
    const auto otherTeam = testing::makeCert(maker, testing::teamLeaf(otherTeamId));

    // Uses EXPECT throughout because ASSERT returns without a value, which a lambda returning a
    // path cannot do. After a failed signing the path still comes back.
    const auto signedAs = [&](std::string_view identifier, const testing::Credential& signer,
                              const std::string& name) {
        const auto path = dir / name;
        testing::writeFile(path, "a program's bytes: " + name);
        auto identity = codesign::SigningIdentity::fromPem(signer.keyPem, signer.certPem);
        EXPECT_TRUE(identity.has_value());
        if (identity) {
            auto ok = codesign::sign(path, identifier, *identity);
            EXPECT_TRUE(ok.has_value()) << ok.error();
        }
        return path;
    };
    const struct {
        std::string requirement;
        std::string_view identifier;
    } programs[] = {
        {clientRequirement(), kAppIdentifier},
        {coreRequirement(), kCoreIdentifier},
        {codeRequirement(kHelperIdentifier), kHelperIdentifier},
    };
    for (const auto& program : programs) {
        SCOPED_TRACE(program.requirement);
        const auto parsed = codesign::parseRequirement(program.requirement);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->identifier, program.identifier);
        EXPECT_EQ(parsed->team, kTeamIdentifier);
        for (const auto& other : programs) {
            const auto file = signedAs(other.identifier, team, std::string(other.identifier));
            const auto verdict = codesign::verify(file, program.requirement, *anchors);
            // Comparing addresses asks whether both loops stand on the same entry, so three of the
            // nine verdicts must be satisfied.
            EXPECT_EQ(verdict.satisfied, &other == &program) << other.identifier << ": " << verdict.reason;
        }
        // The ".other" ending keeps this file apart from the one the team signed under the same
        // identifier.
        const auto foreign =
            signedAs(program.identifier, otherTeam, std::string(program.identifier) + ".other");
        EXPECT_FALSE(codesign::verify(foreign, program.requirement, *anchors)) << "signed by " << otherTeamId;
    }
}

} // namespace
} // namespace vonelo::protocol
