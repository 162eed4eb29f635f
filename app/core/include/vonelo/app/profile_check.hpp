#pragma once

// Whether a text can be stored as the user's profile: the check the page makes before it hands a profile
// over, for the ways in that do not pass through the page (`ctl start --profile`, `ctl config`). A profile
// the core cannot read would otherwise replace a good one and surface only as a core that does not start.

#include <expected>
#include <string>
#include <string_view>

namespace vonelo::app {

struct ProfileProblem {
    // In the user's words, as the page says it.
    std::string message;
    // Where, counted from 1; 0 when the problem is not tied to one place.
    int line = 0;
    int column = 0;
    // The text of that line, when there is one.
    std::string excerpt;

    bool operator==(const ProfileProblem&) const = default;
};

// The profile must be UTF-8 text holding one YAML document (JSON is YAML) whose top level is a mapping,
// with no key repeated in one mapping (the core refuses those), `proxies`, `proxy-groups` and `rules`
// lists and `proxy-providers` a mapping where present, and a JSON object no deeper than the builder reads.
std::expected<void, ProfileProblem> checkProfile(std::string_view text);

// The same check made by the full YAML parser whatever the text's shape. `checkProfile` answers the shapes
// nearly every profile has without it (see profile_scan.hpp) and gives the same answer.
std::expected<void, ProfileProblem> checkProfileByParsing(std::string_view text);

} // namespace vonelo::app
