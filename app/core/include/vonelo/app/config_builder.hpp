#pragma once

// Turns the user's proxy profile into the configuration text the mihomo core is started with.
//
// The profile decides proxies and rules; this system owns what it depends on: TUN mode with automatic
// routing and DNS hijacking, the REST controller on loopback behind a secret, one mixed proxy port, the
// log level the readiness wait reads, and a DNS section when the profile has none. The builder drops the
// profile's own settings for those keys and appends ours. Pure text in, text out: no files, no state; the
// one failure is a JSON profile nested too deeply to be read safely.

#include "vonelo/protocol/core_config.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vonelo::app {

// The ports the app starts the core with.
inline constexpr std::uint16_t controllerPort = 19690;
inline constexpr std::uint16_t mixedPort = 19691;

// Top-level keys whose profile blocks are dropped and replaced by ours.
inline constexpr std::array<std::string_view, 3> replacedKeys = {"tun", "external-controller", "log-level"};
// Top-level port keys: all dropped; only our mixed port is listened on.
inline constexpr std::array<std::string_view, 5> portKeys = {"port", "socks-port", "redir-port",
                                                             "tproxy-port", "mixed-port"};
// Keys that would weaken the controller's authentication: the profile's own secret, and the Unix-socket and
// named-pipe controllers, which the core serves without any secret. Dropped; our secret is appended. The
// rest of what would expose the controller or the core's home (external-ui*, the TLS and CORS settings) is
// dropped too and every such key then written explicitly, by the guard the helper applies again
// (vonelo/protocol/core_config.hpp), so a YAML merge key cannot bring any of them back.
inline constexpr std::array<std::string_view, 3> controllerAccessKeys = {"secret", "external-controller-unix",
                                                                         "external-controller-pipe"};

// Builds the core configuration. A profile that is a JSON object (after leading blanks and line breaks)
// is patched as an object; anything else, including JSON that does not parse, is patched line by line as
// YAML and comes out with LF line ends and a final LF.
//
// `secret` becomes the controller's `secret`. On the line path it is written as a YAML double-quoted
// scalar in plain ASCII (`"` and `\` escaped, everything outside printable ASCII as \uXXXX or \UXXXXXXXX),
// so no character of the token can end the scalar, start a comment or break the line; bytes that are not
// UTF-8 become U+FFFD on both paths (YAML cannot carry them, and a changed token fails closed).
// A JSON object nested deeper than protocol::maxConfigNesting is refused with
// protocol::configNestedTooDeeplyText, as the helper's guard would refuse it.
std::expected<std::string, std::string> buildCoreConfig(std::string_view profile, std::uint16_t apiPort,
                                                        std::uint16_t proxyPort, std::string_view secret);

// The same configuration as pieces whose concatenation is buildCoreConfig's text: on the line path nearly
// all of them are views into the profile, so a large one is written out without being copied. The views
// into the profile are valid as long as it is; `owned` holds the text of the others, and moving the whole
// keeps them valid.
struct CoreConfigPieces {
    std::vector<std::string_view> pieces;
    std::deque<std::string> owned;

    CoreConfigPieces() = default;
    CoreConfigPieces(CoreConfigPieces&&) = default;
    CoreConfigPieces& operator=(CoreConfigPieces&&) = default;
    CoreConfigPieces(const CoreConfigPieces&) = delete;
    CoreConfigPieces& operator=(const CoreConfigPieces&) = delete;
};
std::expected<CoreConfigPieces, std::string> buildCoreConfigPieces(std::string_view profile,
                                                                   std::uint16_t apiPort,
                                                                   std::uint16_t proxyPort,
                                                                   std::string_view secret);

// The JSON path: notAnObject when the profile is not strict JSON (no comments, no trailing commas) or its
// top level is not an object, tooDeep when it nests deeper than protocol::maxConfigNesting. The result is
// indented JSON in the profile's member order, without a final LF.
std::expected<std::string, protocol::config_object::Refusal> patchJSONProfile(std::string_view profile,
                                                                              std::uint16_t apiPort,
                                                                              std::uint16_t proxyPort,
                                                                              std::string_view secret);

// True when the line starts, at its first character, with `key:`, `"key":` or `'key':` (case-sensitive;
// an indented line never matches, nor does a longer key that merely starts with the same letters).
bool isTopLevelKeyLine(std::string_view line, std::string_view key);

// Drops every line inside the top-level `section` block whose text, trimmed of blanks and tabs, starts with
// `subKey:` (at any depth). Such lines in other blocks stay.
std::vector<std::string> removeSectionSubKey(std::vector<std::string> lines, std::string_view subKey,
                                             std::string_view section);

} // namespace vonelo::app
