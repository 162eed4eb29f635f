#include "vonelo/protocol/identity.hpp"

#include <gtest/gtest.h>

namespace vonelo::protocol {
namespace {

TEST(CodeRequirement, ProducesTheExactRequirementTexts) {
    EXPECT_EQ(kTeamIdentifier, "K2TQ9ZB4WR");
    EXPECT_EQ(clientRequirement(), "anchor apple generic and identifier \"us.moltenreed.Vonelo\" and "
                                   "certificate leaf[subject.OU] = \"K2TQ9ZB4WR\"");
    EXPECT_EQ(coreRequirement(), "anchor apple generic and identifier \"us.moltenreed.Vonelo.mihomo\" and "
                                 "certificate leaf[subject.OU] = \"K2TQ9ZB4WR\"");
    EXPECT_EQ(codeRequirement("us.moltenreed.Vonelo.Helper"),
              "anchor apple generic and identifier \"us.moltenreed.Vonelo.Helper\" and "
              "certificate leaf[subject.OU] = \"K2TQ9ZB4WR\"");
}

TEST(Identifiers, DeriveFromTheAppIdentifier) {
    EXPECT_EQ(kAppIdentifier, "us.moltenreed.Vonelo");
    EXPECT_EQ(kHelperIdentifier, std::string(kAppIdentifier) + ".Helper");
    EXPECT_EQ(kCoreIdentifier, std::string(kAppIdentifier) + ".mihomo");
}

} // namespace
} // namespace vonelo::protocol
