#pragma once

// A first look at a profile that runs at about the speed of copying it. A full YAML parser reads a large
// subscription at a few MB/s, and `ctl config` and `ctl start --profile` would make the user wait on it for
// every run; nearly every profile is written in the few shapes this look can follow exactly.

#include <string_view>

namespace vonelo::app {

// True only when the text is certainly a profile `checkProfile` accepts: UTF-8 text of one block-style YAML
// document whose top level is a mapping, its scalars and flow collections each on one line, no key repeated
// in one mapping, and `proxies`, `proxy-groups`, `rules` lists and `proxy-providers` a mapping where
// present. False means only "not certain": the full parser then decides, and it alone words a problem.
bool plainlyAcceptableProfile(std::string_view text);

} // namespace vonelo::app
