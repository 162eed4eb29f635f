/*
 * Keeps text settings in a map in memory, backed by one JSON file in the user's configuration
 * directory. The directory comes from XDG_CONFIG_HOME, or else from the home directory. The
 * constructor loads the file once; set() changes the map and then rewrites the whole file from it.
 * With an empty path the store works in memory alone.
 */
#include "vonelo/app/user_defaults.hpp"

#include "vonelo/platform/env.hpp"
#include "vonelo/platform/fs.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <utility>

namespace vonelo::app {

namespace {

constexpr std::string_view appDirectoryName = "VoneloVPN";

std::filesystem::path fileFromEnvironment() {
    const auto home = platform::env::homeDirectory();
    auto directory = userConfigDirectory(platform::env::variable("XDG_CONFIG_HOME"),
                                         home ? std::optional<std::string_view>(*home) : std::nullopt);
    return directory ? *directory / UserDefaults::fileName : std::filesystem::path();
}

} // namespace

std::optional<std::filesystem::path> userConfigBase(std::optional<std::string_view> xdgConfigHome,
                                                    std::optional<std::string_view> home) {
    // Only absolute paths count: "relative" with a home of "/home/u" gives /home/u/.config, and
    // two unusable values give nullopt. The empty test must precede front().
    if (xdgConfigHome && !xdgConfigHome->empty() && xdgConfigHome->front() == '/')
        return std::filesystem::path(*xdgConfigHome);
    if (home && !home->empty() && home->front() == '/')
        return std::filesystem::path(*home) / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> userConfigDirectory(std::optional<std::string_view> xdgConfigHome,
                                                         std::optional<std::string_view> home) {
    auto base = userConfigBase(xdgConfigHome, home);
    if (!base)
        return std::nullopt;
    return *base / appDirectoryName;
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    if (file_.empty())
        return;
    auto bytes = platform::fs::readFile(file_);
    if (!bytes)
        return;
    // With exceptions off, malformed text yields a discarded value, which the is_object() test
    // turns away.
    auto document = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    // Anything but an object of texts is not ours to interpret: start from no settings and
    // let the next change replace it.
    if (!document.is_object())
        return;
    // Checked in full before anything is copied, so {"a": "1", "b": 2} leaves the map empty
    // instead of half loaded.
    for (const auto& [key, value] : document.items())
        if (!value.is_string())
            return;
    for (const auto& [key, value] : document.items())
        values_.emplace(key, value.get<std::string>());
}

UserDefaults& UserDefaults::standard() {
    // Allocated and never deleted, so destructors of other static objects can still use it at
    // exit.
    static auto* defaults = new UserDefaults(fileFromEnvironment());
    return *defaults;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto found = values_.find(key);
    if (found == values_.end())
        return std::nullopt;
    return found->second;
}

std::expected<void, std::string> UserDefaults::set(std::string_view key, std::string value) {
    // The map changes before the disk does: after an error, string() already returns the new
    // value, though the file may not hold it.
    auto found = values_.find(key);
    if (found == values_.end())
        values_.emplace(std::string(key), std::move(value));
    else
        found->second = std::move(value);
    if (file_.empty())
        return {};

    std::string text;
    try {
        nlohmann::json document = nlohmann::json::object();
        for (const auto& [k, v] : values_)
            document[k] = v;
        text = document.dump(2) + "\n";
    } catch (const nlohmann::json::exception& e) {
        // Only text that is not UTF-8 gets here; the old file stays as it was.
        return std::unexpected(std::string("Cannot write the settings: ") + e.what());
    }
    // The text is complete by now, so an encoding failure has touched nothing on disk.
    if (auto made =
            platform::fs::createDirectory(file_.parent_path(), {.mode = 0700, .owner = {}, .group = {}});
        !made)
        return std::unexpected(made.error());
    return platform::fs::writeAtomically(file_, text, 0600);
}

} // namespace vonelo::app
