/*
 * Keeps the two start-up settings and turns them into what the page is told. Values are stored as
 * the texts "1" and "0" through UserDefaults, but starting at login also needs an entry file on
 * disk, so that setting lives in two places. apply changes both places, current reads both back,
 * and settingsScript renders the result, with any failure text, as a call for the page to run.
 */
#include "vonelo/app/app_settings.hpp"

#include "vonelo/app/autostart.hpp"
#include "vonelo/app/bridge.hpp"
#include "vonelo/app/texts.hpp"
#include "vonelo/platform/env.hpp"

#include <system_error>

namespace vonelo::app {

SettingsStore::SettingsStore(UserDefaults& defaults, std::optional<std::filesystem::path> autostartFile,
                             std::string executable)
    : defaults_(defaults), autostartFile_(std::move(autostartFile)), executable_(std::move(executable)) {}

SettingsStore& SettingsStore::standard() {
    // Built on the first call and never deleted, so a reference handed out stays valid until the
    // process ends.
    static auto* store = [] {
        const auto home = platform::env::homeDirectory();
        // The entry starts the app the way its menu entry does, through `VoneloVPN` beside this
        // program (the window runs as a program of its own, which that command becomes).
        std::string command;
        // With no program path the command stays empty, and apply then refuses to turn the entry
        // on.
        if (const auto self = platform::env::ownExecutable()) {
            const auto launcher = self->parent_path() / "VoneloVPN";
            std::error_code error;
            command = std::filesystem::is_regular_file(launcher, error) ? launcher.string() : self->string();
        }
        return new SettingsStore(UserDefaults::standard(),
                                 autostartFile(platform::env::variable("XDG_CONFIG_HOME"),
                                               home ? std::optional<std::string_view>(*home) : std::nullopt),
                                 command);
    }();
    return *store;
}

AppSettings SettingsStore::current() const {
    // On only while the entry is really there: the user may have removed it by hand.
    std::error_code error;
    // With the error_code form, a folder that can't be examined counts as having no entry instead
    // of throwing.
    const bool entry = autostartFile_ && std::filesystem::exists(*autostartFile_, error);
    return {entry && defaults_.string(kStartAtLoginKey) == "1", defaults_.string(kConnectAtStartKey) == "1"};
}

std::optional<std::string> SettingsStore::apply(const UserInfo& changes) {
    std::optional<std::string> failure;
    if (auto connect = changes.find("connectAtStart"); connect != changes.end())
        if (auto stored = defaults_.set(kConnectAtStartKey, connect->second == "1" ? "1" : "0"); !stored)
            failure = std::string(texts::kSettingsNotSaved) + stored.error();
    if (auto login = changes.find("startAtLogin"); login != changes.end()) {
        const bool on = login->second == "1";
        // Turning off needs no command, since the file is only removed.
        if (!autostartFile_ || (on && executable_.empty())) {
            failure = texts::kNoConfigFolder;
        } else if (auto written = setStartAtLogin(*autostartFile_, on, executable_); !written) {
            // The stored value is left alone here: it changes only after the entry on disk has.
            failure = written.error();
        } else if (auto stored = defaults_.set(kStartAtLoginKey, on ? "1" : "0"); !stored) {
            failure = std::string(texts::kSettingsNotSaved) + stored.error();
        }
    }
    return failure;
}

std::string settingsScript(const AppSettings& settings, std::optional<std::string_view> failure) {
    // The leading && makes the script do nothing in a page that has not defined voneOnSettings.
    // With login on, connect off and no failure, the function gets
    // {"startAtLogin":true,"connectAtStart":false} and null.
    std::string script = "window.voneOnSettings && window.voneOnSettings({\"startAtLogin\":";
    script += settings.startAtLogin ? "true" : "false";
    script += ",\"connectAtStart\":";
    script += settings.connectAtStart ? "true" : "false";
    script += "},";
    script += failure ? "'" + bridge::escapeScriptString(*failure) + "'" : std::string("null");
    script += ");";
    return script;
}

} // namespace vonelo::app
