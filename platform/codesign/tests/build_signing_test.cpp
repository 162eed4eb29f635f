// The build signs this very test program as the app; the anchor compiled into it
// must accept it, and only under the app's identifier.

#include "vonelo/codesign/anchor.hpp"
#include "vonelo/protocol/identity.hpp"

#include <gtest/gtest.h>

namespace vonelo::codesign {
namespace {

TEST(BuildSigning, ThisProgramCarriesTheAppIdentity) {
    Verdict v =
        verify(std::filesystem::path("/proc/self/exe"), protocol::clientRequirement(), compiledAnchors());
    EXPECT_TRUE(v) << v.reason;
    EXPECT_FALSE(
        verify(std::filesystem::path("/proc/self/exe"), protocol::coreRequirement(), compiledAnchors()));
}

TEST(BuildSigning, CompiledAnchorIsOneCertificate) {
    auto pem = compiledAnchorPem();
    EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----"));
    EXPECT_EQ(pem.find("PRIVATE KEY"), std::string_view::npos);
}

} // namespace
} // namespace vonelo::codesign
