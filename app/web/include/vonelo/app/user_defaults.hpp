#pragma once

// The app's few persisted settings (today only "VoneChatlink"): a JSON object of text
// values in $XDG_CONFIG_HOME/VoneloVPN/defaults.json, read once, rewritten whole and
// atomically on every change so a crash leaves the old or the new file, never a mix.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vonelo::app {

// The user's configuration folder: XDG_CONFIG_HOME when it is absolute, otherwise
// home + "/.config"; nothing when that leaves no absolute home.
std::optional<std::filesystem::path> userConfigBase(std::optional<std::string_view> xdgConfigHome,
                                                    std::optional<std::string_view> home);

// The app's folder in it: userConfigBase + "/VoneloVPN".
std::optional<std::filesystem::path> userConfigDirectory(std::optional<std::string_view> xdgConfigHome,
                                                         std::optional<std::string_view> home);

class UserDefaults {
  public:
    static constexpr std::string_view fileName = "defaults.json";

    // Settings kept in `file`. An empty path keeps them in memory only (no home known).
    // A missing, unreadable or malformed file reads as no settings; it is replaced on the
    // next change.
    explicit UserDefaults(std::filesystem::path file);

    // The user's settings (from the environment on first use, kept for the process's life).
    static UserDefaults& standard();

    std::optional<std::string> string(std::string_view key) const;
    // Stores the value in memory at once; the failure, if any, is only that the file could
    // not be written (the value still holds for this run).
    std::expected<void, std::string> set(std::string_view key, std::string value);

    const std::filesystem::path& file() const { return file_; }

  private:
    std::filesystem::path file_;
    std::map<std::string, std::string, std::less<>> values_;
};

} // namespace vonelo::app
