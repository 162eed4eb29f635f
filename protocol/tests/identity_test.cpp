#include "vonelo/protocol/identity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vonelo::protocol {
namespace {

// The team is whatever the build was configured with; only its form is fixed.
TEST(CodeRequirement, ProducesTheExactRequirementTexts) {
    ASSERT_FALSE(kTeamIdentifier.empty());
    for (char c : kTeamIdentifier)
        EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << "team id " << kTeamIdentifier;
    const std::string team(kTeamIdentifier);
    EXPECT_EQ(clientRequirement(), "anchor apple generic and identifier \"us.moltenreed.Vonelo\" and "
                                   "certificate leaf[subject.OU] = \"" +
                                       team + "\"");
    EXPECT_EQ(coreRequirement(), "anchor apple generic and identifier \"us.moltenreed.Vonelo.mihomo\" and "
                                 "certificate leaf[subject.OU] = \"" +
                                     team + "\"");
    EXPECT_EQ(codeRequirement("us.moltenreed.Vonelo.Helper"),
              "anchor apple generic and identifier \"us.moltenreed.Vonelo.Helper\" and "
              "certificate leaf[subject.OU] = \"" +
                  team + "\"");
}

TEST(Identifiers, DeriveFromTheAppIdentifier) {
    EXPECT_EQ(kAppIdentifier, "us.moltenreed.Vonelo");
    EXPECT_EQ(kHelperIdentifier, std::string(kAppIdentifier) + ".Helper");
    EXPECT_EQ(kCoreIdentifier, std::string(kAppIdentifier) + ".mihomo");
}

} // namespace
} // namespace vonelo::protocol
