#include "vonelo/app/app_settings.hpp"

#include "vonelo/app/autostart.hpp"
#include "vonelo/app/bridge.hpp"

#include <cstdlib>
#include <system_error>

namespace vonelo::app {

namespace {

std::optional<std::string_view> environment(const char* name) {
    if (const char* value = std::getenv(name))
        return std::string_view(value);
    return std::nullopt;
}

} // namespace

SettingsStore::SettingsStore(UserDefaults& defaults, std::optional<std::filesystem::path> autostartFile,
                             std::string executable)
    : defaults_(defaults), autostartFile_(std::move(autostartFile)), executable_(std::move(executable)) {}

SettingsStore& SettingsStore::standard() {
    static auto* store = [] {
        std::error_code error;
        auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        return new SettingsStore(UserDefaults::standard(),
                                 autostartFile(environment("XDG_CONFIG_HOME"), environment("HOME")),
                                 error ? std::string() : self.string());
    }();
    return *store;
}

AppSettings SettingsStore::current() const {
    // On only while the entry is really there: the user may have removed it by hand.
    std::error_code error;
    const bool entry = autostartFile_ && std::filesystem::exists(*autostartFile_, error);
    return {entry && defaults_.string(kStartAtLoginKey) == "1", defaults_.string(kConnectAtStartKey) == "1"};
}

std::optional<std::string> SettingsStore::apply(const UserInfo& changes) {
    std::optional<std::string> failure;
    if (auto connect = changes.find("connectAtStart"); connect != changes.end())
        if (auto stored = defaults_.set(kConnectAtStartKey, connect->second == "1" ? "1" : "0"); !stored)
            failure = "设置未能保存：" + stored.error();
    if (auto login = changes.find("startAtLogin"); login != changes.end()) {
        const bool on = login->second == "1";
        if (!autostartFile_ || (on && executable_.empty())) {
            failure = "无法设置登录时启动：找不到用户的配置文件夹";
        } else if (auto written = setStartAtLogin(*autostartFile_, on, executable_); !written) {
            failure = written.error();
        } else if (auto stored = defaults_.set(kStartAtLoginKey, on ? "1" : "0"); !stored) {
            failure = "设置未能保存：" + stored.error();
        }
    }
    return failure;
}

std::string settingsScript(const AppSettings& settings, std::optional<std::string_view> failure) {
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
