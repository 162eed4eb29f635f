/*
 * Creates and removes the desktop entry that starts the app at login. autostartFile works out
 * where it belongs, autostartEntry composes its text around an escaped command line, and
 * setStartAtLogin writes or deletes the file. Failures come back as texts, each a fixed phrase
 * followed by the system's reason.
 */
#include "vonelo/app/autostart.hpp"

#include "vonelo/app/texts.hpp"
#include "vonelo/app/user_defaults.hpp"

#include "vonelo/platform/fs.hpp"
#include "vonelo/protocol/build_constants.hpp"

#include <system_error>

namespace vonelo::app {

namespace {

// One Exec argument: always quoted, with the four characters that stay special inside quotes
// escaped by a backslash; then, as any string value of the file, each backslash doubled.
std::string execArgument(std::string_view argument) {
    std::string quoted = "\"";
    // First pass, for the command line: a$b becomes a\$b.
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    // Second pass, for the file's string syntax: a\$b becomes a\\$b, and a backslash in the path
    // itself ends up as four. It has to come second, because it must also double the backslashes
    // added above.
    for (char c : quoted) {
        if (c == '\\')
            value += '\\';
        value += c;
    }
    return value;
}

} // namespace

std::optional<std::filesystem::path> autostartFile(std::optional<std::string_view> xdgConfigHome,
                                                   std::optional<std::string_view> home) {
    auto config = userConfigBase(xdgConfigHome, home);
    if (!config)
        return std::nullopt;
    // The parentheses matter: / binds tighter than +, and a path has no + operator.
    return *config / "autostart" / (std::string(protocol::kAppIdentifier) + ".desktop");
}

std::string autostartEntry(std::string_view executable) {
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=VoneloVPN\n"
                       "Comment=";
    text += texts::kAutostartComment;
    text += "\nExec=";
    text += execArgument(executable);
    // The argument after the space stands outside the quotes and is not escaped, so it must be a
    // plain word.
    text += " ";
    text += kHiddenArgument;
    text += "\nIcon=";
    text += protocol::kAppIdentifier;
    text += "\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n";
    return text;
}

std::expected<void, std::string> setStartAtLogin(const std::filesystem::path& file, bool on,
                                                 std::string_view executable) {
    if (!on) {
        std::error_code error;
        // Removing a file that is already gone is no error, so switching off twice succeeds.
        std::filesystem::remove(file, error);
        if (error)
            return std::unexpected(std::string(texts::kAutostartNotRemoved) + error.message());
        return {};
    }
    std::error_code error;
    // Folders that already exist are no error either; only a failure to create a missing one stops
    // here.
    std::filesystem::create_directories(file.parent_path(), error);
    if (error)
        return std::unexpected(std::string(texts::kAutostartNotCreated) + error.message());
    if (auto written = platform::fs::writeAtomically(file, autostartEntry(executable), 0644); !written)
        return std::unexpected(std::string(texts::kAutostartNotCreated) + written.error());
    return {};
}

} // namespace vonelo::app
