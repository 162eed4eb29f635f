#pragma once

// The user's own files: the proxy profile the page hands over, kept as the exact text
// under the user's data directory, and the secret that guards the core's controller.
//
//   <base>                        $XDG_DATA_HOME/VoneloVPN (default ~/.local/share/VoneloVPN)
//   <base>/voneclash/             the profile directory, created at start-up
//   <base>/voneclash/config.yaml  the profile, UTF-8, whatever its format (YAML or a JSON object)
//   <base>/voneclash/controller-token
//                                 64 lowercase hex digits, created once per user
//
// Both files hold secrets (proxy credentials, the controller's key): they are written
// atomically with mode 0600, so a crash mid-write cannot cost the user the old profile
// and other users cannot read either. Nothing here creates directories except
// ensureProfileDirectory: if the directory disappears while the app runs, writes fail
// and reads find nothing until the next launch.

#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace vonelo::app {

// The app's data directory: XDG_DATA_HOME + "/VoneloVPN" when XDG_DATA_HOME is an
// absolute path, otherwise home + "/.local/share/VoneloVPN" (the XDG rule: an unset,
// empty or relative value is ignored). Nothing when that leaves no absolute home.
std::optional<std::filesystem::path> userDataDirectory(std::optional<std::string_view> xdgDataHome,
                                                       std::optional<std::string_view> home);

// True for strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// True for exactly 64 lowercase hex digits.
bool isControllerToken(std::string_view text);

class VoneFile {
  public:
    static constexpr std::string_view appDirectoryName = "VoneloVPN";
    static constexpr std::string_view profileDirectoryName = "voneclash";
    static constexpr std::string_view profileFileName = "config.yaml";
    static constexpr std::string_view tokenFileName = "controller-token";

    // Storage under the given base directory (tests pass a temp directory). An empty
    // path stands for "no home known": reads find nothing and writes fail.
    explicit VoneFile(std::filesystem::path baseDirectory);

    // The user's storage. Its base directory comes from the environment (XDG_DATA_HOME,
    // HOME, else the password database) on first use and is kept for the process's life.
    static VoneFile& shared();

    const std::filesystem::path& baseDirectory() const { return baseDirectory_; }
    std::filesystem::path profileDirectory() const;
    std::filesystem::path profileFile() const;
    std::filesystem::path controllerTokenFile() const;

    // Creates the profile directory and its parents; failures are silent (they show
    // later as a failed write or a start without profile). Always prints
    // "file directory: <path>" to `diagnostics`: standard output for the window, standard
    // error for a command whose standard output is its result.
    void ensureProfileDirectory(std::ostream& diagnostics = std::cout) const;

    // The profile text as stored; nothing when the file is missing, unreadable or not
    // UTF-8. An empty file gives an empty text.
    std::optional<std::string> readProfile() const;

    // Replaces the profile with `text` (0600, atomically). Fails, with a readable reason,
    // when the profile directory is gone or cannot be written.
    std::expected<void, std::string> writeProfile(std::string_view text) const;

    // The controller's secret: read from the token file, or, when that is missing or
    // does not hold a well-formed token, 32 fresh bytes from the system's CSPRNG stored
    // there (0600, atomically) first. Fails when no token can be read or stored.
    std::expected<std::string, std::string> controllerToken() const;
    // A secret for the next core run: 32 fresh bytes, stored in the token file first (0600,
    // atomically), so the one stored is always the latest run's. Every start takes a new one:
    // a secret that reached anyone else (a listener that took the port after the core died)
    // opens no later run.
    std::expected<std::string, std::string> newControllerToken() const;

  private:
    std::filesystem::path baseDirectory_;
};

} // namespace vonelo::app
