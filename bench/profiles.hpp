#pragma once

// Subscription profiles of about 10 MB for the configuration benchmarks: thousands of proxies, their
// groups, a long rule list, the profile's own dns, port and tun settings.

#include <cstddef>
#include <string>

namespace vonelo::bench {

inline constexpr std::size_t kProfileBytes = 10u << 20;

// As subscription services hand them out: header keys the builder must drop, proxies in block and flow
// style (some with nested options), groups listing many members, then rules up to the size. Ends with
// the rule `MATCH,🐟 漏网之鱼`. `bytes` sets the size through the length of the rule list.
std::string yamlProfile(std::size_t bytes = kProfileBytes);

// The same profile as a JSON object, the form some converters emit. Ends with the rule `MATCH,DIRECT`.
std::string jsonProfile();

} // namespace vonelo::bench
