#pragma once

// The page's 设置 section: start at login and connect at start, both off until the user turns
// them on. Kept with the user defaults; start at login also writes or removes the autostart entry,
// and the setting only changes when the entry did.

#include "vonelo/app/notification_center.hpp"
#include "vonelo/app/user_defaults.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vonelo::app {

// The page asks for the settings, or changes some: the user info holds "startAtLogin" and/or
// "connectAtStart", "1" or "0" (none: only asked).
inline constexpr std::string_view kSETTINGS = "SETTINGS";

struct AppSettings {
    bool startAtLogin = false;
    bool connectAtStart = false;
    bool operator==(const AppSettings&) const = default;
};

class SettingsStore {
  public:
    // `autostartFile` nothing: no home known, start at login cannot be turned on. `executable` is
    // what the autostart entry launches.
    SettingsStore(UserDefaults& defaults, std::optional<std::filesystem::path> autostartFile,
                  std::string executable);

    // The user's: the standard defaults, the autostart folder from the environment and the running
    // program (/proc/self/exe).
    static SettingsStore& standard();

    AppSettings current() const;
    // Applies what `changes` holds; the error, in the user's words, when something could not be
    // done (what could is kept).
    std::optional<std::string> apply(const UserInfo& changes);

  private:
    UserDefaults& defaults_;
    std::optional<std::filesystem::path> autostartFile_;
    std::string executable_;
};

// The script that tells the page the settings (and why a change failed):
// window.voneOnSettings({"startAtLogin":…,"connectAtStart":…}, failure-or-null).
std::string settingsScript(const AppSettings& settings, std::optional<std::string_view> failure);

} // namespace vonelo::app
