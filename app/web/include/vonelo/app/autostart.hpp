#pragma once

// Start at login: an XDG autostart entry the app writes when the user turns the option on and
// removes when it is turned off. The entry launches the app hidden (`--hidden`): it comes up in
// the background, with its indicator, and connects if the user asked for that too.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vonelo::app {

// The user defaults' keys of the two options; "1" is on, anything else (or none) off.
inline constexpr std::string_view kStartAtLoginKey = "VoneStartAtLogin";
inline constexpr std::string_view kConnectAtStartKey = "VoneConnectAtStart";

// The argument the entry launches the app with.
inline constexpr std::string_view kHiddenArgument = "--hidden";

// XDG_CONFIG_HOME + "/autostart/<app id>.desktop" when XDG_CONFIG_HOME is absolute, otherwise
// under home + "/.config"; nothing without an absolute home.
std::optional<std::filesystem::path> autostartFile(std::optional<std::string_view> xdgConfigHome,
                                                   std::optional<std::string_view> home);

// The entry's text, launching `executable` hidden. The path is quoted as the desktop entry rules
// ask for an Exec argument, so spaces and quotes in it survive.
std::string autostartEntry(std::string_view executable);

// Writes (atomically, 0644) or removes the entry; a missing entry is already off. The error says
// why in the user's words.
std::expected<void, std::string> setStartAtLogin(const std::filesystem::path& file, bool on,
                                                 std::string_view executable);

} // namespace vonelo::app
