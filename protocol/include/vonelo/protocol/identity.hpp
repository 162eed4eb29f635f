#pragma once

#include <string>
#include <string_view>

#include "vonelo/protocol/build_constants.hpp"

namespace vonelo::protocol {

// kAppIdentifier, kHelperIdentifier and kCoreIdentifier come with the build constants.

// The requirement text a signed program must satisfy to count as the maker's
// program with this identifier:
//   anchor apple generic and identifier "ID" and certificate leaf[subject.OU] = "TEAM"
std::string codeRequirement(std::string_view identifier);

// What the helper demands of a connecting client.
std::string clientRequirement();

// What the helper demands of the core executable before it runs it.
std::string coreRequirement();

} // namespace vonelo::protocol
