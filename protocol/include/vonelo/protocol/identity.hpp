#pragma once

#include <string>
#include <string_view>

#include "vonelo/protocol/build_constants.hpp"

namespace vonelo::protocol {

// Signing identifiers: the app's, and the two that derive from it.
inline constexpr std::string_view kAppIdentifier = "us.moltenreed.Vonelo";
inline constexpr std::string_view kHelperIdentifier = "us.moltenreed.Vonelo.Helper";
inline constexpr std::string_view kCoreIdentifier = "us.moltenreed.Vonelo.mihomo";

// The requirement text a signed program must satisfy to count as the maker's
// program with this identifier:
//   anchor apple generic and identifier "ID" and certificate leaf[subject.OU] = "TEAM"
std::string codeRequirement(std::string_view identifier);

// What the helper demands of a connecting client.
std::string clientRequirement();

// What the helper demands of the core executable before it runs it.
std::string coreRequirement();

} // namespace vonelo::protocol
