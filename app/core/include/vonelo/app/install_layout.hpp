#pragma once

// Where the running app finds the core executable and its resources. Installed:
//
//   <prefix>/lib/VoneloVPN/VoneloVPN   the app (found through /proc/self/exe)
//   <prefix>/lib/VoneloVPN/mihomo      the core, beside it
//   <prefix>/share/VoneloVPN/          the resource directory (web page, geodata)
//
// The build tree stages the same shape under build/stage, so a built app runs in place.
//
// A developer who wants a real mihomo instead of the packaged one sets VONELO_CORE_PATH
// to its path; the helper still checks the core's signature before running it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vonelo::app {

class InstallLayout {
  public:
    static constexpr std::string_view coreName = "mihomo";
    static constexpr std::string_view appDirectory = "lib/VoneloVPN";
    static constexpr std::string_view resourceDirectoryPath = "share/VoneloVPN";
    static constexpr std::string_view coreOverrideVariable = "VONELO_CORE_PATH";

    // The layout of a program at `executable`. `coreOverride` is the value of
    // VONELO_CORE_PATH; nothing or an empty text means unset.
    explicit InstallLayout(std::filesystem::path executable, std::optional<std::string> coreOverride = {});

    // The running program's layout (/proc/self/exe and the environment); nothing when
    // the program's own path cannot be read.
    static std::optional<InstallLayout> current();

    // The core to start: the override when set (made absolute; it must be an existing
    // regular file), else "mihomo" beside the program (it must be a regular file we may
    // execute). Nothing when that file is not there. Checked on every call.
    std::optional<std::filesystem::path> corePath() const;

    // <prefix>/share/VoneloVPN when it is a directory; checked on every call.
    std::optional<std::filesystem::path> resourceDirectory() const;

  private:
    std::filesystem::path executable_;
    std::optional<std::string> coreOverride_;
};

} // namespace vonelo::app
